// The binary killed outright in the middle of a write, then started again on the same data
// directory. The server ends itself as kill -9 would at a named crash point (VQ_CRASH_AT), so
// each case stops at the same moment on every run; a build without crash points skips.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/random.hpp"
#include "proc/process.hpp"
#include "registry_fixture.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::CookieClient;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using testing::MustGit;
using ::testing::Not;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// A data directory with the administrator and the public repositories "alpha" and "proj",
// pushed from a work tree whose main branch holds one commit.
class Crash {
public:
    Crash() {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        EXPECT_EQ(init.status, 0) << init.err;
        const std::string work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"README.md", "# Project\n"}}, "first");
        for (const std::string name : {"alpha", "proj"}) {
            sql(
                fmt::format("INSERT INTO repositories (name, is_private, created_at) VALUES "
                            "('{}', 0, '2024-01-01T00:00:00.000Z')",
                            name));
            MustGit({"init", "-q", "--bare", "--initial-branch=main", bare(name)});
            MustGit({"push", "-q", bare(name), "main"}, work);
        }
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }

    // Serves the data directory; with `crashAt`, the server kills itself at that point; with
    // `hangupAt`, a request waits there until its client hangs up.
    void serve(const std::string& crashAt = "", const std::string& hangupAt = "") {
        if (server) server->Stop();
        std::map<std::string, std::optional<std::string>> env = {
            {"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}, {"TMPDIR", dir / "systemtmp"}};
        fs::create_directories(dir / "systemtmp");
        if (!crashAt.empty()) env["VQ_CRASH_AT"] = crashAt;
        if (!hangupAt.empty()) env["VQ_HANGUP_AT"] = hangupAt;
        server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        admin = std::make_unique<CookieClient>(server->URL(""));
        ASSERT_EQ(
            admin->Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
            302);
    }

    // Sends the administrator's request that is to reach the crash point; whether it killed
    // the server (curl then gets no answer at all).
    bool crashes(const std::string& path, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-H", "Expect:", "-b", "session=" + admin->Cookie("session").value_or("")});
        args.push_back(server->URL(path));
        if (testing::Curl(args).status != 52) return false;
        return server->Wait(std::chrono::seconds(30)) == 128 + SIGKILL;
    }

    // Sends the administrator's form post to a server started with a hang-up point, hangs up
    // once the request waits there, and stops the server, which lets the request run to its
    // end first; whether the request reached the point.
    bool hangsUp(const std::string& path, const std::string& form, const std::string& point) {
        const int fd = testing::ConnectFrom("127.0.0.1", server->Port());
        EXPECT_GE(fd, 0);
        const std::string request = fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: session={}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
            path, server->Port(), admin->Cookie("session").value_or(""), form.size(), form);
        EXPECT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        const std::string reached = "hang-up point " + point + " reached";
        bool there = false;
        // An answer instead means a build without the point.
        for (int waited = 0; !there && waited < 3000; ++waited) {
            pollfd answer{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&answer, 1, 10) != 0) break;
            there = server->Err().find(reached) != std::string::npos;
        }
        ::close(fd);
        server->Stop();
        return there;
    }

    // A patch adding one file to main, made on a side branch of the work tree, which is left
    // on main again; its path.
    std::string addFilePatch() const {
        const std::string work = dir / "work";
        MustGit({"checkout", "-q", "-b", "side"}, work);
        testing::CommitFiles(work, {{"added.txt", "from the patch\n"}}, "Add a file");
        const std::string patch = dir / "add.patch";
        testing::WriteFile(patch, MustGit({"format-patch", "--stdout", "main"}, work) + "\n");
        MustGit({"checkout", "-q", "main"}, work);
        return patch;
    }

    // Uploads the patch file to "proj" as the administrator, then serves again with the crash
    // point; the merge form's version field of the patch.
    std::string uploadThenServe(const std::string& patch, const std::string& crashAt) {
        serve();
        if (::testing::Test::HasFatalFailure()) return "";
        auto uploaded =
            admin->Get("/proj/patches", {"-F", "title=Add", "-F", "patch_file=@" + patch});
        if (uploaded.status != 302) {
            // Fatal, so the caller's ASSERT_NO_FATAL_FAILURE stops before arming a crash.
            [&] { FAIL() << "upload: " << uploaded.status << " " << uploaded.body; }();
            return "";
        }
        const std::string version = "version=" + sql("SELECT version FROM patches");
        serve(crashAt);
        return version;
    }

    // The repository's address for git, signed in as the administrator.
    std::string pushURL(const std::string& name) const {
        return fmt::format("http://admin:{}@127.0.0.1:{}/{}", testing::FormEscape(kAdminPassword),
                           server->Port(), name);
    }

    std::string sql(const std::string& query) {
        auto out =
            RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", query});
        EXPECT_EQ(out.status, 0) << query << ": " << out.err;
        while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        return out.out;
    }

    // What holds whatever was cut short: git's own checks, the database's, and no temporary
    // file left.
    void expectSound() {
        for (const std::string name : {"alpha", "proj"}) {
            if (!fs::exists(bare(name))) continue;
            auto fsck = RunProcess({"git", "-C", bare(name), "fsck", "--full"});
            EXPECT_EQ(fsck.status, 0) << name << ": " << fsck.err;
        }
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(sql("PRAGMA foreign_key_check"), "");
        EXPECT_TRUE(fs::is_empty(data + "/tmp"));
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(data + "/trash", ec) || !fs::exists(data + "/trash"));
        expectRowsMatchFiles();
    }

    // Rows against files both ways: each registry file holds the bytes its digest names and
    // some row names it, as every stored digest has its file; each artifact row has its file
    // and back; each picture belongs to an account, with nothing half-written beside them.
    void expectRowsMatchFiles() {
        auto lines = [](const std::string& text) {
            std::set<std::string> out;
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                if (end > start) out.insert(text.substr(start, end - start));
                start = end + 1;
            }
            return out;
        };
        auto files = [](const fs::path& root, bool withParent) {
            std::set<std::string> out;
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
                if (entry.is_directory()) continue;
                const auto& path = entry.path();
                out.insert(withParent ? path.parent_path().filename().string() + "/" +
                                            path.filename().string()
                                      : path.filename().string());
            }
            return out;
        };

        std::set<std::string> blobs;
        for (const auto& name : files(data + "/registry/blobs", true)) {
            std::string digest = name;
            digest[digest.find('/')] = ':';
            EXPECT_EQ(
                registry_testing::sha256Digest(testing::ReadFile(data + "/registry/blobs/" + name)),
                digest);
            blobs.insert(digest);
        }
        EXPECT_EQ(blobs, lines(sql("SELECT digest FROM registry_blobs UNION "
                                   "SELECT digest FROM registry_manifests")));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data + "/registry/uploads", ec)) {
            EXPECT_FALSE(entry.path().string().ends_with(".final")) << entry.path();
        }

        EXPECT_EQ(files(data + "/ci/artifacts", true),
                  lines(sql("SELECT run_id || '/' || filename FROM ci_artifacts")));

        const auto accounts = lines(sql("SELECT id || '.png' FROM users"));
        for (const auto& name : files(data + "/avatars", false)) {
            EXPECT_TRUE(accounts.contains(name)) << name;
        }
    }

    static std::vector<std::string> releaseForm(const std::string& upload) {
        return {"--form-string",
                "name=Cut short",
                "--form-string",
                "create_tag=on",
                "--form-string",
                "tag_name=v2",
                "--form-string",
                "revision=main",
                "--form-string",
                "include_source_code=on",
                "-F",
                "files=@" + upload + ";filename=big.bin"};
    }

    TempDir dir;
    std::string data;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin;
};

