// A server on a free port for tests, and a raw socket client for input no real client sends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::http::testing {

class TestServer {
public:
    explicit TestServer(Handler handler, ServerOptions options = {}) {
        options.addr = ":0";
        options.handler = std::move(handler);
        server_ = std::make_unique<Server>(std::move(options));
        auto listened = server_->Listen();
        EXPECT_TRUE(listened) << listened.error().Message();
        serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    }
    ~TestServer() {
        server_->Close();
        if (serving_.valid()) serving_.wait();
    }

    int Port() const { return server_->Port(); }
    std::string URL(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
    }
    Server& server() { return *server_; }
    std::future<vq::Error>& serving() { return serving_; }

private:
    std::unique_ptr<Server> server_;
    std::future<vq::Error> serving_;
};

// curl with the given arguments; the output is the response body unless asked otherwise.
inline vq::testing::ProcessResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vq::testing::RunProcess(argv);
}

class RawClient {
public:
    // A client on loopback; `source` picks another loopback address (IPv4) to come from.
    explicit RawClient(int port, bool ipv6 = false, const char* source = nullptr) {
        if (ipv6) {
            fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (source != nullptr) {
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, source, &from.sin_addr);
                if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
            }
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~RawClient() { Close(); }
    bool Connected() const { return connected_; }

    bool Send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads until `marker` has arrived (returns everything read so far), the peer closes or
    // the time runs out.
    std::string ReadUntil(std::string_view marker,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find(marker) == std::string::npos) {
            if (!ReadSome(deadline)) break;
        }
        auto at = buffer_.find(marker);
        std::string out;
        if (at == std::string::npos) {
            out = std::move(buffer_);
            buffer_.clear();
        } else {
            out = buffer_.substr(0, at + marker.size());
            buffer_.erase(0, at + marker.size());
        }
        return out;
    }

    // Reads one response with a Content-Length body.
    std::string ReadResponse() {
        auto head = ReadUntil("\r\n\r\n");
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) return head;
        size_t length = std::stoul(head.substr(at + 16));
        auto deadline = vq::testing::Deadline(std::chrono::seconds(20)).At();
        while (buffer_.size() < length && ReadSome(deadline)) {
        }
        auto body = buffer_.substr(0, std::min(length, buffer_.size()));
        buffer_.erase(0, body.size());
        return head + body;
    }

    // Everything until the peer closes; `closed` tells whether it did in time.
    std::string ReadToEnd(bool* closed = nullptr,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        bool ended = false;
        while (!ended) {
            if (!ReadSome(deadline, &ended)) break;
        }
        if (closed) *closed = ended;
        auto out = std::move(buffer_);
        buffer_.clear();
        return out;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset, as a client that is gone.
    void Reset() {
        linger off{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        Close();
    }
    // Ends its sending (a FIN) and may still read.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }
    int Fd() const { return fd_; }

    // Whether the peer has sent something, or closed, that is not read yet.
    bool HasInput() const {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        return !buffer_.empty() || ::poll(&p, 1, 0) > 0;
    }

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline, bool* ended = nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (ended) *ended = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace vq::http::testing
