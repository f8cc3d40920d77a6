#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.hpp"
#include "gitcmd/git.hpp"
#include "support/git.hpp"
#include "support/process.hpp"
#include "web/sync.hpp"

namespace vq::web {
namespace {

using vq::testing::CommitOneFile;
using vq::testing::MustGit;
using vq::testing::RunProcess;
using vq::testing::TempDir;

const auto bg = Context::Background();
const UnservableName servable = [](std::string_view) { return std::string_view(); };

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.DataDir = tmp / "data";
        cfg.SSHHostKeyPath = tmp / "data/ssh_host_key";
        cfg.BaseURL = "http://localhost:3000";
        cfg.MaxConcurrentArchives = 1;
        std::filesystem::create_directories(cfg.ReposDir());
        git = gitcmd::New(cfg);
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened);
        db = std::move(*opened);
        SetLogSink([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    }
    void TearDown() override { SetLogSink(nullptr); }

    void bare(const std::string& name, const std::string& branch = "main") {
        auto r = RunProcess({"git", "init", "-q", "--bare", "--initial-branch=" + branch,
                             cfg.ReposDir() + "/" + name + ".git"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line + "\n") != logs.end();
    }

    TempDir tmp;
    config::Config cfg;
    std::unique_ptr<gitcmd::Git> git;
    std::unique_ptr<db::DB> db;
    std::vector<std::string> logs;
};

TEST_F(Sync, RegistersFoundRepositoriesAndKeepsMissingRows) {
    bare("found", "trunk");
    bare("with space");
    ASSERT_TRUE(db->CreateRepo(bg, "gone", std::nullopt, false, "main", db::NowISO()));
    for (bool scannedPrivate : {true, false}) {
        cfg.ScannedRepoPrivate = scannedPrivate;
        logs.clear();
        auto r = SyncRepos(bg, cfg, *db, *git, servable);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(logged(R"(repo "gone" missing on disk, keeping its data)"));
        auto found = db->GetRepo(bg, "found", true);
        ASSERT_TRUE(found && *found);
        if (scannedPrivate) {
            EXPECT_TRUE(logged(R"(registered scanned repo "found")"));
            EXPECT_TRUE((*found)->IsPrivate);
            EXPECT_EQ((*found)->DefaultBranch, "trunk") << "the branch its first push is to fill";
            // Registered once; the next pass only reports the missing row.
            ASSERT_TRUE(db->DeleteRepo(bg, (*found)->ID));
        } else {
            EXPECT_FALSE((*found)->IsPrivate);
        }
        EXPECT_FALSE(db->GetRepo(bg, "with space", true).value())
            << "invalid names are never registered";
    }
    logs.clear();
    ASSERT_TRUE(SyncRepos(bg, cfg, *db, *git, servable));
    EXPECT_FALSE(logged(R"(registered scanned repo "found")"));
}

// One registry name reaches one of them; both stay registered, and the log says which.
TEST_F(Sync, NamesThatDifferOnlyInCaseAreRegisteredAndLogged) {
    for (const char* name : {"demo", "Demo", "Other", "OTHER", "single"}) bare(name);
    ASSERT_TRUE(db->CreateRepo(bg, "oTHER", std::nullopt, false, "main", db::NowISO()));
    ASSERT_TRUE(SyncRepos(bg, cfg, *db, *git, servable));
    for (const char* name : {"demo", "Demo", "Other", "OTHER", "oTHER", "single"}) {
        EXPECT_TRUE(db->GetRepo(bg, name, true).value()) << name;
    }
    EXPECT_TRUE(logged(R"(repos "Demo", "demo" differ only in letter case: registry name "demo" )"
                       R"(reaches "demo" only; rename the others)"));
    EXPECT_TRUE(logged(R"(repos "OTHER", "Other", "oTHER" differ only in letter case: registry )"
                       R"(name "other" reaches "OTHER" only; rename the others)"));
    // What the log says is what the registry's lookup finds.
    EXPECT_EQ(db->RepoByNameFold(bg, "demo").value()->Name, "demo");
    EXPECT_EQ(db->RepoByNameFold(bg, "other").value()->Name, "OTHER");
    EXPECT_EQ(std::ranges::count_if(logs,
                                    [](const std::string& line) {
                                        return line.find("letter case") != std::string::npos;
                                    }),
              2);
}

// However a write between the row and HEAD was cut short, start-up leaves them naming one
// branch: the row's when it exists, else HEAD's when that exists, else the one DefaultBranch
// picks. HEAD of a repository without branches names what its first push is to fill, and stays.
TEST_F(Sync, RowAndHeadNameOneDefaultBranch) {
    struct Case {
        std::string name, row, head;
        std::vector<std::string> branches;
        std::string settled;  // what both name afterwards; "" leaves them as they were
        std::string line;     // the log line, "" for none
    };
    const std::vector<Case> cases = {
        {"rowwins",
         "dev",
         "main",
         {"main", "dev"},
         "dev",
         R"(Set HEAD of repo "rowwins" to its default branch "dev" (it named "main"))"},
        {"headwins",
         "main",
         "trunk",
         {"trunk"},
         "trunk",
         R"(Set the default branch of repo "headwins" to "trunk", the branch HEAD names: "main" does not exist)"},
        {"neither",
         "dev",
         "trunk",
         {"other", "master"},
         "master",
         R"(Set HEAD and the default branch of repo "neither" to "master": neither the default branch "dev" nor HEAD's "trunk" is a branch)"},
        {"empty", "main", "nonexist", {}, "", ""},
        {"agree", "main", "main", {"main"}, "main", ""},
    };
    for (const auto& k : cases) {
        bare(k.name, k.head);
        const std::string dir = cfg.ReposDir() + "/" + k.name + ".git";
        const std::string commit = CommitOneFile(dir, "a.txt", "a\n", "one");
        for (const auto& branch : k.branches) {
            MustGit({"--git-dir=" + dir, "update-ref", "refs/heads/" + branch, commit});
        }
        ASSERT_TRUE(db->CreateRepo(bg, k.name, std::nullopt, false, k.row, db::NowISO()));
    }
    // Found on disk with HEAD on a branch that is gone: registered with one that exists, which
    // HEAD then names too.
    bare("scanned", "gone");
    const std::string scanned = cfg.ReposDir() + "/scanned.git";
    MustGit({"--git-dir=" + scanned, "update-ref", "refs/heads/main",
             CommitOneFile(scanned, "a.txt", "a\n", "one")});

    ASSERT_TRUE(git->EnsureSigningSetup());
    logs.clear();
    ASSERT_TRUE(SyncRepos(bg, cfg, *db, *git, servable));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string head = MustGit(
            {"--git-dir=" + cfg.ReposDir() + "/" + k.name + ".git", "symbolic-ref", "HEAD"});
        const std::string row = db->GetRepo(bg, k.name, true).value()->DefaultBranch;
        EXPECT_EQ(head, "refs/heads/" + (k.settled.empty() ? k.head : k.settled));
        EXPECT_EQ(row, k.settled.empty() ? k.row : k.settled);
        if (!k.line.empty()) {
            EXPECT_TRUE(logged(k.line));
        }
    }
    EXPECT_EQ(db->GetRepo(bg, "scanned", true).value()->DefaultBranch, "main");
    EXPECT_EQ(MustGit({"--git-dir=" + scanned, "symbolic-ref", "HEAD"}), "refs/heads/main");
    // The three repairs, the registration and its repair.
    EXPECT_EQ(logs.size(), 5u) << ::testing::PrintToString(logs);

    logs.clear();
    ASSERT_TRUE(SyncRepos(bg, cfg, *db, *git, servable));
    EXPECT_TRUE(logs.empty());
}

// A directory named like a repository that holds none is never registered, and the log says
// why.
TEST_F(Sync, DirectoryWithoutRepositoryIsNotRegistered) {
    std::filesystem::create_directories(cfg.ReposDir() + "/hollow.git");
    ASSERT_TRUE(SyncRepos(bg, cfg, *db, *git, servable));
    EXPECT_FALSE(db->GetRepo(bg, "hollow", true).value());
    EXPECT_TRUE(logged(
        R"(repo "hollow" not registered: hollow.git is not a git repository (no HEAD or no objects directory))"));
    EXPECT_TRUE(std::filesystem::is_empty(cfg.ReposDir() + "/hollow.git"));
}

TEST_F(Sync, CleanupTickDropsExpiredSessionsAndStaleSignups) {
    const int64_t now = 1709622489000;  // 2024-03-05T07:08:09Z
    auto user = [&](const std::string& name, int64_t startedMinutesAgo) {
        auto r = db->Exec(
            bg,
            "INSERT INTO users (username, created_at, passkey_setup_started_at) VALUES (?, ?, ?)",
            {name, db::NowISO(), db::FormatISO(now - startedMinutesAgo * 60000)});
        EXPECT_TRUE(r);
    };
    user("fourteen", 14);
    user("sixteen", 16);
    // Locks a git the server ended left behind: the one taken two hours before goes, the one
    // of half an hour ago may still be a live git's.
    bare("r");
    auto lockAt = [&](const std::string& name, int64_t minutesAgo) {
        const std::string path = cfg.ReposDir() + "/r.git/" + name;
        vq::testing::WriteFile(path, "");
        const time_t when = static_cast<time_t>((now - minutesAgo * 60000) / 1000);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    const std::string stale = lockAt("refs/heads/main.lock", 120);
    const std::string live = lockAt("HEAD.lock", 30);
    cleanupTick(bg, *db, *git, now);
    EXPECT_TRUE(db->UserByName(bg, "fourteen").value());
    EXPECT_FALSE(db->UserByName(bg, "sixteen").value());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(logs,
              std::vector<std::string>{"Removed stale git lock: r.git/refs/heads/main.lock\n"});
}

}  // namespace
}  // namespace vq::web
