/*
 * Turns a compiled-in table of highlighting styles into the CSS for code, with a light and a dark
 * theme. ParseStyles reads the table into styles, Resolve works out the full look of a token type
 * from its ancestors, and writeTheme prints one rule per class that differs from the background.
 * The light theme has to be written first, because the dark passes need its set of styled classes
 * to undo leftovers. The text and its version are each computed once, on first use, and kept.
 */
#include "highlight/code_theme.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "html/embed.hpp"

namespace vq::embed {
// An array declared without its length, so loops must take their bound from the count below.
extern const File codeStyleFiles[];
extern const size_t codeStyleFilesCount;
}  // namespace vq::embed

namespace vq::highlight {

namespace {

// Both are in the syntax of ParseStyleEntry: the "bg:" word is the background, the bare colour the
// text.
constexpr std::string_view lightBackground = "bg:#ffffff #24292e";
constexpr std::string_view darkBackground = "bg:#24292e #e1e4e8";

// Takes exactly "#" and six hex digits, in either case, so "#fff" is refused. Each digit shifts
// the value by four bits: "#0000ff" gives 255. Six digits cannot overflow 32 bits.
std::optional<uint32_t> parseColour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    uint32_t value = 0;
    for (char c : text.substr(1)) {
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Keeps empty parts: "a,,b" split on a comma gives "a", "" and "b", and an empty text gives one
// empty part. ParseStyles relies on this to count fields. The parts are views into text and must
// not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

template <typename T>
void fill(T& value, const T& from, const T& unset) {
    if (value == unset) value = from;
}

// Fills in just what entry leaves open, so callers must go from the nearest ancestor to the
// farthest. Switch::no counts as set, so "nobold" holds against a bold ancestor.
void inherit(StyleEntry& entry, const StyleEntry& from) {
    if (!entry.colour) entry.colour = from.colour;
    if (!entry.background) entry.background = from.background;
    if (!entry.border) entry.border = from.border;
    fill(entry.bold, from.bold, Switch::unset);
    fill(entry.italic, from.italic, Switch::unset);
    fill(entry.underline, from.underline, Switch::unset);
}

// What is left of `entry` after dropping every attribute it shares with the background.
StyleEntry withoutBackground(StyleEntry entry, const StyleEntry& background) {
    // Resolve copies the background's attributes into types that leave them open, so without this
    // step nearly the same declarations would be repeated for class after class. A token that
    // looks just like the background ends up empty and needs no rule.
    if (entry.colour == background.colour) entry.colour.reset();
    if (entry.background == background.background) entry.background.reset();
    if (entry.border == background.border) entry.border.reset();
    if (entry.bold == background.bold) entry.bold = Switch::unset;
    if (entry.italic == background.italic) entry.italic = Switch::unset;
    if (entry.underline == background.underline) entry.underline = Switch::unset;
    return entry;
}

std::string declarations(const StyleEntry& entry) {
    std::vector<std::string> parts;
    // The padding to six digits matters: 255 must print as "0000ff", not "ff".
    if (entry.colour) parts.push_back(fmt::format("color: #{:06x}", *entry.colour));
    if (entry.background)
        parts.push_back(fmt::format("background-color: #{:06x}", *entry.background));
    if (entry.bold == Switch::yes) parts.push_back("font-weight: bold");
    if (entry.italic == Switch::yes) parts.push_back("font-style: italic");
    if (entry.underline == Switch::yes) parts.push_back("text-decoration: underline");
    return Join(parts, "; ");
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// If the table is not among the files, tsv stays empty and parses to an empty map without an
// error.
std::map<std::string, Style> embeddedStyles() {
    std::string_view tsv;
    for (size_t i = 0; i < embed::codeStyleFilesCount; ++i) {
        if (embed::codeStyleFiles[i].path == "code-styles.tsv") tsv = embed::codeStyleFiles[i].data;
    }
    auto styles = ParseStyles(tsv);
    if (!styles) {
        // The table is compiled in and checked by the tests, so this is a broken build.
        Log("code theme: {}", styles.error().Message());
        return {};
    }
    return *std::move(styles);
}

std::string buildCodeTheme() {
    std::map<std::string, Style> styles = embeddedStyles();
    // operator[] adds an empty Style when the name is missing, so even then the theme has its
    // background and text colours.
    Style light = withBackground(styles["github"], lightBackground);
    Style dark = withBackground(styles["github-dark"], darkBackground);
    std::string css;
    std::set<std::string> lightSet = writeTheme(css, light, "", nullptr);
    css += "@media (prefers-color-scheme: dark) {\n";
    writeTheme(css, dark, ":root:not([data-theme=\"light\"]) ", &lightSet);
    css += "}\n";
    // The dark rules are written twice: above for a system that prefers dark, unless the page is
    // set to light, and here for a page set to dark whatever the system prefers. The attribute in
    // the prefix makes these selectors outweigh the light rules.
    writeTheme(css, dark, ":root[data-theme=\"dark\"] ", &lightSet);
    return css;
}

}  // namespace

// Reads words separated by blanks, in any order; a later colour or switch replaces an earlier one
// of the same kind.
Result<StyleEntry> ParseStyleEntry(std::string_view text) {
    StyleEntry entry;
    for (std::string_view word : splitOn(text, ' ')) {
        if (word.empty()) continue;
        std::optional<uint32_t>* colour = &entry.colour;
        std::string_view value = word;
        if (word.starts_with("bg:")) {
            colour = &entry.background;
            value = word.substr(3);
        } else if (word.starts_with("border:")) {
            colour = &entry.border;
            value = word.substr(7);
        }
        // The keyword tests below look at the whole word, not at value, so "bg:bold" is an unknown
        // word rather than a switch.
        if (value.starts_with('#')) {
            *colour = parseColour(value);
            if (!*colour) return Fail("bad colour {} in style entry {}", Quote(value), Quote(text));
        } else if (word == "bold" || word == "nobold") {
            entry.bold = word == "bold" ? Switch::yes : Switch::no;
        } else if (word == "italic" || word == "noitalic") {
            entry.italic = word == "italic" ? Switch::yes : Switch::no;
        } else if (word == "underline" || word == "nounderline") {
            entry.underline = word == "underline" ? Switch::yes : Switch::no;
        } else if (word == "noinherit") {
            entry.noInherit = true;
        } else {
            return Fail("unknown word {} in style entry {}", Quote(word), Quote(text));
        }
    }
    return entry;
}

Result<std::map<std::string, Style>> ParseStyles(std::string_view tsv) {
    std::map<std::string, Style> styles;
    int number = 0;
    for (std::string_view line : splitOn(tsv, '\n')) {
        // Blank lines and comments are counted too, so the number in an error matches the line in
        // the table.
        ++number;
        // Otherwise the carriage return would stay on the last field and spoil its last word.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Trimming serves this test alone. The line keeps its trailing tab, so an empty third
        // field still counts as a field and gives an entry with nothing set.
        if (trimSpace(line).empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> fields = splitOn(line, '\t');
        if (fields.size() != 3) return Fail("line {}: want 3 tab-separated fields", number);
        auto type = TokenTypeByName(fields[1]);
        if (!type) return Fail("line {}: unknown token type {}", number, Quote(fields[1]));
        auto entry = ParseStyleEntry(fields[2]);
        if (!entry) return Fail("line {}: {}", number, entry.error().Message());
        // The lines of one style need not stand together. If a type is repeated within a style,
        // the later line wins.
        styles[std::string(fields[0])].entries[*type] = *entry;
    }
    return styles;
}

StyleEntry Resolve(const Style& style, TokenType type) {
    auto entryOf = [&](TokenType t) -> const StyleEntry* {
        auto it = style.entries.find(t);
        return it == style.entries.end() ? nullptr : &it->second;
    };
    StyleEntry entry;
    if (const StyleEntry* own = entryOf(type)) entry = *own;
    // "noinherit" cuts off every ancestor, including Text and Background.
    if (entry.noInherit) return entry;
    // Ordered from nearest to farthest, since inherit lets the first value found stand. An
    // ancestor listed twice does no harm: the second time, nothing it sets is still open.
    std::optional<TokenType> ancestors[] = {SubCategory(type), Category(type), TokenType::Text,
                                            TokenType::Background};
    for (const auto& ancestor : ancestors) {
        if (!ancestor || *ancestor == type) continue;
        if (const StyleEntry* from = entryOf(*ancestor)) inherit(entry, *from);
    }
    return entry;
}

Style withBackground(const Style& style, std::string_view entry) {
    auto parsed = ParseStyleEntry(entry);
    if (!parsed) return style;
    Style derived = style;
    // Replaces the whole Background entry instead of merging, so bold or a border set there is
    // lost. An entry that does not parse leaves the style as it was.
    derived.entries[TokenType::Background] = *parsed;
    return derived;
}

// Appends one theme to buffer and returns the classes that got declarations. A null lightSet means
// there is no earlier theme to undo.
std::set<std::string> writeTheme(std::string& buffer, const Style& style, std::string_view prefix,
                                 const std::set<std::string>* lightSet) {
    StyleEntry background = Resolve(style, TokenType::Background);
    // The variables belong on the root element itself, so the trailing blank that makes the token
    // rules descendant selectors is removed here.
    std::string_view scope = prefix.empty() ? ":root" : trimSpace(prefix);
    buffer += fmt::format(
        "{} {{ --code-bg: {}; --code-fg: {}; }}\n", scope,
        background.background ? fmt::format("#{:06x}", *background.background) : "transparent",
        background.colour ? fmt::format("#{:06x}", *background.colour) : "inherit");
    std::set<std::string> styled;
    for (const TokenTypeInfo& info : TokenTypes()) {
        if (!info.shortName) continue;
        std::string cls = tokenClass(info.type);
        if (cls.empty()) continue;
        std::string css = declarations(withoutBackground(Resolve(style, info.type), background));
        if (!css.empty()) {
            styled.insert(cls);
            buffer += fmt::format("{}.{} {{ {} }}\n", prefix, cls, css);
        } else if (lightSet && lightSet->contains(cls)) {
            // The light rules have no scope and also apply in dark mode. A class that is coloured
            // there but plain here would keep its light colour, so this gives it the colour of the
            // surrounding text.
            buffer += fmt::format("{}.{} {{ color: inherit }}\n", prefix, cls);
        }
    }
    return styled;
}

const std::string& CodeThemeCSS() {
    // A static local is initialised once, even when several threads arrive together, and the
    // reference stays valid until the program exits.
    static const std::string css = buildCodeTheme();
    return css;
}

const std::string& CodeThemeVersion() {
    static const std::string version = [] {
        const std::string& css = CodeThemeCSS();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(css.data(), css.size(), digest, &length, EVP_sha256(), nullptr);
        // The first 4 bytes of the SHA-256 digest give 8 hex digits. The same CSS yields the same
        // version in each run.
        return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
    }();
    return version;
}

}  // namespace vq::highlight
