// Notices carried by redirects: the key file, the MAC and the reader that shows only what the
// server wrote.
#include "web/notices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "support/process.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

using testing::WebTest;

// Checks the life of a notice from the key on disk to the text shown on a page. LoadNoticeKey
// creates or reads the key, NoticeMAC signs a name and a text with it, WithNotice appends both to
// a redirect target, and readNotice gives the text back only if the MAC fits. noticeQuote bounds
// the input that a notice repeats. The key file is read back through cat, independently of the
// loader under test.
std::string readFile(const std::string& path) {
    auto read = vq::testing::RunProcess({"cat", path});
    return read.out;
}

TEST(NoticeKey, IsMadePrivateOnceAndKept) {
    vq::testing::TempDir dir;
    const std::string path = JoinPath({dir.Path(), kNoticeKeyFile});
    auto first = LoadNoticeKey(dir.Path());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->size(), 32u);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600);
    // The file holds the 32 raw bytes, with no encoding and no line break.
    EXPECT_EQ(readFile(path), *first);

    // A second load must return the stored key, or notices signed before a restart would no longer
    // verify.
    auto again = LoadNoticeKey(dir.Path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    vq::testing::TempDir other;
    auto elsewhere = LoadNoticeKey(other.Path());
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(*elsewhere, *first);

    // A file cut short (a crash while it was written) is no key: a whole one replaces it.
    vq::testing::WriteFile(path, "short");
    auto replaced = LoadNoticeKey(dir.Path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 32u);
    EXPECT_EQ(readFile(path), *replaced);
}

TEST(NoticeKey, FailsWhereTheDirectoryIsMissing) {
    vq::testing::TempDir dir;
    // The loader reports a failure and does not create the directory itself.
    EXPECT_FALSE(LoadNoticeKey(dir.Path() + "/missing"));
}

TEST(NoticeQuote, CutsLongInputBetweenCharacters) {
    EXPECT_EQ(noticeQuote("main"), "\"main\"");
    EXPECT_EQ(noticeQuote(""), "\"\"");
    // Exactly at the limit nothing is cut and no ellipsis appears; one byte more brings it, inside
    // the closing quote.
    const std::string full(kMaxNoticeQuoteBytes, 'a');
    EXPECT_EQ(noticeQuote(full), "\"" + full + "\"");
    EXPECT_EQ(noticeQuote(full + "b"), "\"" + full + "…\"");
    // "€" takes three bytes: one that would straddle the limit is left out whole.
    for (size_t before : {kMaxNoticeQuoteBytes - 1, kMaxNoticeQuoteBytes - 2}) {
        // With one or two bytes left, the three-byte character would end past the limit.
        const std::string head(before, 'a');
        EXPECT_EQ(noticeQuote(head + "€€"), "\"" + head + "…\"") << before;
    }
    // Three bytes are left, so the first "€" ends exactly at the limit and stays, and the second
    // is cut.
    const std::string fits(kMaxNoticeQuoteBytes - 3, 'a');
    EXPECT_EQ(noticeQuote(fits + "€€"), "\"" + fits + "€…\"");
    // Bytes that are no UTF-8 are cut all the same.
    const std::string noise(1000, '\x80');
    // These are continuation bytes throughout, so there is no character start to cut at. The 5
    // allows for two quotes and the three bytes of the ellipsis.
    EXPECT_LE(noticeQuote(noise).size(), kMaxNoticeQuoteBytes + 5);
}

TEST(NoticeMAC, CoversTheNameAndTheText) {
    const std::string key(32, 'k');
    const std::string mac = NoticeMAC(key, "error", "Invalid tag name.");
    EXPECT_EQ(mac.size(), 16u);
    // 16 lower-case hex digits need no escaping in a URL.
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(NoticeMAC(key, "error", "Invalid tag name."), mac);
    EXPECT_NE(NoticeMAC(key, "success", "Invalid tag name."), mac);
    EXPECT_NE(NoticeMAC(key, "error", "Invalid tag name!"), mac);
    EXPECT_NE(NoticeMAC(std::string(32, 'j'), "error", "Invalid tag name."), mac);
    // The name and the text are kept apart.
    EXPECT_NE(NoticeMAC(key, "errorx", ""), NoticeMAC(key, "error", "x"));
}

TEST_F(WebTest, NoticeShowsOnlyWhatTheServerSigned) {
    const std::string text = "Branch \"a&b\" created.";
    // The underscore is there because signed is a keyword.
    const std::string signed_ = WithNotice(server->NoticeKey, "/r/branches", "success", text);
    const std::string mac = NoticeMAC(server->NoticeKey, "success", text);
    const std::string escaped = http::queryEscape(text);
    struct Case {
        std::string target;
        std::string success;
        std::string error;
    };
    // Only the untouched target and the one with its parameters swapped show the text. A missing,
    // empty, altered or lengthened MAC, a changed text, and a MAC made for "success" but sent with
    // "error" all read as no notice.
    const std::vector<Case> cases = {
        {signed_, text, ""},
        {"/r/branches?success=" + escaped, "", ""},
        {"/r/branches?success=" + escaped + "&mac=", "", ""},
        {"/r/branches?success=" + escaped + "&mac=" + mac.substr(1) + "0", "", ""},
        {"/r/branches?success=" + escaped + "&mac=" + mac + "0", "", ""},
        {"/r/branches?success=" + escaped + "x&mac=" + mac, "", ""},
        {"/r/branches?error=" + escaped + "&mac=" + mac, "", ""},
        {"/r/branches?mac=" + mac + "&success=" + escaped, text, ""},
        {"/r/branches?success=&mac=" + mac, "", ""},
    };
    for (const auto& c : cases) {
        auto r = http::Request::Make("GET", c.target);
        // Every target is read under both names, so a notice must not turn up under the other one.
        EXPECT_EQ(server->readNotice(*r, "success"), c.success) << c.target;
        EXPECT_EQ(server->readNotice(*r, "error"), c.error) << c.target;
    }
    // A page with a query of its own keeps it.
    EXPECT_EQ(WithNotice(server->NoticeKey, "/r/ci?page=2", "error", "x"),
              "/r/ci?page=2&error=x&mac=" + NoticeMAC(server->NoticeKey, "error", "x"));
}

}  // namespace
}  // namespace vq::web
