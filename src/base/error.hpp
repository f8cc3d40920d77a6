// Errors as values: an Error is a message with an optional wrapped cause. Sentinel errors
// are compared by identity through any wrapping (Is), typed errors are found by type (As).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vq {

class Error {
public:
    // An empty Error is never returned; it exists so that Error can live in containers.
    Error() = default;
    explicit Error(std::string message);

    // A new error whose message is `message` and beneath which `cause` stays reachable.
    static Error Wrapped(std::string message, const Error& cause);

    // A typed error: the payload is reachable through As<T> from any wrapping above it.
    template <class T>
    static Error Typed(std::string message, T payload) {
        auto n = std::make_shared<Node>();
        n->message = std::move(message);
        n->payload = std::move(payload);
        Error e;
        e.node_ = std::move(n);
        return e;
    }

    const std::string& Message() const;
    // The error directly beneath this one, or an empty Error.
    Error Unwrap() const;
    explicit operator bool() const { return node_ != nullptr; }

    // True when `target` is this error or lies beneath it. Sentinels are compared by
    // identity, so two errors with the same text are still different errors.
    bool Is(const Error& target) const;

    template <class T>
    const T* As() const {
        for (auto n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (auto p = std::any_cast<T>(&n->payload)) return p;
        }
        return nullptr;
    }

private:
    struct Node {
        std::string message;
        std::shared_ptr<const Node> cause;
        std::any payload;
    };
    std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "context: cause" with the cause kept beneath, the common form of "%w" at the end.
inline Error Wrap(const Error& cause, std::string_view context) {
    return Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The text of an errno value as the system's error messages read ("no such file or
// directory"), without the capital the C library gives it.
std::string ErrnoText(int errnum);
// The payload of errors made from an errno value, so callers can test the cause.
struct SystemError {
    int code;
};
// "op path: reason" for a failed system call, as file operations report it.
Error PathError(std::string_view op, std::string_view path, int errnum);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace vq

// Propagates a failed Result to the caller and otherwise yields its value, keeping the happy
// path flat: `auto user = TRY(db.UserByName(ctx, name));`.
#define TRY(expr)                                                                    \
    ({                                                                               \
        auto&& vq_try_result_ = (expr);                                              \
        if (!vq_try_result_) return std::unexpected(std::move(vq_try_result_).error()); \
        std::move(vq_try_result_).value();                                           \
    })

template <>
struct fmt::formatter<vq::Error> : fmt::formatter<std::string_view> {
    auto format(const vq::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Message(), ctx);
    }
};
