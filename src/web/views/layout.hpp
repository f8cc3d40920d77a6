// The page frame: the document head, the site header with its navigation, the footer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// Writes the whole page, the html element and everything in it, with `content` inside the
// page's main element. `title` may be empty; `user` is null for an anonymous visitor and
// `cfg` may be null (the footer then names no owner).
void Layout(html::Builder& b, std::string_view title, const db::SessionUser* user,
            const config::Config* cfg, const html::Content& content);

// Where a page's own content begins, past the headers and tabs a keyboard would otherwise walk
// through: the target of the page's first stop, "Skip to content". Written once on every
// page, by RepoNav on a repository's pages and by each other page first in its content.
void ContentStart(html::Builder& b);

}  // namespace vq::web::views
