// Small answers every handler uses: plain-text errors, redirects, cookies, form parsing.
#pragma once

#include <string_view>

#include "http/cookie.hpp"
#include "http/handler.hpp"

namespace vq::http {

// The message and a line break as text/plain with "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view message, int status);

// `status` to `target`: a relative or unclean path is made absolute against the request's
// directory and cleaned (a trailing slash kept); for GET a short HTML link is the body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);
// 302 to a path after a form post.
void redirectTo(ResponseWriter& w, const Request& r, std::string_view target);

// Adds a Set-Cookie header; a cookie without a valid name is dropped.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// Parses the query and the body as a form; a multipart body keeps at most `maxMemory` bytes
// of files in memory and the rest in temporary files removed with the request. A body that
// is not multipart is no error.
Result<void> parseUploadForm(Request& r, int64_t maxMemory);

// Text safe inside HTML elements and attribute values.
std::string HTMLEscape(std::string_view text);

}  // namespace vq::http
