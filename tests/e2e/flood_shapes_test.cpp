// Floods of every shape a few clients can send, against the built binary, each row a test with
// a server of its own: trickled and never-sent bodies on every kind of route, sign-ins of an
// account of the flood's own and wrong guesses from ever new addresses and networks,
// connections held idle or half-sent under low descriptor and task limits, and the IPv6 /64s
// of one site. During each, the administrator signs in from an address of his own (the form,
// git's and the registry's Basic authentication) and a new visitor opens a repository page,
// each with curl at three moments of the flood; then, with no flood, the administrator's own
// share: two large uploads at once and a page with its assets.
//
// What is counted: the answers' statuses, and the sign-in checks the server ran between the
// administrator's reaching the sign-in gate and his own check, from the server's trace. How
// long the answers take is bench/flood_shapes.sh's to measure.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "flood_fixture.hpp"
#include "support/limits.hpp"
#include "support/wait.hpp"

namespace vq::flood_shapes {
namespace {

// "status xN" for each status, 0 standing for no answer.
std::string summary(const std::map<int, int>& statuses) {
    std::string out;
    for (const auto& [status, count] : statuses) {
        out += (out.empty() ? "" : ", ") + std::to_string(count) + " x " +
               (status == 0 ? std::string("none") : std::to_string(status));
    }
    return out.empty() ? "none" : out;
}

// The sign-in checks the server let run after the check of `account` from `client` reached
// its gate and before that check ran; -1 when the trace does not show both.
int checksAhead(const std::string& trace, const std::string& account, const std::string& client) {
    const std::string who = "sign-in of " + account + " from " + client + " ";
    const auto waits = trace.rfind(who + "waits\n");
    if (waits == std::string::npos) return -1;
    const auto ran = trace.find(who, waits + who.size());
    if (ran == std::string::npos) return -1;
    int ahead = 0;
    for (auto at = trace.find(" runs\n", waits); at < ran; at = trace.find(" runs\n", at + 1)) {
        ++ahead;
    }
    return ahead;
}

struct Probe {
    int status = 0;
    bool signIn = false;
    std::string source;
    Clock::duration took{};  // printed for the record, not judged
};

// curl from loopback address `source`: the status and how long it took.
Probe curlFrom(const std::string& source, std::vector<std::string> args, bool signIn = false) {
    args.insert(args.begin(),
                {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                 std::to_string(testing::Scaled(30s).count() / 1000), "--interface", source});
    const auto started = Clock::now();
    auto result = RunProcess(args);
    return {std::atoi(result.out.c_str()), signIn, source, Clock::now() - started};
}

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The administrator's password through one way in, with what a right one gets.
struct Way {
    const char* name;
    int signedIn;
    std::function<std::vector<std::string>(const std::string& password)> args;
};

std::vector<Way> ways(Site& site) {
    return {{"sign-in", 302,
             [&site](const std::string& password) {
                 return std::vector<std::string>{
                     "-d", "username=admin&password=" + testing::FormEscape(password),
                     site.Server().URL("/login")};
             }},
            {"git", 200,
             [&site](const std::string& password) {
                 return std::vector<std::string>{
                     "-u", "admin:" + password,
                     site.Server().URL("/public/info/refs?service=git-receive-pack")};
             }},
            {"registry", 200, [&site](const std::string& password) {
                 return std::vector<std::string>{"-u", "admin:" + password,
                                                 site.Server().URL("/v2/")};
             }}};
}

// What the administrator and a new visitor get during one flood, each from an address (and a
// /24, or with the IPv6 stand-in a /48) never seen before.
class Probes {
public:
    Probes(Site& site, std::string row) : site_(site), row_(std::move(row)) {}

