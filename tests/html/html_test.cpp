#include "html/html.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vq::html {
namespace {

// Strings that try to leave a text run or a quoted attribute value, or smuggle in markup.
const std::string hostile[] = {
    "<script>alert(1)</script>",    "\" onmouseover=\"alert(1)",  "' onfocus='alert(1)",
    "</title><script>x()</script>", "a & b &amp; &#60; &lt;",     "><img src=x onerror=alert(1)>",
    "javascript:alert(\"x\")",      "<!-- --> <![CDATA[ ]]>",     "\"'<>&\"'<>&",
    std::string("nul\0<byte>", 10), "caf\xc3\xa9 <\xe2\x82\xac>",
};

// Undoes the five references the escaper writes, so a round trip shows nothing was lost.
std::string unescape(std::string_view s) {
    static const std::pair<std::string_view, char> refs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool matched = false;
        for (const auto& [ref, c] : refs) {
            if (s.substr(i).starts_with(ref)) {
                out += c;
                i += ref.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += s[i++];
    }
    return out;
}

TEST(Escape, FiveCharactersBecomeReferences) {
    EXPECT_EQ(Escape(R"(<a href="x">'T' & more</a>)"),
              "&lt;a href=&#34;x&#34;&gt;&#39;T&#39; &amp; more&lt;/a&gt;");
    EXPECT_EQ(Escape("plain text, 100%"), "plain text, 100%");
    EXPECT_EQ(Escape(""), "");
}

TEST(Builder, HostileTextAndAttributesStayInside) {
    for (const std::string& evil : hostile) {
        Builder b;
        b.Open("p", {{"title", evil}, {"data-x", evil}}).Text(evil).Close();
        b.Element("span", {{"class", evil}}, evil);
        std::string out = b.Take();
        std::string e = Escape(evil);
        EXPECT_EQ(out, "<p title=\"" + e + "\" data-x=\"" + e + "\">" + e + "</p><span class=\"" +
                           e + "\">" + e + "</span>")
            << evil;
        // The escaped form holds no character that could end a value or start a tag, and
        // reads back as the original as a page shows it (a NUL as U+FFFD).
        EXPECT_EQ(e.find_first_of("<>\"'"), std::string::npos) << evil;
        EXPECT_EQ(unescape(e), DisplayText(evil));
    }
}

// Whatever bytes a text brings, the page is the UTF-8 it says it is: each byte outside
// well-formed UTF-8, and each NUL, reads as U+FFFD in text and attributes alike; a name also
// loses its control characters, which would not show on its one line.
TEST(Builder, TextsAndNamesAreWellFormedUTF8) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, text, name;
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), "a" + fffd + "b", "a" + fffd + "b"},
        {"caf\xe9.txt", "caf" + fffd + ".txt", "caf" + fffd + ".txt"},
        {"cut \xe2\x82", "cut " + fffd + fffd, "cut " + fffd + fffd},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "overlong " + fffd + fffd + ", surrogate " + fffd + fffd + fffd,
         "overlong " + fffd + fffd + ", surrogate " + fffd + fffd + fffd},
        {"tab\tline\r\nend\x01\x1b[0m\x7f<", "tab\tline\r\nend\x01\x1b[0m\x7f&lt;",
         "tab" + fffd + "line" + fffd + fffd + "end" + fffd + fffd + "[0m" + fffd + "&lt;"},
    };
    for (const auto& c : cases) {
        Builder b;
        b.Element("p", {{"title", c.in}}, c.in);
        b.Element("a", {{"title", Name{c.in}}}, Name{c.in});
        b.Text(Name{c.in});
        EXPECT_EQ(b.Take(), "<p title=\"" + c.text + "\">" + c.text + "</p><a title=\"" + c.name +
                                "\">" + c.name + "</a>" + c.name)
            << Quote(c.in);
        EXPECT_EQ(Escape(c.in), c.text) << Quote(c.in);
    }
}

TEST(Builder, VoidElementsHaveNoClosingTag) {
    Builder b;
    {
        auto head = b.Scoped("head");
        b.Open("meta", {{"charset", "UTF-8"}});
        b.Open("link", {{"rel", "icon"}, {"href", "/assets/favicon.svg"}});
        b.Element("img", {{"src", "a.png"}, {"alt", ""}});
        b.Open("source", {{"srcset", "/a.png"}});
        b.Open("br");
        b.Element("title", "T");
    }
    EXPECT_EQ(b.Take(),
              "<head><meta charset=\"UTF-8\"><link rel=\"icon\" href=\"/assets/favicon.svg\">"
              "<img src=\"a.png\" alt=\"\"><source srcset=\"/a.png\"><br><title>T</title></head>");
}

// A parser drops one line feed after <textarea>, so a text starting with one would lose it
// unless the builder writes its own there, however the element is opened.
TEST(Builder, TextareaStartTagIsFollowedByALineFeed) {
    for (std::string_view text : {"", "a", "\nafter a blank", "\n\n"}) {
        Builder b;
        b.Element("textarea", {{"name", "body"}}, text);
        b.Open("textarea");
        b.Text(text).Close();
        const std::string want = "<textarea>\n" + std::string(text) + "</textarea>";
        EXPECT_EQ(b.Take(), "<textarea name=\"body\">\n" + std::string(text) + "</textarea>" + want);
    }
}

TEST(Builder, BooleanAttributesByNameAlone) {
    Builder b;
    b.Element("script", {{"src", "/assets/app.js"}, {"defer", true}});
    b.Element("input", {{"type", "checkbox"}, {"checked", false}, {"disabled", true}});
    // An attribute HTML defines as boolean is written by name even when given a text.
    b.Element("details", {{"open", "no"}, {"class", "x"}});
    b.Element("img", {{"width", 24}, {"height", int64_t{-3}}});
    EXPECT_EQ(b.Take(),
              "<script src=\"/assets/app.js\" defer></script>"
              "<input type=\"checkbox\" disabled>"
              "<details open class=\"x\"></details>"
              "<img width=\"24\" height=\"-3\">");
}

TEST(Builder, TrustedMarkupIsTheOnlyUnescapedPath) {
    Builder b;
    b.Open("div", {{"class", "markdown-body"}});
    b.Trusted(TrustedHTML("<p>done <em>already</em></p>"));
    b.Text("<em>not this</em>");
    b.Text(42);
    EXPECT_EQ(b.Take(),
              "<div class=\"markdown-body\"><p>done <em>already</em></p>"
              "&lt;em&gt;not this&lt;/em&gt;42</div>");
}

TEST(Builder, ScopesAndTakeCloseWhatIsOpen) {
    Builder b;
    {
        auto outer = b.Scoped("ul");
        for (int i = 1; i <= 2; ++i) {
            auto item = b.Scoped("li");
            b.Open("b").Text(i);  // left open on purpose: the scope closes it
        }
        EXPECT_EQ(b.Depth(), 1u);
    }
    b.Close();  // nothing open: no stray tag
    b.Open("section").Open("p");
    EXPECT_EQ(b.Take(), "<ul><li><b>1</b></li><li><b>2</b></li></ul><section><p></p></section>");
    EXPECT_EQ(b.Str(), "");
}

TEST(Builder, ContentCallbacksWriteIntoTheSameBuffer) {
    Builder b;
    Content content = [](Builder& inner) { inner.Element("p", "inside"); };
    b.Open("main").Add(content).Add(Content{}).Close();
    EXPECT_EQ(b.Take(), "<main><p>inside</p></main>");
}

}  // namespace
}  // namespace vq::html
