// Small operations shared by the handlers of every feature.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "html/html.hpp"
#include "http/handler.hpp"
#include "http/json.hpp"
#include "http/respond.hpp"
#include "http/url.hpp"

namespace re2 {
class RE2;
}

namespace vq::web {

using http::encodeQuery;
using http::parseUploadForm;
using http::queryEscape;
using http::redirectTo;
using http::writeJSON;

// Sends a page: HTML, never stored by caches, with the caller's status.
void Render(http::ResponseWriter& w, int status, const html::Content& page);

// When the value is longer in bytes than the limit, answers 422 and returns true.
bool tooLong(http::ResponseWriter& w, std::string_view value, int64_t limit);

// The number the text's leading ASCII digits make; none when there are none or it does not
// fit in 64 bits.
std::optional<int64_t> leadingInt(std::string_view text);

// Whether a database error is a violated uniqueness constraint.
bool isUniqueViolation(const Error& err);

// A label colour: "#" and six hexadecimal digits.
extern const re2::RE2 labelColorPattern;

}  // namespace vq::web