std::string tags(const std::string& bare) {
    return MustGit({"-C", bare, "tag", "-l"});
}

// Killed anywhere in a release creation, the restart shows no trace of it: no row, no files,
// no tag; the release made before it and its asset stay byte for byte, while a stray file
// beside that asset goes; the same creation then succeeds.
TEST(CrashRestart, ReleaseCreationIsAllOrNothing) {
    for (const std::string point :
         {"release-row", "archive-part", "release-asset", "release-publish"}) {
        SCOPED_TRACE(point);
        Crash c;
        const std::string asset = c.dir / "asset.bin";
        testing::WriteFile(asset, std::string(200 * 1024, 'a') + "end");
        ASSERT_NO_FATAL_FAILURE(c.serve());
        auto kept = c.admin->Get("/proj/releases", {"--form-string", "name=Kept", "-F",
                                                    "files=@" + asset + ";filename=kept.bin"});
        ASSERT_EQ(kept.status, 302) << kept.body;
        const std::string keptDir = c.data + "/releases/1";
        testing::WriteFile(keptDir + "/assets/stray.bin", "left by nobody");
        ASSERT_NO_FATAL_FAILURE(c.serve(point));

        if (!c.crashes("/proj/releases", Crash::releaseForm(asset))) {
            GTEST_SKIP() << "built without crash points";
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());
        EXPECT_THAT(c.server->Out() + c.server->Err(), HasSubstr("Removed unfinished release 2"));
        EXPECT_EQ(c.sql("SELECT id || ':' || name FROM releases"), "1:Kept");
        EXPECT_FALSE(fs::exists(c.data + "/releases/2"));
        EXPECT_THAT(tags(c.bare("proj")), Not(HasSubstr("v2")));
        EXPECT_FALSE(fs::exists(keptDir + "/assets/stray.bin"));
        EXPECT_EQ(c.admin->Get("/proj/releases/1/assets/kept.bin").body, testing::ReadFile(asset));
        EXPECT_THAT(c.admin->Get("/proj/releases").body, Not(HasSubstr("Cut short")));
        c.expectSound();

        auto again = c.admin->Get("/proj/releases", Crash::releaseForm(asset));
        ASSERT_EQ(again.status, 302) << again.body;
        const std::string id = again.Header("location").substr(strlen("/proj/releases/"));
        EXPECT_EQ(c.admin->Get("/proj/releases/" + id + "/source/proj-v2.zip").status, 200);
        EXPECT_EQ(c.admin->Get("/proj/releases/" + id + "/assets/big.bin").body,
                  testing::ReadFile(asset));
    }
}

