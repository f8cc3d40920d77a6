// Editing, creating and deleting files in the browser's way, with curl as the browser: signed
// commits by the configured committer, conflicts instead of silent overwrites, a branch moved
// under the save, and the refusals of the routes.
#include <chrono>
#include <iostream>

#include "e2e/writes_fixture.hpp"

namespace vq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FileEdits : public Writes {
protected:
    // The hidden base an edit form or a file page's delete form carries.
    static std::string baseOf(const std::string& page) {
        return Between(page, R"(name="base" value=")", "\"");
    }
    Answer edit(const std::string& route, const FormFields& fields) {
        return admin->Post("/r/edit/" + route, fields);
    }
    // The file at the branch, "" when git cannot show it.
    std::string file(const std::string& ref, const std::string& path) {
        auto shown = Git({"--git-dir=" + bare("r"), "show", ref + ":" + path});
        return shown.status == 0 ? shown.out : "";
    }
    std::string subject(const std::string& ref = "main") {
        return inRepo("r", {"log", "-1", "--format=%s", ref});
    }
};

TEST_F(FileEdits, SaveIsOneSignedCommitByTheCommitter) {
    auto page = admin->Get("/r/edit/main/docs/a.txt");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr("<title>Edit r/docs/a.txt — Vellumquire</title>"));
    EXPECT_THAT(page.body, HasSubstr("WARNING: Line endings are normalized to LF (\\n) on save."));
    EXPECT_THAT(page.body, HasSubstr("alpha\n</textarea>"));
    const std::string base = baseOf(page.body);
    EXPECT_EQ(base, tip("main"));

    const size_t before = processes();
    const auto started = std::chrono::steady_clock::now();
    auto saved = edit("main/docs/a.txt", {{"content", "one\r\ntwo\rthree\r\n"},
                                          {"new_path", ""},
                                          {"message", " \t "},
                                          {"base", base}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const size_t spawned = processes() - before;
    ASSERT_EQ(saved.status, 302) << saved.body;
    std::cout << "one save: " << spawned << " git processes, " << took.count() << " ms\n";
    const std::string id = tip("main");
    EXPECT_EQ(saved.Target(), "/r/commit/" + id);
    EXPECT_EQ(tip("main^"), base);
    EXPECT_EQ(file("main", "docs/a.txt"), "one\ntwo\rthree\n");
    EXPECT_EQ(inRepo("r", {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%B", "main"}),
              kCommitterName + " <" + kCommitterEmail + ">|" + kCommitterName + " <" +
                  kCommitterEmail + ">|Edited a.txt");

    auto commitPage = admin->Get("/r/commit/" + id);
    EXPECT_THAT(commitPage.body, HasSubstr(R"(<span class="sig-badge verified">verified</span>)"));
    EXPECT_THAT(admin->Get("/r/blob/main/docs/a.txt").body, HasSubstr("three"));

    // A clone verifies the commit against the signers the server publishes.
    const std::string signers = dir / "allowed_signers";
    auto published = testing::Fetch({server->URL("/allowed_signers")});
    ASSERT_EQ(published.status, 200);
    testing::WriteFile(signers, published.body);
    const std::string clone = dir / "clone";
    MustGit({"clone", "-q", server->URL("/r.git"), clone});
    auto verified =
        Git({"-c", "gpg.ssh.allowedSignersFile=" + signers, "verify-commit", id}, clone);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.err, HasSubstr("Good \"git\" signature"));
}

TEST_F(FileEdits, EveryWriteNeedsTheAdministrator) {
    const std::string before = tip("main");
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/r/edit/main/docs/a.txt"},
        {"POST", "/r/edit/main/docs/a.txt"},
        {"GET", "/r/new-file/main"},
        {"POST", "/r/new-file/main"},
        {"POST", "/r/delete-file/main/docs/a.txt"},
        {"POST", "/r/branches/create"},
        {"POST", "/r/branches/delete"},
        {"POST", "/r/branches/rename"},
        {"POST", "/r/tags/create"},
        {"POST", "/r/tags/delete"},
    };
    const FormFields fields = {{"content", "x"},      {"path", "n.txt"},    {"name", "v9"},
                               {"ref", "main"},       {"old_name", "main"}, {"new_name", "m2"},
                               {"source_ref", "main"}};
    CookieClient anonymous(server->URL(""));
    auto alice = visitor();
    for (const auto& [method, path] : routes) {
        auto asAnonymous = method == "GET" ? anonymous.Get(path) : anonymous.Post(path, fields);
        EXPECT_EQ(asAnonymous.status, 302) << method << " " << path;
        EXPECT_EQ(asAnonymous.Target(), "/login") << path;
        auto asVisitor = method == "GET" ? alice->Get(path) : alice->Post(path, fields);
        EXPECT_EQ(asVisitor.status, 403) << method << " " << path;
        EXPECT_EQ(asVisitor.body, "Forbidden\n") << path;
    }
    EXPECT_EQ(tip("main"), before);
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(refname)"}),
              "refs/heads/feature/x\nrefs/heads/main\nrefs/tags/v1.0\nrefs/tags/v2.0");
}

