// Registration, sign-in and sign-out through the running binary, driven by curl with a cookie
// jar, in each registration mode; the database is read beside the server to see what stayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "db/db.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::CookieClient;
using testing::FormEscape;
using testing::FormFields;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServeOptions;
using testing::ServerProcess;

constexpr std::string_view kReserved = "That username is reserved";
constexpr std::string_view kPattern =
    "Username may only contain letters, numbers, hyphens, and underscores";
constexpr std::string_view kPasswordRequired =
    "Password is required (use the passkey button for passwordless registration)";
constexpr std::string_view kMismatch = "Passwords do not match";
constexpr std::string_view kTooShort = "Password must be at least 8 characters";
constexpr std::string_view kTaken = "Username already taken";
constexpr std::string_view kInvalid = "Invalid username or password";
constexpr std::string_view kAwaiting = "Your account is awaiting approval.";
constexpr std::string_view kSubmitted =
    "Your account has been submitted for review. You will be able to log in once an admin "
    "approves it.";

ServeOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
    ServeOptions options;
    options.env = std::move(env);
    return options;
}

std::unique_ptr<db::DB> openDB(const ServerProcess& server) {
    auto db = db::Open(server.DataDir() + "/vellumquire.db");
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
}

std::optional<db::User> userNamed(const ServerProcess& server, std::string_view name) {
    auto db = openDB(server);
    if (!db) return std::nullopt;
    auto user = db->UserByName(Context::Background(), name);
    EXPECT_TRUE(user) << user.error().Message();
    return user ? *user : std::nullopt;
}

// Whether the session token names a live session of an account that may sign in.
bool sessionLive(const ServerProcess& server, const std::string& token) {
    auto db = openDB(server);
    if (!db) return false;
    auto user = db->SessionUser(Context::Background(), token, db::NowISO());
    EXPECT_TRUE(user) << user.error().Message();
    return user && *user;
}

// What a page holds inside its main element, past the target of the skip link that opens it.
std::string mainOf(const std::string& body) {
    const std::string open = "<main class=\"site-main\">";
    const auto begin = body.find(open);
    const auto end = body.find("</main>");
    if (begin == std::string::npos || end == std::string::npos) return "";
    std::string inside = body.substr(begin + open.size(), end - begin - open.size());
    constexpr std::string_view start =
        "<div id=\"content\" class=\"skip-target\" tabindex=\"-1\"></div>";
    EXPECT_TRUE(inside.starts_with(start)) << inside.substr(0, 120);
    if (inside.starts_with(start)) inside.erase(0, start.size());
    return inside;
}

std::string formError(std::string_view message) {
    return "<p class=\"form-error\">" + std::string(message) + "</p>";
}

// A page shown again with an error: 200, the message, no cookie, and no password typed.
void expectPageError(const Answer& a, std::string_view message, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8") << what;
    EXPECT_EQ(a.Header("cache-control"), "no-store") << what;
    EXPECT_THAT(a.body, HasSubstr(formError(message))) << what;
    EXPECT_FALSE(a.Has("set-cookie")) << what;
    EXPECT_THAT(a.body, Not(HasSubstr("type=\"password\" value="))) << what;
}

void expectPlain(const Answer& a, int status, const std::string& body, const std::string& what) {
    EXPECT_EQ(a.status, status) << what;
    EXPECT_EQ(a.body, body) << what;
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8") << what;
}

FormFields registration(const std::string& username, const std::string& password,
                        const std::string& password2, const std::string& application = "") {
    FormFields fields = {{"username", username}, {"password", password}, {"password2", password2}};
    if (!application.empty()) fields.emplace_back("application", application);
    return fields;
}

