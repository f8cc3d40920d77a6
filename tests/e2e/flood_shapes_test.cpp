// Floods of every shape a few clients can send, against the built binary: trickled and
// never-sent bodies on every kind of route, sign-ins of an account of the flood's own and wrong
// guesses from ever new addresses and networks, connections held idle or half-sent under low
// descriptor and task limits, and the IPv6 /64s of one site. During each, the administrator
// signs in from an address of his own (the form, git's and the registry's Basic
// authentication) and a new visitor opens a repository page, each with curl at several
// moments; then, with no flood, the administrator's own share: two large uploads at once and
// a page with its assets.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "password/password.hpp"
#include "support/build.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/limits.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

// Named apart: the test files of a folder are compiled together.
namespace vq::flood_shapes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunProcess;
using testing::ServerProcess;

// The faults this catches answered the administrator 429 or 503, or not at all; an answer
// takes milliseconds and the flood's own work is bounded, so this leaves room for a loaded
// machine without hiding a lockout. A sanitized server is many times slower.
constexpr int kSlowdown = testing::kSanitized ? 6 : 1;
constexpr auto kAnswerWithin = 5s * kSlowdown;

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int statusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.c_str() + 9)
                                                                : 0;
}

// "status xN" for each status, 0 standing for no answer.
std::string summary(const std::map<int, int>& statuses) {
    std::string out;
    for (const auto& [status, count] : statuses) {
        out += (out.empty() ? "" : ", ") + std::to_string(count) + " x " +
               (status == 0 ? std::string("none") : std::to_string(status));
    }
    return out.empty() ? "none" : out;
}

// Connections the flood holds: each from its source sends `head`, then `piece` every second
// (none when empty), reading what comes; one the server ends is counted by the status of its
// answer and, with `reopen`, opened again a moment later.
class Holders {
public:
    struct Options {
        std::string head;
        std::string piece;
        bool reopen = false;
    };
    Holders(int port, std::vector<std::string> sources, Options options)
        : port_(port), options_(std::move(options)) {
        for (auto& source : sources) conns_.emplace_back(std::move(source));
        for (auto& c : conns_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() { Stop(); }

    // Waits until every connection has been answered, ended or kept a moment.
    void Settle() {
        const int rounds = rounds_;
        while (rounds_ < rounds + 3) std::this_thread::sleep_for(10ms);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : conns_) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
    }
    int Open() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                              [](const Conn& c) { return c.fd >= 0; }));
    }
    // How the connections the server ended were answered, and how many answers were read
    // on connections that stay (an idle keep-alive).
    std::map<int, int> Ended() const {
        std::lock_guard lock(mu_);
        return ended_;
    }
    int Answered() const { return answered_; }

private:
    struct Conn {
        explicit Conn(std::string from) : source(std::move(from)) {}
        std::string source;
        int fd = -1;
        std::string got;
        Clock::time_point reopenAt{};
    };

    void open(Conn& c) {
        c.fd = testing::ConnectFrom(c.source, port_);
        c.got.clear();
        if (c.fd < 0) return;
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
        (void)::send(c.fd, options_.head.data(), options_.head.size(), MSG_NOSIGNAL);
    }

    void run() {
        auto nextPiece = Clock::now() + 1s;
        while (!stop_) {
            std::vector<pollfd> fds;
            std::vector<Conn*> which;
            {
                std::lock_guard lock(mu_);
                for (auto& c : conns_) {
                    if (c.fd < 0) continue;
                    fds.push_back({c.fd, POLLIN, 0});
                    which.push_back(&c);
                }
            }
            ::poll(fds.data(), fds.size(), 50);
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Conn& c = *which[i];
                char buffer[16384];
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    if (c.got.empty()) ++answered_;
                    c.got.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 64)));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                ++ended_[statusOf(c.got)];
                ::close(c.fd);
                c.fd = -1;
                c.reopenAt = Clock::now() + 200ms;
            }
            const auto now = Clock::now();
            if (options_.reopen) {
                for (auto& c : conns_) {
                    if (c.fd < 0 && c.reopenAt != Clock::time_point{} && now >= c.reopenAt) {
                        open(c);
                    }
                }
            }
            if (!options_.piece.empty() && now >= nextPiece) {
                for (auto& c : conns_) {
                    if (c.fd >= 0) {
                        (void)::send(c.fd, options_.piece.data(), options_.piece.size(),
                                     MSG_NOSIGNAL);
                    }
                }
                nextPiece = now + 1s;
            }
            ++rounds_;
        }
    }

    const int port_;
    const Options options_;
    mutable std::mutex mu_;
    std::vector<Conn> conns_;
    std::map<int, int> ended_;
    std::atomic<int> answered_ = 0;
    std::atomic<int> rounds_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Requests of the flood, each on a connection of its own from the next address `source`
