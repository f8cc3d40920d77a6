// The picture route and the code theme route through the server's whole handler.
#include "avatar/avatar.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "highlight/code_theme.hpp"
#include "http/request.hpp"
#include "support/process.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

using testing::WebTest;

// Requests run in the test's own process: a request object goes straight into the router's handler
// and a recorder collects the answer, with no socket between.
class Routes : public WebTest {
protected:
    struct Answer {
        int status;
        http::Header header;
        std::string body;
    };

    // Headers are set on the request before the handler runs, and the answer is copied out of the
    // recorder, so it stays valid after both are gone.
    Answer get(const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto r = http::Request::Make("GET", target);
        for (const auto& [name, value] : headers) r->header.Set(name, value);
        http::ResponseRecorder w;
        handler(w, *r);
        return {w.code(), w.sentHeader(), w.body()};
    }

    // The base fixture is constructed before this member is initialised, so the server must be
    // ready by the end of that construction, not in SetUp.
    http::Handler handler = server->Router();
};

// The steps depend on each other: the file must be absent first, then made by a request, then
// outlive its account, then be removed.
TEST_F(Routes, AvatarsByVersionedAddress) {
    int64_t alice = createUser("alice");
    const std::string id = std::to_string(alice);
    const std::string file = avatar::Path(cfg.AvatarsDir(), alice);
    ASSERT_FALSE(std::filesystem::exists(file));

    // A missing file is made from the account's name on first request.
    auto first = get("/avatars/" + id + ".png?v=3");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header.Get("Content-Type"), "image/png");
    EXPECT_EQ(first.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
    // The conditional request below sends this value back, so an empty one would leave nothing to
    // compare.
    EXPECT_FALSE(first.header.Get("Last-Modified").empty());
    EXPECT_TRUE(first.body.starts_with("\x89PNG\r\n\x1a\n"));
    // The answer to the request that makes the picture is already byte for byte what was stored.
    EXPECT_EQ(first.body, vq::testing::ReadFile(file));

    // The ".png" ending is optional and a plus sign before the number is accepted. The "v" key
    // must be present, but its value may be empty or missing.
    for (const std::string& target : {"/avatars/" + id + "?v=3", "/avatars/" + id + ".png?v=",
                                      "/avatars/" + id + "?v", "/avatars/+" + id + "?v=1"}) {
        auto same = get(target);
        EXPECT_EQ(same.status, 200) << target;
        EXPECT_EQ(same.body, first.body) << target;
    }

    auto notModified = get("/avatars/" + id + ".png?v=3",
                           {{"If-Modified-Since", first.header.Get("Last-Modified")}});
    EXPECT_EQ(notModified.status, 304);
    // Both ends of a byte range count, so 0-3 is four bytes: 0x89 and the letters PNG.
    auto range = get("/avatars/" + id + ".png?v=3", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "\x89PNG");

    // A stored file is sent without asking for the account, so it outlives the account.
    ASSERT_TRUE(db->DeleteUser(ctx, alice));
    EXPECT_EQ(get("/avatars/" + id + ".png?v=3").status, 200);
    // With the file gone the next request has to look for the account again, and the account is
    // already deleted.
    std::filesystem::remove(file);

    // The bad addresses fail for different reasons: no "v" key, an empty or non-numeric id, a
    // doubled ending, an unknown id, and a number too large for 64 bits.
    for (const std::string& target : std::vector<std::string>{
             "/avatars/" + id + ".png?v=3", "/avatars/" + id + ".png", "/avatars/" + id + "?w=1",
             "/avatars/.png?v=1", "/avatars/abc?v=1", "/avatars/7.png.png?v=1",
             "/avatars/99999?v=1", "/avatars/99999999999999999999?v=1"}) {
        auto missing = get(target);
        EXPECT_EQ(missing.status, 404) << target;
        EXPECT_EQ(missing.body, "Not found\n") << target;
        EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8") << target;
        // A 404 must not carry the picture's year-long cache header, or a client could go on
        // showing the absence after a picture exists.
        EXPECT_EQ(missing.header.Get("Cache-Control"), "") << target;
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "no picture is made for a deleted account";
}

TEST_F(Routes, AvatarRegenerationFailureIs404) {
    // The account exists, so the 404 below comes from the failed write and not from an unknown id.
    int64_t bob = createUser("bob");
    // The picture directory cannot be made: a file stands where it should be.
    std::filesystem::remove_all(cfg.AvatarsDir());
    // A regular file at the directory's path makes creating the directory fail whatever rights the
    // test runs with.
    vq::testing::WriteFile(cfg.AvatarsDir(), "not a directory");
    auto answer = get("/avatars/" + std::to_string(bob) + ".png?v=1");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not found\n");
}

// The "v" value is not checked against the content: with no query, or with a made-up one, the same
// sheet and the same long cache life come back.
TEST_F(Routes, CodeThemeWhateverTheQuery) {
    for (const char* target : {"/assets/code-theme.css", "/assets/code-theme.css?v=deadbeef"}) {
        auto theme = get(target);
        EXPECT_EQ(theme.status, 200) << target;
        EXPECT_EQ(theme.header.Get("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(theme.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(theme.body, highlight::CodeThemeCSS());
    }
}

}  // namespace
}  // namespace vq::web
