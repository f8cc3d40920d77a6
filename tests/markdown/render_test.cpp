#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "markdown/arena.hpp"
#include "markdown/markdown.hpp"
#include "markdown/parse.hpp"
#include "markdown/sanitize.hpp"
#include "support/text.hpp"

namespace vq::markdown {
namespace {

std::string render(std::string_view source, const std::optional<LinkContext>& context = {}) {
    Renderer renderer;
    return renderer.Render(source, "", context).Str();
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(Render, Documents) {
    struct Case {
        std::string source;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"```go extra words\nfunc main() {}\n```\n",
         {R"(<pre><code class="language-go"><span class="ch-k">func</span>)"},
         {"extra"}},
        {"```\na < b\n```\n", {"<pre><code>a &lt; b\n</code></pre>"}, {"class"}},
        {"    int x;\n", {"<pre><code>int x;\n</code></pre>"}, {"ch-"}},
        {"```\"><script>alert(1)</script>\nx\n```\n",
         {R"(<code class="language-&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">x)"},
         {"<script"}},
        {"a <script>alert(1)</script> <iframe src=x>in</iframe> <u>kept</u>\n",
         {"<u>kept</u>"},
         {"script", "alert", "iframe", "in<"}},
        {"[x](javascript:alert(1)) [h](http://a.example/) [s](https://a.example/) "
         "[m](mailto:a@b.example) [r](docs/a.md)\n",
         {"<p>x <a href=\"http://a.example/\">h</a>", R"(<a href="https://a.example/">s</a>)",
          R"(<a href="mailto:a@b.example">m</a>)", R"(<a href="docs/a.md">r</a>)"},
         {"javascript"}},
        {R"(<span class="ch-kt">int</span> <span class="x">y</span> <span class="'ch-k'">z</span>)",
         {R"(<span class="ch-kt">int</span> <span>y</span> <span>z</span>)"},
         {}},
        {"- [x] done\n- [ ] open\n",
         {"<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" "
          "disabled=\"\" checked=\"\">done</li>",
          "<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" "
          "disabled=\"\">open</li>"},
         {}},
        {"- [x] loose\n\n- [ ] items\n",
         {"<li class=\"task-list-item\">\n<p><input type=\"checkbox\" "
          "class=\"task-list-item-checkbox\" disabled=\"\" checked=\"\">loose</p>"},
         {}},
        {"| a | b |\n|:-:|--|\n| 1 | 2 |\n",
         {R"(<th align="center">a</th>)", "<th>b</th>", R"(<td align="center">1</td>)"},
         {}},
        {"~~gone~~ www.example.com\n",
         {"<del>gone</del>", R"(<a href="http://www.example.com">www.example.com</a>)"},
         {}},
        {"</div></div>a<div>b\n", {}, {"</div></div>"}},
        {"", {}, {"<"}},
    };
    for (const Case& c : cases) {
        std::string html = render(c.source);
        for (const auto& part : c.present)
            EXPECT_TRUE(contains(html, part)) << c.source << "\n" << html;
        for (const auto& part : c.absent)
            EXPECT_FALSE(contains(html, part)) << c.source << "\n" << html;
    }
}

TEST(Render, LinksIntoTheRepository) {
    LinkContext context{"r", "main", "docs"};
    struct Case {
        std::string source, html;
    } cases[] = {
        {"[b](b.md)", R"(<a href="/r/blob/main/docs/b.md">b</a>)"},
        {"![p](img/p.png)", R"(<img src="/r/raw/main/docs/img/p.png" alt="p">)"},
        {"[up](../top.md#x)", R"(<a href="/r/blob/main/top.md">up</a>)"},
        {"[abs](/a.md#frag)", R"(<a href="/r/blob/main/a.md#frag">abs</a>)"},
        {"[two](//x/y)", R"(<a href="/r/blob/main//x/y">two</a>)"},
        {"[ext](https://a.example/b)", R"(<a href="https://a.example/b">ext</a>)"},
        {"[frag](#part)", R"(<a href="#part">frag</a>)"},
        {"<https://a.example/c>", R"(<a href="https://a.example/c">https://a.example/c</a>)"},
        {"[sp](<my file.md>)", R"(<a href="/r/blob/main/docs/my%20file.md">sp</a>)"},
    };
    for (const Case& c : cases) {
        std::string html = render(c.source, context);
        EXPECT_TRUE(contains(html, c.html)) << c.source << "\n" << html;
    }
    EXPECT_TRUE(contains(render("[c](c.md) ![i](i%23.png)", LinkContext{"r", "main", "q?x/h#y"}),
                         R"(<a href="/r/blob/main/q%3Fx/h%23y/c.md">c</a> )"
                         R"(<img src="/r/raw/main/q%3Fx/h%23y/i%23.png" alt="i">)"));
    EXPECT_TRUE(contains(render("[b](b.md)"), R"(<a href="b.md">b</a>)"));
}

TEST(Render, CacheKeys) {
    Renderer renderer;
    renderer.Render("[b](b.md)", "k", LinkContext{"r", "main", "a"});
    renderer.Render("[b](b.md)", "k", LinkContext{"r", "main", "b"});
    EXPECT_EQ(renderer.CacheLen(), 2);
    // The key alone is the whole cache key: a hit ignores the new source.
    EXPECT_EQ(renderer.Render("other", "k", LinkContext{"r", "main", "a"}).Str(),
              "<p><a href=\"/r/blob/main/a/b.md\">b</a></p>\n");
    renderer.Render("x", "", LinkContext{"r", "main", "a"});
    renderer.Render("x", "");
    EXPECT_EQ(renderer.CacheLen(), 2);
    renderer.Render("x", "plain");
    EXPECT_EQ(renderer.CacheLen(), 3);
    // Only the text without key or context went to the text cache.
    EXPECT_EQ(renderer.TextCacheLen(), 1);
}

TEST(Render, TextsAreKeptBySource) {
    Renderer renderer(3, 1 << 20);
    const std::string first = renderer.Render("**a**").Str();
    EXPECT_EQ(renderer.Render("**a**").Str(), first);
    EXPECT_EQ(renderer.TextCacheLen(), 1);
    // Kept under the source's SHA-256, whose 32 bytes count too.
    EXPECT_EQ(renderer.TextCacheBytes(), static_cast<int64_t>(first.size()) + 32);
    // A one-byte change is a new text.
    EXPECT_EQ(renderer.Render("**b**").Str(), "<p><strong>b</strong></p>\n");
    EXPECT_EQ(renderer.TextCacheLen(), 2);

    // Past the count, the oldest goes: rendering it again adds it anew.
    renderer.Render("c");
    renderer.Render("d");
    EXPECT_EQ(renderer.TextCacheLen(), 3);
    renderer.Render("**b**");
    EXPECT_EQ(renderer.TextCacheLen(), 3);
    renderer.Render("**a**");
    EXPECT_EQ(renderer.TextCacheLen(), 3);

    // Past the bytes, too: two texts of 30 bytes of HTML under their keys fit in 128, a third
    // evicts the first.
    Renderer small(100, 128);
    for (std::string_view text :
         {"0123456789012345678901", "1123456789012345678901", "2123456789012345678901"}) {
        EXPECT_EQ(small.Render(text).Str().size(), 30u);
    }
    EXPECT_EQ(small.TextCacheLen(), 2);
    EXPECT_EQ(small.TextCacheBytes(), 2 * (30 + 32));
}

TEST(ResolveHref, Targets) {
    struct Case {
        std::string dir, target;
        std::optional<std::string> path;
    } cases[] = {
        {"guide", "docs/a.md", "guide/docs/a.md"},
        {"guide", "../a.md", "a.md"},
        {"guide", "../../../a.md", "a.md"},
        {"guide", "a.md#part", "guide/a.md"},
        {"guide", "a.md?q=1", "guide/a.md"},
        {"guide", "/a.md#part", "a.md#part"},
        {"guide", "//host/a", "/host/a"},
        {"guide", "", "guide/"},
        {"", "", ""},
        {"", "./x/../y.md", "y.md"},
        {"guide", "a%20b.md", "guide/a%20b.md"},
        {"guide", "%2e%2E/%2E./.%2e/a.md", "a.md"},
        // Directories keep their names, whatever bytes they hold.
        {"x%41", "c.md", "x%2541/c.md"},
        {"100%", "c.md", "100%25/c.md"},
        {"q?x", "c.md", "q%3Fx/c.md"},
        {"h#y", "c.md", "h%23y/c.md"},
        {"sp ace/d", "../c.md", "sp%20ace/c.md"},
        {"%2e", "c.md", "%252e/c.md"},
        {"guide", "#top", std::nullopt},
        {"guide", "https://a.example/", std::nullopt},
        {"guide", "JavaScript:alert(1)", std::nullopt},
        {"guide", "a%zz.md", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveHref(c.dir, c.target), c.path) << c.target;
}

TEST(Sanitize, Policy) {
    struct Case {
        std::string html, clean;
    } cases[] = {
        {"", ""},
        {"  \n", "  \n"},
        {"<p>a<!-- c -->b</p>", "<p>ab</p>"},
        {"<b>unclosed <i>both", "<b>unclosed <i>both</i></b>"},
        {"<div onclick=\"x()\" id=\"ok\" title=\"Fine, words.\">t</div>",
         "<div id=\"ok\" title=\"Fine, words.\">t</div>"},
        {"<div title=\"<bad>\" lang=\"en\" dir=\"RTL\">t</div>",
         "<div lang=\"en\" dir=\"RTL\">t</div>"},
        {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "x"},
        {"<a href=\"&#106;avascript:alert(1)\">x</a>", "x"},
        {"<a href=\"java\tscript:alert(1)\">x</a>", "x"},
        {"<a href=\"java&#10;script:alert(1)\">x</a>", "x"},
        {"<a href=\"java&#13;script:alert(1)\">x</a>", "x"},
        {"<a href=\" https://a.example/ \">x</a>", "<a href=\"https://a.example/\">x</a>"},
        {"<a href=\"HTTPS://a.example/\">x</a>", "<a href=\"https://a.example/\">x</a>"},
        {"<a href=\"https://a.example/ü\">x</a>", "<a href=\"https://a.example/%C3%BC\">x</a>"},
        {"<a href=\"data:text/html,x\">x</a><img src=\"vbscript:x\" alt=\"i\">",
         "x<img alt=\"i\">"},
        {"<img src=\"x.png\" onerror=\"alert(1)\">", "<img src=\"x.png\">"},
        {"<img onerror=\"alert(1)\">", ""},
        {"<svg><script>alert(1)</script><a href=\"https://a.example/\">s</a></svg>",
         "<a href=\"https://a.example/\">s</a>"},
        {"<math><mi><style>x</style></mi></math>t", "t"},
        {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
        {"<form action=\"/x\"><button formaction=\"/y\">b</button></form>", "b"},
        {"<object data=\"x\"><embed src=\"y\">o</object>e", "e"},
        {"<base href=\"https://evil.example/\"><meta http-equiv=\"refresh\" content=\"0\">t", "t"},
        {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>t", "t"},
        {"<input type=\"checkbox\" checked=\"\" disabled=\"\" class=\"task-list-item-checkbox\" "
         "name=\"n\">",
         "<input type=\"checkbox\" checked=\"\" disabled=\"\" class=\"task-list-item-checkbox\">"},
        {"<td align=\"anything\">c</td>", "c"},
        {"<table><tr><td align=\"anything\" nowrap>c</td></tr></table>",
         "<table><tbody><tr><td align=\"anything\" nowrap=\"\">c</td></tr></tbody></table>"},
        {"<code class=\"language-c x\">c</code><code class=\"language-go\">g</code>",
         "<code>c</code><code class=\"language-go\">g</code>"},
        {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"<p>&lt;script&gt; &amp; \"'</p>", "<p>&lt;script&gt; &amp; &#34;&#39;</p>"},
        {"<![CDATA[<script>]]>t", "]]&gt;t"},
        {"<details open><summary>s</summary>d</details>",
         "<details open=\"\"><summary>s</summary>d</details>"},
    };
    for (const Case& c : cases) {
        std::string clean = Sanitize(c.html);
        EXPECT_EQ(clean, c.clean) << c.html;
        EXPECT_EQ(Sanitize(clean), clean) << c.html;
    }
}

TEST(Sanitize, OutputParsesBackTheSame) {
    // Trees the parser builds from misnested input that would not parse back from their own
    // markup: a table opened inside an item's paragraph, a paragraph in a button.
    for (std::string source : {"- [x] do# Ti<table>tle\n\n- [x] done\n- [n",
                               "<p><button><p>x</p></button></p>", "<a>1<table><a>2</table>"}) {
        std::string html = render(source);
        EXPECT_EQ(Sanitize(html), html) << source;
        EXPECT_EQ(Sanitize(Sanitize(source)), Sanitize(source)) << source;
    }
}

TEST(Bounds, DeepNestingShowsAsText) {
    std::string divs;
    for (int i = 0; i < 20000; ++i) divs += "<div>";
    std::string html = render(divs);
    EXPECT_FALSE(contains(html, "<div>"));
    EXPECT_TRUE(contains(html, "&lt;div&gt;&lt;div&gt;"));

    std::string quotes(maxNesting + 10, '>');
    EXPECT_EQ(render(quotes + " deep"), html::Escape(quotes + " deep"));
    EXPECT_EQ(ToPlaintext(quotes + " deep"), quotes + " deep");

    std::string fine;
    for (int i = 0; i < 100; ++i) fine += "<div>";
    EXPECT_TRUE(contains(render(fine + "x"), "<div><div>"));
}

TEST(Bounds, NestingEstimate) {
    struct Case {
        std::string html;
        int depth;
    } cases[] = {
        {"<div><div></div></div>", 0},
        {"<div><div>", 2},
        // A stray end tag closes nothing.
        {"<div></span><div></span>", 2},
        {"<p><p><li><li><br><img src=x>", 0},
        {"<svg><td><td>", 3},
        // The parser reopens a formatting element closed out of order.
        {"<b><i></b>", 1},
        {"<b><i><u>x</b><b><i><u>x</b>", 4},
        {"<div><b></div>", 1},
        {"<div><p></div>", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(nestingDepth(c.html, 1000), c.depth) << c.html;
}

TEST(Bounds, WideTablesParseWithoutTheTableExtension) {
    std::string header, delimiter;
    for (int i = 0; i < 2000; ++i) {
        header += "|a";
        delimiter += "|-";
    }
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "x\n";
    std::string source = header + "|\n" + delimiter + "|\n" + rows;
    EXPECT_GT(tableCellBound(source), maxTableCells + 2 * static_cast<int64_t>(source.size()));
    std::string html = render(source);
    EXPECT_FALSE(contains(html, "<table>"));
    EXPECT_TRUE(contains(html, "<p>|a|a|"));
    // An ordinary table stays well inside the budget.
    EXPECT_LT(tableCellBound("| a | b |\n|---|---|\n| 1 | 2 |\n\ntext\n"), 20);
    EXPECT_EQ(tableCellBound("> 1. |-|-|\n> a\n"), 4 * 3);
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The smallest count of repetitions whose document no longer fits.
template <class Make, class Fits>
int firstMisfit(Make make, Fits fits) {
    int times = 1;
    while (fits(make(times))) ++times;
    return times;
}

// Each budget at its edge: just under renders as the extension would, just over degrades
// (tables become text) and still leaves sanitised, stable HTML.
TEST(Bounds, RowCellsDegradePastTheirBudget) {
    struct Case {
        std::string name;
        std::function<std::string(int)> make;
        std::string under, over;
    } cases[] = {
        {"a wide body row", [](int n) { return "|a|b|\n|-|-|\n" + repeat("|", n) + "\n"; },
         "<table>", "<p>|a|b|\n|-|-|"},
        {"a wide header", [](int n) { return repeat("|a", n) + "|\n" + repeat("|-", n) + "|\n"; },
         "<table>", "<p>|a|a|"},
    };
    for (const auto& c : cases) {
        const int edge = firstMisfit(c.make, tablesFit);
        const std::string under = render(c.make(edge - 1));
        const std::string over = render(c.make(edge));
        EXPECT_TRUE(contains(under, c.under)) << c.name;
        EXPECT_FALSE(contains(under, c.over)) << c.name;
        EXPECT_TRUE(contains(over, c.over)) << c.name;
        EXPECT_FALSE(contains(over, "<table")) << c.name;
        EXPECT_EQ(Sanitize(over), over) << c.name;
    }
    EXPECT_LT(tableRowCost("| a | b |\n|---|---|\n| 1 | 2 |\n"), 100);
    // A long table that parts its rows with more delimiter rows is counted once.
    std::string parted = "| a | b | c | d |\n|---|---|---|---|\n";
    for (int i = 0; i < 3000; ++i)
        parted += i % 10 == 9 ? "|---|---|---|---|\n" : "| 1 | 2 | 3 | 4 |\n";
    EXPECT_TRUE(contains(render(parted), "<table>"));
}

std::string numbered(std::string_view before, int times, std::string_view after,
                     std::string_view separator = "") {
    std::string out;
    for (int i = 0; i < times; ++i) {
        if (i > 0) out += separator;
        out += std::string(before) + std::to_string(i) + std::string(after);
    }
    return out;
}

// Bare links are found run by run: whatever the document holds elsewhere (code, long lines, many
// addresses, a hostile run), every ordinary link is a link.
TEST(Bounds, EveryOrdinaryBareLinkIsALink) {
    const std::string sentence =
        "The API at https://api.example.com/v1/packages returns this (see "
        "www.example.org/bug/42):\n";
    const std::string hostile = repeat("www._", 20000);
    struct Case {
        std::string name, source;
        size_t links;
    } cases[] = {
        {"a sentence beside minified JSON",
         sentence + "\n```json\n[" +
             numbered(
                 R"({"name":"p)", 100,
                 R"(","version":"1.0.0","description":"A package of the registry, described at )"
                 R"(some length as packages are","homepage":"https://pkg.example.com/p/N",)"
                 R"("author":"Someone <someone@example.com>","license":"MIT","keywords":)"
                 R"(["markdown","parser","links"],"dist":{"tarball":)"
                 R"("https://pkg.example.com/p/N/-/p-1.0.0.tgz"}})",
                 ",") +
             "]\n```\n",
         2},
        {"addresses in a code block",
         "See https://example.com/users.\n\n```\n[" +
             numbered(R"("user)", 400, R"(@example.com")", ",") + "]\n```\n",
         1},
        {"300 addresses on one line", numbered("Mail a", 300, "@example.com now. "), 300},
        {"1500 addresses on one line", numbered("Mail a", 1500, "@example.com now. "), 1500},
        {"minified JSON of addresses in a paragraph",
         "[" + numbered(R"("user)", 400, R"(@example.com")", ",") + "]\n", 400},
        {"links after a hostile run", hostile + "\n\nsee https://example.com/a and a@b.example\n",
         2},
        {"links in the same line as a hostile run",
         "see www.example.com/a " + hostile + " and https://example.com/b.\n", 2},
        {"a link with parentheses", "(see https://en.example.org/wiki/A_(b)_(c))\n", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::Count(render(c.source), "<a href="), c.links) << c.name;
    }
}

// The candidates of hostile runs are left as text once the work they cause passes its bound:
// the work stays linear in the text's size.
TEST(Bounds, BareLinkWorkStaysLinear) {
    const size_t size = 100000;
    auto fill = [&](std::string_view prefix, std::string_view piece) {
        std::string out(prefix);
        while (out.size() + piece.size() <= size) out += piece;
        return out;
    };
    for (const std::string& source :
         {fill("", "www._"), fill("", "a@b."), fill("", "a@"), fill("www.a.bc", ")"),
          fill("www.a.bc", "&a;)"), fill("www.a.bc", ".)"), fill("", "https://_"),
          fill("", "www.a\\ "), fill("", "Mail a@b.example now. "), fill("", "http://a.b/?")}) {
        Document doc(source, CMARK_OPT_DEFAULT);
        EXPECT_LE(doc.AutolinkWork(),
                  autolinkWorkPerByte * static_cast<int64_t>(size) + maxAutolinkCost)
            << source.substr(0, 20);
    }
    // Ordinary texts stay far inside what their own runs may spend.
    EXPECT_LT(Document("mail a@b.example or https://x.example/y (www.z.example)", CMARK_OPT_DEFAULT)
                  .AutolinkWork(),
              100);
}

// Misnested formatting tags make the parser reopen what an end tag closed, so each repetition
// nests two levels deeper: 255 stay under the nesting bound, 256 show as text.
TEST(Bounds, MisnestedFormattingCountsAsNesting) {
    const std::string under = render(repeat("<b><i><u>x</b>", (maxNesting - 1) / 2));
    EXPECT_TRUE(contains(under, "<b><i><u>x</u></i></b>"));
    EXPECT_FALSE(contains(under, "&lt;"));
    const std::string over = render(repeat("<b><i><u>x</b>", (maxNesting + 1) / 2));
    EXPECT_TRUE(contains(over, "&lt;b&gt;&lt;i&gt;&lt;u&gt;x&lt;/b&gt;"));
    EXPECT_FALSE(contains(over, "<b>"));
    // Text shown escaped stands when sanitised again, bytes the parser changes included.
    const std::string raw = repeat("<b><i><u>x</b>", maxNesting) + "\x92\r\n";
    const std::string escaped = render(raw);
    EXPECT_TRUE(contains(escaped, "\uFFFD\n"));
    EXPECT_EQ(Sanitize(escaped), escaped);
    EXPECT_EQ(Sanitize(Sanitize(raw)), Sanitize(raw));
}

// A parse stops once its arena holds its budget, whatever the text is made of: blocks come in a
// piece at a time, a block's inlines are parsed only when their dearest parse fits, and the
// addresses linked after parsing stop with it. A budget that fits parses the same text whole.
TEST(Bounds, ParseStopsAtItsMemoryBudget) {
    const int64_t budget = 16 << 20;
    const int64_t slack = 8 << 20;  // what one piece of block structure can take
    const int size = 2 << 20;
    auto fill = [&](std::string_view piece) { return repeat(piece, size / piece.size()); };
    const std::string paragraph = repeat("*a", 500) + "\n\n";
    struct Case {
        std::string name, source;
    } cases[] = {
        {"one paragraph of *a", fill("*a")},
        {"paragraphs of *a", fill(paragraph)},
        {"paragraphs of [a](", fill(repeat("[a](", 250) + "\n\n")},
        {"quotes", fill("\"")},
        {"list items", fill("- a\n")},
        {"nested list items", fill(repeat("- ", 200) + "a\n")},
        {"quotes in quotes", fill(repeat("> ", 200) + "a\n\n")},
        {"addresses", fill("a@b.c\n\n")},
        {"table rows", "|a|b|\n|-|-|\n" + fill("|x|y|\n")},
    };
    for (const auto& c : cases) {
        Arena arena;
        Document doc(c.source, CMARK_OPT_UNSAFE, &arena, Context::Background(), budget);
        EXPECT_EQ(doc.End(), ParseEnd::tooCostly) << c.name;
        EXPECT_EQ(doc.Root(), nullptr) << c.name;
        EXPECT_LE(static_cast<int64_t>(arena.Bytes()), budget + slack) << c.name;
    }
    Arena arena;
    Document whole(paragraph, CMARK_OPT_UNSAFE, &arena, Context::Background(), budget);
    EXPECT_EQ(whole.End(), ParseEnd::complete);
    EXPECT_NE(whole.Root(), nullptr);
}

// A document that would take more than a render may shows as its text under a notice; a long
// release log of the usual kind renders in full.
TEST(Bounds, CostlyDocumentsShowAsTextUnderANotice) {
    const std::string costly = "\n# Title\n\n" + repeat("*a", 1 << 20) + "\n\n<b>\"x\" & y</b>\n";
    const std::string html = render(costly);
    const std::string notice =
        "<p><em>This document is too large to render, so it is shown as plain text.</em></p>\n";
    EXPECT_TRUE(html.starts_with(notice + "<pre>\n\n# Title\n\n*a*a")) << html.substr(0, 200);
    EXPECT_TRUE(html.ends_with("*a\n\n&lt;b&gt;&#34;x&#34; &amp; y&lt;/b&gt;\n</pre>"));
    EXPECT_EQ(testing::Count(html, "<"), testing::Count(notice, "<") + 2);
    EXPECT_EQ(Sanitize(html), html);

    std::string log;
    while (log.size() < (1 << 20)) {
        log +=
            "* [[`0a1b2c3d4e`](https://example.com/commit/0a1b2c3d4e)] - **fs**: keep the mode "
            "of copied files (Ann Author) [#41234](https://example.com/pull/41234)\n";
    }
    EXPECT_FALSE(render(log).starts_with(notice));
}

TEST(Bounds, LineContainerBound) {
    struct Case {
        std::string source;
        int bound;
    } cases[] = {
        {"a\n", 0},
        {"> - 1. x\n", 3},
        {"  >> - [ ] task\n", 3},
        {"--- rule\n1.5 ok\n-a\n", 0},
        {"text\n- - - -\n> a\n", 4},
        {repeat("- ", maxNesting + 1) + "a", maxNesting + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(lineContainerBound(c.source), c.bound) << c.source;
    // Such a line is never parsed: its containers would all be made at once.
    const std::string deep = repeat("1. ", 100000) + "a\n";
    Document doc(deep, CMARK_OPT_DEFAULT);
    EXPECT_EQ(doc.End(), ParseEnd::tooDeep);
    EXPECT_EQ(render(deep), html::Escape(deep));
}

// A render whose context has ended before it began fails with its error and keeps nothing; the
// next one renders.
TEST(Render, StopsWithItsContext) {
    Renderer renderer;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    const LinkContext context{"r", "main", ""};
    EXPECT_FALSE(renderer.Render(ctx, "~~a~~\n", "k", context));
    EXPECT_FALSE(renderer.Render(ctx, "~~a~~\n"));
    EXPECT_FALSE(renderer.RenderOnce(ctx, "k", context, [] { return std::string("~~a~~\n"); }));
    EXPECT_EQ(renderer.CacheLen() + renderer.TextCacheLen(), 0);
    auto html = renderer.Render(Context::Background(), "~~a~~\n", "k", context);
    ASSERT_TRUE(html);
    EXPECT_EQ(html->Str(), "<p><del>a</del></p>\n");
    EXPECT_EQ(renderer.CacheLen(), 1);
}

// A fenced block of nested brackets, which costs the tokeniser the square of its lines; `n`
// makes each document's text its own.
std::string costlyFence(int n, int lines = 5000) {
    return "```json\n" + std::to_string(n) + "\n" + vq::testing::Repeat("[[[[\n", lines) +
           "```\n\n";
}

// The processor time a thread has used: this thread's, or another's by its clock.
std::chrono::nanoseconds threadTime(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A document's fenced blocks share one highlighting budget: ten costly blocks cost about what
// one does, the later ones shown as escaped text. A render whose client leaves once it has
// begun runs to its end and is kept, so the next view costs nothing of it.
TEST(Fences, OneBudgetPerDocumentAndTheWorkKept) {
    constexpr auto budget = std::chrono::milliseconds(200);
    Renderer renderer(maxCachedTexts, textCacheBytes, budget);
    auto cost = [&](const std::string& source) {
        const auto start = threadTime();
        const std::string html = renderer.Render(source).Str();
        return std::pair{threadTime() - start, html};
    };
    const auto [one, oneHTML] = cost(costlyFence(1));
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += costlyFence(10 + i);
    const auto [tenCost, tenHTML] = cost(ten);
    EXPECT_GE(one, budget);
    EXPECT_LT(tenCost, 2 * one + budget / 2);
    EXPECT_TRUE(contains(tenHTML, R"(<pre><code class="language-json"><span class="ch-)"));
    EXPECT_TRUE(tenHTML.ends_with("<pre><code class=\"language-json\">19\n" +
                                  vq::testing::Repeat("[[[[\n", 5000) + "</code></pre>\n"));

    // The client leaves once the render has taken a quarter of its budget, whatever the load.
    const std::string source = costlyFence(2);
    auto [left, leave] = WithCancel(Context::Background());
    clockid_t renderClock{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &renderClock), 0);
    const auto began = threadTime();
    std::thread leaving([&, leave = leave] {
        while (threadTime(renderClock) - began < budget / 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        leave();
    });
    auto cut = renderer.Render(left, source);
    leaving.join();
    ASSERT_TRUE(cut);
    EXPECT_TRUE(contains(cut->Str(), R"(<span class="ch-)"));
    const auto [again, againHTML] = cost(source);
    EXPECT_EQ(againHTML, cut->Str());
    EXPECT_LT(again, budget / 4);
}

// One page's documents share its budget too: a document is highlighted only while the page has
// a document's budget left, and one rendered past that shows its code as text and is not kept;
// each view keeps what it highlighted, so later views go on where it stopped.
TEST(Fences, APagesDocumentsShareItsBudget) {
    constexpr auto budget = std::chrono::milliseconds(100);
    Renderer renderer(maxCachedTexts, textCacheBytes, budget);
    std::vector<std::string> documents;
    for (int i = 0; i < 4; ++i) documents.push_back(costlyFence(i) + "~~done~~\n");
    int views = 0;
    for (int kept = 0; kept < 4; ++views) {
        ASSERT_LT(views, 4) << "each view keeps one document at least";
        PageBudget page(2 * budget);
        for (const auto& document : documents) {
            const bool granted = page.Left() >= budget;
            auto html = renderer.Render(Context::Background(), document, {}, {}, &page);
            ASSERT_TRUE(html);
            EXPECT_TRUE(contains(html->Str(), "<del>done</del>"));
            EXPECT_TRUE(granted || !contains(html->Str(), "ch-")) << "a page past its budget";
        }
        EXPECT_GT(renderer.TextCacheLen(), kept);
        kept = renderer.TextCacheLen();
    }
    // A plain document is kept whatever its page has left.
    PageBudget spent(std::chrono::nanoseconds{});
    ASSERT_TRUE(renderer.Render(Context::Background(), "~~plain~~\n", {}, {}, &spent));
    EXPECT_EQ(renderer.TextCacheLen(), 5);
}

// Documents without raw HTML are sanitised in one pass, which holds only while what the
// Markdown writer makes parses back unchanged.
TEST(Render, WrittenHTMLIsAFixedPoint) {
    for (const std::string& source : std::vector<std::string>{
             "- a\n  | x | y |\n  |---|:-:|\n  | `|` | **b** |\n\n  > q\n  > # h\n",
             "> - [x] t\n>\n>   ```\n>   \n>   code\r\n>   ```\n",
             "[![i](a.png)](b) [www.c.example](d) <https://e.example> x@y.example\n",
             std::string("nul\0 byte\n\n***\n\n1. a\n   - b\n     ~~c~~\n", 30),
             "| a |\n|---|\n| <b> |\n",
         }) {
        const std::string html = render(source);
        EXPECT_EQ(Sanitize(html), html) << source;
    }
}

// Texts of the largest size a post may have fill many of the parsers' memory blocks, which
// a render reuses from the Markdown tree to the sanitiser's passes: each renders as its small
// pattern repeated and stands when sanitised again.
TEST(Render, LargeTextsRenderAsTheirPatternRepeated) {
    const int times = 12500;
    struct Case {
        std::string source, open, each, close;
    } cases[] = {
        {repeat("- [ ] a\n", times), "<ul>\n",
         R"(<li class="task-list-item"><input type="checkbox" class="task-list-item-checkbox" disabled="">a</li>)"
         "\n",
         "</ul>\n"},
        {"|a|b|\n|-|-|\n" + repeat("|x|y|\n", times),
         "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n",
         "<tr>\n<td>x</td>\n<td>y</td>\n</tr>\n", "</tbody>\n</table>\n"},
        // Raw HTML: the sanitiser parses its output again.
        {repeat("<b>x</b> y\n\n", times), "", "<p><b>x</b> y</p>\n", ""},
    };
    for (const auto& c : cases) {
        const std::string html = render(c.source);
        EXPECT_EQ(html, c.open + repeat(c.each, times) + c.close) << c.each;
        EXPECT_EQ(Sanitize(html), html) << c.each;
    }
}

TEST(Plaintext, Documents) {
    struct Case {
        std::string source, text;
    } cases[] = {
        {"", ""},
        {"# Title\n\nSome *emphasis* and **strong** text.\n",
         "Title\n\nSome emphasis and strong text."},
        {"3. three\n4. four\n", "3. three\n4. four"},
        {"0. zero\n1. one\n", "1. zero\n2. one"},
        {"1) a\n2) b\n", "1. a\n2. b"},
        {"- [x] done\n- [ ] open\n", "- [x] done\n- [ ] open"},
        {"- [x] done\n\n- [ ] open\n", "- done\n- open"},
        {"- a\n  - b\n  - c\n- d\n", "- a - b - c\n- d"},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n", "a | b\n1 | 2"},
        {"<div>\nblock\n</div>\n\ntext <b>bold</b> end\n", "text bold end"},
        {"`<b>`\n", "``"},
        {"![alt](i.png \"The title\") ![alt text](i.png) ![](i.png)\n",
         "[Image: The title] [Image: alt text] [Image]"},
        {"[text](https://a.example/) <https://b.example/>\n", "text https://b.example/"},
        {"a\n\n\n\n\nb\n", "a\n\nb"},
        {"> quoted\n> more\n\nafter\n", "> quoted\n> more\n\nafter"},
        {"---\n", "---"},
        {"```\ncode <x>\n```\n", "code"},
        {"line one  \nline two\n", "line one\nline two"},
        // Backslash escapes and character references stay as typed, wherever the text stands.
        {"\\*not emphasis\\* &amp; &copy;\n", "\\*not emphasis\\* &amp; &copy;"},
        {"Fixed &lt;br&gt; handling\n", "Fixed &lt;br&gt; handling"},
        {"> - a &#60;b&#x3E; *c &amp;* `&amp;`\r\n>   d \\[e\\]\n",
         "> - a &#60;b&#x3E; c &amp; `&amp;` d \\[e\\]"},
        {"| &lt;x&gt; | [l &amp; m](u) |\n|---|---|\n", "&lt;x&gt; | l &amp; m"},
        {"mail a&#64;b.example, https://x.example/?a=1&amp;b or www.y.example &amp; on\n"
         "https://x.example/?a&amp;\n",
         "mail a&#64;b.example, https://x.example/?a=1&amp;b or www.y.example &amp; on\n"
         "https://x.example/?a&amp;"},
        {"Setext &amp;\n===\n\n# ATX &lt; #\n", "Setext &amp;\n\nATX &lt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToPlaintext(c.source), c.text) << c.source;
}

}  // namespace
}  // namespace vq::markdown