// gives, sent by `posters` threads as fast as they are answered (a moment after one turned
// away unanswered); counted by status.
class Posters {
public:
    Posters(int port, int posters, std::function<std::string(int)> source,
            std::function<std::string(int)> request)
        : source_(std::move(source)), request_(std::move(request)) {
        for (int i = 0; i < posters; ++i) {
            threads_.emplace_back([this, port] {
                while (!stop_) {
                    const int n = next_++;
                    std::string got;
                    const int fd = testing::ConnectFrom(source_(n), port);
                    if (fd >= 0) {
                        const std::string sent = request_(n);
                        if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) > 0) {
                            char buffer[4096];
                            for (ssize_t r; got.size() < 12 &&
                                            (r = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                                got.append(buffer, static_cast<size_t>(r));
                            }
                        }
                        ::close(fd);
                    }
                    const int status = statusOf(got);
                    {
                        std::lock_guard lock(mu_);
                        ++statuses_[status];
                    }
                    // Turned away at the door, it tries again a moment later.
                    if (status == 0) std::this_thread::sleep_for(20ms);
                }
            });
        }
    }
    ~Posters() { Stop(); }

    // Waits (a bounded time) until `count` were answered.
    void AwaitAnswered(int count) const {
        for (auto until = Clock::now() + 120s; Clock::now() < until;) {
            {
                std::lock_guard lock(mu_);
                int answered = 0;
                for (const auto& [status, n] : statuses_) answered += n;
                if (answered >= count) return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    std::map<int, int> Statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }

private:
    std::function<std::string(int)> source_;
    std::function<std::string(int)> request_;
    mutable std::mutex mu_;
    std::map<int, int> statuses_;
    std::atomic<int> next_ = 0;
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> threads_;
};

std::string formPost(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A repository page's server: a public repository "public" with a commit, the administrator's
// password, and accounts registered through the form.
class Site {
public:
    // `env` on top of the test servers' defaults; `binary` a LimitedBinary's when given.
    Site(std::map<std::string, std::optional<std::string>> env = {}, std::string binary = "",
         bool fullCostPassword = false) {
        const std::string data = dir_ / "data";
        EXPECT_EQ(testing::InitDataDir(data).status, 0);
        const std::string work = dir_ / "work";
        testing::MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"README.md", "# public\n"}}, "first");
        testing::MustGit({"clone", "-q", "--bare", work, data + "/repos/public.git"});
        if (fullCostPassword) {
            // Every check of the administrator's password costs what it does in use.
            auto hash = password::HashPassword(testing::kAdminPassword);
            EXPECT_TRUE(hash);
            EXPECT_EQ(RunProcess({"sqlite3", data + "/vellumquire.db",
                                  "UPDATE users SET password_hash = '" + *hash +
                                      "' WHERE username = 'admin'"})
                          .status,
                      0);
        }
        env["DATA_DIR"] = data;
        env["SCANNED_REPO_PRIVATE"] = "0";
        server_ = std::make_unique<ServerProcess>(
            binary.empty() ? testing::Binary() : binary, testing::ServeOptions{.env = env});
    }

    ServerProcess& Server() { return *server_; }
    int Port() const { return server_->Port(); }

    // Registers `name` from an address of its own and gives its session cookie.
    std::string Register(const std::string& name, const std::string& password) {
        testing::CookieClient browser(server_->URL(""));
        auto answer = browser.Post(
            "/register", {{"username", name}, {"password", password}, {"password2", password}},
            {"--interface", "127.99.0." + std::to_string(++registered_)});
        EXPECT_EQ(answer.status, 302) << answer.body;
        return browser.Cookie("session").value_or("");
    }

