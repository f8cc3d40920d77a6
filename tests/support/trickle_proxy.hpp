// A slow link on loopback: a proxy that passes each connection on to a local port, each
// direction at a steady rate of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vq::testing {

class TrickleProxy {
public:
    // Connections to Port() go on to `target` on 127.0.0.1: what the client sends at
    // `requestRate` bytes a second, what the server answers at `answerRate` (0: as it comes).
    // The pace is kept over the connection's life: a late read is caught up, so a loaded
    // machine does not slow the link down, and what is read waits in memory until the other
    // side takes it, so a busy program there does not slow the reading.
    TrickleProxy(int target, size_t requestRate, size_t answerRate = 0);
    ~TrickleProxy();
    TrickleProxy(const TrickleProxy&) = delete;
    TrickleProxy& operator=(const TrickleProxy&) = delete;

    int Port() const { return port_; }
    // Ends every connection at once, dropping what waits in memory for either side: a client
    // that dies loses the bytes it sent that had not yet reached the server. (Killing only the
    // client would leave the proxy to deliver them, on a loaded machine the rest of a push.)
    void Cut();

private:
    void accept();

    int target_;
    size_t requestRate_;
    size_t answerRate_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
    // The open connections' client and server ends, closed under connsMu_.
    std::mutex connsMu_;
    std::vector<std::pair<int, int>> conns_;
};

}  // namespace vq::testing
