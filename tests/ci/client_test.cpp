// The engine connection against a small engine stand-in on a unix socket: the three ways an
// answer ends, chunked uploads, cancellation and socket discovery.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/hanging_engine.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::ci {
namespace {

using vq::testing::TempDir;

// Serves one scripted exchange per connection: the handler gets the raw request head and
// body (chunked bodies decoded) and writes whatever it likes to the descriptor.
class FakeEngine {
public:
    using Handler = std::function<void(int fd, const std::string& head, const std::string& body)>;

    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once: the connection waits in the backlog until serve accepts it. The thread starts last
    // because it uses both the descriptor and the handler.
    FakeEngine(const std::string& path, Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit in sun_path together with its terminator; snprintf never writes past
        // the field.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is waiting, so serve returns and the join can finish. A
    // handler that is still running has to return first, so a handler that waits on the test must
    // be let go before the engine goes out of scope.
    ~FakeEngine() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    // Takes one connection at a time on a single thread, so two handlers never overlap. Closing
    // the connection after the handler returns is what ends an answer that gives no length.
    void serve() {
        while (true) {
            // Fails once the destructor has shut the listener down, which is the way out of the
            // loop.
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string data;
            char buf[65536];
            size_t headEnd;
            // Searches everything received so far after each read, because the blank line that
            // ends the head can be split between two reads.
            while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, size_t(n));
            }
            std::string head = data.substr(0, headEnd + 4);
            // A read does not stop at the blank line, so the start of the body may already be
            // here.
            std::string rest = data.substr(headEnd + 4);
            std::string body;
            if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
                // Each chunk is a size line, the payload and a closing CRLF. For "4\r\ndefg\r\n",
                // eol is 1 and len is 4, so the chunk is complete at 1 + 2 + 4 + 2 = 9 bytes.
                while (true) {
                    size_t eol;
                    while ((eol = rest.find("\r\n")) == std::string::npos) {
                        ssize_t n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        rest.append(buf, size_t(n));
                    }
                    // Chunk sizes are hexadecimal: "1f4" means 500 bytes.
                    size_t len = std::stoul(rest.substr(0, eol), nullptr, 16);
                    while (rest.size() < eol + 2 + len + 2) {
                        ssize_t n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        rest.append(buf, size_t(n));
                    }
                    // The last chunk, "0\r\n\r\n", has been read whole by the loop above, closing
                    // CRLF included, before the body counts as finished.
                    if (len == 0) break;
                    body += rest.substr(eol + 2, len);
                    rest.erase(0, eol + 2 + len + 2);
                }
            } else if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
                // The header name with its colon and space is 16 characters long; stoul stops at
                // the carriage return after the digits.
                size_t len = std::stoul(head.substr(cl + 16));
                while (rest.size() < len) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    rest.append(buf, size_t(n));
                }
                body = rest;
            }
            handler_(c, head, body);
            ::close(c);
        }
    }

    int fd_;
    // Runs on the engine's thread, so whatever it captures by reference must be declared before
    // the engine and thus outlive it.
    Handler handler_;
    std::thread thread_;
};

// A write may take only part of the data, so the rest is offered again. A failed write just ends
// the loop; the handler is not told.
void send(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(size_t(n));
    }
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.DataDir = dir.Path();
        cfg.CIDockerSocket = dir / "engine.sock";
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened);
        database = std::move(*opened);
        runner = New(cfg, *database);
    }
    // Members are destroyed in reverse order, so the runner goes before the database and the
    // configuration it was made from, and the directory holding the files goes last.
    TempDir dir;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<Runner> runner;
    Context ctx = Context::Background();
};

