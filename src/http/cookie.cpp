/*
 * Turns a Cookie into a Set-Cookie value and parses Cookie request headers back into cookies. Both
 * directions share the same test for names and for value bytes. Writing drops bytes that are not
 * allowed, while reading skips the whole cookie that holds one and goes on with the next.
 */
#include "http/cookie.hpp"

#include <fmt/format.h>

#include "http/header.hpp"

namespace vq::http {
namespace {

bool IsCookieName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

bool IsCookieValueByte(unsigned char c) {
    // Blanks and commas pass here; it is SanitizeValue that puts quotes around a value holding
    // them.
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The value as sent, without surrounding quotes; nullopt when a byte is not allowed.
std::optional<std::string_view> ParseCookieValue(std::string_view raw) {
    // The size test keeps a lone quote from counting as both ends; it then fails the byte check
    // below.
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
    }
    for (unsigned char c : raw) {
        if (!IsCookieValueByte(c)) return std::nullopt;
    }
    return raw;
}

// Bytes a cookie value may not hold are dropped; a value with a blank or comma is quoted.
std::string SanitizeValue(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (IsCookieValueByte(c)) out += static_cast<char>(c);
    }
    // ParseCookieValue takes these quotes off again, so "a b" comes back unchanged.
    if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
    return out;
}

std::string SanitizePath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        // A semicolon would end the attribute and let the rest be read as a further one. The
        // domain goes through the same filter.
        if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string CookieString(const Cookie& cookie) {
    // A bad name gives an empty string rather than a repaired name, so callers need to check for
    // it before sending a header.
    if (!IsCookieName(cookie.name)) return "";
    std::string out = cookie.name + "=" + SanitizeValue(cookie.value);
    if (!cookie.path.empty()) out += "; Path=" + SanitizePath(cookie.path);
    if (!cookie.domain.empty()) out += "; Domain=" + SanitizePath(cookie.domain);
    if (cookie.maxAge > 0)
        out += fmt::format("; Max-Age={}", cookie.maxAge);
    else if (cookie.maxAge < 0)
        out += "; Max-Age=0";
    if (cookie.httpOnly) out += "; HttpOnly";
    if (cookie.secure) out += "; Secure";
    switch (cookie.sameSite) {
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
        // Default writes no SameSite attribute and leaves the choice to the browser.
        case SameSite::Default:
            break;
    }
    return out;
}

std::vector<Cookie> ReadCookies(const Header& header, std::string_view name) {
    std::vector<Cookie> cookies;
    for (const auto& line : header.Values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            // When no semicolon is left, semi is npos and substr takes all that remains.
            auto part = TrimBlanks(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            auto cookieName = TrimBlanks(part.substr(0, eq));
            if (!IsCookieName(cookieName)) continue;
            if (!name.empty() && cookieName != name) continue;
            // Only the first '=' splits, so "a=b=c" has the value "b=c"; a part without '=' is a
            // name with an empty value.
            auto raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            auto value = ParseCookieValue(raw);
            if (!value) continue;
            // Only name and value are filled in, as a Cookie header carries no attributes.
            Cookie cookie;
            cookie.name = std::string(cookieName);
            cookie.value = std::string(*value);
            cookies.push_back(std::move(cookie));
        }
    }
    return cookies;
}

}  // namespace vq::http
