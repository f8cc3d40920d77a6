// The page-navigation bars of lists shown a part at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "html/html.hpp"

namespace vq::web::views {

// Writes the bar for page `page` of `pages` (the caller has clamped it to 1..pages), or
// nothing when there is only one page. Every "{page}" in `pattern` becomes the number of the
// page a link goes to; the pattern carries the rest of the caller's query already.
void Pagination(html::Builder& b, int64_t page, int64_t pages, std::string_view pattern);

// The same bar for a list whose parts are named by where they start: "← Previous" to
// `previous` and "Next →" to `next`, each only when not empty, with `info` between them.
void PageLinks(html::Builder& b, std::string_view label, std::string_view info,
               std::string_view previous, std::string_view next);

}  // namespace vq::web::views