// Width and height from a PNG's header; {0, 0} when the bytes are no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& data) {
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(data[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

// A successful sign-in or registration: 302 to `location` with a fresh session cookie.
void expectSignedIn(const Answer& a, const CookieClient& client, const std::string& location,
                    const std::string& what) {
    EXPECT_EQ(a.status, 302) << what;
    EXPECT_EQ(a.Header("location"), location) << what;
    EXPECT_THAT(a.Header("set-cookie"),
                ::testing::MatchesRegex(
                    "session=[0-9a-f]{64}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"))
        << what;
    EXPECT_TRUE(client.Cookie("session")) << what;
}

TEST(Auth, RegistrationChecksInOrderThenSignsTheNewUserIn) {
    ServerProcess server(testing::Binary(), withEnv({{"REGISTRATION_TYPE", "enabled"},
                                                     {"RATE_LIMIT_DISABLED", "1"},
                                                     {"MAX_USERNAME_BYTES", "12"},
                                                     {"MAX_PASSWORD_BYTES", "20"},
                                                     {"MAX_TEXT_BODY_BYTES", "10"}}));
    ASSERT_TRUE(server.Ready());
    CookieClient client(server.URL(""));

    auto page = client.Get("/register");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<title>Register — Vellumquire</title>"));
    // The field limits come from the configuration.
    EXPECT_THAT(page.body, HasSubstr("autocomplete=\"username\" maxlength=\"12\""));
    EXPECT_THAT(page.body, HasSubstr("minlength=\"8\" maxlength=\"20\""));
    EXPECT_THAT(page.body, Not(HasSubstr("name=\"application\"")));

    // Most cases also break rules checked later, so the order of the checks decides which
    // answer comes back.
    const std::string longName(13, 'a');  // one byte over the cap
    struct Case {
        std::string what;
        FormFields fields;
        int status;  // 422 for a byte cap, else 200 and the message
        std::string_view message;
    } cases[] = {
        {"name over the cap", registration(longName, "password1", "password1"), 422, ""},
        {"password over the cap", registration("a b", std::string(21, ' '), "x", "x"), 422, ""},
        {"application over the cap", registration("a b", " ", "x", std::string(11, 'x')), 422, ""},
        {"space before the name", registration(" carol", " ", "x", "1234567890"), 200, kPattern},
        {"empty name", registration("", "", ""), 200, kPattern},
        {"dot in the name", registration("car.ol", "", ""), 200, kPattern},
        {"non-ASCII letter", registration("carolé", "", ""), 200, kPattern},
        {"admin", registration("admin", " ", "x"), 200, kReserved},
        {"Admin", registration("Admin", "", ""), 200, kReserved},
        {"ADMIN", registration("ADMIN", "", ""), 200, kReserved},
        {"aDmIn", registration("aDmIn", "longenough", "longenough"), 200, kReserved},
        {"eight blanks", registration("carol", "        ", "x"), 200, kPasswordRequired},
        {"Unicode blanks", registration("carol", "\u3000\u00a0\t\n", "x"), 200, kPasswordRequired},
        {"no password2", registration("carol", "short", ""), 200, kMismatch},
        {"password2 trimmed", registration("carol", " longenough ", "longenough"), 200, kMismatch},
        {"seven bytes", registration("carol", "1234567", "1234567"), 200, kTooShort},
        {"three two-byte letters", registration("carol", "ééé", "ééé"), 200, kTooShort},
    };
    for (const auto& c : cases) {
        auto a = client.Post("/register", c.fields);
        if (c.status == 422) {
            expectPlain(a, 422, "Bad Request\n", c.what);
            continue;
        }
        expectPageError(a, c.message, c.what);
        EXPECT_THAT(a.body, HasSubstr("<title>Register — Vellumquire</title>")) << c.what;
        // The name comes back as typed, the passwords do not.
        const std::string& name = c.fields[0].second;
        EXPECT_THAT(a.body, HasSubstr(name.empty() ? "name=\"username\" type=\"text\" required"
                                                   : "type=\"text\" value=\"" + name + "\""))
            << c.what;
    }
    EXPECT_FALSE(client.Cookie("session"));
    EXPECT_FALSE(userNamed(server, "carol"));

    // A name of exactly the cap, a password of three characters of three bytes each, and the
    // answer stored untrimmed.
    const std::string name12 = "abcdefghij-_";
    auto created = client.Post("/register", registration(name12, "€€€", "€€€", "  why  "));
    expectSignedIn(created, client, "/", "registration");
    EXPECT_TRUE(sessionLive(server, *client.Cookie("session")));
    auto user = userNamed(server, name12);
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->IsPending);
    EXPECT_EQ(user->RegisterApplication, "  why  ");
    EXPECT_EQ(user->AvatarVersion, 1);

    // The identicon is on disk at once and served from there.
    const std::string file = server.DataDir() + "/avatars/" + std::to_string(user->ID) + ".png";
    const std::string png = testing::ReadFile(file);
    EXPECT_EQ(pngSize(png), (std::pair<uint32_t, uint32_t>{128, 128}));
    auto served = client.Get("/avatars/" + std::to_string(user->ID) + ".png?v=1");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, png);

    // Names are unique as typed: another case is another account.
    CookieClient other(server.URL(""));
    auto taken = other.Post("/register", registration(name12, "password1", "password1"));
    expectPageError(taken, kTaken, "same name");
    auto otherCase = "ABCDEFGHIJ-_";
    expectSignedIn(other.Post("/register", registration(otherCase, " spaced ", " spaced ")), other,
                   "/", "other case");
    auto second = userNamed(server, otherCase);
    ASSERT_TRUE(second);
    EXPECT_NE(second->ID, user->ID);
    EXPECT_EQ(second->RegisterApplication, std::nullopt) << "an empty answer is stored as none";

    // The password is kept as typed, blanks included.
    CookieClient third(server.URL(""));
    expectPageError(third.Post("/login", {{"username", otherCase}, {"password", "spaced"}}),
                    kInvalid, "trimmed password");
    expectSignedIn(third.Post("/login", {{"username", otherCase}, {"password", " spaced "}}), third,
                   "/", "password as typed");
    expectSignedIn(third.Post("/login", {{"username", name12}, {"password", "€€€"}}), third, "/",
                   "three-byte characters");

    // A malformed form is refused before anything else is looked at.
    expectPlain(client.PostRaw("/register", "username=%zz"), 400, "Bad request\n", "bad form");
    expectPlain(client.PostRaw("/login", "username=%zz"), 400, "Bad request\n", "bad form");
}

