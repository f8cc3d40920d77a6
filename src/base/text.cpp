/*
 * Text helpers without shared state: quoting, number parsing, trimming, UTF-8 checks, case
 * folding, lexical path handling and glob matching. Code that looks at characters steps through
 * UTF-8 with ICU's macros, which give a negative code point for an ill-formed sequence, and each
 * function decides what that means for it. CheckText chains the helpers for text that was sent in.
 * For globs, matchGlob cuts the pattern into chunks at its stars and fits them to the name from
 * left to right.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

namespace vq {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space count as printable.
bool IsPrintable(UChar32 c) {
    // ICU files the space under separators, which are not in the list below, so it is let through
    // here.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out = "\"";
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        // U8_NEXT may have moved i past several bytes of an ill-formed sequence, so i goes back to
        // just after the first one.
        if (c < 0) {
            // Each byte of an invalid sequence is shown on its own.
            i = start + 1;
            out += fmt::format("\\x{:02x}", bytes[start]);
            continue;
        }
        // Each continue here belongs to the outer loop, so an escaped character skips the
        // printable check below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (IsPrintable(c)) {
            out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += fmt::format("\\U{:08x}", c);
        }
    }
    out += '"';
    return out;
}

// Reads a decimal number with at most one sign that must fill the whole text; spaces, an empty
// text or a sign alone give nullopt.
std::optional<int64_t> ParseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    // Parsed as unsigned, which accepts no sign of its own, so "+-5" fails here; a value above 64
    // bits comes back as an error in ec.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
        // refused without one.
        if (magnitude > maxPositive + 1) return std::nullopt;
        // Negated while still unsigned, since the smallest int64_t has no positive counterpart to
        // negate.
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

bool IsSpaceASCII(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
    return s;
}

// Returns a view into s, so it lives no longer than the caller's text. An ill-formed byte stops
// the trimming at that end and is kept.
std::string_view TrimUnicodeSpace(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // The backward pass stops at start, so a text of nothing but white space ends up empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Overlong forms, surrogates and values above U+10FFFF count as ill-formed to U8_NEXT; an empty
// text is valid.
bool ValidUTF8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int64_t>(s.size());
    for (int64_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Swaps NUL and each ill-formed byte for U+FFFD and copies the good runs between them in one
// piece.
std::string DisplayText(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int64_t>(s.size());
    std::string out;
    out.reserve(s.size());
    int64_t kept = 0;  // the start of the bytes not yet copied
    for (int64_t i = 0; i < length;) {
        const int64_t start = i;
        UChar32 c = bytes[i];
        if (c < 0x80) {
            ++i;
        } else {
            U8_NEXT(bytes, i, length, c);
        }
        // Zero is NUL and a negative value is ill-formed; anything else stays in the pending run.
        if (c > 0) continue;
        out.append(s.substr(static_cast<size_t>(kept), static_cast<size_t>(start - kept)));
        out += replacement;
        // Reading resumes at the very next byte, so a cut-off sequence E2 82 gives two replacement
        // characters.
        i = start + 1;
        kept = i;
    }
    out.append(s.substr(static_cast<size_t>(kept)));
    return out;
}

// Returns the normalised text even when a fault is set, so callers must look at the fault before
// using it.
CheckedText CheckText(std::string_view sent, TextShape shape, size_t maxBytes) {
    CheckedText out;
    const bool lines = shape != TextShape::line;
    if (lines) {
        out.text.reserve(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            // Both CRLF and a lone CR end up as one LF: "a\r\nb\rc" becomes "a\nb\nc". A CR before
            // an LF is just skipped, as the LF follows on the next turn.
            if (sent[i] != '\r') {
                out.text += sent[i];
            } else if (i + 1 == sent.size() || sent[i + 1] != '\n') {
                out.text += '\n';
            }
        }
    } else {
        out.text = sent;
    }
    // The size is taken after line ends are normalised but before trimming, so outer white space
    // counts towards the limit.
    if (out.text.size() > maxBytes) {
        out.fault = TextFault::tooLong;
    } else if (!ValidUTF8(out.text)) {
        out.fault = TextFault::notUTF8;
    } else {
        // Trimming comes before the control check, so a single line sent with a newline at its end
        // passes while "a\nb" is refused. The lines shape keeps its outer white space.
        if (shape != TextShape::lines) out.text = std::string(TrimUnicodeSpace(out.text));
        const bool control = std::ranges::any_of(out.text, [lines](char c) {
            // The cast keeps bytes of multi-byte characters, all 0x80 or above, from reading as
            // negative and so as controls where char is signed.
            return static_cast<unsigned char>(c) < 0x20 && c != '\t' && !(lines && c == '\n');
        });
        if (control) out.fault = TextFault::control;
    }
    return out;
}

std::string HexEncode(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // Unsigned, so the shift gives an index from 0 to 15: 0xAF becomes "af".
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bytes outside A to Z, including those of multi-byte characters, stay as they are.
std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Compares one code point at a time by simple case folding. The byte lengths may differ between
// equal texts (the Kelvin sign takes three bytes and equals "k"), so they are not compared up
// front; "ß" does not equal "ss".
bool EqualFold(std::string_view a, std::string_view b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
    const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
    const auto la = static_cast<int32_t>(a.size());
    const auto lb = static_cast<int32_t>(b.size());
    int32_t i = 0, j = 0;
    while (i < la && j < lb) {
        UChar32 ca, cb;
        U8_NEXT(pa, i, la, ca);
        U8_NEXT(pb, j, lb, cb);
        // Ill-formed sequences all read as U+FFFD, so they equal each other and a real U+FFFD.
        if (ca < 0) ca = 0xFFFD;
        if (cb < 0) cb = 0xFFFD;
        if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
            return false;
        }
    }
    return i == la && j == lb;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so unequal sizes settle it.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

// Works on the text alone and never asks the file system, so symbolic links play no part.
// "/a/./b//../c" becomes "/a/c", and a slash at the end is dropped.
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> elements;
    elements.reserve(static_cast<size_t>(std::ranges::count(path, '/')) + 1);
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view element = path.substr(i, j - i);
        i = j + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // A ".." removes the element before it unless that is itself a kept "..". With nothing
            // to remove it is dropped at the root and kept in a relative path: "/../a" gives "/a",
            // "../a" stays.
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            continue;
        }
        elements.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    out.reserve(path.size());
    for (size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) out += '/';
        out += elements[k];
    }
    // A relative path that cancels out, such as "a/..", becomes ".".
    return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (auto e : elements) {
        // Skipping empty elements keeps an empty first one from turning the result into a rooted
        // path.
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    // Cleaning runs over the joined text, so a ".." in one element can cancel an earlier one: "a"
    // and "../b" give "b". Nothing to join gives an empty text, not ".".
    return joined.empty() ? "" : CleanPath(joined);
}

// Takes the last element without cleaning the path: "a/b/" gives "b", "a/.." gives ".." and "///"
// gives "/".
std::string BasePath(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return std::string(path);
}

namespace {

// Thrown for a malformed pattern from any depth of the matching and caught in matchGlob, so it
// never reaches callers.
struct BadPattern {};

// One code point of `s` and its length; an invalid byte reads as U+FFFD of length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
    int32_t i = 0;
    UChar32 c = 0;
    // Reads the first byte without a length check, so callers must pass text that is not empty.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<size_t>(i)};
}

// Splits off the leading stars and the chunk up to the next star outside a class.
bool scanChunk(std::string_view& pattern, std::string_view& chunk) {
    // For "**a[*]b*c" this returns true with the chunk "a[*]b" and leaves "*c"; stars in a row
    // count as one.
    bool star = false;
    while (!pattern.empty() && pattern[0] == '*') {
        pattern.remove_prefix(1);
        star = true;
    }
    bool inRange = false;
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            // Steps over the escaped byte so that "\*" does not end the chunk. A backslash at the
            // very end stays in it for matchChunk to refuse.
            if (i + 1 < pattern.size()) ++i;
        } else if (c == '[') {
            inRange = true;
        } else if (c == ']') {
            inRange = false;
        } else if (c == '*' && !inRange) {
            break;
        }
    }
    chunk = pattern.substr(0, i);
    pattern.remove_prefix(i);
    return star;
}

// One character of a class, unescaped; malformed classes are refused.
char32_t classChar(std::string_view& chunk) {
    // A literal "-" or "]" in a class has to be escaped.
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
    if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
    }
    auto [r, n] = decodeRune(chunk);
    // A real U+FFFD is three bytes long, so a length of 1 marks an ill-formed byte.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) throw BadPattern{};
    chunk.remove_prefix(n);
    // A closing bracket must still follow, so running out here is malformed; it also lets
    // matchChunk read chunk[0] right after the call.
    if (chunk.empty()) throw BadPattern{};
    return r;
}

// Matches `chunk` at the start of `s`: the rest of `s` when it does. After a mismatch the
// chunk is still read to the end so that a malformed one is reported.
std::optional<std::string_view> matchChunk(std::string_view chunk, std::string_view s) {
    bool failed = false;
    while (!chunk.empty()) {
        // Once failed is set, s is no longer read, which keeps the s[0] accesses below within
        // bounds.
        if (!failed && s.empty()) failed = true;
        switch (chunk[0]) {
            case '[': {
                char32_t r = 0;
                if (!failed) {
                    auto [c, n] = decodeRune(s);
                    r = c;
                    s.remove_prefix(n);
                }
                chunk.remove_prefix(1);
                bool negated = false;
                if (!chunk.empty() && chunk[0] == '^') {
                    negated = true;
                    chunk.remove_prefix(1);
                }
                bool match = false;
                int ranges = 0;
                while (true) {
                    // The bracket closes the class only after at least one range, so "[]" goes on
                    // to classChar and is refused.
                    if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
                        chunk.remove_prefix(1);
                        break;
                    }
                    char32_t lo = classChar(chunk);
                    char32_t hi = lo;
                    if (chunk[0] == '-') {
                        chunk.remove_prefix(1);
                        hi = classChar(chunk);
                    }
                    if (lo <= r && r <= hi) match = true;
                    ++ranges;
                }
                // Fails a plain class that matched nothing and a negated one that matched.
                if (match == negated) failed = true;
                break;
            }
            case '?':
                if (!failed) {
                    if (s[0] == '/') failed = true;
                    // Takes a whole code point, so "?" matches "é" as one character.
                    s.remove_prefix(decodeRune(s).second);
                }
                chunk.remove_prefix(1);
                break;
            case '\\':
                chunk.remove_prefix(1);
                if (chunk.empty()) throw BadPattern{};
                // The byte after the backslash is now first in the chunk and is compared
                // literally, even if it is a star or a bracket.
                [[fallthrough]];
            default:
                if (!failed) {
                    if (chunk[0] != s[0]) failed = true;
                    s.remove_prefix(1);
                }
                chunk.remove_prefix(1);
        }
    }
    if (failed) return std::nullopt;
    return s;
}

bool matchGlobOrThrow(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
        std::string_view chunk;
        bool star = scanChunk(pattern, chunk);
        // A star at the end takes the rest of the name, as long as that holds no slash.
        if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
        auto rest = matchChunk(chunk, name);
        // The last chunk must use up the name; if it fits here but leaves something over, a star
        // may still place it further on.
        if (rest && (rest->empty() || !pattern.empty())) {
            name = *rest;
            continue;
        }
        bool advanced = false;
        if (star) {
            // Lets the star swallow one more byte per turn, never a slash. For "*.c" on "a.c.c",
            // the fit after "a" leaves ".c" over and is passed by; the one after "a.c" ends the
            // name and is taken.
            for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
                auto t = matchChunk(chunk, name.substr(i + 1));
                if (!t) continue;
                if (pattern.empty() && !t->empty()) continue;
                name = *t;
                advanced = true;
                break;
            }
        }
        if (advanced) continue;
        // A mismatch still reports a malformed remainder of the pattern.
        while (!pattern.empty()) {
            scanChunk(pattern, chunk);
            matchChunk(chunk, "");
        }
        return false;
    }
    // Name can be left over here only when the pattern was empty from the start, and that matches
    // just the empty name.
    return name.empty();
}

}  // namespace

// A malformed pattern such as "[a" matches no name, and callers cannot tell that from an ordinary
// mismatch.
bool matchGlob(std::string_view pattern, std::string_view name) {
    try {
        return matchGlobOrThrow(pattern, name);
    } catch (const BadPattern&) {
        return false;
    }
}

}  // namespace vq
