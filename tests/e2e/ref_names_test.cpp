// Branch and tag names that git's own shortening would confuse: a branch and a tag of one name,
// aliases of HEAD, names git cannot store, more than a thousand branches and annotated tags.
// One repository pushed with git over HTTP, read and written with curl as the administrator.
#include <chrono>
#include <thread>

#include "e2e/writes_fixture.hpp"
#include "support/wait.hpp"

namespace vq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The two commits differ in the text of README.md, so a page betrays which ref it read: branch
// main gives "text of second", tag main "text of first". gtest runs SetUp before each test, so one
// test's commits and deletions do not reach the next.
class RefNames : public Writes {
protected:
    // "p": main at "second" after "first", both holding the pipeline; annotated tag main at
    // "first"; a release made through the form on tag r1 (at "second"), then branch r1 pushed
    // at "second"; annotated tag v2.0 and branches a0000 to a1000 at "first".
    void SetUp() override {
        Writes::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the steps below would go on with a fixture that is half made.
        if (HasFatalFailure()) return;
        // The repository is registered by hand: this row and the bare directory made next must
        // agree on the name p and the default branch main.
        sql("INSERT INTO repositories (name, is_private, default_branch, created_at) VALUES "
            "('p', 0, 'main', '2024-01-01T00:00:00.000Z')");
        MustGit({"init", "-q", "--bare", "--initial-branch=main", bare("p")});
        work = dir / "p-work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        // The pipeline goes into the first commit because the tags main and v2.0 point there, and
        // the test of runs expects their pushes to start one. The push list names main, not r1 or
        // the a* branches.
        testing::WriteFile(work + "/.vellumquire-ci.toml",
                           "image = \"busybox\"\n[on]\npush = [\"main\"]\ntag = true\n"
                           "[[steps]]\nname = \"sha\"\nrun_sh = \"echo $CI_COMMIT_SHA\"\n");
        testing::WriteFile(work + "/README.md", "text of first\n");
        MustGit({"add", "-A"}, work);
        // Older, so the newest-first lists put main and r1 before the a* branches.
        MustGit({"commit", "-q", "-m", "first"}, work,
                {{"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"},
                 {"GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z"}});
        first = MustGit({"rev-parse", "HEAD"}, work);
        testing::WriteFile(work + "/README.md", "text of second\n");
        // No dates are given here, so this commit carries the current time and sorts ahead of
        // everything dated 2024.
        MustGit({"commit", "-q", "-am", "second"}, work);
        second = MustGit({"rev-parse", "HEAD"}, work);
        MustGit({"tag", "-a", "-m", "old main", "main", first}, work,
                {{"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"}});
        // From here on the work tree has a branch and a tag called main. Git refuses to push a
        // short name that matches both, so the refs are written in full.
        MustGit({"push", "-q", pushURL("p"), "refs/heads/main", "refs/tags/main"}, work);
        // curl sends a multipart POST once it has --form-string, though the helper is called Get.
        // The revision main is already ambiguous in the repository by now, and r1 has to land on
        // the branch's commit, second.
        auto release = admin->Get(
            "/p/releases", {"--form-string", "name=R1", "--form-string", "create_tag=on",
                            "--form-string", "tag_name=r1", "--form-string", "revision=main"});
        ASSERT_EQ(release.status, 302) << release.body;
        releaseID = sql("SELECT id FROM releases WHERE tag_name = 'r1'");
        MustGit({"tag", "-a", "-m", "two", "v2.0", first}, work,
                {{"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"}});
        // One update-ref process creates all 1001 branches, where git branch would need a process
        // for each. Four digits keep the order of names equal to the order of numbers, a0999
        // before a1000.
        std::string branches;
        for (int i = 0; i <= 1000; ++i) {
            branches += fmt::format("create refs/heads/a{:04} {}\n", i, first);
        }
        ProcessOptions options;
        options.input = branches;
        ASSERT_EQ(RunProcess({"git", "-C", work, "update-ref", "--stdin"}, options).status, 0);
        // Branch r1 is pushed after the release because the release form refuses a new tag whose
        // name a branch already has. It needs no local branch: the refspec sends main's commit
        // under the other name. With main from the first push, the server then holds 1003
        // branches.
        MustGit({"push", "-q", pushURL("p"), "refs/heads/main:refs/heads/r1", "refs/tags/v2.0",
                 "refs/heads/a*:refs/heads/a*"},
                work);
    }

