// Patches through the running binary with the real git client: the administrator pushes over
// HTTP, alice clones and makes patches with `git format-patch`, uploads them with curl, and the
// administrator merges them from what the page shows; an anonymous clone then checks each
// merge commit. Stored effects are read back with sqlite3.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "base/text.hpp"
#include "db/db.hpp"
#include "html/html.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Between;
using testing::CookieClient;
using testing::Count;
using testing::ExpectPlainLine;
using testing::FormFields;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// Commits made here are Alice's; a merge must keep her as their author.
const testing::GitWith aliceGit({{"GIT_AUTHOR_NAME", "Alice Liddell"},
                                 {"GIT_AUTHOR_EMAIL", "alice@example.org"},
                                 {"GIT_COMMITTER_NAME", "Alice Liddell"},
                                 {"GIT_COMMITTER_EMAIL", "alice@example.org"}});

// Handed to the server by start() and compared with each merge commit's committer. The name
// differs from the Alice identity used for local commits, so a match shows that the server made
// the commit.
const std::string kCommitter = "Vellum Merger";
const std::string kCommitterEmail = "merger@example.org";
const std::string kNotOpen = "Patch is not open";
// Body of the 409 answer when the posted version is not the stored one, which includes a post with
// an empty version.
const std::string kUpdated =
    "The patch file was updated after you loaded this page. Please review the new version "
    "before merging.";

std::string numbered(int from, int to, const std::string& word) {
    std::string text;
    for (int i = from; i <= to; ++i) text += word + " " + std::to_string(i) + "\n";
    return text;
}

// A format-patch style file that adds `name` with one line, by Ada.
std::string addFilePatch(const std::string& name, const std::string& line = "hello") {
    // The hunk header announces exactly one added line, so `line` must not hold a newline. The
    // message ends at the "---" line, which UploadValidation searches for when it pads a file to a
    // given size.
    return "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
           "From: Ada Lovelace <ada@example.org>\n"
           "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
           "Subject: [PATCH] Add " +
           name +
           "\n\n---\n"
           "diff --git a/" +
           name + " b/" + name +
           "\n"
           "new file mode 100644\n"
           "--- /dev/null\n"
           "+++ b/" +
           name +
           "\n"
           "@@ -0,0 +1 @@\n"
           "+" +
           line + "\n";
}

