// The branch and tag lists and the administrator's branch and tag writes, with curl as the
// browser and git reading the bare repository.
#include <algorithm>

#include "e2e/writes_fixture.hpp"

namespace vq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These tests send the administrator's form posts to repository r, then check the result twice: on
// the HTML pages and in the bare repository through git. The fixture adds the shared helpers: one
// seeds many branches by a push, another reads names off a list page, and a third also proves that
// a repeated view starts no git process. The tests take r to begin with branches main and
// feature/x and tags v1.0 and v2.0. Inside a test the order of steps matters, since later
// expectations build on refs that earlier posts and pushes left behind.
class RefWrites : public Writes {
protected:
    // The path is given without its "/r/" prefix, so this reaches repository r alone. Tests pass
    // the answer to notice(), or drop it and judge the write by the list that follows.
    Answer post(const std::string& path, const FormFields& fields) {
        return admin->Post("/r/" + path, fields);
    }
    // Rows of a list page.
    static size_t rows(const std::string& page) { return Count(page, R"(<li class="ref-item">)"); }
    // Pushed over HTTP, as a write the lists must see at once.
    void makeBranches(int n, const std::string& prefix) {
        const std::string work = dir / "work";
        std::string commands;
        // The branches are created in the work clone at the server's main, so that commit must
        // already be present in the clone.
        const std::string id = tip("main");
        for (int i = 0; i < n; ++i) {
            // The number is padded to four digits, so prefix "b" and n = 29 give b0000 to b0028,
            // and byte order equals number order. Numbering starts at 0 on each call and "create"
            // fails on an existing ref, so a test needs a new prefix for a second batch.
            commands += fmt::format("create refs/heads/{}{:04} {}\n", prefix, i, id);
        }
        // All the commands go to one update-ref process on its standard input, which spares a git
        // process per branch when a test asks for hundreds.
        ProcessOptions options;
        options.input = commands;
        auto made = RunProcess({"git", "-C", work, "update-ref", "--stdin"}, options);
        // A fatal assertion ends just this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(made.status, 0) << made.err;
        // The pattern refspec, refs/heads/b*:refs/heads/b* for prefix "b", sends the whole batch
        // in one push. It takes in any other local branch that starts with the prefix too.
        MustGit(
            {"push", "-q", pushURL("r"), fmt::format("refs/heads/{0}*:refs/heads/{0}*", prefix)},
            work);
    }
    // The names a list page shows, in order.
    static std::vector<std::string> names(const std::string& page) {
        // Collects the link text rather than the address: a link to /r/tree/group%2Ft1 yields
        // "group/t1". The text is returned as it stands in the HTML, with no unescaping.
        std::vector<std::string> found;
        const std::string open = R"(<a class="ref-name" href=")";
        for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
            // The first ">" after the match closes the opening tag, so the name runs from the next
            // character up to "</a>".
            const auto start = page.find('>', at) + 1;
            found.push_back(page.substr(start, page.find("</a>", start) - start));
        }
        return found;
    }
    // The names on the list page in byte order, checked to come from memory when viewed a
    // second time.
    std::vector<std::string> listed(const std::string& path) {
        // The first view may start git to build the list. The log is measured after it, so that
        // work is not held against the second view.
        auto first = admin->Get(path);
        EXPECT_EQ(first.status, 200) << path;
        const size_t before = logBytes();
        auto again = admin->Get(path);
        // An unchanged log size means that the second view logged no process. On failure the
        // message shows just what was added to the log since the first view.
        EXPECT_EQ(logBytes(), before) << path << " started git when warm:\n"
                                      << testing::ReadFile(processLog).substr(before);
        // The two views are compared before sorting, so the second must also keep the row order of
        // the first.
        EXPECT_EQ(names(again.body), names(first.body)) << path;
        auto found = names(first.body);
        // Sorting frees the callers from the page's own order. The names come from the one page at
        // this path, so callers use it on lists short enough to fit a page.
        std::ranges::sort(found);
        return found;
    }
    // Saves the signers list the server publishes to a file, because git's
    // gpg.ssh.allowedSignersFile setting takes a path and not the content.
    std::string allowedSigners() {
        const std::string path = dir / "allowed_signers";
        testing::WriteFile(path, testing::Fetch({server->URL("/allowed_signers")}).body);
        return path;
    }
};

