// Passkeys through the running binary: a software authenticator answers the server's options
// as a browser would, and curl carries the JSON with a cookie jar. Passkey-only sign-up in
// each registration mode, sign-in, adding a passkey after signing in again, revoking, the
// error answers of every endpoint, and the limiters shared with the password forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/random.hpp"
#include "db/db.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "webauthn/soft_authenticator.hpp"
#include "webauthn/webauthn.hpp"

namespace vq {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::CookieClient;
using ::testing::HasSubstr;
using testing::ServeOptions;
using testing::ServerProcess;
using webauthn::testing::Attestation;
using webauthn::testing::B64;
using webauthn::testing::SoftAuthenticator;

// Asserted twice in the counter test below, for a counter that stays level and for one that falls.
constexpr std::string_view kReplay = "Credential replay detected";

// Builds the whole expected body, not just the message: dump() writes no spaces and the newline is
// part of the answer, so "No challenge" becomes {"error":"No challenge"} plus a line end. Tests
// compare it byte for byte.
std::string jsonError(std::string_view message) {
    return json{{"error", message}}.dump() + "\n";
}

// Googletest builds a new fixture for each test, so each one runs its own server and database. A
// test calls start() first, because client() and device() copy the origin and the query helpers
// use the connection that start() fills in. It returns void, as the ASSERT macros inside it
// require, and hands its results over through the members.
class Passkeys : public ::testing::Test {
protected:
    // The server at http://<host>:<port>, the origin passkeys are bound to.
    void start(std::string mode = "enabled", bool limits = false,
               const std::string& host = "localhost") {
        ServeOptions options;
        // The port is left as a placeholder here. The real origin is read back from the running
        // server below, since passkey answers must carry exactly that text, port included.
        options.env = {{"BASE_URL", "http://" + host + ":{port}"}, {"REGISTRATION_TYPE", mode}};
        // Limits are off unless a test asks for them: a test may request sign-in options many
        // times, and with limits on the eleventh request is refused.
        if (!limits) options.env["RATE_LIMIT_DISABLED"] = "1";
        server = std::make_unique<ServerProcess>(testing::Binary(), std::move(options));
        ASSERT_TRUE(server->Ready()) << server->Err();
        origin = server->Env("BASE_URL");
        // A second connection to the server's own database file. Tests use it to check rows that
        // no answer shows and to force states such as an old session or a damaged key.
        auto opened = db::Open(server->DataDir() + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
    }

    // Each client has a cookie jar of its own and so plays a separate browser. Two clients can
    // hold separate sessions of one account.
    std::unique_ptr<CookieClient> client() { return std::make_unique<CookieClient>(origin); }

    // An authenticator of this origin with a credential id of its own.
    SoftAuthenticator device(int64_t alg = webauthn::ES256) {
        SoftAuthenticator authenticator(alg);
        // Random ids keep several devices in one test apart. The server finds the passkey by this
        // id and refuses to store the same one twice.
        const auto id = RandomBytes(16);
        authenticator.credentialID.assign(id.begin(), id.end());
        // Matches the default host of start(). The test that serves from an IP address makes no
        // device.
        authenticator.rpID = "localhost";
        // Copied at the time of the call, so a device made before start() would sign for an empty
        // origin.
        authenticator.origin = origin;
        return authenticator;
    }

    // The empty default body suits the options endpoints, which need no input. Passing a
    // std::string sends the text untouched, which is how tests deliver malformed JSON.
    static Answer post(CookieClient& c, const std::string& path, const std::string& body = "") {
        return c.PostRaw(path, body, {"-H", "Content-Type: application/json"});
    }
    // A bare string literal converts equally well to std::string and to json, so a call with one
    // would be ambiguous. That is why callers wrap raw text in std::string.
    static Answer post(CookieClient& c, const std::string& path, const json& body) {
        return post(c, path, body.dump());
    }
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw from
    // the parser.
    static json parsed(const Answer& answer) { return json::parse(answer.body, nullptr, false); }

    // A passkey-only sign-up: the account, then its passkey.
    Answer signUp(CookieClient& c, const std::string& name, SoftAuthenticator& authenticator,
                  const std::string& expected = "{\"ok\":true}\n") {
        // The answer sets the session cookie in this client's jar, and the registration that
        // follows depends on it. Queue mode passes its own expected body, because the answer there
        // also says the account is pending.
        auto created = post(c, "/auth/passkey/create-user", json{{"username", name}});
        EXPECT_EQ(created.status, 200) << created.body;
        EXPECT_EQ(created.body, expected);
        return registerPasskey(c, authenticator);
    }

    // Runs both halves of the ceremony for whichever account the client's session belongs to. The
    // server must have issued the options to this same client, otherwise the verify step has no
    // challenge to check.
    Answer registerPasskey(CookieClient& c, SoftAuthenticator& authenticator) {
        auto options = post(c, "/auth/passkey/register/options");
        EXPECT_EQ(options.status, 200) << options.body;
        // Hands the refusal back, so the caller sees its status and the authenticator is never
        // given an error body as options.
        if (options.status != 200) return options;
        return post(c, "/auth/passkey/register/verify",
                    authenticator.Register(parsed(options), Attestation::None));
    }

    // No user name is sent: the account is found from the credential the authenticator later
    // presents.
    json loginOptions(CookieClient& c) {
        auto options = post(c, "/auth/passkey/login/options");
        EXPECT_EQ(options.status, 200) << options.body;
        return parsed(options);
    }

    // Fetches a fresh challenge on every call. Each Assert also adds counterStep to the
    // authenticator's counter, so repeated calls with the same object keep passing the server's
    // counter check.
    Answer signIn(CookieClient& c, SoftAuthenticator& authenticator) {
        return post(c, "/auth/passkey/login/verify", authenticator.Assert(loginOptions(c)));
    }

    // Whether the client's session is honoured: the settings page instead of a redirect.
    bool signedIn(CookieClient& c) { return c.Get("/settings").status == 200; }

    // The query has two ways to come back without a user, a database error and an empty result.
    // Both fail the test and yield 0.
    int64_t userID(const std::string& name) {
        auto user = db->UserByName(ctx, name);
        EXPECT_TRUE(user && *user);
        return user && *user ? (*user)->ID : 0;
    }
    std::vector<db::Passkey> passkeys(int64_t user) { return db->ListPasskeys(ctx, user).value(); }
    // Returns -1 when the query fails, a value no COUNT(*) can produce, so the caller's comparison
    // fails too.
    int64_t count(const std::string& sql, db::Args args = {}) {
        auto n = db->QueryInt(ctx, sql, args);
        EXPECT_TRUE(n && *n) << sql;
        return n && *n ? **n : -1;
    }
    // Every session of the user began 20 minutes ago: too long for adding a passkey.
    void ageSessions(int64_t user) {
        const int64_t past =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(20))
                .count();
        // Changes only sessions that exist now. One created by a later sign-in is recent again,
        // which the re-authentication test relies on.
        ASSERT_TRUE(db->Exec(ctx, "UPDATE sessions SET created_at = ? WHERE user_id = ?",
                             {db::FormatISO(past), user}));
    }

