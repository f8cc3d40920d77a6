/*
 * Checks the stylesheet that colours highlighted code, from the parsed style table down to the
 * finished CSS text. The first tests read the built-in text from CodeThemeCSS, looking for whole
 * lines, block order and a version derived from its hash. The later ones feed small hand-written
 * tables through ParseStyles, then follow the entries through Resolve and writeTheme, so each
 * inherited value can be traced to its row. The last test covers the mapping from token types to
 * class names, which those CSS selectors rely on.
 */
#include "highlight/code_theme.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "support/paths.hpp"

namespace vq::highlight {
namespace {

// Both prefixes end in a space, so a class selector can be appended directly; code that needs the
// bare scope has to cut that space off.
const std::string lightDark = ":root:not([data-theme=\"light\"]) ";
const std::string forcedDark = ":root[data-theme=\"dark\"] ";

// Matches a complete line only. The line feed put in front of the text lets its first line match
// too, while a last line without a line feed is not found.
bool hasLine(const std::string& css, const std::string& line) {
    return ("\n" + css).find("\n" + line + "\n") != std::string::npos;
}

TEST(CodeTheme, TellingRows) {
    const std::string& css = CodeThemeCSS();
    EXPECT_TRUE(css.starts_with(":root { --code-bg: #ffffff; --code-fg: #24292e; }\n"));
    for (std::string scope : {":root:not([data-theme=\"light\"])", ":root[data-theme=\"dark\"]"}) {
        EXPECT_TRUE(hasLine(css, scope + " { --code-bg: #24292e; --code-fg: #e1e4e8; }")) << scope;
    }
    // A missing light value means the light theme must have no rule for the class. The dark value
    // is dereferenced without a check, so each row has to supply one.
    struct Row {
        std::string cls;
        std::optional<std::string> light, dark;
    } rows[] = {
        {"ch-k", "color: #cf222e", "color: #ff7b72"},
        {"ch-c", "color: #57606a", "color: #8b949e; font-style: italic"},
        {"ch-gd", "color: #82071e; background-color: #ffebe9",
         "color: #ffa198; background-color: #490202"},
        {"ch-p", "color: #1f2328", "color: inherit"},
        {"ch-n", std::nullopt, "color: #e6edf3"},
        {"ch-err", "color: #f6f8fa; background-color: #82071e", "color: #f85149"},
    };
    for (const Row& row : rows) {
        if (row.light) {
            EXPECT_TRUE(hasLine(css, "." + row.cls + " { " + *row.light + " }")) << row.cls;
        } else {
            // The leading line feed limits the search to rules without a prefix; the dark rules
            // for the same class start with a scope and do not match.
            EXPECT_EQ(css.find("\n." + row.cls + " {"), std::string::npos) << row.cls;
        }
        for (const std::string& prefix : {lightDark, forcedDark}) {
            EXPECT_TRUE(hasLine(css, prefix + "." + row.cls + " { " + *row.dark + " }"))
                << prefix << row.cls;
        }
    }
}

TEST(CodeTheme, ShapeOfTheText) {
    const std::string& css = CodeThemeCSS();
    // The media block closes right before the forced-dark block, which ends the text.
    size_t media = css.find("@media (prefers-color-scheme: dark) {\n");
    size_t forced = css.find("}\n" + forcedDark.substr(0, forcedDark.size() - 1) + " {");
    ASSERT_NE(media, std::string::npos);
    ASSERT_NE(forced, std::string::npos);
    EXPECT_LT(media, forced);
    // Skips the two characters of the media block's closing brace and line feed, so the tail
    // starts at the first forced-dark line and each line in it can be held to that prefix.
    std::string tail = css.substr(forced + 2);
    EXPECT_TRUE(tail.ends_with(" }\n"));
    std::istringstream lines(tail);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with(forcedDark)) << line;
    }
    // No rule for the text category (no class) and none for the background itself.
    EXPECT_EQ(css.find(". {"), std::string::npos);
    EXPECT_EQ(css.find("ch- "), std::string::npos);
    // Comparing addresses rather than contents shows that both calls return the same stored
    // string.
    EXPECT_EQ(CodeThemeCSS().data(), css.data());  // computed once
}

TEST(CodeTheme, VersionIsTheDigestPrefix) {
    const std::string& css = CodeThemeCSS();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(css.data()), css.size(), digest);
    std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 32));
    // Eight hex digits cover the first four bytes of the digest, so a change to the CSS text is
    // expected to change the version.
    EXPECT_EQ(CodeThemeVersion(), hex.substr(0, 8));
    EXPECT_EQ(CodeThemeVersion().size(), 8u);
    EXPECT_EQ(CodeThemeVersion().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CodeTheme, EmbeddedTablesMatchTheDataFile) {
    std::ifstream in(testing::SourceDir() + "/src/highlight/code-styles.tsv");
    std::stringstream data;
    data << in.rdbuf();
    auto styles = ParseStyles(data.str());
    ASSERT_TRUE(styles) << styles.error().Message();
    ASSERT_EQ(styles->size(), 2u);
    // The entry counts are pinned: adding or removing a row in the data file means updating these
    // numbers.
    EXPECT_EQ(styles->at("github").entries.size(), 37u);
    EXPECT_EQ(styles->at("github-dark").entries.size(), 43u);
}