// What the edit routes open, and what they refuse without committing anything.
TEST_F(FileEdits, OnlyTextFilesOfABranchOpenInTheEditor) {
    const std::string before = tip("main");
    const std::vector<std::pair<std::string, int>> pages = {
        {"main/docs/a.txt", 200},      {"feature%2Fx/docs/a.txt", 200}, {"v1.0/docs/a.txt", 404},
        {before + "/docs/a.txt", 404}, {"nope/docs/a.txt", 404},        {"main/zero.txt", 404},
        {"main/nul-7999.bin", 404},    {"main/nul-8000.bin", 200},      {"main/docs", 404},
        {"main/vendor/lib", 404},      {"main/missing.txt", 404},
    };
    for (const auto& [route, status] : pages) {
        auto page = admin->Get("/r/edit/" + route);
        EXPECT_EQ(page.status, status) << route << ": " << page.body.substr(0, 200);
        if (status == 404) {
            EXPECT_EQ(page.body, "Not found\n") << route;
        }
    }

    const FormFields change = {{"content", "changed\n"}, {"base", before}};
    const std::vector<std::pair<std::string, std::string>> saves = {
        {"v1.0/docs/a.txt", "404 Not found\n"},
        {before + "/docs/a.txt", "404 Not found\n"},
        // A submodule or a directory would otherwise be replaced by the posted blob.
        {"main/vendor/lib", "404 form: Failed to save file"},
        {"main/docs", "404 form: Failed to save file"},
    };
    for (const auto& [route, answer] : saves)
        EXPECT_EQ(notice(edit(route, change)), answer) << route;
    for (const std::string path : {"docs/a.txt", "docs", "missing.txt", "vendor/lib"}) {
        for (const std::string& ref : {std::string("v1.0"), before, std::string("main")}) {
            if (ref == "main" && path == "docs/a.txt") continue;
            auto deleted = admin->Post("/r/delete-file/" + ref + "/" + path, {{"base", ""}});
            EXPECT_EQ(deleted.status, 404) << ref << " " << path;
            EXPECT_EQ(deleted.body, "No such file on this branch\n") << ref << " " << path;
        }
    }
    // A form whose save could only be refused is not offered.
    EXPECT_EQ(notice(admin->Get("/r/new-file/v1.0")), "404 Not found\n");
    EXPECT_EQ(notice(admin->Post("/r/new-file/v1.0", {{"path", "n.txt"}, {"content", "n"}})),
              "200 form: Can only create files on a branch.");
    EXPECT_EQ(tip("main"), before);
    EXPECT_EQ(inRepo("r", {"ls-tree", "main", "--", "vendor/lib"}),
              "160000 commit " + kSubmoduleCommit + "\tvendor/lib");

    // A branch with a slash is edited through its escaped links.
    auto page = admin->Get("/r/edit/feature%2Fx/docs/a.txt");
    EXPECT_THAT(page.body, HasSubstr(R"(action="/r/edit/feature%2Fx/docs/a.txt")"));
    auto saved = edit("feature%2Fx/docs/a.txt",
                      {{"content", "on the feature\n"}, {"base", baseOf(page.body)}});
    EXPECT_EQ(saved.status, 302) << saved.body;
    EXPECT_EQ(file("feature/x", "docs/a.txt"), "on the feature\n");
    EXPECT_EQ(tip("main"), before);
}

