#include "base/admission.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/log.hpp"
#include "support/process.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

int EnterTimes(Admission& admission, const std::string& client, int times) {
    int admitted = 0;
    for (int i = 0; i < times; ++i) admitted += admission.Enter(client) ? 1 : 0;
    return admitted;
}

TEST(Admission, AFloodHoldsItsShareAndTheReserveStaysForNewcomers) {
    // 25 places kept for clients holding few, 75 shared, at most 37 a client.
    Admission admission(100);
    EXPECT_EQ(EnterTimes(admission, "10.0.0.1", 500), 37);
    // A second flood gets its share of what is shared, a third only what anyone holding few
    // gets.
    EXPECT_EQ(EnterTimes(admission, "10.0.0.2", 500), 37);
    EXPECT_EQ(EnterTimes(admission, "10.0.0.3", 500), 4);
    for (int client = 10; client < 15; ++client) {
        EXPECT_EQ(EnterTimes(admission, "10.0.0." + std::to_string(client), 2), 2) << client;
    }
    EXPECT_EQ(admission.Open(), 88);
    // With eight clients holding places a client's share is down to 9: a place the first
    // flood gives up does not come back to it.
    admission.Leave("10.0.0.1");
    EXPECT_EQ(EnterTimes(admission, "10.0.0.1", 5), 0);
    // The last places go to clients holding few until none is left at all.
    EXPECT_EQ(EnterTimes(admission, "10.0.0.20", 4) + EnterTimes(admission, "10.0.0.21", 4) +
                  EnterTimes(admission, "10.0.0.22", 4) + EnterTimes(admission, "10.0.0.23", 4),
              13);
    EXPECT_TRUE(admission.Full());
    EXPECT_FALSE(admission.Enter("10.0.0.99"));
}

TEST(Admission, ClientsAreAddressesAndIPv6Networks) {
    auto client = [](const std::string& text) {
        sockaddr_storage storage{};
        if (text.find(':') == std::string::npos) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        }
        return ClientOf(storage);
    };
    EXPECT_EQ(client("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(client("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(client("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(client("2001:db8:1:2:bbbb::9"), client("2001:db8:1:2:aaaa::1"));
}

TEST(Admission, PlacesFollowWhicheverLimitIsTighter) {
    struct Case {
        std::optional<int64_t> descriptors, tasks;
        int places;
    } cases[] = {
        {1024, std::nullopt, 768},            // a quarter of the descriptors kept
        {20000, 1200, 900},                   // a task limit below the descriptors
        {1024, 60, 28},                       // a service manager's small task limit: 32 kept
        {std::nullopt, std::nullopt, 12288},  // no limit: the fixed ceiling of tasks
        {50, std::nullopt, 16},               // never fewer than 16
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionPlaces({c.descriptors, c.tasks}), c.places)
            << c.descriptors.value_or(-1) << " " << c.tasks.value_or(-1);
    }
    EXPECT_EQ(SSHPlaces(900), 225);
    EXPECT_EQ(SSHPlaces(16), 8);
}

TEST(Admission, TheTaskLimitIsTheSmallestOnTheWayUpEitherHierarchy) {
    vq::testing::TempDir root;
    auto write = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
        vq::testing::WriteFile(root / path, text);
    };
    write("proc/mountinfo",
          "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
          "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
          "41 31 0:38 /ns /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    // The unified hierarchy is mounted from /ns: the group's path is read below that.
    write("proc/cgroup", "8:pids:/svc/app\n0::/ns/svc/app\n");
    write("sys/fs/cgroup/unified/svc/app/pids.max", "max\n");
    write("sys/fs/cgroup/unified/svc/pids.max", "1200\n");
    write("sys/fs/cgroup/unified/pids.max", "2000\n");
    write("sys/fs/cgroup/pids/svc/app/pids.max", "1500\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), 1200);

    write("sys/fs/cgroup/pids/svc/pids.max", "150\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), 150);

    write("proc/cgroup", "1:cpu:/svc/app\n");
    EXPECT_EQ(CgroupTaskLimit("/proc/cgroup", "/proc/mountinfo", root.Path()), std::nullopt);
    EXPECT_EQ(CgroupTaskLimit("/proc/missing", "/proc/mountinfo", root.Path()), std::nullopt);
}

TEST(BurstLog, AFloodOfEventsIsOneLineAndTheNextSaysHowManyWentUnlogged) {
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    auto now = BurstLog::Clock::time_point{};
    BurstLog burst(60s, [&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        burst.Log("refused {}", i);
        now += 10ms;
    }
    now += 60s;
    burst.Log("refused again");
    SetLogSink(nullptr);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"refused 0\n", "refused again (999 more not logged)\n"}));
}

}  // namespace
}  // namespace vq