    Context ctx = Context::Background();
    std::string origin;
    std::unique_ptr<ServerProcess> server;
    // Declared after the server and therefore destroyed before it, so the connection is closed
    // before the server object goes away.
    std::unique_ptr<db::DB> db;
};

TEST_F(Passkeys, SignUpWithAPasskeyOnlyThenSignIn) {
    start();
    auto browser = client();
    auto authenticator = device();
    auto created = post(*browser, "/auth/passkey/create-user", json{{"username", "alice"}});
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, "{\"ok\":true}\n");
    EXPECT_EQ(created.Header("content-type"), "application/json");
    ASSERT_TRUE(browser->Cookie("session"));
    const int64_t alice = userID("alice");
    // Pins the half-finished state: the account exists without a password and carries the mark of
    // a passkey setup under way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ? AND password_hash IS NULL AND "
                    "passkey_setup_started_at IS NOT NULL",
                    {alice}),
              1);

    auto optionsAnswer = post(*browser, "/auth/passkey/register/options");
    ASSERT_EQ(optionsAnswer.status, 200) << optionsAnswer.body;
    const json options = parsed(optionsAnswer);
    EXPECT_EQ(options["rp"], (json{{"id", "localhost"}, {"name", "Admin's Vellumquire"}}));
    // The user handle is the row id written in decimal and then encoded. Sign-in compares it with
    // the credential's owner, as the "999" case in the error test shows.
    EXPECT_EQ(options["user"]["id"], B64(std::to_string(alice)));
    EXPECT_EQ(options["user"]["name"], "alice");
    EXPECT_EQ(options["user"]["displayName"], "alice");
    EXPECT_EQ(options["timeout"], 300000);
    EXPECT_EQ(options["attestation"], "none");
    EXPECT_EQ(options["authenticatorSelection"]["userVerification"], "required");
    EXPECT_EQ(options["authenticatorSelection"]["residentKey"], "preferred");

    // Self attestation is accepted although the options asked for "none". The other registrations
    // in these tests send no attestation.
    auto verified = post(*browser, "/auth/passkey/register/verify",
                         authenticator.Register(options, Attestation::PackedSelf));
    EXPECT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body, "{\"ok\":true}\n");
    // The sign-up is complete: the cleanup's mark is gone and the passkey is stored as given.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ? AND passkey_setup_started_at IS "
                    "NULL",
                    {alice}),
              1);
    auto stored = passkeys(alice);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].CredentialID, B64(authenticator.credentialID));
    EXPECT_EQ(stored[0].PublicKey, webauthn::EncodePublicKey(authenticator.key.CoseKey()));
    EXPECT_TRUE(signedIn(*browser));
    // The ceremony is over: its challenge cannot be verified twice.
    EXPECT_EQ(post(*browser, "/auth/passkey/register/verify",
                   authenticator.Register(options, Attestation::None))
                  .body,
              jsonError("No challenge"));

    // Another browser signs in with no name typed, and again with a higher counter.
    auto other = client();
    // The authenticator starts at 0 and registering does not advance it, so the two sign-ins send
    // 1 and then 2, and the stored counter follows.
    for (int i = 1; i <= 2; ++i) {
        auto answer = signIn(*other, authenticator);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, "{\"ok\":true}\n");
        EXPECT_EQ(passkeys(alice)[0].Counter, i);
    }
    EXPECT_TRUE(signedIn(*other));
    // Signing in leaves the first browser's session alone.
    EXPECT_TRUE(signedIn(*browser));
}

