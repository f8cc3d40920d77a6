// Header fields and status texts: keys are kept in canonical form ("Content-Type"), so
// lookups ignore case, and a name may carry several values.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

// Whether the byte may stand in a token (a header name, a cookie name).
bool IsTokenChar(unsigned char c);

// `s` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// "content-type" -> "Content-Type"; a key with a byte that is not a token character is left
// as it is.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
public:
    // The first value of the name, or "".
    std::string Get(std::string_view key) const;
    // Every value of the name, in the order they were added.
    const std::vector<std::string>& Values(std::string_view key) const;
    bool Has(std::string_view key) const;
    void Set(std::string_view key, std::string_view value);
    void Add(std::string_view key, std::string_view value);
    void Del(std::string_view key);

    using Fields = std::map<std::string, std::vector<std::string>, std::less<>>;
    // Keys in ascending order, each with its values.
    const Fields& All() const { return fields_; }
    bool Empty() const { return fields_.empty(); }

private:
    Fields fields_;
};

// "OK", "Not Found", ...; "" for a code without a text.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

}  // namespace vq::http
