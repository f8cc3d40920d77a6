#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/log.hpp"
#include "base/text.hpp"
#include "fixture.hpp"

namespace vq::gitcmd {
namespace {

namespace fs = std::filesystem;
using vq::testing::ReadFile;
using vq::testing::WriteFile;

class Startup : public testing::GitFixture {
protected:
    Startup() {
        cfg.SSHHostKeyPath = cfg.DataDir + "/ssh_host_key";
        cfg.BaseURL = "http://git.example.org:3000";
        git = New(cfg);
        SetLogSink([this](std::string_view line) { logs.emplace_back(line); });
    }
    ~Startup() override { SetLogSink({}); }

    void Reload() { git = New(cfg); }

    // Whether a captured log line ends with `text` (the date and time come first).
    bool Logged(const std::string& text) {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
            std::string_view trimmed = line;
            while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
            return HasSuffix(trimmed, text) && trimmed.size() == text.size() + 20;
        });
    }

    std::string Repos(const std::string& name = "") { return cfg.ReposDir() + "/" + name; }
    std::string HostLine() {
        std::string pub = ReadFile(cfg.SSHHostKeyPath + ".pub");
        while (!pub.empty() && pub.back() == '\n') pub.pop_back();
        return "* namespaces=\"git\" " + pub + "\n";
    }

    std::vector<std::string> logs;
};