TEST_F(Passkeys, SignUpRefusals) {
    start();
    auto browser = client();
    auto authenticator = device();
    ASSERT_EQ(signUp(*browser, "alice", authenticator).status, 200);

    // Bodies are raw text so that broken JSON can be listed too. A missing name counts as an
    // invalid username, while a name of the wrong type or a body that is no object is an invalid
    // request. The 65-byte name is one over the cap and gets 422 instead of 400.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({"username":"alice"})", 400, "Username already taken"},
        {R"({"username":"Admin"})", 400, "That username is reserved"},
        {R"({"username":"ADMIN"})", 400, "That username is reserved"},
        {R"({"username":"a b"})", 400, "Invalid username"},
        {R"({})", 400, "Invalid username"},
        {R"({"username":42})", 400, "Invalid request"},
        {R"(["alice"])", 400, "Invalid request"},
        {R"({"username":"bob")", 400, "Invalid request"},
        {"", 400, "Invalid request"},
        {json{{"username", std::string(65, 'x')}}.dump(), 422, "Request too large"},
    };
    for (const auto& c : cases) {
        // A new jar for each case, so that a session cookie could only have come from this
        // refusal.
        auto fresh = client();
        auto answer = post(*fresh, "/auth/passkey/create-user", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, jsonError(c.error)) << c.body;
        EXPECT_FALSE(fresh->Cookie("session")) << c.body;
    }
    // A name of exactly the byte cap and an application answer are taken.
    auto fresh = client();
    auto answer = post(*fresh, "/auth/passkey/create-user",
                       json{{"username", std::string(64, 'y')}, {"application", "I code."}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE register_application = 'I code.'"), 1);
}

TEST_F(Passkeys, QueueModeSignUpStoresThePasskeyButSignInWaitsForApproval) {
    start("queue");
    auto browser = client();
    auto authenticator = device();
    // The passkey is registered in full while the account is still pending. Only the create-user
    // answer carries the pending flag.
    auto verified = signUp(*browser, "carol", authenticator, "{\"ok\":true,\"pending\":true}\n");
    EXPECT_EQ(verified.status, 200) << verified.body;
    const int64_t carol = userID("carol");
    ASSERT_EQ(passkeys(carol).size(), 1u);
    // The pending account's session served the sign-up and nothing else.
    EXPECT_FALSE(signedIn(*browser));

    auto other = client();
    auto refused = signIn(*other, authenticator);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, jsonError("Your account is awaiting approval."));
    EXPECT_FALSE(other->Cookie("session"));
    // The counter moved although the sign-in was refused: the assertion was valid and its counter
    // was saved all the same. The next attempt therefore has to send 2, which the same
    // authenticator object does.
    EXPECT_EQ(passkeys(carol)[0].Counter, 1);

    // Approves the account directly in the database. The passkey stored before approval then works
    // without being registered again.
    ASSERT_TRUE(db->Exec(ctx, "UPDATE users SET is_pending = 0 WHERE id = ?", {carol}));
    EXPECT_EQ(signIn(*other, authenticator).status, 200);
    EXPECT_TRUE(signedIn(*other));
}

