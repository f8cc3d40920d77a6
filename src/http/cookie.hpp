// Cookies: read from a request's Cookie headers, written as Set-Cookie lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

class Header;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    // 0: no Max-Age attribute; below 0: "Max-Age=0", which drops the cookie at once.
    int64_t maxAge = 0;
    bool httpOnly = false;
    bool secure = false;
    SameSite sameSite = SameSite::Default;
};

// The Set-Cookie value: name=value, then Path, Domain, Max-Age, HttpOnly, Secure, SameSite;
// "" for a cookie whose name is not a token.
std::string CookieString(const Cookie& cookie);

// Every well-formed cookie of the request's Cookie headers, in order; with a name, only those.
std::vector<Cookie> ReadCookies(const Header& header, std::string_view name = {});

}  // namespace vq::http
