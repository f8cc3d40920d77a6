// Hostile fetches of a large public repository through the running binary with its shipped
// bounds, as a table of shapes sent from one address: fetches over HTTP (protocol v0 and v2)
// and over SSH (with and without keep-alives) that never read, fetches of every tip read at
// 1 KB/s, eight full fetches at once, and gzip have-bombs, one of them sent slowly and left
// halfway. During each, git clones the repository from another address while /health is asked
// and the resident memory of the server and its children is sampled from /proc. The floor
// under what clients take of their answers keeps its shipped rate, 4 KiB/s, over a window of
// a few seconds instead of a minute (VQ_SEND_FLOOR), so that its cuts show within the test.
//
// Each row prints its figures: the peak memory, the fetches git served at once, what the
// hostile clients got and when, how long git was left after them, the clone's time against
// its time alone and the slowest /health. Counts and bounds are asserted; times only with
// margins no loaded machine reaches.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "fetch_key.hpp"
#include "proc/process.hpp"
#include "support/build.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/watch.hpp"

// Named apart: the test files of a folder are compiled together.
namespace vq::hostile_fetches {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PktLine;

constexpr int64_t kFloorRate = 4096;  // the shipped rate
constexpr auto kWindow = 4s;
// The hostile client: an address of a network (a /24) of its own, apart from 127.0.0.1's,
// from which the other clone and /health come.
const std::string kHostile = "127.0.9.2";
constexpr int kSlowdown = testing::kSanitized ? 6 : 1;
// Margins for what a loaded machine may stretch: no bound the server keeps comes near them.
constexpr auto kLoadMargin = 30s * kSlowdown;
constexpr size_t kFull = SIZE_MAX;  // a reading rate: as fast as it comes

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A history that costs a fetch what a real project's of a quarter of a million objects does:
// 56,000 commits, each changing a line of one of 400 small files in 20 directories, with a
// tag on every 224th. One clone takes git some 180 MB, most of it for its objects, and a
// client that stops reading leaves that held; 250 tips, like a busy project's heads and tags.
// Made with fast-import in seconds: no deltas to search, as in a packed repository.
void MakeHistory(const std::string& bare) {
    testing::MustGit({"init", "-q", "--bare", "--initial-branch=main", bare});
    auto started = proc::Process::Start(
        Context::Background(),
        {.program = "git", .args = {"-C", bare, "fast-import", "--quiet"}, .env = {}, .dir = {}},
        {.input = proc::Stdio::Pipe, .output = proc::Stdio::Null, .errors = proc::Stdio::Null});
    ASSERT_TRUE(started) << started.error().Message();
    constexpr int kCommits = 56000, kLines = 20;
    std::string stream;
    for (int n = 1; n <= kCommits; ++n) {
        std::string text;
        for (int line = 0; line < kLines; ++line) {
            text += line == n % kLines ? fmt::format("changed in commit {}\n", n)
                                       : fmt::format("line {} of the common text\n", line);
        }
        const std::string message = fmt::format("commit {}\n", n);
        stream += fmt::format(
            "commit refs/heads/main\nmark :{}\ncommitter Ada <ada@example.org> {} +0000\n"
            "data {}\n{}M 100644 inline d{:02}/f{:03}.txt\ndata {}\n{}\n",
            n, 1700000000 + n, message.size(), message, n % 20, n % 400, text.size(), text);
        if (n % 224 == 0) stream += fmt::format("reset refs/tags/t{}\nfrom :{}\n\n", n, n);
        if (stream.size() > (1 << 20) || n == kCommits) {
            ASSERT_TRUE(started->Stdin().WriteAll(stream));
            stream.clear();
        }
    }
    ASSERT_TRUE(started->Wait());
}

// What the hostile clients of a row do, from their start until Stop.
class Shape {
public:
    virtual ~Shape() = default;
    // The clients have had what the row is for: their cuts, their answers.
    virtual bool Done() const = 0;
    // Ends every client still connected.
    virtual void Stop() = 0;
    // After Stop: what they got, for the report, with its expectations checked.
    virtual std::string Check() = 0;
};

// A fetch request for every tip of the repository, protocol v0 or v2, without capabilities.
std::string WantEveryTip(int version, const std::vector<std::string>& tips) {
    std::string wants;
    for (const auto& tip : tips) wants += PktLine("want " + tip + "\n");
    return version == 2 ? PktLine("command=fetch\n") + "0001" + wants + PktLine("done\n") + "0000"
                        : wants + "0000" + PktLine("done\n");
}

std::string UploadPackRequest(int version, const std::string& body, bool gzip = false) {
    return fmt::format(
        "POST /big.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
        "Content-Type: application/x-git-upload-pack-request\r\n{}{}Content-Length: {}\r\n\r\n",
        version == 2 ? "Git-Protocol: version=2\r\n" : "", gzip ? "Content-Encoding: gzip\r\n" : "",
        body.size());
}

// Fetches over HTTP, each on a connection of its own, read at `rate` bytes a second from
// their first byte on (0: never), through a receive buffer of 4 KB unless read in full.
class HttpFetches : public Shape {
public:
    HttpFetches(int port, const std::string& request, int count, size_t rate) : rate_(rate) {
        for (int i = 0; i < count; ++i) {
            Conn c;
            c.fd = testing::ConnectFrom(kHostile, port, rate == kFull ? 0 : 4096);
            EXPECT_GE(c.fd, 0);
            if (c.fd < 0) continue;
            EXPECT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            conns_.push_back(std::move(c));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HttpFetches() override { Stop(); }

    bool Done() const override {
        std::lock_guard lock(mu_);
        if (rate_ == kFull) return ended_ == static_cast<int>(conns_.size());
        return cuts_.size() >= 2;
    }

    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : conns_) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
    }