private:
    testing::TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    int registered_ = 0;
};

struct Probe {
    int status = 0;
    Clock::duration took{};
};

// What the administrator and a new visitor get during one flood, each from an address (and a
// /24, or with the IPv6 stand-in a /48) never seen before.
class Probes {
public:
    Probes(Site& site, std::string row) : site_(site), row_(std::move(row)) {}

    // One round: the administrator's form sign-in and a visitor's repository page, and with
    // `basic` his git and registry sign-ins too.
    void Round(const std::string& moment, bool basic) {
        std::string line = fmt::format("{:<58} {:<14}", row_, moment);
        const auto record = [&](const char* what, int want, const Probe& got) {
            line += fmt::format(" {} {} {:>4} ms", what, got.status, ms(got.took));
            EXPECT_EQ(got.status, want) << row_ << ", " << moment << ": " << what;
            EXPECT_LE(got.took, kAnswerWithin) << row_ << ", " << moment << ": " << what;
            ++made_;
            if (got.status == want && got.took <= 1s) ++withinASecond_;
        };
        record("sign-in", 302,
               curl({"-d", "username=admin&password=" + testing::FormEscape(testing::kAdminPassword),
                     site_.Server().URL("/login")}));
        if (basic) {
            record("git", 200,
                   curl({"-u", "admin:" + testing::kAdminPassword,
                         site_.Server().URL("/public/info/refs?service=git-receive-pack")}));
            record("registry", 200,
                   curl({"-u", "admin:" + testing::kAdminPassword, site_.Server().URL("/v2/")}));
        }
        record("visitor", 200, curl({site_.Server().URL("/public")}));
        std::printf("%s\n", line.c_str());
    }

    int Made() const { return made_; }
    int WithinASecond() const { return withinASecond_; }

private:
    Probe curl(std::vector<std::string> args) {
        static std::atomic<int> fresh = 0;
        args.insert(args.begin(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                                   std::to_string(30 * kSlowdown), "--interface",
                                   "127." + std::to_string(100 + fresh++ % 150) + ".0.1"});
        const auto start = Clock::now();
        auto result = RunProcess(args);
        return {std::atoi(result.out.c_str()), Clock::now() - start};
    }

    Site& site_;
    std::string row_;
    int made_ = 0;
    int withinASecond_ = 0;
};

// Sources `perAddress` times each of `addresses` addresses, `perNetwork` addresses to a /24,
// from 127.`first`.0.0 on.
std::vector<std::string> sources(int first, int addresses, int perAddress, int perNetwork = 250) {
    std::vector<std::string> out;
    for (int a = 0; a < addresses; ++a) {
        const std::string address = fmt::format("127.{}.{}.{}", first, a / perNetwork,
                                                a % perNetwork + 1);
        for (int i = 0; i < perAddress; ++i) out.push_back(address);
    }
    return out;
}

// A flood of held connections, probed three times; the flood's own answers printed.
void holdAndProbe(Site& site, const std::string& row, std::vector<std::string> from,
                  Holders::Options options, bool basic = false) {
    SCOPED_TRACE(row);
    const size_t sent = from.size();
    Holders flood(site.Port(), std::move(from), std::move(options));
    flood.Settle();
    Probes probes(site, row);
    for (const char* moment : {"at once", "+2 s", "+4 s"}) {
        if (std::string(moment) != "at once") std::this_thread::sleep_for(2s);
        probes.Round(moment, basic);
    }
    std::printf("%-58s flood: %d of %zu held, %d answers read, ended: %s\n", row.c_str(),
                flood.Open(), sent, flood.Answered(), summary(flood.Ended()).c_str());
    flood.Stop();
}