TEST_F(FileEdits, PathsMessagesModesAndLineEnds) {
    auto segmented = [](size_t bytes) {
        std::string path;
        while (path.size() + 100 < bytes) path += std::string(99, 'd') + "/";
        return path + std::string(bytes - path.size(), 'f');
    };
    const std::string long1000 = segmented(1000);
    const std::string long1001 = segmented(1001);
    ASSERT_EQ(long1000.size(), 1000u);

    // Moves: 1001 bytes are refused before git runs, 1000 pass.
    EXPECT_EQ(notice(edit("main/docs/a.txt", {{"content", "x"}, {"new_path", long1001}})),
              "200 form: Invalid file path.");
    auto moved = edit("main/docs/a.txt", {{"content", "moved\n"}, {"new_path", long1000}});
    EXPECT_EQ(moved.status, 302) << moved.body;
    EXPECT_EQ(file("main", long1000), "moved\n");
    EXPECT_EQ(file("main", "docs/a.txt"), "");
    EXPECT_EQ(subject(), "Rename a.txt to " + std::string(100, 'f'));

    // Creates: the same limit; blank messages get the defaults.
    EXPECT_EQ(notice(admin->Post("/r/new-file/main", {{"path", long1001}, {"content", "x"}})),
              "200 form: Invalid file path.");
    auto created =
        admin->Post("/r/new-file/main",
                    {{"path", " new/n.txt "}, {"content", "a\r\nb\r\n"}, {"message", "  "}});
    EXPECT_EQ(created.status, 302) << created.body;
    EXPECT_EQ(subject(), "Add new/n.txt");
    // Line ends as an edit stores them, so the first unchanged save changes nothing.
    EXPECT_EQ(file("main", "new/n.txt"), "a\nb\n");
    EXPECT_EQ(inRepo("r", {"ls-tree", "main", "--", "new/n.txt"}).substr(0, 6), "100644");
    auto atLimit = admin->Post("/r/new-file/main", {{"path", segmented(999) + "x"}});
    EXPECT_EQ(atLimit.Target(), "/r/commit/" + tip("main"));

    // An edit in place (the path field trimmed to the file's own path) turns CR LF into LF.
    auto page = admin->Get("/r/edit/main/new/n.txt");
    auto edited = edit("main/new/n.txt", {{"content", "a\r\nb\r\nlone\rcr"},
                                          {"new_path", " new/n.txt "},
                                          {"base", baseOf(page.body)}});
    EXPECT_EQ(edited.status, 302);
    EXPECT_EQ(subject(), "Edited n.txt");
    EXPECT_EQ(file("main", "new/n.txt"), "a\nb\nlone\rcr");

    // An executable stays one.
    EXPECT_EQ(edit("main/run.sh", {{"content", "#!/bin/sh\necho changed\n"}}).status, 302);
    EXPECT_EQ(inRepo("r", {"ls-tree", "main", "--", "run.sh"}).substr(0, 6), "100755");

    // Onto a file or a directory: 409 with the form as it was sent.
    for (const std::string target : {"docs/b.txt", "docs"}) {
        const std::string before = tip("main");
        auto taken = edit("main/new/n.txt",
                          {{"content", "kept <text>"}, {"new_path", target}, {"message", "mine"}});
        EXPECT_EQ(taken.status, 409) << target;
        EXPECT_THAT(taken.body, HasSubstr("A file already exists at " + target + "."));
        EXPECT_THAT(taken.body, HasSubstr("kept &lt;text&gt;</textarea>"));
        EXPECT_THAT(taken.body, HasSubstr(R"(name="new_path" type="text" class="mono" )"
                                          R"(maxlength="1000" value=")" +
                                          target + "\""));
        EXPECT_THAT(taken.body, HasSubstr(">\nmine</textarea>"));
        EXPECT_EQ(tip("main"), before);
    }
    auto createTaken = admin->Post("/r/new-file/main", {{"path", "docs/b.txt"}, {"content", "c"}});
    EXPECT_EQ(createTaken.status, 409);
    EXPECT_THAT(createTaken.body, HasSubstr("A file already exists at docs/b.txt."));

    // Deletion's default message names the whole path.
    auto deleted = admin->Post("/r/delete-file/main/new/n.txt", {{"message", ""}});
    EXPECT_EQ(deleted.status, 302);
    EXPECT_EQ(subject(), "Delete new/n.txt");

    // A body over MAX_UPLOAD_BYTES is refused whole.
    const std::string before = tip("main");
    const std::string big(70000, 'z');
    for (const std::string route : {"/r/edit/main/docs/b.txt", "/r/new-file/main"}) {
        auto answer = admin->Post(route, {{"path", "big.txt"}, {"content", big}});
        EXPECT_EQ(answer.status, 413) << route;
        EXPECT_EQ(answer.body, "Request too large\n");
    }
    EXPECT_EQ(tip("main"), before);
}

