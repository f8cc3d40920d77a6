// Request bodies sent to the built binary to make it hold memory: large bodies started fast and
// then trickled from a few addresses, forms of millions of fields and deeply nested JSON. The
// server's resident memory is read from /proc while they arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/build.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/watch.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServerProcess;

struct Outcome {
    std::string answer;
    bool ended = false;  // the server closed or reset the connection
};

// Sends `head`, then `fast` at once while the server takes it, then `slow` a piece every 200 ms,
// reading all the while; until the server ends the connection or `deadline` passes.
Outcome exchange(const std::string& source, int port, const std::string& head,
                 const std::string& fast, const std::vector<std::string>& slow,
                 Clock::time_point deadline) {
    Outcome out;
    const int fd = testing::ConnectFrom(source, port);
    if (fd < 0) return out;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string start = head + fast;
    size_t sent = 0;
    size_t pieces = 0;
    auto nextPiece = Clock::now();
    bool writable = true;
    while (Clock::now() < deadline) {
        const bool fastLeft = sent < start.size();
        pollfd p{fd, static_cast<short>(POLLIN | (fastLeft && writable ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 50);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.answer.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) out.ended = true;
            break;
        }
        if (out.ended) break;
        if (!writable) continue;
        if (fastLeft) {
            const ssize_t n = ::send(fd, start.data() + sent, start.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) writable = false;
        } else if (pieces < slow.size() && Clock::now() >= nextPiece) {
            const auto& piece = slow[pieces++];
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                writable = false;
            }
            nextPiece = Clock::now() + 200ms;
        }
    }
    ::close(fd);
    return out;
}

