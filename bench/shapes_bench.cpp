// What the flood and hostile-fetch tests count, timed here beside its peer in the same run:
// the administrator's sign-in and a visitor's page under each flood shape against the same
// requests on the idle server, and a clone beside each hostile fetch shape against the same
// clone alone. The floods and shapes are the tests' own (tests/e2e/flood_fixture.hpp and
// hostile_shapes.hpp). Each line prints both times, the ratio and whether the goal holds: a
// sign-in or page at most 5x its idle time and under a second, a clone within 2x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flood_fixture.hpp"
#include "hostile_shapes.hpp"
#include "support/limits.hpp"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The double period keeps fractions of a millisecond: 1,500 microseconds come back as 1.5.
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The median of three curl requests' times, each from an address of its own.
double medianMs(const std::function<std::vector<std::string>()>& request) {
    static int fresh = 0;
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
        auto args = request();
        // The common options go in front of what the caller built, which ends in its URL. The
        // limit of 60 seconds turns a request that hangs into a very slow sample instead of
        // stalling the run.
        args.insert(args.begin(), {"curl", "-s", "-o", "/dev/null", "-m", "60", "--interface",
                                   fmt::format("127.{}.0.1", 100 + fresh++ % 150)});
        // The clock spans the whole curl process, its start included; idle and flooded samples
        // both carry that cost, so it weighs little on their difference but does dampen the ratio
        // of fast pages.
        const auto start = Clock::now();
        testing::RunProcess(args);
        took.push_back(ms(Clock::now() - start));
    }
    std::sort(took.begin(), took.end());
    return took[1];
}

// One row of the table: a label, how to start the load, and how the site is set up for it.
struct Flood {
    std::string what;
    // Starts the flood against the site and returns what stops it.
    std::function<std::function<void()>(flood_shapes::Site&)> start;
    // Handed to the Site constructor; the two rows that post passwords to /login set it.
    bool fullCostPassword = false;
};