// A refused save or create shows its form again with everything that was sent, escaped, so no
// typed text is lost to a mistyped path, a ref that is no branch, or a branch that moved.
TEST_F(FileEdits, RefusedSavesComeBackWithWhatWasTyped) {
    const std::string base = tip("main");
    const std::string typed = "<b>kept</b> & \"quoted\"\r\nline two\r\n";
    const std::string shown = "&lt;b&gt;kept&lt;/b&gt; &amp; &#34;quoted&#34;\nline two\n";
    const std::string message = "Fix <this> & that";
    const std::string shownMessage = "Fix &lt;this&gt; &amp; that";
    struct Case {
        std::string what, route, path;
        std::string answer;     // notice() of the answer
        std::string shownPath;  // the path field's value, escaped
    };
    const std::vector<Case> cases = {
        {"edit, invalid path", "/r/edit/main/docs/a.txt", ".git/<x>",
         "200 form: Invalid file path.", ".git/&lt;x&gt;"},
        {"edit, below a file", "/r/edit/main/docs/a.txt", "README.md/a.txt",
         "400 form: Failed to save file", "README.md/a.txt"},
        {"edit, onto a file", "/r/edit/main/docs/a.txt", "docs/b.txt",
         "409 form: A file already exists at docs/b.txt.", "docs/b.txt"},
        {"create, invalid path", "/r/new-file/main", "a//b", "200 form: Invalid file path.",
         "a//b"},
        {"create, on a tag", "/r/new-file/v1.0", "n.txt",
         "200 form: Can only create files on a branch.", "n.txt"},
        {"create, below a file", "/r/new-file/main", "docs/b.txt/n.txt",
         "400 form: Failed to create file.", "docs/b.txt/n.txt"},
        {"create, taken", "/r/new-file/main", "docs/b.txt",
         "409 form: A file already exists at docs/b.txt.", "docs/b.txt"},
        {"edit, branch moved", "/r/edit/main/docs/a.txt", "docs/a.txt",
         "409 form: The branch moved while saving. Please reload and try again.", "docs/a.txt"},
        {"create, branch moved", "/r/new-file/main", "n.txt",
         "409 form: The branch moved while saving. Please reload and try again.", "n.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool editing = c.route.starts_with("/r/edit/");
        const std::string lock = bare("r") + "/refs/heads/main.lock";
        if (c.what.ends_with("branch moved")) testing::WriteFile(lock, "");
        auto answer = admin->Post(c.route, {{editing ? "new_path" : "path", c.path},
                                            {"content", typed},
                                            {"message", message},
                                            {"base", base}});
        std::filesystem::remove(lock);
        EXPECT_EQ(notice(answer), c.answer);
        EXPECT_THAT(answer.body, HasSubstr(">\n" + shown + "</textarea>"));
        EXPECT_THAT(answer.body, HasSubstr(">\n" + shownMessage + "</textarea>"));
        const std::string pathField = editing ? R"(name="new_path" type="text" class="mono" )"
                                                R"(maxlength="1000" value=")"
                                              : R"(name="path" type="text" required value=")";
        EXPECT_THAT(answer.body, HasSubstr(pathField + c.shownPath + "\""));
        // The edit keeps the commit it is based on, so saving again is still checked.
        if (editing) {
            EXPECT_EQ(baseOf(answer.body), base);
        }
        EXPECT_EQ(tip("main"), base);
    }

    // A file as large as a body may be comes back whole.
    const std::string large(60000, 'L');
    auto refused = edit("main/docs/a.txt", {{"content", large}, {"new_path", ".git"}});
    EXPECT_EQ(notice(refused), "200 form: Invalid file path.");
    EXPECT_THAT(refused.body, HasSubstr(">\n" + large + "</textarea>"));
}

