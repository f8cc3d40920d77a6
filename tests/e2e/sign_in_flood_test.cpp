// Wrong passwords for the administrator's account from many addresses, each within its own
// budget, while the administrator signs in from another: the web server in this process, so
// that the password derivations can be counted, with real sockets from loopback addresses of
// their own (and IPv6 networks named by a trusted proxy's X-Forwarded-For).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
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
#include "util/cache.hpp"
#include "web/basic_auth.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

int statusOf(const std::string& answer) {
    return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// The three ways in that check the administrator's password.
enum class Channel { form, git, registry };

const char* nameOf(Channel channel) {
    return channel == Channel::form ? "form" : channel == Channel::git ? "git" : "registry";
}

// What the administrator's correct password gets; a wrong or turned-away one gets another
// answer (the registry treats a refused check as no credentials: 401).
int signedIn(Channel channel) {
    return channel == Channel::form ? 302 : 200;
}

// A request with `password` for "admin"; `forwardedFor` names the client through the trusted
// proxy when not empty.
std::string request(Channel channel, const std::string& password,
                    const std::string& forwardedFor = "", const std::string& account = "admin") {
    const std::string forwarded =
        forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n";
    if (channel == Channel::form) {
        const std::string body = "username=" + account + "&password=" + password;
        return "POST /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + forwarded +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const std::string path =
        channel == Channel::git ? "/project/info/refs?service=git-upload-pack" : "/v2/";
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + forwarded +
           "Authorization: Basic " + base64::Encode(account + ":" + password) + "\r\n\r\n";
}

std::string loopback(int third, int fourth) {
    return "127.0." + std::to_string(third) + "." + std::to_string(fourth);
}

class SignInFlood : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = dir_ / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        testing::MustGit(
            {"init", "-q", "--bare", "--initial-branch=main", data + "/repos/project.git"});
        auto loaded = config::Load();
        ASSERT_TRUE(loaded) << loaded.error().Message();
        cfg_ = std::move(*loaded);
        cfg_.DataDir = data;
        cfg_.RateLimitDisabled = false;
        cfg_.TrustedProxy = true;  // requests without X-Forwarded-For are keyed by their peer
        auto opened = db::Open(cfg_.DBPath());
        ASSERT_TRUE(opened) << opened.error().Message();
        db_ = std::move(*opened);
        ASSERT_TRUE(db_->CreateRepo(Context::Background(), "project", std::nullopt, true, "main",
                                    db::NowISO()));
        // The administrator's password at its full cost, so that every wrong guess costs one.
        auto admin = db_->UserByName(Context::Background(), "admin");
        ASSERT_TRUE(admin && *admin);
        auto hash = password::HashPassword(testing::kAdminPassword);
        ASSERT_TRUE(hash);
        ASSERT_TRUE(db_->SetPasswordHash(Context::Background(), (*admin)->ID, *hash));

        git_ = gitcmd::New(cfg_);
        web_ = std::make_unique<web::Server>(cfg_, *db_, *git_);
        // The thread that serves the administrator's request, so that his derivation can be
        // told from the flood's.
        http::Handler router = web_->Router();
        http::Handler noting = [this, router](http::ResponseWriter& w, http::Request& r) {
            {
                std::lock_guard lock(mu_);
                if (!probe_.empty() && r.remoteAddr.starts_with(probe_ + ":")) {
                    probeThread_ = std::this_thread::get_id();
                    probeArrived_ = derivations_;
                }
            }
            router(w, r);
        };
        server_ = std::make_unique<http::Server>(
            http::ServerOptions{.addr = "127.0.0.1:0",
                                .handler = noting,
                                .requestClient = web::requestClients(cfg_)});
        ASSERT_TRUE(server_->Listen());
        serving_ = std::thread([this] { (void)server_->Serve(); });
        port_ = server_->Port();
        password::testing::SetDerivationHook([this] {
            const int started = ++derivations_;
            std::lock_guard lock(mu_);
            if (probeStarted_ == 0 && std::this_thread::get_id() == probeThread_) {
                probeStarted_ = started;
            }
        });
    }

    void TearDown() override {
        stopGuessers();
        password::testing::SetDerivationHook(nullptr);
        web::basicAuthCache.SetClock({});
        web::signInGate.SetClock({});
        if (server_) {
            EXPECT_TRUE(server_->Shutdown(Context::Background()));
            serving_.join();
        }
    }

    // One request from loopback address `source`; its answer, empty when none came in time.
    std::string exchange(const std::string& source, const std::string& request) const {
        const int fd = sendFrom(source, port_, request);
        if (fd < 0) return "";
        std::string answer = answers({fd}, vq::testing::Deadline(60s).At()).front();
        ::close(fd);
        return answer;
    }

    struct SignIn {
        int status;
        int ahead;      // derivations that started after it reached the server and before its own
        int meanwhile;  // derivations started before its answer, besides its own
        long long ms;
    };
    // The administrator's correct password through `channel` from `source`.
    SignIn signIn(Channel channel, const std::string& source) {
        // Git's and the registry's successes are remembered for minutes: forget them, so that
        // this check meets the flood.
        if (channel != Channel::form) {
            cacheShift_ += 10min;
            web::basicAuthCache.SetClock(
                [shift = cacheShift_] { return util::CacheNow() + shift; });
        }
        {
            std::lock_guard lock(mu_);
            probe_ = source;
            probeThread_ = {};
            probeStarted_ = 0;
            probeArrived_ = -1;
        }
        const int before = derivations_;
        const auto started = Clock::now();
        const int status = statusOf(exchange(source, request(channel, testing::kAdminPassword)));
        const auto took = ms(Clock::now() - started);
        std::lock_guard lock(mu_);
        probe_.clear();
        // Counted from when the request reached the server: what came before it on the way in
        // (connecting, being accepted, its head read) is no queue of the sign-in's own.
        const int arrived = probeArrived_ >= 0 ? probeArrived_ : before;
        const int ahead = probeStarted_ > 0 ? probeStarted_ - arrived - 1 : derivations_ - arrived;
        return {status, ahead, derivations_ - before - (probeStarted_ > 0 ? 1 : 0), took};
    }

    // Wrong passwords for "admin" from `source` (or the client `forwardedFor` names), each
    // sent once the one before was answered, as a guessing tool sends them, `pause` apart,
    // until `count` were sent or the guessing stops; through `channel`, or each channel in
    // turn when `rotate` is set (each has a budget per address of its own).
    void guess(std::string source, std::string forwardedFor, Channel first, int count,
               std::chrono::milliseconds pause = 0ms, bool rotate = false) {
        const size_t index = guessers_.size();
        guessers_.emplace_back([=, this] {
            for (int i = 0; i < count && !stop_; ++i) {
                const auto channel =
                    rotate ? static_cast<Channel>((static_cast<int>(first) + i) % 3) : first;
                const std::string answer = exchange(
                    source, request(channel, "wrong-" + source + forwardedFor + std::to_string(i),
                                    forwardedFor));
                {
                    std::lock_guard lock(mu_);
                    ++statuses_[std::string(nameOf(channel)) + " " +
                                std::to_string(statusOf(answer))];
                }
                ++answered_;
                ++answeredBy_[index];
                if (pause > 0ms) std::this_thread::sleep_for(pause);
            }
        });
    }
    // Ends the guessing once each guesser's current guess is answered.
    void stopGuessers() {
        stop_ = true;
        for (auto& t : guessers_) t.join();
        guessers_.clear();
        stop_ = false;
    }
    // Waits (a bounded time) until `count` guesses were answered.
    void awaitAnswered(int count) const {
        const auto giveUp = vq::testing::Deadline(120s).At();
        while (answered_ < count && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }
    // Waits (a bounded time) until every guesser had another guess answered.
    void awaitEveryGuesser() const {
        std::vector<int> before;
        for (size_t i = 0; i < guessers_.size(); ++i) before.push_back(answeredBy_[i]);
        const auto giveUp = vq::testing::Deadline(120s).At();
        for (size_t i = 0; i < guessers_.size(); ++i) {
            while (answeredBy_[i] == before[i] && Clock::now() < giveUp) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Waits (a bounded time) until `count` derivations started.
    void awaitDerivations(int count) const {
        const auto giveUp = vq::testing::Deadline(120s).At();
        while (derivations_ < count && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }
    void printStatuses() {
        std::lock_guard lock(mu_);
        for (const auto& [status, count] : statuses_)
            std::printf("  %d x %s\n", count, status.c_str());
        statuses_.clear();
    }

    testing::TempDir dir_;
    config::Config cfg_;
    std::unique_ptr<db::DB> db_;
    std::unique_ptr<gitcmd::Git> git_;
    std::unique_ptr<web::Server> web_;
    std::unique_ptr<http::Server> server_;
    std::thread serving_;
    int port_ = 0;
    std::atomic<int> derivations_ = 0;
    std::atomic<int> answered_ = 0;
    std::array<std::atomic<int>, 64> answeredBy_{};
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> guessers_;
    std::mutex mu_;
    std::map<std::string, int> statuses_;
    std::string probe_;  // the address the administrator's request comes from
    std::thread::id probeThread_;
    int probeStarted_ = 0;   // the number of his derivation among all
    int probeArrived_ = -1;  // derivations started when his request reached the server
    util::CacheClock::duration cacheShift_{};
};

TEST_F(SignInFlood, TheAdministratorIsNotQueuedBehindGuessesSentAllAtOnce) {
    const auto cpuSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double cpuBefore = cpuSeconds();
    const auto floodStarted = Clock::now();

    // Sixteen addresses, ten guesses each (their whole budget for the minute), through the
    // sign-in form, git's and the registry's Basic authentication.
    std::vector<int> flood;
    for (int a = 0; a < 16; ++a) {
        const std::string source = loopback(0, 20 + a);
        const Channel channel = a % 4 == 1   ? Channel::git
                                : a % 4 == 3 ? Channel::registry
                                             : Channel::form;
        for (int i = 0; i < 10; ++i) {
            const std::string guess = "wrong-" + std::to_string(a) + "-" + std::to_string(i);
            const int fd = sendFrom(source, port_, request(channel, guess));
            ASSERT_GE(fd, 0);
            flood.push_back(fd);
        }
    }
    // Once the flood is under way, the administrator signs in from an address of his own.
    awaitDerivations(4);
    const SignIn mine = signIn(Channel::form, loopback(0, 1));
    EXPECT_EQ(mine.status, 302);

    std::map<std::string, int> statuses;
    for (const auto& flooded : answers(flood, vq::testing::Deadline(120s).At())) {
        ++statuses[flooded.substr(0, flooded.find("\r\n"))];
    }
    const auto floodTook = Clock::now() - floodStarted;
    std::printf(
        "administrator answered %d in %lld ms, %d derivations started before his, %d before his "
        "answer; flood over in %lld ms, %d derivations, %.1f CPU-s\n",
        mine.status, mine.ms, mine.ahead, mine.meanwhile, ms(floodTook), derivations_.load(),
        cpuSeconds() - cpuBefore);
    for (const auto& [status, count] : statuses) std::printf("  %d x %s\n", count, status.c_str());
    EXPECT_EQ(statuses.count(""), 0u) << "every guess is answered";
    // Counted, not timed: the administrator's check waits for none of the flood's, which run
    // one at a time beside it; only those that started before his request reached the gate
    // are ahead of it (queued behind them, it saw over a hundred start).
    EXPECT_LE(mine.ahead, 3);
    // Each address's first failure is its own, then the account's ten a minute: the rest is
    // refused before any derivation.
    const int windows = static_cast<int>(floodTook / 60s) + 1;
    EXPECT_LE(derivations_, 16 + 10 * windows + 1);
    for (int fd : flood) ::close(fd);
}

TEST_F(SignInFlood, TheAdministratorIsNotQueuedBehindGuessesSentOneAtATime) {
    // Two waves of sixteen clients, each sending ten guesses through each channel, one
    // after another: the second from addresses never seen before, half of them IPv6 networks
    // of one site.
    constexpr int guesses = 30;
    int fresh = 0;
    for (int wave = 0; wave < 2; ++wave) {
        answered_ = 0;
        for (int a = 0; a < 16; ++a) {
            const std::string source = loopback(1, 20 + 16 * wave + a);
            const std::string forwarded =
                wave == 1 && a % 2 == 1 ? "2001:db8:7:" + std::to_string(a) + "::1" : "";
            guess(source, forwarded, static_cast<Channel>(a % 3), guesses, 0ms, true);
        }
        // The administrator, from addresses never seen before, at several moments of the
        // wave: when its first guesses crowd the gate, and later; from a network of his own
        // through each channel, and from the flood's own network.
        for (const int moment : {8, 120, 300}) {
            awaitAnswered(moment);
            for (int probe = 0; probe < 4; ++probe) {
                const Channel channel = probe == 3 ? Channel::form : static_cast<Channel>(probe);
                const std::string source = loopback(probe == 3 ? 1 : 9, 100 + fresh++);
                const int underWay = 16 * guesses - answered_;
                const SignIn mine = signIn(channel, source);
                std::printf(
                    "wave %d, %3d guesses answered (%3d to come): %-8s from %-13s %d in %4lld "
                    "ms, %d derivations started before his, %d before his answer\n",
                    wave + 1, moment, underWay, nameOf(channel), source.c_str(), mine.status,
                    mine.ms, mine.ahead, mine.meanwhile);
                const std::string where = "wave " + std::to_string(wave + 1) + " at " +
                                          std::to_string(moment) + " through " + nameOf(channel) +
                                          " from " + source;
                if (probe == 3) {
                    // In the flood's own network every check of his account is paid from the
                    // budget the flood spends, as any other address's there: that is what caps
                    // guessing from new addresses. He is let in or turned away, never left
                    // hanging.
                    EXPECT_TRUE(mine.status == signedIn(channel) || mine.status == 429) << where;
                    continue;
                }
                EXPECT_EQ(mine.status, signedIn(channel)) << where;
                // Counted, not timed: only the checks that started before his request reached
                // the gate are ahead of it.
                EXPECT_LE(mine.ahead, 3) << where;
            }
        }
        stopGuessers();
        printStatuses();
    }
}

TEST_F(SignInFlood, AnAdministratorWhoMistypedGetsInAMinuteLaterWhileTheFloodGoesOn) {
    // Sixteen addresses post a wrong password every second, each channel in turn.
    for (int a = 0; a < 16; ++a) {
        guess(loopback(3, 20 + a), "", static_cast<Channel>(a % 3), 1000, 1000ms, true);
    }
    // Once each has tried a few times: past its own failure, paying from the account's
    // budget, which the flood spends.
    for (int i = 0; i < 3; ++i) awaitEveryGuesser();
    // From networks of their own, the administrator mistypes twice on each channel and then
    // types the right password: while the flood spends the account's budget, that may be
    // refused. (In the flood's own network every check of his account is paid from that
    // budget, as any other address's there.)
    const std::vector<std::pair<Channel, std::string>> typists = {
        {Channel::form, loopback(4, 150)},
        {Channel::git, loopback(5, 151)},
        {Channel::registry, loopback(6, 152)}};
    for (const auto& [channel, source] : typists) {
        for (int i = 0; i < 2; ++i) (void)exchange(source, request(channel, "mistyped"));
        const SignIn mine = signIn(channel, source);
        std::printf("mistyped twice, then %-8s %d in %4lld ms\n", nameOf(channel), mine.status,
                    mine.ms);
    }
    // A minute later (on the gate's clock), while the flood goes on: once each of its
    // clients has had another guess answered, every typist gets in at the first try.
    web::signInGate.SetClock([] { return Clock::now() + 61s; });
    awaitEveryGuesser();
    awaitEveryGuesser();
    for (const auto& [channel, source] : typists) {
        const SignIn mine = signIn(channel, source);
        std::printf(
            "a minute later:      %-8s %d in %4lld ms, %d derivations started before his, %d "
            "before his answer\n",
            nameOf(channel), mine.status, mine.ms, mine.ahead, mine.meanwhile);
        EXPECT_EQ(mine.status, signedIn(channel)) << nameOf(channel);
        EXPECT_LE(mine.ahead, 3) << nameOf(channel);
    }
    stopGuessers();
    printStatuses();
}

TEST_F(SignInFlood, OneTypoDoesNotKeepItsUserBehindGuessesForInventedAccounts) {
    // Six posters guess accounts that do not exist, each post from a new address, a new /24
    // every 250: each guess fails, and its network's failures grow.
    std::atomic<int> next = 0;
    for (int i = 0; i < 6; ++i) {
        guessers_.emplace_back([this, &next] {
            while (!stop_) {
                const int n = next++;
                (void)exchange("127." + std::to_string(20 + n / 250) + ".0." +
                                   std::to_string(n % 250 + 1),
                               request(Channel::form, "wrong", "", "nouser" + std::to_string(n)));
                ++answered_;
            }
        });
    }
    awaitAnswered(12);
    // Through each way in, from an address and network of his own, the administrator
    // mistypes once and types the right password five seconds later, and, another time, a
    // minute later (on the gate's clock), while the flood goes on.
    for (const auto later : {5s, 62s}) {
        for (const Channel channel : {Channel::form, Channel::git, Channel::registry}) {
            const std::string source =
                loopback(later == 5s ? 60 : 70, 1 + static_cast<int>(channel));
            web::signInGate.SetClock({});
            const std::string typo = exchange(source, request(channel, "typo"));
            EXPECT_EQ(statusOf(typo), channel == Channel::form ? 200 : 401);
            web::signInGate.SetClock([later] { return Clock::now() + later; });
            const int floodBefore = answered_;
            awaitAnswered(floodBefore + 2);
            const SignIn mine = signIn(channel, source);
            std::printf("a typo, then %2llds later: %-8s %d in %4lld ms, %d derivations started "
                        "before his\n",
                        static_cast<long long>(later.count()), nameOf(channel), mine.status,
                        mine.ms, mine.ahead);
            EXPECT_EQ(mine.status, signedIn(channel)) << nameOf(channel) << " " << later.count();
            EXPECT_LE(mine.ahead, 3) << nameOf(channel) << " " << later.count();
        }
    }
    stopGuessers();
}

}  // namespace
}  // namespace vq