TEST(Auth, QueueModeHoldsTheAccountUntilApproved) {
    ServerProcess server(testing::Binary(), withEnv({{"REGISTRATION_TYPE", "queue"},
                                                     {"REGISTER_QUESTION", "Why <join>?"},
                                                     {"RATE_LIMIT_DISABLED", "1"}}));
    ASSERT_TRUE(server.Ready());
    CookieClient client(server.URL(""));

    auto page = client.Get("/register");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(
        mainOf(page.body),
        "<div class=\"auth-container\"><h1 class=\"page-title\">Create account</h1>"
        "<form method=\"POST\" action=\"/register\" class=\"auth-form\">"
        "<div class=\"form-group\"><label for=\"username\">Username</label><input id=\"username\" "
        "name=\"username\" type=\"text\" required autofocus autocomplete=\"username\" "
        "maxlength=\"64\" "
        "pattern=\"[a-zA-Z0-9_\\-]+\" title=\"Letters, numbers, hyphens and underscores only\">"
        "</div>"
        "<div class=\"form-group\"><label for=\"application\">Why &lt;join&gt;?</label><textarea "
        "id=\"application\" name=\"application\" rows=\"4\" required placeholder=\"Your "
        "answer...\">\n</textarea></div>"
        "<div class=\"form-group\"><label for=\"password\">Password</label><input id=\"password\" "
        "name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"8\" "
        "maxlength=\"1024\"></div>"
        "<div class=\"form-group\"><label for=\"password2\">Confirm password</label><input "
        "id=\"password2\" name=\"password2\" type=\"password\" autocomplete=\"new-password\" "
        "minlength=\"8\" maxlength=\"1024\"></div>"
        "<button type=\"submit\" class=\"btn btn-primary btn-block\">Register with password"
        "</button>"
        "<div id=\"passkey-section\" style=\"display:none\"><div class=\"auth-divider\">"
        "<span>or</span></div><button id=\"passkey-register-btn\" "
        "class=\"btn btn-secondary btn-block\" type=\"button\">Register with passkey</button>"
        "<p id=\"passkey-error\" style=\"display:none\"></p></div></form>"
        "<p class=\"auth-footer\">Already have an account? <a href=\"/login\">Sign in</a></p>"
        "</div><script type=\"module\" src=\"/assets/passkey-register.js\"></script>");

    // The server does not insist on an answer even though the page does.
    auto submitted = client.Post("/register", registration("dave", "password1", "password1"));
    EXPECT_EQ(submitted.status, 200);
    EXPECT_THAT(submitted.body, HasSubstr("<title>Register — Vellumquire</title>"));
    EXPECT_EQ(mainOf(submitted.body),
              "<div class=\"auth-container\"><h1 class=\"page-title\">Create account</h1>"
              "<p class=\"form-success\">" +
                  std::string(kSubmitted) +
                  "</p><p class=\"auth-footer\">Already have an account? <a href=\"/login\">Sign "
                  "in</a></p></div>");
    EXPECT_FALSE(submitted.Has("set-cookie"));
    EXPECT_FALSE(client.Cookie("session"));

    auto dave = userNamed(server, "dave");
    ASSERT_TRUE(dave);
    EXPECT_TRUE(dave->IsPending);
    EXPECT_EQ(pngSize(testing::ReadFile(server.DataDir() + "/avatars/" + std::to_string(dave->ID) +
                                        ".png")),
              (std::pair<uint32_t, uint32_t>{128, 128}));

    // Only the right password learns that the account waits.
    expectPageError(client.Post("/login", {{"username", "dave"}, {"password", "wrong-password"}}),
                    kInvalid, "pending, wrong password");
    expectPageError(client.Post("/login", {{"username", "dave"}, {"password", "password1"}}),
                    kAwaiting, "pending, right password");
    EXPECT_FALSE(client.Cookie("session"));

    auto db = openDB(server);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->ApprovePendingUser(Context::Background(), dave->ID));
    expectSignedIn(client.Post("/login", {{"username", "dave"}, {"password", "password1"}}), client,
                   "/", "approved");
    EXPECT_TRUE(sessionLive(server, *client.Cookie("session")));
}

