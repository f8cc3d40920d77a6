// Peers that hang up, reported while nothing reads their sockets: a request or an SSH command
// waiting for a slot, or for its handler, still ends when its client goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace vq {

class HangupWatcher {
public:
    HangupWatcher();
    // Ends the watching thread; callbacks not yet run are dropped.
    ~HangupWatcher();
    HangupWatcher(const HangupWatcher&) = delete;
    HangupWatcher& operator=(const HangupWatcher&) = delete;

    // Once, before the first socket is watched; again does nothing.
    Result<void> Start();

    // Runs `onHangup` once, on the watcher's thread, when the peer of socket `fd` hangs up or
    // the socket fails, told whether it was a reset or a failure rather than only the end of
    // the peer's sending (a FIN: a peer that half-closed may still read); an id for Unwatch, 0
    // when the socket cannot be watched. The callback may still run while Unwatch is called,
    // so it must hold what it touches. Without `halfClose`, a FIN alone is not reported.
    uint64_t Watch(int fd, std::function<void(bool reset)> onHangup, bool halfClose = true);
    void Unwatch(uint64_t id);

private:
    void Run();

    int epoll_ = -1;
    int stop_ = -1;
    std::mutex mu_;
    uint64_t next_ = 0;
    std::map<uint64_t, std::pair<int, std::function<void(bool)>>> watched_;
    std::thread thread_;
};

}  // namespace vq
