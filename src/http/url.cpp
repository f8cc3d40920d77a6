/*
 * Converts between raw bytes and their percent-escaped form, for paths and for query strings. Both
 * encoders pass their allowed bytes through and hand the rest to AppendEscaped, and both decoders
 * share one routine that differs only in how it treats a plus sign. Whole queries are built from,
 * and parsed into, a map of names to value lists, with escaping applied to each name and value
 * separately so that their own separators survive.
 */
#include "http/url.hpp"

#include <fmt/format.h>

namespace vq::http {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass, so decoded bytes are not decoded again: "%2541" becomes "%41". The result is never
// longer than the input, which the reserve relies on.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must be present: "%4" fails here, while "%41" goes on to give 4 * 16 + 1
            // = 65, 'A'.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
            int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        // An escaped plus, "%2B", took the branch above and stays a plus in either mode.
        out += plusIsSpace && c == '+' ? ' ' : static_cast<char>(c);
    }
    return out;
}

}  // namespace

void AppendEscaped(std::string& out, unsigned char c) {
    constexpr char upperHex[] = "0123456789ABCDEF";
    out += '%';
    // The byte is unsigned, so both indexes stay within 0 to 15: 0x2F gives "%2F".
    out += upperHex[c >> 4];
    out += upperHex[c & 15];
}

std::string queryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (IsUnreserved(c))
            out += static_cast<char>(c);
        else
            AppendEscaped(out, c);
    }
    return out;
}

// Values are grouped by name, so parsing "a=1&b=2&a=3" and encoding it again gives "a=1&a=3&b=2".
// A name with an empty list writes nothing.
std::string encodeQuery(const Values& values) {
    std::string out;
    for (const auto& [name, list] : values) {
        auto key = queryEscape(name);
        for (const auto& value : list) {
            if (!out.empty()) out += '&';
            out += key;
            out += '=';
            out += queryEscape(value);
        }
    }
    return out;
}

// A percent sign is escaped too, so the input must not be escaped already: "%20" would become
// "%2520".
std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        switch (c) {
            case '/':
            case '$':
            case '&':
            case '+':
            case ',':
            case ':':
            case ';':
            case '=':
            case '@':
                out += static_cast<char>(c);
                // Moves on to the next byte of the path, whereas the break below only leaves the
                // switch.
                continue;
            default:
                break;
        }
        if (IsUnreserved(c))
            out += static_cast<char>(c);
        else
            AppendEscaped(out, c);
    }
    return out;
}

std::optional<std::string> UnescapePath(std::string_view escaped) {
    return Unescape(escaped, false);
}

std::optional<std::string> QueryUnescape(std::string_view escaped) {
    return Unescape(escaped, true);
}

Values ParseQuery(std::string_view query, std::string* firstError) {
    Values values;
    auto note = [&](std::string text) {
        // Only an empty string is filled, so the first problem is kept and text the caller left in
        // it also stays.
        if (firstError && firstError->empty()) *firstError = std::move(text);
    };
    size_t fields = 0;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Skipped pairs count towards the limit, but empty ones, as in "a&&b", do not.
        if (++fields > kMaxFormFields) {
            note(fmt::format("more than {} fields", kMaxFormFields));
            break;
        }
        // Tested before decoding, so a semicolon written as "%3B" is accepted.
        if (pair.find(';') != std::string_view::npos) {
            note("invalid semicolon separator in query");
            continue;
        }
        // Only the first equals sign splits: "a=b=c" gives the value "b=c", and a bare "a" gives
        // an empty value.
        auto eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        if (!key) {
            note(fmt::format("invalid URL escape in {}", pair.substr(0, eq)));
            continue;
        }
        std::optional<std::string> value = std::string();
        if (eq != std::string_view::npos) value = QueryUnescape(pair.substr(eq + 1));
        if (!value) {
            note(fmt::format("invalid URL escape in {}", pair.substr(eq + 1)));
            continue;
        }
        values[*key].push_back(std::move(*value));
    }
    return values;
}

}  // namespace vq::http