TEST(Auth, DisabledModeRefusesRegistrationButNotSignIn) {
    // Limits stay on: refusals for the mode come first and count nothing.
    ServerProcess server(testing::Binary(),
                         withEnv({{"REGISTRATION_TYPE", "disabled"}, {"RATE_LIMIT_DISABLED", {}}}));
    ASSERT_TRUE(server.Ready());
    CookieClient client(server.URL(""));

    expectPlain(client.Get("/register"), 403, "Registration is disabled\n", "GET");
    for (int i = 0; i < 5; ++i) {
        expectPlain(client.Post("/register", registration("erin", "password1", "password1")), 403,
                    "Registration is disabled\n", "POST " + std::to_string(i));
    }
    EXPECT_FALSE(userNamed(server, "erin"));

    auto login = client.Get("/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_THAT(login.body, HasSubstr("<p class=\"auth-footer\">Don&#39;t have an account? "
                                      "<a href=\"/register\">Register</a></p>"));
}

TEST(Auth, SignInReturnsOnlyToAPathOnThisSite) {
    ServerProcess server(testing::Binary(),
                         withEnv({{"REGISTRATION_TYPE", "enabled"}, {"RATE_LIMIT_DISABLED", "1"}}));
    ASSERT_TRUE(server.Ready());
    CookieClient setup(server.URL(""));
    expectSignedIn(setup.Post("/register", registration("frank", "password1", "password1")), setup,
                   "/", "setup");

    struct Case {
        std::string next;
        bool local;
    } cases[] = {
        {"/settings", true},
        {"/settings/keys?tab=ssh&x=%20y", true},
        {"/a/b%2Fc", true},
        {"/", true},
        {"", false},
        {"settings", false},
        {"//evil.example", false},
        {"//evil.example/settings", false},
        {"/\\evil.example", false},
        {"/a\\b", false},
        {"\\\\evil.example", false},
        {"http://evil.example", false},
        {"https://evil.example/settings", false},
        {"javascript:alert(1)", false},
        {"/\t/evil.example", false},
        {"/\n/evil.example", false},
        {"/a\x7f", false},
        {"/%zz", false},
        {"/%4", false},
        {" /settings", false},
    };
    auto page = setup.Get("/login?next=%2Fsettings");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<title>Sign in — Vellumquire</title>"));
    // Signed in or not, the page frame shows a signed-out visitor.
    EXPECT_THAT(page.body, HasSubstr("<a href=\"/login\" class=\"btn btn-sm\">Sign in</a>"));
    EXPECT_EQ(
        mainOf(page.body),
        "<div class=\"auth-container\"><h1 class=\"page-title\">Sign in</h1>"
        "<p class=\"form-success\">Please sign in again to continue.</p>"
        "<form method=\"POST\" action=\"/login\" class=\"auth-form\">"
        "<input type=\"hidden\" name=\"next\" value=\"/settings\">"
        "<div class=\"form-group\"><label for=\"username\">Username</label><input id=\"username\" "
        "name=\"username\" type=\"text\" required autofocus autocomplete=\"username\"></div>"
        "<div class=\"form-group\"><label for=\"password\">Password</label><input id=\"password\" "
        "name=\"password\" type=\"password\" required autocomplete=\"current-password\"></div>"
        "<button type=\"submit\" class=\"btn btn-primary btn-block\">Sign in with password"
        "</button>"
        "<div id=\"passkey-section\" style=\"display:none\"><div class=\"auth-divider\">"
        "<span>or</span></div><button id=\"passkey-btn\" "
        "class=\"btn btn-secondary btn-block\" type=\"button\">Sign in with passkey</button>"
        "<p id=\"passkey-error\" style=\"display:none\"></p></div></form>"
        "<p class=\"auth-footer\">Don&#39;t have an account? <a href=\"/register\">Register</a>"
        "</p></div><script type=\"module\" src=\"/assets/passkey-login.js\"></script>");

    for (const auto& c : cases) {
        const std::string what = "next " + testing::FormEscape(c.next);
        CookieClient client(server.URL(""));

        // The page carries only a safe target, and then says why the visitor is here.
        auto page = client.Get("/login?next=" + FormEscape(c.next));
        EXPECT_EQ(page.status, 200) << what;
        EXPECT_EQ(page.body.find("name=\"next\"") != std::string::npos, c.local) << what;
        EXPECT_EQ(page.body.find("Please sign in again to continue.") != std::string::npos, c.local)
            << what;

        auto signedIn = client.Post(
            "/login", {{"username", "frank"}, {"password", "password1"}, {"next", c.next}});
        expectSignedIn(signedIn, client, c.local && !c.next.empty() ? c.next : "/", what);
    }

    // A failed sign-in keeps the safe target and shows the error instead of the notice.
    CookieClient client(server.URL(""));
    auto failed = client.Post(
        "/login", {{"username", "frank"}, {"password", "wrong-password"}, {"next", "/settings"}});
    expectPageError(failed, kInvalid, "wrong password");
    EXPECT_THAT(failed.body,
                HasSubstr("<input type=\"hidden\" name=\"next\" value=\"/settings\">"));
    EXPECT_THAT(failed.body, Not(HasSubstr("Please sign in again to continue.")));
    // The name comes back to be corrected, escaped, and only as long as a name may be.
    EXPECT_THAT(failed.body, HasSubstr("type=\"text\" value=\"frank\" required autofocus"));
    auto marked = client.Post("/login", {{"username", "<b>x</b>"}, {"password", "x"}});
    EXPECT_THAT(marked.body, HasSubstr("value=\"&lt;b&gt;x&lt;/b&gt;\""));
    auto huge = client.Post("/login", {{"username", std::string(65, 'n')}, {"password", "x"}});
    expectPageError(huge, kInvalid, "name longer than any name");
    EXPECT_THAT(huge.body, Not(HasSubstr("nnnnnnnn")));
    auto hostile = client.Post(
        "/login", {{"username", "frank"}, {"password", "wrong-password"}, {"next", "//evil"}});
    expectPageError(hostile, kInvalid, "wrong password, hostile next");
    EXPECT_THAT(hostile.body, Not(HasSubstr("name=\"next\"")));

    // Unknown names and wrong letter case look the same as a wrong password.
    expectPageError(client.Post("/login", {{"username", "nobody"}, {"password", "password1"}}),
                    kInvalid, "unknown name");
    expectPageError(client.Post("/login", {{"username", "Frank"}, {"password", "password1"}}),
                    kInvalid, "other case");
}

