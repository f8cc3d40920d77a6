/*
 * Pins down the text helpers by tables of inputs and expected results: quoting, case folding,
 * number parsing, path cleaning, trimming, UTF-8 checks, the rule for stored text, glob matching
 * and base64. The tests share no state; each loops over its own cases and names the failing input
 * in the message. Many rows sit on an edge, such as a truncated sequence or a value one past a
 * limit, so a change in a helper shows up as a particular row.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace vq {
namespace {

TEST(Quote, EscapesLikeTheQVerb) {
    // The expected texts are mostly raw literals, so a backslash in them is a character of the
    // output. The input with a NUL is given its length, 5, since a plain literal would end at the
    // NUL.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"abc", R"("abc")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
        {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format character)
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xff\xfe", R"("\xff\xfe")"},            // invalid UTF-8, byte by byte
        {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
        {" 12", R"(" 12")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EqualFold, SimpleCaseFolding) {
    // Simple folding maps one code point to one, so "ß" cannot equal the two letters "SS", while
    // σ, ς and Σ all meet. Byte lengths cannot settle the answer early: the Kelvin sign takes
    // three bytes and still equals the one-byte K.
    struct Case {
        std::string_view a, b;
        bool want;
    } cases[] = {
        {"Repo", "rEPO", true},   {"straße", "STRASSE", false},  // full folding only
        {"Ärger", "ärger", true}, {"K", "\u212A", true},         // the Kelvin sign folds to k
        {"σ", "Σ", true},         {"ς", "Σ", true},
        {"a", "ab", false},       {"", "", true},
        {"\xff", "\xfe", true},  // both invalid: U+FFFD
        {"\xff", "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ParseInt64, StrictDecimal) {
    // The whole text must be one optional sign and decimal digits; blanks, separators and prefixes
    // give nullopt, and leading zeros do not mean octal. The negative side reaches one further
    // than the positive, so a parser that reads the magnitude into an int64_t and then negates it
    // would lose INT64_MIN.
    struct Case {
        std::string in;
        std::optional<int64_t> want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
        {"--1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

TEST(CleanPath, LexicalRules) {
    // A ".." removes the element before it, is dropped at the root, and stays in a relative path
    // that has nothing left to remove. In "a/../../b" the first ".." cancels "a" and the second
    // stays, which gives "../b".
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"a/b/../c", "a/c"},
        {"/../x", "/x"},
        {"../../x", "../../x"},
        {"a//b/./c/", "a/b/c"},
        {"a/..", "."},
        {"/a/b/../../..", "/"},
        {"./a", "a"},
        {"a/../../b", "../b"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(JoinPath({"/data", "ci", "artifacts"}), "/data/ci/artifacts");
    // The empty element adds no slash of its own, and the one that ends "/data/" is not doubled.
    EXPECT_EQ(JoinPath({"/data/", "", "x"}), "/data/x");
}

TEST(BasePath, LastElement) {
    // Trailing slashes are ignored before the last element is taken, so "/ci/build/dist/" gives
    // "dist"; a path of slashes alone gives "/", and an empty one ".".
    for (auto [in, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"", "."},
             {"/", "/"},
             {"///", "/"},
             {"/ci/build/dist/", "dist"},
             {"a", "a"},
             {"a/b", "b"}}) {
        EXPECT_EQ(BasePath(in), want) << in;
    }
}

TEST(TrimUnicodeSpace, TrimsEveryKindOfBlankAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n ", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u3000name\u2009\u0085", "name"},
        {"\u200bname", "\u200bname"},  // a zero-width space is not white space
        {"\xff name ", "\xff name"},   // invalid UTF-8 stops the trimming
        {" name\xe2\x80", "name\xe2\x80"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vq::TrimUnicodeSpace(in), want) << vq::Quote(in);
    }
}

TEST(ValidUTF8, RefusesEveryMalformedSequence) {
    // A NUL is valid UTF-8, so it passes here; DisplayText and CheckText below deal with it by
    // their own rules.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"caf\u00e9 \u3000 \U0001F600", true},
        {std::string("nul\0byte", 8), true},
        {"bad\xff\xfe", false},
        {"\xc3", false},              // truncated at the end
        {"\xc3(", false},             // truncated before ASCII
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},              // a stray continuation byte
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vq::ValidUTF8(in), want) << vq::Quote(in);
    }
}

TEST(DisplayText, EachNULAndEachByteOutsideUTF8BecomesAReplacement) {
    const std::string r = "\uFFFD";
    // The replacement is per byte, not per broken sequence: the surrogate "\xed\xa0\x80" becomes
    // three of them. Decoding picks up again at the very next byte, so the euro sign after a stray
    // "\x80" comes through whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"caf\u00e9 \u3000 \U0001F600", "caf\u00e9 \u3000 \U0001F600"},
        {std::string("nul\0byte\0", 9), "nul" + r + "byte" + r},
        {"bad\xff\xfe", "bad" + r + r},
        {"\xc3", r},
        {"\xc3(", r + "("},
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80x", r + r + r + "x"},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\x80\xe2\x82\xac", r + "\u20ac"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vq::DisplayText(in), want) << vq::Quote(in);
    }
}

// The shape decides what happens to blanks and line breaks. `line` trims both ends and refuses a
// break left inside; `lines` keeps the blanks at the ends and turns CR LF and a lone CR into LF;
// `trimmedLines` does both the turning and the trimming. A tab is allowed in all that the table
// tries it with.
TEST(CheckText, OneRuleForEveryStoredText) {
    using enum TextShape;
    using enum TextFault;
    const std::string blanks = "\u3000\u00a0";
    struct Case {
        // Some inputs are split into two literals because a hex escape takes every hex digit that
        // follows: "\x1fb" would be read as one escape, not as a control character and a "b".
        std::string sent;
        TextShape shape;
        // "  abc  " is 7 bytes, so it passes at 7 and fails at 6 though only 3 would be kept.
        // "a\r\nb\r\n" is 6 bytes as sent but counts as 4.
        size_t maxBytes;
        std::string want;
        TextFault fault;
    } cases[] = {
        {blanks + "title\tx" + blanks, line, 100, "title\tx", none},
        {blanks, line, 100, "", none},
        {" \n name \r\n", line, 100, "name", none},
        {"a\nb", line, 100, "", control},
        {"a\rb", line, 100, "", control},
        {std::string("a\0b", 3), line, 100, "", control},
        {"a\x1f"
         "b",
         line, 100, "", control},
        {"\xff"
         "bad",
         line, 100, "", notUTF8},
        {"\xe3\x80", line, 100, "", notUTF8},
        {"a\x7f\u0085b", line, 100, "a\x7f\u0085b", none},  // DEL and C1 a browser keeps
        {"a\r\nb\rc\n\td\r", lines, 100, "a\nb\nc\n\td\n", none},
        {"\r\n body \r\n", lines, 100, "\n body \n", none},
        {"\r\n body \r\n", trimmedLines, 100, "body", none},
        {blanks + "\n" + blanks, trimmedLines, 100, "", none},
        {std::string("a\n\0", 3), lines, 100, "", control},
        {"a\x0c"
         "b",
         trimmedLines, 100, "", control},
        // The bound counts bytes before trimming, a CR LF as one.
        {"  abc  ", line, 7, "abc", none},
        {"  abc  ", line, 6, "", tooLong},
        {"a\r\nb\r\n", lines, 4, "a\nb\n", none},
        {"a\r\nb\r\nc", lines, 4, "", tooLong},
    };
    for (const auto& c : cases) {
        auto checked = CheckText(c.sent, c.shape, c.maxBytes);
        EXPECT_EQ(checked.fault, c.fault) << Quote(c.sent);
        // For a refused text only the fault is compared; the empty `want` in those rows says
        // nothing about the returned text.
        if (c.fault == none) {
            EXPECT_EQ(checked.text, c.want) << Quote(c.sent);
        }
    }
}

TEST(MatchGlob, ShellPatternsOnWholeNames) {
    struct Case {
        std::string_view pattern, name;
        bool want;
    } cases[] = {
        {"main", "main", true},
        {"main", "mainline", false},
        {"release/*", "release/1.0", true},
        {"release/*", "release/1.0/fix", false},
        {"release/*", "release/", true},
        {"*", "feature/x", false},
        {"*", "main", true},
        {"*/x", "feature/x", true},
        {"a*b*c", "abxbc", true},
        {"a*b", "a/b", false},
        {"v?.?", "v1.2", true},
        {"?", "/", false},
        {"?", "é", true},
        {"[a-c]x", "bx", true},
        {"[^a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[\\]]", "]", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"[]a]", "a", false},  // malformed: an empty class
        {"[a-", "a", false},
        {"a\\", "a", false},
        {"x[", "y", false},  // malformed even after a mismatch
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchGlob(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
    }
}

