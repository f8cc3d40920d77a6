// The hostile clients of the hostile-fetch tests and of their benchmark, against the built
// binary serving a large public repository, big.git, with its shipped bounds: fetches over
// HTTP (protocol v0 and v2) and SSH that never read or read slowly, from one address or from
// many over several networks, full fetches at once, gzip have-bombs, and raw downloads of a
// large file. The floor under what clients take of their answers keeps its shipped rate
// over a window of a few seconds instead of a minute (VQ_SEND_FLOOR), so that its cuts show.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "fetch_key.hpp"
#include "proc/process.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/watch.hpp"

namespace vq::hostile_fetches {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PktLine;

constexpr int64_t kFloorRate = 4096;  // the shipped rate
constexpr auto kWindow = 4s;
// The hostile client: an address of a network (a /24) of its own, apart from 127.0.0.1's,
// from which the other clone and /health come.
inline const std::string kHostile = "127.0.9.2";
constexpr size_t kFull = SIZE_MAX;  // a reading rate: as fast as it comes
// A reading rate above the floor's: a patient client, whom the floor lets read, but slowly
// enough that a whole pack would take it hours.
constexpr size_t kPatient = 5 * 1024;

// `count` loopback addresses spread over `networks` /24s, 127.0.`first`.x on: the clients of a
// row that come from many places.
inline std::vector<std::string> Spread(int count, int networks, int first) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back(fmt::format("127.0.{}.{}", first + i % networks, 2 + i / networks));
    }
    return addresses;
}

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A history that costs a fetch what a real project's of a quarter of a million objects does:
// 56,000 commits, each changing a line of one of 400 small files in 20 directories, with a
// tag on every 224th. One clone takes git some 180 MB, most of it for its objects, and a
// client that stops reading leaves that held; 250 tips, like a busy project's heads and tags.
// Made with fast-import in seconds: no deltas to search, as in a packed repository.
inline void MakeHistory(const std::string& bare) {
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
inline std::string WantEveryTip(int version, const std::vector<std::string>& tips) {
    std::string wants;
    for (const auto& tip : tips) wants += PktLine("want " + tip + "\n");
    return version == 2 ? PktLine("command=fetch\n") + "0001" + wants + PktLine("done\n") + "0000"
                        : wants + "0000" + PktLine("done\n");
}

inline std::string UploadPackRequest(int version, const std::string& body, bool gzip = false) {
    return fmt::format(
        "POST /big.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
        "Content-Type: application/x-git-upload-pack-request\r\n{}{}Content-Length: {}\r\n\r\n",
        version == 2 ? "Git-Protocol: version=2\r\n" : "", gzip ? "Content-Encoding: gzip\r\n" : "",
        body.size());
}

// Fetches over HTTP, each on a connection of its own from the addresses `from` in turn, read at
// `rate` bytes a second from their first byte on (0: never), through a receive buffer of 4 KB
// unless read in full. Patient readers have had what they came for once each has its answer
// coming and no git runs under `server` while they still read.
class HttpFetches : public Shape {
public:
    HttpFetches(int port, const std::string& request, int count, size_t rate,
                std::vector<std::string> from = {kHostile}, pid_t server = 0)
        : rate_(rate), server_(server) {
        for (int i = 0; i < count; ++i) {
            Conn c;
            c.fd = testing::ConnectFrom(from[static_cast<size_t>(i) % from.size()], port,
                                        rate == kFull ? 0 : 4096);
            EXPECT_GE(c.fd, 0);
            if (c.fd < 0) continue;
            EXPECT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            c.sent = Clock::now();
            conns_.push_back(std::move(c));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HttpFetches() override { Stop(); }

    bool Done() const override {
        if (patient()) {
            {
                std::lock_guard lock(mu_);
                for (const auto& c : conns_) {
                    if (!c.first && !c.ended) return false;
                }
            }
            return testing::LiveGits(server_) == 0;
        }
        std::lock_guard lock(mu_);
        if (rate_ == kFull) return ended_ == static_cast<int>(conns_.size());
        return cuts_.size() >= 2;
    }

    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        for (auto& c : conns_) {
            if (c.fd >= 0 && !c.ended) ++left_;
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
        } else if (patient()) {
            // Each was answered and still read when the gits had all ended; a cut of one of
            // them is counted, not expected: it depends on how promptly this process reads.
            size_t read = 0;
            for (const auto& c : conns_) {
                if (c.got > 0) {
                    EXPECT_TRUE(c.head.starts_with("HTTP/1.1 200 ")) << c.head;
                }
                read += c.got;
            }
            EXPECT_EQ(other_, 0) << "connections ended otherwise than by a cut";
            return fmt::format(
                "{} still reading at {} B/s when they left, {} bytes read in all, {} cut, "
                "no git running while they read",
                left_, rate_, read, cuts_.size());
        } else {
            // A cut comes once the client's answer has waited a window for it, which starts
            // after its request (once git has counted the objects and its output waits).
            for (const auto& cut : cuts_) {
                EXPECT_GE(cut.afterRequest, std::chrono::duration_cast<Clock::duration>(kWindow))
                    << "cut before the floor's window";
                // A client that stopped reading was sent no more than its buffers hold, and no
                // more than the floor's rate over a window would have paid for.
                if (rate_ == 0) {
                    EXPECT_LE(cut.taken, kFloorRate * (kWindow / 1s));
                }
                cuts += fmt::format(" {:.1f}", seconds(cut.afterRequest));
            }
            EXPECT_EQ(other_, 0) << "connections ended otherwise than by a cut";
        }
        return fmt::format(
            "{} cut ({} s after their request), {} read whole, {} ended "
            "otherwise, {} waiting for a place when they left",
            cuts_.size(), cuts.empty() ? " -" : cuts, whole_, other_, waited);
    }

private:
    struct Conn {
        int fd = -1;
        Clock::time_point sent;
        std::optional<Clock::time_point> first;
        size_t got = 0;
        int64_t taken = 0;  // read or queued to be read, at the most
        std::string head, tail;
        bool ended = false;
    };

    bool patient() const { return rate_ != kFull && rate_ > static_cast<size_t>(kFloorRate); }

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
            {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < fds.size(); ++i) {
                Conn& c = *which[i];
                int queued = 0;
                if (::ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0) {
                    if (!c.first) c.first = now;
                    c.taken = std::max<int64_t>(c.taken, static_cast<int64_t>(c.got) + queued);
                }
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
            // A paced reader's data waits for its time without the poll spinning on it.
            if (rate_ != kFull && rate_ != 0) std::this_thread::sleep_for(10ms);
        }
    }

    // Under mu_.
    void end(Conn& c, Clock::time_point now, bool eof) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (!eof && (error == ECONNRESET || errno == ECONNRESET)) {
            cuts_.push_back({now - c.sent, c.taken});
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

    struct Cut {
        Clock::duration afterRequest;
        int64_t taken;
    };
    const size_t rate_;
    const pid_t server_;
    std::vector<Conn> conns_;
    mutable std::mutex mu_;
    std::vector<Cut> cuts_;
    int whole_ = 0, other_ = 0, ended_ = 0, left_ = 0;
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

// Fetches over SSH of one account, from the addresses `from` in turn, that read the
// advertisement, ask for every tip and then read at `rate` bytes a second (0: nothing more).
// Patient readers have had what they came for once each has part of its pack and no git
// runs under `server` while they still read.
class SshFetches : public Shape {
public:
    SshFetches(int port, const std::string& key, const std::string& request, int count,
               bool keepAlive, size_t rate = 0, std::vector<std::string> from = {kHostile},
               pid_t server = 0)
        : rate_(rate), server_(server) {
        for (int i = 0; i < count; ++i) {
            proc::Command ssh{
                .program = "ssh",
                .args = e2e::SshOptions(key, port, keepAlive,
                                        from[static_cast<size_t>(i) % from.size()]),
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
        if (rate_ > 0) {
            {
                std::lock_guard lock(mu_);
                for (const auto& c : clients_) {
                    if (c->got == 0 && !c->cut && !c->gaveUp) return false;
                }
            }
            return testing::LiveGits(server_) == 0;
        }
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
            EXPECT_GE(cut, std::chrono::duration_cast<Clock::duration>(kWindow))
                << "cut before the floor's window";
            cuts += fmt::format(" {:.1f}", seconds(cut));
        }
        int waited = 0, reading = 0;
        size_t read = 0;
        for (const auto& c : clients_) {
            read += c->got;
            if (c->cut) {
                EXPECT_EQ(c->code, 255) << "ssh ended otherwise than by the server's cut";
            } else if (c->got > 0) {
                ++reading;
            } else if (!c->gaveUp) {
                ++waited;
            }
        }
        EXPECT_EQ(gaveUp_, 0u) << "ended before the advertisement";
        if (rate_ > 0) {
            // A cut of a patient reader is counted, not expected: it depends on how promptly
            // this process reads.
            return fmt::format(
                "{} still reading at {} B/s when they left, {} bytes of pack read in all, "
                "{} cut, no git running while they read",
                reading, rate_, read, cuts_.size());
        }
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
        size_t got = 0;  // of the answer after the request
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
        // Nothing more is read, or at the rate: the pipe fills, then ssh's window. The
        // connection's end shows as ssh leaving the pipe.
        std::optional<Clock::time_point> first;
        while (!stop_) {
            pollfd p{.fd = c.process.Stdout().Fd(),
                     .events = static_cast<short>(rate_ > 0 ? POLLIN : 0),
                     .revents = 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (rate_ > 0 && (p.revents & POLLIN) != 0) {
                const auto now = Clock::now();
                if (!first) first = now;
                const double due = seconds(now - *first) * static_cast<double>(rate_) + 1;
                char buffer[1 << 16];
                const size_t allowed = std::min(
                    sizeof buffer, static_cast<size_t>(std::max(0.0, due - double(c.got))));
                if (allowed == 0) {
                    // Its pace: what has come waits for its time.
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                const ssize_t n = ::read(p.fd, buffer, allowed);
                if (n > 0) {
                    std::lock_guard lock(mu_);
                    c.got += static_cast<size_t>(n);
                    continue;
                }
            } else if ((p.revents & POLLHUP) == 0) {
                continue;
            }
            std::lock_guard lock(mu_);
            if (stop_) return;
            c.cut = true;
            cuts_.push_back(Clock::now() - asked);
            return;
        }
    }

    const size_t rate_;
    const pid_t server_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mu_;
    std::vector<Clock::duration> cuts_;  // each after its request
    size_t gaveUp_ = 0;
};

// Shapes of a row at once: done when each is.
class Together : public Shape {
public:
    explicit Together(std::vector<std::unique_ptr<Shape>> parts) : parts_(std::move(parts)) {}
    bool Done() const override {
        return std::all_of(parts_.begin(), parts_.end(), [](const auto& p) { return p->Done(); });
    }
    void Stop() override {
        for (auto& part : parts_) part->Stop();
    }
    std::string Check() override {
        std::string all;
        for (auto& part : parts_) all += (all.empty() ? "" : "; ") + part->Check();
        return all;
    }

private:
    std::vector<std::unique_ptr<Shape>> parts_;
};

// The repository, made once for every test of a build (and again when MakeHistory changes
// its name here): other processes making it at the same time wait for the first.
inline std::string BigRepository() {
    const std::filesystem::path dir =
        std::filesystem::path(testing::Binary()).parent_path() / "test-fixtures";
    const std::string bare = dir / "hostile-fetches-56000.git";
    std::filesystem::create_directories(dir);
    const int lock = ::open((bare + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(bare)) {
        const std::string making = bare + ".making";
        std::filesystem::remove_all(making);
        MakeHistory(making);
        if (!::testing::Test::HasFailure()) std::filesystem::rename(making, bare);
    }
    ::close(lock);
    return bare;
}

// The size of the file of the raw downloads' rows, made at the start of the row. git writing
// it out maps the pack's pages it reads, so it counts about the file's size resident: a git for
// each of six downloads passes the 200 MiB the row allows, one for all stays well within.
constexpr int64_t kLargeFile = int64_t(48) << 20;
inline const std::string kLargeFileRequest =
    "GET /huge/raw/main/huge.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// A public repository at `bare` holding huge.bin, kLargeFile bytes that do not compress.
inline void MakeLargeFile(const std::string& bare) {
    testing::MakeRepoOfOneRandomFile(bare, "huge.bin", static_cast<size_t>(kLargeFile), 7);
}

// A server of the repository on a data directory of its own, with the floor's short window, an
// SSH port and a registered key for the account mallory; with `largeFile`, the repository
// huge too.
class Site {
public:
    explicit Site(bool largeFile = false) {
        data_ = dir_ / "data";
        EXPECT_EQ(testing::InitDataDir(data_).status, 0);
        auto copied = testing::RunProcess({"cp", "-a", BigRepository(), data_ + "/repos/big.git"});
        EXPECT_EQ(copied.status, 0) << copied.err;
        if (largeFile) MakeLargeFile(data_ + "/repos/huge.git");
        const std::string refs =
            testing::MustGit({"for-each-ref", "--format=%(objectname)"}, data_ + "/repos/big.git");
        for (size_t at = 0; at < refs.size();) {
            const auto end = std::min(refs.find('\n', at), refs.size());
            const std::string tip = refs.substr(at, end - at);
            if (std::find(tips_.begin(), tips_.end(), tip) == tips_.end()) tips_.push_back(tip);
            at = end + 1;
        }
        server_ = std::make_unique<testing::ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{
                .env = {{"DATA_DIR", data_},
                        {"SSH_DISABLED", std::nullopt},
                        {"SSH_PORT", "{free}"},
                        {"SCANNED_REPO_PRIVATE", "0"},
                        {"VQ_SEND_FLOOR", fmt::format("{}/{}", kFloorRate, kWindow / 1ms)}}});
        key_ = e2e::RegisteredKey(dir_.Path(), data_, "mallory");
    }

    testing::ServerProcess& Server() { return *server_; }
    int Port() const { return server_->Port(); }
    int SshPort() const { return std::stoi(server_->Env("SSH_PORT")); }
    const std::string& Key() const { return key_; }
    const std::vector<std::string>& Tips() const { return tips_; }
    const testing::TempDir& Dir() const { return dir_; }
    const std::string& Data() const { return data_; }

    // The other client's clone over HTTP, from 127.0.0.1; its time.
    Clock::duration Clone() {
        const std::string target = dir_ / "clone.git";
        std::filesystem::remove_all(target);
        const auto start = Clock::now();
        auto cloned = testing::Git({"clone", "-q", "--bare", server_->URL("/big.git"), target}, "",
                                   {}, "", std::chrono::seconds(240));
        const auto took = Clock::now() - start;
        EXPECT_EQ(cloned.status, 0) << cloned.err;
        return took;
    }

private:
    testing::TempDir dir_;
    std::string data_, key_;
    std::vector<std::string> tips_;
    std::unique_ptr<testing::ServerProcess> server_;
};

// A row of the table: the hostile clients it starts against a site.
struct Row {
    std::string name;  // for the test's name
    std::string what;  // for the report
    std::function<std::unique_ptr<Shape>(Site&)> start;
    bool largeFile = false;  // the site has the repository huge
};

inline void PrintTo(const Row& row, std::ostream* out) {
    *out << row.what;
}

// The table, from fetches that never read to gzip have-bombs.
inline std::vector<Row> Rows() {
    const auto http = [](int version, int count, size_t rate) {
        return [=](Site& site) -> std::unique_ptr<Shape> {
            const std::string body = WantEveryTip(version, site.Tips());
            return std::make_unique<HttpFetches>(
                site.Port(), UploadPackRequest(version, body) + body, count, rate);
        };
    };
    // From many addresses, read at a rate above the floor's or never.
    const auto httpFrom = [](int count, size_t rate, std::vector<std::string> from) {
        return [=](Site& site) -> std::unique_ptr<Shape> {
            const std::string body = WantEveryTip(0, site.Tips());
            return std::make_unique<HttpFetches>(site.Port(), UploadPackRequest(0, body) + body,
                                                 count, rate, from, site.Server().Pid());
        };
    };
    const auto ssh = [](bool keepAlive) {
        return [=](Site& site) -> std::unique_ptr<Shape> {
            return std::make_unique<SshFetches>(site.SshPort(), site.Key(),
                                                WantEveryTip(0, site.Tips()), 3, keepAlive);
        };
    };
    const auto sshFrom = [](int count, size_t rate, std::vector<std::string> from) {
        return [=](Site& site) -> std::unique_ptr<Shape> {
            return std::make_unique<SshFetches>(site.SshPort(), site.Key(),
                                                WantEveryTip(0, site.Tips()), count, false, rate,
                                                from, site.Server().Pid());
        };
    };
    const auto raw = [](Site& site) -> std::unique_ptr<Shape> {
        const std::vector<std::string> from = {"127.0.60.2"};
        std::vector<std::unique_ptr<Shape>> parts;
        parts.push_back(std::make_unique<HttpFetches>(site.Port(), kLargeFileRequest, 6, 0, from,
                                                      site.Server().Pid()));
        parts.push_back(std::make_unique<HttpFetches>(site.Port(), kLargeFileRequest, 2,
                                                      kPatient, from, site.Server().Pid()));
        return std::make_unique<Together>(std::move(parts));
    };
    // Two million "have" lines, 100 MB, where the body's bound is 10 MiB.
    const auto bomb = [](int version) {
        return [=](Site& site) -> std::unique_ptr<Shape> {
            const std::string file = site.Dir() / fmt::format("bomb-v{}.gz", version);
            testing::WriteFile(file, testing::HaveBomb(version, site.Tips().front(), 2000000));
            return std::make_unique<Bombs>(site.Port(), version, file);
        };
    };
    const auto leftBomb = [](Site& site) -> std::unique_ptr<Shape> {
        const std::string body = testing::HaveBomb(2, site.Tips().front(), 2000000);
        // The pace at which it inflates to 6 MiB in its ten seconds.
        const size_t rate =
            std::max<size_t>(1, body.size() * (6 << 20) / (size_t(2000000) * 50) / 10);
        return std::make_unique<LeftBomb>(site.Port(), body, rate);
    };
    return {
        {"HttpV0NeverRead", "30 HTTP v0 fetches that never read", http(0, 30, 0)},
        {"HttpV2NeverRead", "30 HTTP v2 fetches that never read", http(2, 30, 0)},
        {"EveryTipAt1KBps", "14 fetches of every tip read at 1 KB/s", http(0, 14, 1024)},
        {"EightFullFetches", "8 full fetches at once", http(2, 8, kFull)},
        {"GzipHaveBombsV0", "gzip have-bombs, v0", bomb(0)},
        {"GzipHaveBombsV2", "gzip have-bombs, v2", bomb(2)},
        {"SlowHaveBombLeft", "a v2 have-bomb sent slowly, left after 10 s", leftBomb},
        {"SshNeverRead", "3 SSH fetches that never read", ssh(false)},
        {"SshNeverReadKeptAlive", "3 SSH fetches that never read, kept alive", ssh(true)},
        {"FullAt5KBpsFrom4Networks",
         "8 HTTP full fetches read at 5 KB/s from 8 addresses in 4 /24s",
         httpFrom(8, kPatient, Spread(8, 4, 10))},
        {"NeverReadFrom8Networks", "24 HTTP fetches that never read, from 8 /24s",
         httpFrom(24, 0, Spread(24, 8, 20))},
        {"NeverReadFromOneNetwork", "4 HTTP fetches that never read, from 4 addresses of one /24",
         httpFrom(4, 0, Spread(4, 1, 30))},
        {"SshAt5KBpsOneAccount", "one account's 8 SSH fetches read at 5 KB/s from 8 addresses",
         sshFrom(8, kPatient, Spread(8, 4, 40))},
        {"SshNeverReadOneAccount", "one account's 8 SSH fetches that never read, from 8 addresses",
         sshFrom(8, 0, Spread(8, 4, 50))},
        {"RawDownloadsOfALargeFile",
         "8 raw downloads of a 48 MiB file from one address: 6 never read, 2 at 5 KB/s", raw,
         true},
    };
}

}  // namespace vq::hostile_fetches