// One engine serves all three requests, each on its own connection, and kind picks the answer. The
// handler stores the head before it sends anything, so the head is in place by the time the client
// has an answer.
TEST_F(ClientTest, AnswersEndByLengthChunksOrConnectionClose) {
    std::atomic<int> kind = 0;
    std::string lastHead;
    FakeEngine engine(cfg.CIDockerSocket, [&](int fd, const std::string& head, const std::string&) {
        lastHead = head;
        switch (kind.load()) {
            case 0:
                send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
                break;
            case 1:
                send(fd,
                     "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
                break;
            default:
                // With neither a length nor chunks, the body runs until the engine closes the
                // connection, and all 100 pieces of 1000 bytes belong to it.
                send(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n");
                for (int i = 0; i < 100; ++i) send(fd, std::string(1000, char('a' + i % 26)));
        }
    });
    auto a = runner->doJSON(ctx, "GET", "/_ping");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Body, "hello");
    // The caller passes only "/_ping"; the runner puts the API version in front.
    EXPECT_TRUE(lastHead.starts_with("GET /v1.47/_ping HTTP/1.1\r\n")) << lastHead;

    kind = 1;
    std::string json = R"({"Name":"v"})";
    a = runner->doJSON(ctx, "POST", "/volumes/create", &json);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Status, 201);
    EXPECT_EQ(a->Body, "abcdefg");
    EXPECT_NE(lastHead.find("Content-Type: application/json\r\n"), std::string::npos);

    kind = 2;
    a = runner->doJSON(ctx, "POST", "/exec/x/start");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Body.size(), 100000u);
    // Piece 99 starts at byte 99000 and is made of letter 99 % 26 = 21, a 'v', so this shows that
    // the tail arrived in its place.
    EXPECT_EQ(a->Body.substr(99000, 3), std::string(3, char('a' + 99 % 26)));
}

TEST_F(ClientTest, StreamBodiesGoOutChunked) {
    std::string received, head;
    FakeEngine engine(cfg.CIDockerSocket,
                      [&](int fd, const std::string& h, const std::string& body) {
                          head = h;
                          received = body;
                          send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                      });
    std::string payload;
    // Multiplying by 7 runs through all 256 byte values, zero, CR and LF among them, so a body
    // treated as text would come out different. At 300000 bytes it also needs several of the
    // engine's 65536-byte reads.
    for (int i = 0; i < 300000; ++i) payload += char(i * 7);
    StringSource src(payload);
    auto resp =
        runner->doRequest(ctx, "PUT", "/containers/c/archive?path=%2F", &src, "application/x-tar");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->Status(), 200);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/x-tar"), std::string::npos) << head;
    // The engine has already removed the chunk framing, so this compares the payload itself, byte
    // for byte.
    EXPECT_EQ(received, payload);
}

TEST_F(ClientTest, EndingTheContextUnblocksARead) {
    std::atomic<bool> release = false;
    // Sends part of a body and then holds the connection open, so the client's next read can end
    // only through its context. The wait is bounded at 1000 times 10 ms, about ten seconds, so a
    // failing test still finishes.
    FakeEngine engine(cfg.CIDockerSocket, [&](int fd, const std::string&, const std::string&) {
        send(fd, "HTTP/1.1 200 OK\r\n\r\nfirst");
        for (int i = 0; i < 1000 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto [live, cancel] = WithCancel(ctx);
    auto resp = runner->doRequest(live, "POST", "/exec/x/start");
    ASSERT_TRUE(resp) << resp.error().Message();
    char buf[100];
    // Takes the bytes that were sent, leaving the next read nothing to return.
    auto first = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buf, *first), "first");
    // The pause gives the main thread time to be waiting in Read when the cancel comes.
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
    });
    auto blocked = (*resp)->Read(buf, sizeof buf);
    // Joined before the assertions: one that fails returns from the test, and destroying a thread
    // that was not joined ends the whole process.
    canceller.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(Is(blocked.error(), ErrCanceled)) << blocked.error().Message();
    (*resp)->Close();
    // Lets the handler return now; otherwise the engine's destructor would wait out the rest of
    // its ten seconds.
    release = true;

    // An ended context makes no request at all.
    auto again = runner->doJSON(live, "GET", "/_ping");
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

