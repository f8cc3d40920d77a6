// Names and form fields through the running binary, driven with curl and checked with the real
// git: a branch name is the ref of that name and never a revision git computes from it,
// repository names that one registry name would share, patch authors as a mail header quotes
// them, patch headers git would refuse at merge, messages kept line for line, browser edits
// whose path or way back is not a file's, and label lists longer than SQLite binds.
#include <sstream>

#include "base/text.hpp"
#include "e2e/writes_fixture.hpp"
#include "html/html.hpp"

namespace vq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A patch in format-patch's form that adds `file` with one line.
std::string patchText(const std::string& from, const std::string& subject,
                      const std::string& file) {
    return "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
           "From: " +
           from +
           "\n"
           "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
           "Subject: " +
           subject + "\n\n---\ndiff --git a/" + file + " b/" + file +
           "\nnew file mode 100644\n--- /dev/null\n+++ b/" + file + "\n@@ -0,0 +1 @@\n+line\n";
}

class Names : public Writes {
protected:
    // "r" gains a second commit on main, the pipeline file, so that "main~1" names a commit
    // and a manual CI run could start.
    void SetUp() override {
        uploadLimit = "8388608";
        // An issue form's body is bounded by its text limits: room for the 300,000 label ids.
        extraEnv = {{"MAX_TEXT_BODY_BYTES", "1000000"}};
        Writes::SetUp();
        if (HasFatalFailure()) return;
        auto added = admin->Post("/r/new-file/main",
                                 {{"path", ".vellumquire-ci.toml"},
                                  {"content",
                                   "image = \"busybox\"\n[[steps]]\nname = \"s\"\nrun_sh = "
                                   "\"true\"\n"}});
        ASSERT_EQ(added.status, 302) << added.body;
        first = tip("main~1");
    }

    // The patch uploaded as a new patch by the administrator.
    Answer uploadPatch(const std::string& text, const std::vector<std::string>& more = {}) {
        const std::string file = dir / fmt::format("upload-{}.patch", uploads++);
        testing::WriteFile(file, text);
        std::vector<std::string> args = {"-F", "title=T", "-F", "patch_file=@" + file};
        args.insert(args.end(), more.begin(), more.end());
        return admin->Get("/r/patches", args);
    }
    // The patch at `path` merged from what its page shows.
    Answer merge(const std::string& path) {
        const std::string version =
            testing::Between(admin->Get(path).body, "name=\"version\" value=\"", "\"");
        return admin->Post(path + "/merge", {{"version", version}});
    }
    std::string release(const std::string& tag, const std::string& revision,
                        const std::string& notes = "") {
        auto page = admin->Get("/r/releases",
                               {"--form-string", "name=R " + tag, "--form-string", "create_tag=on",
                                "--form-string", "tag_name=" + tag, "--form-string",
                                "revision=" + revision, "--form-string", "notes=" + notes});
        return page.status == 302 ? "302" : fmt::format("{} {}", page.status, page.body);
    }

    std::string first;
    int uploads = 0;
};

