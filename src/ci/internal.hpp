// Small helpers the engine operations share.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "http/url.hpp"

namespace vq::ci {

// A URL query component with blanks as "+".
inline std::string q(std::string_view text) {
    std::string escaped = http::queryEscape(text);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

inline std::string trimmed(std::string_view body) {
    return std::string(TrimSpace(body));
}

}  // namespace vq::ci
