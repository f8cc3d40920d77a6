// Hostile fetches of a large public repository through the running binary with its shipped
// bounds, one test per shape of the table (hostile_shapes.hpp), each on a server and data
// directory of its own, all from one address. During each, git clones the repository from
// another address while /health is asked and the resident memory of the server and its
// children is sampled from /proc.
//
// What is counted: the hostile clients' cuts and answers, the git processes left after them,
// the fetches git served at once, /health's answers and the peak memory. How long the other
// clone takes beside each shape against its time alone is bench/hostile_fetches.sh's to
// measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
    site.Clone();
    watch.Stop();
    std::printf("a clone alone: the server and its children %lld MiB at the peak\n",
                static_cast<long long>(watch.PeakKB() >> 10));
    if (!testing::kSanitized) {
        EXPECT_GT(watch.PeakKB(), 150 << 10) << "the repository is too small to show anything";
    }
}

class HostileFetches : public ::testing::TestWithParam<Row> {};

TEST_P(HostileFetches, CostABoundedShareWhileAnotherClientClones) {
    const Row& row = GetParam();
    Site site;
    const pid_t server = site.Server().Pid();
    testing::ServerWatch watch(site.Server());
    std::atomic<bool> sampling = true;
    std::atomic<int> mostFetches = 0;
    std::thread sampler([&] {
        while (sampling) {
            mostFetches = std::max(mostFetches.load(), testing::Running(server, "pack-objects"));
            std::this_thread::sleep_for(10ms);
        }
    });
    auto shape = row.start(site);
    // The clone starts once the hostile clients have a git working, if they get one.
    const testing::Deadline working(30s);
    while (testing::Running(server, "pack-objects") == 0 && !shape->Done() && !working.Passed()) {
        std::this_thread::sleep_for(10ms);
    }
    site.Clone();
    EXPECT_TRUE(testing::WaitUntil(
        "the hostile clients to have what they came for", 120s, [&] { return shape->Done(); },
        20ms));
    shape->Stop();
    testing::WaitUntil("no git left after the hostile clients", 30s,
                       [&] { return testing::LiveGits(server) == 0; });
    sampling = false;
    sampler.join();
    watch.Stop();

    const std::string clients = shape->Check();
    std::printf("%s:\n  %lld MiB at the peak, %d fetches at once; %s; /health answered %d of %d\n",
                row.what.c_str(), static_cast<long long>(watch.PeakKB() >> 10), mostFetches.load(),
                clients.c_str(), watch.Checks() - watch.Failures(), watch.Checks());
    std::fflush(stdout);
    // The gits within the fetch budget, and the server with its children within 200 MB
    // beyond it.
    watch.Expect(row.what, (gitcmd::DefaultFetchBudget() >> 10) + 200 * 1024);
    EXPECT_EQ(testing::LiveGits(server), 0) << "git left after its clients";
    // Each git that builds a pack has a pack thread of its own, and all of them together stay
    // within the cores: a fetch waiting for its place has no pack made for it.
    EXPECT_LE(mostFetches, static_cast<int>(std::thread::hardware_concurrency()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileFetches, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace vq::hostile_fetches