TEST(StyleEntry, Parse) {
    auto entry = ParseStyleEntry("bold italic #8B949E bg:#490202 nounderline");
    ASSERT_TRUE(entry);
    // Hex digits are accepted in upper case, and the six digits are read as one number, so #8B949E
    // becomes 0x8b949e.
    EXPECT_EQ(entry->colour, 0x8b949eu);
    EXPECT_EQ(entry->background, 0x490202u);
    EXPECT_EQ(entry->bold, Switch::yes);
    EXPECT_EQ(entry->italic, Switch::yes);
    EXPECT_EQ(entry->underline, Switch::no);
    // The rejected forms are too few digits, digits that are not hex, a word that merely begins
    // with a known one, and too many digits.
    for (std::string_view bad : {"#12345", "bg:#zzzzzz", "boldly", "#1234567"}) {
        EXPECT_FALSE(ParseStyleEntry(bad)) << bad;
    }
    EXPECT_FALSE(ParseStyles("github\tNoSuchType\t#ffffff\n"));
    EXPECT_FALSE(ParseStyles("github\tKeyword\n"));
}

TEST(Resolve, InheritsFromSubCategoryCategoryTextAndBackground) {
    auto styles = ParseStyles(
        "s\tBackground\tbg:#000001 #000002\n"
        "s\tText\t#000006\n"
        "s\tLiteral\tunderline\n"
        "s\tLiteralString\t#000003\n"
        "s\tLiteralStringAffix\tbold\n"
        "s\tName\tnoinherit #000004\n"
        "s\tNameTag\t#000005\n");
    ASSERT_TRUE(styles);
    const Style& style = styles->at("s");
    // The affix entry itself sets only bold. Colour 3 comes from LiteralString, underline from
    // Literal and background 1 from Background, while italic is set nowhere and stays unset.
    StyleEntry affix = Resolve(style, TokenType::LiteralStringAffix);
    EXPECT_EQ(affix.colour, 0x000003u);
    EXPECT_EQ(affix.background, 0x000001u);
    EXPECT_EQ(affix.bold, Switch::yes);
    EXPECT_EQ(affix.italic, Switch::unset);
    EXPECT_EQ(affix.underline, Switch::yes);
    // Other has no row of its own and takes colour 6 from Text, which wins over Background's
    // colour 2.
    EXPECT_EQ(Resolve(style, TokenType::Other).colour, 0x000006u);
    // A no-inherit entry takes nothing from above; its children still inherit from it.
    StyleEntry name = Resolve(style, TokenType::Name);
    EXPECT_FALSE(name.background);
    EXPECT_EQ(Resolve(style, TokenType::NameTag).colour, 0x000005u);
    EXPECT_EQ(Resolve(style, TokenType::NameClass).colour, 0x000004u);

    // Only what differs from the background is written (the string class's colour equals the
    // background's text colour); a class the light theme styled but this one leaves plain is
    // reset to inherit.
    std::string css;
    std::set<std::string> light = {"ch-x", "ch-s"};
    // The override makes the default text colour #000003, the same as the string class's colour.
    // That colour is therefore left out of the ch-s rule and only the underline remains.
    std::set<std::string> styled =
        writeTheme(css, withBackground(style, "bg:#ffffff #000003"), "P ", &light);
    EXPECT_TRUE(css.starts_with("P { --code-bg: #ffffff; --code-fg: #000003; }\n"));
    EXPECT_TRUE(hasLine(css, "P .ch-s { text-decoration: underline }"));
    EXPECT_TRUE(hasLine(css, "P .ch-x { color: #000006 }"));
    EXPECT_TRUE(hasLine(css, "P .ch-nt { color: #000005 }"));
    EXPECT_TRUE(styled.contains("ch-sa"));
    EXPECT_FALSE(styled.contains("ch-"));

    std::string plain;
    // An empty style still writes the variables and resets both classes. The set would iterate
    // ch-s before ch-x, yet the expected text has ch-x first, so the output order does not come
    // from the set.
    writeTheme(plain, Style{}, "", &light);
    EXPECT_EQ(plain,
              ":root { --code-bg: transparent; --code-fg: inherit; }\n"
              ".ch-x { color: inherit }\n.ch-s { color: inherit }\n");
    // A malformed override leaves the style as it was.
    EXPECT_EQ(withBackground(style, "bg:nonsense").entries.at(TokenType::Background).colour,
              0x000002u);
}

TEST(TokenClass, FallsBackToTheNearestNamedType) {
    struct Case {
        TokenType type;
        std::string want;
    } cases[] = {
        {TokenType::KeywordType, "ch-kt"},
        {TokenType::LiteralStringAtom, "ch-s"},
        {TokenType::NameKeyword, "ch-n"},
        {TokenType::NameVariableAnonymous, "ch-nv"},
        {TokenType::LiteralNumberByte, "ch-m"},
        {TokenType::CommentPreprocFile, "ch-cpf"},
        {TokenType::OperatorReserved, "ch-or"},
        {TokenType::Text, ""},
        {TokenType::TextSymbol, ""},
        {TokenType::TextWhitespace, "ch-w"},
        {TokenType::Background, ""},
    };
    // A type without a class of its own takes its parent's, as LiteralStringAtom gives ch-s.
    // TextSymbol ends at Text, whose class is empty, but TextWhitespace has its own.
    for (const Case& c : cases) EXPECT_EQ(tokenClass(c.type), c.want) << Info(c.type).name;
}

}  // namespace
}  // namespace vq::highlight
