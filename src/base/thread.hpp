// Starting threads where the system may refuse one. Under a task limit (a service manager's or
// a container's), an address-space limit or a full memory, std::thread throws; uncaught, that
// ends the whole process for the sake of one connection or one piece of background work. Every
// thread of the server starts here, and its caller decides what the refusal costs.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace vq {

// The processors this process may run on: those of its affinity (a taskset, a container's
// cpuset), which may be fewer than the machine has.
int UsableCores();

namespace detail {
// A test build may be told to refuse threads past a number of live ones (VQ_TASK_LIMIT), as a
// pids limit would, so the refusals can be tested where no such limit can be set.
bool TakeTask();
void ReturnTask();
Error ThreadRefused(int errnum);
}  // namespace detail

// `fn` running on a thread of its own, or why the system refused one. An lvalue `fn` is
// copied, so a caller may still run it itself after a refusal.
template <class F>
Result<std::thread> StartThread(F&& fn) {
    if (!detail::TakeTask()) {
        return Fail(detail::ThreadRefused(EAGAIN));
    }
    try {
        return std::thread([fn = std::forward<F>(fn)]() mutable {
            struct Done {
                ~Done() { detail::ReturnTask(); }
            } done;
            fn();
        });
    } catch (const std::system_error& e) {
        detail::ReturnTask();
        return Fail(detail::ThreadRefused(e.code().value()));
    } catch (const std::bad_alloc&) {
        detail::ReturnTask();
        return Fail(detail::ThreadRefused(ENOMEM));
    }
}

// As StartThread, for a thread nobody joins.
template <class F>
Result<void> StartDetached(F&& fn) {
    auto thread = TRY(StartThread(std::forward<F>(fn)));
    thread.detach();
    return {};
}

// The number of tasks (threads and processes) a test build was told to allow, or 0.
int64_t TestTaskLimit();

// Said by a thread about to wait on something outside it (a client, a slot, a child process, a
// lock): a pool that runs few threads lends this one's place to another meanwhile. Cheap, and
// nothing, on a thread no such pool runs.
void AboutToBlock();
// As AboutToBlock, for a wait about to start under `lock`: said without the lock, since the
// pool's hook may start a thread; the caller's wait must check its condition again after.
void AboutToBlock(std::unique_lock<std::mutex>& lock);
// A pool's hook for its own threads: `hook(context)` runs on AboutToBlock. Null clears it.
using BlockingHook = void (*)(void* context);
void SetBlockingHook(BlockingHook hook, void* context);

}  // namespace vq
