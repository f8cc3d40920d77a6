// Fetches that wait for a place, through the running binary: what answers beside a clone that
// holds the only place, what a fetch queued behind it finds once its turn comes, and a
// repository of large files that waits for room and then runs alone, and two clones of a large
// history that find room at once on the least budget. A gate in front of
// pack-objects holds a fetch's git while it builds its pack, until the test opens it, so each
// case is an order the test sets, never a race.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "base/context.hpp"
#include "e2e/site.hpp"
#include "fetch_key.hpp"
#include "gitcmd/fetch.hpp"
#include "hostile_shapes.hpp"
#include "proc/process.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/watch.hpp"

// Named apart: the test files of a folder are compiled together.
namespace vq::waiting_fetches {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MustGit;
using testing::PktLine;

// A bare repository whose main holds `files` files of `bytes` random bytes in one commit,
// packed; its head.
std::string RandomRepository(const std::string& gitDir, int files, size_t bytes, int seed) {
    MustGit({"init", "-q", "--bare", "--initial-branch=main", gitDir});
    std::string stream =
        "commit refs/heads/main\ncommitter Ada <ada@example.org> 1700000000 +0000\ndata 4\nall\n";
    std::mt19937_64 random(seed);
    std::string blob(bytes, '\0');
    for (int file = 0; file < files; ++file) {
        for (size_t at = 0; at + 8 <= blob.size(); at += 8) {
            const uint64_t word = random();
            std::memcpy(blob.data() + at, &word, 8);
        }
        stream += fmt::format("M 644 inline f{}.bin\ndata {}\n", file, blob.size()) + blob + "\n";
    }
    MustGit({"fast-import", "--quiet"}, gitDir, {}, stream);
    return MustGit({"rev-parse", "main"}, gitDir);
}

class WaitingFetches : public ::testing::Test {
protected:
    // The server of `site` with git's programs behind the gate, a fetch budget of `budget`
    // bytes ("" for the machine's) and the repositories found on disk public; alice, an account
    // of no rank, holds a key.
    void Serve(const std::string& budget) {
        const std::string real = MustGit({"--exec-path"});
        const std::string shims = site.dir / "exec-path";
        if (!fs::exists(shims)) {
            fs::create_directories(shims);
            // git finds the programs it starts, pack-objects among them, in its exec path.
            for (const auto& entry : fs::directory_iterator(real)) {
                const std::string name = entry.path().filename().string();
                if (name != "git") fs::create_symlink(entry.path(), shims + "/" + name);
            }
            testing::WriteFile(shims + "/git", "#!/bin/sh\ncase \"$1\" in pack-objects)\n  while [ ! -e '" +
                                                   gate() + "' ]; do sleep 0.05; done;;\nesac\nexec '" +
                                                   real + "/git' \"$@\"\n");
            fs::permissions(shims + "/git", fs::perms::owner_all);
        }
        std::map<std::string, std::optional<std::string>> env = {{"GIT_EXEC_PATH", shims},
                                                                  {"SCANNED_REPO_PRIVATE", "0"}};
        if (!budget.empty()) env["VQ_FETCH_BUDGET"] = budget;
        ASSERT_NO_FATAL_FAILURE(site.serve(env));
        if (aliceKey.empty()) {
            fs::create_directories(site.dir / "alice");
            aliceKey = e2e::RegisteredKey(site.dir / "alice", site.data, "alice");
        }
    }

    std::string gate() const { return site.dir / "gate"; }
    void Open() const { testing::WriteFile(gate(), ""); }
    void Close() const { fs::remove(gate()); }
    // Pack-objects at work or held at the gate.
    int Packing() const { return testing::Running(site.server->Pid(), "pack-objects"); }

    std::string httpURL(const std::string& name) const {
        return site.server->URL("/" + name + ".git");
    }
    // alice's ssh, from 127.0.0.1.
    std::string aliceSsh() const {
        std::string command = "ssh";
        for (const auto& option : e2e::SshOptions(aliceKey, std::stoi(site.sshPort))) {
            command += " " + option;
        }
        return command;
    }
    testing::GitEnv aliceEnv() const { return {{"GIT_SSH_COMMAND", aliceSsh()}}; }

    // A clone of `url` on a thread of its own.
    std::future<testing::ProcessResult> Clone(const std::string& url, const std::string& into) {
        return std::async(std::launch::async, [this, url, into] {
            return testing::Git({"clone", "-q", "--bare", url, into}, "", aliceEnv());
        });
    }