std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string bodyOf(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string postHead(std::string_view path, std::string_view type, std::string_view length,
                     std::string_view cookie = "") {
    std::string head = "POST " + std::string(path) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                       "Content-Type: " + std::string(type) + "\r\n";
    if (length.empty())
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + std::string(length) + "\r\n";
    if (!cookie.empty()) head += "Cookie: " + std::string(cookie) + "\r\n";
    return head + "\r\n";
}

// Thirty bodies of 9.9 MB, each sent at once but for its last kilobyte, which follows a byte at
// a time: the server once read each whole into memory, 400 MB in all, and kept them for hours.
// Rate limits are off, as for as many addresses as it takes to stay within them.
TEST(HeldBodies, BodiesStartedFastAndTrickledAreCutAndHoldLittle) {
    ServerProcess server(testing::Binary(), {.env = {{"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(server.Ready());
    const pid_t pid = server.Pid();
    constexpr size_t kBody = 9'900'000;
    constexpr size_t kTrickled = 1000;
    const std::string fastForm = "a=" + std::string(kBody - kTrickled - 2, 'x');
    const std::string fastJSON = "{\"username\":\"" + std::string(kBody - kTrickled - 14, 'x');
    const std::vector<std::string> bytes(kTrickled, "x");
    // The same bodies chunked: the server cannot know their size before it reads them.
    char chunkHead[32];
    std::snprintf(chunkHead, sizeof chunkHead, "%zx", fastForm.size());
    std::vector<std::string> chunks(kTrickled, "1\r\nx\r\n");

    struct Shape {
        std::string path, type;
        bool chunked;
    };
    const Shape shapes[] = {
        {"/login", "application/x-www-form-urlencoded", false},
        {"/register", "application/x-www-form-urlencoded", false},
        {"/auth/passkey/create-user", "application/json", false},
        {"/login", "application/x-www-form-urlencoded", true},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.path + (shape.chunked ? " chunked" : ""));
        const int64_t before = testing::StatusKB(pid, "VmRSS") / 1024;
        std::atomic<int64_t> peak = before;
        std::atomic<bool> sampling = true;
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max<int64_t>(peak, testing::StatusKB(pid, "VmRSS") / 1024);
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto deadline = vq::testing::Deadline(60s).At();
        std::vector<Outcome> outcomes(30);
        std::vector<std::thread> clients;
        for (int i = 0; i < 30; ++i) {
            clients.emplace_back([&, i] {
                const std::string source = "127.0.0." + std::to_string(2 + i % 3);
                const std::string& fast = shape.type == "application/json" ? fastJSON : fastForm;
                if (shape.chunked) {
                    outcomes[i] =
                        exchange(source, server.Port(), postHead(shape.path, shape.type, ""),
                                 std::string(chunkHead) + "\r\n" + fast + "\r\n", chunks, deadline);
                } else {
                    outcomes[i] = exchange(source, server.Port(),
                                           postHead(shape.path, shape.type, std::to_string(kBody)),
                                           fast, bytes, deadline);
                }
            });
        }
        for (auto& client : clients) client.join();
        sampling = false;
        sampler.join();

        int answered = 0;
        for (const auto& outcome : outcomes) {
            EXPECT_TRUE(outcome.ended) << "still open: " << statusLine(outcome.answer);
            if (!outcome.answer.empty()) {
                ++answered;
                const std::string status = statusLine(outcome.answer);
                EXPECT_TRUE(status == "HTTP/1.1 400 Bad Request" ||
                            status == "HTTP/1.1 422 Unprocessable Entity")
                    << status;
            }
        }
        std::printf("%s%s: %d of 30 answered before the close; resident %lld MB, peak %lld MB\n",
                    shape.path.c_str(), shape.chunked ? " (chunked)" : "", answered,
                    static_cast<long long>(before), static_cast<long long>(peak.load()));
        // Thirty threads and their buffers, not thirty bodies.
        if (!testing::kSanitized) {
            EXPECT_LT(peak - before, 64);
        }
    }
}

// A form of five million fields and ten megabytes of "[" to every passkey route, with the
// bounds of the forms raised by their settings so that the bodies reach the parsers: a field
// cost about 75 bytes and a bracket 80, so each of these cost half a gigabyte and seconds.
TEST(HeldBodies, ManyFieldsAndDeepJSONCostLittle) {
    ServerProcess server(testing::Binary(), {.env = {{"RATE_LIMIT_DISABLED", "1"},
                                                     {"MAX_TEXT_BODY_BYTES", "5000000"},
                                                     {"MAX_PASSWORD_BYTES", "5000000"}}});
    ASSERT_TRUE(server.Ready());
    const pid_t pid = server.Pid();
    std::string fields = "a";
    while (fields.size() < 10'000'000 - 1) fields += "&a";
    const std::string nested(10'000'000, '[');
    const auto send = [&](std::string_view path, std::string_view type, const std::string& body,
                          std::string_view cookie = "") {
        return exchange("127.0.0.1", server.Port(),
                        postHead(path, type, std::to_string(body.size()), cookie), body, {},
                        vq::testing::Deadline(60s).At());
    };

    // A passkey-only sign-up and its options: the registration's verify then reads its body.
    auto signup = send("/auth/passkey/create-user", "application/json", R"({"username":"bob"})");
    std::smatch session;
    ASSERT_TRUE(std::regex_search(signup.answer, session, std::regex("session=([0-9a-f]+)")))
        << signup.answer;
    const std::string cookie = session.str(0);
    EXPECT_EQ(
        statusLine(send("/auth/passkey/register/options", "application/json", "", cookie).answer),
        "HTTP/1.1 200 OK");

    struct Case {
        std::string path, type;
        const std::string& body;
        std::string status, answer, cookie;
    } cases[] = {
        {"/login", "application/x-www-form-urlencoded", fields, "HTTP/1.1 400 Bad Request",
         "Bad request\n", ""},
        {"/register", "application/x-www-form-urlencoded", fields, "HTTP/1.1 400 Bad Request",
         "Bad request\n", ""},
        {"/auth/passkey/create-user", "application/json", nested, "HTTP/1.1 400 Bad Request",
         "{\"error\":\"Invalid request\"}\n", ""},
        {"/auth/passkey/login/verify", "application/json", nested, "HTTP/1.1 400 Bad Request",
         "{\"error\":\"Missing credential\"}\n", ""},
        {"/auth/passkey/register/verify", "application/json", nested, "HTTP/1.1 400 Bad Request",
         "{\"error\":\"request body too large\"}\n", cookie},
    };
    for (const auto& c : cases) {
        testing::ResetPeak(pid);
        const int64_t before = testing::StatusKB(pid, "VmRSS") / 1024;
        const auto start = Clock::now();
        const auto outcome = send(c.path, c.type, c.body, c.cookie);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const int64_t peak = testing::StatusKB(pid, "VmHWM") / 1024;
        EXPECT_EQ(statusLine(outcome.answer), c.status) << c.path;
        EXPECT_EQ(bodyOf(outcome.answer), c.answer) << c.path;
        std::printf("%s: resident %lld MB, peak %lld MB, answered in %lld ms\n", c.path.c_str(),
                    static_cast<long long>(before), static_cast<long long>(peak),
                    static_cast<long long>(took.count()));
        if (!testing::kSanitized) {
            EXPECT_LT(peak - before, 100) << c.path;
        }
    }
}

}  // namespace
}  // namespace vq