    // One round: the administrator's form sign-in and a visitor's repository page, and with
    // `basic` his git and registry sign-ins too. His checks may wait behind no more than the
    // few the gate runs at once: a flood that queued them ahead of his shows in the count.
    void Round(const std::string& moment, bool basic) {
        std::string line = fmt::format("{:<58} {:<14}", row_, moment);
        const auto record = [&](const char* what, int want, const Probe& got) {
            line += fmt::format(" {} {} {:>4} ms", what, got.status, ms(got.took));
            EXPECT_EQ(got.status, want) << row_ << ", " << moment << ": " << what;
            if (got.signIn) {
                const int ahead = checksAhead(testing::ReadFile(site_.Trace()), "admin",
                                              site_.ClientOf(got.source));
                line += fmt::format(" ({} ahead)", ahead);
                // A check the server did not need to run (a remembered Basic sign-in) has no
                // line; one it ran has both.
                if (want == 302 || ahead >= 0) {
                    EXPECT_GE(ahead, 0) << row_ << ", " << moment << ": " << what;
                }
                EXPECT_LE(ahead, 3) << row_ << ", " << moment << ": " << what;
            }
        };
        for (const auto& way : ways(site_)) {
            record(way.name, way.signedIn, curl(true, way.args(testing::kAdminPassword)));
            if (!basic) break;
        }
        record("visitor", 200, curl(false, {site_.Server().URL("/public")}));
        std::printf("%s\n", line.c_str());
    }

private:
    Probe curl(bool signIn, std::vector<std::string> args) {
        static std::atomic<int> fresh = 0;
        return curlFrom(fmt::format("127.{}.0.1", 100 + fresh++ % 150), std::move(args), signIn);
    }