TEST_F(Passkeys, DisabledModeRefusesTheSignUpAsJSON) {
    start("disabled");
    auto browser = client();
    auto answer = post(*browser, "/auth/passkey/create-user", json{{"username", "dave"}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, jsonError("Registration is disabled"));
    // Also shows that a fresh server starts without any user rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(Passkeys, AddingAPasskeyNeedsARecentSignInThenRevoking) {
    start();
    auto browser = client();
    auto first = device();
    ASSERT_EQ(signUp(*browser, "alice", first).status, 200);
    const int64_t alice = userID("alice");
    // A second session of the same account, kept to observe which actions end the sessions of
    // other browsers.
    auto laptop = client();
    ASSERT_EQ(signIn(*laptop, first).status, 200);
    ageSessions(alice);

    // The session cookie is still valid here. Only its age makes the server refuse, and the JSON
    // tells the page where to send the user.
    auto refused = post(*browser, "/auth/passkey/register/options");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body,
              "{\"error\":\"Please sign in again to add a passkey.\",\"reauth\":\"/login?next=%"
              "2Fsettings\"}\n");
    // So is revoking.
    auto revokeOld =
        browser->Post("/settings/passkey/revoke", {{"id", std::to_string(passkeys(alice)[0].ID)}});
    EXPECT_EQ(revokeOld.status, 302);
    EXPECT_EQ(revokeOld.Target(), "/login?next=%2Fsettings");

    // Signing in again gives a fresh session; the new passkey's options exclude the first.
    ASSERT_EQ(signIn(*browser, first).status, 200);
    auto optionsAnswer = post(*browser, "/auth/passkey/register/options");
    ASSERT_EQ(optionsAnswer.status, 200) << optionsAnswer.body;
    const json options = parsed(optionsAnswer);
    EXPECT_EQ(options["excludeCredentials"],
              (json::array({{{"id", B64(first.credentialID)}, {"type", "public-key"}}})));
    // Uses another signature algorithm than the first passkey, so one account holds keys of two
    // kinds.
    auto second = device(webauthn::EdDSA);
    auto verified = post(*browser, "/auth/passkey/register/verify",
                         second.Register(options, Attestation::None));
    EXPECT_EQ(verified.status, 200) << verified.body;
    auto stored = passkeys(alice);
    ASSERT_EQ(stored.size(), 2u);
    // A new passkey ends every other session.
    EXPECT_FALSE(signedIn(*laptop));
    // The one row left is the browser's new session. Its aged predecessor and the laptop's session
    // are both gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {alice}), 1);

    auto bobBrowser = client();
    auto bobKey = device();
    ASSERT_EQ(signUp(*bobBrowser, "bob", bobKey).status, 200);
    // The laptop gets a session through the second passkey, so that revoking this passkey can be
    // seen to end it.
    ASSERT_EQ(signIn(*laptop, second).status, 200);

    // The form answers with a redirect, and the outcome is read from the query string of its
    // target.
    const auto revoke = [&](const std::string& id) {
        return browser->Post("/settings/passkey/revoke", {{"id", id}}).Target();
    };
    const std::string notFound = "/settings?error=Passkey%20not%20found";
    // Another account's passkey gets the same answer as an empty, malformed or unknown id, so the
    // reply does not reveal that the id exists.
    EXPECT_EQ(revoke(std::to_string(passkeys(userID("bob"))[0].ID)), notFound);
    EXPECT_EQ(revoke(""), notFound);
    EXPECT_EQ(revoke("x1"), notFound);
    EXPECT_EQ(revoke("999999"), notFound);

    // Index 1 is the passkey added second: the laptop can no longer sign in with it afterwards,
    // while the first one remains.
    EXPECT_EQ(revoke(std::to_string(stored[1].ID)), "/settings?success=passkey_revoked");
    EXPECT_EQ(passkeys(alice).size(), 1u);
    EXPECT_FALSE(signedIn(*laptop));
    EXPECT_EQ(signIn(*laptop, second).body, jsonError("Unknown credential"));
    // The one left is the account's only way in.
    EXPECT_EQ(revoke(std::to_string(stored[0].ID)),
              "/settings?error=Cannot%20revoke%20last%20auth%20method");
    EXPECT_EQ(passkeys(alice).size(), 1u);
    // The page shows the same rule as the endpoint, with a hint on the button of the last passkey.
    EXPECT_THAT(browser->Get("/settings").body,
                HasSubstr("title=\"Register another auth method first\">Revoke</button>"));
}