TEST_F(Startup, GeneratesTheHostKeyAndWritesAllowedSigners) {
    cfg.DataDir = tmp / "fresh/data";
    cfg.SSHHostKeyPath = cfg.DataDir + "/ssh_host_key";
    Reload();
    auto setup = git->EnsureSigningSetup();
    ASSERT_TRUE(setup) << setup.error().Message();
    struct stat info {};
    ASSERT_EQ(::stat(cfg.ReposDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(Logged("Generated SSH host key at " + cfg.SSHHostKeyPath));

    std::string pub = ReadFile(cfg.SSHHostKeyPath + ".pub");
    EXPECT_TRUE(HasPrefix(pub, "ssh-ed25519 ")) << pub;
    EXPECT_TRUE(HasSuffix(pub, " git.example.org\n")) << pub;
    std::string signers = ReadFile(cfg.AllowedSignersPath());
    EXPECT_EQ(signers, HostLine());
    EXPECT_EQ(std::count(signers.begin(), signers.end(), '\n'), 1);
    ASSERT_EQ(::stat(cfg.AllowedSignersPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second start keeps the key and writes the same file.
    logs.clear();
    ASSERT_TRUE(git->EnsureSigningSetup());
    EXPECT_EQ(ReadFile(cfg.SSHHostKeyPath + ".pub"), pub);
    EXPECT_EQ(ReadFile(cfg.AllowedSignersPath()), signers);
    EXPECT_TRUE(logs.empty());
}

TEST_F(Startup, ExtraAllowedSigners) {
    ASSERT_TRUE(git->EnsureSigningSetup());
    struct Case {
        std::string content;  // nullopt-like: "<missing>" names no file
        std::string appended;
    };
    for (const auto& [content, appended] : std::vector<std::pair<std::string, std::string>>{
             {"ann@x ssh-ed25519 AAAA\nbob@x ssh-rsa BBBB\n\n\n",
              "ann@x ssh-ed25519 AAAA\nbob@x ssh-rsa BBBB\n"},
             {"", "\n"},
             {"\n\n", "\n"},
         }) {
        cfg.ExtraAllowedSigners = tmp / "extra";
        WriteFile(cfg.ExtraAllowedSigners, content);
        Reload();
        ASSERT_TRUE(git->EnsureSigningSetup());
        EXPECT_EQ(ReadFile(cfg.AllowedSignersPath()), HostLine() + appended) << content;
    }
    cfg.ExtraAllowedSigners = tmp / "missing";
    Reload();
    ASSERT_TRUE(git->EnsureSigningSetup());
    EXPECT_EQ(ReadFile(cfg.AllowedSignersPath()), HostLine());
    EXPECT_TRUE(Logged("Could not read EXTRA_ALLOWED_SIGNERS_PATH: " + cfg.ExtraAllowedSigners));
}

TEST_F(Startup, KeyProblemsAreLoggedOrReturned) {
    ASSERT_TRUE(git->EnsureSigningSetup());
    std::string signers = ReadFile(cfg.AllowedSignersPath());

    // Another host: the key is still used, with a warning.
    cfg.BaseURL = "http://[::1]:3000";
    Reload();
    ASSERT_TRUE(git->EnsureSigningSetup());
    EXPECT_TRUE(Logged(
        "Warning: SSH host key comment \"git.example.org\" does not match hostname \"::1\""));
    EXPECT_EQ(ReadFile(cfg.AllowedSignersPath()), signers);

    // Without its public half the key is not made again, and the file stays as it was.
    fs::remove(cfg.SSHHostKeyPath + ".pub");
    WriteFile(cfg.AllowedSignersPath(), "old\n");
    ASSERT_TRUE(git->EnsureSigningSetup());
    EXPECT_TRUE(Logged("Could not read SSH public key at " + cfg.SSHHostKeyPath + ".pub"));
    EXPECT_FALSE(fs::exists(cfg.SSHHostKeyPath + ".pub"));
    EXPECT_EQ(ReadFile(cfg.AllowedSignersPath()), "old\n");

    // ssh-keygen cannot write the key: start-up stops with its words.
    cfg.SSHHostKeyPath = tmp / "no/such/dir/key";
    Reload();
    auto failed = git->SyncStartup(ctx);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(HasPrefix(failed.error().Message(), "ssh-keygen: exit status 1: "))
        << failed.error().Message();
    EXPECT_NE(failed.error().Message().find("No such file or directory"), std::string::npos);
}

// Every lock file git leaves when killed goes once it is older than the cut-off, however deep
// its reference; real references, directories that hold no repository and whatever a
// symbolic link reaches stay.
TEST_F(Startup, StaleGitLocksGoOnceOlderThanTheCutOff) {
    MakeRepo("a");
    const std::string tip = CommitFiles("a", "main", {{"a.txt", "a\n"}}, "one");
    MakeRepo("b");
    fs::create_directories(Repos("plain"));
    fs::create_directories(tmp / "outside/heads");
    WriteFile(tmp / "outside/heads/x.lock", "");
    WriteFile(tmp / "outside/target.lock", "");
    fs::create_directories(Repos("a.git/logs/refs/heads"));
    fs::create_directories(Repos("a.git/refs/heads/deep/er"));
    fs::create_symlink(tmp / "outside/heads", Repos("a.git/refs/linked"));
    fs::create_symlink(tmp / "outside/target.lock", Repos("a.git/refs/heads/link.lock"));
    const std::vector<std::string> locks = {"a.git/HEAD.lock",
                                            "a.git/config.lock",
                                            "a.git/index.lock",
                                            "a.git/packed-refs.lock",
                                            "a.git/refs/heads/main.lock",
                                            "a.git/refs/heads/deep/er/x.lock",
                                            "a.git/logs/HEAD.lock",
                                            "a.git/logs/refs/heads/main.lock",
                                            "b.git/config.lock",
                                            "plain/config.lock"};
    const auto stamp = std::chrono::system_clock::from_time_t(::time(nullptr) - 3600);
    for (const auto& lock : locks) {
        WriteFile(Repos(lock), "");
        const struct timespec times[2] = {{std::chrono::system_clock::to_time_t(stamp), 0},
                                          {std::chrono::system_clock::to_time_t(stamp), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Repos(lock).c_str(), times, 0), 0);
    }

    git->ClearStaleLocks(stamp);
    for (const auto& lock : locks) EXPECT_TRUE(fs::exists(Repos(lock))) << lock;
    EXPECT_TRUE(logs.empty());

    git->ClearStaleLocks(stamp + std::chrono::seconds(1));
    for (const auto& lock : locks) {
        EXPECT_EQ(fs::exists(Repos(lock)), HasPrefix(lock, "plain/")) << lock;
    }
    EXPECT_TRUE(Logged("Removed stale config lock: a.git"));
    EXPECT_TRUE(Logged("Removed stale config lock: b.git"));
    EXPECT_TRUE(Logged("Removed stale git lock: a.git/HEAD.lock"));
    EXPECT_TRUE(Logged("Removed stale git lock: a.git/refs/heads/deep/er/x.lock"));
    EXPECT_TRUE(Logged("Removed stale git lock: a.git/logs/refs/heads/main.lock"));
    EXPECT_EQ(logs.size(), locks.size() - 1);
    EXPECT_TRUE(fs::exists(tmp / "outside/heads/x.lock"));
    EXPECT_TRUE(fs::exists(tmp / "outside/target.lock"));
    EXPECT_TRUE(fs::is_symlink(Repos("a.git/refs/heads/link.lock")));
    EXPECT_EQ(Run({"--git-dir=" + Repos("a.git"), "rev-parse", "main"}), tip);

    // A lock taken since the cut-off stays.
    WriteFile(Repos("a.git/HEAD.lock"), "");
    git->ClearStaleLocks(std::chrono::system_clock::now() - std::chrono::hours(1));
    EXPECT_TRUE(fs::exists(Repos("a.git/HEAD.lock")));
}

// At start-up a lock younger than a minute may be an administrator's own git's, and stays.
TEST_F(Startup, StartupTakesLocksOlderThanAMinute) {
    MakeRepo("young");
    fs::create_directories(Repos("young.git/refs/heads"));
    const auto started = std::chrono::system_clock::now();
    using std::chrono::seconds;
    for (auto [age, stays] : {std::pair{seconds(10), true},
                              {seconds(59), true},
                              {seconds(61), false},
                              {seconds(7200), false}}) {
        SCOPED_TRACE(age.count());
        logs.clear();
        for (const std::string lock : {"config.lock", "refs/heads/x.lock"}) {
            const std::string path = Repos("young.git/" + lock);
            WriteFile(path, "");
            const auto at = std::chrono::system_clock::to_time_t(started - age);
            const struct timespec times[2] = {{at, 0}, {at, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        ASSERT_TRUE(git->SyncStartup(ctx, started));
        EXPECT_EQ(fs::exists(Repos("young.git/config.lock")), stays);
        EXPECT_EQ(fs::exists(Repos("young.git/refs/heads/x.lock")), stays);
        EXPECT_EQ(Logged("Removed stale config lock: young.git"), !stays);
        EXPECT_EQ(Logged("Removed stale git lock: young.git/refs/heads/x.lock"), !stays);
    }
}

// A lock start-up left for being young goes once it is a minute old, if it is still the file
// start-up found: a server killed in its own ref update and started again at once would
// otherwise block that ref until the hourly cleanup. One written again or replaced since is a
// live git's.
TEST_F(Startup, YoungLocksGoOnceAMinuteOld) {
    MakeRepo("young");
    fs::create_directories(Repos("young.git/refs/heads"));
    // Whole seconds, as the lock files' times are set.
    const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    using std::chrono::seconds;
    auto age = [&](const std::string& lock, seconds by) {
        const auto at = std::chrono::system_clock::to_time_t(started - by);
        const struct timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Repos("young.git/" + lock).c_str(), times, 0), 0);
    };
    // "kept" and "replaced" turn a minute old 20 s after the start, config.lock and "written"
    // 50 s after it.
    const std::vector<std::pair<std::string, seconds>> locks = {
        {"config.lock", seconds(10)},
        {"refs/heads/kept.lock", seconds(40)},
        {"refs/heads/written.lock", seconds(10)},
        {"refs/heads/replaced.lock", seconds(40)}};
    for (const auto& [lock, by] : locks) {
        WriteFile(Repos("young.git/" + lock), "");
        ASSERT_NO_FATAL_FAILURE(age(lock, by));
    }
    ASSERT_TRUE(git->SyncStartup(ctx, started));
    // The signing set-up is all start-up logged.
    EXPECT_EQ(logs.size(), 1u);
    logs.clear();
    // Another file at the same path, as old as the one found.
    WriteFile(Repos("young.git/refs/heads/written.lock"), "0123\n");
    WriteFile(Repos("young.git/refs/heads/other"), "");
    fs::rename(Repos("young.git/refs/heads/other"), Repos("young.git/refs/heads/replaced.lock"));
    ASSERT_NO_FATAL_FAILURE(age("refs/heads/replaced.lock", seconds(40)));

    auto present = [&] {
        std::string names;
        for (const auto& [lock, by] : locks) {
            if (fs::exists(Repos("young.git/" + lock))) names += lock + " ";
        }
        return names;
    };
    EXPECT_EQ(git->ClearAgedStartupLocks(started + seconds(19)), started + seconds(20));
    EXPECT_EQ(present(),
              "config.lock refs/heads/kept.lock refs/heads/written.lock "
              "refs/heads/replaced.lock ");
    EXPECT_EQ(git->ClearAgedStartupLocks(started + seconds(20)), started + seconds(50));
    EXPECT_EQ(present(), "config.lock refs/heads/written.lock refs/heads/replaced.lock ");
    EXPECT_TRUE(Logged("Removed stale git lock: young.git/refs/heads/kept.lock"));
    EXPECT_EQ(git->ClearAgedStartupLocks(started + seconds(50)), std::nullopt);
    EXPECT_EQ(present(), "refs/heads/written.lock refs/heads/replaced.lock ");
    EXPECT_TRUE(Logged("Removed stale config lock: young.git"));
    EXPECT_EQ(logs.size(), 2u);
    // Nothing is left to watch; the live gits' locks are the hourly cleanup's.
    EXPECT_EQ(git->ClearAgedStartupLocks(started + std::chrono::hours(2)), std::nullopt);
    EXPECT_EQ(present(), "refs/heads/written.lock refs/heads/replaced.lock ");
}

// Work-tree clones and left-overs of an interrupted conversion in the repositories directory.
class Conversion : public Startup {
protected:
    void SetUp() override {
        ASSERT_TRUE(git->EnsureSigningSetup());
        source = MakeRepo("source-tmp");
        CommitFiles("source-tmp", "main", {{"a.txt", "a\n"}}, "one");
        CommitFiles("source-tmp", "main", {{"b.txt", "b\n"}}, "two");
        CommitFiles("source-tmp", "side", {{"c.txt", "c\n"}}, "side");
        Run({"--git-dir=" + source, "tag", "-a", "-m", "t", "v1", "main"});
        fs::rename(source, tmp / "source.git");
        source = tmp / "source.git";
    }

    // A clone with a work tree at `name` in the repositories directory, with a local branch,
    // an uncommitted file and a registered further work tree.
    void Clone(const std::string& name) {
        Run({"clone", "-q", source, Repos(name)});
        Run({"-C", Repos(name), "branch", "local", "origin/side"});
        WriteFile(Repos(name) + "/uncommitted.txt", "lost\n");
        Run({"-C", Repos(name), "worktree", "add", "-q", tmp / ("wt-" + name), "local"});
    }

    // Every reference with its value, and every object reachable from them.
    std::string Inventory(const std::string& gitDir) {
        return Run({"--git-dir=" + gitDir, "for-each-ref", "--format=%(objectname) %(refname)"}) +
               "\n" + Run({"--git-dir=" + gitDir, "rev-list", "--all", "--objects"});
    }

    std::string source;
};

TEST_F(Conversion, WorkTreeClonesBecomeBareRepositories) {
    Clone("P");
    Clone("Q.git");
    Clone("with space");
    std::string before = Inventory(Repos("P/.git"));
    std::string beforeQ = Inventory(Repos("Q.git/.git"));

    auto names = git->SyncStartup(ctx);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_EQ(*names, (std::vector<std::string>{"P", "Q"}));

    EXPECT_FALSE(fs::exists(Repos("P")));
    EXPECT_EQ(Inventory(Repos("P.git")), before);
    EXPECT_EQ(Inventory(Repos("Q.git")), beforeQ);
    for (const char* dir : {"P.git", "Q.git"}) {
        EXPECT_FALSE(fs::exists(Repos(dir) + "/worktrees")) << dir;
        EXPECT_FALSE(fs::exists(Repos(dir) + "/uncommitted.txt")) << dir;
        EXPECT_EQ(Run({"config", "--file", Repos(dir) + "/config", "core.bare"}), "true") << dir;
        EXPECT_EQ(Run({"--git-dir=" + Repos(dir), "fsck", "--no-progress"}), "") << dir;
    }
    EXPECT_FALSE(fs::exists(Repos(".Q.git.bare_tmp")));
    EXPECT_TRUE(Logged("Converted non-bare repo to bare: P.git"));
    EXPECT_TRUE(Logged("Converted non-bare repo to bare: Q.git"));
    // A name that can never be registered keeps its work tree.
    EXPECT_TRUE(fs::exists(Repos("with space/uncommitted.txt")));
    EXPECT_TRUE(fs::is_directory(Repos("with space/.git")));

    // A second start finds nothing more to do.
    logs.clear();
    EXPECT_EQ(*git->SyncStartup(ctx), (std::vector<std::string>{"P", "Q"}));
    EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(Conversion, InterruptedConversions) {
    Run({"clone", "-q", "--bare", source, Repos(".R.git.bare_tmp")});
    Run({"clone", "-q", "--bare", source, Repos(".S.git.bare_tmp")});
    Clone("S.git");
    git->ConvertNonBareRepos();
    EXPECT_TRUE(Logged("Recovered interrupted bare conversion: R.git"));
    EXPECT_EQ(Inventory(Repos("R.git")), Inventory(source));
    EXPECT_TRUE(Logged("WARNING: " + Repos(".S.git.bare_tmp") +
                       " holds the git data of S.git, but " + Repos("S.git") +
                       " still exists. Resolve by hand."));
    EXPECT_TRUE(fs::exists(Repos(".S.git.bare_tmp/HEAD")));
    EXPECT_TRUE(fs::exists(Repos("S.git/uncommitted.txt")));
}

TEST_F(Conversion, OddEntries) {
    // .git a symbolic link, .git a file, a clone beside a taken target, a symbolic link to a
    // repository, a repository whose configuration cannot be written, a bad name.
    fs::create_directories(Repos("L"));
    fs::create_directory_symlink(source, Repos("L/.git"));
    fs::create_directories(Repos("F"));
    WriteFile(Repos("F/.git"), "gitdir: elsewhere\n");
    MakeRepo("C");
    Clone("C");
    fs::create_directory_symlink(source, Repos("link.git"));
    MakeRepo("broken");
    fs::remove(Repos("broken.git/config"));
    fs::create_directory(Repos("broken.git/config"));
    fs::create_directories(Repos("x y.git"));
    fs::create_directories(Repos(".git"));
    // Directories that hold no repository: git could serve none of them.
    fs::create_directories(Repos("empty.git"));
    fs::create_directories(Repos("headless.git/objects"));
    fs::create_directories(Repos("objectless.git"));
    WriteFile(Repos("objectless.git/HEAD"), "ref: refs/heads/main\n");
    // What git leaves at the old path of a repository moved under a push: its quarantines
    // alone go; beside anything else they are kept.
    fs::create_directories(Repos("moved.git/objects/tmp_objdir-incoming-a1/pack"));
    WriteFile(Repos("moved.git/objects/tmp_objdir-incoming-a1/pack/p.pack"), "PACK");
    fs::create_directories(Repos("moved.git/objects/tmp_objdir-incoming-b2"));
    fs::create_directories(Repos("mixed.git/objects/tmp_objdir-incoming-c3"));
    WriteFile(Repos("mixed.git/objects/stray"), "");

    auto names = git->SyncStartup(ctx);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_EQ(*names, (std::vector<std::string>{"C", "broken"}));
    EXPECT_TRUE(Logged("Removed moved.git: it held nothing but unfinished pushes"));
    EXPECT_FALSE(fs::exists(Repos("moved.git")));
    for (const std::string name : {"empty", "headless", "mixed", "objectless"}) {
        EXPECT_TRUE(Logged("repo \"" + name + "\" not registered: " + name +
                           ".git is not a git repository (no HEAD or no objects directory)"));
        EXPECT_FALSE(fs::exists(Repos(name + ".git/config"))) << name;
    }
    EXPECT_TRUE(Logged("Skipping bare conversion of L: .git is a symlink"));
    EXPECT_TRUE(fs::is_symlink(Repos("L/.git")));
    EXPECT_TRUE(fs::exists(Repos("F/.git")));
    EXPECT_TRUE(fs::exists(Repos("C/uncommitted.txt")));
    EXPECT_TRUE(fs::is_directory(Repos("C/.git")));
    bool convertFailed = std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("Failed to convert non-bare repo C: rename ") != std::string::npos;
    });
    EXPECT_TRUE(convertFailed);
    bool ensureFailed = std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.find("[git] ensureBare failed for broken: ") != std::string::npos;
    });
    EXPECT_TRUE(ensureFailed);
    EXPECT_EQ(*git->ListDiskRepoNames(),
              (std::vector<std::string>{"", "C", "broken", "empty", "headless", "mixed",
                                        "objectless", "x y"}));

    fs::remove_all(cfg.ReposDir());
    EXPECT_FALSE(git->ListDiskRepoNames());
}

}  // namespace
}  // namespace vq::gitcmd
