// Wrong passwords sent at once from many addresses, each within its own budget, while the
// administrator signs in from another: the web server in this process, so that the password
// derivations can be counted, with real sockets from loopback addresses of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "http/server.hpp"
#include "password/password.hpp"
#include "support/git.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "web/server.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket from loopback address `source` with `request` sent, or -1.
int sendFrom(const std::string& source, int port, const std::string& request) {
    const int fd = testing::ConnectFrom(source, port);
    if (fd < 0) return -1;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The answers of every socket, read until each peer closes or `deadline` passes.
std::vector<std::string> answers(const std::vector<int>& fds, Clock::time_point deadline) {
    std::vector<std::string> out(fds.size());
    std::vector<bool> open(fds.size(), true);
    for (size_t left = fds.size(); left > 0 && Clock::now() < deadline;) {
        std::vector<pollfd> ready;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (open[i]) ready.push_back({fds[i], POLLIN, 0});
        }
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (const auto& p : ready) {
            if (p.revents == 0) continue;
            const size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
            char buffer[8192];
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                out[i].append(buffer, static_cast<size_t>(n));
            } else {
                open[i] = false;
                --left;
            }
        }
    }
    return out;
}

std::string formPost(const std::string& password) {
    const std::string body = "username=admin&password=" + password;
    return "POST /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string basicGet(const std::string& path, const std::string& password) {
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAuthorization: Basic " +
           base64::Encode("admin:" + password) + "\r\n\r\n";
}

TEST(SignInFlood, TheAdministratorIsNotQueuedBehindFailedSignIns) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data).status, 0);
    testing::MustGit(
        {"init", "-q", "--bare", "--initial-branch=main", data + "/repos/project.git"});
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    config::Config cfg = std::move(*loaded);
    cfg.DataDir = data;
    cfg.RateLimitDisabled = false;
    auto opened = db::Open(cfg.DBPath());
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& db = **opened;
    ASSERT_TRUE(
        db.CreateRepo(Context::Background(), "project", std::nullopt, true, "main", db::NowISO()));
    // The administrator's password at its full cost, so that every wrong guess costs one.
    auto admin = db.UserByName(Context::Background(), "admin");
    ASSERT_TRUE(admin && *admin);
    auto hash = password::HashPassword(testing::kAdminPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(db.SetPasswordHash(Context::Background(), (*admin)->ID, *hash));

    auto git = gitcmd::New(cfg);
    web::Server web(cfg, db, *git);
    http::Server server({.addr = "127.0.0.1:0", .handler = web.Router()});
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });
    const int port = server.Port();

    const auto cpuSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double cpuBefore = cpuSeconds();
    const auto floodStarted = Clock::now();
    std::atomic<int> derivations = 0;
    password::testing::SetDerivationHook([&] { ++derivations; });

    // Sixteen addresses, ten guesses each (their whole budget for the minute), through the
    // sign-in form, git's and the registry's Basic authentication.
    std::vector<int> flood;
    for (int a = 0; a < 16; ++a) {
        const std::string source = "127.0.0." + std::to_string(20 + a);
        for (int i = 0; i < 10; ++i) {
            const std::string guess = "wrong-" + std::to_string(a) + "-" + std::to_string(i);
            const std::string request =
                a % 4 == 1   ? basicGet("/project/info/refs?service=git-upload-pack", guess)
                : a % 4 == 3 ? basicGet("/v2/", guess)
                             : formPost(guess);
            const int fd = sendFrom(source, port, request);
            ASSERT_GE(fd, 0);
            flood.push_back(fd);
        }
    }
    // Once the flood is under way, the administrator signs in from an address of his own.
    const auto underWay = Clock::now() + 30s;
    while (derivations < 4 && Clock::now() < underWay) std::this_thread::sleep_for(5ms);
    const int before = derivations;
    const auto started = Clock::now();
    const int mine = sendFrom("127.0.0.1", port, formPost(testing::kAdminPassword));
    ASSERT_GE(mine, 0);
    const auto answer = answers({mine}, Clock::now() + 60s).front();
    const auto took = Clock::now() - started;
    const int meanwhile = derivations - before;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 ")) << answer;
    EXPECT_NE(answer.find("Set-Cookie: session="), std::string::npos) << answer;

    std::map<std::string, int> statuses;
    for (const auto& flooded : answers(flood, Clock::now() + 120s)) {
        ++statuses[flooded.substr(0, flooded.find("\r\n"))];
    }
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf(
        "administrator answered in %lld ms, %d derivations started meanwhile; flood over in "
        "%lld ms, %d derivations, %.1f CPU-s\n",
        ms(took), meanwhile, ms(Clock::now() - floodStarted), derivations.load(),
        cpuSeconds() - cpuBefore);
    for (const auto& [status, count] : statuses) std::printf("  %d x %s\n", count, status.c_str());
    EXPECT_EQ(statuses.count(""), 0u) << "every guess is answered";
    // Counted, not timed: the administrator's check waits for none of the flood's, which run
    // one at a time beside it (queued behind them, it saw over a hundred start).
    EXPECT_LE(meanwhile, 8);
    // Each address's first two failures are its own, then the account's ten a minute: the
    // rest is refused before any derivation.
    EXPECT_LE(derivations, 16 * 2 + 10 + 1);

    password::testing::SetDerivationHook(nullptr);
    for (int fd : flood) ::close(fd);
    ::close(mine);
    ASSERT_TRUE(server.Shutdown(Context::Background()));
    serving.join();
}

}  // namespace
}  // namespace vq
