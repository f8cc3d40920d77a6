/*
 * Builds errors as chains of immutable, shared nodes, so copying an Error is cheap and keeps its
 * identity. Wrapping points a new node at the cause's node, and Is walks that chain comparing node
 * addresses, not texts.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace vq {

Error::Error(std::string message) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    node_ = std::move(n);
}

Error Error::Wrapped(std::string message, const Error& cause) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->cause = cause.node_;
    Error e;
    e.node_ = std::move(n);
    return e;
}

const std::string& Error::Message() const {
    static const std::string empty;
    return node_ ? node_->message : empty;
}

Error Error::Unwrap() const {
    Error e;
    if (node_) e.node_ = node_->cause;
    return e;
}

bool Error::Is(const Error& target) const {
    // An empty target matches only an empty error.
    if (!target.node_) return !node_;
    for (auto n = node_.get(); n != nullptr; n = n->cause.get()) {
        if (n == target.node_.get()) return true;
    }
    return false;
}

std::string ErrnoText(int errnum) {
    char buf[256];
    // This is the GNU strerror_r, which returns the text and may leave buf unused.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    // Lowers a capital only when no second one follows: "No such file" becomes "no such file",
    // while "RPC struct is bad" keeps its abbreviation.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
    return Error::Typed(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), SystemError{errnum});
}

}  // namespace vq
