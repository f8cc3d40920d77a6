// Sessions against a real database: the cookie, the lookup of every request, sign-out, the
// other-sessions purge, the recent-login window and the route guards.
#include "web/session.hpp"

#include <gtest/gtest.h>

#include "http/cookie.hpp"
#include "http/request.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

using testing::WebTest;

// Adds a way to run one request through the session filter and a way to count stored rows, so a
// test can check both what a visitor sees and what the database holds.
class Sessions : public WebTest {
protected:
    // The signed-in user the session filter finds for a request with this Cookie header.
    std::optional<db::SessionUser> lookup(const std::string& cookieHeader) {
        auto r = http::Request::Make("GET", "/");
        // An empty argument sends no Cookie header at all, which is a different case from
        // "session=", a cookie with an empty value.
        if (!cookieHeader.empty()) r->header.Set("Cookie", cookieHeader);
        http::ResponseRecorder w;
        std::optional<db::SessionUser> found;
        // The filter must pass the request on even when it finds no user. Without this flag, a
        // request that was swallowed would look the same as an anonymous one.
        bool called = false;
        withSession(w, *r, [&](http::ResponseWriter&, http::Request& req) {
            called = true;
            // Copies the user, because the request it was read from ends with this function.
            if (const auto* user = User(req)) found = *user;
        });
        EXPECT_TRUE(called);
        return found;
    }

    // A failed query or a null result gives -1, a number no test expects, so an error cannot pass
    // for an empty table.
    int64_t sessionCount(int64_t userID) {
        auto n = db->QueryInt(ctx, "SELECT COUNT(*) FROM sessions WHERE user_id = ?", {userID});
        return n && *n ? **n : -1;
    }
};