TEST_F(Passkeys, RegistrationErrors) {
    start();
    auto anonymous = client();
    // The session is checked before the body: both requests are empty, yet the answer is 401 and
    // not a complaint about the input.
    for (const char* path : {"/auth/passkey/register/options", "/auth/passkey/register/verify"}) {
        auto answer = post(*anonymous, path);
        EXPECT_EQ(answer.status, 401) << path;
        EXPECT_EQ(answer.body, jsonError("Not authenticated")) << path;
    }

    auto browser = client();
    ASSERT_EQ(post(*browser, "/auth/passkey/create-user", json{{"username", "erin"}}).status, 200);
    auto authenticator = device();
    // The account has a session but has not asked for options, so there is nothing to verify
    // against.
    auto noChallenge = post(*browser, "/auth/passkey/register/verify", std::string("{}"));
    EXPECT_EQ(noChallenge.status, 400);
    EXPECT_EQ(noChallenge.body, jsonError("No challenge"));

    // Asks twice on purpose and keeps both answers, the first to show that its challenge is stale
    // and the second for the attempts below.
    const json first = parsed(post(*browser, "/auth/passkey/register/options"));
    const json options = parsed(post(*browser, "/auth/passkey/register/options"));
    // The relying party's own reason comes back; a failure leaves the challenge for a retry.
    const auto refusal = [&](const json& response) {
        auto answer = post(*browser, "/auth/passkey/register/verify", response);
        EXPECT_EQ(answer.status, 400) << answer.body;
        return parsed(answer).value("error", "");
    };
    // The text becomes a JSON string, so the body parses but is not the object a registration
    // response has to be.
    EXPECT_THAT(refusal("not json"), HasSubstr("invalid registration response"));
    // A second options request replaced the first challenge.
    EXPECT_EQ(refusal(authenticator.Register(first, Attestation::None)),
              "challenge does not match");
    // The altered devices are copies, which leaves the real authenticator unchanged for the
    // registration that must succeed later.
    auto stranger = authenticator;
    // The host is right and only the port differs, so this shows that the whole origin is
    // compared.
    stranger.origin = "http://localhost:1";
    EXPECT_EQ(refusal(stranger.Register(options, Attestation::None)),
              "origin \"http://localhost:1\" is not allowed");
    auto careless = authenticator;
    // Sets the user presence bit without the user verification bit (0x04), which the options
    // declared as required.
    careless.flags = 0x01;
    EXPECT_EQ(refusal(careless.Register(options, Attestation::None)),
              "user verification is required but the flag is not set");
    EXPECT_TRUE(passkeys(userID("erin")).empty());

    // Succeeds with the same options after four refusals, which proves that a failed attempt does
    // not use up the challenge.
    EXPECT_EQ(post(*browser, "/auth/passkey/register/verify",
                   authenticator.Register(options, Attestation::None))
                  .status,
              200);
    // The same credential id a second time cannot be stored.
    auto again =
        post(*browser, "/auth/passkey/register/verify",
             authenticator.Register(parsed(post(*browser, "/auth/passkey/register/options")),
                                    Attestation::None));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, jsonError("Could not store the passkey"));
}