// Wherever a hung engine leaves a request waiting, the request ends at its deadline: taking
// no connection, never answering, never reading a body; a request given none gets the
// runner's own.
TEST_F(ClientTest, AHungEngineEndsARequestAtItsDeadline) {
    using vq::testing::HangingEngine;
    const std::string body(8 << 20, 'x');
    // Connected while queued, but a body larger than the socket's buffers never leaves.
    auto neverRead = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", cfg.CIDockerSocket.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        // The caller must keep this open for as long as the request runs, since closing it would
        // drop the queued connection and end the request before its deadline.
        return fd;
    };
    enum class Engine { notAccepting, notAnswering, notReading };
    // Long enough for a runner on a loaded or sanitized machine to connect and send its request
    // before the deadline (a second times the wait factor): the stand-in must have seen both.
    const auto allowed = vq::testing::Scaled(std::chrono::seconds(1));
    for (auto kind : {Engine::notAccepting, Engine::notAnswering, Engine::notReading}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Stays empty for notReading, which uses the bare listener instead, because both would
        // bind the same path.
        std::optional<HangingEngine> engine;
        int listener = -1;
        if (kind == Engine::notReading) {
            listener = neverRead();
        } else {
            engine.emplace(cfg.CIDockerSocket, std::vector<HangingEngine::Canned>{},
                           kind == Engine::notAccepting ? HangingEngine::Accepting::no
                                                        : HangingEngine::Accepting::yes);
        }
        auto [limited, release] = WithTimeout(ctx, allowed);
        StringSource streamed(body);
        // Only notReading sends the large body, which has to stall while being written. The other
        // two stall on a plain GET, before or after the connection is taken.
        auto sent = kind == Engine::notReading
                        ? runner->doRequest(limited, "PUT", "/containers/c/archive?path=%2F",
                                            &streamed, "application/x-tar")
                        : runner->doRequest(limited, "GET", "/volumes");
        release();
        ASSERT_FALSE(sent);
        EXPECT_TRUE(Is(sent.error(), ErrDeadlineExceeded)) << sent.error().Message();

        if (kind == Engine::notAnswering) {
            // The context passed next has no deadline, so the runner's own limit must apply; it is
            // shortened to keep the test quick.
            runner->Limits.Request = allowed;
            auto unbounded = runner->doJSON(ctx, "GET", "/volumes");
            ASSERT_FALSE(unbounded);
            EXPECT_TRUE(Is(unbounded.error(), ErrDeadlineExceeded));
            EXPECT_EQ(engine->Requests(2),
                      (std::vector<std::string>{"GET /v1.47/volumes HTTP/1.1",
                                                "GET /v1.47/volumes HTTP/1.1"}));
        }
        engine.reset();
        if (listener >= 0) ::close(listener);
        // Closing a unix socket leaves its file behind, and the next pass could not bind to a path
        // that exists.
        std::filesystem::remove(cfg.CIDockerSocket);
    }
}

TEST_F(ClientTest, MissingSocketIsErrNoSocketUntilItAppears) {
    // Changed after the runner was made, so the test also relies on the runner seeing the new
    // path.
    cfg.CIDockerSocket = dir / "missing.sock";
    // The second round shows that a failed search gives the same error again.
    for (int i = 0; i < 2; ++i) {
        auto a = runner->doJSON(ctx, "GET", "/_ping");
        ASSERT_FALSE(a);
        EXPECT_TRUE(Is(a.error(), errNoSocket));
        EXPECT_EQ(a.error().Message(), "no Docker/Podman socket found; set CI_DOCKER_SOCKET");
    }
    EXPECT_TRUE(Is(runner->pullImage(ctx, "alpine").error(), errNoSocket));
    EXPECT_TRUE(Is(runner->removeLabelledContainers(ctx).error(), errNoSocket));
    EXPECT_TRUE(Is(runner->exec(ctx, "c", {"true"}, nullptr, "", nullptr).err, errNoSocket));

    // The same runner finds the socket once it exists, so the earlier failures must not be
    // remembered.
    FakeEngine engine(cfg.CIDockerSocket, [&](int fd, const std::string&, const std::string&) {
        send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
    });
    auto found = runner->doJSON(ctx, "GET", "/_ping");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->Body, "OK");
}