TEST_F(RefWrites, BranchListPages) {
    // A client with no login sees the lists but none of the write controls. The same page is then
    // fetched as the administrator for contrast.
    CookieClient anonymous(server->URL(""));
    auto single = anonymous.Get("/r/branches");
    EXPECT_EQ(single.status, 200);
    EXPECT_THAT(single.body, HasSubstr("<title>Branches — r — Vellumquire</title>"));
    EXPECT_THAT(single.body, HasSubstr(R"(<a class="ref-name" href="/r/tree/feature%2Fx">)"));
    EXPECT_THAT(single.body, HasSubstr(R"(<span class="badge">default</span>)"));
    EXPECT_THAT(single.body, Not(HasSubstr("New branch")));
    EXPECT_THAT(single.body, Not(HasSubstr("Rename")));
    // Two branches fit on one page, so no page links are drawn.
    EXPECT_THAT(single.body, Not(HasSubstr("pagination")));
    auto mine = admin->Get("/r/branches");
    EXPECT_THAT(mine.body, HasSubstr("New branch"));
    // The default branch can be renamed but has no delete control.
    EXPECT_EQ(Count(mine.body, ">Rename</summary>"), 2u);
    // The hidden field called "name" belongs to the delete form, while the rename form carries
    // "old_name". Counting it therefore tells which rows can be deleted: none for main, one for
    // feature/x.
    EXPECT_EQ(Count(mine.body, R"(<input type="hidden" name="name" value="main">)"), 0u);
    EXPECT_EQ(Count(mine.body, R"(<input type="hidden" name="name" value="feature/x">)"), 1u);
    auto empty = admin->Get("/empty/branches");
    EXPECT_THAT(empty.body, HasSubstr(R"(<div class="empty-state"><p>No branches yet.</p>)"));
    EXPECT_THAT(empty.body, HasSubstr("New branch"));

    // 2 + 29 = 31 branches, one more than a page of 30 holds, which gives the smallest list with a
    // second page.
    ASSERT_NO_FATAL_FAILURE(makeBranches(29, "b"));
    // Page numbers outside the range are brought back into it: 0, -1 and "abc" show page 1, and 9
    // shows the last page, here page 2 with its single row.
    const std::vector<std::tuple<std::string, size_t, std::string>> pages = {
        {"", 30, "Page 1 of 2"},          {"?page=2", 1, "Page 2 of 2"},
        {"?page=0", 30, "Page 1 of 2"},   {"?page=-1", 30, "Page 1 of 2"},
        {"?page=abc", 30, "Page 1 of 2"}, {"?page=9", 1, "Page 2 of 2"},
    };
    for (const auto& [query, want, label] : pages) {
        auto page = anonymous.Get("/r/branches" + query);
        EXPECT_EQ(rows(page.body), want) << query;
        EXPECT_THAT(page.body, HasSubstr(label)) << query;
    }
    // The repository now has 31 + 970 = 1001 branches. The last page is expected to hold 10 rows:
    // 33 full pages of 30 make 990, and 10 more make 1000, so the list is expected to end there,
    // one short of the branches that exist.
    ASSERT_NO_FATAL_FAILURE(makeBranches(970, "c"));
    EXPECT_THAT(anonymous.Get("/r/branches").body, HasSubstr("Page 1 of 34"));
    EXPECT_EQ(rows(anonymous.Get("/r/branches?page=34").body), 10u);
}

