// Percent coding and query strings with the exact rules handlers and links rely on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

// Names to their values in the order they were given (a query string or a form).
using Values = std::map<std::string, std::vector<std::string>>;

// One query-string component: letters, digits and "-_.~" stay, every other byte becomes %XX
// (upper-case hex), the blank included ("%20"), so the result holds no plus sign.
std::string queryEscape(std::string_view text);
// A whole query string without "?": names ascending, each value escaped as queryEscape does.
std::string encodeQuery(const Values& values);

// Appends the byte as "%XX" with upper-case hex digits.
void AppendEscaped(std::string& out, unsigned char c);

// The escaped form of a decoded path: "/" and the sub-delimiters "$&+,:;=@" stay.
std::string EscapePath(std::string_view path);
// Decodes %XX escapes in a path ("+" stays a plus sign); nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view escaped);
// Decodes a query component: %XX escapes and "+" as a blank; nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view escaped);

// The fields of one form or query string at most: each costs memory and work well beyond its
// few bytes, so a body of "a&a&a..." would otherwise cost a hundred times its size.
inline constexpr size_t kMaxFormFields = 1000;

// Parses "a=1&b=2&a=3"; pairs that cannot be decoded, or hold a ";", are skipped, and
// `firstError` (when given) is set to describe the first one. Parsing stops after
// kMaxFormFields pairs, which is an error too.
Values ParseQuery(std::string_view query, std::string* firstError = nullptr);

}  // namespace vq::http