// Killed between the directory's move and the row's change, a rename or a deletion comes back
// under exactly one name with everything it owns, or wholly gone; never a repository registered
// anew from a directory whose row went elsewhere.
TEST(CrashRestart, RepositoryMovesNeverSplitOrReturn) {
    struct Case {
        std::string point;
        std::string path;
        testing::FormFields form;
        bool kept;  // the repository is still "alpha" after the restart
    };
    const std::vector<Case> cases = {
        {"repo-rename", "/alpha/settings/rename", {{"new_name", "beta"}}, true},
        {"repo-delete", "/alpha/settings/delete", {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.point);
        Crash c;
        c.sql(
            "INSERT INTO releases (repo_id, name, created_at) SELECT id, 'Owned', 'now' FROM "
            "repositories WHERE name = 'alpha'");
        ASSERT_NO_FATAL_FAILURE(c.serve(k.point));
        if (!c.crashes(k.path, {"--data-raw", testing::EncodeForm(k.form)})) {
            GTEST_SKIP() << "built without crash points";
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());
        const std::string log = c.server->Out() + c.server->Err();
        EXPECT_THAT(log, Not(HasSubstr("registered scanned repo")));
        EXPECT_THAT(log, Not(HasSubstr("missing on disk")));
        EXPECT_EQ(
            c.sql("SELECT group_concat(name) FROM (SELECT name FROM repositories ORDER BY name)"),
            k.kept ? "alpha,proj" : "proj");
        EXPECT_EQ(c.sql("SELECT COUNT(*) FROM releases"), k.kept ? "1" : "0");
        EXPECT_EQ(fs::exists(c.bare("alpha")), k.kept);
        EXPECT_FALSE(fs::exists(c.bare("beta")));
        EXPECT_EQ(c.admin->Get("/alpha").status, k.kept ? 200 : 404);
        EXPECT_EQ(c.admin->Get("/beta").status, 404);
        c.expectSound();

        // The operation works again once the server is whole.
        if (k.kept) {
            EXPECT_EQ(c.admin->Post(k.path, k.form).status, 302);
            EXPECT_EQ(c.admin->Get("/beta/releases").status, 200);
            EXPECT_THAT(c.admin->Get("/beta/releases").body, HasSubstr("Owned"));
        }
    }
}

// Killed after the row of a new repository went in and before its directory was in place,
// the creation is undone: no row, no directory, the name free for the same creation; killed
// once the directory is in place, it stands whole. Either way the repository then takes a push.
TEST(CrashRestart, RepositoryCreationIsWholeOrAbsent) {
    struct Case {
        std::string point;
        bool made;
    };
    const std::vector<Case> cases = {
        {"repo-create", false}, {"repo-init", false}, {"repo-created", true}};
    const std::string form =
        testing::EncodeForm({{"name", "crashnew"}, {"default_branch", "main"}});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.point);
        Crash c;
        ASSERT_NO_FATAL_FAILURE(c.serve(k.point));
        if (!c.crashes("/new", {"--data-raw", form})) GTEST_SKIP() << "built without crash points";
        ASSERT_NO_FATAL_FAILURE(c.serve());
        const std::string log = c.server->Out() + c.server->Err();
        EXPECT_THAT(log, Not(HasSubstr("missing on disk")));
        EXPECT_EQ(log.find("Undid the unfinished creation of repository \"crashnew\"") ==
                      std::string::npos,
                  k.made);
        EXPECT_EQ(c.sql("SELECT COUNT(*) FROM repositories WHERE name = 'crashnew'"),
                  k.made ? "1" : "0");
        EXPECT_EQ(fs::exists(c.bare("crashnew")), k.made);
        EXPECT_EQ(c.admin->Get("/crashnew").status, k.made ? 200 : 404);
        c.expectSound();

        if (!k.made) {
            EXPECT_EQ(c.admin->PostRaw("/new", form).status, 302);
        }
        auto pushed = testing::Git({"push", "-q", c.pushURL("crashnew"), "main"}, c.dir / "work");
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(MustGit({"-C", c.bare("crashnew"), "rev-parse", "main"}),
                  MustGit({"-C", c.dir / "work", "rev-parse", "main"}));
    }
}

