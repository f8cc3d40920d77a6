// Costly pages under load, through the running binary: what the server holds for the pages its
// readers have not yet taken is bounded per client, however many connections one address opens,
// while other clients' pages and the administrator's sign-in are answered; and every page
// asked for is still sent whole.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/watch.hpp"

namespace vq {
namespace {

using testing::CookieClient;
using ::testing::HasSubstr;
using testing::MustGit;
using testing::ServerProcess;
using testing::TempDir;

// What one client's pages may hold for its readers at once.
constexpr int64_t kClientRoom = 16 << 20;

// A commit adding `files` files of `lines` lines each, made by fast-import on main.
std::string wideCommit(int files, int lines) {
    std::string in = "commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\n"
                     "data 4\nwide\n";
    for (int f = 0; f < files; ++f) {
        std::string content;
        for (int l = 0; l < lines; ++l)
            content += fmt::format("line {:04} of file {:03}: words to fill the row\n", l, f);
        in += fmt::format("M 100644 inline src/f{:03}.txt\ndata {}\n{}\n", f, content.size(),
                          content);
    }
    return in + "\n";
}

// Whether the socket has bytes to read now.
bool readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
}

class PageLoads : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        const std::string repo = data + "/repos/proj.git";
        MustGit({"init", "-q", "--bare", "--initial-branch=main", repo});
        MustGit({"-C", repo, "fast-import", "--quiet"}, "", {}, wideCommit(200, 400));
        commit = MustGit({"-C", repo, "rev-parse", "main"});
        auto made = testing::RunProcess(
            {"sqlite3", data + "/vellumquire.db",
             "INSERT INTO repositories (name, is_private, created_at) "
             "VALUES ('proj', 0, '2026-01-01T00:00:00.000Z')"});
        ASSERT_EQ(made.status, 0) << made.err;
        server = std::make_unique<ServerProcess>(testing::Binary(),
                                                 testing::ServeOptions{.env = {{"DATA_DIR", data}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
    }

    TempDir dir;
    std::string data, commit;
    std::unique_ptr<ServerProcess> server;
};

// Readers from one address that take nothing hold at most their client's room of built pages:
// the rest of their requests wait to be built, while another address's page and sign-in are
// answered. Once they read, every one gets its whole page.
TEST_F(PageLoads, SlowReadersOfOneAddressHoldTheirRoomAndOthersAreAnswered) {
    const std::string path = "/proj/commit/" + commit;
    const auto whole = CookieClient(server->URL("")).Get(path);
    ASSERT_EQ(whole.status, 200);
    const auto pageBytes = static_cast<int64_t>(whole.body.size());
    ASSERT_GT(pageBytes, 2 << 20) << "the page must outweigh the sockets' buffers";

    testing::ServerWatch watch(*server);
    constexpr int kReaders = 24;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
        // A small window and small segments: what the reader leaves untaken stays with the server.
        const int fd = testing::ConnectFrom("127.0.3.1", server->Port(), 4096, 1024);
        ASSERT_GE(fd, 0);
        readers.push_back(fd);
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
    }
    auto started = [&] {
        int64_t n = 0;
        for (int fd : readers) n += readable(fd) ? 1 : 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (started() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(started(), 0);

    CookieClient other(server->URL(""));
    EXPECT_EQ(other.Get("/proj/issues", {"--interface", "127.0.4.1"}).status, 200);
    EXPECT_EQ(other.Get("/proj/tree/main/src", {"--interface", "127.0.4.1"}).status, 200);
    EXPECT_EQ(CookieClient(server->URL(""))
                  .Post("/login",
                        {{"username", "admin"}, {"password", testing::kAdminPassword}},
                        {"--interface", "127.0.5.1"})
                  .status,
              302);
    EXPECT_LE(started() * pageBytes, kClientRoom + pageBytes)
        << started() << " pages of " << pageBytes << " bytes built for one address";

    // Read at last, every request is answered whole.
    std::vector<std::string> answers(readers.size());
    std::vector<bool> ended(readers.size(), false);
    size_t open = readers.size();
    char buffer[1 << 16];
    while (open > 0 && std::chrono::steady_clock::now() < deadline + std::chrono::minutes(2)) {
        std::vector<pollfd> waits;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!ended[i]) waits.push_back({.fd = readers[i], .events = POLLIN, .revents = 0});
        }
        ::poll(waits.data(), waits.size(), 1000);
        for (size_t i = 0; i < readers.size(); ++i) {
            if (ended[i] || !readable(readers[i])) continue;
            const ssize_t n = ::read(readers[i], buffer, sizeof buffer);
            if (n > 0) {
                answers[i].append(buffer, static_cast<size_t>(n));
            } else {
                ended[i] = true;
                --open;
            }
        }
    }
    for (int fd : readers) ::close(fd);
    watch.Stop();
    watch.Expect("slow readers of one address");
    for (const auto& answer : answers) {
        EXPECT_THAT(answer.substr(0, 15), HasSubstr("HTTP/1.1 200"));
        EXPECT_GE(static_cast<int64_t>(answer.size()), pageBytes);
        EXPECT_TRUE(answer.ends_with("0\r\n\r\n")) << "a page cut short";
    }
}

}  // namespace
}  // namespace vq