TEST_F(RefWrites, ListsFollowEveryWrite) {
    using Names = std::vector<std::string>;
    // These first calls put both lists in memory. From here on, a write that left an old list in
    // place would show up as a wrong set of names in the next call.
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main"}));
    EXPECT_EQ(listed("/r/tags"), (Names{"v1.0", "v2.0"}));

    // The answers of these posts are not looked at. A post that failed would leave its name
    // missing, or still present, in the list checked right after it.
    post("branches/create", {{"name", "made"}, {"source_ref", "main"}});
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "made", "main"}));
    post("branches/rename", {{"old_name", "made"}, {"new_name", "renamed"}});
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main", "renamed"}));
    post("branches/delete", {{"name", "renamed"}});
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main"}));

    // A save moves its branch to the top with the new commit's subject.
    auto page = admin->Get("/r/edit/feature%2Fx/docs/a.txt");
    auto saved = admin->Post("/r/edit/feature%2Fx/docs/a.txt",
                             {{"content", "changed\n"},
                              {"message", "Newest change"},
                              {"base", Between(page.body, R"(name="base" value=")", "\"")}});
    // A refused save would make the checks below fail for a misleading reason, so the test stops
    // here and prints the answer.
    ASSERT_EQ(saved.status, 302) << saved.body;
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main"}));
    EXPECT_THAT(admin->Get("/r/branches").body,
                HasSubstr(R"(<span class="ref-subject">Newest change</span>)"));

    const std::string work = dir / "work";
    // Taken before the push, so that awaitPushTrigger looks at what this push adds to the log and
    // not at older entries.
    const size_t from = logBytes();
    MustGit({"push", "-q", pushURL("r"), "main:refs/heads/pushed", "main:refs/tags/v3"}, work);
    // The trigger reads the repository with git after the push. Were it still running, its log
    // entries could fall between the two views in listed() and look as if the page had started
    // git.
    awaitPushTrigger(from);
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main", "pushed"}));
    // A deletion starts no CI run, and no trigger reads.
    MustGit({"push", "-q", pushURL("r"), ":refs/heads/pushed"}, work);
    EXPECT_EQ(listed("/r/branches"), (Names{"feature/x", "main"}));

    post("tags/create", {{"name", "v4"}, {"ref", "main"}, {"message", "four"}});
    // v3 came with the push above, so this checks a pushed tag and one made through the form
    // together.
    EXPECT_EQ(listed("/r/tags"), (Names{"v1.0", "v2.0", "v3", "v4"}));
    post("tags/delete", {{"name", "v1.0"}});
    EXPECT_EQ(listed("/r/tags"), (Names{"v2.0", "v3", "v4"}));
}

// Byte 0x1F, which git's own fields may hold, in a pushed commit's subject, author and
// committer and in a tag's subject and tagger: every list and page shows the fields git shows.
TEST_F(RefWrites, FieldsHoldingUnitSeparators) {
    // Code that split git's output at this byte would cut the subject down to "Fix" and push the
    // fields after it out of place. The checks below would then find the wrong text.
    const std::string us = "\x1f";
    const std::string subject = "Fix" + us + "bug in parser";
    const std::string author = "Eve" + us + "Injected";
    const std::string work = dir / "work";
    // Read before the new commit is made: it is the parent expected on the commit page at the end.
    const std::string parent = tip("main");
    MustGit({"checkout", "-q", "-b", "us"}, work);
    // Author and committer have different names, so a page that mixed them up would fail. The
    // fixed dates allow an exact match on the time shown in the branch list.
    const testing::GitEnv who = {{"GIT_AUTHOR_NAME", author},
                                 {"GIT_AUTHOR_EMAIL", "eve@example.org"},
                                 {"GIT_COMMITTER_NAME", "Cy" + us + "Committer"},
                                 {"GIT_COMMITTER_EMAIL", "cy@example.org"},
                                 {"GIT_AUTHOR_DATE", "2026-12-16T18:52:05Z"},
                                 {"GIT_COMMITTER_DATE", "2026-12-16T18:52:05Z"}};
    // The blank line parts subject from body, and both hold the byte. An empty commit is enough,
    // as no file content is checked.
    MustGit({"commit", "-q", "--allow-empty", "-m", subject + "\n\nBody" + us + "line."}, work,
            who);
    // Git takes a tag's tagger from the committer identity, so this variable sets the name that
    // the tag list must show.
    MustGit({"tag", "-a", "t-us", "-m", "Tag" + us + "subject"}, work,
            {{"GIT_COMMITTER_NAME", "Tagger" + us + "Name"}});
    const std::string id = MustGit({"rev-parse", "HEAD"}, work);
    const std::string shortID = MustGit({"rev-parse", "--short=7", "HEAD"}, work);
    MustGit({"push", "-q", pushURL("r"), "us", "t-us"}, work);

    const std::string url = "/r/commit/" + id;
    EXPECT_THAT(admin->Get("/r/commits/us").body,
                HasSubstr("<a class=\"commit-subject\" href=\"" + url + "\">" + subject +
                          "</a><div class=\"commit-meta\"><span class=\"commit-author\">" + author +
                          "</span>"));
    // The lists link by short id, while the commit history page checked above links by the full
    // one.
    const std::string hashLink =
        "<a href=\"/r/commit/" + shortID + "\" class=\"ref-hash mono\">" + shortID + "</a>";
    // Author, hash, subject and date are matched as one unbroken string, which pins their order as
    // well as their text.
    EXPECT_THAT(admin->Get("/r/branches").body,
                HasSubstr("<span class=\"ref-author\">" + author + "</span>" + hashLink +
                          "<span class=\"ref-subject\">" + subject +
                          "</span><time class=\"ref-date\" datetime=\"2026-12-16 18:52:05 "
                          "+0000\">"));
    // The name and subject are those of the tag itself, but the hash is that of the commit it
    // marks, not of the tag object.
    EXPECT_THAT(admin->Get("/r/tags").body,
                HasSubstr("<span class=\"ref-author\">Tagger" + us + "Name</span>" + hashLink +
                          "<span class=\"ref-subject\">Tag" + us + "subject</span>"));

    const std::string page = admin->Get(url).body;
    auto row = [](const std::string& label, const std::string& value) {
        return "<span class=\"commit-meta-label\">" + label +
               "</span><span class=\"commit-meta-value\">" + value + "</span>";
    };
    EXPECT_THAT(page, HasSubstr("<h2 class=\"commit-card-subject\">" + subject +
                                "</h2><pre class=\"commit-card-body\">Body" + us + "line.</pre>"));
    // The angle brackets around the address are escaped for HTML, while the 0x1F byte passes
    // through unchanged.
    EXPECT_THAT(page, HasSubstr(row("Author", author + " &lt;eve@example.org&gt;")));
    EXPECT_THAT(page, HasSubstr(row("Committer", "Cy" + us + "Committer &lt;cy@example.org&gt;")));
    EXPECT_THAT(page, HasSubstr(row("Parent", "<a class=\"commit-hash mono\" href=\"/r/commit/" +
                                                  parent + "\">" + parent.substr(0, 7) + "</a>")));
}

