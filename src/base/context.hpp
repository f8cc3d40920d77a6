// Cancellation and deadlines carried through calls: a request's context ends when its client
// goes away, the shutdown token when a signal arrives. Children end with their parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/client_key.hpp"
#include "base/error.hpp"

namespace vq {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters a cancellation callback when destroyed; waits for the callback if it is running
// on another thread, so whatever it touches may be released right after.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id);
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();
    void Reset();

private:
    std::shared_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
};

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // Never ends.
    static Context Background();

    bool Done() const;
    // ErrCanceled or ErrDeadlineExceeded once the context has ended, an empty Error before.
    Error Err() const;
    std::optional<Clock::time_point> Deadline() const;

    // Blocks until the context ends or `timeout` passes; true when it ended.
    bool WaitFor(Clock::duration timeout) const;
    void Wait() const;

    // Runs `callback` once when the context ends (at once, on this thread, if it already has).
    [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

    // The client the work is done for, which the limits it passes charge; none for the
    // server's own work. Contexts derived from this one carry it too.
    const ClientKey* Client() const { return client_.get(); }

private:
    friend class CancelFunc;
    friend Context WithClient(const Context& parent, std::shared_ptr<const ClientKey> client);
    friend Context WithoutCancel(const Context& parent);
    friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                             Clock::time_point deadline);
    explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;  // null: never ends
    std::shared_ptr<const ClientKey> client_;
};

// Ends the context it came with; calling it again does nothing.
class CancelFunc {
public:
    CancelFunc() = default;
    void operator()() const;

private:
    friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
    explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// Starts the thread that ends contexts at their deadlines, which the first deadline starts
// otherwise: a server starts it before it serves, when a refusal can still end the start.
Result<void> StartDeadlines();
// For work that must finish even when the caller's context ends; done for the same client.
Context WithoutCancel(const Context& parent);
// The context, ending as it does, of work done for `client`.
Context WithClient(const Context& parent, std::shared_ptr<const ClientKey> client);
inline Context WithClient(const Context& parent, ClientKey client) {
    return WithClient(parent, std::make_shared<const ClientKey>(std::move(client)));
}

}  // namespace vq