TEST_F(Sessions, NewSessionCookieAndRow) {
    int64_t id = createUser("alice");
    auto cookie = server->newSession(ctx, id);
    ASSERT_TRUE(cookie);
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(cookie->value.size(), 64u);
    EXPECT_EQ(cookie->value.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(http::CookieString(*cookie),
              "session=" + cookie->value + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

    // The row holds the token's digest, never the token, and lives exactly 30 days.
    auto stored = db->QueryText(ctx, "SELECT id FROM sessions WHERE user_id = ?", {id});
    ASSERT_TRUE(stored && *stored);
    EXPECT_NE(**stored, cookie->value);
    // The digest is as long as the token, so the length could not tell them apart; the inequality
    // above does that.
    EXPECT_EQ((*stored)->size(), 64u);
    // julianday counts in days, so the difference is multiplied by the 86400000 milliseconds of a
    // day. It is a floating-point value, and rounding before the cast keeps a tiny error from
    // cutting off a millisecond.
    auto life = db->QueryInt(ctx,
                             "SELECT CAST(round((julianday(expires_at) - julianday(created_at)) "
                             "* 86400000) AS INTEGER) FROM sessions WHERE user_id = ?",
                             {id});
    ASSERT_TRUE(life && *life);
    // 30 days are 2592000 seconds or 2592000000 milliseconds, which is more than a signed 32-bit
    // int holds; hence the 64-bit factor.
    EXPECT_EQ(**life, int64_t{2592000} * 1000);

    auto second = server->newSession(ctx, id);
    ASSERT_TRUE(second);
    EXPECT_NE(second->value, cookie->value);

    // The setting is read when a cookie is made, so changing it on the running server adds Secure
    // to the next one.
    cfg.PublicHTTPS = true;
    EXPECT_EQ(http::CookieString(server->sessionCookie("v", 2592000)),
              "session=v; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(Sessions, LookupOfEveryRequest) {
    int64_t alice = createUser("alice");
    int64_t admin = createUser("admin");
    // The flag leaves the account waiting for approval. It can be given a session all the same,
    // but that session must not sign it in yet.
    int64_t waiting = createUser("waiting", true);
    const std::string aliceToken = signIn(alice);
    const std::string adminToken = signIn(admin);
    const std::string waitingToken = signIn(waiting);
    // The row created with this token belongs to alice, whose account is in order, so the expiry
    // has to be what rejects it. Its dates lie 30 days apart like those of a real session, just in
    // the past.
    const std::string expiredToken(64, 'e');
    ASSERT_TRUE(db->CreateSession(ctx, expiredToken, alice, "2020-01-01T00:00:00.000Z",
                                  "2019-12-02T00:00:00.000Z"));

    auto user = lookup("session=" + aliceToken);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->ID, alice);
    EXPECT_EQ(user->Username, "alice");
    EXPECT_FALSE(user->IsAdmin);
    EXPECT_EQ(user->AvatarVersion, 1);
    EXPECT_TRUE(recentLogin(*user)) << user->SessionCreatedAt;

    auto administrator = lookup("session=" + adminToken);
    ASSERT_TRUE(administrator);
    // No flag asked for this: createUser makes the account named admin an administrator, and the
    // route guard test relies on that too.
    EXPECT_TRUE(administrator->IsAdmin);

    struct Case {
        std::string cookie;
        bool signedIn;
    } cases[] = {
        {"", false},
        {"session=", false},
        {"session=" + std::string(64, '0'), false},
        {"session=" + expiredToken, false},
        {"session=" + waitingToken, false},
        {"other=1; session=" + aliceToken, true},
        {"session=" + aliceToken + "; session=" + std::string(64, '0'), true},
        // The first cookie of the name decides.
        {"session=" + std::string(64, '0') + "; session=" + aliceToken, false},
    };
    // Prints the cookie header, since several rows expect the same answer.
    for (const auto& c : cases) EXPECT_EQ(lookup(c.cookie).has_value(), c.signedIn) << c.cookie;

    // Approval is checked on every lookup: the same session works once the account is approved.
    ASSERT_TRUE(db->ApprovePendingUser(ctx, waiting));
    EXPECT_TRUE(lookup("session=" + waitingToken));
}

TEST_F(Sessions, SignOutAndDroppingOtherSessions) {
    int64_t alice = createUser("alice");
    int64_t bob = createUser("bob");
    const std::string current = signIn(alice);
    signIn(alice);
    signIn(alice);
    signIn(bob);
    ASSERT_EQ(sessionCount(alice), 3);

    auto r = http::Request::Make("POST", "/settings/password");
    r->header.Set("Cookie", "session=" + current);
    // The request's cookie tells which session to keep, and the id tells whose others to delete.
    ASSERT_TRUE(server->dropOtherSessions(*r, alice));
    EXPECT_EQ(sessionCount(alice), 1);
    EXPECT_TRUE(lookup("session=" + current)) << "the current session stays";
    EXPECT_EQ(sessionCount(bob), 1);

    // With this sign-in alice has two sessions again, and the request below names neither of them.
    signIn(alice);
    auto noCookie = http::Request::Make("POST", "/settings/password");
    ASSERT_TRUE(server->dropOtherSessions(*noCookie, alice));
    EXPECT_EQ(sessionCount(alice), 0) << "without a cookie every session goes";

    // Max-Age=0 makes the browser drop the cookie. The other attributes repeat those it was set
    // with.
    const std::string clearing = "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    // Bob's second session. Signing out with it must leave the first one alone.
    const std::string bobs = signIn(bob);
    auto out = http::Request::Make("POST", "/logout");
    out->header.Set("Cookie", "session=" + bobs);
    http::ResponseRecorder w;
    server->clearSession(w, *out);
    EXPECT_EQ(w.Header().Values("Set-Cookie"), std::vector<std::string>{clearing});
    EXPECT_FALSE(lookup("session=" + bobs));
    EXPECT_EQ(sessionCount(bob), 1) << "only the signed-out session goes";

    auto anonymous = http::Request::Make("POST", "/logout");
    http::ResponseRecorder w2;
    // Even with no session to end, the clearing cookie is sent, so signing out is the same for
    // every visitor.
    server->clearSession(w2, *anonymous);
    EXPECT_EQ(w2.Header().Values("Set-Cookie"), std::vector<std::string>{clearing});
}

// The window is 15 * 60 * 1000 = 900000 milliseconds with an open end: 899999 is still recent and
// 900000 no longer is. The malformed times are tried with no delay, so their form alone must
// reject them: a blank for the T, no or too few millisecond digits, a missing Z, 30 February,
// nothing at all.
TEST(RecentLogin, FifteenMinuteWindow) {
    // 2024-03-05T14:07:09.250Z
    const auto signedIn =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1709647629250));
    using std::chrono::milliseconds;
    struct Case {
        std::string created;
        milliseconds after;
        bool recent;
    } cases[] = {
        {"2024-03-05T14:07:09.250Z", milliseconds(0), true},
        {"2024-03-05T14:07:09.250Z", milliseconds(899999), true},
        {"2024-03-05T14:07:09.250Z", milliseconds(900000), false},
        {"2024-03-05T14:07:09.250Z", milliseconds(3600000), false},
        {"2024-03-05 14:07:09", milliseconds(0), false},
        {"2024-03-05T14:07:09Z", milliseconds(0), false},
        {"2024-03-05T14:07:09.25Z", milliseconds(0), false},
        {"2024-02-30T14:07:09.250Z", milliseconds(0), false},
        {"", milliseconds(0), false},
    };
    for (const auto& c : cases) {
        db::SessionUser user;
        user.SessionCreatedAt = c.created;
        // The current time is passed in, which makes the edge exact to the millisecond and
        // independent of the clock.
        EXPECT_EQ(recentLogin(user, signedIn + c.after), c.recent)
            << c.created << " +" << c.after.count();
    }
}

