// Text helpers whose exact output the system's messages and formats depend on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// A double-quoted literal with backslash escapes for quotes, backslashes and characters that
// are not printable (the "%q" verb): "\n", "\x00", "\u00a0", invalid UTF-8 bytes as "\xff".
std::string Quote(std::string_view s);

// A base-10 integer with an optional leading "+" or "-" and nothing else: no blanks, no
// underscores, no other base; nullopt when malformed or out of the 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view s);

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
bool IsSpaceASCII(char c);
// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// `s` without leading and trailing Unicode white space (what a form field's "trimmed" means);
// bytes that are not UTF-8 end the trimming.
std::string_view TrimUnicodeSpace(std::string_view s);

// Whether `s` is well-formed UTF-8: no stray, truncated or overlong sequence, no surrogate.
bool ValidUTF8(std::string_view s);
// `s` as a page shows it: each byte outside well-formed UTF-8, and each NUL, as U+FFFD. Bytes
// from outside (a command's output) would otherwise leave a page that is not the UTF-8 it
// claims to be, and its parser drops a NUL or replaces it on its own.
std::string DisplayText(std::string_view s);

// The one rule by which every form stores a text. A browser shows the stored text and sends it
// back on an unchanged save, which must not change it: its HTML parser reads a lone CR as LF
// and a NUL as U+FFFD, a text area sends every line end as CR LF, and a one-line input drops
// line ends. So several lines keep LF alone as their line end, and the stored text is UTF-8
// without C0 control characters but tab and, in several lines, LF.
enum class TextShape {
    line,          // one line, Unicode white space around it removed: titles, names
    lines,         // several lines, kept as sent: an issue's body
    trimmedLines,  // several lines, Unicode white space around them removed: comments, notes
};
enum class TextFault { none, tooLong, notUTF8, control };
struct CheckedText {
    std::string text;  // as stored; meaningful only without a fault
    TextFault fault = TextFault::none;
};
// The text a form sent, as it is stored. Too long: more than `maxBytes` bytes before trimming
// (line ends counted as LF, as a text area's maximum length counts them).
CheckedText CheckText(std::string_view sent, TextShape shape, size_t maxBytes);

std::string HexEncode(std::string_view data);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether the texts are equal under Unicode simple case folding, character by character; an
// invalid UTF-8 byte stands for U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// The shortest path equivalent to `path` by lexical processing alone: repeated slashes, "."
// and ".." elements resolved; "" becomes "."; a rooted path stays rooted.
std::string CleanPath(std::string_view path);
// The elements joined by slashes and cleaned; empty elements are skipped.
std::string JoinPath(std::initializer_list<std::string_view> elements);
// The last element of `path`, trailing slashes ignored: "" gives ".", all slashes give "/".
std::string BasePath(std::string_view path);

// Whether the whole of `name` matches the shell pattern: "*" is any run of characters but "/",
// "?" any one character but "/", "[...]" a class (ranges with "-", negated by a leading "^"),
// and a backslash escapes the next character. A malformed pattern matches nothing.
bool matchGlob(std::string_view pattern, std::string_view name);

}  // namespace vq
