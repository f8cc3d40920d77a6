// An SSH server in the test process on a fresh data directory with a real database, driven by
// OpenSSH's ssh and the real git. Accounts and keys are database rows; keys come from
// ssh-keygen.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "proc/process.hpp"
#include "sshd/server.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::sshd::testing {

using vq::testing::ProcessOptions;
using vq::testing::ProcessResult;
using vq::testing::RunProcess;
using vq::testing::TempDir;

struct Trigger {
    std::string repo;
    std::string captured;
};

class SshdTest : public ::testing::Test {
protected:
    SshdTest() {
        signal(SIGPIPE, SIG_IGN);
        cfg.DataDir = tmp / "data";
        cfg.SSHHostKeyPath = tmp / "data/ssh_host_ed25519_key";
        cfg.SSHPort = 0;
        cfg.MaxConcurrentArchives = 1;
        std::filesystem::create_directories(cfg.ReposDir());
    }

    void SetUp() override {
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened) << opened.error().Message();
        database = std::move(*opened);
        MustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f",
                 cfg.SSHHostKeyPath});
        git = gitcmd::New(cfg);
        server = std::make_unique<Server>(cfg, *database, *git);
        Configure(*server);
        // The hand-offs may outlive the test (triggers run on threads nobody waits for), so
        // what they record is shared with them.
        server->OnPush = [seen = seen, git = git.get()](int64_t, const std::string& repo,
                                                        std::string_view) {
            git->InvalidateRefCache(repo);
            std::lock_guard lock(seen->mu);
            seen->pushes.push_back(repo);
        };
        server->TriggerForPush = [seen = seen](int64_t, const std::string& repo,
                                               std::string captured) {
            std::lock_guard lock(seen->mu);
            seen->triggers.push_back({repo, std::move(captured)});
            seen->triggered.notify_all();
        };
        auto listening = server->Listen();
        ASSERT_TRUE(listening) << listening.error().Message();
        serving = std::thread([this] { served = server->Serve(); });
    }

    // Settings of the server a test needs, before it listens.
    virtual void Configure(Server&) {}

    void TearDown() override {
        if (!server) return;
        EXPECT_TRUE(server->Close());
        if (serving.joinable()) serving.join();
        if (served) {
            ADD_FAILURE() << "Serve returned no error";
        } else {
            EXPECT_TRUE(Is(served.error(), ErrServerClosed)) << served.error().Message();
        }
        EXPECT_EQ(server->OpenSessions(), 0);
    }

    static ProcessResult MustRun(const std::vector<std::string>& argv,
                                 ProcessOptions options = {}) {
        auto r = RunProcess(argv, options);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(argv) << ": " << r.err;
        return r;
    }

    // An account with one registered key; the private key's path.
    std::string AddUser(const std::string& name, bool pending = false) {
        Context ctx = Context::Background();
        auto id =
            database->CreateUser(ctx, name, std::nullopt, db::NowISO(), pending, std::nullopt);
        EXPECT_TRUE(id) << id.error().Message();
        std::string key = NewKey(name);
        std::string publicKey = vq::testing::ReadFile(key + ".pub");
        auto created = database->CreateSSHKey(ctx, *id, "laptop", publicKey, KeyFingerprint(key),
                                              db::NowISO());
        EXPECT_TRUE(created) << created.error().Message();
        return key;
    }

    // A key pair no account has registered.
    std::string NewKey(const std::string& name) {
        std::string key = tmp / ("key-" + name);
        MustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name + "@laptop", "-f", key});
        return key;
    }

    // The fingerprint `ssh-keygen -l` prints, the form the settings page stores.
    static std::string KeyFingerprint(const std::string& key) {
        auto r = MustRun({"ssh-keygen", "-lf", key + ".pub"});
        auto start = r.out.find(' ') + 1;
        return r.out.substr(start, r.out.find(' ', start) - start);
    }

    // A registered bare repository with one commit on main.
    void AddRepo(const std::string& name, bool isPrivate) {
        auto row = database->CreateRepo(Context::Background(), name, std::nullopt, isPrivate,
                                        "main", db::NowISO());
        ASSERT_TRUE(row) << row.error().Message();
        std::string bare = git->RepoPath(name);
        Git({"init", "-q", "--bare", "--initial-branch=main", bare});
        std::string work = tmp / ("seed-" + name);
        Git({"init", "-q", "--initial-branch=main", work});
        vq::testing::WriteFile(work + "/README.md", "# " + name + "\n");
        Git({"-C", work, "add", "README.md"});
        Git({"-C", work, "commit", "-q", "-m", "first"});
        Git({"-C", work, "push", "-q", bare, "main"});
    }

    std::string SshCommand(const std::string& key) const {
        return "ssh -F /dev/null -i " + key + " -p " + std::to_string(server->Port()) +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
               " -o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR";
    }

    std::string Url(const std::string& repo) const {
        return "ssh://git@127.0.0.1:" + std::to_string(server->Port()) + "/" + repo + ".git";
    }

    // git with a fixed identity, no user configuration and, given a key, ssh through it.
    ProcessResult Git(const std::vector<std::string>& args, const std::string& key = "",
                      bool mustSucceed = true) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_SYSTEM", "/dev/null"},
                       {"GIT_AUTHOR_NAME", "Ada"},
                       {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                       {"GIT_COMMITTER_NAME", "Ada"},
                       {"GIT_COMMITTER_EMAIL", "ada@example.org"},
                       {"GIT_TERMINAL_PROMPT", "0"},
                       {"SSH_AUTH_SOCK", std::nullopt},
                       {"LC_ALL", "C"}};
        if (!key.empty()) options.env["GIT_SSH_COMMAND"] = SshCommand(key);
        auto r = RunProcess(argv, options);
        if (mustSucceed) {
            EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
        }
        return r;
    }

    // One command over ssh as `user`, as a git client would send it.
    // OpenSSH's options for a throwaway client of the test server with one key, no agent,
    // no host-key memory and no prompts.
    std::vector<std::string> SshOptions(const std::string& key) const {
        return {"-F", "/dev/null",
                "-i", key,
                "-p", std::to_string(server->Port()),
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null",
                "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes",
                "-o", "LogLevel=ERROR"};
    }

    ProcessResult Ssh(const std::string& key, const std::string& command,
                      const std::vector<std::string>& options = {}, const std::string& user = "git",
                      const std::string& input = "") {
        std::vector<std::string> argv = {"ssh"};
        auto common = SshOptions(key);
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(user + "@127.0.0.1");
        if (!command.empty()) argv.push_back(command);
        ProcessOptions run;
        run.env = {{"SSH_AUTH_SOCK", std::nullopt}};
        run.input = input;
        return RunProcess(argv, run);
    }

    // An ssh client left running with its input and output open, for tests that read the
    // answer as it comes and decide when to stop.
    proc::Process StartSsh(const std::string& key, const std::string& command) {
        proc::Command ssh;
        ssh.program = "ssh";
        ssh.args = SshOptions(key);
        ssh.args.insert(ssh.args.end(), {"git@127.0.0.1", command});
        auto started = proc::Process::Start(
            Context::Background(), ssh, {proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Null});
        if (!started) throw std::runtime_error("ssh: " + started.error().Message());
        return std::move(*started);
    }

    // Waits until `count` triggers have arrived; they run on threads of their own.
    std::vector<Trigger> WaitForTriggers(size_t count) {
        std::unique_lock lock(seen->mu);
        seen->triggered.wait_for(lock, vq::testing::Scaled(std::chrono::seconds(30)),
                                 [&] { return seen->triggers.size() >= count; });
        return seen->triggers;
    }

    std::vector<std::string> Pushes() {
        std::lock_guard lock(seen->mu);
        return seen->pushes;
    }

    TempDir tmp;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<gitcmd::Git> git;
    std::unique_ptr<Server> server;
    std::thread serving;
    Result<void> served;

    struct Seen {
        std::mutex mu;
        std::condition_variable triggered;
        std::vector<std::string> pushes;
        std::vector<Trigger> triggers;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

}  // namespace vq::sshd::testing
