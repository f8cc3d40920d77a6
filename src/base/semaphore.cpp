#include "base/semaphore.hpp"

#include "base/thread.hpp"

namespace vq {

Result<void> Semaphore::Acquire(const Context& ctx) {
    // Registered before the lock is taken: an already ended context runs it at once.
    auto wake = ctx.OnCancel([this] {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (free_ == 0) AboutToBlock(lock);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (ctx.Done()) return Fail(ctx.Err());
    --free_;
    return {};
}

bool Semaphore::TryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
}

void Semaphore::Release() {
    {
        std::lock_guard lock(mu_);
        ++free_;
    }
    cv_.notify_one();
}

}  // namespace vq