    testing::Site site;
    std::string aliceKey;
};

// While a clone holds the only place, building its pack behind the gate, reference listings
// of both protocol versions and a fetch that has nothing to fetch, from the clone's own
// address, are answered: each completes before the clone can.
TEST_F(WaitingFetches, AReferenceListingTakesNoPlaceBesideAClone) {
    const std::string head = RandomRepository(site.bare("big"), 2, 1 << 20, 1);
    ASSERT_NO_FATAL_FAILURE(Serve("1"));
    const std::string mine = site.dir / "mine.git";
    MustGit({"clone", "-q", "--bare", site.bare("big"), mine});
    const std::string ssh = fmt::format("ssh://git@127.0.0.1:{}/big.git", site.sshPort);
    for (const std::string& url : {httpURL("big"), ssh}) {
        SCOPED_TRACE(url);
        Close();
        fs::remove_all(site.dir / "clone.git");
        auto clone = Clone(url, site.dir / "clone.git");
        ASSERT_TRUE(testing::WaitUntil("the clone's pack behind the gate", 60s,
                                       [&] { return Packing() > 0; }));
        for (const char* version : {"2", "0"}) {
            auto listed = testing::Git({"-c", std::string("protocol.version=") + version,
                                        "ls-remote", url, "refs/heads/main"},
                                       "", aliceEnv());
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(listed.out.substr(0, 40), head) << "version " << version;
        }
        auto fetched = testing::Git({"-C", mine, "fetch", "-q", url, "main"}, "", aliceEnv());
        EXPECT_EQ(fetched.status, 0) << fetched.err;
        EXPECT_EQ(clone.wait_for(0s), std::future_status::timeout) << "the clone did not wait";
        EXPECT_GT(Packing(), 0);
        Open();
        auto cloned = clone.get();
        EXPECT_EQ(cloned.status, 0) << cloned.err;
    }
}

// Fetches queued behind a clone that holds the only place, over HTTP signed out and over SSH
// as alice, each past its repository's lookup (HTTP's "100 Continue", SSH's advertisement)
// before the administrator changes the repository. Once their turn comes the repository is
// looked up again: renamed, the fetch completes from the new name; deleted, it is not found;
// deleted and made again as a private repository with another branch, it is not found either
// (the new repository is another one) and the new branch's name is never sent; made private,
// the signed-out fetch is refused as a fresh one would be, and alice's is denied.
TEST_F(WaitingFetches, AQueuedFetchFindsItsRepositoryAsItIsWhenItsTurnComes) {
    struct Row {
        std::string name;
        std::function<void(testing::Site&)> change;
        std::string httpStatus;  // the status line's code
        int sshStatus;
        std::string sshError;
    };
    const std::vector<Row> rows = {
        {"moved",
         [](testing::Site& s) {
             EXPECT_EQ(s.admin->Post("/moved/settings/rename", {{"new_name", "moved-new"}}).status,
                       302);
         },
         "200", 0, ""},
        {"gone",
         [](testing::Site& s) {
             EXPECT_EQ(s.admin->Post("/gone/settings/delete", {}).status, 302);
         },
         "404", 128, "error: repository not found\n"},
        {"hidden",
         [](testing::Site& s) {
             EXPECT_EQ(s.admin->Post("/hidden/settings/delete", {}).status, 302);
             EXPECT_EQ(s.admin->Post("/new", {{"name", "hidden"}, {"is_private", "1"}}).status, 302);
             const std::string work = s.dir / "secret-work";
             MustGit({"init", "-q", "--initial-branch=main", work});
             testing::CommitFiles(work, {{"s.txt", "s\n"}}, "secret");
             MustGit({"push", "-q", s.httpRemote("hidden"), "main:refs/heads/secret-branch-name"},
                     work);
         },
         "404", 128, "error: repository not found\n"},
        {"closed",
         [](testing::Site& s) {
             EXPECT_EQ(s.admin
                           ->Post("/closed/settings",
                                  {{"description", ""}, {"default_branch", "main"},
                                   {"is_private", "1"}})
                           .status,
                       302);
         },
         "401", 128, "error: repository access denied\n"},
    };
    RandomRepository(site.bare("hold"), 1, 1 << 20, 2);
    std::map<std::string, std::string> heads;
    int seed = 3;
    for (const Row& row : rows) heads[row.name] = RandomRepository(site.bare(row.name), 1, 4096, seed++);
    ASSERT_NO_FATAL_FAILURE(Serve("1"));
    const pid_t pid = site.server->Pid();

    Close();
    auto holding = Clone(httpURL("hold"), site.dir / "hold.git");
    ASSERT_TRUE(testing::WaitUntil("the holding clone's pack behind the gate", 60s,
                                   [&] { return Packing() > 0; }));

    struct Queued {
        int http = -1;
        std::unique_ptr<proc::Process> ssh;
    };
    std::map<std::string, Queued> queued;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Queued& q = queued[row.name];
        const std::string body =
            PktLine("want " + heads[row.name] + "\n") + "0000" + PktLine("done\n");
        q.http = testing::ConnectFrom("127.0.0.1", site.server->Port());
        ASSERT_GE(q.http, 0);
        const std::string head = fmt::format(
            "POST /{}.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
            "Expect: 100-continue\r\nContent-Type: application/x-git-upload-pack-request\r\n"
            "Content-Length: {}\r\n\r\n",
            row.name, body.size());
        ASSERT_EQ(::send(q.http, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        std::string continued;
        char c;
        while (!continued.ends_with("\r\n\r\n") && ::recv(q.http, &c, 1, 0) == 1) continued += c;
        ASSERT_EQ(continued, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_EQ(::send(q.http, body.data(), body.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(body.size()));

        proc::Command command{.program = "ssh",
                              .args = e2e::SshOptions(aliceKey, std::stoi(site.sshPort)),
                              .env = std::nullopt,
                              .dir = {}};
        command.args.insert(command.args.end(),
                            {"git@127.0.0.1", "git-upload-pack '" + row.name + "'"});
        auto started = proc::Process::Start(
            Context::Background(), command,
            {.input = proc::Stdio::Pipe, .output = proc::Stdio::Pipe, .errors = proc::Stdio::Pipe});
        ASSERT_TRUE(started) << started.error().Message();
        q.ssh = std::make_unique<proc::Process>(std::move(*started));
        ASSERT_TRUE(testing::ReadAdvertisement(q.ssh->Stdout().Fd()));
        ASSERT_TRUE(q.ssh->Stdin().WriteAll(body));
    }
    for (const Row& row : rows) row.change(site);
    EXPECT_EQ(holding.wait_for(0s), std::future_status::timeout) << "the clone did not wait";
    EXPECT_EQ(Packing(), 1) << "a queued fetch built its pack beside the clone";
    Open();
    EXPECT_EQ(holding.get().status, 0);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Queued& q = queued[row.name];
        std::string answer;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(q.http, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(q.http);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + row.httpStatus + " "))
            << answer.substr(0, 200);
        EXPECT_EQ(answer.find("PACK") != std::string::npos, row.httpStatus == "200")
            << answer.substr(0, 200);
        EXPECT_EQ(answer.find("secret-branch-name"), std::string::npos);

        q.ssh->Stdin().Close();
        auto out = q.ssh->Stdout().ReadAll();
        auto err = q.ssh->Stderr().ReadAll();
        auto waited = q.ssh->Wait();
        int status = 0;
        if (!waited) {
            auto exit = waited.error().As<proc::ExitStatus>();
            ASSERT_TRUE(exit);
            status = exit->code;
        }
        EXPECT_EQ(status, row.sshStatus) << (err ? *err : "");
        // A fetch that runs reports its progress there; a refusal is the one line.
        if (row.sshStatus != 0) {
            EXPECT_EQ(err ? *err : "", row.sshError);
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->find("PACK") != std::string::npos, row.sshStatus == 0);
        EXPECT_EQ(out->find("secret-branch-name"), std::string::npos);
    }
    // A fresh request of the re-made repository is refused as the queued one was answered.
    EXPECT_NE(testing::Git({"ls-remote", httpURL("hidden")}).status, 0);
    EXPECT_TRUE(testing::WaitUntil("no git left", 30s, [&] { return testing::LiveGits(pid) == 0; }));
}

// A repository of large files, loose as a push leaves them, clones over HTTP and over SSH at
// once. With the machine's budget both run; under a budget below the repository's estimate
// each waits until nothing else runs, runs alone and completes.
TEST_F(WaitingFetches, ARepositoryOfLargeFilesClonesAndUnderASmallBudgetRunsAlone) {
    const std::string work = site.dir / "media-work";
    MustGit({"init", "-q", "--initial-branch=main", work});
    std::mt19937_64 random(9);
    std::map<std::string, std::string> files;
    for (int file = 0; file < 6; ++file) {
        std::string blob(4 << 20, '\0');
        for (size_t at = 0; at < blob.size(); at += 8) {
            const uint64_t word = random();
            std::memcpy(blob.data() + at, &word, 8);
        }
        files[fmt::format("media-{}.bin", file)] = std::move(blob);
    }
    testing::CommitFiles(work, files, "media");
    MustGit({"init", "-q", "--bare", "--initial-branch=main", site.bare("media")});
    // A push of a few objects is kept loose.
    MustGit({"push", "-q", site.bare("media"), "main"}, work);
    ASSERT_TRUE(fs::is_empty(site.bare("media") + "/objects/pack"));
    const std::string head = MustGit({"rev-parse", "main"}, work);
    Open();

    for (const std::string& budget : std::vector<std::string>{"", std::to_string(64 << 20)}) {
        SCOPED_TRACE(budget.empty() ? "the machine's budget" : "a budget of 64 MiB");
        ASSERT_NO_FATAL_FAILURE(Serve(budget));
        std::atomic<bool> sampling = true;
        std::atomic<int> most = 0;
        std::thread sampler([&] {
            while (sampling) {
                most = std::max(most.load(), Packing());
                std::this_thread::sleep_for(5ms);
            }
        });
        const std::string ssh = fmt::format("ssh://git@127.0.0.1:{}/media.git", site.sshPort);
        fs::remove_all(site.dir / "http.git");
        fs::remove_all(site.dir / "ssh.git");
        auto overHttp = Clone(httpURL("media"), site.dir / "http.git");
        auto overSsh = Clone(ssh, site.dir / "ssh.git");
        const auto http = overHttp.get();
        const auto viaSsh = overSsh.get();
        sampling = false;
        sampler.join();
        EXPECT_EQ(http.status, 0) << http.err;
        EXPECT_EQ(viaSsh.status, 0) << viaSsh.err;
        for (const char* clone : {"http.git", "ssh.git"}) {
            EXPECT_EQ(testing::Git({"rev-parse", "main"}, site.dir / clone).out, head + "\n");
        }
        if (!budget.empty()) {
            EXPECT_LE(most, 1) << "two packs built at once";
        }
    }
}

// Two clones of a history of some 170,000 objects (the hostile-fetch tests' repository, whose
// fetch git reckons with a large project's), over HTTP from 127.0.0.1 and over SSH from another
// network, both find room at once under the least budget any machine gets: both packs wait at
// the gate together, then both complete.
TEST_F(WaitingFetches, TwoClonesOfALargeHistoryFromTwoNetworksRunAtOnce) {
    const int64_t budget = int64_t(1) << 30;
    auto copied = testing::RunProcess(
        {"cp", "-a", hostile_fetches::BigRepository(), site.bare("big")});
    ASSERT_EQ(copied.status, 0) << copied.err;
    const std::string head = MustGit({"rev-parse", "main"}, site.bare("big"));
    ASSERT_NO_FATAL_FAILURE(Serve(std::to_string(budget)));
    gitcmd::FetchRoom room(site.data, budget);
    const int64_t estimate = room.Cost(site.bare("big")).memory;
    std::string ssh = "ssh";
    for (const auto& option :
         e2e::SshOptions(aliceKey, std::stoi(site.sshPort), false, "127.0.70.2")) {
        ssh += " " + option;
    }
    testing::ServerWatch watch(*site.server);
    auto overHttp = Clone(httpURL("big"), site.dir / "http.git");
    auto overSsh = std::async(std::launch::async, [&] {
        return testing::Git({"clone", "-q", "--bare",
                             fmt::format("ssh://git@127.0.0.1:{}/big.git", site.sshPort),
                             site.dir / "ssh.git"},
                            "", {{"GIT_SSH_COMMAND", ssh}});
    });
    EXPECT_TRUE(testing::WaitUntil("both packs behind the gate", 120s,
                                   [&] { return Packing() == 2; }));
    Open();
    const auto http = overHttp.get();
    const auto viaSsh = overSsh.get();
    watch.Stop();
    EXPECT_EQ(http.status, 0) << http.err;
    EXPECT_EQ(viaSsh.status, 0) << viaSsh.err;
    for (const char* clone : {"http.git", "ssh.git"}) {
        EXPECT_EQ(testing::Git({"rev-parse", "main"}, site.dir / clone).out, head + "\n");
    }
    std::printf("each clone estimated at %lld MiB of a %lld MiB budget; the server and its "
                "children %lld MiB at the peak with both\n",
                static_cast<long long>(estimate >> 20), static_cast<long long>(budget >> 20),
                static_cast<long long>(watch.PeakKB() >> 10));
}

}  // namespace
}  // namespace vq::waiting_fetches
