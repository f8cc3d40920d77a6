// Content types from the first bytes of a file, by the WHATWG MIME sniffing algorithm.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::http {

// The bytes DetectContentType looks at, from the start.
inline constexpr size_t kSniffLength = 512;

// At most the first kSniffLength bytes are considered; "application/octet-stream" when nothing
// fits.
std::string DetectContentType(std::string_view data);

// The type for a file name's extension (".css" -> "text/css; charset=utf-8"), "" when unknown.
std::string TypeByExtension(std::string_view extension);

}  // namespace vq::http