TEST(Auth, SignOutEndsOnlyThisSession) {
    ServerProcess server(testing::Binary(),
                         withEnv({{"REGISTRATION_TYPE", "enabled"}, {"RATE_LIMIT_DISABLED", "1"}}));
    ASSERT_TRUE(server.Ready());
    CookieClient first(server.URL(""));
    CookieClient second(server.URL(""));
    expectSignedIn(first.Post("/register", registration("grace", "password1", "password1")), first,
                   "/", "register");
    expectSignedIn(second.Post("/login", {{"username", "grace"}, {"password", "password1"}}),
                   second, "/", "second browser");
    const std::string firstToken = *first.Cookie("session");
    const std::string secondToken = *second.Cookie("session");
    EXPECT_NE(firstToken, secondToken);
    EXPECT_TRUE(sessionLive(server, firstToken));

    const std::string clearing = "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    auto out = first.Post("/logout", {});
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.Header("location"), "/");
    EXPECT_EQ(out.Header("set-cookie"), clearing);
    EXPECT_FALSE(first.Cookie("session"));
    EXPECT_FALSE(sessionLive(server, firstToken)) << "the row is gone, not just the cookie";
    EXPECT_TRUE(sessionLive(server, secondToken)) << "other browsers stay signed in";

    // Without a session, or with a stale one, signing out still clears the cookie.
    CookieClient anonymous(server.URL(""));
    auto again = anonymous.Post("/logout", {}, {"-H", "Cookie: session=" + firstToken});
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.Header("set-cookie"), clearing);
    EXPECT_EQ(anonymous.Post("/logout", {}).Header("set-cookie"), clearing);
}