// Killed after the claim of a merge, a patch whose commit never reached the branch is open
// again and merges; one whose commit is on the branch is merged. Never "merged" without its
// commit.
TEST(CrashRestart, PatchMergeIsOnTheBranchOrOpen) {
    struct Case {
        std::string point;
        bool merged;
    };
    const std::vector<Case> cases = {
        {"merge-claim", false}, {"merge-commit", false}, {"merge-applied", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.point);
        Crash c;
        const std::string file = c.addFilePatch();
        const std::string before = MustGit({"-C", c.bare("proj"), "rev-parse", "main"});
        const std::string version = c.uploadThenServe(file, k.point);
        if (HasFatalFailure()) return;
        if (!c.crashes("/proj/patches/1/merge", {"--data-raw", version})) {
            GTEST_SKIP() << "built without crash points";
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());

        EXPECT_THAT(c.server->Out() + c.server->Err(),
                    HasSubstr(k.merged ? "Recorded the merge of patch 1"
                                       : "Reopened patch 1: its merge never reached the branch"));
        EXPECT_EQ(c.sql("SELECT status FROM patches"), k.merged ? "merged" : "open");
        const std::string tip = MustGit({"-C", c.bare("proj"), "rev-parse", "main"});
        if (k.merged) {
            EXPECT_EQ(MustGit({"-C", c.bare("proj"), "rev-parse", "main~1"}), before);
        } else {
            EXPECT_EQ(tip, before);
        }
        c.expectSound();

        auto again = c.admin->PostRaw("/proj/patches/1/merge", version);
        EXPECT_EQ(again.status, k.merged ? 400 : 302) << again.body;
        EXPECT_EQ(MustGit({"-C", c.bare("proj"), "show", "main:added.txt"}), "from the patch");
        EXPECT_EQ(c.sql("SELECT status FROM patches"), "merged");
    }
}

// Killed while a push's pack streams into git, which is killed with it, the restart removes
// the quarantine git keeps the pack in: the branch is as it was and the same push succeeds.
TEST(CrashRestart, KilledPushLeavesNoQuarantine) {
    Crash c;
    const std::string work = c.dir / "work";
    std::string payload(2 << 20, '\0');
    FillRandom(payload.data(), payload.size());
    testing::CommitFiles(work, {{"payload.bin", payload}}, "large");
    const std::string before = MustGit({"-C", c.bare("proj"), "rev-parse", "main"});
    auto quarantines = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(c.bare("proj") + "/objects")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("tmp_objdir-")) found.push_back(name);
        }
        return found;
    };
    ASSERT_NO_FATAL_FAILURE(c.serve("push-pack"));
    auto pushed = testing::Git({"push", "-q", c.pushURL("proj"), "main"}, work);
    EXPECT_NE(pushed.status, 0);
    if (c.server->Wait(std::chrono::seconds(30)) != 128 + SIGKILL) {
        GTEST_SKIP() << "built without crash points";
    }
    // The git of the killed push outlives the server and may still be removing its quarantine
    // on its closed pipe: it is ended first, as the restart would, so the count below is what
    // the restart finds. Whether it got to clean up is a race, so the quarantine of one more
    // killed push is laid down by hand.
    vq::proc::EndMarkedProcesses("VQ_SERVER_DATA_DIR=" + fs::canonical(c.data).string(),
                                 std::chrono::seconds(10));
    fs::create_directories(c.bare("proj") + "/objects/tmp_objdir-incoming-planted/pack");
    testing::WriteFile(c.bare("proj") + "/objects/tmp_objdir-incoming-planted/pack/tmp_pack_x",
                       payload);
    const size_t left = quarantines().size();
    ASSERT_NO_FATAL_FAILURE(c.serve());
    EXPECT_THAT(quarantines(), ::testing::IsEmpty());
    EXPECT_THAT(c.server->Out() + c.server->Err(),
                HasSubstr(fmt::format("Removed {} unfinished push(es) from proj", left)));
    EXPECT_EQ(MustGit({"-C", c.bare("proj"), "rev-parse", "main"}), before);
    c.expectSound();

    pushed = testing::Git({"push", "-q", c.pushURL("proj"), "main"}, work);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(MustGit({"-C", c.bare("proj"), "rev-parse", "main"}),
              MustGit({"-C", work, "rev-parse", "main"}));
}

