// Connections held open by a few client addresses, against the built binary under a hard limit
// of 1,024 descriptors: whatever those addresses hold, a client they do not hold still gets in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/build.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServerProcess;

// A loopback address of its own per client.
std::string loopback(int host) {
    return "127.0.0." + std::to_string(host);
}

// Reads until the peer closes or `deadline` passes; whether it closed.
bool readToEnd(int fd, Clock::time_point deadline, std::string& out) {
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

struct Timed {
    std::string answer;
    Clock::duration took{};
};

// One GET from `source`, the whole answer as long as it comes within `limit`.
Timed fetchFrom(const std::string& source, int port, const std::string& path,
                Clock::duration limit) {
    const auto start = Clock::now();
    Timed timed;
    int fd = testing::ConnectFrom(source, port);
    if (fd < 0) return timed;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        readToEnd(fd, start + limit, timed.answer);
    }
    ::close(fd);
    timed.took = Clock::now() - start;
    return timed;
}

// Each flood connection sends a sign-in form's head and one byte of its body, then nothing:
// the server holds it until the body's time runs out.
TEST(ConnectionFlood, AFewAddressesLeaveRoomForEveryoneElse) {
    // The flood's client ends need descriptors of their own in this process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048) {
        GTEST_SKIP() << "the hard descriptor limit of the tests is " << limit.rlim_max;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 16 : limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    testing::TempDir dir;
    const std::string wrapper = dir / "limited";
    testing::WriteFile(wrapper, "#!/bin/sh\nexec prlimit --nofile=1024:1024 -- '" +
                                    testing::Binary() + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    ServerProcess server(wrapper);
    ASSERT_TRUE(server.Ready());
    const int port = server.Port();
    const std::string stalled =
        "POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 100\r\n\r\nx";

    // The fault this catches locked everyone else out for tens of seconds; an answer takes
    // milliseconds, and the bound leaves room for a loaded machine. A sanitized server starts a
    // connection's thread many times slower, so it gets longer to take in the flood.
    constexpr int kSlowdown = testing::kSanitized ? 6 : 1;
    constexpr auto kAnswerWithin = 5s * kSlowdown;
    int newcomer = 100;
    for (const int addresses : {2, 8}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        std::vector<int> flood;
        for (int a = 0; a < addresses; ++a) {
            for (int i = 0; i < 800 / addresses; ++i) {
                int fd = testing::ConnectFrom(loopback(10 + a), port);
                ASSERT_GE(fd, 0) << "connection " << i << " from " << loopback(10 + a);
                ::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL);
                flood.push_back(fd);
            }
        }
        // One more flood connection, behind all the others in the server's queue: once it is
        // answered or closed, the server has taken or refused every one before it.
        (void)fetchFrom(loopback(10 + addresses - 1), port, "/health", 10s * kSlowdown);

        Clock::duration slowest{};
        for (int round = 0; round < 3; ++round) {
            const auto health = fetchFrom("127.0.0.1", port, "/health", kAnswerWithin);
            EXPECT_TRUE(health.answer.starts_with("HTTP/1.1 200 ")) << round << health.answer;
            const auto page = fetchFrom(loopback(newcomer++), port, "/login", kAnswerWithin);
            EXPECT_TRUE(page.answer.starts_with("HTTP/1.1 200 ")) << round << page.answer;
            slowest = std::max({slowest, health.took, page.took});
            std::this_thread::sleep_for(200ms);
        }
        // The flood really filled the house: most of its connections are still held. A slow
        // sanitized server may take in the flood past the bodies' grace and cut the first ones.
        int held = 0;
        for (int fd : flood) {
            pollfd state{fd, POLLIN, 0};
            if (::poll(&state, 1, 0) == 0) ++held;
        }
        std::printf("%d addresses: %d of %zu flood connections held, slowest answer %lld ms\n",
                    addresses, held, flood.size(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
        if (!testing::kSanitized) {
            EXPECT_GE(held, 384);
        }
        for (int fd : flood) ::close(fd);
    }
}

}  // namespace
}  // namespace vq