TEST_F(Passkeys, SignInErrorsAndTheCounter) {
    start();
    auto browser = client();
    auto authenticator = device();
    ASSERT_EQ(signUp(*browser, "alice", authenticator).status, 200);
    const int64_t alice = userID("alice");
    auto visitor = client();
    // Captures the visitor variable by reference, so replacing the client later in the test also
    // switches the jar that this helper and the next one use.
    const auto verify = [&](const json& response) {
        return post(*visitor, "/auth/passkey/login/verify", response);
    };
    // Also checks that no session was handed out. The visitor must therefore be replaced after
    // each successful sign-in before another refusal is checked.
    const auto expect = [&](const Answer& answer, int status, std::string_view error) {
        EXPECT_EQ(answer.status, status) << answer.body;
        EXPECT_EQ(answer.body, jsonError(error));
        EXPECT_FALSE(visitor->Cookie("session"));
    };

    expect(post(*visitor, "/auth/passkey/login/verify", std::string("garbage")), 400,
           "Missing credential");
    // The second argument replaces the challenge from the options with one the server never
    // issued. This Assert still advances the authenticator's counter to 1.
    expect(verify(authenticator.Assert(loginOptions(*visitor), B64("made-up challenge"))), 400,
           "No challenge");
    auto unknown = device();
    expect(verify(unknown.Assert(loginOptions(*visitor))), 400, "Unknown credential");

    // One set of options serves the three refusals and the success after them. Those refusals come
    // from verifying the assertion and get 401, while the lookups before it, for challenge and
    // credential, answered 400.
    json options = loginOptions(*visitor);
    auto stranger = authenticator;
    stranger.origin = "http://127.0.0.1:1";
    expect(verify(stranger.Assert(options)), 401, "origin \"http://127.0.0.1:1\" is not allowed");
    auto impostor = authenticator;
    // The real handle is alice's row id, so a different number claims another account for her
    // credential.
    impostor.userHandle = "999";
    expect(verify(impostor.Assert(options)), 401,
           "user handle does not match the credential's owner");
    auto absent = authenticator;
    // The opposite of the registration case: verification is flagged but presence (0x01) is
    // missing.
    absent.flags = 0x04;
    expect(verify(absent.Assert(options)), 401, "user presence flag is not set");

    // Failures left the challenge in place.
    EXPECT_EQ(verify(authenticator.Assert(options)).status, 200);
    // The value is 2: one Assert went to the made-up challenge and one to the success. The altered
    // copies advanced only their own counters.
    const int64_t counter = authenticator.counter;
    EXPECT_EQ(passkeys(alice)[0].Counter, counter);
    visitor = client();

    // A counter that does not grow is a cloned authenticator's mark.
    authenticator.counter = counter - 1;
    options = loginOptions(*visitor);
    expect(verify(authenticator.Assert(options)), 401, kReplay);
    EXPECT_EQ(passkeys(alice)[0].Counter, counter);
    // The next Assert sends 8. A jump from 2 is fine, since the counter only has to grow, and the
    // challenge survived the replay refusal.
    authenticator.counter = 7;
    EXPECT_EQ(verify(authenticator.Assert(options)).status, 200);
    EXPECT_EQ(passkeys(alice)[0].Counter, 8);

    // Nor may it go backwards.
    visitor = client();
    // Sends 4 against a stored 8.
    authenticator.counter = 3;
    expect(verify(authenticator.Assert(loginOptions(*visitor))), 401, kReplay);
    EXPECT_EQ(passkeys(alice)[0].Counter, 8);

    // Damages the stored key. The next assertion would send 5, still below 8, yet the answer names
    // the key: it is decoded before the counter is compared.
    ASSERT_TRUE(db->Exec(ctx, "UPDATE passkeys SET public_key = '%%%' WHERE user_id = ?", {alice}));
    expect(verify(authenticator.Assert(loginOptions(*visitor))), 400,
           "Stored credential is unreadable");
}