// A browser edit killed with its scratch tree made: the scratch tree is in the data
// directory, not the system's temporary one, the restart removes it, and the branch is as it
// was.
TEST(CrashRestart, ScratchTreeOfAnEditStaysInsideAndGoes) {
    Crash c;
    const std::string before = MustGit({"-C", c.bare("proj"), "rev-parse", "main"});
    const std::string base = before.substr(0, before.find('\n'));
    ASSERT_NO_FATAL_FAILURE(c.serve("scratch-dir"));
    const std::string form =
        testing::EncodeForm({{"content", "changed\n"}, {"message", "edit"}, {"base", base}});
    if (!c.crashes("/proj/edit/main/README.md", {"--data-raw", form})) {
        GTEST_SKIP() << "built without crash points";
    }
    EXPECT_TRUE(fs::is_empty(c.dir / "systemtmp"));
    EXPECT_FALSE(fs::is_empty(c.data + "/tmp"));
    ASSERT_NO_FATAL_FAILURE(c.serve());
    EXPECT_EQ(MustGit({"-C", c.bare("proj"), "rev-parse", "main"}), before);
    c.expectSound();
}

// A process a killed server left running on this data directory (found by the mark in its
// environment) ends before the new server serves, and the temporary folder starts empty;
// the same mark for another data directory is left alone. Half-made files go too: a blob
// upload cut short in its finish, a picture written in part, the artifacts of a run the
// killed server had running that no row names, and the rows whose file is gone; an open
// upload, which its client may go on with, stays.
TEST(CrashRestart, LeftoversOfAKilledServerAreCleared) {
    Crash c;
    fs::create_directories(c.data + "/tmp/vq-edit-1");
    testing::WriteFile(c.data + "/tmp/multipart-123", "half an upload");
    const std::string uploads = c.data + "/registry/uploads/";
    fs::create_directories(uploads);
    testing::WriteFile(uploads + std::string(32, 'a') + ".final", "finished in part");
    testing::WriteFile(uploads + std::string(32, 'b'), "still open");
    fs::create_directories(c.data + "/avatars");
    testing::WriteFile(c.data + "/avatars/.1.png.Ab12Cd", "half a picture");
    c.sql(
        "INSERT INTO ci_runs (repo_id, trigger_source, status) SELECT id, 'push', 'running' "
        "FROM repositories WHERE name = 'proj'");
    c.sql(
        "INSERT INTO ci_artifacts (run_id, filename, size) VALUES (1, 'whole.txt', 5), "
        "(1, 'gone.txt', 5)");
    fs::create_directories(c.data + "/ci/artifacts/1");
    testing::WriteFile(c.data + "/ci/artifacts/1/whole.txt", "whole");
    testing::WriteFile(c.data + "/ci/artifacts/1/part.tar.gz", "par");
    auto spawnMarked = [](const std::string& dataDir) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("VQ_SERVER_DATA_DIR=" + fs::canonical(dataDir).string());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char sleepName[] = "sleep", forever[] = "600";
        char* argv[] = {sleepName, forever, nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    };
    TempDir otherData;
    const pid_t left = spawnMarked(c.data);
    const pid_t foreign = spawnMarked(otherData.Path());
    ASSERT_NO_FATAL_FAILURE(c.serve());

    int status = 0;
    EXPECT_EQ(::waitpid(left, &status, WNOHANG), left) << "still running once the server serves";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::waitpid(foreign, &status, WNOHANG), 0);
    ::kill(left, SIGKILL);
    ::kill(foreign, SIGKILL);
    ::waitpid(left, nullptr, 0);
    ::waitpid(foreign, nullptr, 0);
    const std::string log = c.server->Out() + c.server->Err();
    EXPECT_THAT(log, HasSubstr("Ended 1 process(es)"));
    EXPECT_THAT(log, HasSubstr("Removed 1 unfinished avatar file(s)"));
    EXPECT_THAT(log, HasSubstr("removed artifact file without a record: part.tar.gz"));
    EXPECT_THAT(log, HasSubstr("removed artifact record without a file: gone.txt"));
    EXPECT_TRUE(fs::is_empty(c.data + "/tmp"));
    EXPECT_TRUE(fs::exists(uploads + std::string(32, 'b')));
    EXPECT_EQ(c.sql("SELECT filename FROM ci_artifacts"), "whole.txt");
    c.expectRowsMatchFiles();
}