    Site& site_;
    std::string row_;
};

// A flood of held connections, probed at once and after the flood's next pieces (each one a
// second apart), or, when it sends none, three times once it has settled.
void holdAndProbe(Site& site, const std::string& row, std::vector<std::string> from,
                  Holders::Options options, bool basic = false) {
    SCOPED_TRACE(row);
    const size_t sent = from.size();
    const bool trickled = !options.piece.empty();
    Holders flood(site.Port(), std::move(from), std::move(options));
    flood.Settle();
    Probes probes(site, row);
    probes.Round("at once", basic);
    if (trickled) flood.AwaitPieces(2);
    probes.Round(trickled ? "+2 pieces" : "again", basic);
    if (trickled) flood.AwaitPieces(2);
    probes.Round(trickled ? "+4 pieces" : "again", basic);
    std::printf("%-58s flood: %d of %zu held, %d answers read, ended: %s\n", row.c_str(),
                flood.Open(), sent, flood.Answered(), summary(flood.Ended()).c_str());
    flood.Stop();
}

// A flood of sign-ins from `posters` at once, probed once each poster had an answer, and after
// each had one and two more; the second time through git and the registry too.
void postAndProbe(Site& site, const std::string& row, int posters,
                  std::function<std::string(int)> source,
                  std::function<std::string(int)> request) {
    SCOPED_TRACE(row);
    Posters flood(site.Port(), posters, std::move(source), std::move(request));
    flood.AwaitAnswered(posters);
    Probes probes(site, row);
    probes.Round("at once", false);
    flood.AwaitAnswered(posters);
    probes.Round("+1 answer each", true);
    flood.AwaitAnswered(posters);
    probes.Round("+2 answers each", false);
    flood.Stop();
    std::printf("%-58s flood: %s\n", row.c_str(), summary(flood.Statuses()).c_str());
}

// The server of the body floods: 6,144 places, and an account "mallory" signed in.
struct BodySite {
    BodySite() : limited(0, 8192), site({}, limited.Path()) {
        session = site.Register("mallory", "mallory's password");
    }
    testing::LimitedBinary limited;
    Site site;
    std::string session;
};

const std::string kManifest =
    "PUT /v2/x/manifests/latest HTTP/1.1\r\nHost: a\r\n"
    "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n"
    "Content-Length: 4194305\r\n\r\n";

void manifestPuts() {
    BodySite s;
    std::vector<std::string> from;
    for (int a = 60; a <= 70; ++a) {
        for (int i = 0; i < (a <= 67 ? 4 : 3); ++i) from.push_back("127.0.0." + std::to_string(a));
    }
    holdAndProbe(s.site, "anonymous manifest PUTs, 41 from 11 addresses, trickled", from,
                 {.head = kManifest, .piece = std::string(1100, '{'), .reopen = true});
}

void passkeyPosts() {
    BodySite s;
    holdAndProbe(
        s.site, "passkey ceremony posts, 9 addresses x 300, trickled", sources(1, 9, 300),
        {.head = "POST /auth/passkey/login/verify HTTP/1.1\r\nHost: a\r\n"
                 "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{\"id\":\"",
         .piece = std::string(1100, 'a'),
         .reopen = false});
}

void signedInUploads() {
    BodySite s;
    const std::string upload =
        "Cookie: session=" + s.session +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000000\r\n\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"patch\"; filename=\"p.patch\"\r\n\r\n";
    Holders releases(s.site.Port(), sources(3, 4, 5),
                     {.head = "POST /public/releases HTTP/1.1\r\nHost: a\r\n" + upload,
                      .piece = std::string(1100, 'r'),
                      .reopen = true});
    holdAndProbe(s.site, "signed-in patch uploads and releases, trickled", sources(2, 4, 5),
                 {.head = "POST /public/patches HTTP/1.1\r\nHost: a\r\n" + upload,
                  .piece = std::string(1100, 'p'),
                  .reopen = true});
    std::printf("%-58s flood: releases %d held, ended: %s\n", "", releases.Open(),
                summary(releases.Ended()).c_str());
}

void formsNeverSent() {
    BodySite s;
    holdAndProbe(s.site, "forms declared large, never sent, 20 addresses x 20",
                 sources(4, 20, 20, 5),
                 {.head = "POST /settings/theme HTTP/1.1\r\nHost: a\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 16384\r\n\r\n",
                  .piece = "",
                  .reopen = false});
}

// Refused at once, its first piece unread: the answer comes with nothing more sent than the
// head and one piece, and its address holds nothing after it.
void refusedManifest() {
    BodySite s;
    const int fd = testing::ConnectFrom("127.0.0.60", s.site.Port());
    ASSERT_GE(fd, 0);
    const std::string piece(16384, '{');
    ASSERT_GT(::send(fd, kManifest.data(), kManifest.size(), MSG_NOSIGNAL), 0);
    ASSERT_GT(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), 0);
    std::string got;
    bool ended = false;
    const testing::Deadline deadline(30s);
    while (!ended && !deadline.Passed()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(deadline.Left().count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ended = true;
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    std::printf("%-58s answered %d after one piece of 16 KiB, connection %s\n",
                "a refused anonymous manifest PUT", statusOf(got), ended ? "ended" : "open");
    EXPECT_EQ(statusOf(got), 401);
    EXPECT_TRUE(ended) << deadline.RanOut("the server to end the refused upload");
    auto signIn = RunProcess(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.60", "-d",
         "username=admin&password=" + testing::FormEscape(testing::kAdminPassword),
         s.site.Server().URL("/login")});
    EXPECT_EQ(signIn.out, "302");
}

// No flood: the administrator's own share holds two uploads of nearly the upload limit at
// once, and a page with all its assets.
void ownShare() {
    BodySite s;
    Site& site = s.site;
    std::vector<std::unique_ptr<testing::CookieClient>> admins;
    for (int i = 0; i < 2; ++i) {
        admins.push_back(std::make_unique<testing::CookieClient>(site.Server().URL("")));
        ASSERT_EQ(
            admins.back()
                ->Post("/login", {{"username", "admin"}, {"password", testing::kAdminPassword}})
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
    std::vector<std::string> assets;
    const std::regex linked(R"re((?:href|src)="(/assets/[^"?]+)")re");
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), linked), end; it != end;
         ++it) {
        assets.push_back((*it)[1]);
    }
    std::atomic<int> loaded = 0;
    std::vector<std::thread> fetches;
    for (const auto& asset : assets) {
        fetches.emplace_back([&, asset] {
            auto got = RunProcess(
                {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", site.Server().URL(asset)});
            if (got.out == "200") ++loaded;
        });
    }
    for (auto& t : fetches) t.join();
    for (auto& t : uploads) t.join();
    std::printf("%-58s %d of 2 uploads of 10 MiB created; %d of %zu assets loaded\n",
                "the administrator's own share, no flood", created.load(), loaded.load(),
                assets.size());
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(created, 2);
    EXPECT_GT(assets.size(), 2u);
    EXPECT_EQ(loaded, static_cast<int>(assets.size()));
}

// Right passwords of an account of the flood's own, each from a new address.
void rightSignIns(bool newNetworks) {
    Site site({}, "", true);
    site.Register("mallory", "mallory's password");
    const std::string right = formPost("/login", "username=mallory&password=mallory%27s+password");
    postAndProbe(
        site,
        newNetworks ? "right sign-ins of one account, each from a new /24"
                    : "right sign-ins of one account, new addresses, one /24",
        12,
        [newNetworks](int n) {
            return newNetworks ? fmt::format("127.3.{}.{}", 10 + n % 240, 1 + n / 240)
                               : fmt::format("127.4.0.{}", 1 + n % 250);
        },
        [&](int) { return right; });
}

// Wrong guesses for the administrator's account, each from a new address, a new /24 every 250.
void wrongGuesses() {
    Site site({}, "", true);
    postAndProbe(
        site, "wrong guesses for admin, new addresses, new /24 per 250", 40,
        [](int n) { return fmt::format("127.5.{}.{}", n / 250, n % 250 + 1); },
        [](int n) { return formPost("/login", fmt::format("username=admin&password=w{}", n)); });
}

// One typo of the administrator's password, then the right one, through each way in from an
// address and network of his own, while six posters guess invented accounts, each post from
// a new address and a new /24 every 250.
void typoFlood() {
    Site site({}, "", true);
    const std::string row = "one typo, then right, invented accounts guessed";
    SCOPED_TRACE(row);
    Posters flood(
        site.Port(), 6, [](int n) { return fmt::format("127.10.{}.{}", n / 250, n % 250 + 1); },
        [](int n) {
            return formPost("/login", fmt::format("username=nouser{}&password=wrong", n));
        });
    flood.AwaitAnswered(6);
    int channel = 0;
    std::string line = fmt::format("{:<58} {:<14}", row, "typist");
    for (const auto& way : ways(site)) {
        const std::string source = fmt::format("127.{}.0.1", 66 + channel++);
        const Probe typo = curlFrom(source, way.args("typo"));
        EXPECT_EQ(typo.status, way.signedIn == 302 ? 200 : 401) << way.name;
        flood.AwaitAnswered(2);
        const Probe right = curlFrom(source, way.args(testing::kAdminPassword), true);
        const int ahead = checksAhead(testing::ReadFile(site.Trace()), "admin", source);
        line += fmt::format(" {} {}, then {} {:>4} ms ({} ahead)", way.name, typo.status,
                            right.status, ms(right.took), ahead);
        EXPECT_EQ(right.status, way.signedIn) << way.name;
        EXPECT_GE(ahead, 0) << way.name;
        EXPECT_LE(ahead, 3) << way.name;
    }
    std::printf("%s\n", line.c_str());
    Probes(site, row).Round("a new address", true);
    flood.Stop();
    std::printf("%-58s flood: %s\n", row.c_str(), summary(flood.Statuses()).c_str());
}

// 200 wrong passwords for the administrator by git's Basic authentication, one from each of
// 200 addresses of one /24, or from the /64s of one /48, eight at a time: past the network's
// first failure each check is paid from the account's budget, and the rest are refused before
// any derivation, while he signs in from a clean network.
void rotatingAddresses(bool slash48) {
    std::map<std::string, std::optional<std::string>> env;
    if (slash48) env["VQ_LOOPBACK_IPV6"] = "1";
    Site site(env, "", true);
    const std::string row = slash48 ? "200 wrong admin passwords from the /64s of one /48"
                                    : "200 wrong admin passwords from 200 addresses of one /24";
    SCOPED_TRACE(row);
    const auto address = [slash48](int n) {
        return slash48 ? fmt::format("127.12.{}.1", n + 1) : fmt::format("127.11.0.{}", n + 1);
    };
    const auto started = Clock::now();
    std::mutex mu;
    std::map<int, int> statuses;
    std::atomic<int> next = 0;
    std::vector<std::thread> guessers;
    for (int i = 0; i < 8; ++i) {
        guessers.emplace_back([&] {
            for (int n; (n = next++) < 200;) {
                const std::string sent =
                    "POST /public/git-receive-pack HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                    "Authorization: Basic " +
                    base64::Encode(fmt::format("admin:wrong{}", n)) +
                    "\r\nContent-Length: 1\r\n\r\nx";
                std::string got;
                const int fd = testing::ConnectFrom(address(n), site.Port());
                if (fd >= 0 && ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) > 0) {
                    char buffer[4096];
                    for (ssize_t r; got.size() < 12 &&
                                    (r = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                        got.append(buffer, static_cast<size_t>(r));
                    }
                }
                if (fd >= 0) ::close(fd);
                std::lock_guard lock(mu);
                ++statuses[statusOf(got)];
            }
        });
    }
    Probes probes(site, row);
    probes.Round("during", true);
    for (auto& t : guessers) t.join();
    const auto took = Clock::now() - started;
    probes.Round("after", true);
    std::set<std::string> guessing;
    for (int n = 0; n < 200; ++n) guessing.insert(site.ClientOf(address(n)));
    int ran = 0;
    const std::string trace = testing::ReadFile(site.Trace());
    const std::regex run("sign-in of admin from (\\S+) runs\n");
    for (std::sregex_iterator it(trace.begin(), trace.end(), run), end; it != end; ++it) {
        ran += guessing.contains((*it)[1]) ? 1 : 0;
    }
    // The network's first failure, then ten a minute of the account's budget (and a check of
    // its own for each address a quiet minute after its failure, which none waits for here).
    const int minutes = static_cast<int>(took / 60s) + 1;
    std::printf("%-58s %d derivations for the guesses in %lld ms (cap %d): %s\n", row.c_str(), ran,
                ms(took), 1 + 10 * minutes, summary(statuses).c_str());
    EXPECT_LE(ran, 1 + 10 * minutes);
    EXPECT_EQ(statuses[401] + statuses[429], 200);
}

// Behind a trusted proxy, under 1,024 descriptors: the proxy (127.0.0.1) keeps a connection
// open after each of its users' requests, as many as the server lets it; new users are
// answered, one user opening connections without limit is held to his share, and the
// administrator signs in through the proxy.
void proxied() {
    testing::LimitedBinary limited(0, 1024);
    auto env = limited.Env();
    env["TRUSTED_PROXY"] = "1";
    Site site(env, limited.Path(), true);
    const std::string row = "trusted proxy: its pool, new users, one greedy user";
    SCOPED_TRACE(row);
    const auto request = [](const std::string& who) {
        return "GET /health HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: " + who + "\r\n\r\n";
    };
    // One request on a new connection from the proxy; its answer's head, and the connection
    // when the server keeps it open.
    const auto exchange = [&](const std::string& who, int& kept) {
        const int fd = testing::ConnectFrom("127.0.0.1", site.Port());
        if (fd < 0) return std::string();
        const std::string sent = request(who);
        std::string got;
        if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) > 0) {
            char buffer[4096];
            for (ssize_t n; got.find("\r\n\r\n") == std::string::npos &&
                            (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                got.append(buffer, static_cast<size_t>(n));
            }
        }
        if (statusOf(got) == 200 && got.find("Connection: close") == std::string::npos) {
            kept = fd;
        } else {
            ::close(fd);
        }
        return got;
    };
    std::vector<int> pool;
    int answered = 0;
    for (int n = 0; n < 800; ++n) {
        int kept = -1;
        answered += statusOf(exchange(fmt::format("198.51.{}.{}", n / 250, n % 250 + 1), kept)) ==
                    200;
        if (kept >= 0) pool.push_back(kept);
    }
    const auto newUsers = [&](int first) {
        int ok = 0;
        for (int n = first; n < first + 20; ++n) {
            int kept = -1;
            ok += statusOf(exchange(fmt::format("203.0.113.{}", n), kept)) == 200;
            if (kept >= 0) ::close(kept);
        }
        return ok;
    };
    const int before = newUsers(1);
    Holders greedy(site.Port(), std::vector<std::string>(300, "127.0.0.1"),
                   {.head = "POST /settings/theme HTTP/1.1\r\nHost: a\r\n"
                            "X-Forwarded-For: 192.0.2.66\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 16384\r\n\r\n",
                    .piece = "",
                    .reopen = false});
    // Until the server has read every head the proxy passed on: before that the proxy's own
    // share of the reserve holds them, six at a time, and its new connections past that are
    // turned away.
    testing::WaitUntil("the greedy user's connections to settle", 30s, [&] {
        const int open = greedy.Open();
        greedy.Settle();
        return greedy.Open() == open;
    });
    const int during = newUsers(101);
    std::string line = fmt::format("{:<58} {} of 800 users answered, the pool kept {}; new users "
                                   "{} and {} of 20; the greedy user holds {} of 300",
                                   row, answered, pool.size(), before, during, greedy.Open());
    for (const auto& way : ways(site)) {
        auto args = way.args(testing::kAdminPassword);
        args.insert(args.begin(), {"-H", "X-Forwarded-For: 192.0.2.200"});
        const Probe got = curlFrom("127.0.0.1", args, true);
        const int ahead = checksAhead(testing::ReadFile(site.Trace()), "admin", "192.0.2.200");
        line += fmt::format("; {} {} {} ms ({} ahead)", way.name, got.status, ms(got.took), ahead);
        EXPECT_EQ(got.status, way.signedIn) << way.name;
        EXPECT_LE(ahead, 3) << way.name;
    }
    std::printf("%s\n", line.c_str());
    // Every user was answered: the pool was one client's share (72 here) and its users past
    // it were reset.
    EXPECT_EQ(answered, 800);
    EXPECT_LT(pool.size(), 800u) << "the reserve is kept from the pool";
    EXPECT_EQ(before, 20);
    EXPECT_EQ(during, 20);
    EXPECT_LE(greedy.Open(), 72) << "a client's share";
    greedy.Stop();
    for (int fd : pool) ::close(fd);
}

// Connections held idle after an answer, or with their heads half sent, `each` from each of
// many addresses: below a client's share each time, from five /24s.
void held(bool tasks, bool halfSent, int each) {
    testing::LimitedBinary limited(tasks ? 300 : 0, tasks ? 2048 : 400);
    Site site(limited.Env(), limited.Path());
    const std::string limit = tasks ? "300 tasks" : "400 descriptors";
    holdAndProbe(site,
                 fmt::format("{}: {}, 400 addresses x {}", limit,
                             halfSent ? "half-sent heads" : "idle keep-alives", each),
                 sources(halfSent ? 7 : 6, 400, each, 80),
                 {.head = halfSent ? "GET /public HTTP/1.1\r\nHost: a\r\n"
                                   : "GET /health HTTP/1.1\r\nHost: a\r\n\r\n",
                  .piece = "",
                  .reopen = false});
}

// The /64s of one IPv6 /56 or of one /48, each holding connections and guessing: loopback
// stands in for them in a test build.
void ipv6(bool slash48) {
    testing::LimitedBinary limited(0, 1024);
    auto env = limited.Env();
    env["VQ_LOOPBACK_IPV6"] = "1";
    Site site(env, limited.Path(), true);
    const std::string row = slash48 ? "IPv6: 200 /64s of one /48, 3 connections each and guesses"
                                    : "IPv6: 200 /64s of one /56, 3 connections each and guesses";
    const std::function<std::string(int)> address = [slash48](int n) {
        return slash48 ? fmt::format("127.9.{}.1", n % 200 + 1)
                       : fmt::format("127.8.1.{}", n % 200 + 1);
    };
    std::vector<std::string> from;
    for (int n = 0; n < 600; ++n) from.push_back(address(n));
    Posters guesses(site.Port(), 10, address, [](int n) {
        return formPost("/login", fmt::format("username=admin&password=v{}", n));
    });
    holdAndProbe(site, row, from,
                 {.head = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", .piece = "", .reopen = false},
                 true);
    guesses.Stop();
    std::printf("%-58s guesses: %s\n", row.c_str(), summary(guesses.Statuses()).c_str());
}

struct Row {
    std::string name;
    std::function<void()> run;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::vector<Row> rows() {
    std::vector<Row> out = {
        {"ManifestPuts", manifestPuts},
        {"PasskeyPosts", passkeyPosts},
        {"SignedInUploads", signedInUploads},
        {"FormsNeverSent", formsNeverSent},
        {"RefusedManifest", refusedManifest},
        {"OwnShare", ownShare},
        {"RightSignInsOneNetwork", [] { rightSignIns(false); }},
        {"RightSignInsNewNetworks", [] { rightSignIns(true); }},
        {"WrongGuesses", wrongGuesses},
        {"TypoFlood", typoFlood},
        {"RotatingOne24", [] { rotatingAddresses(false); }},
        {"RotatingOne48", [] { rotatingAddresses(true); }},
        {"Proxied", proxied},
        {"Ipv6Slash56", [] { ipv6(false); }},
        {"Ipv6Slash48", [] { ipv6(true); }},
    };
    for (const bool tasks : {false, true}) {
        for (const bool halfSent : {false, true}) {
            for (const int each : {1, 2, 3}) {
                out.push_back({fmt::format("{}{}{}", tasks ? "Tasks" : "Descriptors",
                                           halfSent ? "HalfSentHeads" : "IdleKeepAlives", each),
                               [=] { held(tasks, halfSent, each); }});
            }
        }
    }
    return out;
}

// Each row on a server whose clock reads a minute when it starts, as on a machine just booted,
// and on one whose clock reads days.
constexpr std::chrono::seconds kMinuteOld(60);
constexpr std::chrono::seconds kDaysOld(std::chrono::days(3));

class FloodShapes : public ::testing::TestWithParam<std::tuple<Row, std::chrono::seconds>> {};

TEST_P(FloodShapes, TheAdministratorAndANewVisitorGetIn) {
    if (!testing::RaiseOwnDescriptorLimit(8192)) {
        GTEST_SKIP() << "the tests' hard descriptor limit is too low";
    }
    serverClock = std::get<1>(GetParam());
    std::get<0>(GetParam()).run();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FloodShapes,
    ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Values(kMinuteOld, kDaysOld)),
    [](const auto& row) {
        return std::get<0>(row.param).name +
               (std::get<1>(row.param) == kMinuteOld ? "MinuteOld" : "DaysOld");
    });

}  // namespace
}  // namespace vq::flood_shapes