// A flood of sign-ins from `posters` at once, probed three times, the second time through git
// and the registry too; the flood's answers printed.
void postAndProbe(Site& site, const std::string& row, int posters,
                  std::function<std::string(int)> source,
                  std::function<std::string(int)> request) {
    SCOPED_TRACE(row);
    Posters flood(site.Port(), posters, std::move(source), std::move(request));
    flood.AwaitAnswered(posters);
    Probes probes(site, row);
    probes.Round("at once", false);
    std::this_thread::sleep_for(1s);
    probes.Round("+1 s", true);
    std::this_thread::sleep_for(2s);
    probes.Round("+3 s", false);
    flood.Stop();
    std::printf("%-58s flood: %s\n", row.c_str(), summary(flood.Statuses()).c_str());
}

TEST(FloodShapes, TheAdministratorAndANewVisitorGetInWhateverTheFlood) {
    if (!testing::RaiseOwnDescriptorLimit(8192)) {
        GTEST_SKIP() << "the tests' hard descriptor limit is too low";
    }

    {
        // Bodies, on a server of 6,144 places.
        testing::LimitedBinary limited(0, 8192);
        Site site({}, limited.Path());
        ASSERT_TRUE(site.Server().Ready()) << site.Server().Err();
        const std::string session = site.Register("mallory", "mallory's password");

        const std::string manifest =
            "PUT /v2/x/manifests/latest HTTP/1.1\r\nHost: a\r\n"
            "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n"
            "Content-Length: 4194305\r\n\r\n";
        std::vector<std::string> manifestSources;
        for (int a = 60; a <= 70; ++a) {
            for (int i = 0; i < (a <= 67 ? 4 : 3); ++i) {
                manifestSources.push_back("127.0.0." + std::to_string(a));
            }
        }
        holdAndProbe(site, "anonymous manifest PUTs, 41 from 11 addresses, trickled",
                     manifestSources,
                     {.head = manifest, .piece = std::string(1100, '{'), .reopen = true});

        holdAndProbe(
            site, "passkey ceremony posts, 9 addresses x 300, trickled", sources(1, 9, 300),
            {.head = "POST /auth/passkey/login/verify HTTP/1.1\r\nHost: a\r\n"
                     "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{\"id\":\"",
             .piece = std::string(1100, 'a'),
             .reopen = false});

        const std::string upload =
            "Cookie: session=" + session +
            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000000\r\n\r\n"
            "--b\r\nContent-Disposition: form-data; name=\"patch\"; filename=\"p.patch\"\r\n\r\n";
        std::vector<std::string> signedIn = sources(2, 4, 5);
        const auto patches = signedIn.size();
        for (const auto& source : sources(3, 4, 5)) signedIn.push_back(source);
        {
            SCOPED_TRACE("signed-in uploads");
            std::vector<std::string> patchSources(signedIn.begin(), signedIn.begin() + patches);
            std::vector<std::string> releaseSources(signedIn.begin() + patches, signedIn.end());
            Holders releases(site.Port(), releaseSources,
                             {.head = "POST /public/releases HTTP/1.1\r\nHost: a\r\n" + upload,
                              .piece = std::string(1100, 'r'),
                              .reopen = true});
            holdAndProbe(site, "signed-in patch uploads and releases, trickled", patchSources,
                         {.head = "POST /public/patches HTTP/1.1\r\nHost: a\r\n" + upload,
                          .piece = std::string(1100, 'p'),
                          .reopen = true});
            std::printf("%-58s flood: releases %d held, ended: %s\n", "", releases.Open(),
                        summary(releases.Ended()).c_str());
        }

        holdAndProbe(site, "forms declared large, never sent, 20 addresses x 20",
                     sources(4, 20, 20, 5),
                     {.head = "POST /settings/theme HTTP/1.1\r\nHost: a\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 16384\r\n\r\n",
                      .piece = "",
                      .reopen = false});

        {
            // Refused at once, its first piece unread: the answer comes before the rest is
            // sent, and its address holds nothing after it.
            SCOPED_TRACE("a refused manifest PUT");
            const int fd = testing::ConnectFrom("127.0.0.60", site.Port());
            ASSERT_GE(fd, 0);
            ASSERT_GT(::send(fd, manifest.data(), manifest.size(), MSG_NOSIGNAL), 0);
            std::string got;
            int pieces = 0;
            bool ended = false;
            const std::string piece(16384, '{');
            const auto start = Clock::now();
            while (!ended && pieces < 40) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 250) > 0) {
                    char buffer[4096];
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) ended = true;
                    if (n > 0) got.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                ++pieces;
            }
            ::close(fd);
            std::printf("%-58s answered %d after %d pieces of 16 KiB, %lld ms, connection %s\n",
                        "a refused anonymous manifest PUT", statusOf(got), pieces,
                        ms(Clock::now() - start), ended ? "ended" : "open");
            EXPECT_EQ(statusOf(got), 401);
            EXPECT_LE(pieces, 2);
            EXPECT_TRUE(ended);
            auto signIn = RunProcess(
                {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface",
                 "127.0.0.60", "-d",
                 "username=admin&password=" + testing::FormEscape(testing::kAdminPassword),
                 site.Server().URL("/login")});
            EXPECT_EQ(signIn.out, "302");
        }

        {
            // No flood: the administrator's own share holds two uploads of nearly the upload
            // limit at once, and a page with all its assets.
            SCOPED_TRACE("the administrator's own share");
            std::vector<std::unique_ptr<testing::CookieClient>> admins;
            for (int i = 0; i < 2; ++i) {
                admins.push_back(std::make_unique<testing::CookieClient>(site.Server().URL("")));
                ASSERT_EQ(admins.back()
                              ->Post("/login", {{"username", "admin"},
                                                {"password", testing::kAdminPassword}})
                              .status,
                          302);
            }
            testing::TempDir files;
            std::vector<std::thread> uploads;
            std::atomic<int> created = 0;
            for (int i = 0; i < 2; ++i) {
                const std::string path = files / ("asset" + std::to_string(i));
                testing::WriteFile(path, std::string((10 << 20) - (8 << 10), 'a' + i));
                uploads.emplace_back([&, i, path] {
                    auto answer = admins[i]->Get(
                        "/public/releases",
                        {"--form-string", "name=Release " + std::to_string(i), "--form-string",
                         "create_tag=on", "--form-string", "tag_name=v" + std::to_string(i),
                         "--form-string", "revision=main", "-F", "files=@" + path});
                    if (answer.status == 302) ++created;
                    EXPECT_EQ(answer.status, 302) << answer.body;
                });
            }
            const auto page = admins[0]->Get("/public");
            ASSERT_EQ(page.status, 200);
            std::vector<std::string> assets;
            const std::regex linked(R"re((?:href|src)="(/assets/[^"?]+)")re");
            for (std::sregex_iterator it(page.body.begin(), page.body.end(), linked), end;
                 it != end; ++it) {
                assets.push_back((*it)[1]);
            }
            std::atomic<int> loaded = 0;
            std::vector<std::thread> fetches;
            for (const auto& asset : assets) {
                fetches.emplace_back([&, asset] {
                    auto got = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                           site.Server().URL(asset)});
                    if (got.out == "200") ++loaded;
                });
            }
            for (auto& t : fetches) t.join();
            for (auto& t : uploads) t.join();
            std::printf("%-58s %d of 2 uploads of 10 MiB created; %d of %zu assets loaded\n",
                        "the administrator's own share, no flood", created.load(), loaded.load(),
                        assets.size());
            EXPECT_EQ(created, 2);
            EXPECT_GT(assets.size(), 2u);
            EXPECT_EQ(loaded, static_cast<int>(assets.size()));
        }
    }

    {
        // Right passwords of an account of the flood's own, each from a new address.
        Site site({}, "", true);
        ASSERT_TRUE(site.Server().Ready()) << site.Server().Err();
        site.Register("mallory", "mallory's password");
        const std::string right = formPost("/login", "username=mallory&password=mallory%27s+password");
        for (const bool newNetworks : {false, true}) {
            const std::string row = newNetworks
                                        ? "right sign-ins of one account, each from a new /24"
                                        : "right sign-ins of one account, new addresses, one /24";
            postAndProbe(site, row, 12,
                         [newNetworks](int n) {
                             return newNetworks
                                        ? fmt::format("127.3.{}.{}", 10 + n % 240, 1 + n / 240)
                                        : fmt::format("127.4.0.{}", 1 + n % 250);
                         },
                         [&](int) { return right; });
        }
    }

    {
        // Wrong guesses for the administrator's account, each from a new address, a new /24
        // every 250.
        Site site({}, "", true);
        ASSERT_TRUE(site.Server().Ready()) << site.Server().Err();
        postAndProbe(
            site, "wrong guesses for admin, new addresses, new /24 per 250", 40,
            [](int n) { return fmt::format("127.5.{}.{}", n / 250, n % 250 + 1); },
            [](int n) { return formPost("/login", fmt::format("username=admin&password=w{}", n)); });
    }

    // Connections held idle after an answer, or with their heads half sent, 1, 2 and 3 from
    // each of many addresses: below a client's share each time, from five /24s.
    const std::string idle = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string halfHead = "GET /public HTTP/1.1\r\nHost: a\r\n";
    for (const bool tasks : {false, true}) {
        testing::LimitedBinary limited(tasks ? 300 : 0, tasks ? 2048 : 400);
        Site site(limited.Env(), limited.Path());
        ASSERT_TRUE(site.Server().Ready()) << site.Server().Err();
        const std::string limit = tasks ? "300 tasks" : "400 descriptors";
        for (const int each : {1, 2, 3}) {
            holdAndProbe(site, fmt::format("{}: idle keep-alives, 400 addresses x {}", limit, each),
                         sources(6, 400, each, 80),
                         {.head = idle, .piece = "", .reopen = false});
            holdAndProbe(site, fmt::format("{}: half-sent heads, 400 addresses x {}", limit, each),
                         sources(7, 400, each, 80),
                         {.head = halfHead, .piece = "", .reopen = false});
        }
    }

    {
        // The /64s of one IPv6 /56 and of one /48, each holding connections and guessing:
        // loopback stands in for them in a test build.
        testing::LimitedBinary limited(0, 1024);
        auto env = limited.Env();
        env["VQ_LOOPBACK_IPV6"] = "1";
        Site site(env, limited.Path(), true);
        ASSERT_TRUE(site.Server().Ready()) << site.Server().Err();
        struct Site6 {
            const char* row;
            std::function<std::string(int)> address;
        } sites[] = {
            {"IPv6: 200 /64s of one /56, 3 connections each and guesses",
             [](int n) { return fmt::format("127.8.1.{}", n % 200 + 1); }},
            {"IPv6: 200 /64s of one /48, 3 connections each and guesses",
             [](int n) { return fmt::format("127.9.{}.1", n % 200 + 1); }},
        };
        for (const auto& six : sites) {
            std::vector<std::string> from;
            for (int n = 0; n < 600; ++n) from.push_back(six.address(n));
            Posters guesses(site.Port(), 10, six.address, [](int n) {
                return formPost("/login", fmt::format("username=admin&password=v{}", n));
            });
            holdAndProbe(site, six.row, from, {.head = idle, .piece = "", .reopen = false}, true);
            guesses.Stop();
            std::printf("%-58s guesses: %s\n", six.row, summary(guesses.Statuses()).c_str());
        }
    }
}

}  // namespace
}  // namespace vq::flood_shapes