TEST_F(Passkeys, AnAuthenticatorWithoutACounterSignsInAgainAndAgain) {
    start();
    auto browser = client();
    auto authenticator = device(webauthn::RS256);
    // The authenticator now reports 0 every time. The rule that a counter must grow cannot apply
    // while both the stored and the sent value are 0, or the first sign-in would already be
    // refused.
    authenticator.counterStep = 0;
    ASSERT_EQ(signUp(*browser, "zero", authenticator).status, 200);
    for (int i = 0; i < 3; ++i) {
        auto visitor = client();
        auto answer = signIn(*visitor, authenticator);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(signedIn(*visitor));
    }
    EXPECT_EQ(passkeys(userID("zero"))[0].Counter, 0);
}

TEST_F(Passkeys, AnAddressAsPublicHostIsNoRelyingParty) {
    start("enabled", false, "127.0.0.1");
    const std::string refused =
        "{\"error\":\"WebAuthn is misconfigured\",\"reason\":\"Passkeys need the site to be "
        "reached by a domain name.\"}\n";
    // The sign-up is refused before it makes an account that could never get its passkey.
    auto browser = client();
    auto created = post(*browser, "/auth/passkey/create-user", json{{"username", "ivy"}});
    EXPECT_EQ(created.status, 503);
    EXPECT_EQ(created.body, refused);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'ivy'"), 0);
    EXPECT_FALSE(browser->Cookie("session"));
    // A signed-in account meets the same answer, with its reason.
    auto signedIn = client();
    // Registers with a password, which still works on such a host. The variable hides the
    // fixture's signedIn() for the rest of this test.
    ASSERT_EQ(
        signedIn
            ->Post("/register",
                   {{"username", "ivy"}, {"password", "password1"}, {"password2", "password1"}})
            .status,
        302);
    // The operator's choice, no failure of the server: 503, and the reason in the log once, at
    // start-up, however often a ceremony is refused.
    for (int round = 0; round < 2; ++round) {
        // The requests have empty bodies, and login/verify still answers 503 instead of "Missing
        // credential", so the configuration is checked before the input.
        for (const char* path : {"/auth/passkey/register/options", "/auth/passkey/login/options",
                                 "/auth/passkey/login/verify"}) {
            auto answer = post(*signedIn, path);
            EXPECT_EQ(answer.status, 503) << path;
            EXPECT_EQ(answer.body, refused) << path;
        }
    }
    const std::string log = server->Err();
    const std::string line =
        "Passkeys are off: relying party id \"127.0.0.1\" is not a valid domain name";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last occurrence coincide, so the line appears once. The check above is needed
    // because two failed searches would be equal as well.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(log.find("misconfigured"), std::string::npos) << log;
}

TEST_F(Passkeys, LimitersAreSharedWithThePasswordForms) {
    start("enabled", true);
    auto visitor = client();
    // Asking for options already counts as an attempt, without any verify. Ten are allowed and the
    // eleventh is refused.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(post(*visitor, "/auth/passkey/login/options").status, 200) << i;
    }
    auto over = post(*visitor, "/auth/passkey/login/options");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, jsonError("Too many sign-in attempts. Please try again later."));
    EXPECT_EQ(over.Header("content-type"), "application/json");
    // The visitor's first use of the password form is refused, because the passkey requests have
    // used up the shared allowance.
    EXPECT_EQ(visitor->Post("/login", {{"username", "a"}, {"password", "b"}}).status, 429);

    // These sign-ups pass although the sign-in allowance is spent, so the two limits are counted
    // apart.
    for (const char* name : {"u1", "u2", "u3"}) {
        auto fresh = client();
        ASSERT_EQ(post(*fresh, "/auth/passkey/create-user", json{{"username", name}}).status, 200);
    }
    // This visitor has not signed up before. The three accounts came from other cookie jars, so
    // the limit does not depend on the session or cookies.
    auto refused = post(*visitor, "/auth/passkey/create-user", json{{"username", "u4"}});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, jsonError("Too many registration attempts. Please try again later."));
    // The password registration form draws on the same allowance and is refused too.
    EXPECT_EQ(
        visitor
            ->Post("/register",
                   {{"username", "u5"}, {"password", "password1"}, {"password2", "password1"}})
            .status,
        429);
}

}  // namespace
}  // namespace vq