// An anonymous visitor is sent to the login page by either guard, whereas a signed-in user without
// the administrator role gets 403, since signing in again would not help. The redirect carries a
// small HTML body for GET and none for POST.
TEST_F(Sessions, RouteGuards) {
    const std::string user = signIn(createUser("alice"));
    const std::string admin = signIn(createUser("admin"));
    struct Case {
        bool adminOnly;
        std::string method;
        std::string token;
        int status;
        std::string location;
        std::string body;
    } cases[] = {
        {false, "GET", "", 302, "/login", "<a href=\"/login\">Found</a>.\n\n"},
        {false, "POST", "", 302, "/login", ""},
        {false, "GET", user, 200, "", "handled"},
        {false, "GET", admin, 200, "", "handled"},
        {true, "GET", "", 302, "/login", "<a href=\"/login\">Found</a>.\n\n"},
        {true, "POST", user, 403, "", "Forbidden\n"},
        {true, "GET", admin, 200, "", "handled"},
    };
    for (const auto& c : cases) {
        // The target has a query on purpose: the expected Location is plain /login, without it.
        auto r = http::Request::Make(c.method, "/new?x=1");
        if (!c.token.empty()) r->header.Set("Cookie", "session=" + c.token);
        http::ResponseRecorder w;
        // The fixed body shows whether the guard let the request reach the handler.
        http::Handler handled = [](http::ResponseWriter& out, http::Request&) {
            (void)out.Write("handled");
        };
        // The guard runs inside the session filter, because the user it checks is the one the
        // filter has found for this request.
        withSession(w, *r, c.adminOnly ? requireAdmin(handled) : requireAuth(handled));
        const std::string what = std::string(c.adminOnly ? "admin " : "auth ") + c.method + " " +
                                 (c.token == admin  ? "admin"
                                  : c.token.empty() ? "anonymous"
                                                    : "user");
        EXPECT_EQ(w.code(), c.status) << what;
        EXPECT_EQ(w.Header().Get("Location"), c.location) << what;
        EXPECT_EQ(w.body(), c.body) << what;
    }
}

}  // namespace
}  // namespace vq::web
