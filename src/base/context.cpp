/*
 * Implements contexts as handles on a shared ContextState, which ends once and then runs its
 * registered callbacks. Every ending goes through ContextState::Cancel, whether it comes from a
 * CancelFunc, from the deadline thread or from a parent, whose callback cancels the child. A
 * CancelRegistration takes its callback off again and waits out one that is running. Each state
 * has its own mutex, and callbacks run with it released, so they may use the context themselves.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace vq {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

// `mu` guards done, err, the callbacks and the firing fields. Ids start at 1, so a firingId of 0
// means that no callback is running.
struct ContextState : std::enable_shared_from_this<ContextState> {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
    std::optional<Context::Clock::time_point> deadline;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    // The callback being run by Cancel, so unregistering can wait for it.
    uint64_t firingId = 0;
    std::thread::id firingThread;
    std::condition_variable firedCv;
    CancelRegistration parentLink;

    // Only the first call counts and its reason stays. A later call returns at once, perhaps while
    // the first is still running callbacks. They run on the cancelling thread, in the order they
    // were registered.
    void Cancel(const Error& reason) {
        std::unique_lock lock(mu);
        if (done) return;
        done = true;
        err = reason;
        cv.notify_all();
        firingThread = std::this_thread::get_id();
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            firingId = it->first;
            // Moved out of the map before the lock is released, so a Reset from another thread or
            // from the callback itself cannot destroy the function while it runs.
            auto fn = std::move(it->second);
            callbacks.erase(it);
            lock.unlock();
            fn();
            lock.lock();
            firingId = 0;
            firedCv.notify_all();
        }
        firingThread = {};
        lock.unlock();
        // Takes this state off its parent, with the own lock released because this locks the
        // parent's. When the parent's Cancel led here, Reset finds itself on the firing thread and
        // does not wait for itself.
        parentLink.Reset();
    }
};

namespace {

// One thread ends every context whose deadline has passed, so deadlines fire callbacks just
// as explicit cancellation does.
class DeadlineTimer {
public:
    static DeadlineTimer& Get() {
        static DeadlineTimer* timer = new DeadlineTimer;  // outlives every thread; never freed
        return *timer;
    }

    void Add(Context::Clock::time_point when, const std::shared_ptr<ContextState>& state) {
        std::lock_guard lock(mu_);
        // Refused, the thread is asked for again by the next deadline, and fires this one
        // late; the server starts it before it serves, so it never waits on that.
        (void)startLocked();
        pending_.emplace(when, state);
        cv_.notify_one();
    }

    Result<void> Start() {
        std::lock_guard lock(mu_);
        return startLocked();
    }

private:
    Result<void> startLocked() {
        if (started_) return {};
        // On a refusal started_ stays false, so the next call tries again.
        TRY(StartDetached([this] { Run(); }));
        started_ = true;
        return {};
    }

    // Sleeps until the earliest deadline; Add wakes it, since the new one may be earlier.
    // Callbacks run on this thread, so a slow one holds up the deadlines after it. Only this
    // thread erases entries, so `first` stays valid through the wait.
    void Run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (Context::Clock::now() < first->first) {
                cv_.wait_until(lock, first->first);
                continue;
            }
            // The weak pointer lets a context be freed before its deadline; its entry stays until
            // then and is skipped. For one already cancelled but still held, Cancel does nothing.
            auto state = first->second.lock();
            pending_.erase(first);
            if (!state) continue;
            // Released for the callbacks, which may themselves add a deadline.
            lock.unlock();
            state->Cancel(ErrDeadlineExceeded);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> pending_;
    bool started_ = false;
};

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
        Reset();
        state_ = std::move(o.state_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

// After this returns the callback is not running and will not run, except when called from the
// callback's own thread, where waiting would never end. The caller must hold no lock that the
// callback takes, or the two wait for each other.
void CancelRegistration::Reset() {
    if (!state_) return;
    // Keeps the state alive until the lock is released, since this may be the last reference to
    // it.
    auto state = std::move(state_);
    std::unique_lock lock(state->mu);
    state->callbacks.erase(id_);
    if (state->firingThread != std::this_thread::get_id()) {
        state->firedCv.wait(lock, [&] { return state->firingId != id_; });
    }
    id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->done;
}

Error Context::Err() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
    if (!state_) return std::nullopt;
    // Read without the lock: WithDeadline sets it before it hands the context out.
    return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
    if (!state_) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    AboutToBlock();
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
    if (!state_) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    AboutToBlock();
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
    if (!state_) return {};
    std::unique_lock lock(state_->mu);
    // Checked under the lock with which Cancel sets done, so a callback is either in the map when
    // Cancel empties it or run here; none is lost.
    if (state_->done) {
        lock.unlock();
        callback();
        return {};
    }
    uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(callback));
    return CancelRegistration(state_, id);
}

void CancelFunc::operator()() const {
    if (state_) state_->Cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto state = std::make_shared<detail::ContextState>();
    Context child(state);
    child.client_ = parent.client_;
    if (parent.state_) {
        state->deadline = parent.state_->deadline;
        std::weak_ptr<detail::ContextState> weak = state;
        auto parentState = parent.state_;
        // The weak pointer keeps the parent from holding its children alive; a child that is freed
        // takes this callback off through parentLink. If the parent has already ended, the
        // callback runs here and the child starts out ended. err can be read without the lock, as
        // it is set once, before callbacks run.
        state->parentLink = parent.OnCancel([weak, parentState] {
            if (auto s = weak.lock()) s->Cancel(parentState->err);
        });
    }
    return {child, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    auto& state = ctx.state_;
    // The parent's deadline comes first and will end this context too, so no timer entry is
    // needed: ten seconds under a parent with five left still end after five.
    if (state->deadline && *state->deadline <= deadline) return {ctx, cancel};
    {
        std::lock_guard lock(state->mu);
        state->deadline = deadline;
    }
    if (Context::Clock::now() >= deadline) {
        state->Cancel(ErrDeadlineExceeded);
    } else {
        detail::DeadlineTimer::Get().Add(deadline, state);
    }
    return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
    return WithDeadline(parent, Context::Clock::now() + timeout);
}

// Drops the parent's state whole, so its deadline goes as well as its cancellation.
Context WithoutCancel(const Context& parent) {
    Context detached = Context::Background();
    detached.client_ = parent.client_;
    return detached;
}

Context WithClient(const Context& parent, std::shared_ptr<const ClientKey> client) {
    Context carried = parent;
    carried.client_ = std::move(client);
    return carried;
}

Result<void> StartDeadlines() {
    return detail::DeadlineTimer::Get().Start();
}

}  // namespace vq
