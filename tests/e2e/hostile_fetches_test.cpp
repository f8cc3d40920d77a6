// Hostile fetches of a large public repository through the running binary with its shipped
// bounds, one test per shape of the table (hostile_shapes.hpp), each on a server and data
// directory of its own. During each, git clones the repository from another address while
// /health is asked, the administrator signs in every 2 s, and the resident memory of the server
// and its children and the disk its spools hold are sampled from /proc.
//
// What is counted: the hostile clients' cuts and answers, the git processes left after them,
// the fetches git served at once, /health's and the sign-ins' answers, the peak memory and the
// spools' bytes at their peak and once the clients have gone. How long the other clone and the
// sign-ins take beside each shape is printed, and measured against the clone alone by the
// shapes benchmark.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "gitcmd/fetch.hpp"
#include "hostile_shapes.hpp"
#include "support/build.hpp"

// Named apart: the test files of a folder are compiled together.
namespace vq::hostile_fetches {
namespace {

// Made once, before the rows (a CTest fixture): a clone of it is large enough to show what
// the rows are for.
TEST(HostileFetchesRepository, ACloneTakesGitOver150MB) {
    Site site;
    testing::ServerWatch watch(site.Server());
    const auto took = site.Clone();
    watch.Stop();
    std::printf("a clone alone: %.1f s, the server and its children %lld MiB at the peak\n",
                seconds(took), static_cast<long long>(watch.PeakKB() >> 10));
    if (!testing::kSanitized) {
        EXPECT_GT(watch.PeakKB(), 150 << 10) << "the repository is too small to show anything";
    }
}

// The administrator signing in every 2 s until stopped, each time from an address of a network
// no row's clients use, a new one each time (the sign-in form lets an address in ten times a
// minute): how many were sent and answered with the redirect of a success, and the slowest.
class SignIns {
public:
    explicit SignIns(const testing::ServerProcess& server)
        : thread_([this, base = server.URL("")] {
              for (int n = 0; !stop_; ++n) {
                  const auto start = Clock::now();
                  testing::CookieClient client(base);
                  auto answer = client.Post(
                      "/login", {{"username", "admin"}, {"password", testing::kAdminPassword}},
                      {"--interface", fmt::format("127.0.250.{}", 1 + n % 250)});
                  const auto took = Clock::now() - start;
                  ++sent_;
                  if (answer.status == 302) ++answered_;
                  slowest_ = std::max(slowest_.load(), seconds(took));
                  while (!stop_ && Clock::now() - start < 2s) std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~SignIns() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int Sent() const { return sent_; }
    int Answered() const { return answered_; }
    double Slowest() const { return slowest_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> sent_ = 0, answered_ = 0;
    std::atomic<double> slowest_ = 0;
    std::thread thread_;
};

class HostileFetches : public ::testing::TestWithParam<Row> {};

TEST_P(HostileFetches, CostABoundedShareWhileAnotherClientClones) {
    const Row& row = GetParam();
    Site site(row.largeFile);
    const pid_t server = site.Server().Pid();
    // The spools' shares as the server works them out from the same disk.
    gitcmd::FetchRoom room(site.Data());
    const AdmissionRule spools = room.Spools().Rule();
    testing::ServerWatch watch(site.Server());
    SignIns signIns(site.Server());
    std::atomic<bool> sampling = true, cloning = false;
    std::atomic<int> mostFetches = 0;
    std::atomic<int64_t> mostSpooled = 0, beforeCloneKB = 0;
    std::thread sampler([&] {
        while (sampling) {
            mostFetches = std::max(mostFetches.load(), testing::Running(server, "pack-objects"));
            mostSpooled = std::max(mostSpooled.load(), testing::SpoolBytes(server, site.Data()));
            if (!cloning) {
                beforeCloneKB = std::max(beforeCloneKB.load(), testing::TreeResidentKB(server));
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    auto shape = row.start(site);
    // The clone starts once the hostile clients have a git working, if they get one.
    const testing::Deadline working(30s);
    while (testing::Running(server, "pack-objects") == 0 && !shape->Done() && !working.Passed()) {
        std::this_thread::sleep_for(10ms);
    }
    cloning = true;
    const auto cloned = site.Clone();
    EXPECT_TRUE(testing::WaitUntil(
        "the hostile clients to have what they came for", 120s, [&] { return shape->Done(); },
        20ms));
    shape->Stop();
    testing::WaitUntil("no git left after the hostile clients", 30s,
                       [&] { return testing::LiveGits(server) == 0; });
    const bool spoolsGone = testing::WaitUntil("no spool left after the hostile clients", 30s, [&] {
        return testing::SpoolBytes(server, site.Data()) == 0;
    });
    sampling = false;
    sampler.join();
    signIns.Stop();
    watch.Stop();

    const std::string clients = shape->Check();
    std::printf(
        "%s:\n  %lld MiB at the peak (%lld MiB before the other clone), %d fetches at once; "
        "%s;\n  the other clone %.1f s; sign-ins answered %d of %d, the slowest %.2f s; "
        "/health answered %d of %d; spools %lld MiB at the peak (shares: a client %lld MiB, "
        "all %lld MiB), %lld bytes once the clients left\n",
        row.what.c_str(), static_cast<long long>(watch.PeakKB() >> 10),
        static_cast<long long>(beforeCloneKB.load() >> 10), mostFetches.load(), clients.c_str(),
        seconds(cloned), signIns.Answered(), signIns.Sent(), signIns.Slowest(),
        watch.Checks() - watch.Failures(), watch.Checks(),
        static_cast<long long>(mostSpooled.load() >> 20),
        static_cast<long long>(spools.perClient >> 20),
        static_cast<long long>(spools.capacity >> 20),
        static_cast<long long>(testing::SpoolBytes(server, site.Data())));
    std::fflush(stdout);
    // The gits within the fetch budget, and the server with its children within 200 MB
    // beyond it; raw downloads take no fetch's memory: under 200 MB in all before the clone.
    watch.Expect(row.what, (gitcmd::DefaultFetchBudget() >> 10) + 200 * 1024);
    if (row.largeFile && !testing::kSanitized) {
        EXPECT_LE(beforeCloneKB.load(), 200 * 1024) << "the downloads' cost before the clone";
    }
    EXPECT_EQ(testing::LiveGits(server), 0) << "git left after its clients";
    // Each git that builds a pack has a pack thread of its own, and all of them together stay
    // within the cores: a fetch waiting for its place has no pack made for it.
    EXPECT_LE(mostFetches, static_cast<int>(std::thread::hardware_concurrency()));
    // The administrator is let in throughout, and the spools stay within their room and go
    // with their clients.
    EXPECT_GT(signIns.Sent(), 0);
    EXPECT_EQ(signIns.Answered(), signIns.Sent()) << "sign-ins not let in";
    EXPECT_LE(mostSpooled.load(), spools.capacity);
    EXPECT_TRUE(spoolsGone) << "spool bytes left after the clients";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileFetches, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace vq::hostile_fetches
