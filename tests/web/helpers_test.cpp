// The request helpers: the repository access guards on a real database and data directory,
// the length guard, the leading-number parse, the uniqueness test and page rendering.
#include "web/helpers.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "base/log.hpp"
#include "http/request.hpp"
#include "web/fixture.hpp"
#include "web/views/layout.hpp"

namespace vq::web {
namespace {

using testing::WebTest;

// Checks the helpers that request handlers share, most of them by calling a helper on a recorded
// response and comparing status, headers and body. The fixture adds four repository rows, public
// and private, each with and without a directory, and signs in two users while it is being
// constructed. guard runs one access guard inside a session and returns the repository handed on
// together with what was written. Only the access and uniqueness tests need that database; the
// others stand alone. The access test closes the database as its last step, since the guards
// cannot answer normally after that.
class Repos : public WebTest {
protected:
    void SetUp() override {
        for (auto [name, isPrivate, onDisk] : {std::tuple{"pub", false, true},
                                               {"priv", true, true},
                                               {"gone", false, false},
                                               {"gone-priv", true, false}}) {
            auto repo = db->CreateRepo(ctx, name, std::nullopt, isPrivate, "main", db::NowISO());
            ASSERT_TRUE(repo) << repo.error().Message();
            // An empty directory is enough: the guards are asked whether it is there, not whether
            // it holds a repository.
            if (onDisk) std::filesystem::create_directories(git->RepoPath(name));
        }
    }

    struct Outcome {
        std::optional<std::string> name;  // the repository handed on, or none
        // Stays 200 when the guard hands the repository on, since it then writes nothing itself.
        int status;
        std::string body;
    };

    // Any who other than admin or user, such as anonymous, leaves the token empty, and the request
    // goes out without a cookie.
    Outcome guard(bool admin, const std::string& who, const std::string& repo) {
        std::string token;
        if (who == "admin") token = adminToken;
        if (who == "user") token = userToken;
        auto r = http::Request::Make("GET", "/" + repo + "/issues");
        // No router runs here, so the path parameter it would have filled in is set by hand.
        r->SetParam("repo", repo);
        if (!token.empty()) r->header.Set("Cookie", "session=" + token);
        http::ResponseRecorder w;
        std::optional<db::Repo> found;
        withSession(w, *r, [&](http::ResponseWriter& out, http::Request& req) {
            // The result is kept outside the callback so it can be returned along with the
            // recorded response.
            found = admin ? server->adminRepo(out, req) : server->visibleRepo(out, req);
        });
        return {found ? std::optional(found->Name) : std::nullopt, w.code(), w.body()};
    }

