/*
 * Reads the author, date, subject and message body from the text of a mailed patch, and builds a
 * commit message from them. A single pass over the lines gathers folded headers into one string,
 * hands each finished header to the parser for its kind, and after the subject's blank line
 * collects the body until "---". Names and subjects go through an encoded-word decoder that turns
 * "=?charset?encoding?text?=" into UTF-8 and falls back to the written text where it cannot.
 * Nothing here reports an error: a header that is absent leaves its field at its default.
 */
#include "gitcmd/patch_meta.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace vq::gitcmd {

namespace {

std::string_view TrimTrailingCR(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

std::optional<int> HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Decodes the Q encoding: "_" is a space and "=C3" is the byte 12 * 16 + 3 = 195. A raw byte
// outside printable ASCII, tab, CR and LF makes the whole word malformed.
std::optional<std::string> QDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // Both hex digits must be inside the text, so a word ending in "=4" is malformed and
            // nothing is read past the end.
            if (i + 2 >= text.size()) return std::nullopt;
            auto high = HexDigit(text[i + 1]);
            auto low = HexDigit(text[i + 2]);
            if (!high || !low) return std::nullopt;
            out.push_back(static_cast<char>(*high << 4 | *low));
            i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
            out.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> DecodeText(char encoding, std::string_view text) {
    if (encoding == 'B' || encoding == 'b') return base64::Decode(text);
    if (encoding == 'Q' || encoding == 'q') return QDecode(text);
    return std::nullopt;
}

// Writes one code point as UTF-8 in one to three bytes, which covers values up to 0xFFFF; the
// callers pass at most 0xFFFD. For example, 0xE9 becomes 0xC3 0xA9.
void AppendRune(std::string& out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
        return;
    }
    if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
    } else {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

// Appends the decoded bytes as UTF-8; false for a character set this decoder does not know.
bool Convert(std::string& out, std::string_view charset, std::string_view content) {
    if (EqualFoldASCII(charset, "utf-8")) {
        out.append(content);
        return true;
    }
    if (EqualFoldASCII(charset, "iso-8859-1")) {
        // Each Latin-1 byte is its own code point. The unsigned type keeps bytes from 0x80 up from
        // turning negative and then into huge code points.
        for (unsigned char c : content) AppendRune(out, c);
        return true;
    }
    if (EqualFoldASCII(charset, "us-ascii")) {
        // Bytes above 0x7F are not ASCII, so each becomes the replacement character U+FFFD.
        for (unsigned char c : content) AppendRune(out, c < 0x80 ? c : 0xFFFD);
        return true;
    }
    return false;
}

bool HasNonSpace(std::string_view s) {
    for (char c : s) {
        if (!IsSpaceASCII(c)) return true;
    }
    return false;
}

// A display name's quoted-strings without their quotes and with their quoted pairs ("\\x")
// undone; the text between them stays as written.
std::string unquoteWords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < text.size()) {
            // Only a backslash inside quotes with a character after it forms a pair; others are
            // copied as they are.
            out += text[++i];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string decodeWords(std::string_view value) {
    auto first = value.find("=?");
    if (first == std::string_view::npos) return std::string(value);
    std::string out(value.substr(0, first));
    std::string_view rest = value.substr(first);
    // Blanks between two adjacent encoded words belong to neither and are dropped.
    bool betweenWords = false;
    for (;;) {
        auto start = rest.find("=?");
        if (start == std::string_view::npos) break;
        size_t cursor = start + 2;
        auto mark = rest.find('?', cursor);
        if (mark == std::string_view::npos) break;
        std::string_view charset = rest.substr(cursor, mark - cursor);
        cursor = mark + 1;
        // At least four characters must remain: the encoding letter, its "?" and the closing "?=".
        // An empty text is therefore accepted.
        if (rest.size() < cursor + 4) break;
        char encoding = rest[cursor++];
        if (rest[cursor] != '?') break;
        ++cursor;
        // The search starts after the "?" that opens the text; otherwise, in "?Q?=41?=", that mark
        // and the "=" of "=41" would pass for the end.
        auto close = rest.find("?=", cursor);
        if (close == std::string_view::npos) break;
        std::string_view text = rest.substr(cursor, close - cursor);
        size_t end = close + 2;
        auto content = DecodeText(encoding, text);
        if (!content) {
            // A malformed word stays as written; the scan resumes just after its "=?".
            betweenWords = false;
            out.append(rest.substr(0, start + 2));
            rest.remove_prefix(start + 2);
            continue;
        }
        std::string_view before = rest.substr(0, start);
        // Blanks are dropped only between two decoded words: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives
        // "ab", while "x" between them is kept with its spaces.
        if (!before.empty() && (!betweenWords || HasNonSpace(before))) out.append(before);
        // An unknown character set gives back the whole value as written, including words already
        // decoded, so the result is never half converted.
        if (!Convert(out, charset, *content)) return std::string(value);
        rest.remove_prefix(end);
        betweenWords = true;
    }
    out.append(rest);
    return out;
}

// Takes off a leading tag up to its first "]" and the blanks after it: "[PATCH v2 1/3] Fix"
// becomes "Fix". Without a closing bracket the subject stays whole.
std::string stripPatchTag(std::string_view subject) {
    if (subject.size() < 6 || !HasPrefix(subject, "[PATCH")) return std::string(subject);
    auto close = subject.find(']');
    if (close == std::string_view::npos) return std::string(subject);
    std::string_view rest = subject.substr(close + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return std::string(rest);
}

// Splits a From value into name and address: "\"A <b>\" <c>" gives the name "A <b>" and the
// address "c".
std::pair<std::string, std::string> parseFrom(std::string_view value) {
    // The first "<" and ">" outside quoted-strings: inside one they belong to the name.
    size_t open = std::string_view::npos;
    size_t close = std::string_view::npos;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote does not end the quoted-string.
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<' && open == std::string_view::npos) {
            open = i;
        } else if (c == '>' && close == std::string_view::npos) {
            close = i;
        }
    }
    // Without a "<" followed by its ">", the whole value is the name and the address is empty.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return {decodeWords(TrimSpace(value)), ""};
    }
    return {decodeWords(unquoteWords(TrimSpace(value.substr(0, open)))),
            std::string(value.substr(open + 1, close - open - 1))};
}

