// Small texts that several pages show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq::web::views {

// "1 issue", "0 issues", "3 issues": the singular only for exactly one.
std::string countLabel(int64_t count, std::string_view singular, std::string_view plural);

}  // namespace vq::web::views