// Killed while a patch upload is read or while the stored patch is checked: the patch is there
// whole (its row is written in one go) or not at all, an earlier version is kept byte for byte,
// no upload is left in the temporary folder, and the same upload then succeeds.
TEST(CrashRestart, PatchUploadIsWholeOrAbsent) {
    struct Case {
        std::string point;
        bool replace;          // a new version of patch 1 rather than a new patch
        std::string expected;  // what patch 1 holds after the restart, "" for no patch
    };
    const std::string first = testing::BigPatch('a'), second = testing::BigPatch('b');
    const std::vector<Case> cases = {
        {"patch-upload", false, ""},
        {"scratch-dir", false, second},
        {"patch-upload", true, first},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.point + (k.replace ? " (new version)" : ""));
        Crash c;
        const std::string firstFile = c.dir / "first.patch", secondFile = c.dir / "second.patch";
        testing::WriteFile(firstFile, first);
        testing::WriteFile(secondFile, second);
        const std::vector<std::string> create = {
            "-H", "Expect:", "--form-string", "title=Big", "-F", "patch_file=@" + secondFile};
        const std::string path = k.replace ? "/proj/patches/1/upload" : "/proj/patches";
        const std::vector<std::string> form =
            k.replace ? std::vector<std::string>{"-H", "Expect:", "-F", "patch_file=@" + secondFile}
                      : create;
        ASSERT_NO_FATAL_FAILURE(c.serve());
        if (k.replace) {
            auto made = c.admin->Get(
                "/proj/patches",
                {"-H", "Expect:", "--form-string", "title=Big", "-F", "patch_file=@" + firstFile});
            ASSERT_EQ(made.status, 302) << made.body;
        }
        ASSERT_NO_FATAL_FAILURE(c.serve(k.point));
        if (!c.crashes(path, form)) GTEST_SKIP() << "built without crash points";
        ASSERT_NO_FATAL_FAILURE(c.serve());

        if (k.expected.empty()) {
            EXPECT_EQ(c.sql("SELECT COUNT(*) FROM patches"), "0");
        } else {
            EXPECT_EQ(c.sql("SELECT length(patch_content) FROM patches WHERE number = 1"),
                      std::to_string(k.expected.size()));
            EXPECT_EQ(c.sql("SELECT patch_content = CAST(readfile('" +
                            (k.expected == first ? firstFile : secondFile) +
                            "') AS TEXT) FROM patches WHERE number = 1"),
                      "1");
            EXPECT_THAT(c.admin->Get("/proj/patches/1?tab=changes").body, HasSubstr("big.txt"));
        }
        c.expectSound();

        auto again = c.admin->Get(path, form);
        EXPECT_EQ(again.status, 302) << again.body;
    }
}

// Killed while a blob is finished or a manifest stored: the image pushed before is served byte
// for byte, nothing of the cut-short push is named by a row or left as a file, and the push
// then succeeds.
TEST(CrashRestart, RegistryPushLeavesNothingHalfMade) {
    using registry_testing::imageManifest;
    using registry_testing::sha256Digest;
    const std::string config = "{}", kept = "layer kept", layer = "layer cut short";
    const std::string keptManifest = imageManifest(sha256Digest(config), {sha256Digest(kept)});
    const std::string manifest = imageManifest(sha256Digest(config), {sha256Digest(layer)});
    for (const std::string point : {"blob-final", "blob-stored", "manifest-file"}) {
        SCOPED_TRACE(point);
        Crash c;
        ASSERT_NO_FATAL_FAILURE(c.serve());
        const std::string account = "admin:" + std::string(kAdminPassword);
        auto call = [&](const std::string& method, const std::string& path,
                        const std::string& body = "") {
            return testing::Fetch({"-H", "Expect:", "-H",
                                   "Content-Type: application/vnd.oci.image.manifest.v1+json", "-u",
                                   account, "-X", method, "--data-binary", body,
                                   c.server->URL("/v2/proj" + path)});
        };
        auto blobPost = [&](const std::string& bytes) {
            return std::pair{"/blobs/uploads/?digest=" + sha256Digest(bytes), bytes};
        };
        for (const auto& bytes : {config, kept}) {
            auto [path, body] = blobPost(bytes);
            ASSERT_EQ(call("POST", path, body).status, 201);
        }
        ASSERT_EQ(call("PUT", "/manifests/v1", keptManifest).status, 201);
        ASSERT_NO_FATAL_FAILURE(c.serve(point));
        // Pushed to the server that is to stop: a start-up drops the links no manifest uses.
        const bool blobCase = point != "manifest-file";
        if (!blobCase) {
            auto [path, body] = blobPost(layer);
            ASSERT_EQ(call("POST", path, body).status, 201);
        }
        auto [path, body] = blobCase ? blobPost(layer) : std::pair{"/manifests/v1", manifest};
        const std::string dataFile = c.dir / "body";
        testing::WriteFile(dataFile, body);
        if (!c.crashes("/v2/proj" + path, {"-u", account, "-X", blobCase ? "POST" : "PUT", "-H",
                                           "Content-Type: "
                                           "application/vnd.oci.image.manifest.v1+json",
                                           "--data-binary", "@" + dataFile})) {
            GTEST_SKIP() << "built without crash points";
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());

        EXPECT_EQ(call("GET", "/manifests/v1").body, keptManifest);
        EXPECT_EQ(call("GET", "/blobs/" + sha256Digest(kept)).body, kept);
        EXPECT_EQ(call("GET", "/manifests/" + sha256Digest(manifest)).status, 404);
        if (blobCase) {
            EXPECT_EQ(call("GET", "/blobs/" + sha256Digest(layer)).status, 404);
        }
        c.expectSound();

        auto [layerPath, layerBody] = blobPost(layer);
        EXPECT_EQ(call("POST", layerPath, layerBody).status, 201);
        EXPECT_EQ(call("PUT", "/manifests/v1", manifest).status, 201);
        EXPECT_EQ(call("GET", "/manifests/v1").body, manifest);
        EXPECT_EQ(call("GET", "/blobs/" + sha256Digest(layer)).body, layer);
    }
}

