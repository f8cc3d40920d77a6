/*
 * Waits for hangups on one background thread, with watched_ as the table from id to descriptor and
 * callback that mu_ guards. Watch registers a socket with epoll under a fresh id, Run takes the
 * entry out before calling back, and Unwatch takes it out if Run has not. Whichever removes the
 * entry first decides whether the callback runs.
 */
#include "base/hangup.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread.hpp"

namespace vq {

HangupWatcher::HangupWatcher() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Id 0 stands for the stop event; Watch hands out ids from 1 because it increments next_
    // first.
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
}

HangupWatcher::~HangupWatcher() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The descriptors are closed after the join, since Run still waits on epoll_ until then.
    if (thread_.joinable()) thread_.join();
    ::close(epoll_);
    ::close(stop_);
}

Result<void> HangupWatcher::Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return {};
    thread_ = TRY(StartThread([this] { Run(); }));
    return {};
}

uint64_t HangupWatcher::Watch(int fd, std::function<void(bool)> onHangup, bool halfClose) {
    // Held until the entry is stored, so Run cannot look up an event that fires at once too early.
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    const uint32_t events = (halfClose ? uint32_t{EPOLLRDHUP} : 0u) | EPOLLHUP | EPOLLERR;
    epoll_event ev{.events = events, .data = {.u64 = id}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_[id] = {fd, std::move(onHangup)};
    return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
    watched_.erase(it);
}

void HangupWatcher::Run() {
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epoll_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == 0) return;
            std::function<void(bool)> callback;
            {
                std::lock_guard lock(mu_);
                auto it = watched_.find(id);
                if (it == watched_.end()) continue;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
                callback = std::move(it->second.second);
                watched_.erase(it);
            }
            // Called without mu_, so the callback may itself call Watch or Unwatch.
            callback((events[i].events & (EPOLLHUP | EPOLLERR)) != 0);
        }
    }
}

}  // namespace vq
