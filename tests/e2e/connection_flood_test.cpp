// Connections held open by a few client addresses, against the built binary under a hard limit
// on its descriptors or its tasks: whatever those addresses hold, on either listener, a client
// they do not hold still gets in, and the server lives on.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/admission.hpp"
#include "support/http_client.hpp"
#include "support/limits.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunProcess;
using testing::ServerProcess;

// A loopback address of its own per client.
std::string loopback(int host) {
    return "127.0.0." + std::to_string(host);
}

// A loopback address of a /24 network of its own.
std::string network(int n) {
    return "127.0." + std::to_string(n) + ".1";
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

// The flood's client ends need descriptors of their own in this process.
bool raiseOwnDescriptorLimit() {
    return testing::RaiseOwnDescriptorLimit(2048);
}

// `count` connections from `source`, each sending `greeting`.
std::vector<int> flood(const std::string& source, int port, int count,
                       const std::string& greeting) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = testing::ConnectFrom(source, port);
        if (fd < 0) {
            ADD_FAILURE() << "connection " << i << " from " << source;
            break;
        }
        if (!greeting.empty()) ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    return fds;
}

// How many of the connections the server has not closed; what it sent is read and dropped.
int stillOpen(const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Probes from outside a flood: the health report from 127.0.0.1 and a page from an address
// not seen before, again and again on a thread of its own until stopped.
class Prober {
public:
    Prober(int port, int firstAddress, Clock::duration limit)
        : thread_([this, port, firstAddress, limit] {
              int address = firstAddress;
              while (!stop_) {
                  record(fetchFrom("127.0.0.1", port, "/health", limit));
                  record(fetchFrom(loopback(address++), port, "/login", limit));
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Prober() { Stop(); }

    // Waits until `rounds` more probes have been made.
    void AwaitMore(int rounds) {
        const int until = made_ + rounds;
        while (made_ < until) std::this_thread::sleep_for(10ms);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int Made() const { return made_; }
    int Answered() const { return answered_; }
    int WithinASecond() const { return withinASecond_; }

private:
    void record(const Timed& probe) {
        if (probe.answer.starts_with("HTTP/1.1 200 ")) {
            ++answered_;
            if (probe.took <= 1s) ++withinASecond_;
        }
        ++made_;
    }

    std::atomic<bool> stop_ = false;
    std::atomic<int> made_ = 0, answered_ = 0, withinASecond_ = 0;
    std::thread thread_;
};

// The threads process `pid` runs now.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// Waits until process `pid` runs no more than `threads` threads: the connections a flood
// held have ended.
bool awaitThreads(pid_t pid, int threads, std::chrono::milliseconds limit) {
    return testing::WaitUntil(
        fmt::format("the server's threads to come down to {}", threads), limit,
        [&] { return threadsOf(pid) <= threads; }, 20ms);
}

// The last lines of a log, for a failure's message.
std::string tail(const std::string& log) {
    return log.substr(log.size() - std::min<size_t>(log.size(), 2000));
}

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Each flood connection sends a form's head and one byte of its body, then nothing: the server
// holds it until the body's time runs out. Each address is of a network of its own, so the
// flood holds what its addresses' shares add up to.
TEST(ConnectionFlood, AFewAddressesLeaveRoomForEveryoneElse) {
    if (!raiseOwnDescriptorLimit()) GTEST_SKIP() << "the tests' hard descriptor limit is too low";
    testing::LimitedBinary limited(0, 1024);
    ServerProcess server(limited.Path());
    ASSERT_TRUE(server.Ready());
    const int port = server.Port();
    // A form no limiter answers before it is read.
    const std::string stalled =
        "POST /settings/theme HTTP/1.1\r\nHost: a\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nx";
    const auto rule = ConnectionRule(ConnectionPlaces({1024, std::nullopt}));
    const auto flooder = [](int a) { return network(10 + a); };

    // The fault this catches locked everyone else out for tens of seconds; an answer takes
    // milliseconds, and the bound, times the wait factor, leaves room for a slow machine.
    const auto kAnswerWithin = testing::Scaled(5s);
    int newcomer = 100;
    for (const int addresses : {2, 8}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        std::vector<int> flood;
        for (int a = 0; a < addresses; ++a) {
            for (int i = 0; i < 800 / addresses; ++i) {
                int fd = testing::ConnectFrom(flooder(a), port);
                ASSERT_GE(fd, 0) << "connection " << i << " from " << flooder(a);
                ::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL);
                flood.push_back(fd);
            }
        }
        // One more flood connection, behind all the others in the server's queue: once it is
        // answered or closed, the server has taken or refused every one before it.
        (void)fetchFrom(flooder(addresses - 1), port, "/health", testing::Scaled(10s));

        // The flood really held its addresses' shares, up to all the places but the reserve,
        // counted as soon as the server has taken it in, before the bodies' grace can end: one
        // cut was answered, where one refused a place was closed unread.
        int held = 0;
        for (int fd : flood) {
            pollfd state{fd, POLLIN, 0};
            char byte;
            if (::poll(&state, 1, 0) == 0 || ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) ++held;
        }
        Clock::duration slowest{};
        for (int round = 0; round < 3; ++round) {
            const auto health = fetchFrom("127.0.0.1", port, "/health", kAnswerWithin);
            EXPECT_TRUE(health.answer.starts_with("HTTP/1.1 200 ")) << round << health.answer;
            const auto page = fetchFrom(loopback(newcomer++), port, "/login", kAnswerWithin);
            EXPECT_TRUE(page.answer.starts_with("HTTP/1.1 200 ")) << round << page.answer;
            slowest = std::max({slowest, health.took, page.took});
            std::this_thread::sleep_for(200ms);
        }
        std::printf("%d addresses: %d of %zu flood connections held, slowest answer %lld ms\n",
                    addresses, held, flood.size(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
        const int64_t share = std::min(addresses * rule.perClient, rule.capacity - rule.reserve);
        EXPECT_GE(held, share * 9 / 10);
        for (int fd : flood) ::close(fd);
    }
}

// Where tasks run out long before descriptors, the places follow the tasks: one address
// holding half-sent request heads takes its share of threads and no more.
TEST(ConnectionFlood, ThreadsRunningOutFirstStillLeaveRoomForEveryoneElse) {
    if (!raiseOwnDescriptorLimit()) GTEST_SKIP() << "the tests' hard descriptor limit is too low";
    testing::LimitedBinary limited(600, 2048);
    ServerProcess server(limited.Path(), {.env = limited.Env()});
    ASSERT_TRUE(server.Ready()) << server.Err();
    const int port = server.Port();

    Prober probes(port, 100, testing::Scaled(5s));
    auto held = flood("127.0.0.2", port, 1400, "GET / HTTP/1.1\r\nHost: a\r\n");
    // Behind every flood connection in the queue: once it is answered or closed, the server
    // has taken or refused each one before it.
    (void)fetchFrom("127.0.0.2", port, "/health", testing::Scaled(10s));
    probes.AwaitMore(10);
    probes.Stop();
    const int open = stillOpen(held);
    std::printf(
        "tasks limited by %s: %d of %zu flood connections held; %d of %d probes "
        "answered, %d within 1 s\n",
        limited.How().c_str(), open, held.size(), probes.Answered(), probes.Made(),
        probes.WithinASecond());
    EXPECT_EQ(probes.Answered(), probes.Made());
    // The flood really held its share, and was refused its further ones without a log line
    // each.
    EXPECT_GE(open, ConnectionRule(ConnectionPlaces({2048, 600})).perClient * 9 / 10);
    EXPECT_LT(lineCount(server.Err()), 50) << tail(server.Err());
    closeAll(held);
    EXPECT_EQ(server.Stop(), 0) << tail(server.Err());
}

// Connections to the SSH port that never sign in, under a descriptor and a task limit: they are
// shared out like the web's, and each is closed when its time to sign in is over, so whatever
// a few addresses open, the web answers, another client's git runs over SSH and the server
// lives on.
TEST(ConnectionFlood, SSHConnectionsThatNeverSignInLeaveRoomForEveryoneElse) {
    if (!raiseOwnDescriptorLimit()) GTEST_SKIP() << "the tests' hard descriptor limit is too low";
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data, "pw").status, 0);
    ASSERT_EQ(
        RunProcess({"git", "init", "-q", "--bare", "--initial-branch=main", data + "/repos/p.git"})
            .status,
        0);
    testing::LimitedBinary limited(300, 1024);
    auto env = limited.Env();
    env.insert({{"DATA_DIR", data},
                {"SSH_DISABLED", std::nullopt},
                {"SSH_PORT", "{free}"},
                {"RATE_LIMIT_DISABLED", "1"}});
    ServerProcess server(limited.Path(), {.env = env});
    ASSERT_TRUE(server.Ready()) << server.Err();
    const int port = server.Port();
    const int sshPort = std::stoi(server.Env("SSH_PORT"));
    ASSERT_TRUE(testing::WaitUntil("the SSH server to listen", 30s, [&] {
        return server.Err().find("SSH server listening") != std::string::npos;
    })) << server.Err();

    const std::string key = dir / "id";
    ASSERT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    testing::CookieClient browser("http://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(browser.Post("/login", {{"username", "admin"}, {"password", "pw"}}).status, 302);
    ASSERT_EQ(browser
                  .Post("/settings/ssh-keys",
                        {{"name", "laptop"}, {"public_key", testing::ReadFile(key + ".pub")}})
                  .status,
              302);
    const std::string remote = "ssh://git@127.0.0.1:" + std::to_string(sshPort) + "/p.git";
    int client = 200;
    // A real git command over SSH from an address of its own, of a network no flood comes
    // from; how long it took, or nullopt.
    auto lsRemote = [&]() -> std::optional<Clock::duration> {
        testing::ProcessOptions git;
        git.env = {
            {"GIT_SSH_COMMAND",
             "ssh -i " + key +
                 " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                 "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BindAddress=127.0.1." +
                 std::to_string(client++)},
            {"GIT_CONFIG_GLOBAL", "/dev/null"}};
        git.timeout = 60s;
        const auto start = Clock::now();
        auto listed = RunProcess({"git", "ls-remote", remote}, git);
        if (listed.status != 0) {
            ADD_FAILURE() << listed.err;
            return std::nullopt;
        }
        return Clock::now() - start;
    };
    ASSERT_TRUE(lsRemote());
    const int idleThreads = threadsOf(server.Pid());

    struct Shape {
        std::string name;
        int addresses;
        std::string greeting;
    } shapes[] = {
        {"silent, one address", 1, ""},
        {"stalled in the key exchange, one address", 1, "SSH-2.0-flood\r\n"},
        {"silent, four addresses", 4, ""},
    };
    int address = 10;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The places the last shape held are free again.
        ASSERT_TRUE(awaitThreads(server.Pid(), idleThreads, 60s)) << threadsOf(server.Pid());
        Prober probes(port, 100 + address * 10, testing::Scaled(5s));
        std::vector<int> held;
        for (int a = 0; a < shape.addresses; ++a) {
            auto more =
                flood(network(address + a), sshPort, 1000 / shape.addresses, shape.greeting);
            held.insert(held.end(), more.begin(), more.end());
        }
        // One more from the flood's last address, behind all the others: once the server has
        // closed it (past the address's share) it has taken or refused every one before it.
        int last = testing::ConnectFrom(network(address + shape.addresses - 1), sshPort);
        ASSERT_GE(last, 0) << tail(server.Err());
        std::string ignored;
        EXPECT_TRUE(readToEnd(last, Clock::now() + testing::Scaled(10s), ignored));
        ::close(last);
        address += shape.addresses;

        Clock::duration slowestGit{};
        int gitRuns = 0;
        for (int round = 0; round < 3; ++round) {
            if (auto took = lsRemote()) {
                ++gitRuns;
                slowestGit = std::max(slowestGit, *took);
            }
        }
        probes.AwaitMore(6);
        probes.Stop();
        const int open = stillOpen(held);
        std::printf(
            "%s, tasks limited by %s: %d of %zu held; %d of %d web probes answered, %d "
            "within 1 s; %d of 3 ls-remote, slowest %lld ms\n",
            shape.name.c_str(), limited.How().c_str(), open, held.size(), probes.Answered(),
            probes.Made(), probes.WithinASecond(), gitRuns,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(slowestGit).count()));
        EXPECT_EQ(probes.Answered(), probes.Made());
        EXPECT_EQ(gitRuns, 3);
        EXPECT_GE(open, shape.addresses * 4) << "the flood held no places";
        closeAll(held);
    }
    EXPECT_LT(lineCount(server.Err()), 50) << tail(server.Err());
    EXPECT_EQ(server.Stop(), 0) << tail(server.Err());
}

}  // namespace
}  // namespace vq
