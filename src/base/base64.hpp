// Base64 in the standard and URL-safe alphabets, padded and raw (RFC 4648). Decoding is
// strict: no characters outside the alphabet, no line breaks, exact padding for the padded
// forms, none for the raw ones, and zero bits after the last full byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::base64 {

enum class Alphabet { Standard, Url };
enum class Padding { Padded, Raw };

std::string Encode(std::string_view data, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::Padded);
std::optional<std::string> Decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                  Padding padding = Padding::Padded);

inline std::string RawUrlEncode(std::string_view data) {
    return Encode(data, Alphabet::Url, Padding::Raw);
}
inline std::optional<std::string> RawUrlDecode(std::string_view text) {
    return Decode(text, Alphabet::Url, Padding::Raw);
}

}  // namespace vq::base64