TEST_F(RefWrites, CreatingBranches) {
    const std::string id = tip("main");
    // A loose ref is a file, and one name segment longer than 250 bytes makes a lock file name
    // the file system refuses: the longest names that work have several segments.
    const std::string name255 =
        std::string(100, 'n') + "/" + std::string(100, 'n') + "/" + std::string(53, 'n');
    // 100 + 1 + 100 + 1 + 53 = 255, the longest name the form takes. The table below shows one
    // more character being refused.
    ASSERT_EQ(name255.size(), 255u);
    // Each row is name, source and expected notice. Spaces around both fields are trimmed,
    // including the no-break space after "spaced". Refusals are read from the page, so their
    // quotes appear as &#34;, while success notices hold plain quotes.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"from-tag", "v2.0", R"(success: Branch "from-tag" created.)"},
        {"from-id", id, R"(success: Branch "from-id" created.)"},
        {"feature/my-branch", "main", R"(success: Branch "feature/my-branch" created.)"},
        {"  spaced\u00a0", " main ", R"(success: Branch "spaced" created.)"},
        {name255, "main", "success: Branch \"" + name255 + "\" created."},
        {name255 + "n", "main", "200 form: Invalid branch name."},
        {"x", "missing", R"(200 form: &#34;missing&#34; is not a valid ref.)"},
        {"main", "main", R"(200 form: Branch &#34;main&#34; already exists.)"},
        {"y", "  ", "200 form: Source ref is required."},
    };
    for (const auto& [name, source, want] : cases) {
        EXPECT_EQ(notice(post("branches/create", {{"name", name}, {"source_ref", source}})), want)
            << name;
    }
    // The last five pass the form's pattern; git would refuse to store them.
    for (const std::string bad :
         {"a+b", "a..b", "-x", "/x", "a b", "", "x.lock", "a/", "x/.y", "x.", "x//y"}) {
        // The source is valid in this loop, so the name alone can cause the refusal.
        EXPECT_EQ(notice(post("branches/create", {{"name", bad}, {"source_ref", "main"}})),
                  "200 form: Invalid branch name.")
            << bad;
    }
    // ^{commit} follows a tag to its commit, so the new branch must hold the commit itself even
    // where the tag is an object of its own.
    EXPECT_EQ(tip("from-tag"), tip("v2.0^{commit}"));
    EXPECT_EQ(tip("from-id"), id);
    EXPECT_EQ(tip("spaced"), id);
    // The row that used "x" had a missing source, so no branch may be left behind. With --verify
    // -q, rev-parse reports a missing ref by exit status 1 and prints nothing.
    EXPECT_EQ(Git({"--git-dir=" + bare("r"), "rev-parse", "--verify", "-q", "refs/heads/x"}).status,
              1);
}

