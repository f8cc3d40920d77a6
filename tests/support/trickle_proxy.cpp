#include "support/trickle_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace vq::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Copies until `from` ends, then ends the writing side of `to`; `rate` 0 is unlimited. Reads
// take at most a fiftieth of a second's worth, and each read's bytes are paid for in time
// before the next. A paced copy's bytes wait in memory for `to` to take them, written by a
// thread of their own: the side read from sees the rate however slowly the other side's
// program, busy on a loaded machine, takes what it is sent.
void pump(int from, int to, size_t rate) {
    const size_t slice = rate == 0 ? 64 * 1024 : std::max<size_t>(1, rate / 50);
    std::vector<char> buffer(slice);
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool ended = false;
    std::atomic<bool> broken = false;
    const auto sendAll = [to](const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t put = ::send(to, data + done, size - done, MSG_NOSIGNAL);
            if (put <= 0) return false;
            done += static_cast<size_t>(put);
        }
        return true;
    };
    std::thread writer;
    if (rate != 0) {
        writer = std::thread([&] {
            for (;;) {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] { return !queue.empty() || ended; });
                if (queue.empty()) break;
                std::string bytes = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                if (!sendAll(bytes.data(), bytes.size())) {
                    broken = true;
                    return;
                }
            }
            ::shutdown(to, SHUT_WR);
        });
    }
    auto next = Clock::now();
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0 || broken) break;
        if (rate == 0) {
            if (!sendAll(buffer.data(), static_cast<size_t>(n))) return;
            continue;
        }
        {
            std::lock_guard lock(mu);
            queue.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
        ready.notify_one();
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
        std::this_thread::sleep_until(next);
    }
    if (rate == 0) {
        ::shutdown(to, SHUT_WR);
        return;
    }
    {
        std::lock_guard lock(mu);
        ended = true;
    }
    ready.notify_one();
    writer.join();
}

}  // namespace

TrickleProxy::TrickleProxy(int target, size_t requestRate, size_t answerRate)
    : target_(target), requestRate_(requestRate), answerRate_(answerRate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept(); });
}

TrickleProxy::~TrickleProxy() {
    stop_ = true;
    accepting_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& p : pumps_) p.join();
}

void TrickleProxy::Cut() {
    std::lock_guard conns(connsMu_);
    for (const auto& [client, server] : conns_) {
        // The server gets what the kernel already queued for it (a small send buffer), then
        // the end; the pumps' reads and writes fail, so they drop what they hold.
        ::shutdown(server, SHUT_RDWR);
        ::shutdown(client, SHUT_RDWR);
    }
}

void TrickleProxy::accept() {
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A small buffer towards a trickled server, so that the server, not the kernel, waits.
        int server = ConnectFrom("127.0.0.1", target_, answerRate_ != 0 ? 64 * 1024 : 0);
        if (server < 0) {
            ::close(client);
            continue;
        }
        // And towards a server fed at a pace: what waits for it waits in the proxy, which a
        // cut drops, not in the kernel.
        if (requestRate_ != 0) {
            const int bytes = 64 * 1024;
            ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
        {
            std::lock_guard conns(connsMu_);
            conns_.emplace_back(client, server);
        }
        // Each side owns its read end; the last of the pair to finish closes both.
        auto left = std::make_shared<std::atomic<int>>(2);
        auto done = [this, client, server, left] {
            if (--*left != 0) return;
            std::lock_guard conns(connsMu_);
            std::erase(conns_, std::pair{client, server});
            ::close(client);
            ::close(server);
        };
        std::lock_guard lock(mu_);
        pumps_.emplace_back([=, this] {
            pump(client, server, requestRate_);
            done();
        });
        pumps_.emplace_back([=, this] {
            pump(server, client, answerRate_);
            done();
        });
    }
}

}  // namespace vq::testing
