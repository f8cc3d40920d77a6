// The picture of an account wherever one is shown.
#pragma once

#include <cstdint>
#include <optional>

#include "html/html.hpp"

namespace vq::web::views {

// The account's PNG (with the avatar version in the address, so a new picture gets a new
// URL), or a "?" placeholder when there is no account (a deleted author).
void Avatar(html::Builder& b, std::optional<int64_t> id, std::optional<int64_t> version, int size);

}  // namespace vq::web::views