// Fixture that gives each test its own data directory, server process and logged-in clients.
// SetUp() only prepares the disk and the database. A test then calls start(), and after it seed()
// if it needs commits, because seed() pushes through the running server. Helpers that use the
// admin or alice work trees need seed() to have run.
class PatchFlow : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        // The repositories are written straight into the database, and each gets a bare directory
        // at the path bare() builds. "proj" takes the commits; "empty" never gets any, which
        // AnEmptyRepositoryOffersNoMerge depends on.
        for (const char* name : {"proj", "empty"}) {
            auto made = RunProcess({"sqlite3", data + "/vellumquire.db",
                                    fmt::format("INSERT INTO repositories (name, is_private, "
                                                "created_at) VALUES ('{}', 0, '{}')",
                                                name, db::NowISO())});
            ASSERT_EQ(made.status, 0) << made.err;
            aliceGit.Must({"init", "-q", "--bare", "--initial-branch=main", bare(name)});
        }
    }

    // Kept apart from SetUp() so that a test can pass its own settings, as UploadValidation does
    // with its size limits.
    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        // git reached through a shim that logs each run, so a test can count them.
        const std::string shims = dir / "shims";
        std::filesystem::create_directories(shims);
        // The real git is looked up before the shim goes on the PATH and is written into the
        // script by its path. A bare "git" there would find the shim again and loop. The closing
        // newline has to go because the path stands in the middle of a script line.
        auto real = RunProcess({"sh", "-c", "command -v git"});
        while (!real.out.empty() && real.out.back() == '\n') real.out.pop_back();
        gitLog = dir / "git-runs.log";
        // Each run appends one "run" line, which gitRuns() counts. With exec the shell is replaced
        // by git, so exit status, input and output are git's own, and "$@" keeps arguments with
        // blanks whole.
        testing::WriteFile(shims + "/git",
                           "#!/bin/sh\necho run >>" + gitLog + "\nexec " + real.out + " \"$@\"\n");
        // Without the execute bit the PATH lookup would pass over the shim and nothing would be
        // counted.
        std::filesystem::permissions(shims + "/git", std::filesystem::perms::owner_all);
        // map::merge leaves keys that are already present, so a setting passed by the test wins
        // over the default here. The changed PATH goes to the server alone, so git commands the
        // test runs itself are not logged.
        env.merge(std::map<std::string, std::optional<std::string>>{
            {"PATH", shims + ":" + std::getenv("PATH")},
            {"DATA_DIR", data},
            {"RATE_LIMIT_DISABLED", "1"},
            {"COMMITTER_NAME", kCommitter},
            {"COMMITTER_EMAIL", kCommitterEmail}});
        server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        // A second connection to the database the server is using, opened once the server is
        // ready. It creates the users here and the patches in PermissionsByViewerAndStatus.
        auto opened = db::Open(data + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
        // One hash serves both new users, so the login loop below can use the same password for
        // all three names. The administrator is not created here and must exist already.
        const std::string hash = testing::CheapPasswordHash(kAdminPassword);
        for (const char* name : {"alice", "bob"}) {
            auto id = db->CreateUser(bg, name, hash, db::NowISO(), false, std::nullopt);
            ASSERT_TRUE(id) << id.error().Message();
            ids[name] = *id;
        }
        // Each user keeps a separate client and so a separate session; a 302 is the sign of a
        // successful login. `anon` is made afterwards and never logs in.
        for (const char* name : {"admin", "alice", "bob"}) {
            clients.emplace(name, std::make_unique<CookieClient>(server->URL("")));
            auto login =
                clients[name]->Post("/login", {{"username", name}, {"password", kAdminPassword}});
            ASSERT_EQ(login.status, 302) << name << " " << login.body;
        }
        anon = std::make_unique<CookieClient>(server->URL(""));
    }

    // The git processes the server has started so far.
    size_t gitRuns() const {
        // The shim creates the log on its first run, so a missing file means that no git has run
        // yet.
        return std::filesystem::exists(gitLog) ? Count(testing::ReadFile(gitLog), "run") : 0;
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }
    // With asAdmin the credentials travel in the URL, with the blank percent-encoded since a URL
    // cannot hold one. Without it git reads as an anonymous visitor, which is enough for cloning
    // and ls-remote.
    std::string url(const std::string& path, bool asAdmin = false) const {
        return "http://" + std::string(asAdmin ? "admin:s3cret%20pass@" : "") +
               "127.0.0.1:" + std::to_string(server->Port()) + path;
    }

    // A work tree of the administrator with `files` committed on main and pushed over HTTP.
    void seed(const std::map<std::string, std::string>& files) {
        // This tree is made with init rather than clone, so it has no remote named origin, and
        // each later pull or push names its URL. Alice clones after the push, so her origin/main
        // exists from the start.
        admin = dir / "admin";
        aliceGit.Must({"init", "-q", "--initial-branch=main", admin});
        for (const auto& [name, content] : files) testing::WriteFile(admin + "/" + name, content);
        aliceGit.Must({"add", "."}, admin);
        aliceGit.Must({"commit", "-q", "-m", "Start"}, admin);
        aliceGit.Must({"push", "-q", url("/proj", true), "main"}, admin);
        alice = dir / "alice";
        aliceGit.Must({"clone", "-q", url("/proj"), alice});
    }

    // The administrator's commit of `file` with `content`, pushed over HTTP.
    void adminPush(const std::string& file, const std::string& content) {
        // A merge on the server may have moved main since the last push, and a push from behind
        // would be rejected. The pull is fast-forward only, so the tree must hold no commits of
        // its own that are not on the server.
        aliceGit.Must({"pull", "-q", "--ff-only", url("/proj", true), "main"}, admin);
        testing::WriteFile(admin + "/" + file, content);
        // "-a" stages only files git already tracks, so `file` must have been seeded, and its
        // content must differ or there is nothing to commit.
        aliceGit.Must({"commit", "-q", "-am", "Admin change"}, admin);
        aliceGit.Must({"push", "-q", url("/proj", true), "main"}, admin);
    }

    // Alice's branch restarted at the server's main.
    void aliceRestart() {
        aliceGit.Must({"fetch", "-q", "origin"}, alice);
        // "-B" creates the branch or resets an existing one, which drops the commits of the
        // previous patch. A later format-patch against origin/main then holds only the new
        // commits.
        aliceGit.Must({"checkout", "-q", "-B", "work", "origin/main"}, alice);
    }

    // ls-remote prints the hash, a tab and the reference name; the part before the tab is the
    // hash. It asks the server over HTTP, so it may itself add to gitRuns().
    std::string remoteMain() {
        return Between(aliceGit.Must({"ls-remote", url("/proj"), "refs/heads/main"}), "", "\t");
    }

    // Alice's upload of the file through the form: the new patch's path.
    std::string upload(const std::string& file, const std::string& title, int* status = nullptr) {
        // The "@" makes curl send the file's content and not its name. A refused upload is
        // recorded as a failure but does not stop the test, since a fatal assertion cannot be used
        // in a function that returns a value.
        auto a = multipart("alice", "/proj/patches",
                           {"-F", "title=" + title, "-F", "patch_file=@" + file});
        if (status) *status = a.status;
        EXPECT_EQ(a.status, 302) << a.body;
        return a.Header("location");
    }
    // at() throws on a name that never logged in, where operator[] would add a null client to the
    // map.
    Answer multipart(const std::string& who, const std::string& path,
                     const std::vector<std::string>& args) {
        // curl posts multipart form data when it is given -F fields.
        return clients.at(who)->Get(path, args);
    }
    // The merge form carries the version of the patch file the page was made from. Handing this
    // value to merge() tells the server which file the administrator has seen.
    std::string version(const std::string& page) {
        return Between(page, "name=\"version\" value=\"", "\"");
    }
    // The version is posted just as given, so a test can play a page that has gone stale by
    // passing an older value, or a broken form by passing an empty one.
    Answer merge(const std::string& path, const std::string& v) {
        return clients.at("admin")->Post(path + "/merge", {{"version", v}});
    }

    // The server has the same database open, so sqlite3 waits up to 5000 ms for a lock instead of
    // failing at once. Closing newlines are cut so results compare directly. A query without rows
    // gives an empty string, which is how the permissions test recognises a deleted patch.
    std::string sql(const std::string& query) {
        auto out =
            RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", query});
        EXPECT_EQ(out.status, 0) << out.err;
        while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        return out.out;
    }
    // The number is the last segment of the path: "/proj/patches/3" gives 3. The query also fixes
    // the repository to proj, so this cannot read patches of "empty".
    std::string patchField(const std::string& path, const std::string& column) {
        return sql("SELECT " + column +
                   " FROM patches WHERE number = " + path.substr(path.rfind('/') + 1) +
                   " AND repo_id = (SELECT id FROM repositories WHERE name = 'proj')");
    }

    const Context bg = Context::Background();
    // Declared ahead of `server` and `db`, so it is destroyed after them; both work on files below
    // this directory.
    TempDir dir;
    // Paths as plain text. `data` is set in SetUp(), `gitLog` in start(), and the two work trees
    // `admin` and `alice` in seed(); until then they are empty.
    std::string data, admin, alice, gitLog;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<db::DB> db;
    // Holds alice and bob only. Looking up "admin" with operator[] would add a zero id rather than
    // fail.
    std::map<std::string, int64_t> ids;
    std::map<std::string, std::unique_ptr<CookieClient>> clients;
    std::unique_ptr<CookieClient> anon;
};

