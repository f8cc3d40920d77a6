// The floods of the flood-shape tests and of their benchmark, against the built binary: held
// connections that trickle or never send, requests sent as fast as they are answered, and a
// site to flood (a public repository and the administrator's password).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "password/password.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/watch.hpp"

namespace vq::flood_shapes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunProcess;
using testing::ServerProcess;

inline int statusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.c_str() + 9) : 0;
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
        testing::WaitUntil("the flood's connections to settle", 60s,
                           [&] { return rounds_ >= rounds + 3; });
    }
    // Waits until the flood has sent `more` further pieces on every connection it holds (and
    // reopened those the server ended meanwhile): the next moment of a trickled flood.
    void AwaitPieces(int more) {
        const int pieces = pieces_;
        testing::WaitUntil(fmt::format("the flood's next {} pieces", more), 60s,
                           [&] { return pieces_ >= pieces + more; });
        Settle();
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
        return static_cast<int>(
            std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd >= 0; }));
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
                ++pieces_;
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
    std::atomic<int> pieces_ = 0;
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

    // Waits until `count` more were answered (or turned away).
    void AwaitAnswered(int count) const {
        const int until = Answered() + count;
        testing::WaitUntil(fmt::format("{} answers to the flood", count), 120s,
                           [&] { return Answered() >= until; });
    }
    int Answered() const {
        std::lock_guard lock(mu_);
        int answered = 0;
        for (const auto& [status, n] : statuses_) answered += n;
        return answered;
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

inline std::string formPost(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A program that runs `binary` with its monotonic clock reading `at` when it starts, in a
// time namespace of its own: a server on a machine booted a minute ago, or days ago, whatever
// this machine's uptime. Path() is empty where no time namespace can be made.
class ClockAt {
public:
    ClockAt(std::chrono::seconds at, const std::string& binary) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            Clock::now().time_since_epoch());
        const std::string offset = "--monotonic=" + std::to_string((at - now).count());
        std::vector<std::string> args = {"unshare", "--time", offset, "--fork", "--kill-child",
                                         "sleep", "infinity"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&holder_, "unshare", nullptr, nullptr, argv.data(), environ) != 0) {
            holder_ = -1;
            return;
        }
        // The namespace is there once the holder's children would be born into another.
        const std::string made = "/proc/" + std::to_string(holder_) + "/ns/time_for_children";
        const auto ours = std::filesystem::read_symlink("/proc/self/ns/time");
        std::error_code failed;
        const bool there = testing::WaitUntil("a time namespace", 10s, [&] {
            int status;
            if (::waitpid(holder_, &status, WNOHANG) == holder_) return true;
            const auto link = std::filesystem::read_symlink(made, failed);
            return !failed && link != ours;
        });
        if (!there || ::kill(holder_, 0) != 0) return;
        wrapper_ = dir_ / "clock";
        testing::WriteFile(wrapper_, "#!/bin/sh\nexec nsenter --time=" + made + " -- '" + binary +
                                         "' \"$@\"\n");
        ::chmod(wrapper_.c_str(), 0755);
    }
    ~ClockAt() {
        if (holder_ <= 0) return;
        testing::KillTree(holder_);
        int status;
        ::waitpid(holder_, &status, 0);
    }
    ClockAt(const ClockAt&) = delete;
    ClockAt& operator=(const ClockAt&) = delete;

    const std::string& Path() const { return wrapper_; }

private:
    testing::TempDir dir_;
    pid_t holder_ = -1;
    std::string wrapper_;
};

// Where the servers of the rows running now have their clocks; none: the host's.
inline std::optional<std::chrono::seconds> serverClock;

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
        env["VQ_TRACE"] = Trace();
        loopbackIPv6_ = env.contains("VQ_LOOPBACK_IPV6");
        if (binary.empty()) binary = testing::Binary();
        if (serverClock) {
            clock_ = std::make_unique<ClockAt>(*serverClock, binary);
            if (clock_->Path().empty()) {
                ADD_FAILURE() << "no time namespace for the server's clock";
            } else {
                binary = clock_->Path();
            }
        }
        server_ = std::make_unique<ServerProcess>(binary, testing::ServeOptions{.env = env});
    }

    ServerProcess& Server() { return *server_; }
    int Port() const { return server_->Port(); }
    // The server's sign-in events, in their order (TracePoint).
    std::string Trace() const { return dir_ / "trace"; }
    // How the server names the client at loopback address `source` (127.A.B.C), the IPv6 /64
    // it stands for when VQ_LOOPBACK_IPV6 is set.
    std::string ClientOf(const std::string& source) const {
        if (!loopbackIPv6_) return source;
        int a = 0, b = 0, c = 0;
        std::sscanf(source.c_str(), "127.%d.%d.%d", &a, &b, &c);
        return fmt::format("fd00:0:{:x}:{:x}::/64", a, b * 256 + c);
    }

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
    std::unique_ptr<ClockAt> clock_;
    std::unique_ptr<ServerProcess> server_;
    int registered_ = 0;
    bool loopbackIPv6_ = false;
};

// Sources `perAddress` times each of `addresses` addresses, `perNetwork` addresses to a /24,
// from 127.`first`.0.0 on.
inline std::vector<std::string> sources(int first, int addresses, int perAddress,
                                        int perNetwork = 250) {
    std::vector<std::string> out;
    for (int a = 0; a < addresses; ++a) {
        const std::string address =
            fmt::format("127.{}.{}.{}", first, a / perNetwork, a % perNetwork + 1);
        for (int i = 0; i < perAddress; ++i) out.push_back(address);
    }
    return out;
}

}  // namespace vq::flood_shapes