TEST(Auth, SignInAndRegistrationBudgetsPerAddress) {
    ServerProcess server(testing::Binary(),
                         withEnv({{"REGISTRATION_TYPE", "enabled"}, {"RATE_LIMIT_DISABLED", {}}}));
    ASSERT_TRUE(server.Ready());
    CookieClient client(server.URL(""));
    const std::string refusal = "Too many requests. Please slow down.";

    // Three registrations an hour, failed ones included.
    for (int i = 0; i < 3; ++i) {
        expectPageError(client.Post("/register", registration("bad name", "", "")), kPattern,
                        "registration " + std::to_string(i));
    }
    auto fourth = client.Post("/register", registration("henry", "password1", "password1"));
    expectPlain(fourth, 429, refusal, "fourth registration");
    EXPECT_FALSE(userNamed(server, "henry"));
    // The page itself is not limited.
    EXPECT_EQ(client.Get("/register").status, 200);

    // Ten sign-in attempts a minute; the eleventh is refused before the form is read. The
    // attempts carry a body that fails before any password derivation, so under load the ten
    // still fall into one fixed window; a failed attempt counts all the same.
    expectPageError(client.Post("/login", {{"username", "nobody"}, {"password", "x"}}), kInvalid,
                    "sign-in 0");
    for (int i = 1; i < 10; ++i) {
        expectPlain(client.PostRaw("/login", "username=%zz"), 400, "Bad request\n",
                    "sign-in " + std::to_string(i));
    }
    expectPlain(client.PostRaw("/login", "username=%zz"), 429, refusal, "eleventh sign-in");
    EXPECT_EQ(client.Get("/login").status, 200);
}

}  // namespace
}  // namespace vq
