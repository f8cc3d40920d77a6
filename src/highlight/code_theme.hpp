// The code theme: a stylesheet generated from the light and dark colour styles, colouring the
// token classes of highlighted code and defining --code-bg and --code-fg.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "highlight/token_types.hpp"

namespace vq::highlight {

enum class Switch { unset, yes, no };

struct StyleEntry {
    std::optional<uint32_t> colour;  // 0xrrggbb
    std::optional<uint32_t> background;
    std::optional<uint32_t> border;  // parsed, never written
    Switch bold = Switch::unset;
    Switch italic = Switch::unset;
    Switch underline = Switch::unset;
    bool noInherit = false;
};

// Entry text: blank-separated words "#rrggbb", "bg:#rrggbb", "border:#rrggbb", "bold",
// "nobold", "italic", "noitalic", "underline", "nounderline", "noinherit".
Result<StyleEntry> ParseStyleEntry(std::string_view text);

struct Style {
    std::map<TokenType, StyleEntry> entries;
};

// The colour tables: lines "style<TAB>type<TAB>entry", "#" comments and blank lines skipped.
Result<std::map<std::string, Style>> ParseStyles(std::string_view tsv);

// The entry a token of `type` is drawn with: its own, with the unset attributes filled from
// its sub-category, its category, the text category and the background, in that order.
StyleEntry Resolve(const Style& style, TokenType type);

// `style` with its background entry replaced by `entry`; unchanged when `entry` is malformed.
Style withBackground(const Style& style, std::string_view entry);

// Appends one theme block: the scope rule with --code-bg and --code-fg, then one rule per
// token class that differs from the background. With `lightSet`, a class that the light theme
// styled but this one leaves plain gets "color: inherit". Returns the classes styled here.
std::set<std::string> writeTheme(std::string& buffer, const Style& style, std::string_view prefix,
                                 const std::set<std::string>* lightSet);

// Built once, on first use, from the embedded colour tables; every later call (from any
// thread) returns the same text.
const std::string& CodeThemeCSS();
// The first 4 bytes of the SHA-256 digest of CodeThemeCSS, as 8 lower-case hex digits.
const std::string& CodeThemeVersion();

// The answer to GET /assets/code-theme.css: CodeThemeCSS with status 200 and these headers,
// whatever the query string.
inline constexpr std::string_view CodeThemeContentType = "text/css; charset=utf-8";
inline constexpr std::string_view CodeThemeCacheControl = "public, max-age=31536000, immutable";

}  // namespace vq::highlight