// The four patches merge one after another onto the same main, so each is made and checked against
// the head the previous merge left. Every merge is then examined from outside, in a clone that
// only pulls.
TEST_F(PatchFlow, EachKindOfPatchMergesAsOneSignedCommit) {
    start();
    std::string binary("\x89PNG\r\n\x1a\n", 8);
    // Since 7 and 256 share no factor, the first 256 steps give each byte value once, in the order
    // 0, 7, 14 and so on, with 37 * 7 = 259 wrapping to 3. The content thus holds NUL, CR and
    // bytes that are not valid text, and the NULs added at the end show up any trimming.
    for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 7 % 256);
    binary += std::string(5, '\0');
    seed({{"README.md", "# Project\n"}, {"data.txt", numbered(1, 20, "line")}});
    const std::string check = dir / "check";
    // Cloned before the first merge, so the fast-forward pulls in the loop succeed only while the
    // server adds to main and never rewrites it.
    aliceGit.Must({"clone", "-q", url("/proj"), check});

    struct Case {
        std::string name;
        std::string author;  // GIT_AUTHOR_NAME
        // The full message expected on the merge commit. For the series this is the subject and
        // body of its first commit alone; the later two subjects must not appear.
        std::string message;
        std::function<void()> commits;
        // When true, all commits go into one file through --stdout. When false, format-patch
        // writes one file per commit and prints its path, so the case must make exactly one commit
        // for that output to be a usable file name.
        bool stdoutSeries;
    };
    // The lambdas only describe the work. They run inside the loop, after aliceRestart() has put
    // Alice on the current main.
    std::vector<Case> cases = {
        {"one commit", "Alice Liddell", "Say hello\n",
         [&] {
             testing::WriteFile(alice + "/README.md", "# Project\n\nHello.\n");
             aliceGit.Must({"commit", "-q", "-am", "Say hello"}, alice);
         },
         false},
        {"a series of three", "Alice Liddell", "Renumber the data\n\nThe first of three.\n",
         [&] {
             testing::WriteFile(alice + "/data.txt", numbered(1, 20, "row"));
             aliceGit.Must(
                 {"commit", "-q", "-am", "Renumber the data", "-m", "The first of three."}, alice);
             testing::WriteFile(alice + "/notes.txt", "notes\n");
             aliceGit.Must({"add", "notes.txt"}, alice);
             aliceGit.Must({"commit", "-q", "-m", "Add notes"}, alice);
             // The third commit changes a file the first one already rewrote, so the series
             // applies only when its patches are taken in order.
             testing::WriteFile(alice + "/data.txt", numbered(1, 20, "row") + "end\n");
             aliceGit.Must({"commit", "-q", "-am", "Mark the end"}, alice);
         },
         true},
        {"a binary file", "Alice Liddell", "Add a logo\n",
         [&] {
             testing::WriteFile(alice + "/logo.png", binary);
             aliceGit.Must({"add", "logo.png"}, alice);
             aliceGit.Must({"commit", "-q", "-m", "Add a logo"}, alice);
         },
         false},
        {"an accented author", "Jörg Ünal-Åström", "Thank the translators\n",
         [&] {
             testing::WriteFile(alice + "/THANKS", "Jörg\n");
             aliceGit.Must({"add", "THANKS"}, alice);
             // Only the author's name is replaced for this one commit. The email stays Alice's,
             // which is why the check below can add the same address for every case.
             aliceGit.Must({"commit", "-q", "-m", "Thank the translators"}, alice,
                           {{"GIT_AUTHOR_NAME", "Jörg Ünal-Åström"}});
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        aliceRestart();
        c.commits();
        std::string file;
        if (c.stdoutSeries) {
            file = dir / "series.patch";
            testing::WriteFile(file,
                               aliceGit.Must({"format-patch", "--stdout", "origin/main"}, alice));
        } else {
            // The distance from the start of the vector is the case's index, so the first case
            // writes to "out-0". A directory for each keeps the files of different cases apart.
            const std::string out = dir / ("out-" + std::to_string(&c - cases.data()));
            file = aliceGit.Must({"format-patch", "-o", out, "origin/main"}, alice);
        }
        const std::string text = testing::ReadFile(file);
        // This and the next check guard the test's own premise: if git did not write binary data
        // or an encoded From line here, the merge would pass without having met either.
        if (c.name == "a binary file") {
            EXPECT_THAT(text, HasSubstr("GIT binary patch"));
        }
        if (c.name == "an accented author") {
            EXPECT_THAT(text, HasSubstr("From: =?UTF-8?"));
        }

        const std::string path = upload(file, "Patch: " + c.name);
        ASSERT_THAT(path, ::testing::MatchesRegex("/proj/patches/[0-9]+"));
        EXPECT_THAT(clients["alice"]->Get(path).body, HasSubstr("Applies cleanly"));
        const std::string page = clients["admin"]->Get(path).body;
        EXPECT_THAT(page, HasSubstr("Applies cleanly"));
        // Read before the merge, since the checks below measure the new commit against this head.
        const std::string oldHead = remoteMain();
        auto merged = merge(path, version(page));
        ASSERT_EQ(merged.status, 302) << merged.body;
        EXPECT_EQ(merged.Header("location"), path);
        EXPECT_EQ(patchField(path, "status"), "merged");

        aliceGit.Must({"pull", "-q", "--ff-only"}, check);
        // Exactly one commit is new, even for the series of three, and its parent is the old head.
        // The equal tree hashes then prove that every file, name and mode matches what Alice had,
        // without comparing files one by one.
        EXPECT_EQ(aliceGit.Must({"rev-list", "--count", oldHead + "..HEAD"}, check), "1");
        EXPECT_EQ(aliceGit.Must({"rev-parse", "HEAD^"}, check), oldHead);
        EXPECT_EQ(aliceGit.Must({"rev-parse", "HEAD^{tree}"}, check),
                  aliceGit.Must({"rev-parse", "HEAD^{tree}"}, alice));
        EXPECT_EQ(aliceGit.Must({"log", "-1", "--format=%an <%ae>"}, check),
                  c.author + " <alice@example.org>");
        EXPECT_EQ(aliceGit.Must({"log", "-1", "--format=%cn <%ce>"}, check),
                  kCommitter + " <" + kCommitterEmail + ">");
        // Must() returns the output without its closing newline, so one is added before comparing
        // with the case's message.
        EXPECT_EQ(aliceGit.Must({"log", "-1", "--format=%B"}, check) + "\n", c.message);
        // The signature is tested against the signers file in the server's data directory. Run()
        // is used because the exit status is judged here, and the verdict is read from the error
        // stream, where git writes it.
        auto verified =
            aliceGit.Run({"-c", "gpg.ssh.allowedSignersFile=" + data + "/allowed_signers",
                          "verify-commit", "HEAD"},
                         check);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_THAT(verified.err, HasSubstr("Good \"git\" signature"));

        // After the merge: the merged badge, and neither verdict nor merge button.
        const std::string after = clients["admin"]->Get(path).body;
        EXPECT_THAT(after, HasSubstr("patch-badge merged"));
        EXPECT_THAT(after, Not(HasSubstr("apply-result")));
        EXPECT_THAT(after, Not(HasSubstr("Merge patch")));
    }
    // The list's merged tab holds the four; the open one is empty.
    const std::string merged = anon->Get("/proj/patches?status=merged").body;
    EXPECT_EQ(Count(merged, "class=\"patch-status-dot merged\""), 4u);
    EXPECT_THAT(merged, HasSubstr("Patch: an accented author"));
    // The upload button depends on the viewer and not on the repository: the anonymous visitor
    // gets none and is sent to the login page by the form's address, while alice sees both.
    EXPECT_THAT(merged, Not(HasSubstr("Upload patch")));
    EXPECT_THAT(anon->Get("/proj/patches").body, HasSubstr("No open patches."));
    EXPECT_THAT(clients["alice"]->Get("/proj/patches").body, HasSubstr("Upload patch"));
    EXPECT_EQ(anon->Get("/proj/patches/new").Header("location"), "/login");
    EXPECT_THAT(clients["alice"]->Get("/proj/patches/new").body,
                HasSubstr("enctype=\"multipart/form-data\""));
    EXPECT_EQ(testing::ReadFile(check + "/logo.png"), binary);
    EXPECT_EQ(RunProcess({"cmp", check + "/logo.png", alice + "/logo.png"}).status, 0);
}

// Follows two patches whose target moves after they were checked. The first sees main move by a
// push over HTTP, which the server notices; the second by a push into the directory, which it does
// not. In both, a failed merge must leave main alone and the patch open.
TEST_F(PatchFlow, AMovedHeadShowsTheConflictAndANewVersionMerges) {
    start();
    seed({{"data.txt", numbered(1, 20, "line")}});
    auto edit = [&](int line, const std::string& word) {
        std::string text;
        for (int i = 1; i <= 20; ++i) {
            text += (i == line ? word : "line") + " " + std::to_string(i) + "\n";
        }
        return text;
    };
    // The patch is always made against the server's current main, so it applies at the moment of
    // upload, and a later push is what makes it stale.
    auto makePatch = [&](const std::string& name, int line, const std::string& word) {
        aliceRestart();
        testing::WriteFile(alice + "/data.txt", edit(line, word));
        aliceGit.Must({"commit", "-q", "-am", "Change line " + std::to_string(line)}, alice);
        const std::string file = dir / (name + ".patch");
        testing::WriteFile(file, aliceGit.Must({"format-patch", "--stdout", "origin/main"}, alice));
        return file;
    };

    // A push over HTTP moves the references: the next view checks again.
    const std::string first = upload(makePatch("first", 5, "alice"), "First");
    // The upload checked the patch; views of both tabs run no git.
    const size_t runs = gitRuns();
    const std::string firstPage = clients["admin"]->Get(first).body;
    EXPECT_THAT(firstPage, HasSubstr("Applies cleanly"));
    EXPECT_THAT(clients["bob"]->Get(first + "?tab=changes").body, HasSubstr("commit-card"));
    EXPECT_EQ(gitRuns(), runs);
    adminPush("data.txt", edit(5, "admin"));
    const std::string pushed = remoteMain();
    // Counted after the push and after remoteMain(), since both go through the server and may run
    // its git. Any increase from here on comes from the page view.
    const size_t pushedRuns = gitRuns();
    const std::string conflicted = clients["admin"]->Get(first).body;
    EXPECT_GT(gitRuns(), pushedRuns);
    EXPECT_THAT(conflicted, HasSubstr("Has conflicts"));
    EXPECT_THAT(conflicted, HasSubstr("apply-output"));
    EXPECT_THAT(conflicted, Not(HasSubstr("Merge patch")));
    // The version comes from the page loaded before the push. The patch file has not changed, so
    // that version is still current and the refusal comes from applying the patch, not from the
    // version test.
    ExpectPlainLine(merge(first, version(firstPage)), 409, "Patch does not apply", "merge anyway");
    // The merge claims the patch by marking it merged before it applies anything, so a failure has
    // to set the status back, and main must not have moved.
    EXPECT_EQ(patchField(first, "status"), "open");
    EXPECT_EQ(remoteMain(), pushed);
    // When the claim cannot be undone the patch still reads "merged": that is no conflict.
    sql("CREATE TRIGGER keep_merged BEFORE UPDATE OF status ON patches "
        "WHEN NEW.status = 'open' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger refuses any update that sets the status to open. The merge can therefore claim
    // the patch and fail to apply it, but not give it back, and the answer is 500 with the cause
    // in the server's log.
    ExpectPlainLine(merge(first, version(firstPage)), 500, "Internal Server Error", "no undo");
    EXPECT_EQ(patchField(first, "status"), "merged");
    EXPECT_THAT(server->Err(),
                HasSubstr("reopen patch " + patchField(first, "id") + " after failed apply: "));
    // The trigger has to go first, or it would refuse the next statement, which puts the patch
    // back to open by hand.
    sql("DROP TRIGGER keep_merged");
    sql("UPDATE patches SET status = 'open' WHERE id = " + patchField(first, "id"));

    // A push straight into the bare directory goes unseen until a merge fails on it.
    const std::string second = upload(makePatch("second", 15, "alice"), "Second");
    std::string secondPage = clients["admin"]->Get(second).body;
    EXPECT_THAT(secondPage, HasSubstr("Applies cleanly"));
    aliceGit.Must({"pull", "-q", "--ff-only", url("/proj", true), "main"}, admin);
    testing::WriteFile(admin + "/data.txt", edit(15, "disk"));
    aliceGit.Must({"commit", "-q", "-am", "Behind the server's back"}, admin);
    // The push goes to the bare directory by its path, past the server, so the server has no sign
    // that its earlier verdict is out of date.
    aliceGit.Must({"push", "-q", bare("proj"), "main"}, admin);
    const std::string onDisk = remoteMain();
    EXPECT_THAT(clients["admin"]->Get(second).body, HasSubstr("Applies cleanly"));
    ExpectPlainLine(merge(second, version(secondPage)), 409, "Patch does not apply",
                    "stale verdict");
    EXPECT_EQ(patchField(second, "status"), "open");
    EXPECT_EQ(remoteMain(), onDisk);
    // The failed merge replaced the stale verdict, so the page now tells the truth without any
    // push over HTTP.
    EXPECT_THAT(clients["admin"]->Get(second).body, HasSubstr("Has conflicts"));

    // Alice rebases and uploads a new version; the page that showed the old one cannot merge.
    const std::string rebased = makePatch("rebased", 16, "alice");
    auto replaced = multipart("alice", second + "/upload", {"-F", "patch_file=@" + rebased});
    ASSERT_EQ(replaced.status, 302) << replaced.body;
    EXPECT_EQ(replaced.Header("location"), second);
    EXPECT_NE(patchField(second, "version"), version(secondPage));
    ExpectPlainLine(merge(second, version(secondPage)), 409, kUpdated, "old version");
    // A post without a version gets the same answer as one with an old version, so leaving the
    // field out does not get round the test.
    ExpectPlainLine(merge(second, ""), 409, kUpdated, "no version");
    EXPECT_EQ(patchField(second, "status"), "open");
    secondPage = clients["admin"]->Get(second).body;
    EXPECT_THAT(secondPage, HasSubstr("Applies cleanly"));
    EXPECT_EQ(merge(second, version(secondPage)).status, 302);
    EXPECT_EQ(patchField(second, "status"), "merged");
    aliceGit.Must({"fetch", "-q", "origin"}, alice);
    // The merged tree equals Alice's branch, and its parent is the head pushed to disk, so the
    // refused merges in between left no commit behind.
    EXPECT_EQ(aliceGit.Must({"rev-parse", "origin/main^{tree}"}, alice),
              aliceGit.Must({"rev-parse", "work^{tree}"}, alice));
    EXPECT_EQ(aliceGit.Must({"rev-parse", "origin/main^"}, alice), onDisk);
}

// The conflict box shows what git itself wrote, as `git apply --check` prints it in a clone,
// to visitors and the administrator alike: never the server's command line or its paths.
TEST_F(PatchFlow, TheConflictBoxShowsGitsOwnMessage) {
    start();
    seed({{"a.txt", "line one\nline two\n"}});
    const std::string file = dir / "zero.patch";
    testing::WriteFile(file,
                       "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
                       "From: Ada Lovelace <ada@example.org>\n"
                       "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
                       "Subject: [PATCH] Drop line zero\n\n---\n"
                       "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n"
                       "@@ -1,2 +1 @@\n-line zero\n line one\n");
    // The expected text is taken from the installed git, run on the administrator's tree, which
    // has the same content as the server's main. The test therefore does not depend on git's exact
    // wording. The text is escaped because the page shows it as HTML.
    auto checked = RunProcess({"git", "-C", admin, "apply", "--check", file});
    ASSERT_NE(checked.status, 0);
    const std::string want = html::Escape(std::string(TrimSpace(checked.err)));
    ASSERT_THAT(want, HasSubstr("error: patch failed: a.txt:1"));
    const std::string path = upload(file, "Zero");
    for (auto* client : {anon.get(), clients["admin"].get()}) {
        const std::string page = client->Get(path).body;
        EXPECT_THAT(page, HasSubstr("Has conflicts"));
        EXPECT_EQ(Between(page, "<pre class=\"apply-output\">", "</pre>"), want);
        // Traces of the server's own call: an option from its git command line and the wording of
        // a process error. Neither belongs in what a visitor reads.
        EXPECT_THAT(page, Not(HasSubstr("--work-tree")));
        EXPECT_THAT(page, Not(HasSubstr("exit status")));
    }
    // A clean patch's box is as before: git says nothing, so there is none.
    const std::string clean = dir / "clean.patch";
    testing::WriteFile(clean, addFilePatch("b.txt"));
    const std::string page = anon->Get(upload(clean, "Clean")).body;
    EXPECT_THAT(page, HasSubstr("Applies cleanly"));
    EXPECT_THAT(page, Not(HasSubstr("apply-output")));
}

// A patch file stays bytes as read: one in Latin-1 uploads and merges byte for byte, while the
// form's own text fields must be UTF-8 and their blanks count as empty.
TEST_F(PatchFlow, PatchFilesStayBytesAndFormTextsMustBeUTF8) {
    start();
    seed({{"a.txt", "a\n"}});
    const std::string latin = dir / "latin.patch";
    // In Latin-1 the accented letters are the single bytes E9 and E8, which are not valid UTF-8
    // where they stand here. Any re-encoding on the way would change the bytes read back from main
    // below.
    testing::WriteFile(latin, addFilePatch("l.txt", "caf\xe9 cr\xe8me"));
    const std::string path = upload(latin, "Latin");
    EXPECT_EQ(merge(path, version(clients["admin"]->Get(path).body)).status, 302);
    EXPECT_EQ(aliceGit.Must({"show", "main:l.txt"}, bare("proj")), "caf\xe9 cr\xe8me");

    const std::string file = dir / "plain.patch";
    testing::WriteFile(file, addFilePatch("p.txt"));
    const std::string before = sql("SELECT COUNT(*) FROM patches");
    // The first title is a no-break space and an ideographic space, which must count as blank, so
    // the form returns with its message. The other rows hold a byte that never occurs in UTF-8,
    // once in the title and once in the description, and expect a plain 400.
    for (const auto& [title, description, message] :
         {std::tuple{"\u00a0\u3000", "", "Title is required"}, std::tuple{"bad\xff", "", ""},
          std::tuple{"t", "bad\xfe", ""}}) {
        auto a =
            multipart("alice", "/proj/patches",
                      {"-F", std::string("title=") + title, "-F",
                       std::string("description=") + description, "-F", "patch_file=@" + file});
        if (*message) {
            EXPECT_EQ(a.status, 200);
            EXPECT_THAT(a.body, HasSubstr(std::string("<p class=\"form-error\">") + message));
        } else {
            ExpectPlainLine(a, 400, "Text must be valid UTF-8.", title);
        }
    }
    // None of the three posts may store anything, although each carried a patch file that is good
    // in itself.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM patches"), before);
}

TEST_F(PatchFlow, RacingMergesAndUploadsNeverBothWin) {
    start();
    seed({{"README.md", "# Project\n"}});
    auto create = [&](const std::string& name) {
        const std::string file = dir / (name + ".patch");
        testing::WriteFile(file, addFilePatch(name));
        return upload(file, name);
    };
    // Counts in the bare directory itself, so the result shows what is stored and needs no request
    // to the server.
    auto commits = [&] { return aliceGit.Must({"rev-list", "--count", "main"}, bare("proj")); };

    // Two merges of one patch: the claim lets one through.
    const std::string path = create("twice.txt");
    // Both threads post this same current version, so neither can fail the version test, and only
    // the claim on the open patch decides between them.
    const std::string v = version(clients["admin"]->Get(path).body);
    const std::string before = commits();
    Answer results[2];
    {
        std::thread a([&] { results[0] = merge(path, v); });
        std::thread b([&] { results[1] = merge(path, v); });
        a.join();
        b.join();
    }
    // Either thread may win, so the answers are compared without regard to order: one redirect and
    // one refusal.
    std::multiset<int> statuses{results[0].status, results[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{302, 400}));
    for (const auto& r : results) {
        if (r.status == 400) {
            EXPECT_EQ(r.body, kNotOpen + "\n");
        }
    }
    EXPECT_EQ(std::stoi(commits()), std::stoi(before) + 1);
    EXPECT_EQ(patchField(path, "status"), "merged");

    // A merge and a new version: either the old version merged or the new one open.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "race" + std::to_string(round);
        const std::string racing = create(name + ".txt");
        const std::string old = version(clients["admin"]->Get(racing).body);
        const std::string file = dir / (name + "-v2.patch");
        // Adds the same file as the first version but with other text, so the content on main
        // tells which version was merged: "hello" is the old one.
        testing::WriteFile(file, addFilePatch(name + ".txt", "second version"));
        const std::string head = commits();
        Answer merged, uploaded;
        {
            std::thread a([&] { merged = merge(racing, old); });
            std::thread b([&] {
                uploaded = multipart("alice", racing + "/upload", {"-F", "patch_file=@" + file});
            });
            a.join();
            b.join();
        }
        // Two redirects would mean that the administrator merged one file while the patch was
        // given another.
        EXPECT_FALSE(merged.status == 302 && uploaded.status == 302);
        if (merged.status == 302) {
            EXPECT_THAT(uploaded.status, ::testing::AnyOf(400, 409));
            EXPECT_EQ(uploaded.body, kNotOpen + "\n");
            EXPECT_EQ(patchField(racing, "status"), "merged");
            // The upload lost, so the stored version must still be the merged one, and main must
            // hold its text.
            EXPECT_EQ(patchField(racing, "version"), old);
            EXPECT_EQ(std::stoi(commits()), std::stoi(head) + 1);
            EXPECT_EQ(aliceGit.Must({"show", "main:" + name + ".txt"}, bare("proj")), "hello");
        } else {
            // Refused by the claim, or, once the new version is stored, by the version test.
            if (merged.status == 400) {
                EXPECT_EQ(merged.body, kNotOpen + "\n");
            } else {
                ExpectPlainLine(merged, 409, kUpdated, "merge after the new version");
            }
            // When the merge is refused, the upload must have gone through: the patch is open with
            // a new version and main has no new commit.
            EXPECT_EQ(uploaded.status, 302);
            EXPECT_EQ(patchField(racing, "status"), "open");
            EXPECT_NE(patchField(racing, "version"), old);
            EXPECT_EQ(commits(), head);
        }
    }
}

TEST_F(PatchFlow, AnEmptyRepositoryOffersNoMerge) {
    start();
    const std::string file = dir / "p.patch";
    testing::WriteFile(file, addFilePatch("a.txt"));
    // Posted directly because upload() always goes to proj. Uploading is allowed even though there
    // is no commit to check the patch against.
    auto made =
        multipart("alice", "/empty/patches", {"-F", "title=T", "-F", "patch_file=@" + file});
    ASSERT_EQ(made.status, 302) << made.body;
    const std::string path = made.Header("location");
    const std::string page = clients["admin"]->Get(path).body;
    // With no head there is nothing to apply to, so the page gives no verdict and no merge button,
    // yet the patch counts as open.
    EXPECT_THAT(page, Not(HasSubstr("apply-result")));
    EXPECT_THAT(page, Not(HasSubstr("Merge patch")));
    EXPECT_THAT(page, HasSubstr("patch-badge open"));
    // The page offers no merge form to read the version from, so it comes from the database. The
    // number alone finds the row because this is the only patch in it.
    const std::string v = sql("SELECT version FROM patches WHERE number = 1");
    ExpectPlainLine(clients["admin"]->Post(path + "/merge", {{"version", v}}), 500,
                    "Internal Server Error", "merge into nothing");
    // Merging fails for lack of a main branch, and the failure must not leave the patch marked as
    // merged.
    EXPECT_EQ(sql("SELECT status FROM patches WHERE number = 1"), "open");
}

// Who may upload a new version, edit, close, delete and merge a patch of alice's in each
// status, and what each answer leaves stored.
TEST_F(PatchFlow, PermissionsByViewerAndStatus) {
    start();
    seed({{"README.md", "# Project\n"}});
    const int64_t repoID = std::stoll(sql("SELECT id FROM repositories WHERE name = 'proj'"));
    const std::string newFile = dir / "new.patch";
    testing::WriteFile(newFile, addFilePatch("replacement.txt"));
    // The three numbers are the HTTP status wanted for the author, for another user and for the
    // administrator. As the author, alice may upload, edit and delete while the patch is open, but
    // neither close nor merge it. A 403 refuses the person, a 400 the patch's status: on a closed
    // patch alice's upload gets 400 and bob's 403.
    struct Row {
        std::string action, status;
        int alice, bob, admin;
    } rows[] = {
        {"upload", "open", 302, 403, 302},   {"upload", "closed", 400, 403, 400},
        {"upload", "merged", 400, 403, 400}, {"edit", "open", 302, 403, 302},
        {"edit", "closed", 403, 403, 302},   {"edit", "merged", 403, 403, 302},
        {"close", "open", 403, 403, 302},    {"close", "closed", 403, 403, 302},
        {"close", "merged", 403, 403, 400},  {"delete", "open", 302, 403, 302},
        {"delete", "closed", 403, 403, 302}, {"delete", "merged", 403, 403, 302},
        {"merge", "open", 403, 403, 302},    {"merge", "closed", 403, 403, 400},
        {"merge", "merged", 403, 403, 400},
    };
    int serial = 0;
    for (const auto& row : rows) {
        for (const std::string who : {"alice", "bob", "admin"}) {
            const int want = who == "alice" ? row.alice : who == "bob" ? row.bob : row.admin;
            const std::string what = row.action + " " + row.status + " by " + who;
            // Every request gets a new patch that adds a file of its own. Merges by the
            // administrator stay on main, so a name used twice would make a later merge fail.
            const std::string name = "p" + std::to_string(++serial) + ".txt";
            // The version is made here and stored with the patch, so the merge can be posted
            // without loading a page first.
            const std::string v = db::newVersion();
            auto made = db->CreatePatch(bg, repoID, ids["alice"], "Title", "", addFilePatch(name),
                                        "Ada Lovelace", "ada@example.org", v, db::NowISO(), {});
            ASSERT_TRUE(made) << made.error().Message();
            const std::string id = std::to_string(made->ID);
            // The status is set by hand, so a patch marked merged in this table has no commit on
            // main; only the server's rules are under test.
            sql("UPDATE patches SET status = '" + row.status + "' WHERE id = " + id);
            const std::string path = "/proj/patches/" + std::to_string(made->Number);
            auto& client = *clients.at(who);
            Answer a;
            if (row.action == "upload") {
                a = multipart(who, path + "/upload", {"-F", "patch_file=@" + newFile});
            } else if (row.action == "edit") {
                a = client.Post(path + "/edit", {{"title", "Edited"}, {"edit_description", ""}});
            } else if (row.action == "merge") {
                a = client.Post(path + "/merge", {{"version", v}});
            } else {
                // For close and delete the action's name is also the last part of the address, and
                // no fields are needed.
                a = client.Post(path + "/" + row.action, {});
            }
            EXPECT_EQ(a.status, want) << what << ": " << a.body;
            // Puts the row into one string of status, title and a flag that is 1 while the version
            // is still the one made above and 0 once it has been replaced. An untouched open patch
            // reads "open Title 1", and a deleted one gives an empty string.
            const std::string stored = sql("SELECT status || ' ' || title || ' ' || (version = '" +
                                           v + "') FROM patches WHERE id = " + id);
            const std::string unchanged = row.status + " Title 1";
            if (want == 403) {
                EXPECT_EQ(a.body, "Forbidden\n") << what;
            }
            if (want == 400) {
                // Closing is refused for merged patches only, as a closed one can be opened again,
                // so it has a message of its own.
                const std::string message =
                    row.action == "close" ? "Patch is merged" : "Patch is not open";
                EXPECT_EQ(a.body, message + "\n") << what;
            }
            if (want != 302) {
                EXPECT_EQ(stored, unchanged) << what;
                // After a refusal the row must be as it was, and the checks below describe
                // successful requests only.
                continue;
            }
            if (row.action == "upload") {
                // The flag falls to 0 because a new file brings a new version, which makes any
                // merge page loaded earlier stale.
                EXPECT_EQ(stored, "open Title 0") << what;
            }
            if (row.action == "edit") {
                EXPECT_EQ(stored, row.status + " Edited 1") << what;
            }
            if (row.action == "close") {
                // The same address works both ways: an open patch is closed and a closed one
                // opened again. The version stays, since the file did not change.
                EXPECT_EQ(stored,
                          (row.status == "open" ? "closed" : "open") + std::string(" Title 1"))
                    << what;
            }
            if (row.action == "delete") {
                EXPECT_EQ(stored, "") << what;
            }
            if (row.action == "merge") {
                EXPECT_EQ(stored, "merged Title 1") << what;
                EXPECT_EQ(aliceGit.Must({"show", "main:" + name}, bare("proj")), "hello") << what;
            }
        }
    }
}

// What the upload form (the form again, 200) and the new-version post (400) say of each file.
TEST_F(PatchFlow, UploadValidation) {
    // Limits small enough to reach from both sides. The cases below use 4096 and 4097 bytes for a
    // file, 20000 for a body over its limit, and 1001 for a description.
    start({{"MAX_USER_UPLOAD_BYTES", "4096"},
           {"MAX_UPLOAD_BYTES", "16384"},
           {"MAX_TEXT_BODY_BYTES", "1000"}});
    const std::string valid = addFilePatch("v.txt");
    // Padded inside the message, so the file stays a patch git can read.
    auto sized = [&](size_t size) {
        std::string text = valid;
        // The padding goes in front of the "---" line as one more line of the message. One newline
        // plus size - text.size() - 1 letters brings the text to exactly `size` bytes. `size` must
        // be larger than the valid patch, or the unsigned subtraction would wrap.
        const size_t at = text.find("\n---\n");
        text.insert(at, "\n" + std::string(size - text.size() - 1, 'x'));
        return text;
    };
    const std::string headers =
        "From 0 Mon Sep 17 00:00:00 2001\nFrom: Ada <ada@example.org>\n"
        "Date: Wed, 31 Jan 2024 13:05:09 +0000\nSubject: [PATCH] S\n\n";
    const std::string diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n";
    // The new-version post gives this one message whichever header is missing, while the form
    // names the header, so the cases list the two answers separately.
    const std::string noHeaders = "Patch is missing required headers (Subject, From, Date)";
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file part
        std::string form;                 // the form's message; "" for a 302
        std::string version;              // the new-version post's 400 body; "" for a 302
        // False for the 20000-byte file alone: it exceeds the limit on the whole body, so the form
        // comes back without the typed fields.
        bool read = true;                 // whether the body was read, so its fields come back
    } cases[] = {
        {"no file", std::nullopt, "Patch file is required", "Patch file is required"},
        {"zero bytes", "", "Patch file is required", "Patch file is required"},
        {"exactly the limit", sized(4096), "", ""},
        {"one byte more", sized(4097), "Patch file is too large", "Patch file is too large"},
        {"over the body limit", sized(20000), "Patch file is too large", "Patch file is too large",
         false},
        {"blank lines only", "\n \n\t\n", "Patch file is empty", "Patch file is empty"},
        {"no diff marker", headers + "just words\n",
         "File does not appear to be a valid patch file",
         "File does not appear to be a valid patch file"},
        {"diff --git without its blank", headers + "diff --git\n",
         "File does not appear to be a valid patch file",
         "File does not appear to be a valid patch file"},
        {"an Index line only", headers + "Index: x\n", "", ""},
        {"plain git diff", diff,
         "Patch is missing a Subject header. Make sure to upload a patch created with git "
         "format-patch.",
         noHeaders},
        {"From without a name",
         "From: <ada@example.org>\nDate: Wed, 31 Jan 2024 13:05:09 +0000\nSubject: S\n\n" + diff,
         "Patch is missing a From header with name and email.", noHeaders},
        {"no Date", "From: Ada <ada@example.org>\nSubject: S\n\n" + diff,
         "Patch is missing a Date header.", noHeaders},
    };
    // The open patch whose new versions the table posts.
    const std::string seedFile = dir / "seed.patch";
    testing::WriteFile(seedFile, valid);
    const std::string target = upload(seedFile, "Seed");
    // Starts at 1 for the seed patch just uploaded. Only posts to the form add to it, since a new
    // version replaces the file of an existing patch.
    int accepted = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A field the server does not expect keeps the request multipart when there is no file to
        // send; it is replaced below when the case has one.
        std::vector<std::string> fileArgs = {"-F", "other=x"};
        if (c.file) {
            const std::string path = dir / "case.patch";
            testing::WriteFile(path, *c.file);
            fileArgs = {"-F", "patch_file=@" + path};
        }
        std::vector<std::string> formArgs = {"-F", "title=Typed title", "-F",
                                             "description=Typed text"};
        formArgs.insert(formArgs.end(), fileArgs.begin(), fileArgs.end());
        auto created = multipart("alice", "/proj/patches", formArgs);
        if (c.form.empty()) {
            EXPECT_EQ(created.status, 302) << created.body;
            ++accepted;
        } else {
            EXPECT_EQ(created.status, 200);
            EXPECT_THAT(created.body, HasSubstr("<p class=\"form-error\">" + c.form + "</p>"));
            // The form comes back as it was typed; only the file is chosen anew.
            if (c.read) {
                EXPECT_THAT(created.body,
                            HasSubstr("name=\"title\" type=\"text\" value=\"Typed title\""));
                EXPECT_THAT(created.body, HasSubstr(">\nTyped text</textarea>"));
            } else {
                EXPECT_THAT(created.body, Not(HasSubstr("Typed")));
            }
        }
        // The same file goes to the open target patch. Accepted versions leave that patch open, so
        // each case finds it ready for another.
        auto replaced = multipart("alice", target + "/upload", fileArgs);
        if (c.version.empty()) {
            EXPECT_EQ(replaced.status, 302) << replaced.body;
        } else {
            ExpectPlainLine(replaced, 400, c.version, "new version");
        }
    }
    // The seed and the two accepted cases make 3. The highest number being equal to the count
    // shows that refused uploads did not use up a number.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM patches"), std::to_string(accepted));
    EXPECT_EQ(sql("SELECT MAX(number) FROM patches"), std::to_string(accepted));

    // Posts that are not multipart carry no file; the title is asked for first.
    auto plain = clients["alice"]->Post("/proj/patches", {{"title", "T"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_THAT(plain.body, HasSubstr(">Patch file is required<"));
    auto untitled = clients["alice"]->Post("/proj/patches", {{"description", "d"}});
    EXPECT_EQ(untitled.status, 200);
    EXPECT_THAT(untitled.body, HasSubstr(">Title is required<"));
    ExpectPlainLine(clients["alice"]->Post(target + "/upload", {{"x", "y"}}), 400,
                    "Patch file is required", "URL-encoded new version");

    // Over-long fields answer before the file is looked at.
    const std::string file = dir / "ok.patch";
    testing::WriteFile(file, valid);
    // The title may have 500 characters: 501 are refused with 422, and the next post with 500 goes
    // through. These come after the count above, so the extra patch does not disturb it.
    ExpectPlainLine(
        multipart("alice", "/proj/patches",
                  {"-F", "title=" + std::string(501, 't'), "-F", "patch_file=@" + file}),
        422, "Bad Request", "title");
    EXPECT_EQ(multipart("alice", "/proj/patches",
                        {"-F", "title=" + std::string(500, 't'), "-F", "patch_file=@" + file})
                  .status,
              302);
    ExpectPlainLine(multipart("alice", "/proj/patches",
                              {"-F", "title=T", "-F", "description=" + std::string(1001, 'd'), "-F",
                               "patch_file=@" + file}),
                    422, "Bad Request", "description");
}

// A path of more than 4096 bytes, which git stores but no clone can check out, is refused by
// the upload form and as a new version wherever a file header names it; a path of 4096 bytes,
// a quoted path whose escapes make its header longer, and a hunk's line as long as such a path
// are not refused.
TEST_F(PatchFlow, PathsNoCloneCanCheckOutAreRefused) {
    start();
    // Each step adds 100 bytes, so 39 steps reach 3900, and a last name of 196 bytes brings the
    // path to 4096. Every name stays below the usual 255-byte limit, so only the length of the
    // whole path is tested.
    std::string fits;  // 4096 bytes in names a file system takes
    while (fits.size() < 3900) fits += std::string(99, 'd') + "/";
    fits += std::string(4096 - fits.size(), 'f');
    const std::string over = fits + "f";
    // 15,000 steps of two bytes and a five-byte name make 30,005 bytes, far over the limit through
    // depth and not through long names.
    std::string deep;
    for (int i = 0; i < 15000; ++i) deep += "a/";
    deep += "x.txt";
    // Each step writes two octal escapes, eight characters that stand for the two bytes of one
    // accented letter. The limit must be measured on the decoded path of 3,000 bytes, not on the
    // longer quoted text.
    std::string quoted;  // 3,000 bytes, written in 18,000
    for (int i = 0; i < 1500; ++i) quoted += "\\303\\251";
    // Ends with the "---" line, so a case only has to add its diff.
    const std::string mail =
        "From 0 Mon Sep 17 00:00:00 2001\nFrom: Ada <ada@example.org>\n"
        "Date: Wed, 31 Jan 2024 13:05:09 +0000\nSubject: [PATCH] S\n\n---\n";
    const std::string refused =
        "Patch has a path longer than 4096 bytes, which no clone can check out.";
    struct {
        std::string name, patch;
        // The refused cases name the long path in different places: as an added file, as a rename
        // target, and in a mode change, where the "diff --git" line alone has it. Within a hunk
        // the first "-" or "+" is a marker, so a line that begins with "--- " there is removed
        // text and not a file header, and its length does not matter.
        bool accepted;
    } cases[] = {
        {"added, 4096 bytes", addFilePatch(fits), true},
        {"added, 4097 bytes", addFilePatch(over), false},
        {"added, 15,000 directories deep", addFilePatch(deep), false},
        {"quoted",
         mail + "diff --git \"a/" + quoted + "\" \"b/" + quoted +
             "\"\nnew file mode 100644\n--- /dev/null\n+++ \"b/" + quoted +
             "\"\n@@ -0,0 +1 @@\n+x\n",
         true},
        {"renamed to it",
         mail + "diff --git a/r.txt b/" + over +
             "\nsimilarity index 100%\nrename from r.txt\nrename to " + over + "\n",
         false},
        {"its mode changed",
         mail + "diff --git a/" + over + " b/" + over + "\nold mode 100644\nnew mode 100755\n",
         false},
        {"a hunk's line",
         mail + "diff --git a/r.txt b/r.txt\n--- a/r.txt\n+++ b/r.txt\n" + "@@ -1,2 +1 @@\n--- " +
             over + "\n+++ " + over + "\n",
         true},
    };
    const std::string seedFile = dir / "seed.patch";
    testing::WriteFile(seedFile, addFilePatch("seed.txt"));
    // A patch that stays open through the loop, so every case is also tried as a new version of
    // it.
    const std::string target = upload(seedFile, "Seed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "case.patch";
        testing::WriteFile(file, c.patch);
        auto created =
            multipart("alice", "/proj/patches", {"-F", "title=T", "-F", "patch_file=@" + file});
        auto replaced = multipart("alice", target + "/upload", {"-F", "patch_file=@" + file});
        if (c.accepted) {
            // Only the start of the page is printed on a failure, as these answers may carry paths
            // thousands of bytes long.
            EXPECT_EQ(created.status, 302) << created.body.substr(0, 300);
            EXPECT_EQ(replaced.status, 302) << replaced.body.substr(0, 300);
        } else {
            // The form answers 200 with the message in the page, while the new-version post gives
            // the same words as a plain 400.
            EXPECT_EQ(created.status, 200);
            EXPECT_THAT(created.body, HasSubstr("<p class=\"form-error\">" + refused + "</p>"));
            ExpectPlainLine(replaced, 400, refused, "new version");
        }
    }
}

}  // namespace
}  // namespace vq
