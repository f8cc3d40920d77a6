/*
 * Listens on a unix socket with one accepting thread and one thread per connection, each of which
 * records the request line, sends a canned answer if one fits, and then reads until the connection
 * ends. The threads share the connection, handler and request lists under mu_, and arrived_ wakes
 * callers of Requests. Stop takes it down in a fixed order: the acceptor, then the handlers, then
 * the descriptors.
 */
#include "support/hanging_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "support/wait.hpp"

namespace vq::testing {

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed last byte still ends the string. A
    // longer path is cut short, so socket paths must fit.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

}  // namespace

HangingEngine::HangingEngine(const std::string& path, std::vector<Canned> answers,
                             Accepting accepting)
    : answers_(std::move(answers)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unixAddress(path);
    // bind creates the socket file and fails if `path` already exists.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    if (accepting == Accepting::no) {
        // A queue of no places is full after one connection.
        EXPECT_EQ(::listen(listener_, 0), 0);
        filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        return;
    }
    EXPECT_EQ(::listen(listener_, 64), 0);
    // Started last, once the socket listens and the members the thread uses are set up.
    acceptor_ = std::thread([this] { serve(); });
}

HangingEngine::~HangingEngine() {
    Stop();
}

void HangingEngine::Stop() {
    // Only the first call does the work, so the destructor may follow an explicit Stop.
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends serve. After this join no connection
    // or handler can be added.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard lock(mu_);
        // Shut down, not closed: handlers still read these descriptors, and a closed number could
        // be reused under them. Their reads now return 0.
        for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        handlers = std::move(handlers_);
    }
    // Joined without the lock, because a handler may still need mu_ to record its request and
    // would otherwise never end.
    for (auto& h : handlers) h.join();
    for (int c : connections_) ::close(c);
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
}

std::vector<std::string> HangingEngine::Requests(size_t atLeast) {
    std::unique_lock lock(mu_);
    const Deadline deadline(std::chrono::seconds(30));
    // With `atLeast` 0 the condition already holds and this returns at once. After a timeout the
    // test fails, but the caller still gets what came.
    if (!arrived_.wait_until(lock, deadline.At(), [&] { return requests_.size() >= atLeast; })) {
        ADD_FAILURE() << deadline.RanOut(
            fmt::format("{} requests at the engine, {} came", atLeast, requests_.size()));
    }
    return requests_;
}

void HangingEngine::serve() {
    for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mu_);
        connections_.push_back(c);
        handlers_.emplace_back([this, c] { handle(c); });
    }
}

void HangingEngine::handle(int c) {
    std::string request;
    char buffer[4096];
    // The headers may come in pieces. A client that leaves before the blank line is not recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find('\r'));
    {
        // Recorded before any answer is sent, so a client that has its answer will find its
        // request in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(line);
    }
    arrived_.notify_all();
    for (const auto& canned : answers_) {
        // The first match wins, so a longer prefix must stand before a shorter one that also fits.
        if (!std::string_view(line).starts_with(canned.request)) continue;
        const std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            canned.json.size(), canned.json);
        (void)!::write(c, answer.data(), answer.size());
        break;
    }
    // The rest of the request, and the wait for the client to give up.
    while (::read(c, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace vq::testing
