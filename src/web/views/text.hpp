// Small texts that several pages show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq::web::views {

// "1 issue", "0 issues", "3 issues": the singular only for exactly one.
std::string countLabel(int64_t count, std::string_view singular, std::string_view plural);

// The text after the last "/", the whole text when it holds none.
inline std::string_view lastSegment(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vq::web::views