TEST(Base64, RoundTripsEveryForm) {
    using base64::Alphabet;
    using base64::Padding;
    std::string data = "\xfb\xff\x00\x01 any carnal pleasure";
    data[2] = '\0';
    for (auto a : {Alphabet::Standard, Alphabet::Url}) {
        for (auto p : {Padding::Padded, Padding::Raw}) {
            for (size_t n = 0; n <= data.size(); ++n) {
                // Text is decoded with the same alphabet and padding it was encoded with; the next
                // test shows that a mismatch is refused.
                auto text = base64::Encode(data.substr(0, n), a, p);
                EXPECT_EQ(base64::Decode(text, a, p), data.substr(0, n)) << text;
            }
        }
    }
    // The bits of fb ff split into 62, 63 and, filled up with two zero bits, 60: "+", "/" and "8".
    // The URL alphabet differs only in the first two, "-" and "_".
    EXPECT_EQ(base64::Encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64::RawUrlEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64::Encode("f"), "Zg==");
}

TEST(Base64, DecodingIsStrict) {
    using base64::Alphabet;
    using base64::Padding;
    // Strictness keeps one accepted text for each value in a given form. "f" is "Zg=="; "Zh==" has
    // the same leading eight bits, but the four left over are 0001 instead of zero, so a lenient
    // decoder would take both as "f".
    struct Case {
        std::string in;
        Alphabet a;
        Padding p;
    } rejected[] = {
        {"Zg=", Alphabet::Standard, Padding::Padded},     // short padding
        {"Zg", Alphabet::Standard, Padding::Padded},      // missing padding
        {"Zg==", Alphabet::Standard, Padding::Raw},       // padding in raw form
        {"Zh==", Alphabet::Standard, Padding::Padded},    // non-zero trailing bits
        {"Zm9v\n", Alphabet::Standard, Padding::Padded},  // line break
        {"-_8=", Alphabet::Standard, Padding::Padded},    // URL alphabet in standard
        {"+/8", Alphabet::Url, Padding::Raw},             // standard alphabet in URL
        {"Z", Alphabet::Standard, Padding::Raw},          // impossible length
        {"Zg===", Alphabet::Standard, Padding::Padded},
        {"=Zg=", Alphabet::Standard, Padding::Padded},
    };
    for (const auto& c : rejected) EXPECT_FALSE(base64::Decode(c.in, c.a, c.p)) << c.in;
}

}  // namespace
}  // namespace vq
