// Fetches that read slowly or not at all, over HTTP and SSH, through the running binary. A test
// build takes the floor under what clients take of their answers from VQ_SEND_FLOOR: here
// 512 KiB/s over a window of two seconds, scaled down from the shipped 4 KiB/s over a minute so
// that a cut shows in seconds. The repository, made at the start, packs to 6 MiB that do not
// compress: more than the socket buffers and an SSH window hold.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/context.hpp"
#include "proc/process.hpp"
#include "fetch_key.hpp"
#include "support/git.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/trickle_proxy.hpp"
#include "support/watch.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PktLine;
using testing::RunProcess;
using testing::ServerProcess;

constexpr auto kWindow = 2s;
constexpr size_t kFloor = 512 * 1024;

// The first line of a command's output.
std::string FirstLine(const std::vector<std::string>& argv) {
    auto out = RunProcess(argv).out;
    return out.substr(0, out.find('\n'));
}

class SlowFetch : public ::testing::Test {
protected:
    // The server on a data directory holding the public repository "big"; with `slowGit`, every
    // upload-pack first spends half again the window without a word, as git counting the
    // objects of a large repository does.
    void Start(bool slowGit = false) {
        data = dir / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        const std::string bare = data + "/repos/big.git";
        testing::MustGit({"init", "-q", "--bare", "--initial-branch=main", bare});
        std::string stream =
            "commit refs/heads/main\ncommitter Ada <ada@example.org> 1700000000 "
            "+0000\ndata 4\nbig\n";
        std::mt19937_64 random(11);
        for (int file = 0; file < 6; ++file) {
            std::string blob(1 << 20, '\0');
            for (size_t at = 0; at < blob.size(); at += 8) {
                const uint64_t word = random();
                std::memcpy(blob.data() + at, &word, 8);
            }
            stream +=
                fmt::format("M 644 inline blob-{}.bin\ndata {}\n", file, blob.size()) + blob + "\n";
        }
        testing::MustGit({"fast-import", "--quiet"}, bare, {}, stream);
        head = testing::MustGit({"rev-parse", "main"}, bare);

        std::string path = std::getenv("PATH");
        if (slowGit) {
            const std::string shims = dir / "shims";
            std::filesystem::create_directories(shims);
            const std::string sleep =
                fmt::format("sleep {}\n", std::chrono::duration<double>(kWindow * 3 / 2).count());
            testing::WriteFile(shims + "/git",
                               "#!/bin/sh\ncase \" $* \" in\n"
                               "*\" --advertise-refs \"*) ;;\n*\" upload-pack \"*) " +
                                   sleep + ";;\nesac\nexec " +
                                   FirstLine({"sh", "-c", "command -v git"}) + " \"$@\"\n");
            testing::WriteFile(shims + "/git-upload-pack",
                               "#!/bin/sh\n" + sleep + "exec " +
                                   FirstLine({"sh", "-c", "command -v git-upload-pack"}) +
                                   " \"$@\"\n");
            for (const char* shim : {"/git", "/git-upload-pack"})
                std::filesystem::permissions(shims + shim, std::filesystem::perms::owner_all);
            path = shims + ":" + path;
        }
        server = std::make_unique<ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{
                .env = {{"PATH", path},
                        {"DATA_DIR", data},
                        {"SSH_DISABLED", std::nullopt},
                        {"SSH_PORT", "{free}"},
                        {"SCANNED_REPO_PRIVATE", "0"},
                        {"RATE_LIMIT_DISABLED", "1"},
                        {"VQ_SEND_FLOOR", fmt::format("{}/{}", kFloor, kWindow / 1ms)}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        sshPort = std::stoi(server->Env("SSH_PORT"));

        // An account of no rank with a registered key: everybody may fetch over SSH.
        key = e2e::RegisteredKey(dir.Path(), data, "alice");
    }

    // The gits running for the server.
    int Gits() const { return testing::LiveGits(server->Pid()); }

    // When git's answer reached the client, and how long after the request the last git the
    // server ran ended.
    struct Ended {
        Clock::time_point answered;
        Clock::duration afterRequest;
    };
    // Waits for a git to start for the server and then for none to be left, watching `fd`, the
    // client's end, for the first bytes of the answer; nothing when either wait ran out.
    std::optional<Ended> GitsEnd(Clock::time_point from, int fd) const {
        const auto bound = Clock::now() + kWindow + 60s;
        std::optional<Clock::time_point> answered;
        const auto watch = [&] {
            int bytes = 0;
            if (!answered && ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0) {
                answered = Clock::now();
            }
        };
        while (Gits() == 0) {
            if (Clock::now() > bound) return std::nullopt;
            watch();
            std::this_thread::sleep_for(20ms);
        }
        while (Gits() != 0) {
            if (Clock::now() > bound) return std::nullopt;
            watch();
            std::this_thread::sleep_for(20ms);
        }
        if (!answered) return std::nullopt;
        return Ended{*answered, Clock::now() - from};
    }

    // When the server has closed every connection on `port`; nothing when it keeps one past
    // the window and a margin.
    std::optional<Clock::time_point> AwaitCut(int port) const {
        const auto bound = Clock::now() + kWindow + 60s;
        while (testing::OpenConnections(server->Pid(), port) > 0) {
            if (Clock::now() > bound) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return Clock::now();
    }

    // A clone of "big" from `url` through git, over SSH to `port` when it is not 0; checked
    // against the repository when git says it succeeded.
    testing::ProcessResult Clone(const std::string& url, int port = 0) {
        testing::GitEnv env;
        if (port != 0) {
            std::string command = "ssh";
            for (const auto& option : e2e::SshOptions(key, port)) command += " " + option;
            env["GIT_SSH_COMMAND"] = command;
        }
        auto cloned = testing::Git({"clone", "-q", "--bare", url, dir / "clone.git"}, "", env);
        if (cloned.status == 0) {
            EXPECT_EQ(testing::MustGit({"rev-parse", "main"}, dir / "clone.git"), head);
        }
        return cloned;
    }

    testing::TempDir dir;
    std::string data;
    std::string head;
    std::string key;
    std::unique_ptr<ServerProcess> server;
    int sshPort = 0;
};

// Clients that ask for the whole repository and never read a byte of the pack. Their git
// writes its pack into a spool and ends without waiting for them; each client is cut once its
// output has waited the window: the HTTP connection reset, the SSH connection closed whether
// or not the client keeps it alive meanwhile.
enum class Stall { HttpV0, HttpV2, Ssh, SshKeepingAlive };

class StalledFetch : public SlowFetch, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledFetch, IsCutWithinTheWindowAndLeavesNoGit) {
    Start();
    testing::ServerWatch watch(*server);
    const std::string want = PktLine("want " + head + "\n");
    Clock::time_point asked;
    std::optional<Ended> ended;
    std::optional<Clock::time_point> cut;
    if (GetParam() == Stall::HttpV0 || GetParam() == Stall::HttpV2) {
        const bool v2 = GetParam() == Stall::HttpV2;
        const std::string body =
            v2 ? PktLine("command=fetch\n") + "0001" + want + PktLine("done\n") + "0000"
               : want + "0000" + PktLine("done\n");
        const std::string request = fmt::format(
            "POST /big.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: "
            "application/x-git-upload-pack-request\r\n{}Content-Length: {}\r\n\r\n{}",
            v2 ? "Git-Protocol: version=2\r\n" : "", body.size(), body);
        const int fd = testing::ConnectFrom("127.0.0.2", server->Port(), 4096);
        ASSERT_GE(fd, 0);
        asked = Clock::now();
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ended = GitsEnd(asked, fd);
        cut = AwaitCut(server->Port());
        // What the socket holds, then the reset (a server that kept sending would be read to
        // the end of its pack and then give up the wait).
        const timeval giveUp{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &giveUp, sizeof giveUp);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(fd);
    } else {
        proc::Command ssh{.program = "ssh",
                          .args = e2e::SshOptions(key, sshPort, GetParam() == Stall::SshKeepingAlive),
                          .env = std::nullopt,
                          .dir = {}};
        ssh.args.insert(ssh.args.end(), {"git@127.0.0.1", "git-upload-pack 'big'"});
        auto started = proc::Process::Start(
            Context::Background(), ssh,
            {.input = proc::Stdio::Pipe, .output = proc::Stdio::Pipe, .errors = proc::Stdio::Null});
        ASSERT_TRUE(started) << started.error().Message();
        proc::Process& client = *started;
        // The advertisement up to its flush packet, then the request, and no more reading.
        ASSERT_TRUE(testing::ReadAdvertisement(client.Stdout().Fd()))
            << "the advertisement ended early";
        asked = Clock::now();
        ASSERT_TRUE(client.Stdin().WriteAll(want + "0000" + PktLine("done\n")));
        ended = GitsEnd(asked, client.Stdout().Fd());
        cut = AwaitCut(sshPort);
        // Read now, the client gets what it had been sent, then the end of a connection the
        // server closed: no whole pack, and no exit status from git.
        auto rest = client.Stdout().ReadAll();
        EXPECT_LT(rest ? rest->size() : 0, 6u << 20);
        auto waited = client.Wait();
        ASSERT_FALSE(waited);
        auto status = waited.error().As<proc::ExitStatus>();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 255);
    }
    ASSERT_TRUE(ended) << "git still runs " << (Clock::now() - asked) / 1s
                       << " s after the request, or its answer never reached the client";
    ASSERT_TRUE(cut) << "not cut";
    // git ended without the client reading, before its cut: the pack waited in the spool. The
    // output waits within moments of its first bytes, and from then on the client has its
    // window: never cut before it, and cut once it has passed. That the window is one and no
    // more the layer's own test holds to the moment; through processes on a loaded machine the
    // cut is seconds late.
    EXPECT_LE(asked + ended->afterRequest, *cut);
    EXPECT_GE(*cut - asked, kWindow);
    EXPECT_LT(*cut - ended->answered, kWindow + 30s);
    std::printf("git ended %.1f s after the request, the client cut %.1f s after the answer began\n",
                std::chrono::duration<double>(ended->afterRequest).count(),
                std::chrono::duration<double>(*cut - ended->answered).count());
    watch.Stop();
    watch.Expect("a fetch that is never read");
}

std::string StallName(const ::testing::TestParamInfo<Stall>& info) {
    static const char* const names[] = {"HttpV0", "HttpV2", "Ssh", "SshKeepingAlive"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Shapes, StalledFetch,
                         ::testing::Values(Stall::HttpV0, Stall::HttpV2, Stall::Ssh,
                                           Stall::SshKeepingAlive),
                         StallName);

// Fetches that wait, but never for want of a moving client: one read at a quarter above the
// floor for several windows, one whose git says nothing for longer than a window before its
// pack. Both finish whole.
enum class Wait { MovingHttp, MovingSsh, CountingHttp, CountingSsh };

class PatientFetch : public SlowFetch, public ::testing::WithParamInterface<Wait> {};

TEST_P(PatientFetch, Finishes) {
    const bool moving = GetParam() == Wait::MovingHttp || GetParam() == Wait::MovingSsh;
    const bool ssh = GetParam() == Wait::MovingSsh || GetParam() == Wait::CountingSsh;
    Start(!moving);
    const int port = ssh ? sshPort : server->Port();
    std::unique_ptr<testing::TrickleProxy> proxy;
    if (moving) proxy = std::make_unique<testing::TrickleProxy>(port, 0, kFloor * 5 / 4);
    const int via = proxy ? proxy->Port() : port;
    const auto started = Clock::now();
    auto cloned = ssh ? Clone(fmt::format("ssh://git@127.0.0.1:{}/big.git", via), via)
                      : Clone(fmt::format("http://127.0.0.1:{}/big.git", via));
    const auto took = Clock::now() - started;
    EXPECT_EQ(cloned.status, 0) << cloned.err << server->Err();
    // Slow enough to show anything: the pack at the trickle's rate, or git's silence.
    EXPECT_GT(took, moving ? 3 * kWindow : kWindow * 3 / 2);
}

std::string WaitName(const ::testing::TestParamInfo<Wait>& info) {
    static const char* const names[] = {"MovingHttp", "MovingSsh", "CountingHttp", "CountingSsh"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Shapes, PatientFetch,
                         ::testing::Values(Wait::MovingHttp, Wait::MovingSsh, Wait::CountingHttp,
                                           Wait::CountingSsh),
                         WaitName);

}  // namespace
}  // namespace vq