// Both forms take any revision a link may name, at the commit git names for it; the rest of
// git's revision syntax is refused, and a revision that names nothing is not a valid ref.
TEST_F(RefWrites, FormsTakeTheRevisionsALinkMayName) {
    // main becomes a merge: main^ is its own line, main^2 the side branch.
    const std::string work = dir / "work";
    MustGit({"checkout", "-q", "-b", "side"}, work);
    MustGit({"commit", "-q", "--allow-empty", "-m", "side"}, work);
    MustGit({"checkout", "-q", "main"}, work);
    // The message gives git's search syntax main^{/x} something to find, so the refusal below
    // comes from the form's rule and not from a search without a match.
    MustGit({"commit", "-q", "--allow-empty", "-m", "x marks main"}, work);
    MustGit({"merge", "-q", "--no-ff", "-m", "merge", "side"}, work);
    MustGit({"push", "-q", pushURL("r"), "main"}, work);
    const std::string shortID = MustGit({"rev-parse", "--short=7", "main^"}, work);

    int n = 0;
    // The list needs one element type, const char*, which is why the string is passed through
    // c_str(). After the merge, main~1 and main^ name the "x marks main" commit, main^2 names
    // "side", and HEAD~2 names the commit main stood at before.
    for (const std::string rev : {"main~1", "main^", "main^2", "HEAD~2", shortID.c_str()}) {
        SCOPED_TRACE(rev);
        // Git in the work clone gives the expected commit. The push above made the server's main
        // the same, so both sides resolve the revision alike.
        const std::string at = MustGit({"rev-parse", rev + "^{commit}"}, work);
        const std::string branch = fmt::format("b{}", ++n), tag = fmt::format("t{}", n);
        EXPECT_EQ(notice(post("branches/create", {{"name", branch}, {"source_ref", rev}})),
                  "success: Branch \"" + branch + "\" created.");
        EXPECT_EQ(notice(post("tags/create", {{"name", tag}, {"ref", rev}})),
                  "success: Tag \"" + tag + "\" created.");
        EXPECT_EQ(tip("refs/heads/" + branch), at);
        // No message was sent, so the tag is lightweight and its ref holds the commit directly. An
        // annotated tag would give the id of a tag object here.
        EXPECT_EQ(tip("refs/tags/" + tag), at);
    }
    for (const std::string rev : {"main^{/x}", "main@{0}", "main~99"}) {
        SCOPED_TRACE(rev);
        const std::string refused = "200 form: &#34;" + rev + "&#34; is not a valid ref.";
        EXPECT_EQ(notice(post("branches/create", {{"name", "no"}, {"source_ref", rev}})), refused);
        EXPECT_EQ(notice(post("tags/create", {{"name", "no"}, {"ref", rev}})), refused);
    }
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(refname)", "refs/heads/no", "refs/tags/no"}),
              "");
}

