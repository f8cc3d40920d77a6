// A push over a slow link, scaled down: the web server in this process with a body timeout of
// one second, and the real git client behind a proxy that passes its requests on at a steady
// trickle, so the push lasts several times that timeout while no gap comes near it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/random.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "http/server.hpp"
#include "support/git.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "web/server.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::MustGit;
using testing::RunProcess;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Passes each connection on to `target`: answers at once, requests at `bytesPerSecond` in
// slices of a few milliseconds.
class TrickleProxy {
public:
    TrickleProxy(int target, size_t bytesPerSecond) : target_(target), rate_(bytesPerSecond) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { accept(); });
    }
    ~TrickleProxy() {
        stop_ = true;
        accepting_.join();
        ::close(listener_);
        std::lock_guard lock(mu_);
        for (auto& pump : pumps_) pump.join();
    }
    int Port() const { return port_; }

private:
    void accept() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = connectTo(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            // Each side owns its read end; the last of the pair to finish closes both.
            auto left = std::make_shared<std::atomic<int>>(2);
            auto done = [client, server, left] {
                if (--*left == 0) {
                    ::close(client);
                    ::close(server);
                }
            };
            std::lock_guard lock(mu_);
            pumps_.emplace_back([=, this] {
                pump(client, server, rate_);
                done();
            });
            pumps_.emplace_back([=, this] {
                pump(server, client, 0);
                done();
            });
        }
    }

    // Copies until `from` ends, then ends the writing side of `to`; `rate` 0 is unlimited.
    void pump(int from, int to, size_t rate) {
        constexpr auto kSlice = 20ms;
        const size_t slice = rate == 0 ? 64 * 1024 : std::max<size_t>(1, rate / 50);
        std::vector<char> buffer(slice);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t put = ::send(to, buffer.data() + done, n - done, MSG_NOSIGNAL);
                if (put <= 0) return;
                done += put;
            }
            if (rate != 0) {
                next += kSlice;
                std::this_thread::sleep_until(next);
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    int target_;
    size_t rate_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
};

// A push trickled for several body timeouts succeeds whole, while a request body that stops
// is ended (the sign-in form it was to carry is refused) and other clients are answered
// throughout.
TEST(SlowPush, AMovingPushOutlastsTheBodyTimeoutAndAStalledBodyDoesNot) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data).status, 0);
    const std::string bare = data + "/repos/project.git";
    MustGit({"init", "-q", "--bare", "--initial-branch=main", bare});
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    config::Config cfg = std::move(*loaded);
    cfg.DataDir = data;
    cfg.RateLimitDisabled = true;
    auto opened = db::Open(cfg.DBPath());
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& db = **opened;
    ASSERT_TRUE(db.CreateRepo(Context::Background(), "project", std::nullopt, false, "main",
                              db::NowISO()));
    auto git = gitcmd::New(cfg);
    web::Server web(cfg, db, *git);
    constexpr auto kBodyTimeout = 1s;
    http::Server server({.addr = "127.0.0.1:0", .handler = web.Router(),
                         .bodyTimeout = kBodyTimeout});
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });

    // Random bytes, so the pack is as large as the file: 1 MiB at 256 KiB/s, about 4 s.
    const std::string work = dir / "work";
    MustGit({"init", "-q", "--initial-branch=main", work});
    std::string payload(1 << 20, '\0');
    FillRandom(payload.data(), payload.size());
    testing::CommitFiles(work, {{"payload.bin", payload}}, "large");
    TrickleProxy proxy(server.Port(), 256 * 1024);

    // A request body that stops after one byte; the read below gives up long after the
    // server should have answered.
    const int stalled = connectTo(server.Port());
    const timeval giveUp{60, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &giveUp, sizeof giveUp);
    const std::string head =
        "POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 100\r\n\r\nx";
    ASSERT_EQ(::send(stalled, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));

    std::atomic<bool> pushing = true;
    int healthChecks = 0, healthFailures = 0;
    std::thread asking([&] {
        do {
            auto health = testing::Curl({"-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                         "30", "http://127.0.0.1:" +
                                                   std::to_string(server.Port()) + "/health"});
            ++healthChecks;
            if (health.out != "200") ++healthFailures;
            std::this_thread::sleep_for(200ms);
        } while (pushing);
    });
    const auto started = std::chrono::steady_clock::now();
    auto pushed = testing::Git(
        {"push", "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(proxy.Port()) +
                     "/project",
         "main"},
        work);
    const auto took = std::chrono::steady_clock::now() - started;
    pushing = false;
    asking.join();

    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_GT(took, 3 * kBodyTimeout) << "the trickle was not slow enough to show anything";
    EXPECT_EQ(MustGit({"-C", bare, "rev-parse", "main"}), MustGit({"-C", work, "rev-parse", "main"}));
    EXPECT_EQ(RunProcess({"git", "-C", bare, "fsck", "--full"}).status, 0);
    EXPECT_GE(healthChecks, 1);
    EXPECT_EQ(healthFailures, 0);

    // Ended by the server: refused and closed, not left waiting for the rest.
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stalled, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    ::close(stalled);
    EXPECT_EQ(n, 0) << "still open";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;

    ASSERT_TRUE(server.Shutdown(Context::Background()));
    serving.join();
}

}  // namespace
}  // namespace vq
