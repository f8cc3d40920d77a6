// The real git client against the running binary over smart HTTP: the steps of an owner who
// creates the admin account, drops a repository on disk, starts the server, pushes and clones.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/watch.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using testing::Git;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

class GitOverHTTP : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        ASSERT_EQ(
            Git({"init", "-q", "--bare", "--initial-branch=main", data + "/repos/project.git"})
                .status,
            0);
    }

    // The public repository "project" with one commit of `file` holding `content`; its id.
    std::string publicProject(const std::string& file, const std::string& content) {
        auto made = RunProcess({"sqlite3", data + "/vellumquire.db",
                                "INSERT INTO repositories (name, is_private, created_at) VALUES "
                                "('project', 0, 'x')"});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string work = dir / "work";
        EXPECT_EQ(Git({"init", "-q", "--initial-branch=main", work}).status, 0);
        testing::WriteFile(work + "/" + file, content);
        EXPECT_EQ(Git({"add", "."}, work).status, 0);
        EXPECT_EQ(Git({"commit", "-q", "-m", "data"}, work).status, 0);
        EXPECT_EQ(Git({"push", "-q", data + "/repos/project.git", "main"}, work).status, 0);
        return testing::MustGit({"rev-parse", "HEAD"}, work);
    }

    std::string url(const ServerProcess& server, const std::string& userinfo,
                    const std::string& path) {
        return "http://" + userinfo + "127.0.0.1:" + std::to_string(server.Port()) + path;
    }

    TempDir dir;
    std::string data;
};

