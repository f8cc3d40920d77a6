// What a client's answer holds while the client takes its time: git writes it into a spool on
// disk and ends, and the client is served from there. Through the running binary: raw
// downloads of a large file that nobody reads, a server killed while it spools one, and SSH
// fetches whose input ends early.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fetch_key.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/watch.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHuge = 8 << 20;
// The command line of the git that writes out a blob, its arguments apart.
const std::string kBlobGit("cat-file\0blob", 13);

class SpooledFetches : public ::testing::Test {
protected:
    // A public repository "big" holding huge.bin, kHuge bytes that do not compress; `env` adds
    // to the server's environment.
    void Start(std::map<std::string, std::optional<std::string>> env = {}) {
        data = dir / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        bare = data + "/repos/big.git";
        testing::MakeRepoOfOneRandomFile(bare, "huge.bin", kHuge, 5);
        head = testing::MustGit({"rev-parse", "main"}, bare);
        env.insert({{"DATA_DIR", data},
                    {"SSH_DISABLED", std::nullopt},
                    {"SSH_PORT", "{free}"},
                    {"SCANNED_REPO_PRIVATE", "0"},
                    {"RATE_LIMIT_DISABLED", "1"}});
        serverEnv = env;
        ASSERT_NO_FATAL_FAILURE(Serve(env));
        key = e2e::RegisteredKey(dir.Path(), data, "alice");
    }

    void Serve(const std::map<std::string, std::optional<std::string>>& env) {
        server = std::make_unique<testing::ServerProcess>(testing::Binary(),
                                                          testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        sshPort = std::stoi(server->Env("SSH_PORT"));
    }

    testing::TempDir dir;
    std::string data, bare, head, key;
    std::map<std::string, std::optional<std::string>> serverEnv;
    std::unique_ptr<testing::ServerProcess> server;
    int sshPort = 0;
};

// Six downloads of the large file from one address that never read share one git and one copy
// on disk; git ends while they hang on, a reader from elsewhere gets the file whole meanwhile,
// and the copy goes once they have all left.
TEST_F(SpooledFetches, RawDownloadsThatNeverReadShareOneCopyAndHoldNoGit) {
    Start();
    const pid_t pid = server->Pid();
    const std::string request =
        "GET /big/raw/main/huge.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    int mostGits = 0;
    std::vector<int> stalled;
    for (int i = 0; i < 6; ++i) {
        const int fd = testing::ConnectFrom("127.0.0.3", server->Port(), 4096);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        stalled.push_back(fd);
        mostGits = std::max(mostGits, testing::Running(pid, kBlobGit));
    }
    const auto asked = Clock::now();
    ASSERT_TRUE(testing::WaitUntil("every download answering", 30s, [&] {
        mostGits = std::max(mostGits, testing::Running(pid, kBlobGit));
        return testing::OpenConnections(pid, server->Port()) == 6 &&
               testing::Running(pid, kBlobGit) == 0 &&
               testing::SpoolBytes(pid, data) >= kHuge;
    }));
    std::printf("no git %.2f s after the downloads asked, %lld bytes spooled\n",
                std::chrono::duration<double>(Clock::now() - asked).count(),
                static_cast<long long>(testing::SpoolBytes(pid, data)));
    EXPECT_LE(mostGits, 1) << "a git for each download";
    EXPECT_LE(testing::SpoolBytes(pid, data), kHuge + (1 << 20)) << "a copy for each download";
    EXPECT_EQ(testing::OpenConnections(pid, server->Port()), 6) << "the stalled clients went";

    // Another client reads it whole, from the spool or from a git of its own, and a range.
    const std::string whole = dir / "whole.bin";
    auto fetched = testing::RunProcess(
        {"curl", "-sf", "-o", whole, server->URL("/big/raw/main/huge.bin")});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(testing::ReadFile(whole), testing::Git({"cat-file", "blob", "main:huge.bin"}, bare).out);
    auto range = testing::RunProcess(
        {"curl", "-sf", "-r", "5000000-5000009", server->URL("/big/raw/main/huge.bin")});
    EXPECT_EQ(range.out, testing::ReadFile(whole).substr(5000000, 10));

    for (int fd : stalled) ::close(fd);
    EXPECT_TRUE(testing::WaitUntil("the spool gone with its readers", 30s,
                                   [&] { return testing::SpoolBytes(pid, data) == 0; }));
}

// The bytes of a data directory's files, every directory under it walked.
int64_t DiskBytes(const std::string& dir) {
    int64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) bytes += int64_t(info.st_blocks) * 512;
    }
    return bytes;
}

// A server killed while a spool holds a blob its client never reads leaves nothing of it
// behind: the spool's file never had a name, so after the restart the data directory holds no
// more than before the download and no spool is open.
TEST_F(SpooledFetches, AServerKilledWhileSpoolingLeavesNoSpoolBytes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const int64_t before = DiskBytes(data);
    const int fd = testing::ConnectFrom("127.0.0.3", server->Port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /big/raw/main/huge.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(testing::WaitUntil("the blob spooled", 30s, [&] {
        return testing::SpoolBytes(server->Pid(), data) >= kHuge;
    }));
    EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
    ::close(fd);
    ASSERT_NO_FATAL_FAILURE(Serve(serverEnv));
    EXPECT_EQ(testing::SpoolBytes(server->Pid(), data), 0);
    EXPECT_LT(DiskBytes(data), before + kHuge / 2) << "the spool's bytes are still on disk";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("spool-")) << entry.path();
    }
}

// A client whose input ends before its request does gets git's own end: the session closes
// with git's status instead of waiting for the idle timeout.
TEST_F(SpooledFetches, AnSshInputThatEndsEndsTheSessionWithGitsStatus) {
    Start();
    const struct {
        const char* name;
        std::string input;
    } cases[] = {{"two digits", "00"},
                 {"a lone line feed", "\n"},
                 {"the length digits alone", "0009"},
                 {"half a line", "0009do"},
                 {"a want and its flush, no done", "0032want " + head + "\n0000"}};
    for (const auto& c : cases) {
        auto args = e2e::SshOptions(key, sshPort);
        args.insert(args.begin(), "ssh");
        args.insert(args.end(), {"git@127.0.0.1", "git-upload-pack 'big'"});
        const auto start = Clock::now();
        testing::ProcessOptions options;
        options.input = c.input;
        auto ended = testing::RunProcess(args, options);
        std::printf("%s: ended %.2f s after it was sent, status %d\n", c.name,
                    std::chrono::duration<double>(Clock::now() - start).count(), ended.status);
        EXPECT_EQ(ended.status, 128) << c.name << ": " << ended.err;
        EXPECT_NE(ended.out.find("0000"), std::string::npos) << c.name << ": no advertisement";
    }
}

}  // namespace
}  // namespace vq
