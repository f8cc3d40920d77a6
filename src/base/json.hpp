// JSON that a client sent: its shape bounded before the parser builds anything from it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"

namespace vq {

// The documents clients send (passkey responses, image manifests) nest a handful of levels and
// hold a few thousand values at most. Without these bounds a body of nothing but "[" costs
// about 80 bytes of memory per byte sent, and a flat array of zeros 16 or more.
inline constexpr size_t kMaxJSONDepth = 64;
inline constexpr size_t kMaxJSONValues = 65536;

// The parsed text; an error when it is malformed, nests arrays and objects deeper than
// `maxDepth` or holds more than `maxValues` values.
Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth = kMaxJSONDepth,
                                 size_t maxValues = kMaxJSONValues);

}  // namespace vq
