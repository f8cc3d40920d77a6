/*
 * Hands byte chunks from a producer to a thread blocked in Pop, with one mutex guarding the
 * queue's state. Push enforces no limit, so a producer must ask Room first. When that ran short,
 * Pop signals an eventfd once the queue is at most half full.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "sshd/internal.hpp"

namespace vq::sshd {

InputQueue::InputQueue() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InputQueue::~InputQueue() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

size_t InputQueue::Room() {
    std::lock_guard lock(mu_);
    // Push drops data after an abort, so full room is reported and no wake-up requested.
    if (aborted_) return kCapacity;
    // Push can overshoot kCapacity, and the unsigned subtraction would then wrap.
    size_t room = bytes_ >= kCapacity ? 0 : kCapacity - bytes_;
    // Asking for a wake-up only when short keeps the copy thread from signalling every chunk.
    if (room < kCapacity / 2) wantRoom_ = true;
    return room;
}

void InputQueue::Push(const char* data, size_t size) {
    if (size == 0) return;
    {
        std::lock_guard lock(mu_);
        if (aborted_ || finished_) return;
        chunks_.emplace_back(data, size);
        bytes_ += size;
    }
    ready_.notify_one();
}

void InputQueue::Finish() {
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    ready_.notify_one();
}

bool InputQueue::Finished() const {
    std::lock_guard lock(mu_);
    return finished_ || aborted_;
}

void InputQueue::Abort() {
    {
        std::lock_guard lock(mu_);
        aborted_ = true;
        chunks_.clear();
        bytes_ = 0;
    }
    ready_.notify_one();
}

void InputQueue::DrainWake() {
    uint64_t count;
    // One read resets the whole count; with nothing pending, EAGAIN ends the loop.
    while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool InputQueue::Pop(std::string& chunk) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return aborted_ || finished_ || !chunks_.empty(); });
    // After Finish the queued chunks still come out first; Abort discards them.
    if (aborted_ || chunks_.empty()) return false;
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk.size();
    if (wantRoom_ && bytes_ <= kCapacity / 2) {
        wantRoom_ = false;
        uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

}  // namespace vq::sshd
