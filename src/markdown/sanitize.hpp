// The sanitiser's pieces, internal to the module and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::markdown {

class Arena;

// The depth of open elements an HTML parser would reach, estimated from the tags alone and
// never below it by more than a small factor; stops counting past `stopAt`.
int nestingDepth(std::string_view html, int stopAt);

// The sanitised HTML, or none when it is nested deeper than maxNesting or its sanitised form
// still changes when parsed again. HTML that the Markdown writer made on its own, with no raw
// HTML of the source's, is `written`: its trees are ones HTML can express, so they parse back
// the same and one pass suffices. The parser's memory comes from `arena` when given, which
// is reset first.
std::optional<std::string> sanitizeBounded(std::string_view html, bool written = false,
                                           Arena* arena = nullptr);

// `text` escaped and passed through the parser as every rendering is, so that bytes it would
// change (invalid UTF-8, a CR) leave as it writes them and the text stands when sanitised again.
std::string escapedText(std::string_view text);

// The value of a URL attribute as written back, or none when it is dropped: trimmed, without
// inner blanks, parseable, and with no scheme or http, https or mailto.
std::optional<std::string> checkURL(std::string_view value);

// Percent-encodes the bytes a URL parser refuses but browsers take (non-ASCII, blanks, quotes,
// angle and square brackets, braces and the like); control characters stay and fail parsing.
std::string encodeLoose(std::string_view text);

}  // namespace vq::markdown
