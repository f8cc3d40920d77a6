#include "http/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/alloc.hpp"
#include "base/log.hpp"
#include "http/respond.hpp"
#include "http/router.hpp"
#include "support/server.hpp"
#include "test_server.hpp"
#include "support/wait.hpp"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::RawClient;
using testing::TestServer;

// The peak resident memory of this process so far, in bytes.
int64_t PeakRSS() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// A gate a handler waits at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(HttpServer, AnswersOnIPv4AndIPv6WithLengthAndSniffedType) {
    TestServer server([](ResponseWriter& w, Request& r) {
        (void)w.Write("<html><body>" + r.remoteAddr.substr(0, r.remoteAddr.rfind(':')) +
                      "</body></html>");
    });
    auto v4 = Curl({"-i", server.URL("/x")});
    ASSERT_EQ(v4.status, 0) << v4.err;
    EXPECT_NE(v4.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(v4.out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(v4.out.find("Content-Length: 35\r\n"), std::string::npos);
    EXPECT_NE(v4.out.find("<body>127.0.0.1</body>"), std::string::npos);
    EXPECT_NE(v4.out.find("Date: "), std::string::npos);

    if (!RawClient(server.Port(), true).Connected()) GTEST_SKIP() << "no IPv6 loopback here";
    auto v6 = Curl({"-g", "http://[::1]:" + std::to_string(server.Port()) + "/x"});
    ASSERT_EQ(v6.status, 0) << v6.err;
    EXPECT_EQ(v6.out, "<html><body>[::1]</body></html>");
}

// Writes larger than the response buffer go out after the head uncopied; the type is still
// sniffed across a short first write and the long one after it.
TEST(HttpServer, LargeWritesKeepTheirBytesAndType) {
    const std::string page = "<html><body>" + std::string(100000, 'x') + "</body></html>";
    TestServer server([&](ResponseWriter& w, Request& r) {
        if (r.path == "/split") {
            (void)w.Write(page.substr(0, 6));
            (void)w.Write(page.substr(6));
        } else {
            if (r.path == "/sized") w.Header().Set("Content-Length", std::to_string(page.size()));
            (void)w.Write(page);
        }
    });
    for (const char* path : {"/whole", "/split", "/sized"}) {
        auto got = Curl({"-i", server.URL(path)});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
            << path;
        EXPECT_TRUE(got.out.ends_with("\r\n\r\n" + page)) << path;
    }
}

TEST(HttpServer, KeepsConnectionsAliveAndServesPipelinedRequests) {
    std::atomic<int> served = 0;
    TestServer server([&](ResponseWriter& w, Request& r) {
        ++served;
        auto body = r.ReadAll(1 << 20);
        (void)w.Write(r.method + " " + r.target + " " + body.value_or("?"));
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = client.ReadResponse();
    EXPECT_TRUE(first.ends_with("\r\n\r\nGET /one ")) << first;
    // Two requests in one write, the second with a chunked body.
    client.Send(
        "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
        "POST /three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
        "chunked\r\n\r\n2\r\nde\r\n1;x=y\r\nf\r\n0\r\nTrailer: t\r\n\r\n");
    auto second = client.ReadResponse();
    auto third = client.ReadResponse();
    EXPECT_NE(second.find("POST /two abc"), std::string::npos) << second;
    EXPECT_NE(third.find("POST /three def"), std::string::npos) << third;
    EXPECT_EQ(served, 3);
    // "Connection: close" ends the connection after the answer.
    client.Send("GET /four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    auto last = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
}

TEST(HttpServer, RejectsMalformedRequestsWith400AndCloses) {
    std::atomic<int> served = 0;
    TestServer server([&](ResponseWriter&, Request&) { ++served; });
    const std::vector<std::string> cases = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",                        // no Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",
        // A TLS client on the plain port: refused at once, not once the head's time is up.
        std::string("\x16\x03\x01\x00\xde\x01\x00\x00\xda\x03\x03", 11),
    };
    for (const auto& input : cases) {
        RawClient client(server.Port());
        client.Send(input);
        bool closed = false;
        auto out = client.ReadToEnd(&closed);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << input << "\n-> " << out;
        EXPECT_TRUE(closed) << input;
    }
    // A body whose end cannot be told is never taken for the next request.
    for (const std::string coding : {"gzip", "gzip, chunked"}) {
        RawClient client(server.Port());
        client.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding +
                    "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
        bool closed = false;
        auto out = client.ReadToEnd(&closed);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << coding << " -> " << out;
        EXPECT_TRUE(closed);
    }
    // A malformed chunked body reaches the handler as a read error; the connection ends.
    TestServer chunked([](ResponseWriter& w, Request& r) {
        auto body = r.ReadAll(1 << 20);
        if (!body) return Error(w, "bad body", 400);
        (void)w.Write(*body);
    });
    RawClient client(chunked.Port());
    client.Send(
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
    bool closed = false;
    auto out = client.ReadToEnd(&closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_NE(out.find("bad body\n"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(served, 0);
}

TEST(HttpServer, AnswersOversizedHeadsWith431) {
    TestServer server([](ResponseWriter&, Request&) {});
    RawClient client(server.Port());
    std::string big(1 << 20, 'a');
    client.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n");
    bool closed = false;
    auto out = client.ReadToEnd(&closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << out.substr(0, 200);
    EXPECT_TRUE(closed);
    // Just under the limit passes.
    RawClient fits(server.Port());
    fits.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1 << 20) - 100, 'a') +
              "\r\n\r\n");
    EXPECT_TRUE(fits.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServer, StreamsA100MiBChunkedUploadWithFlatMemory) {
    vq::TuneAllocator();
    std::atomic<int64_t> received = 0;
    std::atomic<bool> allZero = true;
    TestServer server([&](ResponseWriter& w, Request& r) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            auto n = r.Read(buffer.data(), buffer.size());
            if (!n) return Error(w, n.error().Message(), 400);
            if (*n == 0) break;
            received += static_cast<int64_t>(*n);
            for (size_t i = 0; i < *n; ++i) {
                if (buffer[i] != 0) allZero = false;
            }
        }
        (void)w.Write(std::to_string(received.load()));
    });
    auto before = PeakRSS();
    auto result = vq::testing::RunProcess({"sh", "-c",
                                           "head -c 104857600 /dev/zero | curl -sS --max-time 120 "
                                           "-T - -H 'Transfer-Encoding: chunked' " +
                                               server.URL("/upload")},
                                          {.env = {}, .dir = {}, .input = {}, .timeout = 180s});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "104857600");
    EXPECT_TRUE(allZero);
    EXPECT_LT(PeakRSS() - before, 16 << 20) << "the upload was held in memory";
}

// Reads the whole body; a body read that fails answers 408.
void ReadBody(ResponseWriter& w, Request& r) {
    char buffer[256];
    std::string body;
    for (;;) {
        auto n = r.Read(buffer, sizeof buffer);
        if (!n) return Error(w, n.error().Message(), 408);
        if (*n == 0) break;
        body.append(buffer, *n);
    }
    (void)w.Write(body);
}

TEST(HttpServer, OneClientHoldingConnectionsLeavesRoomForOthers) {
    ServerOptions options;
    options.maxConns = 5;
    options.maxConnsPerClient = 4;
    TestServer server(ReadBody, options);
    const std::string stalled = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx";
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(std::make_unique<RawClient>(server.Port(), false, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->Connected());
        flood.back()->Send(stalled);
    }
    // Past its share the client's connections are closed unanswered; the others stay open.
    for (int i = 4; i < 6; ++i) {
        bool closed = false;
        EXPECT_EQ(flood[i]->ReadToEnd(&closed), "");
        EXPECT_TRUE(closed) << i;
    }
    // Another client (of another network: the first holds its network's share) still gets
    // in, and at the cap a newcomer waits for a free place.
    RawClient other(server.Port(), false, "127.0.1.1");
    other.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(other.ReadResponse().ends_with("\r\n\r\nok"));
    RawClient waiting(server.Port(), false, "127.0.2.1");
    waiting.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nlate");
    other.Close();
    EXPECT_TRUE(waiting.ReadResponse().ends_with("\r\n\r\nlate"));
}

// Behind a proxy every request names its client: the proxy's idle connections share the
// places the reserve leaves, a request is charged to the client it names, and a new client
// finds room in the reserve whatever the proxy holds idle.
TEST(HttpServer, AProxysRequestsAreChargedToTheClientsTheyName) {
    Gate release;
    std::atomic<int> blocked = 0;
    ServerOptions options;
    // A reserve of 10; a client holds 4 at most.
    options.maxConns = 40;
    options.requestClient = [](const Request& r) {
        return ParseClientKey(r.header.Get("X-Client")).value_or(ClientKey{"none", ""});
    };
    TestServer server(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/block") {
                ++blocked;
                release.Wait();
            }
            (void)w.Write(ClientOf(r.Context()).client);
        },
        options);
    const auto get = [](const std::string& path, const std::string& client) {
        return "GET " + path + " HTTP/1.1\r\nHost: a\r\nX-Client: " + client + "\r\n\r\n";
    };
    // The proxy's keep-alives, each after one user's request: they stay up to the places
    // outside the reserve, whoever the users were.
    std::vector<std::unique_ptr<RawClient>> pool;
    int kept = 0;
    for (int i = 0; i < 32; ++i) {
        auto& c = pool.emplace_back(std::make_unique<RawClient>(server.Port()));
        const std::string user = fmt::format("10.0.{}.1", i);
        ASSERT_TRUE(c->Send(get("/", user)));
        const std::string answer = c->ReadResponse();
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + user)) << answer;
        if (answer.find("Connection: close") == std::string::npos) ++kept;
    }
    EXPECT_EQ(kept, 30);
    // A new user still gets in, by the reserve.
    RawClient fresh(server.Port());
    ASSERT_TRUE(fresh.Send(get("/", "10.1.0.1")));
    EXPECT_TRUE(fresh.ReadResponse().ends_with("\r\n\r\n10.1.0.1"));
    // One user's requests through the proxy hold his share, however many connections carry
    // them (sent one by one, as a proxy passes requests on); past it they are refused and
    // their connections end.
    std::vector<std::unique_ptr<RawClient>> greedy;
    for (int i = 0; i < 6; ++i) {
        auto& c = greedy.emplace_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(c->Send(get("/block", "10.9.0.1")));
        if (i < 4) {
            for (const auto until = vq::testing::Deadline(20s).At(); blocked < i + 1;) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << i;
                std::this_thread::sleep_for(1ms);
            }
        } else {
            EXPECT_TRUE(c->ReadUntil("\r\n").starts_with("HTTP/1.1 429")) << i;
        }
    }
    EXPECT_EQ(blocked, 4);
    release.Open();
}

