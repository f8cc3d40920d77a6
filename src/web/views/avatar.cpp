/*
 * Writes an account's avatar as a picture element of fixed size whose source is the account's PNG,
 * or as a "?" box of the same size when there is no id.
 */
#include "web/views/avatar.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace vq::web::views {

namespace {

// What the img shows when the browser does not take the PNG of the source: one transparent
// pixel.
constexpr std::string_view transparentPixel =
    "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

}  // namespace

void Avatar(html::Builder& b, std::optional<int64_t> id, std::optional<int64_t> version, int size) {
    std::string sizeStyle = fmt::format("width:{}px;height:{}px", size, size);
    if (!id) {
        // The "?" is 45% of the box: a size of 40 gives 18px, and 32 gives 14.4, rounded to 14px.
        long fontSize = std::lround(static_cast<double>(size) * 0.45);
        b.Element("span",
                  {{"class", "avatar avatar-placeholder"},
                   {"style", fmt::format("{};font-size:{}px", sizeStyle, fontSize)}},
                  "?");
        return;
    }
    std::string address = fmt::format("/avatars/{}.png", *id);
    // Tested for presence, not for zero: id 7 with version 0 gives "/avatars/7.png?v=0", without a
    // version "/avatars/7.png".
    if (version) address += fmt::format("?v={}", *version);
    auto picture = b.Scoped("picture", {{"class", "avatar"}, {"style", sizeStyle}});
    b.Open("source", {{"srcset", address}, {"type", "image/png"}});
    b.Open("img", {{"src", transparentPixel},
                   {"alt", ""},
                   {"width", size},
                   {"height", size},
                   {"class", "avatar-img"}});
}

}  // namespace vq::web::views