    Answer post(const std::string& path, const FormFields& fields) {
        return admin->Post("/p/" + path, fields);
    }
    // The release form posted with a new tag at `revision`; the page or redirect it answers.
    Answer release(const std::string& tag, const std::string& revision, bool source = false) {
        // The title takes at most 20 characters of the tag, so a tag of 251 bytes does not make
        // the title long as well and the answer is about the tag.
        std::vector<std::string> args = {"--form-string", "name=Release " + tag.substr(0, 20),
                                         "--form-string", "create_tag=on",
                                         "--form-string", "tag_name=" + tag,
                                         "--form-string", "revision=" + revision};
        if (source) args.insert(args.end(), {"--form-string", "include_source_code=on"});
        return admin->Get("/p/releases", args);
    }
    // What a row of ci_runs holds once the push's trigger has written it.
    std::string runOf(const std::string& where) {
        // A tag's run has no branch, and in SQL joining NULL to text gives NULL. COALESCE turns it
        // into "|<sha>", while a branch run reads "main|<sha>"; either way a row that exists is
        // never empty, which is what the loop below waits for.
        const std::string query =
            "SELECT COALESCE(commit_branch, '') || '|' || commit_sha FROM ci_runs WHERE " + where;
        const auto deadline = vq::testing::Deadline(std::chrono::seconds(60)).At();
        for (;;) {
            std::string row = sql(query);
            // At the deadline the empty string is returned rather than a failure raised here, so
            // the caller's comparison fails and shows what it wanted.
            if (!row.empty() || std::chrono::steady_clock::now() > deadline) return row;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The refs the repository serves, HEAD first.
    std::string served() { return MustGit({"ls-remote", "--symref", server->URL("/p.git")}); }

    std::string work;
    std::string first;
    // Main's tip as SetUp leaves it; a commit made through New file moves main past it, while
    // branch r1 stays here.
    std::string second;
    std::string releaseID;
};

// The steps build on each other: the default branch is moved and put back before the pages are
// read, New file then advances main, and the release and the runs are checked against that later
// state.
TEST_F(RefNames, EveryPageReadsTheRefItsLinkMeans) {
    // Lists: plain names, the default branch marked and kept, clashing tags linked in full.
    auto branches = admin->Get("/p/branches");
    EXPECT_THAT(branches.body, HasSubstr(R"(href="/p/tree/main">main</a><span class="badge">)"
                                         "default</span>"));
    EXPECT_THAT(branches.body, HasSubstr(R"(href="/p/tree/r1">r1</a>)"));
    EXPECT_THAT(branches.body, Not(HasSubstr(R"(name="name" value="main")")));
    // The repository has 1003 branches, but the list stops at a thousand: at 30 a page that is 33
    // full pages and 10 names on the 34th, where all 1003 would leave 13.
    EXPECT_THAT(branches.body, HasSubstr("Page 1 of 34"));
    EXPECT_EQ(Count(admin->Get("/p/branches?page=34").body, R"(<li class="ref-item">)"), 10u);
    auto tags = admin->Get("/p/tags");
    // The slashes are encoded so that the whole ref stays one segment of the path. Tags main and
    // r1 share their names with branches and need the full form; v2.0 clashes with nothing and
    // keeps the short link.
    EXPECT_THAT(tags.body, HasSubstr(R"(href="/p/tree/refs%2Ftags%2Fmain">main</a>)"));
    EXPECT_THAT(tags.body, HasSubstr(R"(href="/p/tree/refs%2Ftags%2Fr1">r1</a><a class="badge )"
                                     R"(badge-release" href="/p/releases/)" +
                                     releaseID + "\">release</a>"));
    EXPECT_THAT(tags.body, HasSubstr("Tag <strong>r1</strong> is linked to"));
    EXPECT_THAT(tags.body, HasSubstr(R"(href="/p/tree/v2.0">v2.0</a>)"));
    EXPECT_THAT(tags.body, HasSubstr("Delete tag <strong>main</strong>?"));
    EXPECT_THAT(admin->Get("/p/releases").body, HasSubstr(R"(href="/p/tree/refs%2Ftags%2Fr1")"));

    // Settings: main chosen though past the list's thousand names; saved as sent it stays.
    auto settings = admin->Get("/p/settings");
    // Counting catches both mistakes: main left out because the list was cut, and main offered
    // twice because it was added to a list that already had it.
    EXPECT_EQ(Count(settings.body, "<option value=\"main\" selected>main</option>"), 1u);
    EXPECT_EQ(Count(settings.body, " selected>"), 1u);
    EXPECT_EQ(notice(post("settings", {{"default_branch", "main"}})), "success: Settings saved.");
    EXPECT_EQ(inRepo("p", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    // Git itself would resolve heads/main to refs/heads/main, so this shows that the setting is
    // compared with exact branch names and not handed to git's lookup.
    EXPECT_EQ(notice(post("settings", {{"default_branch", "heads/main"}})),
              "200 form: Branch &#34;heads/main&#34; does not exist.");
    EXPECT_EQ(notice(post("settings", {{"default_branch", "a1000"}})), "success: Settings saved.");
    EXPECT_EQ(inRepo("p", {"symbolic-ref", "HEAD"}), "refs/heads/a1000");
    // Main has to be the default again before going on: the page without a ref and the CI run with
    // an empty branch below both rely on it.
    EXPECT_EQ(notice(post("settings", {{"default_branch", "main"}})), "success: Settings saved.");
    EXPECT_EQ(inRepo("p", {"symbolic-ref", "HEAD"}), "refs/heads/main");

    // The code pages: a name is the branch, refs/tags/NAME the tag, peeled to its commit.
    const std::vector<std::tuple<std::string, std::string, std::string>> pages = {
        // path, shown, not shown
        {"", "text of second", "text of first"},
        {"/tree/main", "text of second", "text of first"},
        {"/blob/main/README.md", "text of second", "text of first"},
        {"/raw/main/README.md", "text of second", "text of first"},
        {"/commits/main", ">second<", "No commits"},
        {"/commit/main", ">second<", ">first<"},
        {"/tree/refs%2Ftags%2Fmain", "text of first", "text of second"},
        {"/blob/refs%2Ftags%2Fmain/README.md", "text of first", "text of second"},
        {"/raw/refs%2Ftags%2Fmain/README.md", "text of first", "text of second"},
        {"/commits/refs%2Ftags%2Fmain", ">first<", ">second<"},
        {"/commit/refs%2Ftags%2Fmain", ">first<", ">second<"},
        {"/tree/v2.0", "text of first", "text of second"},
    };
    // The log of main contains both commits, so its row cannot demand that first is absent and
    // rules out the text of an empty list instead. The other rows name the text of the opposite
    // commit.
    for (const auto& [path, shown, hidden] : pages) {
        auto page = admin->Get("/p" + path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_THAT(page.body, HasSubstr(shown)) << path;
        EXPECT_THAT(page.body, Not(HasSubstr(hidden))) << path;
    }
    for (const std::string rev : {"main", "refs%2Ftags%2Fmain"}) {
        auto page = admin->Get("/p/tree/" + rev);
        const std::string selected = rev == "main" ? "main" : "refs/tags/main";
        // Both options are labelled main, so their values tell them apart: "main" for the branch,
        // "refs/tags/main" for the tag. Exactly one may be selected, and the tag must be on offer
        // in either case.
        EXPECT_EQ(Count(page.body, " selected>"), 1u) << rev;
        EXPECT_THAT(page.body, HasSubstr("<option value=\"" + selected + "\" selected>main<"))
            << rev;
        EXPECT_THAT(page.body, HasSubstr(R"(<option value="refs/tags/main)")) << rev;
        EXPECT_THAT(page.body, Not(HasSubstr("detached"))) << rev;
    }

    // The editor and New file work on main, whatever the branch list holds.
    EXPECT_EQ(admin->Get("/p/edit/main/README.md").status, 200);
    // Saving an edit adds a commit to a branch, and a tag has none to move, so the editor is not
    // found there even though the file exists.
    EXPECT_EQ(admin->Get("/p/edit/refs%2Ftags%2Fmain/README.md").status, 404);
    auto created = admin->Post("/p/new-file/main", {{"path", "new.txt"}, {"content", "n\n"}});
    ASSERT_EQ(created.status, 302) << created.body;
    // The ref is spelled out because git looks in refs/tags before refs/heads: plain main would
    // give the tag here.
    EXPECT_EQ(created.Target(), "/p/commit/" + tip("refs/heads/main", "p"));
    EXPECT_EQ(tip("refs/tags/main^{commit}", "p"), first);

    // A release on a new tag archives that tag's commit.
    auto made = release("r2", first, true);
    ASSERT_EQ(made.status, 302) << made.body;
    EXPECT_EQ(tip("r2^{commit}", "p"), first);
    const std::string id = sql("SELECT id FROM releases WHERE tag_name = 'r2'");
    for (const std::string format : {"zip", "tar.gz"}) {
        const std::string got = dir / ("got." + format);
        const std::string want = dir / ("want." + format);
        // With -f curl fails on an error status, so an error page is not saved and compared as an
        // archive. Git stamps the entries with the commit's time, which lets two archives of one
        // commit match byte for byte.
        auto fetched = testing::Curl(
            {"-fo", got, server->URL("/p/releases/" + id + "/source/p-r2." + format)});
        ASSERT_EQ(fetched.status, 0) << fetched.err;
        inRepo("p", {"archive", "--format=" + format, "--output=" + want, "r2^{commit}"});
        EXPECT_EQ(testing::ReadFile(got), testing::ReadFile(want)) << format;
    }
    auto zst = testing::Curl(
        {"-fo", dir / "got.tar.zst", server->URL("/p/releases/" + id + "/source/p-r2.tar.zst")});
    ASSERT_EQ(zst.status, 0) << zst.err;
    // Compressed bytes depend on the compressor's level and version, so this format is unpacked
    // and the tar inside is compared.
    ASSERT_EQ(RunProcess({"zstd", "-dqf", dir / "got.tar.zst", "-o", dir / "got.tar"}).status, 0);
    inRepo("p",
           {"archive", "--format=tar", "--output=" + std::string(dir / "want.tar"), "r2^{commit}"});
    EXPECT_EQ(testing::ReadFile(dir / "got.tar"), testing::ReadFile(dir / "want.tar"));

    // CI: the picker offers main chosen; manual runs record the branch's own commit, pushed
    // tags the commit they peel to.
    auto ci = admin->Get("/p/ci");
    EXPECT_THAT(ci.body, HasSubstr(R"(<option value="main" selected>main</option>)"));
    // Read again because New file has moved main; second is no longer its tip.
    const std::string head = tip("refs/heads/main", "p");
    for (const std::string branch : {"main", ""}) {
        auto run = admin->Post("/p/ci/run", {{"branch", branch}});
        ASSERT_EQ(run.status, 302) << branch << run.body;
        // The redirect leads to the run's page, so "/p/ci/42" without its first six characters
        // gives the id 42.
        const std::string runID = run.Target().substr(std::string("/p/ci/").size());
        EXPECT_EQ(runOf("id = " + runID), "main|" + head) << branch;
    }
    EXPECT_EQ(admin->Post("/p/ci/run", {{"branch", "heads/main"}}).status, 400);
    // These runs come from the pushes in SetUp. An annotated tag is an object with an id of its
    // own; the row must hold the commit behind it, with nothing before the bar.
    EXPECT_EQ(runOf("commit_tag = 'v2.0'"), "|" + first);
    EXPECT_EQ(runOf("commit_tag = 'main'"), "|" + first);

    // Deleting tag r1 leaves branch r1 alone.
    EXPECT_EQ(notice(post("tags/delete", {{"name", "r1"}})), R"(success: Tag "r1" deleted.)");
    EXPECT_EQ(tip("refs/heads/r1", "p"), second);
    // Git is called directly because failure is the expected result: rev-parse with -q and
    // --verify exits with 1, silently, when the ref is gone.
    EXPECT_EQ(Git({"--git-dir=" + bare("p"), "rev-parse", "-q", "--verify", "refs/tags/r1"}).status,
              1);
}

TEST_F(RefNames, WritesActOnExactNamesAndRefuseShadows) {
    // Taken before any request, this records every ref with its id and where HEAD points. All the
    // requests up to the comparison below must be refused, so it has to come out the same.
    const std::string refs = served();
    // Git writes a ref through a file named after it with ".lock" added. File names commonly end
    // at 255 bytes: 250 + 5 fits, 251 + 5 = 256 does not.
    const std::string long251(251, 'x');
    const std::vector<std::tuple<std::string, FormFields, std::string>> cases = {
        {"branches/delete", {{"name", "HEAD"}}, R"(error: Branch "HEAD" not found.)"},
        {"branches/delete", {{"name", "@"}}, R"(error: Branch "@" not found.)"},
        {"branches/delete", {{"name", "heads/main"}}, R"(error: Branch "heads/main" not found.)"},
        {"branches/delete",
         {{"name", "refs/heads/main"}},
         R"(error: Branch "refs/heads/main" not found.)"},
        {"branches/rename",
         {{"old_name", "HEAD"}, {"new_name", "moved"}},
         R"(200 form: Branch &#34;HEAD&#34; not found.)"},
        {"branches/rename",
         {{"old_name", "@"}, {"new_name", "moved"}},
         R"(200 form: Branch &#34;@&#34; not found.)"},
        {"branches/rename",
         {{"old_name", "heads/main"}, {"new_name", "moved"}},
         R"(200 form: Branch &#34;heads/main&#34; not found.)"},
        {"branches/rename",
         {{"old_name", "refs/heads/main"}, {"new_name", "moved"}},
         R"(200 form: Branch &#34;refs/heads/main&#34; not found.)"},
        {"branches/create",
         {{"name", "HEAD"}, {"source_ref", "main"}},
         "200 form: Invalid branch name."},
        {"branches/create",
         {{"name", "v2.0"}, {"source_ref", "main"}},
         R"(200 form: A tag named &#34;v2.0&#34; already exists.)"},
        {"branches/create",
         {{"name", long251}, {"source_ref", "main"}},
         "200 form: Invalid branch name."},
        {"branches/rename",
         {{"old_name", "r1"}, {"new_name", "HEAD"}},
         "200 form: Invalid branch name."},
        {"branches/rename",
         {{"old_name", "r1"}, {"new_name", "v2.0"}},
         R"(200 form: A tag named &#34;v2.0&#34; already exists.)"},
        {"tags/create", {{"name", "HEAD"}, {"ref", "main"}}, "200 form: Invalid tag name."},
        {"tags/create",
         {{"name", "a0001"}, {"ref", "main"}},
         R"(200 form: A branch named &#34;a0001&#34; already exists.)"},
        {"tags/create", {{"name", long251}, {"ref", "main"}}, "200 form: Invalid tag name."},
    };
    for (const auto& [path, fields, want] : cases) {
        EXPECT_EQ(notice(post(path, fields)), want) << path << " " << fields[0].second;
    }
    const std::vector<std::pair<std::string, std::string>> releases = {
        {"HEAD", "Invalid tag name."},
        {"a0001", "A branch named &#34;a0001&#34; already exists."},
        {long251, "Invalid tag name."},
    };
    for (const auto& [tag, want] : releases) {
        auto page = release(tag, "main");
        // A refusal shows the form again with status 200; a release that was made would redirect
        // with 302.
        EXPECT_EQ(page.status, 200) << tag;
        EXPECT_THAT(page.body, HasSubstr(want)) << tag;
    }
    // The one release is r1's from SetUp.
    EXPECT_EQ(sql("SELECT Count(*) FROM releases"), "1");
    // A first file in a repository without commits would also create the branch named in the
    // address, so that name has to pass the same check as in the branch form.
    for (const std::string& ref : {std::string("HEAD"), std::string(251, 'b')}) {
        auto refused = admin->Post("/empty/new-file/" + ref, {{"path", "a.txt"}, {"content", "a"}});
        EXPECT_EQ(notice(refused), "200 form: Invalid branch name.") << ref;
    }
    EXPECT_EQ(inRepo("empty", {"for-each-ref"}), "");
    EXPECT_EQ(served(), refs);
    EXPECT_EQ(inRepo("p", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(sql("SELECT default_branch FROM repositories WHERE name = 'p'"), "main");

    // The longest names git stores: a 250-byte tag, a 255-byte branch of several parts.
    const std::string tag250(250, 't');
    // 100 + 1 + 100 + 1 + 53 = 255 bytes. The limit of 250 applies to each part between slashes,
    // since each is a file or directory name of its own, so the whole may be longer.
    const std::string branch255 =
        std::string(100, 'n') + "/" + std::string(100, 'n') + "/" + std::string(53, 'n');
    EXPECT_EQ(notice(post("tags/create", {{"name", tag250}, {"ref", "main"}})),
              "success: Tag \"" + tag250 + "\" created.");
    EXPECT_EQ(notice(post("branches/create", {{"name", branch255}, {"source_ref", "main"}})),
              "success: Branch \"" + branch255 + "\" created.");
}

// The branch form refuses this name, but a push can still bring it in. The branch sits at first
// while the repository's own HEAD leads to main, so the text shown tells which of the two a page
// took.
TEST_F(RefNames, APushedBranchNamedHEAD) {
    // The destination is written in full because the source is a bare commit id, from which git
    // cannot tell whether a branch or a tag is meant.
    MustGit({"push", "-q", pushURL("p"), first + ":refs/heads/HEAD"}, work);
    EXPECT_THAT(admin->Get("/p/branches").body, HasSubstr(R"(href="/p/tree/HEAD">HEAD</a>)"));
    EXPECT_THAT(admin->Get("/p/tree/HEAD").body, HasSubstr("text of first"));
    // Without a ref in the address the page must follow the default branch and not be drawn to the
    // branch that happens to be called HEAD.
    auto home = admin->Get("/p");
    EXPECT_THAT(home.body, HasSubstr("text of second"));
    EXPECT_THAT(home.body, HasSubstr("<option value=\"main\" selected>main<"));
}

}  // namespace
}  // namespace vq::e2e