// Only paths that every clone can check out are committed: git stores any name it is given,
// and a clone then stops at a name too long for the file system, or one with ".git" in it.
TEST_F(FileEdits, PathsEveryCloneCanCheckOut) {
    const std::string name255(255, 'n');
    const auto four249 = [](char last) {
        return std::string(249, 'a') + "/" + std::string(249, 'b') + "/" + std::string(249, 'c') +
               "/" + std::string(249, last);
    };
    const std::string before = tip("main");
    const std::string name256(256, 'n');
    for (const std::string path :
         {name256.c_str(), "a//b", "a/", "./x", "a/./b", ".git/x", ".GIT/x", "d/.Git"}) {
        auto created = admin->Post("/r/new-file/main", {{"path", path}, {"content", "x"}});
        EXPECT_EQ(notice(created), "200 form: Invalid file path.") << path;
        auto moved = edit("main/docs/a.txt", {{"content", "x"}, {"new_path", path}});
        EXPECT_EQ(notice(moved), "200 form: Invalid file path.") << path;
    }
    // The URL's own path is written too when the file is not there yet.
    const std::string over1000 = four249('f') + "/f";
    ASSERT_EQ(over1000.size(), 1001u);
    for (const std::string& path : {name256, over1000}) {
        EXPECT_EQ(notice(edit("main/" + path, {{"content", "x"}})), "200 form: Invalid file path.")
            << path.size();
    }
    EXPECT_EQ(tip("main"), before);

    const std::vector<std::pair<Answer, std::string>> saved = {
        {admin->Post("/r/new-file/main", {{"path", "long/" + name255}, {"content", "1\n"}}),
         "long/" + name255},
        {admin->Post("/r/new-file/main", {{"path", four249('d')}, {"content", "2\n"}}),
         four249('d')},
        {edit("main/docs/a.txt", {{"content", "3\n"}, {"new_path", name255}}), name255},
        {edit("main/docs/b.txt", {{"content", "4\n"}, {"new_path", four249('e')}}), four249('e')},
    };
    for (const auto& [answer, path] : saved) {
        EXPECT_EQ(answer.status, 302) << path.size() << " " << answer.body;
        EXPECT_FALSE(file("main", path).empty()) << path.size();
    }
    const std::string clone = dir / "clone";
    auto cloned = Git({"clone", "-q", pushURL("r"), clone});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    for (const auto& [answer, path] : saved) {
        EXPECT_TRUE(std::filesystem::exists(clone + "/" + path)) << path.size();
    }
}

