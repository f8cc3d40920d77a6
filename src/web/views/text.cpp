/*
 * Picks the wording for a count and formats it, choosing between two caller-supplied nouns.
 */
#include "web/views/text.hpp"

#include <fmt/format.h>

namespace vq::web::views {

std::string countLabel(int64_t count, std::string_view singular, std::string_view plural) {
    if (count == 1) return fmt::format("1 {}", singular);
    return fmt::format("{} {}", count, plural);
}

}  // namespace vq::web::views