    std::string Check() override {
        std::lock_guard lock(mu_);
        int waited = 0;
        for (const auto& c : conns_) {
            if (c.fd >= 0 || !c.ended) ++waited;
        }
        std::string cuts;
        if (rate_ == kFull) {
            EXPECT_EQ(whole_, static_cast<int>(conns_.size())) << "fetches read in full";
        } else {
            // What a client taking `rate_` pays for its waits: the window, at the floor's rate
            // made longer by what it takes. The window starts once git's output waits, after
            // it has counted the objects, a moment after the client's first byte.
            const auto due = std::chrono::duration_cast<Clock::duration>(
                kWindow * kFloorRate / double(kFloorRate - static_cast<int64_t>(rate_)));
            for (const auto& after : cuts_) {
                EXPECT_GE(after, due * 9 / 10) << "cut before the floor's window";
                EXPECT_LE(after, due + kLoadMargin) << "not cut";
                cuts += fmt::format(" {:.1f}", seconds(after));
            }
            EXPECT_EQ(other_, 0) << "connections ended otherwise than by a cut";
        }
        return fmt::format(
            "{} cut ({} s after their first byte), {} read whole, {} ended "
            "otherwise, {} waiting for a place when they left",
            cuts_.size(), cuts.empty() ? " -" : cuts, whole_, other_, waited);
    }

private:
    struct Conn {
        int fd = -1;
        std::optional<Clock::time_point> first;
        size_t got = 0;
        std::string head, tail;
        bool ended = false;
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            std::vector<Conn*> which;
            for (auto& c : conns_) {
                if (c.ended) continue;
                fds.push_back({c.fd, static_cast<short>(rate_ == 0 ? POLLRDHUP : POLLIN), 0});
                which.push_back(&c);
            }
            ::poll(fds.data(), fds.size(), 20);
            const auto now = Clock::now();
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < fds.size(); ++i) {
                Conn& c = *which[i];
                int queued = 0;
                if (!c.first && ::ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0) c.first = now;
                // A reset is seen at once, before any data still queued is read.
                if ((fds[i].revents & POLLERR) != 0 ||
                    (rate_ == 0 && (fds[i].revents & (POLLHUP | POLLRDHUP)) != 0)) {
                    end(c, now, false);
                    continue;
                }
                if (rate_ == 0 || !c.first) continue;
                const double due = seconds(now - *c.first) * static_cast<double>(rate_);
                size_t allowed =
                    rate_ == kFull ? 1 << 16 : static_cast<size_t>(std::max(0.0, due - c.got));
                char buffer[1 << 16];
                allowed = std::min(allowed, sizeof buffer);
                if (allowed == 0) continue;
                const ssize_t n = ::recv(c.fd, buffer, allowed, MSG_DONTWAIT);
                if (n > 0) {
                    c.got += static_cast<size_t>(n);
                    if (c.head.size() < 16) c.head.append(buffer, std::min<size_t>(n, 16));
                    c.tail = (c.tail + std::string(buffer, static_cast<size_t>(n)))
                                 .substr(std::max<size_t>(c.tail.size() + n, 5) - 5);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    end(c, now, n == 0);
                }
            }
        }
    }

    // Under mu_.
    void end(Conn& c, Clock::time_point now, bool eof) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (!eof && (error == ECONNRESET || errno == ECONNRESET)) {
            cuts_.push_back(now - c.first.value_or(now));
        } else if (eof && c.head.starts_with("HTTP/1.1 200 ") && c.tail == "0\r\n\r\n") {
            ++whole_;
        } else {
            ++other_;
        }
        c.ended = true;
        ++ended_;
        ::close(c.fd);
        c.fd = -1;
    }

    const size_t rate_;
    std::vector<Conn> conns_;
    mutable std::mutex mu_;
    std::vector<Clock::duration> cuts_;
    int whole_ = 0, other_ = 0, ended_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A gzip have-bomb sent again and again at full speed by curl until stopped.