// Input git cannot take is refused with each form's own answer before anything is written: a
// commit message holding NUL, and a new file below a file.
TEST_F(FileEdits, BadInputIsRefusedBeforeAnythingIsWritten) {
    const std::string before = tip("main");
    const std::string objects = inRepo("r", {"count-objects"});
    const std::string nul("one\0two", 7);
    const std::string failedCreate = "400 form: Failed to create file.";
    const std::string control = "Commit message must not contain control characters.";
    const std::vector<std::tuple<std::string, FormFields, std::string>> posts = {
        {"/r/edit/main/docs/a.txt", {{"content", "x\n"}, {"message", nul}}, "400 form: " + control},
        {"/r/edit/main/docs/a.txt",
         {{"content", "x\n"}, {"new_path", "README.md/a.txt"}},
         "400 form: Failed to save file"},
        {"/r/new-file/main",
         {{"path", "n.txt"}, {"content", "x"}, {"message", nul}},
         "400 form: " + control},
        {"/r/new-file/main", {{"path", "docs/b.txt/n.txt"}, {"content", "x"}}, failedCreate},
        {"/r/new-file/main", {{"path", "vendor/lib/n.txt"}, {"content", "x"}}, failedCreate},
        {"/r/delete-file/main/docs/a.txt", {{"message", nul}}, "error: " + control},
        {"/r/new-file/main",
         {{"path", "n.txt"}, {"content", "x"}, {"message", "caf\xe9"}},
         "400 form: Commit message must be valid UTF-8."},
    };
    for (const auto& [path, fields, answer] : posts) {
        EXPECT_EQ(notice(admin->Post(path, fields)), answer) << path;
    }
    // The form shown again holds the message as a page can: its NUL as U+FFFD.
    auto again = admin->Post("/r/edit/main/docs/a.txt", {{"content", "x\n"}, {"message", nul}});
    EXPECT_EQ(again.body.find('\0'), std::string::npos);
    EXPECT_THAT(again.body, HasSubstr(">\none\uFFFDtwo</textarea>"));
    EXPECT_EQ(tip("main"), before);
    EXPECT_EQ(inRepo("r", {"count-objects"}), objects);
}

// Browsers send a text area's line ends as CR LF: the message is stored with LF, as git writes
// it, and a lone CR, which a browser shows as a line end, by the rule of every form's text.
TEST_F(FileEdits, MessagesAreStoredWithLineFeeds) {
    const std::string typed = "Subject line\r\n\r\nBody one\r\nBody\rtwo";
    const std::string stored = "Subject line\n\nBody one\nBody\ntwo";
    ASSERT_EQ(edit("main/docs/a.txt", {{"content", "x\n"}, {"message", typed}}).status, 302);
    EXPECT_EQ(inRepo("r", {"log", "-1", "--format=%B", "main"}), stored);
    EXPECT_EQ(subject(), "Subject line");
    ASSERT_EQ(admin->Post("/r/new-file/main", {{"path", "n.txt"}, {"message", typed}}).status, 302);
    EXPECT_EQ(inRepo("r", {"log", "-1", "--format=%B", "main"}), stored);
    ASSERT_EQ(admin->Post("/r/delete-file/main/n.txt", {{"message", typed}}).status, 302);
    EXPECT_EQ(inRepo("r", {"log", "-1", "--format=%B", "main"}), stored);
}