    // These initialisers run before SetUp, in the order declared, so admin is created ahead of
    // alice and both exist before the repositories do.
    std::string adminToken = signIn(createUser("admin"));
    std::string userToken = signIn(createUser("alice"));
};

TEST_F(Repos, AccessGuards) {
    const std::string missing = "Not found\n";
    const std::string gone = "Repository directory is missing on disk\n";
    // The visibility rule comes before the look at the disk: for gone-priv the administrator is
    // told the directory is missing, while alice gets the plain answer for an unknown name. Names
    // are matched by case, so PUB is not pub.
    struct Case {
        bool adminRoute;
        std::string who;
        std::string repo;
        bool found;
        int status;
        std::string body;
    } cases[] = {
        {false, "anonymous", "pub", true, 200, ""},
        {false, "user", "pub", true, 200, ""},
        // Someone else's private repository looks exactly like a missing one.
        {false, "anonymous", "priv", false, 404, missing},
        {false, "user", "priv", false, 404, missing},
        {false, "user", "nothing", false, 404, missing},
        {false, "admin", "priv", true, 200, ""},
        {false, "anonymous", "PUB", false, 404, missing},
        {false, "anonymous", "gone", false, 404, gone},
        {false, "admin", "gone-priv", false, 404, gone},
        {false, "user", "gone-priv", false, 404, missing},
        // The administrator's routes skip the visibility rule (the route guard checks the user).
        {true, "anonymous", "priv", true, 200, ""},
        {true, "admin", "nothing", false, 404, missing},
        {true, "admin", "gone", false, 404, gone},
    };
    for (const auto& c : cases) {
        auto outcome = guard(c.adminRoute, c.who, c.repo);
        const std::string what =
            (c.adminRoute ? "adminRepo " : "visibleRepo ") + c.who + " " + c.repo;
        EXPECT_EQ(outcome.name.has_value(), c.found) << what;
        if (outcome.name) {
            EXPECT_EQ(*outcome.name, c.repo) << what;
        }
        EXPECT_EQ(outcome.status, c.status) << what;
        EXPECT_EQ(outcome.body, c.body) << what;
    }

    // A repository directory that cannot be inspected is not reported missing.
    std::filesystem::permissions(cfg.ReposDir(), std::filesystem::perms::none);
    // A user such as root passes permission checks regardless, so the case is run only where
    // access really fails.
    if (::access((git->RepoPath("pub") + "/.").c_str(), F_OK) != 0) {
        EXPECT_TRUE(guard(false, "anonymous", "pub").name) << "permission failure";
    }
    // Given back so that the temporary directory can be cleaned up afterwards.
    std::filesystem::permissions(cfg.ReposDir(), std::filesystem::perms::owner_all);

    // With the database closed the lookup itself fails, and that must be a 500 and not a 404.
    // Nothing that needs the database may follow.
    db->Close();
    auto failed = guard(false, "anonymous", "pub");
    EXPECT_FALSE(failed.name);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error\n");
    failed = guard(true, "anonymous", "pub");
    EXPECT_EQ(failed.status, 500);
}

TEST(Helpers, TooLongCountsBytes) {
    // The limit is inclusive and in bytes: the accented word has five characters but six bytes, so
    // it is too long for 5 and fits 6.
    struct Case {
        std::string value;
        int64_t limit;
        bool tooLong;
    } cases[] = {
        {"", 0, false},
        {"abcde", 5, false},
        {"abcdef", 5, true},
        {"h\xc3\xa9llo", 5, true},
        {"h\xc3\xa9llo", 6, false},
        {"x", 0, true},
    };
    for (const auto& c : cases) {
        http::ResponseRecorder w;
        EXPECT_EQ(tooLong(w, c.value, c.limit), c.tooLong) << c.value << " " << c.limit;
        if (c.tooLong) {
            EXPECT_EQ(w.code(), 422);
            EXPECT_EQ(w.body(), "Bad Request\n");
            EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        } else {
            // A value that fits must leave the response untouched, so that the handler can still
            // write its own.
            EXPECT_FALSE(w.HeadersWritten());
        }
    }
}

// A failure logs its request and cause; the same failure of a request whose client went away
// (its context over) is no server error and logs nothing.
TEST(Helpers, ServerErrorsAreLoggedUnlessTheClientLeft) {
    std::vector<std::string> lines;
    // The first 20 characters of each line are cut off, so that the comparison starts at the
    // request's method.
    SetLogSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    const http::Handler handler = logServerErrors([](http::ResponseWriter& w, http::Request& r) {
        databaseError(w, r.Context().Done() ? r.Context().Err() : Error("disk I/O error"));
    });
    for (const bool left : {false, true}) {
        auto r = http::Request::Make("GET", "/r/issues/1");
        if (left) {
            auto [ctx, cancel] = WithCancel(Context::Background());
            // Cancelled before the handler runs, so the context is already over when the error is
            // reported.
            cancel();
            r->SetContext(ctx);
        }
        http::ResponseRecorder w;
        handler(w, *r);
        EXPECT_EQ(w.code(), 500);
    }
    // The sink refers to the local lines, so it is removed before they go out of scope.
    SetLogSink(nullptr);
    // Two requests failed with 500 but a single line is expected, the one of the client that
    // stayed.
    EXPECT_EQ(lines, std::vector<std::string>{"GET /r/issues/1: 500: disk I/O error\n"});
}

TEST(Helpers, LeadingInt) {
    // Digits are read up to the first other character, so 12abc gives 12. A sign or space in front
    // gives no value, and a number one past the largest int64_t gives none either instead of being
    // clamped.
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    } cases[] = {
        {"007", 7},
        {"42", 42},
        {"12abc", 12},
        {"3 apples", 3},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {std::string(20, '9'), std::nullopt},
        {"", std::nullopt},
        {"abc1", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a digit, but not an ASCII one
    };
    for (const auto& c : cases) EXPECT_EQ(leadingInt(c.text), c.value) << c.text;
}

TEST_F(Repos, UniqueViolation) {
    // SetUp has already added pub, so the second row breaks the rule that names are unique.
    auto again = db->CreateRepo(ctx, "pub", std::nullopt, false, "main", db::NowISO());
    ASSERT_FALSE(again);
    EXPECT_TRUE(isUniqueViolation(again.error()));
    // Context added around an error must not hide its kind.
    EXPECT_TRUE(isUniqueViolation(Wrap(again.error(), "create repo")));
    EXPECT_FALSE(isUniqueViolation(Error("database is locked")));
    EXPECT_FALSE(isUniqueViolation(Error()));
}

TEST(Helpers, LabelColorPattern) {
    for (const char* ok : {"#000000", "#a1B2c3", "#FFFFFF"}) {
        EXPECT_TRUE(RE2::FullMatch(ok, labelColorPattern)) << ok;
    }
    // Just under and over six digits, a missing or doubled hash, a letter past f, and a trailing
    // newline, which a looser match might let through.
    for (const char* bad :
         {"", "#12345", "#1234567", "123456", "#12345g", "##123456", "#123456\n"}) {
        EXPECT_FALSE(RE2::FullMatch(bad, labelColorPattern)) << bad;
    }
}

TEST(Helpers, RenderWritesThePageWithItsStatus) {
    for (int status : {200, 409, 422}) {
        http::ResponseRecorder w;
        Render(w, status, [](html::Builder& b) {
            // Both pointers are null here, so the layout has to work without them.
            views::Layout(b, "Issues", nullptr, nullptr,
                          [](html::Builder& page) { page.Element("p", "<hi>"); });
        });
        EXPECT_EQ(w.code(), status);
        EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store");
        EXPECT_TRUE(w.body().starts_with("<!doctype html><html lang=\"en\"><head>")) << w.body();
        // Element escapes its text, so the angle brackets reach the page as entities and not as a
        // tag.
        EXPECT_NE(w.body().find("<p>&lt;hi&gt;</p>"), std::string::npos);
        EXPECT_TRUE(w.body().ends_with("</html>"));
    }
}

}  // namespace
}  // namespace vq::web