class Bombs : public Shape {
public:
    Bombs(int port, int version, const std::string& file)
        : thread_([this, port, version, file] {
              while (!stop_) {
                  auto answer = testing::Fetch(
                      {"--interface", kHostile, "-H", "Content-Encoding: gzip", "-H",
                       fmt::format("Git-Protocol: version={}", version), "-H",
                       "Content-Type: application/x-git-upload-pack-request", "--data-binary",
                       "@" + file,
                       fmt::format("http://127.0.0.1:{}/big.git/git-upload-pack", port)});
                  std::lock_guard lock(mu_);
                  answers_.push_back(fmt::format("{} {}", answer.status, answer.body));
              }
          }) {}
    ~Bombs() override { Stop(); }

    bool Done() const override {
        std::lock_guard lock(mu_);
        return !answers_.empty();
    }
    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string Check() override {
        for (const auto& answer : answers_) EXPECT_EQ(answer, "413 Request Entity Too Large\n");
        return fmt::format("{} bombs sent, each answered {}", answers_.size(),
                           answers_.empty() ? "-" : answers_.front().substr(0, 3));
    }

private:
    std::atomic<bool> stop_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> answers_;
    std::thread thread_;
};

// A gzip have-bomb sent at `rate` bytes a second, so that what it inflates to stays under the
// body's bound, and left after ten seconds: no git may outlive the request.
class LeftBomb : public Shape {
public:
    LeftBomb(int port, const std::string& bomb, size_t rate)
        : thread_([this, port, bomb, rate] {
              const int fd = testing::ConnectFrom(kHostile, port);
              EXPECT_GE(fd, 0);
              if (fd < 0) return;
              const std::string head = UploadPackRequest(2, bomb, true);
              (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
              const auto start = Clock::now();
              while (!stop_ && Clock::now() - start < 10s && sent_ < bomb.size()) {
                  const auto due = std::min(
                      bomb.size(), static_cast<size_t>(seconds(Clock::now() - start) * rate));
                  if (due > sent_) {
                      const ssize_t n =
                          ::send(fd, bomb.data() + sent_, due - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
                      if (n > 0) sent_ += static_cast<size_t>(n);
                  }
                  std::this_thread::sleep_for(50ms);
              }
              char buffer[64];
              answered_ = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
              ::close(fd);
              left_ = true;
          }) {}
    ~LeftBomb() override { Stop(); }

    bool Done() const override { return left_; }
    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string Check() override {
        EXPECT_FALSE(answered_) << "answered before it was left: the row shows nothing";
        return fmt::format("{} bytes of gzip sent, the connection left after 10 s unanswered",
                           sent_.load());
    }

private:
    std::atomic<bool> stop_ = false, left_ = false, answered_ = false;
    std::atomic<size_t> sent_ = 0;
    std::thread thread_;
};

// Fetches over SSH that read the advertisement, ask for every tip and read nothing more.
class SshFetches : public Shape {
public:
    SshFetches(int port, const std::string& key, const std::string& request, int count,
               bool keepAlive) {
        for (int i = 0; i < count; ++i) {
            proc::Command ssh{.program = "ssh",
                              .args = e2e::SshOptions(key, port, keepAlive, kHostile),
                              .env = std::nullopt,
                              .dir = {}};
            ssh.args.insert(ssh.args.end(), {"git@127.0.0.1", "git-upload-pack 'big'"});
            auto started = proc::Process::Start(Context::Background(), ssh,
                                                {.input = proc::Stdio::Pipe,
                                                 .output = proc::Stdio::Pipe,
                                                 .errors = proc::Stdio::Null});
            EXPECT_TRUE(started) << started.error().Message();
            if (!started) continue;
            clients_.push_back(std::make_unique<Client>(std::move(*started)));
        }
        for (auto& c : clients_) {
            c->thread = std::thread([this, &c = *c, request] { run(c, request); });
        }
    }
    ~SshFetches() override { Stop(); }

    bool Done() const override {
        std::lock_guard lock(mu_);
        return cuts_.size() >= 2;
    }
    void Stop() override {
        stop_ = true;
        for (auto& c : clients_) {
            if (!c->thread.joinable()) continue;
            c->process.Kill();
            c->thread.join();
            auto waited = c->process.Wait();
            const auto* status = waited ? nullptr : waited.error().As<proc::ExitStatus>();
            c->code = status ? status->code : 0;
        }
    }
    std::string Check() override {
        std::string cuts;
        for (const auto& cut : cuts_) {
            EXPECT_GE(cut.afterAsking, std::chrono::duration_cast<Clock::duration>(kWindow) * 9 / 10)
                << "cut before the floor's window";
            EXPECT_LE(cut.afterItsTurn, kWindow + kLoadMargin) << "not cut";
            cuts += fmt::format(" {:.1f}", seconds(cut.afterAsking));
        }
        int waited = 0;
        for (const auto& c : clients_) {
            if (c->cut) {
                EXPECT_EQ(c->code, 255) << "ssh ended otherwise than by the server's cut";
            } else if (!c->gaveUp) {
                ++waited;
            }
        }
        EXPECT_EQ(gaveUp_, 0u) << "ended before the advertisement";
        return fmt::format(
            "{} cut ({} s after their request), {} waiting for a place when "
            "they left",
            cuts_.size(), cuts.empty() ? " -" : cuts, waited);
    }

private:
    struct Client {
        explicit Client(proc::Process p) : process(std::move(p)) {}
        proc::Process process;
        std::thread thread;
        bool cut = false, gaveUp = false;
        int code = 0;
    };

    void run(Client& c, const std::string& request) {
        // The advertisement comes once the fetch has its place and its git.
        if (!testing::ReadAdvertisement(c.process.Stdout().Fd())) {
            std::lock_guard lock(mu_);
            if (stop_) return;
            c.gaveUp = true;
            ++gaveUp_;
            return;
        }
        const auto asked = Clock::now();
        if (!c.process.Stdin().WriteAll(request)) return;
        // Nothing more is read: the pipe fills, then ssh's window. The connection's end shows
        // as ssh leaving the pipe.
        while (!stop_) {
            pollfd p{.fd = c.process.Stdout().Fd(), .events = 0, .revents = 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLHUP) != 0) {
                std::lock_guard lock(mu_);
                if (stop_) return;
                c.cut = true;
                const auto now = Clock::now();
                cuts_.push_back({now - asked, now - std::max(asked, lastCut_)});
                lastCut_ = now;
                return;
            }
        }
    }

    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mu_;
    // A fetch asked while another of the address's held its place has its turn at that one's
    // cut: on a loaded machine the wait and its own window together pass the margin that each
    // keeps alone.
    struct Cut {
        Clock::duration afterAsking, afterItsTurn;
    };
    std::vector<Cut> cuts_;
    Clock::time_point lastCut_{};
    size_t gaveUp_ = 0;
};

class HostileFetches : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        const auto making = Clock::now();
        MakeHistory(data + "/repos/big.git");
        ASSERT_FALSE(HasFailure());
        std::printf("the repository made in %.1f s\n", seconds(Clock::now() - making));
        const std::string refs =
            testing::MustGit({"for-each-ref", "--format=%(objectname)"}, data + "/repos/big.git");
        for (size_t at = 0; at < refs.size();) {
            const auto end = std::min(refs.find('\n', at), refs.size());
            const std::string tip = refs.substr(at, end - at);
            if (std::find(tips.begin(), tips.end(), tip) == tips.end()) tips.push_back(tip);
            at = end + 1;
        }
        server = std::make_unique<testing::ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{
                .env = {{"DATA_DIR", data},
                        {"SSH_DISABLED", std::nullopt},
                        {"SSH_PORT", "{free}"},
                        {"SCANNED_REPO_PRIVATE", "0"},
                        {"VQ_SEND_FLOOR", fmt::format("{}/{}", kFloorRate, kWindow / 1ms)}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        sshPort = std::stoi(server->Env("SSH_PORT"));
        key = e2e::RegisteredKey(dir.Path(), data, "mallory");
    }

    // The other client's clone over HTTP, from 127.0.0.1; its time.
    Clock::duration Clone() {
        const std::string target = dir / "clone.git";
        std::filesystem::remove_all(target);
        const auto start = Clock::now();
        auto cloned =
            testing::Git({"clone", "-q", "--bare", server->URL("/big.git"), target}, "", {}, "",
                         std::chrono::duration_cast<std::chrono::seconds>(120s + 4 * kLoadMargin));
        const auto took = Clock::now() - start;
        EXPECT_EQ(cloned.status, 0) << cloned.err;
        return took;
    }

    testing::TempDir dir;
    std::string data, key;
    std::vector<std::string> tips;
    std::unique_ptr<testing::ServerProcess> server;
    int sshPort = 0;
};

TEST_F(HostileFetches, CostABoundedShareWhileAnotherClientClones) {
    const int port = server->Port();
    // What one clone costs, and takes, with nothing else running.
    Clock::duration alone{};
    int64_t cloneKB = 0;
    for (int i = 0; i < 2; ++i) {
        testing::ServerWatch watch(*server);
        alone += Clone() / 2;
        watch.Stop();
        cloneKB = std::max(cloneKB, watch.PeakKB());
    }
    std::printf("alone: a clone takes %.1f s, the server and its children %lld MiB at the peak\n",
                seconds(alone), static_cast<long long>(cloneKB >> 10));
    if (!testing::kSanitized) {
        EXPECT_GT(cloneKB, 150 << 10) << "the repository is too small to show anything";
    }

    const std::string bomb0 = dir / "bomb-v0.gz", bomb2 = dir / "bomb-v2.gz";
    // Two million "have" lines, 100 MB, where the body's bound is 10 MiB.
    testing::WriteFile(bomb0, testing::HaveBomb(0, tips.front(), 2000000));
    const std::string bomb2Body = testing::HaveBomb(2, tips.front(), 2000000);
    testing::WriteFile(bomb2, bomb2Body);
    // The pace at which the slow bomb inflates to 6 MiB in its ten seconds.
    const size_t slowRate =
        std::max<size_t>(1, bomb2Body.size() * (6 << 20) / (size_t(2000000) * 50) / 10);

    struct Row {
        const char* name;
        std::function<std::unique_ptr<Shape>()> start;
    };
    auto http = [&](int version, int count, size_t rate) {
        const std::string body = WantEveryTip(version, tips);
        const std::string request = UploadPackRequest(version, body) + body;
        return [=] { return std::make_unique<HttpFetches>(port, request, count, rate); };
    };
    auto ssh = [&](bool keepAlive) {
        const std::string request = WantEveryTip(0, tips);
        return
            [=, this] { return std::make_unique<SshFetches>(sshPort, key, request, 3, keepAlive); };
    };
    const std::vector<Row> rows = {
        {"30 HTTP v0 fetches that never read", http(0, 30, 0)},
        {"30 HTTP v2 fetches that never read", http(2, 30, 0)},
        {"14 fetches of every tip read at 1 KB/s", http(0, 14, 1024)},
        {"8 full fetches at once", http(2, 8, kFull)},
        {"gzip have-bombs, v0", [&] { return std::make_unique<Bombs>(port, 0, bomb0); }},
        {"gzip have-bombs, v2", [&] { return std::make_unique<Bombs>(port, 2, bomb2); }},
        {"a v2 have-bomb sent slowly, left after 10 s",
         [&] { return std::make_unique<LeftBomb>(port, bomb2Body, slowRate); }},
        {"3 SSH fetches that never read", ssh(false)},
        {"3 SSH fetches that never read, kept alive", ssh(true)},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ServerWatch watch(*server);
        std::atomic<bool> sampling = true;
        std::atomic<int> mostFetches = 0;
        std::thread sampler([&] {
            while (sampling) {
                mostFetches =
                    std::max(mostFetches.load(), testing::Running(server->Pid(), "pack-objects"));
                std::this_thread::sleep_for(10ms);
            }
        });
        auto shape = row.start();
        // The clone starts once the hostile clients have a git working, if they get one.
        const auto hostileStart = Clock::now();
        while (testing::Running(server->Pid(), "pack-objects") == 0 && !shape->Done() &&
               Clock::now() - hostileStart < kLoadMargin) {
            std::this_thread::sleep_for(10ms);
        }
        const auto took = Clone();
        const auto bound = Clock::now() + 4 * kLoadMargin;
        while (!shape->Done() && Clock::now() < bound) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(shape->Done()) << "the hostile clients never had what they came for";
        shape->Stop();
        const auto left = Clock::now();
        while (testing::LiveGits(server->Pid()) > 0 && Clock::now() - left < kLoadMargin) {
            std::this_thread::sleep_for(10ms);
        }
        const auto gitsLeftFor = Clock::now() - left;
        sampling = false;
        sampler.join();
        watch.Stop();

        const std::string clients = shape->Check();
        std::printf(
            "%s:\n  %lld MiB at the peak, %d fetches at once; %s\n  no git %.2f s after the "
            "clients left; the other clone %.1f s (%.1fx alone); /health at worst %.2f s of %d\n",
            row.name, static_cast<long long>(watch.PeakKB() >> 10), mostFetches.load(),
            clients.c_str(), seconds(gitsLeftFor), seconds(took), seconds(took) / seconds(alone),
            std::chrono::duration<double>(watch.Slowest()).count(), watch.Checks());
        std::fflush(stdout);
        watch.Expect(row.name);
        EXPECT_EQ(testing::LiveGits(server->Pid()), 0) << "git left after its clients";
        // One of the hostile client's, one of the clone's: a fetch waiting for its place has
        // no pack made for it.
        EXPECT_LE(mostFetches, 2);
        EXPECT_LT(took, 4 * alone + kLoadMargin);
        EXPECT_LT(watch.Slowest(), 5s * kSlowdown);
    }
}

}  // namespace
}  // namespace vq::hostile_fetches