TEST_F(FileEdits, ConcurrentChangesAreConflictsNotOverwrites) {
    const std::string opened = tip("main");
    // The first of two editors lands; the second is shown the conflict.
    ASSERT_EQ(edit("main/docs/a.txt", {{"content", "first\n"}, {"base", opened}}).status, 302);
    const std::string first = tip("main");
    auto second = edit("main/docs/a.txt", {{"content", "second\n"}, {"base", opened}});
    EXPECT_EQ(second.status, 409);
    EXPECT_THAT(second.body,
                HasSubstr("This file changed on main since you opened it. Saving again "
                          "overwrites that change. <a href=\"/r/blob/" +
                          first + "/docs/a.txt\">View the current version.</a>"));
    EXPECT_EQ(baseOf(second.body), first);
    EXPECT_EQ(file("main", "docs/a.txt"), "first\n");
    // Saving the returned form again commits over it.
    ASSERT_EQ(
        edit("main/docs/a.txt", {{"content", "second\n"}, {"base", baseOf(second.body)}}).status,
        302);
    EXPECT_EQ(file("main", "docs/a.txt"), "second\n");
    // Another file opened at the same commit still lands, on top.
    ASSERT_EQ(edit("main/README.md", {{"content", "# readme\n"}, {"base", opened}}).status, 302);
    EXPECT_EQ(file("main", "docs/a.txt"), "second\n");

    // A stale delete shows the current file with the notice; deleting again works.
    auto stale = admin->Post("/r/delete-file/main/docs/a.txt", {{"base", opened}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_THAT(stale.body, HasSubstr("This file changed on main since you opened it. The current "
                                      "version is shown below. Delete again to remove it."));
    EXPECT_THAT(stale.body, HasSubstr("second"));
    EXPECT_EQ(baseOf(stale.body), tip("main"));
    auto again = admin->Post("/r/delete-file/main/docs/a.txt", {{"base", baseOf(stale.body)}});
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(file("main", "docs/a.txt"), "");

    // A file deleted meanwhile counts as changed; saving the form again writes it anew.
    auto gone = edit("main/docs/a.txt", {{"content", "back\n"}, {"base", opened}});
    EXPECT_EQ(gone.status, 409);
    ASSERT_EQ(edit("main/docs/a.txt", {{"content", "back\n"}, {"base", baseOf(gone.body)}}).status,
              302);
    EXPECT_EQ(file("main", "docs/a.txt"), "back\n");
}

TEST_F(FileEdits, ABranchMovedDuringTheSaveKeepsItsCommits) {
    const std::string before = tip("main");
    const std::string lock = bare("r") + "/refs/heads/main.lock";
    testing::WriteFile(lock, "");
    const std::string moved = "The branch moved while saving. Please reload and try again.";
    EXPECT_EQ(notice(edit("main/docs/a.txt", {{"content", "x\n"}, {"base", before}})),
              "409 form: " + moved);
    EXPECT_EQ(notice(admin->Post("/r/new-file/main", {{"path", "n.txt"}, {"content", "n"}})),
              "409 form: " + moved);
    auto deleted = admin->Post("/r/delete-file/main/docs/a.txt", {{"base", before}});
    EXPECT_EQ(notice(deleted), "error: " + moved);
    EXPECT_EQ(tip("main"), before);
    EXPECT_THAT(admin->Get(deleted.Header("location")).body,
                HasSubstr(R"(<p class="form-error">The branch moved while saving. Please reload )"
                          R"(and try again.</p>)"));

    std::filesystem::remove(lock);
    EXPECT_EQ(edit("main/docs/a.txt", {{"content", "x\n"}, {"base", before}}).status, 302);
    EXPECT_EQ(tip("main^"), before);
}

TEST_F(FileEdits, TheFirstFileOfAnEmptyRepositoryMakesItsBranch) {
    auto form = admin->Get("/empty/new-file/main?dir=docs%2Fguide");
    EXPECT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr(R"(name="path" type="text" required value="docs/guide/")"));
    EXPECT_THAT(form.body, HasSubstr(R"(href="/empty/tree/main/docs/guide")"));
    auto created =
        admin->Post("/empty/new-file/main", {{"path", "README.md"}, {"content", "# hi\n"}});
    ASSERT_EQ(created.status, 302) << created.body;
    const std::string id = tip("main", "empty");
    EXPECT_EQ(created.Target(), "/empty/commit/" + id);
    EXPECT_EQ(inRepo("empty", {"rev-list", "--parents", "main"}), id);
    // At once: the branch is known to the editor, the file page and the branch list.
    EXPECT_EQ(admin->Get("/empty/edit/main/README.md").status, 200);
    EXPECT_THAT(admin->Get("/empty/blob/main/README.md").body, HasSubstr(">Edit</a>"));
    EXPECT_THAT(admin->Get("/empty/branches").body, HasSubstr(R"(class="ref-name")"));
    auto elsewhere = admin->Post("/empty/new-file/other", {{"path", "x.txt"}, {"content", "x"}});
    EXPECT_EQ(notice(elsewhere), "200 form: Can only create files on a branch.");
}

}  // namespace
}  // namespace vq::e2e