TEST(HttpServer, ABodyThatStopsIsEndedAndASlowOneIsNot) {
    ServerOptions options;
    options.bodyTimeout = 3s;
    TestServer server(ReadBody, options);
    RawClient stalled(server.Port());
    stalled.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx");
    // A trickle taking longer in all than the timeout, with every gap well inside it.
    RawClient slow(server.Port());
    slow.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
    for (char c : std::string("0123456789")) {
        std::this_thread::sleep_for(500ms);
        slow.Send(std::string(1, c));
    }
    EXPECT_TRUE(slow.ReadResponse().ends_with("\r\n\r\n0123456789"));
    bool closed = false;
    auto answer = stalled.ReadToEnd(&closed, 60s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(closed);
}

// A request held on its body costs the server no processor time: the pool's monitor looks only
// at runners still holding their places, and this one handed its place on as it began to wait.
TEST(HttpServer, ARequestHeldOnItsBodyCostsNoProcessorTime) {
    const auto processorTime = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    std::latch entered(1);
    TestServer server([&](ResponseWriter& w, Request& r) {
        entered.count_down();
        ReadBody(w, r);
    });
    RawClient held(server.Port());
    held.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nx");
    entered.wait();
    const auto before = processorTime();
    std::this_thread::sleep_for(5s);
    const auto spent = processorTime() - before;
    std::printf("processor time over 5 s with a body held: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
    EXPECT_LT(spent, 50ms);
    held.Send("y");
    EXPECT_TRUE(held.ReadResponse().ends_with("\r\n\r\nxy"));
}

TEST(HttpServer, ABodySlowerThanTheFloorRateIsCutAndOneAboveItIsNot) {
    ServerOptions options;
    options.bodyRateGrace = 2s;
    options.bodyMinRate = 20;
    TestServer server(ReadBody, options);
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
    // About 3 bytes a second, each gap far inside the stall timeout: cut once its bytes no
    // longer pay for the wait, a little after the grace.
    RawClient trickle(server.Port());
    trickle.Send(head);
    // 20 bytes every 600 ms: each piece pays for a second of waiting.
    RawClient moving(server.Port());
    moving.Send(head);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(300ms);
        // Stopped once answered: bytes sent to the closed socket would reset the answer away.
        if (!trickle.HasInput()) trickle.Send("x");
        if (i % 2 == 1) moving.Send(std::string(20, 'm'));
    }
    EXPECT_TRUE(moving.ReadResponse().ends_with("\r\n\r\n" + std::string(100, 'm')));
    // The stall timeout (30 s) is far off: only the floor ends the trickle this soon.
    bool closed = false;
    auto answer = trickle.ReadToEnd(&closed, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(closed);
}

// Bytes sent fast pay for no more than the window of waiting after them: without it, a
// megabyte at the start paid for a thousand seconds of a byte now and then.
TEST(HttpServer, AFastStartPaysForNoMoreThanTheWindow) {
    ServerOptions options;
    options.bodyRateGrace = 1s;
    options.bodyRateWindow = 2s;
    options.bodyMinRate = 500;
    TestServer server(ReadBody, options);
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n";
    // A megabyte at once, then a byte a quarter second: cut once the window is spent.
    RawClient trickle(server.Port());
    trickle.Send(head + std::string(1'000'000, 't'));
    RawClient steady(server.Port());
    steady.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4000\r\n\r\n");
    bool cut = false;
    for (int i = 0; i < 40 && !(cut && i >= 16); ++i) {
        std::this_thread::sleep_for(250ms);
        // Stopped once answered: bytes sent to the closed socket would reset the answer away.
        cut = cut || trickle.HasInput();
        if (!cut) trickle.Send("t");
        // 250 bytes every 250 ms, twice the floor, for twice the window.
        if (i < 16) steady.Send(std::string(250, 's'));
    }
    EXPECT_TRUE(steady.ReadResponse().ends_with("\r\n\r\n" + std::string(4000, 's')));
    bool closed = false;
    auto answer = trickle.ReadToEnd(&closed, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
}

// An endless answer to two clients with small receive buffers: the one that never reads is cut
// once its answer has waited the window, its request's context ended and its connection reset;
// the one taking half as much again as the floor goes on for window after window, though it
// holds the writes back all the while.
TEST(HttpServer, AnAnswerTheClientStopsTakingIsCutAndASlowOneIsNot) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kWindow = 2s;
    constexpr size_t kFloor = 1 << 20;
    ServerOptions options;
    options.sendMinRate = kFloor;
    options.sendRateWindow = kWindow;
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, std::pair<Clock::time_point, bool>> ended;  // when, context ended
    TestServer server(
        [&](ResponseWriter& w, Request& r) {
            const std::string chunk(64 * 1024, 'x');
            while (w.Write(chunk)) {
            }
            std::lock_guard lock(mu);
            ended[r.path] = {Clock::now(), r.Context().Done()};
            changed.notify_all();
        },
        options);
    const int stalled = vq::testing::ConnectFrom("127.0.0.1", server.Port(), 4096);
    const int moving = vq::testing::ConnectFrom("127.0.0.1", server.Port(), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(moving, 0);
    const auto start = Clock::now();
    for (auto [fd, path] : {std::pair{stalled, "/stalled"}, std::pair{moving, "/moving"}}) {
        const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }

    // Half as much again as the floor, in slices of 20 ms for three windows, catching up
    // after any delay of its own.
    const size_t slice = 3 * kFloor / 2 / 50;
    std::vector<char> buffer(slice);
    size_t taken = 0;
    auto next = start;
    while (Clock::now() - start < 3 * kWindow) {
        for (size_t got = 0; got < slice;) {
            auto n = ::recv(moving, buffer.data(), slice - got, 0);
            ASSERT_GT(n, 0) << "the moving client was cut after " << taken << " bytes";
            got += static_cast<size_t>(n);
        }
        taken += slice;
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(ended.contains("/moving"));
    }
    ::close(moving);

    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, vq::testing::Scaled(30s), [&] { return ended.contains("/stalled"); }));
    const auto [cutAt, contextEnded] = ended["/stalled"];
    lock.unlock();
    EXPECT_GE(cutAt - start, kWindow);
    EXPECT_LT(cutAt - start, 2 * kWindow);
    EXPECT_TRUE(contextEnded);
    // What the client had received, then the reset: nothing waits for it in the server.
    ssize_t n;
    while ((n = ::recv(stalled, buffer.data(), buffer.size(), 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(stalled);
}

TEST(HttpServer, StreamsResponsesChunkedUnlessALengthIsSet) {
    TestServer server([](ResponseWriter& w, Request& r) {
        if (r.path == "/length") w.Header().Set("Content-Length", "10");
        for (int i = 0; i < 5; ++i) {
            (void)w.Write(std::string(2, static_cast<char>('a' + i)));
            (void)w.Flush();
        }
    });
    RawClient client(server.Port());
    client.Send("GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n");
    auto chunked = client.ReadUntil("0\r\n\r\n");
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("\r\n2\r\naa\r\n2\r\nbb\r\n"), std::string::npos) << chunked;
    client.Send("GET /length HTTP/1.1\r\nHost: a\r\n\r\n");
    auto sized = client.ReadResponse();
    EXPECT_NE(sized.find("Content-Length: 10\r\n"), std::string::npos) << sized;
    EXPECT_EQ(sized.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(sized.ends_with("\r\n\r\naabbccddee")) << sized;

    auto viaCurl = Curl({server.URL("/chunked")});
    EXPECT_EQ(viaCurl.out, "aabbccddee");
}

TEST(HttpServer, SendsContinueOnFirstReadOnly) {
    TestServer server([](ResponseWriter& w, Request& r) {
        if (r.path == "/ignore") return Error(w, "no", 403);
        (void)w.Write(r.ReadAll(100).value_or("?"));
    });
    RawClient client(server.Port());
    client.Send(
        "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("hello");
    EXPECT_TRUE(client.ReadResponse().ends_with("hello"));
    // A handler that never reads gets no 100; the connection closes after its answer.
    client.Send(
        "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    bool closed = false;
    auto out = client.ReadToEnd(&closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);

    auto viaCurl =
        Curl({"-H", "Expect: 100-continue", "--data-binary", "payload", server.URL("/read")});
    EXPECT_EQ(viaCurl.out, "payload");
}

TEST(HttpServer, BodyLimitIsAReadErrorAndEndsTheConnection) {
    Router router;
    router.Use([](Handler next) {
        return [next](ResponseWriter& w, Request& r) {
            if (r.path != "/exempt") r.SetBodyLimit(10);
            next(w, r);
        };
    });
    auto echo = [](ResponseWriter& w, Request& r) {
        auto body = r.ReadAll(1 << 20);
        if (!body) return Error(w, body.error().Message(), 413);
        (void)w.Write(*body);
    };
    router.Post("/echo", echo);
    router.Post("/exempt", echo);
    TestServer server(router.ToHandler());
    auto exact = Curl({"--data-binary", "0123456789", server.URL("/echo")});
    EXPECT_EQ(exact.out, "0123456789");
    auto over = Curl({"-i", "--data-binary", "0123456789x", server.URL("/echo")});
    EXPECT_NE(over.out.find("HTTP/1.1 413"), std::string::npos) << over.out;
    EXPECT_NE(over.out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(over.out.ends_with("\r\n\r\nrequest body too large\n")) << over.out;
    auto exempt = Curl({"--data-binary", std::string(100, 'x'), server.URL("/exempt")});
    EXPECT_EQ(exempt.out, std::string(100, 'x'));
}

// A client gone ends its request: one that resets, and one that closed before any answer
// (which the server tells from one that only ended its sending by the reset an interim answer
// draws).
TEST(HttpServer, AClientGoneCancelsTheRequestContext) {
    for (const bool answerBegun : {true, false}) {
        SCOPED_TRACE(answerBegun ? "reset after the answer began" : "closed before any answer");
        std::promise<vq::Error> ended;
        std::latch inHandler(1);
        TestServer server([&](ResponseWriter& w, Request& r) {
            if (r.path == "/part") {
                (void)w.Write("first part");
                (void)w.Flush();
            }
            inHandler.count_down();
            r.Context().WaitFor(30s);
            ended.set_value(r.Context().Err());
        });
        RawClient client(server.Port());
        client.Send(answerBegun ? "GET /part HTTP/1.1\r\nHost: a\r\n\r\n"
                                : "GET /none HTTP/1.1\r\nHost: a\r\n\r\n");
        inHandler.wait();
        if (answerBegun) {
            EXPECT_NE(client.ReadUntil("first part").find("first part"), std::string::npos);
            client.Reset();
        } else {
            client.Close();
        }
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(vq::testing::Scaled(30s)), std::future_status::ready);
        EXPECT_TRUE(Is(result.get(), ErrCanceled));
    }
}

// A client may end its sending once its request is whole, as HTTP allows: it gets its answers
// and then the connection closes. A FIN inside a body ends the request as a hang-up.
TEST(HttpServer, AHalfClosedClientGetsItsAnswersAndAFinInsideABodyEndsTheRequest) {
    std::mutex mu;
    std::map<std::string, bool> cancelled;  // by path: the context had ended
    TestServer server([&](ResponseWriter& w, Request& r) {
        auto body = r.ReadAll(1 << 20);
        // Long enough for a FIN sent with the request to have arrived and been seen.
        r.Context().WaitFor(200ms);
        {
            std::lock_guard lock(mu);
            cancelled[r.path] = r.Context().Done();
        }
        if (!body) return;
        (void)w.Write("answer " + r.path + " " + *body);
    });
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::string> answers;  // in order; none: the request ended unanswered
    };
    const Case cases[] = {
        {"one request", "GET /one HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         {"answer /one "}},
        {"kept alive", "GET /alive HTTP/1.1\r\nHost: a\r\n\r\n", {"answer /alive "}},
        {"pipelined pair",
         "GET /first HTTP/1.1\r\nHost: a\r\n\r\nPOST /second HTTP/1.1\r\nHost: a\r\n"
         "Content-Length: 4\r\n\r\nbody",
         {"answer /first ", "answer /second body"}},
        {"FIN inside a body",
         "POST /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhalf",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(c.sent));
        client.EndSending();
        bool closed = false;
        const std::string got = client.ReadToEnd(&closed);
        EXPECT_TRUE(closed);
        size_t at = 0;
        for (const auto& answer : c.answers) {
            at = got.find("200 OK", at);
            ASSERT_NE(at, std::string::npos) << got;
            at = got.find(answer, at);
            ASSERT_NE(at, std::string::npos) << got;
        }
        if (c.answers.empty()) {
            EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
        }
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(cancelled, (std::map<std::string, bool>{{"/alive", false},
                                                      {"/cut", true},
                                                      {"/first", false},
                                                      {"/one", false},
                                                      {"/second", false}}));
}

// What a connection makes the server hold is charged to its client: a head as its buffer grows
// and as its fields are stored, and an answer while the kernel holds it unacknowledged. A
// client that does not take its answer is cut by the floor after its handler has returned,
// and reset, so nothing of it is left in the kernel.
TEST(HttpServer, HeadsAndQueuedAnswersAreChargedToTheirClient) {
    constexpr int64_t kShare = 512 << 10;
    Admission account({.capacity = 4 * kShare, .perClient = kShare});
    ServerOptions options;
    options.account = &account;
    options.sendMinRate = 64 << 10;
    options.sendRateWindow = 1s;
    options.readHeaderTimeout = 2s;
    const ClientKey local = ClientKeyOf([] {
        sockaddr_storage a{};
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }());
    TestServer server(
        [&](ResponseWriter& w, Request&) {
            w.Header().Set("Content-Length", std::to_string(100 << 10));
            (void)w.Write(std::string(100 << 10, 'x'));
        },
        options);
    const auto waitHeld = [&](auto done) {
        for (auto until = vq::testing::Deadline(20s).At();
             !done(account.HeldByClient(local)) && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(5ms);
        }
        return account.HeldByClient(local);
    };

    // A half-sent head holds its buffer's growth; the next finds no room and is answered 503.
    RawClient first(server.Port());
    ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nX: " + std::string(300 << 10, 'a')));
    EXPECT_GE(waitHeld([](int64_t held) { return held >= (300 << 10); }), 300 << 10);
    RawClient second(server.Port());
    ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nX: " + std::string(200 << 10, 'a')));
    EXPECT_NE(second.ReadToEnd().find("503 Service Unavailable"), std::string::npos);
    first.Close();
    EXPECT_EQ(waitHeld([](int64_t held) { return held == 0; }), 0);

    // Fields are charged as stored: more of them than the share is too large to hold.
    std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 10000; ++i) many += "a:\r\n";
    RawClient fields(server.Port());
    ASSERT_TRUE(fields.Send(many + "\r\n"));
    EXPECT_NE(fields.ReadToEnd().find("431"), std::string::npos);
    EXPECT_EQ(waitHeld([](int64_t held) { return held == 0; }), 0);

    // An answer the client takes is given back as it is acknowledged; one it leaves stays
    // charged after the handler until the floor cuts it, and then goes with a reset.
    RawClient reader(server.Port());
    ASSERT_TRUE(reader.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(reader.ReadResponse().find(std::string(100 << 10, 'x')), std::string::npos);
    EXPECT_EQ(waitHeld([](int64_t held) { return held == 0; }), 0);
    const int idle = vq::testing::ConnectFrom("127.0.0.1", server.Port(), 4096);
    ASSERT_GE(idle, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_GE(waitHeld([](int64_t held) { return held >= (64 << 10); }), 64 << 10);
    EXPECT_EQ(waitHeld([](int64_t held) { return held == 0; }), 0);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(idle, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(idle);
}

TEST(HttpServer, CloseEndsRequestsAndWaitsForTheirThreads) {
    std::vector<std::string> logged;
    SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
    struct Case {
        const char* path;
        bool ended;  // the handler is over when Close returns
    };
    for (const Case c : {Case{"/waits", true}, Case{"/ignores", false}}) {
        logged.clear();
        std::atomic<bool> ended = false;
        std::latch inHandler(1);
        Gate release;
        TestServer server([&](ResponseWriter&, Request& r) {
            inHandler.count_down();
            if (r.path == "/ignores") {
                release.Wait();
            } else {
                r.Context().Wait();
            }
            ended = true;
        });
        RawClient client(server.Port());
        client.Send("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: a\r\n\r\n");
        inHandler.wait();
        server.server().Close();
        EXPECT_EQ(ended, c.ended) << c.path;
        const bool reported =
            logged.size() == 1 &&
            logged[0].ends_with("http: close: 1 connection threads still running\n");
        EXPECT_EQ(reported, !c.ended) << c.path << ": " << ::testing::PrintToString(logged);
        release.Open();
    }
    SetLogSink({});
}

TEST(HttpServer, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
    Gate release;
    std::latch inHandler(1);
    ServerOptions options;
    TestServer server(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/slow") {
                inHandler.count_down();
                release.Wait();
            }
            (void)w.Write("done " + r.path);
        },
        options);
    int port = server.Port();
    RawClient idle(port);
    idle.Send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(idle.ReadResponse().ends_with("done /quick"));
    RawClient slow(server.Port());
    slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    inHandler.wait();

    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto shutdown =
        std::async(std::launch::async, [&, ctx = ctx] { return server.server().Shutdown(ctx); });
    // The idle connection ends while the slow request is still running.
    bool idleClosed = false;
    EXPECT_EQ(idle.ReadToEnd(&idleClosed), "");
    EXPECT_TRUE(idleClosed);
    EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
    // No new connections are taken.
    EXPECT_EQ(server.serving().wait_for(vq::testing::Scaled(20s)), std::future_status::ready);
    EXPECT_TRUE(Is(server.serving().get(), ErrServerClosed));
    EXPECT_FALSE(RawClient(port).Connected());

    release.Open();
    bool slowClosed = false;
    auto answer = slow.ReadToEnd(&slowClosed);
    EXPECT_TRUE(answer.ends_with("done /slow")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(slowClosed);
    auto result = shutdown.get();
    EXPECT_TRUE(result) << result.error().Message();
}

TEST(HttpServer, ShutdownReportsTheDeadlineWhenRequestsOutlastIt) {
    Gate release;
    std::latch inHandler(1);
    auto server = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
        inHandler.count_down();
        release.Wait();
        (void)w.Write("late");
    });
    RawClient slow(server->Port());
    slow.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    inHandler.wait();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto result = server->server().Shutdown(ctx);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
    release.Open();
    EXPECT_TRUE(slow.ReadToEnd().ends_with("late"));
}

TEST(HttpServer, AbortDropsTheConnectionAndFaultsDoNotEndTheServer) {
    Router router;
    router.Use(Recoverer);
    router.Get("/abort", [](ResponseWriter& w, Request&) {
        (void)w.Write("partial");
        (void)w.Flush();
        throw AbortHandler();
    });
    router.Get("/fault", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    router.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    TestServer server(router.ToHandler());
    auto aborted = Curl({server.URL("/abort")});
    EXPECT_NE(aborted.status, 0);  // the chunked answer never ends
    ::testing::internal::CaptureStderr();
    auto fault = Curl({"-i", server.URL("/fault")});
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fault.out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << fault.out;
    EXPECT_NE(fault.out.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(err.find("boom"), std::string::npos);
    EXPECT_NE(err.find(" 0# "), std::string::npos) << "no stack trace: " << err;
    EXPECT_EQ(Curl({server.URL("/ok")}).out, "ok");
}

// The threads this process runs now.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// Keep-alive connections between requests and heads on their way hold no thread, and requests
// that block (many more than there are cores) hold up no one else's.
TEST(HttpServer, WaitingConnectionsHoldNoThreadAndBlockedRequestsHoldUpNoOthers) {
    const int blocked = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::atomic<int> waiting = 0;
    Gate release;
    ServerOptions options;
    options.maxConns = 1000;
    options.maxConnsPerClient = 1000;
    TestServer server(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/block") {
                ++waiting;
                release.Wait();
                --waiting;
            }
            (void)w.Write("ok");
        },
        options);
    const int threads = ThreadCount();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 200; ++i) {
        // From two networks, within each one's share of the places.
        const auto from = fmt::format("127.{}.0.{}", 1 + i / 100, 1 + i % 100);
        auto& c =
            idle.emplace_back(std::make_unique<RawClient>(server.Port(), false, from.c_str()));
        ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_TRUE(c->ReadResponse().ends_with("\r\n\r\nok")) << i;
    }
    // Heads sent in part wait without a thread too.
    std::vector<std::unique_ptr<RawClient>> partial;
    for (int i = 0; i < 100; ++i) {
        const auto from = fmt::format("127.3.0.{}", 1 + i);
        auto& c =
            partial.emplace_back(std::make_unique<RawClient>(server.Port(), false, from.c_str()));
        ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHo"));
    }
    // A thread each would be 300 more. Looked at for a while, as threads taken by heads that
    // block would grow one by one.
    int most = 0;
    for (const auto until = vq::testing::Deadline(2s).At();
         std::chrono::steady_clock::now() < until;) {
        most = std::max(most, ThreadCount() - threads);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(most, 60);

    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < blocked; ++i) {
        auto& c = stuck.emplace_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(c->Send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    for (const auto until = vq::testing::Deadline(60s).At(); waiting < blocked;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << waiting << " of " << blocked;
        std::this_thread::sleep_for(5ms);
    }
    // New connections and the idle ones alike are served while every blocked one waits.
    RawClient fresh(server.Port());
    ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(fresh.ReadResponse().ends_with("\r\n\r\nok"));
    for (int i = 0; i < 200; i += 20) {
        ASSERT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_TRUE(idle[i]->ReadResponse().ends_with("\r\n\r\nok")) << i;
    }
    for (int i = 0; i < 100; i += 10) {
        ASSERT_TRUE(partial[i]->Send("st: a\r\n\r\n"));
        EXPECT_TRUE(partial[i]->ReadResponse().ends_with("\r\n\r\nok")) << i;
    }
    EXPECT_EQ(waiting, blocked);
    release.Open();
    for (auto& c : stuck) EXPECT_TRUE(c->ReadResponse().ends_with("\r\n\r\nok"));
}

TEST(HttpServer, ClosesConnectionsThatStallOrIdle) {
    ServerOptions options;
    options.readHeaderTimeout = 200ms;
    options.idleTimeout = 300ms;
    TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, options);
    RawClient silent(server.Port());
    bool closed = false;
    EXPECT_EQ(silent.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    RawClient stalled(server.Port());
    stalled.Send("GET / HTTP/1.1\r\nHost:");
    closed = false;
    EXPECT_EQ(stalled.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    RawClient idle(server.Port());
    idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(idle.ReadResponse().ends_with("x"));
    closed = false;
    EXPECT_EQ(idle.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
}

TEST(HttpServer, ReportsListenFailures) {
    TestServer first([](ResponseWriter&, Request&) {});
    ServerOptions options;
    options.addr = "127.0.0.1:" + std::to_string(first.Port());
    options.handler = [](ResponseWriter&, Request&) {};
    Server second(options);
    auto err = second.ListenAndServe();
    EXPECT_FALSE(Is(err, ErrServerClosed));
    EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
}

TEST(HttpServer, FormsCookiesAndRedirectsWithCurl) {
    Router router;
    router.Post("/form", [](ResponseWriter& w, Request& r) {
        auto parsed = parseUploadForm(r, 16);
        if (!parsed) return Error(w, parsed.error().Message(), 400);
        std::string out = r.FormValue("title") + "|" + r.FormValue("q");
        for (const auto& file : r.Files("file")) {
            out += "|" + file.filename + ":" + std::to_string(file.size) + ":" +
                   (file.tempPath.empty() ? "memory" : "disk") + ":" + file.ReadAll().value_or("?");
        }
        (void)w.Write(out);
    });
    router.Get("/cookie", [](ResponseWriter& w, Request& r) {
        SetCookie(w, Cookie{.name = "session",
                            .value = "abc",
                            .path = "/",
                            .domain = "",
                            .maxAge = 2592000,
                            .httpOnly = true,
                            .secure = false,
                            .sameSite = SameSite::Lax});
        auto theme = r.Cookie("theme");
        (void)w.Write(theme ? theme->value : "none");
    });
    router.Post("/go",
                [](ResponseWriter& w, Request& r) { redirectTo(w, r, "next/../done?ok=1"); });
    TestServer server(router.ToHandler());

    vq::testing::TempDir dir;
    vq::testing::WriteFile(dir / "upload.txt", std::string(100, 'u'));
    auto multipart = Curl({"-F", "title=From curl", "-F", "file=@" + (dir / "upload.txt"), "-F",
                           "file=@" + (dir / "upload.txt") + ";filename=../x.txt",
                           server.URL("/form?q=query&title=q")});
    EXPECT_EQ(multipart.out, "From curl|query|upload.txt:100:disk:" + std::string(100, 'u') +
                                 "|x.txt:100:disk:" + std::string(100, 'u'));
    auto encoded = Curl({"--data", "title=a+b%21", server.URL("/form?title=query")});
    EXPECT_EQ(encoded.out, "a b!|");

    auto cookie = Curl({"-i", "-b", "theme=dark; theme=light", server.URL("/cookie")});
    EXPECT_NE(cookie.out.find(
                  "Set-Cookie: session=abc; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax\r\n"),
              std::string::npos)
        << cookie.out;
    EXPECT_TRUE(cookie.out.ends_with("\r\n\r\ndark"));

    auto redirect = Curl({"-i", "-X", "POST", server.URL("/go")});
    EXPECT_TRUE(redirect.out.starts_with("HTTP/1.1 302 Found\r\n")) << redirect.out;
    EXPECT_NE(redirect.out.find("Location: /done?ok=1\r\n"), std::string::npos);
    EXPECT_NE(redirect.out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpServer, SendsNoBodyForHeadAndBodilessStatuses) {
    TestServer server([](ResponseWriter& w, Request& r) {
        if (r.path == "/empty") {
            w.WriteHeader(204);
            EXPECT_FALSE(w.Write("ignored"));
            return;
        }
        if (r.path == "/cached") return w.WriteHeader(304);
        (void)w.Write("hello");
    });
    RawClient client(server.Port());
    client.Send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = client.ReadUntil("\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
    client.Send("GET /empty HTTP/1.1\r\nHost: a\r\n\r\n");
    auto empty = client.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(empty.starts_with("HTTP/1.1 204 No Content\r\n")) << empty;
    EXPECT_EQ(empty.find("Content-Length"), std::string::npos);
    EXPECT_EQ(empty.find("Transfer-Encoding"), std::string::npos);
    client.Send("GET /cached HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 304 Not Modified\r\n"));
    // Nothing stray was sent after the heads: the next answer follows directly.
    client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto next = client.ReadResponse();
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
    EXPECT_TRUE(next.ends_with("\r\n\r\nhello"));
}

}  // namespace
}  // namespace vq::http
