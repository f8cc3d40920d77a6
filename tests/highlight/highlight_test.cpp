/*
 * Pins down how file content turns into highlighted HTML. ServeFile chooses between an inline
 * table and a media, binary or download view, and keeps inline views under the caller's key. Lines
 * are tokenised in order, with the state carried over from one to the next, and token styles
 * become CSS classes. A Budget bounds the time spent on this; the lines it leaves undone are shown
 * as plain escaped text.
 */
#include "highlight/highlight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/text.hpp"

namespace vq::highlight {
namespace {

// The length is given because the literal holds NULs, at which the plain char pointer constructor
// would stop: 8 bytes of signature, 4 of chunk length and 4 of chunk name make 16.
const std::string pngHeader = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

Context bg() {
    return Context::Background();
}

// Gathers the row ids in page order, each followed by a space, so a table of two rows gives "L1 L2
// " and a view without a table gives an empty string.
std::string rows(const FileView& view) {
    std::string ids;
    const std::string& html = view.HTML.Str();
    for (size_t at = html.find("<tr id=\""); at != std::string::npos;
         at = html.find("<tr id=\"", at + 1)) {
        ids += html.substr(at + 8, html.find('"', at + 8) - at - 8) + " ";
    }
    return ids;
}

// The cases sit on the edges. The limit is inclusive: 100 bytes pass a limit of 100 and 101 do
// not. A NUL counts only among the first 8000 bytes, so index 7999 makes a file binary and index
// 8000 does not, while a recognised image is media despite its NULs. Lines and rows can differ: a
// lone CR starts a new row but no new line, so "a\rb" has 1 line and 2 rows.
TEST(ServeFile, ChoosesTheView) {
    struct Case {
        std::string name;
        std::string content;
        int64_t inlineMax;
        std::string type;
        int64_t lines;
        std::string rows;
        std::string mime;
    } cases[] = {
        {"at the limit", std::string(100, 'a'), 100, "inline", 1, "L1 ", ""},
        {"one byte over", std::string(101, 'a'), 100, "download", 0, "", ""},
        {"NUL at 7999", std::string(7999, 'a') + '\0', 1 << 20, "binary", 0, "", ""},
        {"NUL at 8000", std::string(8000, 'a') + '\0', 1 << 20, "inline", 1, "L1 ", ""},
        {"PNG with NULs", pngHeader + std::string(100, '\0'), 1 << 20, "media", 0, "", "image/png"},
        {"empty", "", 100, "inline", 1, "L1 ", ""},
        // A final line end ends the last line; a line end before it still starts an empty one.
        {"two lines ended by LF", "a\nb\n", 100, "inline", 2, "L1 L2 ", ""},
        {"an empty last line", "a\n\n", 100, "inline", 2, "L1 L2 ", ""},
        {"a line end alone", "\n", 100, "inline", 1, "L1 ", ""},
        {"ended by CR LF", "a\r\nb\r\n", 100, "inline", 2, "L1 L2 ", ""},
        {"CR LF between two lines", "a\r\nb", 100, "inline", 2, "L1 L2 ", ""},
        {"lone CR", "a\rb", 100, "inline", 1, "L1 L2 ", ""},
        {"limit 0, text", "x", 0, "download", 0, "", ""},
        {"limit 0, empty", "", 0, "inline", 1, "L1 ", ""},
        {"SVG is text", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n", 100, "inline", 1,
         "L1 ", ""},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh highlighter, since they share one key and a kept view would
        // answer for the next case.
        Highlighter hl(c.inlineMax);
        FileView view = *hl.ServeFile(bg(), c.content, "f.txt", "key");
        EXPECT_EQ(view.Type, c.type) << c.name;
        EXPECT_EQ(view.Size, static_cast<int64_t>(c.content.size())) << c.name;
        EXPECT_EQ(view.Lines, c.lines) << c.name;
        EXPECT_EQ(rows(view), c.rows) << c.name;
        EXPECT_EQ(view.MimeType, c.mime) << c.name;
        // Only inline views are kept.
        EXPECT_EQ(hl.Files().Len(), c.type == "inline" ? 1 : 0) << c.name;
    }
}

// The key alone identifies a view, so a caller has to put whatever tells contents apart into it.
// An empty key turns keeping off, which is why the two last calls leave the count at 1.
TEST(ServeFile, CachedByKeyOnly) {
    Highlighter hl(1 << 20);
    FileView first = *hl.ServeFile(bg(), "int a;\n", "a.c", "r:abc:a.c");
    // The cached view comes back whatever the content now is.
    FileView again = *hl.ServeFile(bg(), pngHeader, "a.png", "r:abc:a.c");
    EXPECT_EQ(again.Type, "inline");
    EXPECT_EQ(again.HTML.Str(), first.HTML.Str());
    // The cache charges the key as well as the view; sizeof counts the literal's closing NUL,
    // hence the 1 taken off, which leaves 9.
    EXPECT_EQ(hl.Files().Bytes(), fileViewSize(first) + int64_t{sizeof("r:abc:a.c") - 1});

    (void)hl.ServeFile(bg(), "x", "x", "");
    (void)hl.ServeFile(bg(), "y", "y", "");
    EXPECT_EQ(hl.Files().Len(), 1);
}

TEST(BlobTable, WritesNumberedRows) {
    Budget budget;
    EXPECT_EQ(
        blobTable("a<\n\n", "", budget).Str(),
        R"(<table class="blob-table"><tbody>)"
        R"(<tr id="L1"><td class="blob-ln"><a href="#L1" tabindex="-1">1</a></td><td class="blob-code">a&lt;</td></tr>)"
        R"(<tr id="L2"><td class="blob-ln"><a href="#L2" tabindex="-1">2</a></td><td class="blob-code"></td></tr>)"
        "</tbody></table>");
    // The searches stop before the line end, so they hold whatever becomes of the CR; the absent
    // L3 shows that each CR LF ended just one row.
    std::string html = blobTable("int x;\r\n// c\r\n", "C", budget).Str();
    EXPECT_NE(html.find(R"(<td class="blob-code"><span class="ch-kt">int</span> x)"),
              std::string::npos)
        << html;
    EXPECT_NE(
        html.find(
            R"(<tr id="L2"><td class="blob-ln"><a href="#L2" tabindex="-1">2</a></td><td class="blob-code"><span class="ch-c">// c</span>)"),
        std::string::npos)
        << html;
    EXPECT_EQ(html.find(R"(<tr id="L3">)"), std::string::npos);
}

TEST(Code, HighlightsOrEscapes) {
    struct Case {
        std::string source, lang, html;
    } cases[] = {
        {"", "C++", ""},
        {"a < b\n\"q\" & 'r'\n", "no-such-language", "a &lt; b\n&#34;q&#34; &amp; &#39;r&#39;\n"},
        {"x\n", "", "x\n"},
        {"int x", "cpp", R"(<span class="ch-kt">int</span> x)"},
        // A token of the text category gets no span.
        {"plain words\n", "C++", "plain words\n"},
        {"// a\n/* b\nc */ int\n", "C",
         "<span class=\"ch-c\">// a</span>\n<span class=\"ch-c\">/* b</span>\n"
         "<span class=\"ch-c\">c */</span> <span class=\"ch-kt\">int</span>\n"},
    };
    for (const Case& c : cases) {
        Budget budget;
        EXPECT_EQ(Code(c.source, c.lang, budget).Str(), c.html) << c.source;
    }
}

TEST(Code, LongLinesStayPlainAndTheStateCarriesOn) {
    std::string longLine = "int " + std::string(maxHighlightedLine, 'x') + ";";
    Budget budget;
    std::string html = Code("/* a\n" + longLine + "\nb */ int\n", "C", budget).Str();
    std::string expected = "<span class=\"ch-c\">/* a</span>\n" + longLine +
                           "\n<span class=\"ch-c\">b */</span> <span class=\"ch-kt\">int</span>\n";
    EXPECT_EQ(html, expected);
}

TEST(Languages, InfoStrings) {
    struct Case {
        std::string name, lang;
    } cases[] = {
        {"cpp", "C++"},
        {"c++", "C++"},
        {"C++", "C++"},
        {"py", "Python"},
        {"python", "Python"},
        {"python3", "Python"},
        {"js", "JavaScript"},
        {"sh", "Bash"},
        {"bash", "Bash"},
        {"shell", "Bash"},
        {"console", "Bash"},
        {"yml", "YAML"},
        {"golang", "Go"},
        {"go", "Go"},
        {"rs", "Rust"},
        {"Dockerfile", "Dockerfile"},
        {"make", "Makefile"},
        {"unknown-language", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveLang(c.name), c.lang) << c.name;
    // An unknown language leaves the text escaped, without spans.
    Budget budget;
    EXPECT_FALSE(highlightLines("<x>", "unknown-language", html::AppendEscaped, budget));
}

// Both whole file names and extensions decide, with the directory part left out; a path ending in
// a slash has no name and gives no language.
TEST(Languages, FileNames) {
    struct Case {
        std::string path, lang;
    } cases[] = {
        {"a.cpp", "C++"},
        {"src/a.h", "C++"},
        {"Makefile", "Makefile"},
        {"CMakeLists.txt", "CMake"},
        {"home/.bashrc", "Bash"},
        {"none", ""},
        {"dir/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectLang(c.path), c.lang) << c.path;
}

TEST(Tokens, StylesMapToTypes) {
    // Normal, DataType, Comment in the library's style numbering.
    EXPECT_EQ(tokenTypeOfStyle(0), TokenType::Text);
    EXPECT_EQ(tokenClass(tokenTypeOfStyle(0)), "");
    EXPECT_EQ(tokenTypeOfStyle(16), TokenType::KeywordType);
    EXPECT_EQ(tokenClass(tokenTypeOfStyle(16)), "ch-kt");
    EXPECT_EQ(tokenClass(tokenTypeOfStyle(21)), "ch-c");
    EXPECT_EQ(tokenTypeOfStyle(99), TokenType::Text);
    // Every style has a class of the theme or none.
    for (int style = 0; style < 31; ++style) {
        std::string cls = tokenClass(tokenTypeOfStyle(style));
        EXPECT_TRUE(cls.empty() || cls.starts_with("ch-")) << style;
    }
}

TEST(Lines, CountAndBinary) {
    Budget budget;
    // CR LF counts as one end and a lone CR as another, while the last LF starts nothing: a, b and
    // c make 3.
    auto lines = highlightLines("a\r\nb\rc\n", "C", html::AppendEscaped, budget);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 3u);
    EXPECT_EQ(splitLines("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_TRUE(splitLines("").empty());
    EXPECT_FALSE(HasBinaryContent(""));
    EXPECT_TRUE(HasBinaryContent(std::string_view("\0", 1)));
}

// Each line costs the tokeniser in proportion to how deeply the text is nested so far, so that
// nested text costs the square of its length; whatever the text, the budget ends the work and
// every line is still shown.
TEST(Budget, EndsTheHighlightingAndKeepsEveryLine) {
    constexpr size_t lineCount = 250000;
    std::string nested;
    for (size_t i = 0; i < lineCount; ++i) nested += "[\n";

    Budget small(Context::Background(), std::chrono::milliseconds(50));
    auto lines = highlightLines(nested, "JSON", html::AppendEscaped, small);
    ASSERT_TRUE(lines);
    // Fewer lines than given come back, so a caller has to write the remaining ones itself.
    EXPECT_LT(lines->size(), lineCount);
    EXPECT_TRUE(small.Spent());

    // The rest of the table is escaped text, row for row.
    Budget tiny(Context::Background(), std::chrono::milliseconds(20));
    const std::string table = blobTable(nested + "<b>", "JSON", tiny).Str();
    // The text has 250000 line ends and "<b>" after the last, which makes one row more.
    EXPECT_EQ(vq::testing::Count(table, "<tr id="), lineCount + 1);
    EXPECT_TRUE(table.ends_with(R"(<td class="blob-code">&lt;b&gt;</td></tr></tbody></table>)"));

    // An ended context highlights nothing and keeps nothing.
    auto [ended, cancel] = WithCancel(Context::Background());
    cancel();
    Budget none(ended);
    EXPECT_FALSE(highlightLines("int x;\n", "C", html::AppendEscaped, none));
    Highlighter hl(1 << 20);
    EXPECT_FALSE(hl.ServeFile(ended, "int x;\n", "a.c", "r:c:a.c"));
    EXPECT_FALSE(hl.PrepareDiff(ended, "diff --git a/a.c b/a.c\n@@ -1 +1 @@\n+int x;\n", "k"));
    EXPECT_EQ(hl.Files().Len() + hl.Diffs().Len(), 0);
}

}  // namespace
}  // namespace vq::highlight