// Prints figures rather than judging them: a missed goal shows as MISSED in its line and the test
// still passes. Only the descriptor limit, raised before any flood opens its connections, can fail
// it here.
TEST(ShapesBench, SignInAndPageUnderEachFlood) {
    ASSERT_TRUE(testing::RaiseOwnDescriptorLimit(8192));
    using flood_shapes::formPost;
    using flood_shapes::Holders;
    using flood_shapes::Posters;
    using flood_shapes::sources;
    // Builds a start function from sources and options. Both are captured by value, since the
    // function runs long after this call has returned.
    const auto held = [](std::vector<std::string> from, Holders::Options options) {
        return [=](flood_shapes::Site& site) -> std::function<void()> {
            // The returned stopper shares ownership, so the flood lives on after start returns and
            // until the stopper is gone; std::function also needs a target that can be copied,
            // which a shared pointer is.
            auto flood = std::make_shared<Holders>(site.Port(), from, options);
            // Called before the stopper is handed back, so the timing under load begins only once
            // it has returned.
            flood->Settle();
            return [flood] { flood->Stop(); };
        };
    };
    // The same contract for floods of repeated posts: a number of posters, plus two functions that
    // turn a counter into a source address and into a request.
    const auto posted = [](int posters, std::function<std::string(int)> source,
                           std::function<std::string(int)> request) {
        return [=](flood_shapes::Site& site) -> std::function<void()> {
            auto flood = std::make_shared<Posters>(site.Port(), posters, source, request);
            flood->AwaitAnswered(posters);
            return [flood] { flood->Stop(); };
        };
    };
    const std::vector<Flood> floods = {
        {"passkey ceremony posts, 9 addresses x 300, trickled",
         held(sources(1, 9, 300),
              {.head = "POST /auth/passkey/login/verify HTTP/1.1\r\nHost: a\r\n"
                       "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{\"id\":\"",
               .piece = std::string(1100, 'a'),
               .reopen = false})},
        {"forms declared large, never sent, 20 addresses x 20",
         held(sources(4, 20, 20, 5), {.head = "POST /settings/theme HTTP/1.1\r\nHost: a\r\n"
                                              "Content-Type: application/x-www-form-urlencoded\r\n"
                                              "Content-Length: 16384\r\n\r\n",
                                      .piece = "",
                                      .reopen = false})},
        {"idle keep-alives, 400 addresses x 3",
         held(sources(6, 400, 3, 80),
              {.head = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", .piece = "", .reopen = false})},
        {"wrong guesses for admin, new addresses, new /24 per 250",
         posted(
             40, [](int n) { return fmt::format("127.5.{}.{}", n / 250, n % 250 + 1); },
             [](int n) {
                 return formPost("/login", fmt::format("username=admin&password=w{}", n));
             }),
         true},
        {"right sign-ins of one account, each from a new /24",
         [=](flood_shapes::Site& site) {
             // The account has to exist before the posters start, or their sign-ins would be wrong
             // guesses.
             site.Register("mallory", "mallory's password");
             return posted(
                 12, [](int n) { return fmt::format("127.3.{}.{}", 10 + n % 240, 1 + n / 240); },
                 [](int) {
                     // Form encoding of the password registered above: %27 is the apostrophe and +
                     // the space.
                     return formPost("/login", "username=mallory&password=mallory%27s+password");
                 })(site);
         },
         true},
    };
    std::printf("%-58s %22s %22s\n", "flood", "sign-in ms idle/flood", "page ms idle/flood");
    for (const auto& flood : floods) {
        // A new site per row, so what one flood leaves in a server cannot colour the idle times of
        // the next.
        flood_shapes::Site site({}, "", flood.fullCostPassword);
        const auto signIn = [&] {
            // curl sends a POST because of -d. The password is escaped since it travels in a form
            // body, where & or + would change its meaning.
            return std::vector<std::string>{
                "-d", "username=admin&password=" + testing::FormEscape(testing::kAdminPassword),
                site.Server().URL("/login")};
        };
        const auto page = [&] { return std::vector<std::string>{site.Server().URL("/public")}; };
        // The idle times must be taken before the flood starts, on the very site it will load.
        const double idleSignIn = medianMs(signIn), idlePage = medianMs(page);
        // Declared after the site, so the flood it holds is released before the server goes away.
        const auto stop = flood.start(site);
        const double floodSignIn = medianMs(signIn), floodPage = medianMs(page);
        stop();
        // Both bounds apply: an idle time of 30 ms allows 150 ms, while one of 300 ms is held
        // below 1,000 ms, not 1,500.
        const auto goal = [](double idle, double flooded) {
            return flooded <= 5 * idle && flooded < 1000 ? "met" : "MISSED";
        };
        std::printf("%-58s %6.0f/%-6.0f %4.1fx %-6s %6.0f/%-6.0f %4.1fx %-6s\n", flood.what.c_str(),
                    idleSignIn, floodSignIn, floodSignIn / idleSignIn,
                    goal(idleSignIn, floodSignIn), idlePage, floodPage, floodPage / idlePage,
                    goal(idlePage, floodPage));
        std::fflush(stdout);
    }
}

TEST(ShapesBench, ACloneBesideEachHostileFetch) {
    for (const auto& row : hostile_fetches::Rows()) {
        hostile_fetches::Site site(row.largeFile);
        // The mean of two clones, taken before the hostile fetch begins.
        const double alone = (ms(site.Clone()) + ms(site.Clone())) / 2;
        auto shape = row.start(site);
        const testing::Deadline working(30s);
        // Waits until the server has a pack-objects process, so that the clone below competes with
        // real work. A shape that is already done, or 30 seconds without such a process, ends the
        // wait too, and the clone is then timed all the same.
        while (testing::Running(site.Server().Pid(), "pack-objects") == 0 && !shape->Done() &&
               !working.Passed()) {
            std::this_thread::sleep_for(10ms);
        }
        const double beside = ms(site.Clone());
        // Stopped only after the clone is timed, so the shape is not withdrawn during the
        // measurement.
        shape->Stop();
        std::printf("%-50s clone alone %6.0f ms, beside it %6.0f ms: %4.1fx, goal of 2x %s\n",
                    row.what.c_str(), alone, beside, beside / alone,
                    beside <= 2 * alone ? "met" : "MISSED");
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace vq::bench
