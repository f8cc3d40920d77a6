/*
 * Checks how stored values become the text and headers people see: dates, download names, sizes,
 * label colours, account names and page numbers. The tests are mostly tables of an input beside
 * the exact text wanted, walked by one loop that prints the input of a failing row. Bad input is
 * part of the contract: the helpers answer with a fallback, the input itself or false. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "util/format.hpp"

namespace vq::util {
namespace {

// An offset is applied before the day is taken, so 23:30 at -0200 becomes 01:30 on the next day.
// Fractions are dropped, and the weekday is not compared with the date: 5 March 2024 was a
// Tuesday, yet "Sun" passes. Text that does not parse comes back unchanged from both functions, as
// with 30 February, hour 24, a "T" form without a zone, or a trailing newline.
TEST(Format, Dates) {
    struct Case {
        std::string in, date, dateTime;
    } cases[] = {
        {"2024-01-31T23:30:00.000Z", "2024-01-31", "2024-01-31 23:30:00 UTC"},
        {"2024-01-31 23:30:00 -0200", "2024-02-01", "2024-02-01 01:30:00 UTC"},
        {"2024-03-05 07:08:09", "2024-03-05", "2024-03-05 07:08:09 UTC"},
        {"2024-03-05T07:08:09+02:00", "2024-03-05", "2024-03-05 05:08:09 UTC"},
        {"2024-03-05T07:08:09.123456789123Z", "2024-03-05", "2024-03-05 07:08:09 UTC"},
        {"2024-03-05 07:08:09,5 +0000", "2024-03-05", "2024-03-05 07:08:09 UTC"},
        {"tue, 5 mar 2024 07:08:09 +0100", "2024-03-05", "2024-03-05 06:08:09 UTC"},
        {"Sun, 05 Mar 2024 00:30:00 +0100", "2024-03-04", "2024-03-04 23:30:00 UTC"},
        {"yesterday", "yesterday", "yesterday"},
        {"", "", ""},
        {"2024-02-30 00:00:00", "2024-02-30 00:00:00", "2024-02-30 00:00:00"},
        {"2024-03-05T07:08:09", "2024-03-05T07:08:09", "2024-03-05T07:08:09"},
        {"2024-03-05T24:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T24:00:00Z"},
        {"2024-03-05 07:08:09\n", "2024-03-05 07:08:09\n", "2024-03-05 07:08:09\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDate(c.in), c.date) << c.in;
        EXPECT_EQ(FormatDateTime(c.in), c.dateTime) << c.in;
    }
    // A datetime('now') text sorts before an ISO text of the same second.
    EXPECT_LT(std::string("2024-03-05 07:08:09"), std::string("2024-03-05T07:08:09.000Z"));
}

// Only the part after the last slash or backslash is kept, then written twice. The quoted form
// turns a quote into an underscore, while the encoded form keeps it as %22. CR, LF and 0x7F become
// underscores in both, so a name cannot start a new header line. A byte outside UTF-8 becomes
// U+FFFD, and an empty name gives "file" in the quoted form only.
TEST(Format, ContentDisposition) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"dir\\a b(1).txt", R"(attachment; filename="a b(1).txt"; filename*=UTF-8''a%20b(1).txt)"},
        {"x/say \"hi\".txt", R"(attachment; filename="say _hi_.txt"; filename*=UTF-8''say%20%22hi%22.txt)"},
        {"dir/", R"(attachment; filename="file"; filename*=UTF-8'')"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {"a\r\nb\x7f", R"(attachment; filename="a__b_"; filename*=UTF-8''a__b_)"},
        {"bad\xff.bin", "attachment; filename=\"bad\xef\xbf\xbd.bin\"; filename*=UTF-8''bad%EF%BF%BD.bin"},
        {"1+1=2!*'.txt", R"(attachment; filename="1+1=2!*'.txt"; filename*=UTF-8''1%2B1%3D2!*%27.txt)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentDisposition("attachment", c.name), c.want) << c.name;
}

// The unit is chosen before rounding, so 1048575 stays in KB and prints as 1024.0. Exact halves go
// to the even digit: 1280 is 1.25 KB and prints 1.2, 1792 is 1.75 KB and prints 1.8. MB is the
// largest unit, and a negative count stays in bytes.
TEST(Format, Bytes) {
    struct Case {
        int64_t n;
        std::string want;
    } cases[] = {
        {0, "0 B"},          {1023, "1023 B"},        {-5, "-5 B"},
        {1024, "1.0 KB"},    {1280, "1.2 KB"},        {1536, "1.5 KB"},
        {1792, "1.8 KB"},    {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
        {int64_t{5} << 30, "5120.0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// The text of higher contrast, which reads at 4.58:1 or more on any fill: white read 4.0:1 on
// pure red and 3.2:1 on #2da44e, where black reads 5.3:1 and 6.5:1; #757575 and #767676 lie
// either side of the grey where both read 4.58:1.
TEST(Format, LabelTextColor) {
    // The "#" is optional, and unreadable text gives white. Three digits are not widened to six: a
    // white fill would need black text, yet "#fff" answers white.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"#808080", "#000000"},   {"808080", "#000000"},   {"", "#ffffff"},
        {"#", "#ffffff"},         {"zzz", "#ffffff"},      {"#fff", "#ffffff"},
        {"#FFFF00", "#000000"},   {"+fff", "#ffffff"},     {"0x00ff00", "#ffffff"},
        {"1ffffffff", "#ffffff"}, {"ffffffff", "#000000"}, {"#ff0000", "#000000"},
        {"#2da44e", "#000000"},   {"#0000ff", "#ffffff"},  {"#757575", "#ffffff"},
        {"#767676", "#000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(LabelTextColor(c.in), c.want) << c.in;
}

TEST(Format, Validation) {
    EXPECT_TRUE(ValidUsername("Ada_Lovelace-1"));
    // The trailing newline is its own case because a pattern ending in "$" can match just before a
    // final newline in some regex engines.
    for (const char* bad : {"", "a b", "ad\xc3\xa9", "a/b", "a\n"}) EXPECT_FALSE(ValidUsername(bad)) << bad;

    for (const char* good : {"", "team/app", "a.b-c_d/x1", "app"}) EXPECT_TRUE(ValidImagePath(good)) << good;
    // Separators need a letter or digit on both sides, capitals are refused, and "tags" and
    // "blobs" are refused as segments although their letters are legal.
    for (const char* bad : {"Team/app", "a//b", "/a", "a/", "a/tags", "blobs", "a..b", "a-", "a\n"}) {
        EXPECT_FALSE(ValidImagePath(bad)) << bad;
    }
    for (const char* good : {"1.0", "_x", "latest", "v1.2.3-rc_1"}) EXPECT_TRUE(ValidImageTag(good)) << good;
    for (const char* bad : {".x", "-x", "", "a b", "x\n"}) EXPECT_FALSE(ValidImageTag(bad)) << bad;
    // 128 characters is the longest tag taken; the next line pins the first length refused.
    EXPECT_TRUE(ValidImageTag(std::string(128, 'a')));
    EXPECT_FALSE(ValidImageTag(std::string(129, 'a')));
}

TEST(Format, NamesAndPages) {
    config::Config cfg;
    cfg.OwnerDisplayName = "Ada";
    // An empty name stands for an account that is gone. The owner's display name replaces exactly
    // "admin", so "Admin" is shown as it is.
    EXPECT_EQ(DisplayName(cfg, ""), "[Deleted user]");
    EXPECT_EQ(DisplayName(cfg, "admin"), "Ada");
    EXPECT_EQ(DisplayName(cfg, "Admin"), "Admin");

    // The whole text must be a positive number that fits 64 bits; otherwise the answer is page 1,
    // never an error.
    for (auto [in, want] : std::initializer_list<std::pair<const char*, int64_t>>{
             {"3", 3}, {"+3", 3}, {"3a", 1}, {"", 1}, {"0", 1}, {"-2", 1}, {"99999999999999999999", 1}}) {
        EXPECT_EQ(ParsePage(in), want) << in;
    }

    // The page count rounds up and is at least 1, and the page is clamped into that range before
    // the offset is taken. For 41 rows at 20 a page there are 3 pages, so page 9 becomes 3 and the
    // offset is (3 - 1) * 20 = 40.
    struct Case {
        int64_t total, page, size;
        PageInfo want;
    } cases[] = {
        {0, 1, 20, {1, 1, 0}},  {41, 9, 20, {3, 3, 40}}, {41, 0, 20, {1, 3, 0}},
        {40, 2, 20, {2, 2, 20}}, {40, -5, 20, {1, 2, 0}}, {61, 3, 30, {3, 3, 60}},
    };
    for (const auto& c : cases) {
        auto got = Paginate(c.total, c.page, c.size);
        EXPECT_EQ(got.Page, c.want.Page) << c.total << "/" << c.page;
        EXPECT_EQ(got.Pages, c.want.Pages) << c.total << "/" << c.page;
        EXPECT_EQ(got.Offset, c.want.Offset) << c.total << "/" << c.page;
    }
}

}  // namespace
}  // namespace vq::util
