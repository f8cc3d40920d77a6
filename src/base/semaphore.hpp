// A counting semaphore whose wait ends early when the caller's context ends: the bound on how
// many of one costly kind of work (an archive, a patch check, a picture decode) run at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq {

class Semaphore {
public:
    explicit Semaphore(int64_t slots) : free_(slots) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    Result<void> Acquire(const Context& ctx);
    // Takes a slot only when one is free at once.
    bool TryAcquire();
    void Release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t free_;
};

// A slot taken for the life of a scope.
class SemaphoreSlot {
public:
    // Waits for a slot; Taken() tells whether one was taken.
    SemaphoreSlot(Semaphore& sem, const Context& ctx) : sem_(sem), taken_(sem.Acquire(ctx)) {}
    SemaphoreSlot(const SemaphoreSlot&) = delete;
    SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
    ~SemaphoreSlot() {
        if (taken_) sem_.Release();
    }
    // The context's error when it ended before a slot came free.
    const Result<void>& Taken() const { return taken_; }

private:
    Semaphore& sem_;
    Result<void> taken_;
};

}  // namespace vq