TEST_F(GitOverHTTP, AdminPushesAndOthersCloneOnlyWhatTheyMaySee) {
    // Every authenticated request spends one unit of a ten-a-minute budget; this test makes more.
    ServerProcess server(
        testing::Binary(),
        {.env = {{"DATA_DIR", data}, {"MAX_UPLOAD_BYTES", "65536"}, {"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(server.Ready()) << server.Err();

    // A commit larger than the body limit, pushed in chunks.
    const std::string work = dir / "work";
    ASSERT_EQ(Git({"init", "-q", "--initial-branch=main", work}).status, 0);
    std::string big;
    for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919) + "\n";
    testing::WriteFile(work + "/big.txt", big);
    ASSERT_EQ(Git({"add", "."}, work).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "first"}, work).status, 0);

    auto anonymous = Git({"push", url(server, "", "/project.git"), "main"}, work);
    EXPECT_NE(anonymous.status, 0);
    auto wrong = Git({"push", url(server, "admin:nope@", "/project"), "main"}, work);
    EXPECT_NE(wrong.status, 0);
    auto pushed = Git({"-c", "http.postBuffer=16384", "push",
                       url(server, "admin:s3cret%20pass@", "/project"), "main"},
                      work);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    // Scanned repositories are private: the admin clones, nobody else sees it.
    auto theirs = Git({"clone", "-q", url(server, "", "/project.git"), dir / "anon"});
    EXPECT_NE(theirs.status, 0);
    for (const char* version : {"0", "2"}) {
        std::string target = dir / ("clone-v" + std::string(version));
        auto cloned = Git({"-c", std::string("protocol.version=") + version, "clone", "-q",
                           url(server, "admin:s3cret%20pass@", "/project"), target});
        ASSERT_EQ(cloned.status, 0) << cloned.err << server.Err();
        EXPECT_EQ(testing::ReadFile(target + "/big.txt"), big);
    }
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// Two million "have" lines, 100 MB that gzip sends in some hundred kilobytes: git once read
// all of such a body (66 million lines: 2.3 GB and three minutes of a core, going on for a
// minute after the client had left). The body limit counts the bytes as they are inflated,
// and the fetch is refused there with its git ended.
TEST_F(GitOverHTTP, AGzipHaveBombIsRefusedAtTheBodyLimit) {
    const std::string want = publicProject("a.txt", "a\n");
    ASSERT_FALSE(HasFailure());

    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    testing::ServerWatch watch(server);
    for (int version : {0, 2}) {
        SCOPED_TRACE(version);
        const std::string bomb = dir / "bomb.gz";
        testing::WriteFile(bomb, testing::HaveBomb(version, want, 2000000));
        auto answer = testing::Fetch(
            {"-H", "Content-Encoding: gzip", "-H", fmt::format("Git-Protocol: version={}", version),
             "-H", "Content-Type: application/x-git-upload-pack-request", "--data-binary",
             "@" + bomb, server.URL("/project/git-upload-pack")});
        EXPECT_EQ(answer.status, 413) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.body, "Request Entity Too Large\n");
        // The answer comes once git has ended.
        EXPECT_TRUE(testing::Children(server.Pid()).empty());
    }
    watch.Stop();
    watch.Expect("have-bombs", 120 * 1024);
}

TEST_F(GitOverHTTP, ATerminateSignalDuringACloneEndsCleanly) {
    // Enough history that the clone is still running when the signal arrives.
    std::string blob(8 << 20, 'x');
    for (size_t i = 0; i < blob.size(); i += 7) blob[i] = static_cast<char>('a' + (i * 31 % 26));
    publicProject("data.bin", blob);
    ASSERT_FALSE(HasFailure());

    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    std::thread cloner([&] { Git({"clone", "-q", url(server, "", "/project"), dir / "clone"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto started = std::chrono::steady_clock::now();
    int status = server.Stop(SIGTERM);
    cloner.join();
    EXPECT_EQ(status, 0) << server.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
}

// A fetch takes its place once its negotiation is in, and only while its git runs: clients
// trickling theirs, from enough networks to fill every place, hold neither a place nor a git,
// and a client that stops reading its pack holds neither once the pack is spooled.
TEST_F(GitOverHTTP, AFetchHoldsAPlaceOnlyOnceItsNegotiationIsIn) {
    // Incompressible, so that a client that reads nothing keeps git writing.
    std::string blob(8 << 20, '\0');
    uint32_t state = 1;
    for (char& c : blob) c = static_cast<char>((state = state * 1664525 + 1013904223) >> 24);
    const std::string want = publicProject("data.bin", blob);
    ASSERT_FALSE(HasFailure());
    // A window no run of this test reaches: the reader that stops is never cut.
    ServerProcess server(testing::Binary(),
                         {.env = {{"DATA_DIR", data}, {"VQ_SEND_FLOOR", "4096/600000"}}});
    ASSERT_TRUE(server.Ready()) << server.Err();

    const auto fetch = [&](const std::string& from, const std::string& body, size_t declared,
                           int receiveBuffer = 0) {
        const int fd = testing::ConnectFrom(from, server.Port(), receiveBuffer);
        const std::string request =
            "POST /project/git-upload-pack HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
            "Content-Type: application/x-git-upload-pack-request\r\nContent-Length: " +
            std::to_string(declared) + "\r\n\r\n" + body;
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        return fd;
    };
    // Each keeps its body above the rate floor, as a slow link would.
    std::vector<int> trickling;
    for (int i = 0; i < 8; ++i) {
        trickling.push_back(fetch(fmt::format("127.0.{}.2", 1 + i),
                                  fmt::format("0032want {}\n0000", want), 1 << 20));
        ASSERT_GE(trickling.back(), 0);
    }
    // Stopped and joined however the test ends.
    std::jthread trickle([&](const std::stop_token& stop) {
        const std::string haves = [] {
            std::string lines;
            for (int i = 0; i < 20; ++i) lines += "0032have " + std::string(40, '1') + "\n";
            return lines;
        }();
        while (!stop.stop_requested()) {
            for (int fd : trickling) (void)::send(fd, haves.data(), haves.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    auto cloned = Git({"clone", "-q", url(server, "", "/project"), dir / "clone"});
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(testing::Running(server.Pid(), "upload-pack"), 0);

    // The place lasts while git builds the pack, not while the client reads it: a client that
    // reads none of its pack holds no git once the pack is spooled, and its own next fetch is
    // answered whole meanwhile. Its spool goes with it.
    const pid_t pid = server.Pid();
    const std::string whole = fmt::format("0032want {}\n00000009done\n", want);
    const int holding = fetch("127.0.9.2", whole, whole.size(), 4096);
    ASSERT_GE(holding, 0);
    ASSERT_TRUE(testing::WaitUntil("the stalled fetch's pack spooled and its git ended", 60s, [&] {
        return testing::SpoolBytes(pid, data) >= int64_t(6 << 20) &&
               testing::Running(pid, "upload-pack") == 0;
    }));
    const int next = fetch("127.0.9.2", whole, whole.size());
    ASSERT_GE(next, 0);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(next, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(next);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_GT(answer.size(), blob.size()) << "no whole pack";
    ::close(holding);
    EXPECT_TRUE(testing::WaitUntil("the spool gone with its client", 30s,
                                   [&] { return testing::SpoolBytes(pid, data) == 0; }));
    trickle.request_stop();
    trickle.join();
    for (int fd : trickling) ::close(fd);
}

}  // namespace
}  // namespace vq