TEST_F(Names, ARevisionExpressionNamesNoBranch) {
    const std::string refs = inRepo("r", {"for-each-ref"});
    const std::string notBranch = "404 Not found\n";
    struct Row {
        std::string what;
        std::function<Answer()> send;
        std::string want;  // notice() of the answer
    };
    std::vector<Row> rows;
    // The branch and tag forms take a revision a link may name and create at the commit git
    // names for it (branch "b<n>", tag "t<n>"); the rest of git's syntax they refuse.
    const std::vector<std::pair<std::string, std::string>> made = {
        {"main~1", first}, {"main^", first}, {"main^{commit}", ""}, {"main~0", tip("main")}};
    for (size_t n = 0; n < made.size(); ++n) {
        const std::string& rev = made[n].first;
        const bool takes = !made[n].second.empty();
        const std::string refused = "200 form: &#34;" + rev + "&#34; is not a valid ref.";
        rows.push_back({"CI run on " + rev,
                        [this, rev] {
                            return admin->Post("/r/ci/run", {{"branch", rev}});
                        },
                        "400 Unknown branch\n"});
        rows.push_back({"settings default branch " + rev,
                        [this, rev] {
                            return admin->Post("/r/settings", {{"default_branch", rev}});
                        },
                        "200 form: Invalid branch name."});
        const std::string branch = fmt::format("b{}", n), tag = fmt::format("t{}", n);
        rows.push_back(
            {"new branch from " + rev,
             [this, rev, branch] {
                 return admin->Post("/r/branches/create", {{"name", branch}, {"source_ref", rev}});
             },
             takes ? "success: Branch \"" + branch + "\" created." : refused});
        rows.push_back({"new tag on " + rev,
                        [this, rev, tag] {
                            return admin->Post("/r/tags/create", {{"name", tag}, {"ref", rev}});
                        },
                        takes ? "success: Tag \"" + tag + "\" created." : refused});
        rows.push_back({"branch delete " + rev,
                        [this, rev] {
                            return admin->Post("/r/branches/delete", {{"name", rev}});
                        },
                        "error: Branch \"" + rev + "\" not found."});
        rows.push_back({"branch rename " + rev,
                        [this, rev] {
                            return admin->Post("/r/branches/rename",
                                               {{"old_name", rev}, {"new_name", "moved"}});
                        },
                        "200 form: Branch &#34;" + rev + "&#34; not found."});
    }
    rows.push_back(
        {"edit page", [this] { return admin->Get("/r/edit/main~1/README.md"); }, notBranch});
    rows.push_back({"edit save",
                    [this] {
                        return admin->Post("/r/edit/main~1/README.md", {{"content", "x"}});
                    },
                    notBranch});
    rows.push_back(
        {"new file page", [this] { return admin->Get("/r/new-file/main~1"); }, notBranch});
    rows.push_back({"new file page of no branch",
                    [this] { return admin->Get("/r/new-file/nosuch"); }, notBranch});
    rows.push_back(
        {"new file",
         [this] {
             return admin->Post("/r/new-file/main~1", {{"path", "n.txt"}, {"content", "n"}});
         },
         "200 form: Can only create files on a branch."});
    rows.push_back({"delete file",
                    [this] { return admin->Post("/r/delete-file/main~1/README.md", {}); },
                    "404 No such file on this branch\n"});
    rows.push_back({"tag delete",
                    [this] {
                        return admin->Post("/r/tags/delete", {{"name", "v1.0~0"}});
                    },
                    "error: Tag \"v1.0~0\" not found."});
    rows.push_back({"settings default branch of an empty repository",
                    [this] {
                        return admin->Post("/empty/settings", {{"default_branch", "main~1"}});
                    },
                    "200 form: Invalid branch name."});
    for (const auto& row : rows) EXPECT_EQ(notice(row.send()), row.want) << row.what;

    // Refs listed by name: those from before and, at the commits git names, the ones made.
    std::map<std::string, std::string> listed;
    std::istringstream before(refs);
    for (std::string line; std::getline(before, line);) {
        listed[line.substr(line.find('\t') + 1)] = line;
    }
    for (size_t n = 0; n < made.size(); ++n) {
        if (made[n].second.empty()) continue;
        for (const auto& ref :
             {fmt::format("refs/heads/b{}", n), fmt::format("refs/tags/t{}", n)}) {
            listed[ref] = made[n].second + " commit\t" + ref;
        }
    }
    std::string expected;
    for (const auto& [name, line] : listed) expected += (expected.empty() ? "" : "\n") + line;
    EXPECT_EQ(inRepo("r", {"for-each-ref"}), expected);
    EXPECT_EQ(inRepo("r", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(sql("SELECT group_concat(default_branch) FROM (SELECT default_branch FROM "
                  "repositories ORDER BY id)"),
              "main,main");
    EXPECT_EQ(sql("SELECT count(*) FROM ci_runs"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM releases"), "0");

    // The names themselves still work, commit ids included.
    EXPECT_EQ(notice(admin->Post("/r/branches/create", {{"name", "b"}, {"source_ref", first}})),
              "success: Branch \"b\" created.");
    EXPECT_EQ(tip("refs/heads/b"), first);
    EXPECT_EQ(release("r1", "feature/x"), "302");
    EXPECT_EQ(tip("r1^{commit}"), tip("feature/x"));
    // The release form tags a revision as the tag form does.
    EXPECT_EQ(release("r2", "main~1"), "302");
    EXPECT_EQ(tip("r2^{commit}"), first);
    EXPECT_THAT(release("r3", "main^{commit}"),
                HasSubstr("&#34;main^{commit}&#34; is not a valid revision in this repository"));
}

TEST_F(Names, ARepositoryNameTakenInAnyCase) {
    auto created = admin->Post("/new", {{"name", "R"}});
    EXPECT_EQ(created.status, 200);
    EXPECT_THAT(created.body, HasSubstr("Repository name already taken"));
    EXPECT_EQ(notice(admin->Post("/empty/settings/rename", {{"new_name", "R"}})),
              "200 form: Repository name already taken.");
    EXPECT_EQ(sql("SELECT group_concat(name) FROM (SELECT name FROM repositories ORDER BY id)"),
              "r,empty");
    EXPECT_FALSE(std::filesystem::exists(bare("R")));
    EXPECT_TRUE(std::filesystem::exists(bare("empty")));
}

TEST_F(Names, PatchAuthorsReachTheHistoryAsGitAmRecordsThem) {
    const std::string clone = dir / "am";
    MustGit({"clone", "-q", bare("r"), clone});
    struct Case {
        std::string from;
        std::string name;    // as the patch page shows it
        std::string author;  // %an|%ae of the merge
        bool asGitAm;        // git am of the same file records the same
    };
    const std::vector<Case> cases = {
        {R"("First \"Nick\" Last" <d@x>)", R"(First "Nick" Last)", R"(First "Nick" Last|d@x)",
         true},
        {R"("F. M. Last" <f@x>)", "F. M. Last", "F. M. Last|f@x", true},
        {R"("Last, First" <l@x>)", "Last, First", "Last, First|l@x", true},
        {R"(Ann "The" Lee <a@x>)", "Ann The Lee", "Ann The Lee|a@x", true},
        // The address is the one outside the quotes, where git am takes the quoted one; git
        // drops angle brackets from a name.
        {R"("a <b> c" <q@x>)", "a <b> c", "a b c|q@x", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string text =
            patchText(c.from, "[PATCH] Add " + std::to_string(i), fmt::format("author-{}.txt", i));
        auto uploaded = uploadPatch(text);
        ASSERT_EQ(uploaded.status, 302) << c.from << uploaded.body;
        const std::string path = uploaded.Header("location");
        const std::string page = admin->Get(path + "?tab=changes").body;
        EXPECT_THAT(page, HasSubstr(html::Escape(c.name + " <"))) << c.from;
        EXPECT_THAT(page, Not(HasSubstr(html::Escape("\"" + c.name)))) << c.from;
        ASSERT_EQ(merge(path).status, 302) << c.from;
        EXPECT_EQ(inRepo("r", {"log", "-1", "--format=%an|%ae", "main"}), c.author) << c.from;
        if (!c.asGitAm) continue;
        const std::string file = dir / "am.patch";
        testing::WriteFile(file, text);
        MustGit({"am", "-q", file}, clone);
        EXPECT_EQ(MustGit({"log", "-1", "--format=%an|%ae"}, clone), c.author) << c.from;
    }
}

TEST_F(Names, HeadersGitWouldRefuseAtMergeAreRefusedAtUpload) {
    const std::string good = patchText("Ada <a@x>", "[PATCH] Good", "good.txt");
    auto uploaded = uploadPatch(good);
    ASSERT_EQ(uploaded.status, 302) << uploaded.body;
    const std::string path = uploaded.Header("location");
    const std::string badName = "Patch From header has a name or email that git cannot record.";
    const std::string badMessage = "Patch message contains a NUL byte, which git cannot record.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {patchText(R"("..." <h@x>)", "[PATCH] Dots", "d.txt"), badName},
        {patchText(R"(" ,;" <h@x>)", "[PATCH] Blanks", "d.txt"), badName},
        {patchText("=?utf-8?q?=00?= <h@x>", "[PATCH] NUL name", "d.txt"), badName},
        {patchText(std::string("Ada <a\0@x>", 11), "[PATCH] NUL address", "d.txt"), badName},
        {patchText("Ada <a@x>", "=?utf-8?q?a=00b?=", "d.txt"), badMessage},
    };
    const std::string stored = sql("SELECT patch_content FROM patches");
    for (const auto& [text, message] : cases) {
        auto form = uploadPatch(text);
        EXPECT_EQ(form.status, 200) << text;
        EXPECT_THAT(form.body, HasSubstr(html::Escape(message))) << text;
        const std::string file = dir / "version.patch";
        testing::WriteFile(file, text);
        EXPECT_EQ(notice(admin->Get(path + "/upload", {"-F", "patch_file=@" + file})),
                  "400 " + message + "\n")
            << text;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM patches"), "1");
    EXPECT_EQ(sql("SELECT patch_content FROM patches"), stored);
}

TEST_F(Names, MessagesKeepEveryLine) {
    const std::string notes = "# Highlights\n\n- one\n\n## Fixes\n\n- two";
    EXPECT_EQ(release("v9", "main", notes + "\r\n"), "302");
    EXPECT_THAT(inRepo("r", {"cat-file", "tag", "v9"}),
                HasSubstr("\n\nR v9\n\n" + notes + "\n-----BEGIN SSH SIGNATURE-----\n"));
    EXPECT_EQ(notice(admin->Post("/r/tags/create",
                                 {{"name", "v8"}, {"ref", "main"}, {"message", "# Eight"}})),
              "success: Tag \"v8\" created.");
    EXPECT_THAT(inRepo("r", {"cat-file", "tag", "v8"}),
                HasSubstr("\n\n# Eight\n-----BEGIN SSH SIGNATURE-----\n"));
}

// File names are any bytes but "/" and NUL: the tree, the commit's changed-file list and its
// cards show each byte outside UTF-8 and each control character as U+FFFD, on a page that is
// UTF-8, while their links keep the real bytes.
TEST_F(Names, FileNamesOfAnyBytesShowAsUTF8) {
    const std::string work = dir / "bytes-work";
    MustGit({"clone", "-q", pushURL("r"), work});
    const std::vector<std::tuple<std::string, std::string, std::string>> names = {
        {"ctl\x01.txt", "ctl\uFFFD.txt", "ctl%01.txt"},
        {"cr\r.txt", "cr\uFFFD.txt", "cr%0D.txt"},
        {"ff\xff.txt", "ff\uFFFD.txt", "ff%FF.txt"},
    };
    for (const auto& [name, shown, link] : names) {
        const std::string blob =
            MustGit({"hash-object", "-w", "--stdin"}, work, {}, "bytes of " + shown + "\n");
        MustGit({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + name}, work);
    }
    MustGit({"commit", "-q", "-m", "names of any bytes"}, work);
    MustGit({"push", "-q", "origin", "main"}, work);
    const std::string commit = MustGit({"rev-parse", "HEAD"}, work);

    const Answer tree = admin->Get("/r/tree/main");
    const Answer page = admin->Get("/r/commit/" + commit);
    for (const Answer* a : {&tree, &page}) {
        EXPECT_EQ(a->status, 200);
        EXPECT_TRUE(ValidUTF8(a->body));
        EXPECT_EQ(a->body.find_first_of(std::string("\x01\r\0", 3)), std::string::npos);
    }
    for (const auto& [name, shown, link] : names) {
        EXPECT_THAT(tree.body, HasSubstr("href=\"/r/blob/main/" + link + "\">" + shown + "</a>"));
        EXPECT_THAT(page.body, HasSubstr("<span class=\"file-nav-name\">" + shown + "</span>"));
        EXPECT_THAT(page.body,
                    HasSubstr("<span class=\"diff-file-path mono\">" + shown + "</span>"));
        EXPECT_EQ(admin->Get("/r/raw/main/" + link).body, "bytes of " + shown + "\n") << link;
    }
}

// A file is read whatever its name's bytes, a line feed among them: its tree link, file page
// and raw download; a name with a line feed is only read, never written by a browser edit.
TEST_F(Names, FilesOfAnyNameAreRead) {
    const std::string work = dir / "read-work";
    MustGit({"clone", "-q", pushURL("r"), work});
    const std::vector<std::pair<std::string, std::string>> names = {
        {"new\nline.txt", "new%0Aline.txt"},
        {"ctl\x01.txt", "ctl%01.txt"},
        {"bad\xff.txt", "bad%FF.txt"},
        {"<script>.txt", "%3Cscript%3E.txt"},
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string blob =
            MustGit({"hash-object", "-w", "--stdin"}, work, {}, fmt::format("file {}\n", i));
        MustGit({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + names[i].first},
                work);
    }
    MustGit({"commit", "-q", "-m", "names to read"}, work);
    MustGit({"push", "-q", "origin", "main"}, work);

    const Answer tree = admin->Get("/r/tree/main");
    EXPECT_EQ(tree.status, 200);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& link = names[i].second;
        SCOPED_TRACE(link);
        EXPECT_THAT(tree.body, HasSubstr("href=\"/r/blob/main/" + link + "\""));
        const Answer blob = admin->Get("/r/blob/main/" + link);
        EXPECT_EQ(blob.status, 200);
        EXPECT_THAT(blob.body, HasSubstr(fmt::format("file {}", i)));
        const Answer raw = admin->Get("/r/raw/main/" + link);
        EXPECT_EQ(raw.status, 200);
        EXPECT_EQ(raw.body, fmt::format("file {}\n", i));
    }

    const std::string refs = inRepo("r", {"for-each-ref"});
    EXPECT_THAT(admin->Get("/r/blob/main/new%0Aline.txt").body,
                Not(HasSubstr("/r/edit/main/new%0Aline.txt")));
    EXPECT_EQ(admin->Get("/r/edit/main/new%0Aline.txt").status, 404);
    EXPECT_EQ(notice(admin->Post("/r/edit/main/new%0Aline.txt", {{"content", "x\n"}})),
              "404 Not found\n");
    EXPECT_EQ(notice(admin->Post("/r/delete-file/main/new%0Aline.txt", {{"message", "x"}})),
              "404 No such file on this branch\n");
    EXPECT_EQ(inRepo("r", {"for-each-ref"}), refs);
}

TEST_F(Names, EditsWhosePathNamesNoFile) {
    const std::string refs = inRepo("r", {"for-each-ref"});
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"edit below a file", "/r/edit/main/README.md/x", "400 form: Failed to save file"},
        {"edit of a path with ..", "/r/edit/main/..%2Fx", "404 Not found\n"},
        {"delete of a path with ..", "/r/delete-file/main/..%2Fx",
         "404 No such file on this branch\n"},
        {"delete of a branch with ..", "/r/delete-file/..%2Fmain/README.md",
         "404 No such file on this branch\n"},
    };
    for (const auto& [what, path, want] : rows) {
        EXPECT_EQ(notice(admin->Post(path, {{"content", "x\n"}})), want) << what;
    }
    EXPECT_EQ(inRepo("r", {"for-each-ref"}), refs);
}

TEST_F(Names, LabelListsLongerThanSQLiteBinds) {
    auto created = [this](const std::string& repo, const std::string& name) {
        EXPECT_EQ(notice(admin->Post("/" + repo + "/settings/labels",
                                     {{"name", name}, {"color", "#aa0000"}})),
                  "success: Label created.");
        return sql("SELECT id FROM labels WHERE name = '" + name + "'");
    };
    const std::string mine = created("r", "bug");
    const std::string foreign = created("empty", "other");
    // Each id once in the end, whatever was posted: duplicates, another repository's label and
    // ids of no label at all, 300,000 of them.
    std::string ids = mine + "," + foreign + ",";
    for (int i = 0; i < 300000; ++i) ids += "9999,";
    ids += mine;
    const std::string body = dir / "issue.form";
    testing::WriteFile(body, "title=Labelled&label_ids=" + ids);
    // Without curl's wait for a 100 Continue, whose status would be read as the answer's.
    auto issue = admin->Get("/r/issues", {"-H", "Expect:", "--data-binary", "@" + body});
    EXPECT_EQ(issue.status, 302) << issue.body;
    EXPECT_EQ(sql("SELECT group_concat(label_id) FROM issue_labels"), mine);

    const std::string list = dir / "labels.txt";
    testing::WriteFile(list, ids);
    auto patch = uploadPatch(patchText("Ada <a@x>", "[PATCH] L", "l.txt"),
                             {"-H", "Expect:", "-F", "label_ids=<" + list});
    EXPECT_EQ(patch.status, 302) << patch.body;
    EXPECT_EQ(sql("SELECT group_concat(label_id) FROM patch_labels"), mine);
}

}  // namespace
}  // namespace vq::e2e