TEST_F(RefWrites, RenamingAndDeletingBranches) {
    // A pushed branch whose name the rule refuses can still be renamed and deleted.
    MustGit({"push", "-q", pushURL("r"), "refs/heads/main:refs/heads/odd+name"}, bare("r"));
    EXPECT_THAT(admin->Get("/r/branches").body, HasSubstr(">odd+name</a>"));
    // Just the new name has to meet the naming rule; the old one has to exist.
    EXPECT_EQ(notice(post("branches/rename", {{"old_name", "odd+name"}, {"new_name", "even"}})),
              R"(success: Branch renamed to "even".)");
    // Renaming a branch to its own name counts as a clash. The last two rows need "even" from the
    // rename above, so that the new name is what gets refused.
    const std::vector<std::tuple<FormFields, std::string>> cases = {
        {{{"old_name", "feature/x"}, {"new_name", "feature/x"}},
         R"(200 form: Branch &#34;feature/x&#34; already exists.)"},
        {{{"old_name", "nope"}, {"new_name", "fine"}},
         R"(200 form: Branch &#34;nope&#34; not found.)"},
        {{{"old_name", "even"}, {"new_name", "a+b"}}, "200 form: Invalid branch name."},
        {{{"old_name", "even"}, {"new_name", "y.lock"}}, "200 form: Invalid branch name."},
    };
    for (const auto& [fields, want] : cases)
        EXPECT_EQ(notice(post("branches/rename", fields)), want);

    // The default branch: its row, HEAD, the badge and the Commits tab follow a rename.
    EXPECT_EQ(notice(post("branches/rename", {{"old_name", " main "}, {"new_name", "trunk"}})),
              R"(success: Branch renamed to "trunk".)");
    EXPECT_EQ(sql("SELECT default_branch FROM repositories WHERE name = 'r'"), "trunk");
    // The first 27 characters are the whole symbolic line: 5 for "ref: ", 16 for the ref, then a
    // tab, "HEAD" and a newline. The line with the commit id that follows is left out.
    EXPECT_EQ(MustGit({"ls-remote", "--symref", server->URL("/r.git"), "HEAD"}).substr(0, 27),
              "ref: refs/heads/trunk\tHEAD\n");
    auto list = admin->Get("/r/branches");
    EXPECT_THAT(list.body,
                HasSubstr(R"(href="/r/tree/trunk">trunk</a><span class="badge">default</span>)"));
    EXPECT_THAT(list.body, HasSubstr(R"(href="/r/commits/trunk")"));

    // Deleting the default branch is refused even without the page.
    EXPECT_EQ(notice(post("branches/delete", {{"name", "trunk"}})),
              "error: Cannot delete the default branch.");
    EXPECT_EQ(notice(post("branches/delete", {{"name", " feature/x "}})),
              R"(success: Branch "feature/x" deleted.)");
    EXPECT_EQ(notice(post("branches/delete", {{"name", "feature/x"}})),
              R"(error: Branch "feature/x" not found.)");
    EXPECT_EQ(notice(post("branches/delete", {{"name", " "}})), "error: Branch name is required.");
    // Just these two branches remain, which also shows that the refused renames and the refused
    // delete changed nothing.
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}),
              "even\ntrunk");

    // HEAD that cannot be moved is reported, not passed over: it would name a branch that is gone.
    testing::WriteFile(failHead, "");
    EXPECT_EQ(notice(post("branches/rename", {{"old_name", "trunk"}, {"new_name", "main"}})),
              R"(error: Branch renamed to "main", but the default branch could not be set in the )"
              "repository.");
    // The row already names the new default although HEAD still points at trunk, a branch that no
    // longer exists. symbolic-ref can read it all the same, as it does not need the target to
    // exist.
    EXPECT_EQ(sql("SELECT default_branch FROM repositories WHERE name = 'r'"), "main");
    EXPECT_EQ(inRepo("r", {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

TEST_F(RefWrites, CreatingAndDeletingTags) {
    const std::string message500(500, 'm');
    // Tag names have no "/": past 250 bytes the lock file of a loose ref (NAME.lock) would not
    // fit a file name, so the name is refused before git is asked.
    const std::string name255(255, 't');
    // 250 characters plus the 5 of ".lock" come to 255, which still fits a file name.
    const std::string name250(250, 't');
    // The message is trimmed before it is measured or judged empty: 500 characters between two
    // spaces are accepted, and " \t " counts as no message. Unlike branch names, tag names may
    // hold "+".
    const std::vector<std::tuple<FormFields, std::string>> cases = {
        {{{"name", "light"}, {"ref", "main"}}, R"(success: Tag "light" created.)"},
        {{{"name", " signed "}, {"ref", "main"}, {"message", " Release four "}},
         R"(success: Tag "signed" created.)"},
        {{{"name", "long"}, {"ref", "feature/x"}, {"message", " " + message500 + " "}},
         R"(success: Tag "long" created.)"},
        {{{"name", "blank"}, {"ref", "main"}, {"message", " \t "}},
         R"(success: Tag "blank" created.)"},
        {{{"name", "v1+build_x-y.z"}, {"ref", "main"}},
         R"(success: Tag "v1+build_x-y.z" created.)"},
        {{{"name", name250}, {"ref", "main"}}, "success: Tag \"" + name250 + "\" created."},
        {{{"name", name255}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", name255 + "t"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "a/b"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "a b"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", " "}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "-v1"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "v1..2"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "t.lock"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "tagx."}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {{{"name", "v1.0"}, {"ref", "main"}}, R"(200 form: Tag &#34;v1.0&#34; already exists.)"},
        {{{"name", "v9"}, {"ref", "nope"}}, R"(200 form: &#34;nope&#34; is not a valid ref.)"},
        {{{"name", "v9"}, {"ref", " "}}, "200 form: Target ref is required."},
    };
    for (const auto& [fields, want] : cases) {
        EXPECT_EQ(notice(post("tags/create", fields)), want) << fields[0].second;
    }
    // One character over the limit, 501 in all, is answered with a bare 422 and not with the form
    // shown again.
    auto tooLong =
        post("tags/create", {{"name", "v9"}, {"ref", "main"}, {"message", message500 + "m"}});
    EXPECT_EQ(tooLong.status, 422);
    EXPECT_EQ(tooLong.body, "Bad Request\n");

    // Tells the two kinds of tag apart: a lightweight tag resolves straight to a "commit", an
    // annotated one to a "tag" object.
    auto type = [&](const std::string& tag) { return inRepo("r", {"cat-file", "-t", tag}); };
    EXPECT_EQ(type("light"), "commit");
    EXPECT_EQ(type("blank"), "commit");
    EXPECT_EQ(type("signed"), "tag");
    EXPECT_EQ(
        inRepo("r", {"for-each-ref", "--format=%(taggername) %(taggeremail)|%(contents:subject)",
                     "refs/tags/signed"}),
        kCommitterName + " <" + kCommitterEmail + ">|Release four");
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(contents:subject)", "refs/tags/long"}),
              message500);
    // Checks the signature as a user would, against the signers list fetched from the server. Git
    // writes the verdict to standard error, so that is where it is looked for.
    auto verified = Git({"-c", "gpg.ssh.allowedSignersFile=" + allowedSigners(),
                         "--git-dir=" + bare("r"), "verify-tag", "signed"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.err, HasSubstr("Good \"git\" signature"));
    // v9 was used in three refused requests: bad target, blank target and overlong message. None
    // of them may have created it.
    EXPECT_EQ(Git({"--git-dir=" + bare("r"), "rev-parse", "--verify", "-q", "refs/tags/v9"}).status,
              1);

    // The rows: an annotated tag shows its tagger and the commit it marks.
    auto list = admin->Get("/r/tags");
    const std::string commit = inRepo("r", {"rev-parse", "--short", "signed^{commit}"});
    EXPECT_THAT(list.body, HasSubstr("<span class=\"ref-author\">" + kCommitterName +
                                     "</span><a href=\"/r/commit/" + commit + "\""));
}

// A refused create or rename shows the list again with its form open and holding what was
// typed, escaped; a rename on the page of its branch, however far down the list.
TEST_F(RefWrites, RefusedFormsComeBackWithWhatWasTyped) {
    // 42 branches fill two pages. In name order b0001 and b0038 lie 37 rows apart, more than a
    // page of 30, so the two rename cases cannot both be met by showing the same page.
    ASSERT_NO_FATAL_FAILURE(makeBranches(40, "b"));
    // A snapshot of each ref and its id, compared at the end to prove that no refused request
    // changed the repository.
    const std::string refs = inRepo("r", {"for-each-ref"});
    struct Case {
        std::string path;
        FormFields fields;
        std::string answer;             // notice() of the answer
        std::vector<std::string> form;  // what the open form holds
    };
    const std::vector<Case> cases = {
        {"branches/create",
         {{"name", "a+<b>"}, {"source_ref", "main & more"}},
         "200 form: Invalid branch name.",
         {R"(<details class="confirm-details" open>)",
          R"(name="name" type="text" required value="a+&lt;b&gt;")",
          R"(name="source_ref" type="text" required value="main &amp; more")"}},
        {"branches/create",
         {{"name", "fresh"}, {"source_ref", "nope"}},
         "200 form: &#34;nope&#34; is not a valid ref.",
         {R"(name="name" type="text" required value="fresh")",
          R"(name="source_ref" type="text" required value="nope")"}},
        {"tags/create",
         {{"name", "v<1>"}, {"ref", "main"}, {"message", "Notes & <more>"}},
         "200 form: Invalid tag name.",
         {R"(<details class="confirm-details" open>)",
          R"(name="name" type="text" required value="v&lt;1&gt;")",
          R"(name="ref" type="text" required value="main")",
          R"(name="message" type="text" value="Notes &amp; &lt;more&gt;")"}},
        {"tags/create",
         {{"name", "v1.0"}, {"ref", "feature/x"}, {"message", "again"}},
         "200 form: Tag &#34;v1.0&#34; already exists.",
         {R"(name="ref" type="text" required value="feature/x")",
          R"(name="message" type="text" value="again")"}},
        {"branches/rename",
         {{"old_name", "b0038"}, {"new_name", "a..<b>"}},
         "200 form: Invalid branch name.",
         {R"(<details class="confirm-details confirm-details-inline" open>)",
          R"(name="old_name" value="b0038"><input type="text" name="new_name" required )"
          R"(placeholder="new-name" value="a..&lt;b&gt;")"}},
        {"branches/rename",
         {{"old_name", "b0001"}, {"new_name", "main"}},
         "200 form: Branch &#34;main&#34; already exists.",
         {R"(name="old_name" value="b0001"><input type="text" name="new_name" required )"
          R"(placeholder="new-name" value="main")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.fields[0].second);
        auto answer = post(c.path, c.fields);
        EXPECT_EQ(notice(answer), c.answer);
        for (const auto& held : c.form) EXPECT_THAT(answer.body, HasSubstr(held));
        // Exactly one form is open, so the other rows' rename forms on the same page stay closed.
        EXPECT_EQ(Count(answer.body, " open>"), 1u);
        if (c.path == "branches/rename") {
            // The page shown must include the row of the branch being renamed, or its open form
            // would have nowhere to appear.
            EXPECT_THAT(names(answer.body), ::testing::Contains(c.fields[0].second));
        }
    }
    // A fresh list opens no form and offers the default branch as the source.
    auto fresh = admin->Get("/r/branches");
    // What was typed belongs to the refused answer alone and does not carry over to the next
    // visit.
    EXPECT_EQ(Count(fresh.body, " open>"), 0u);
    EXPECT_THAT(fresh.body, HasSubstr(R"(name="source_ref" type="text" required value="main")"));
    EXPECT_EQ(inRepo("r", {"for-each-ref"}), refs);
}

TEST_F(RefWrites, TagsOfReleasesAndTagsWithSlashes) {
    // The release is written straight into the database, since all the test needs is a row that
    // names tag v1.0.
    sql("INSERT INTO releases (repo_id, tag_name, name, created_at) SELECT id, 'v1.0', 'One', "
        "'2024-01-01T00:00:00.000Z' FROM repositories WHERE name = 'r'");
    const std::string release = sql("SELECT id FROM releases");
    // The tag form refuses "/" in a name, so a tag like this has to arrive by push. The lists and
    // the delete must still handle it.
    MustGit({"push", "-q", pushURL("r"), "refs/tags/v2.0:refs/tags/group/t1"}, bare("r"));

    CookieClient anonymous(server->URL(""));
    auto seen = anonymous.Get("/r/tags");
    EXPECT_EQ(seen.status, 200);
    EXPECT_THAT(seen.body, HasSubstr("<title>Tags — r — Vellumquire</title>"));
    const std::string badge =
        R"(<a class="badge badge-release" href="/r/releases/)" + release + R"(">release</a>)";
    EXPECT_THAT(seen.body, HasSubstr(badge));
    // The slash is written as %2F in the address, which keeps the ref a single path segment, while
    // the link text shows it plainly.
    EXPECT_THAT(seen.body,
                HasSubstr(R"(<a class="ref-name" href="/r/tree/group%2Ft1">group/t1</a>)"));
    EXPECT_THAT(seen.body, Not(HasSubstr("New tag")));
    EXPECT_THAT(seen.body, Not(HasSubstr("Yes, delete")));

    auto mine = admin->Get("/r/tags");
    EXPECT_THAT(mine.body, HasSubstr("New tag"));
    // The warning appears because a release names this tag. v2.0 has none and gets the plain
    // question checked below.
    EXPECT_THAT(mine.body,
                HasSubstr(R"(<p class="confirm-warning">Tag <strong>v1.0</strong> is linked to )"
                          R"(<a href="/r/releases/)" +
                          release +
                          R"(">a release</a>. Only the git tag will be deleted; the release )"
                          "record will remain.</p>"));
    EXPECT_THAT(mine.body, HasSubstr("Delete tag <strong>v2.0</strong>?"));

    EXPECT_EQ(notice(post("tags/delete", {{"name", "v1.0"}})), R"(success: Tag "v1.0" deleted.)");
    EXPECT_EQ(notice(post("tags/delete", {{"name", "group/t1"}})),
              R"(success: Tag "group/t1" deleted.)");
    EXPECT_EQ(notice(post("tags/delete", {{"name", "v1.0"}})), R"(error: Tag "v1.0" not found.)");
    EXPECT_EQ(notice(post("tags/delete", {{"name", ""}})), "error: Tag name is required.");
    // Deleting the tag leaves the release's record and its tag name alone, as the warning
    // promised. The badge goes because the tag's row is gone from the list.
    EXPECT_EQ(sql("SELECT tag_name FROM releases"), "v1.0");
    auto after = anonymous.Get("/r/tags");
    EXPECT_THAT(after.body, Not(HasSubstr("badge-release")));
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(refname:short)", "refs/tags/"}), "v2.0");
    EXPECT_THAT(admin->Get("/empty/tags").body, HasSubstr("No tags yet."));
}

}  // namespace
}  // namespace vq::e2e