TEST_F(ClientTest, PullReadsTheWholeProgressStream) {
    // The client may return once it has the body, before the engine's thread is done with the
    // answer, so both sides take turns under a lock.
    std::mutex mu;
    std::string answer;
    std::string target;
    // Notes the target before replying, so lastTarget is current once a pull has returned. The
    // reply is copied under the lock and sent after it is released, so a slow write holds nobody
    // up.
    FakeEngine engine(cfg.CIDockerSocket, [&](int fd, const std::string& head, const std::string&) {
        std::string reply;
        {
            std::lock_guard lock(mu);
            target = head.substr(0, head.find(" HTTP/1.1"));
            reply = answer;
        }
        send(fd, reply);
    });
    auto setAnswer = [&](std::string a) {
        std::lock_guard lock(mu);
        answer = std::move(a);
    };
    auto lastTarget = [&] {
        std::lock_guard lock(mu);
        return target;
    };
    // The lines that are not JSON, one of them empty, must be skipped without failing the pull.
    setAnswer(
        "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"Pulling\"}\nnot json\n\n{\"status\":\"Done\"}\n");
    EXPECT_TRUE(runner->pullImage(ctx, "registry:5000/team/app"));
    // The colon belongs to the registry's port and not to a tag, so the tag falls back to latest.
    // A reference with a digest, as in the next pull, gets no tag parameter.
    EXPECT_EQ(lastTarget(),
              "POST /v1.47/images/create?fromImage=registry%3A5000%2Fteam%2Fapp&tag=latest");
    EXPECT_TRUE(runner->pullImage(ctx, "app@sha256:ab"));
    EXPECT_EQ(lastTarget(), "POST /v1.47/images/create?fromImage=app%40sha256%3Aab");

    // The status is 200 and the failure shows only in a later line, so success cannot be judged
    // from the head.
    setAnswer("HTTP/1.1 200 OK\r\n\r\n{\"status\":\"x\"}\n{\"error\":\"manifest unknown\"}\n");
    auto failed = runner->pullImage(ctx, "app:v1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "failed to pull image app:v1: manifest unknown");

    // For an error status, the message takes the body with its surrounding white space trimmed.
    setAnswer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\n boom\n");
    failed = runner->pullImage(ctx, "app:v1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "failed to pull image app:v1: HTTP 500 boom");
}

TEST_F(ClientTest, ExecWithoutExitCodeReportsOne) {
    // Counts connections: the exec is created, started and then inspected, in that order. Only the
    // engine's thread touches it, so it needs no lock.
    int step = 0;
    FakeEngine engine(cfg.CIDockerSocket, [&](int fd, const std::string&, const std::string&) {
        switch (step++) {
            case 0:
                send(fd, "HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n{\"Id\":\"e\"}");
                break;
            case 1: {
                // One output frame: stream 1 in the first byte, length 2 in the last byte of the
                // header, then the payload "ok".
                std::string f(8, '\0');
                f[0] = 1;
                f[7] = 2;
                send(fd, "HTTP/1.1 200 OK\r\n\r\n" + f + "ok");
                break;
            }
            default:
                send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"ExitCode\":null}");
        }
    });
    auto r = runner->exec(ctx, "c", {"true"}, nullptr, "", nullptr);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.output, "ok");
    // A null exit code must not pass for success, so it is reported as 1 without an error.
    EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace vq::ci
