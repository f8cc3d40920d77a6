/*
 * Lets a pool's hook hear of a thread's coming waits, and in builds with VQ_CRASH_POINTS counts
 * live tasks. The hook and its context are thread-local, so setting them on one thread changes
 * nothing for others, while the task count is shared by the process and balanced by pairing
 * TakeTask with ReturnTask.
 */
#include "base/thread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/text.hpp"

namespace vq {

namespace {
thread_local BlockingHook blockingHook = nullptr;
thread_local void* blockingContext = nullptr;
}  // namespace

int UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void AboutToBlock() {
    if (blockingHook != nullptr) blockingHook(blockingContext);
}

void AboutToBlock(std::unique_lock<std::mutex>& lock) {
    if (blockingHook == nullptr) return;
    lock.unlock();
    blockingHook(blockingContext);
    lock.lock();
}

void SetBlockingHook(BlockingHook hook, void* context) {
    blockingHook = hook;
    blockingContext = context;
}

int64_t TestTaskLimit() {
#ifdef VQ_CRASH_POINTS
    // The variable is read once, on the first call; unset, malformed or not positive, it gives 0,
    // which means no limit.
    static const int64_t limit = [] {
        const char* value = std::getenv("VQ_TASK_LIMIT");
        auto parsed = ParseInt64(value != nullptr ? value : "");
        return parsed && *parsed > 0 ? *parsed : 0;
    }();
    return limit;
#else
    return 0;
#endif
}

namespace detail {
namespace {
// The main thread is one task before any thread starts.
std::atomic<int64_t> liveTasks = 1;
}  // namespace

bool TakeTask() {
    const int64_t limit = TestTaskLimit();
    if (limit <= 0) return true;
    // fetch_add returns the count before the addition: with a limit of 3 and three live tasks, 3 <
    // 3 fails and the addition is undone.
    if (liveTasks.fetch_add(1) < limit) return true;
    liveTasks.fetch_sub(1);
    return false;
}

void ReturnTask() {
    if (TestTaskLimit() > 0) liveTasks.fetch_sub(1);
}

Error ThreadRefused(int errnum) {
    return Error::Typed("start thread: " + ErrnoText(errnum), SystemError{errnum});
}

}  // namespace detail
}  // namespace vq
