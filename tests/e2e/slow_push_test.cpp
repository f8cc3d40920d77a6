// A push over a slow link, scaled down: the web server in this process with a body timeout of
// one second, and the real git client behind a proxy that passes its requests on at a steady
// trickle, so the push lasts several times that timeout while no gap comes near it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "support/trickle_proxy.hpp"
#include "web/server.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::MustGit;
using testing::RunProcess;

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
    ASSERT_TRUE(
        db.CreateRepo(Context::Background(), "project", std::nullopt, false, "main", db::NowISO()));
    auto git = gitcmd::New(cfg);
    web::Server web(cfg, db, *git);
    constexpr auto kBodyTimeout = 1s;
    http::Server server(
        {.addr = "127.0.0.1:0", .handler = web.Router(), .bodyTimeout = kBodyTimeout});
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });

    // Random bytes, so the pack is as large as the file: 1 MiB at 256 KiB/s, about 4 s.
    const std::string work = dir / "work";
    MustGit({"init", "-q", "--initial-branch=main", work});
    std::string payload(1 << 20, '\0');
    FillRandom(payload.data(), payload.size());
    testing::CommitFiles(work, {{"payload.bin", payload}}, "large");
    testing::TrickleProxy proxy(server.Port(), 256 * 1024);

    // A request body that stops after one byte; the read below gives up long after the
    // server should have answered.
    const int stalled = testing::ConnectFrom("127.0.0.1", server.Port());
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
            auto health =
                testing::Curl({"-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                               "http://127.0.0.1:" + std::to_string(server.Port()) + "/health"});
            ++healthChecks;
            if (health.out != "200") ++healthFailures;
            std::this_thread::sleep_for(200ms);
        } while (pushing);
    });
    const auto started = std::chrono::steady_clock::now();
    auto pushed = testing::Git(
        {"push",
         "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(proxy.Port()) + "/project",
         "main"},
        work);
    const auto took = std::chrono::steady_clock::now() - started;
    pushing = false;
    asking.join();

    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_GT(took, 3 * kBodyTimeout) << "the trickle was not slow enough to show anything";
    EXPECT_EQ(MustGit({"-C", bare, "rev-parse", "main"}),
              MustGit({"-C", work, "rev-parse", "main"}));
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