// An empty name is refused too, since all_of holds for an empty range. Bytes are compared
// unsigned, so those of UTF-8 letters do not count as control characters.
bool RecordableName(std::string_view name) {
    // git trims these from both ends of a name and refuses a name that is nothing else.
    const auto trimmed = [](unsigned char c) {
        return c <= ' ' ||
               std::string_view(".,:;<>\"\\'").find(static_cast<char>(c)) != std::string_view::npos;
    };
    return name.find('\0') == std::string_view::npos && !std::ranges::all_of(name, trimmed);
}

PatchMeta ExtractPatchMeta(std::string_view patch) {
    PatchMeta meta;
    std::string current;
    bool subjectSeen = false;
    bool inBody = false;
    // These views point into `patch`; the text is copied only when the body is joined.
    std::vector<std::string_view> body;

    auto take = [&] {
        std::string_view header = current;
        if (HasPrefix(header, "From: ")) {
            std::tie(meta.AuthorName, meta.AuthorEmail) = parseFrom(header.substr(6));
        } else if (HasPrefix(header, "Date: ")) {
            meta.Date = std::string(TrimSpace(header.substr(6)));
        } else if (HasPrefix(header, "Subject: ")) {
            meta.Subject = decodeWords(stripPatchTag(header.substr(9)));
            subjectSeen = true;
        }
    };

    std::string_view rest = patch;
    for (bool more = true; more;) {
        auto newline = rest.find('\n');
        more = newline != std::string_view::npos;
        std::string_view line = rest.substr(0, newline);
        if (more) rest.remove_prefix(newline + 1);
        // Carriage returns are dropped everywhere, so patches saved with CRLF endings read
        // like the line-feed ones format-patch writes.
        line = TrimTrailingCR(line);
        if (inBody) {
            if (line == "---") break;
            body.push_back(line);
            continue;
        }
        // A folded line keeps its leading blank, which separates it from the text before:
        // "Subject: a" and " b" become "Subject: a b".
        if (!current.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            current.append(line);
            continue;
        }
        // Must come before the test of `subjectSeen`: a subject that is the last header is taken
        // only on the blank line that follows it.
        if (!current.empty()) take();
        current.clear();
        if (subjectSeen && line.empty()) {
            inBody = true;
            continue;
        }
        current = std::string(line);
    }
    // A patch that ends inside its headers, with no line feed, still has its last header pending.
    if (!current.empty()) take();

    while (!body.empty() && TrimSpace(body.back()).empty()) body.pop_back();
    for (size_t i = 0; i < body.size(); ++i) {
        if (i > 0) meta.Body.push_back('\n');
        meta.Body.append(body[i]);
    }
    return meta;
}

std::string PatchCommitMessage(std::string_view patch) {
    auto meta = ExtractPatchMeta(patch);
    if (meta.Body.empty()) return meta.Subject;
    return meta.Subject + "\n\n" + meta.Body;
}

}  // namespace vq::gitcmd