// The lock files below the repository, relative to it.
std::vector<std::string> lockFiles(const std::string& bare) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(bare)) {
        if (entry.path().extension() == ".lock") {
            found.push_back(entry.path().lexically_relative(bare).string());
        }
    }
    return found;
}

// A git killed inside a reference update (with the server, or by it) leaves its lock files,
// and each would make every later update of that reference fail. Git is killed there too
// rarely to aim at, so the locks it leaves are laid down by hand beside the server's kill. A
// start keeps a lock younger than a minute, which may be an administrator's own git's, so
// these are dated as left a little under a minute before the restart: the restarted server
// removes them all once they are a minute old, and a merge, a push, a browser edit and a
// settings save of the branch then succeed.
TEST(CrashRestart, KilledRefUpdateLeavesNoLock) {
    struct Case {
        std::string what;
        std::string point;
        std::vector<std::string> locks;
    };
    const std::vector<Case> cases = {
        // update-ref of the branch HEAD names locks HEAD too, for its log.
        {"merge", "merge-commit", {"HEAD.lock", "refs/heads/main.lock", "logs/HEAD.lock"}},
        {"push",
         "push-pack",
         {"refs/heads/main.lock", "packed-refs.lock", "logs/refs/heads/main.lock"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Crash c;
        const std::string work = c.dir / "work";
        const std::string patch = c.addFilePatch();
        const std::string version = c.uploadThenServe(patch, k.point);
        if (HasFatalFailure()) return;
        if (k.what == "merge") {
            if (!c.crashes("/proj/patches/1/merge", {"--data-raw", version})) {
                GTEST_SKIP() << "built without crash points";
            }
        } else {
            std::string payload(2 << 20, '\0');
            FillRandom(payload.data(), payload.size());
            testing::CommitFiles(work, {{"payload.bin", payload}}, "large");
            EXPECT_NE(testing::Git({"push", "-q", c.pushURL("proj"), "main"}, work).status, 0);
            if (c.server->Wait(std::chrono::seconds(30)) != 128 + SIGKILL) {
                GTEST_SKIP() << "built without crash points";
            }
        }
        const std::time_t left = std::time(nullptr) - 50;
        for (const auto& lock : k.locks) {
            const std::string path = c.bare("proj") + "/" + lock;
            fs::create_directories(fs::path(path).parent_path());
            testing::WriteFile(path, "");
            const struct timespec times[2] = {{left, 0}, {left, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());
        // Logged once each is gone.
        testing::WaitUntil("the locks removed", std::chrono::seconds(60), [&] {
            const std::string log = c.server->Out() + c.server->Err();
            return std::ranges::all_of(k.locks, [&](const std::string& lock) {
                return log.find("Removed stale git lock: proj.git/" + lock) != std::string::npos;
            });
        });
        EXPECT_THAT(lockFiles(c.bare("proj")), ::testing::IsEmpty());
        c.expectSound();

        testing::CommitFiles(work, {{"pushed.txt", "pushed\n"}}, "Pushed");
        auto pushed = testing::Git({"push", "-q", c.pushURL("proj"), "main"}, work);
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        auto merged = c.admin->PostRaw("/proj/patches/1/merge", version);
        EXPECT_EQ(merged.status, 302) << merged.body;
        const std::string tip = MustGit({"-C", c.bare("proj"), "rev-parse", "main"});
        auto edited = c.admin->Post("/proj/edit/main/README.md",
                                    {{"content", "edited\n"}, {"message", "edit"}, {"base", tip}});
        EXPECT_EQ(edited.status, 302) << edited.body;
        EXPECT_EQ(MustGit({"-C", c.bare("proj"), "show", "main:README.md"}), "edited");
        EXPECT_EQ(MustGit({"-C", c.bare("proj"), "show", "main:added.txt"}), "from the patch");
        EXPECT_EQ(MustGit({"-C", c.bare("proj"), "show", "main:pushed.txt"}), "pushed");
        auto saved = c.admin->Post("/proj/settings", {{"default_branch", "main"}});
        EXPECT_THAT(saved.Target(), HasSubstr("success=Settings%20saved."));
    }
}

// A save of the default branch in the settings, or a rename of the default branch, cut short
// by the client hanging up or by a kill at each moment between its row and HEAD: the row and
// HEAD then name one branch that exists (after a restart for a kill), the pages call it
// default and a clone checks it out. A hang-up never stops the write half way.
TEST(CrashRestart, DefaultBranchAgreesInRowAndHeadAfterACut) {
    struct Case {
        std::string point;
        bool kill;             // a kill -9 there, else the client hangs up there
        std::string expected;  // the default branch afterwards
        bool mended;           // the restart had to give HEAD the row's branch
    };
    const std::vector<Case> cases = {
        {"settings-row", true, "dev", true},  {"settings-row", false, "dev", false},
        {"rename-made", true, "main", false}, {"rename-made", false, "trunk", false},
        {"rename-row", true, "trunk", true},  {"rename-row", false, "trunk", false},
    };
    bool withPoints = false;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.point + (k.kill ? " killed" : " hung up"));
        Crash c;
        MustGit({"push", "-q", c.bare("proj"), "main:dev"}, c.dir / "work");
        const bool rename = k.point.starts_with("rename");
        const std::string path = rename ? "/proj/branches/rename" : "/proj/settings";
        const std::string form = testing::EncodeForm(
            rename ? testing::FormFields{{"old_name", "main"}, {"new_name", "trunk"}}
                   : testing::FormFields{{"default_branch", "dev"}});
        ASSERT_NO_FATAL_FAILURE(c.serve(k.kill ? k.point : "", k.kill ? "" : k.point));
        const bool cut =
            k.kill ? c.crashes(path, {"--data-raw", form}) : c.hangsUp(path, form, k.point);
        if (!cut) {
            // Only a build without crash points reaches none, which the first case tells.
            ASSERT_FALSE(withPoints) << "the request never reached " << k.point;
            GTEST_SKIP() << "built without crash points";
        }
        withPoints = true;
        auto head = [&] {
            return MustGit({"-C", c.bare("proj"), "symbolic-ref", "--short", "HEAD"});
        };
        auto row = [&] {
            return c.sql("SELECT default_branch FROM repositories WHERE name = 'proj'");
        };
        if (!k.kill) {
            // As the request left them, before a start could mend anything.
            EXPECT_EQ(row(), k.expected);
            EXPECT_EQ(head(), k.expected);
        }
        ASSERT_NO_FATAL_FAILURE(c.serve());
        const std::string log = c.server->Out() + c.server->Err();
        const std::string mend = "Set HEAD of repo \"proj\" to its default branch \"" + k.expected +
                                 "\" (it named \"main\")";
        EXPECT_EQ(log.find(mend) != std::string::npos, k.mended) << log;
        EXPECT_EQ(row(), k.expected);
        EXPECT_EQ(head(), k.expected);
        EXPECT_EQ(testing::Git({"-C", c.bare("proj"), "rev-parse", "--verify", "-q",
                                "refs/heads/" + k.expected})
                      .status,
                  0);
        if (rename && !k.kill) {
            EXPECT_NE(testing::Git(
                          {"-C", c.bare("proj"), "rev-parse", "--verify", "-q", "refs/heads/main"})
                          .status,
                      0);
        }
        EXPECT_THAT(c.admin->Get("/proj/branches").body,
                    HasSubstr(">" + k.expected + "</a><span class=\"badge\">default</span>"));
        const std::string clone = c.dir / "clone";
        auto cloned = testing::Git({"clone", "-q", c.server->URL("/proj"), clone});
        ASSERT_EQ(cloned.status, 0) << cloned.err;
        EXPECT_THAT(cloned.err, Not(HasSubstr("warning")));
        EXPECT_EQ(MustGit({"-C", clone, "symbolic-ref", "--short", "HEAD"}), k.expected);
        c.expectSound();
    }
}

}  // namespace
}  // namespace vq
