// Account settings and administration through the running binary and curl, signed in with
// session cookies: every action's redirects and codes, the re-authentication rule, the rule
// that an account keeps a way to sign in, SSH keys of every accepted type, avatars, and the
// administrator's account, queue and missing-repository actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "base/random.hpp"
#include "db/db.hpp"
#include "password/password.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Curl;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServerProcess;

// Where an error redirect leads: its blanks and commas percent-escaped.
std::string errorTo(std::string_view message) {
    // Gives for example "/settings?error=Invalid%20theme". Other characters pass through
    // unescaped, so a message holding something like "&" or a quote would need a further case
    // here.
    std::string out = "/settings?error=";
    for (char c : message) {
        if (c == ' ')
            out += "%20";
        else if (c == ',')
            out += "%2C";
        else
            out += c;
    }
    return out;
}

// Success travels as a short code, not as a sentence; the page turns "password" into "Password
// updated." The codes are letters and underscores, so nothing needs escaping.
std::string successTo(std::string_view code) {
    return "/settings?success=" + std::string(code);
}

// Where an action leads when the session is too old for it: the sign-in page, with /settings as
// the escaped place to come back to.
const std::string kReauth = "/login?next=%2Fsettings";

using Fields = std::vector<std::pair<std::string, std::string>>;

// A 1 by 1 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82",
    70);

// Each test starts its own server through start(), because the environment differs between tests;
// before that call server and db are null and the helpers must not be used. Accounts, sessions and
// passkeys are written straight into the server's database, while the actions under test go over
// HTTP, so a test can compare the answer with what was really stored.
class Settings : public ::testing::Test {
protected:
    // The server has to be up first, since its data directory holds the database. The test then
    // has a second connection to the same file, and what either side writes reaches the other
    // through that file.
    void start(testing::ServeOptions options = {}) {
        server = std::make_unique<ServerProcess>(testing::Binary(), std::move(options));
        ASSERT_TRUE(server->Ready());
        auto opened = db::Open(server->DataDir() + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
    }

    int64_t createUser(const std::string& name, std::optional<std::string> password,
                       bool pending = false) {
        // Without a password the hash stays empty, which makes an account that can sign in by
        // passkey only. The server itself has to verify the hash made here.
        std::optional<std::string> hash;
        if (password) hash = testing::CheapPasswordHash(*password);
        auto id = db->CreateUser(ctx, name, hash, db::NowISO(), pending, std::nullopt);
        EXPECT_TRUE(id) << id.error().Message();
        // A failed insert is recorded and gives 0, so the test goes on with an id that should
        // match no account.
        return id.value_or(0);
    }

    // A session cookie of the user, begun `age` ago.
    std::string signIn(int64_t userID, std::chrono::minutes age = std::chrono::minutes(0)) {
        const std::string token = RandomHex(32);
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // Only the start of the session moves back: an age of 20 minutes takes 1,200,000 ms off
        // now. The expiry stays 86,400,000 ms, one day, ahead of now, so an old session is still
        // signed in and differs from a new one only where a recent sign-in is asked for.
        const int64_t created = now - std::chrono::milliseconds(age).count();
        EXPECT_TRUE(db->CreateSession(ctx, token, userID, db::FormatISO(now + 86400000),
                                      db::FormatISO(created)));
        // Given back as the value of a Cookie header, so a test can append another cookie to it,
        // such as "; theme=light".
        return "session=" + token;
    }
    // Twenty minutes is past the age that counts as recent, yet the session remains valid. Tests
    // use it to tell actions that ask for a recent sign-in from those that don't.
    std::string signInOld(int64_t userID) { return signIn(userID, std::chrono::minutes(20)); }

    // Writes the row without any registration ceremony. The credential is a plain label, so the
    // passkey counts as registered but could never be used to sign in.
    void addPasskey(int64_t userID, const std::string& credential) {
        ASSERT_TRUE(db->CreatePasskey(ctx, userID, credential, "key", 0, db::NowISO()));
    }

    Answer post(const std::string& path, const std::string& cookie, const Fields& fields = {}) {
        // The empty -d gives a post without fields a body of its own; curl joins further data
        // options to it with "&".
        std::vector<std::string> args = {"-X", "POST", "-d", ""};
        // An empty cookie leaves the header out altogether, which is how tests post as an
        // anonymous visitor.
        if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookie});
        for (const auto& [name, value] : fields) {
            // curl escapes what follows the first "=" and sends the name as it stands, so values
            // may hold blanks, line breaks or "&", while names must need no escaping.
            args.insert(args.end(), {"--data-urlencode", name + "=" + value});
        }
        args.push_back(server->URL(path));
        return Fetch(args);
    }

    // The Cookie header is always passed here, so a request without a session calls Fetch directly
    // instead.
    Answer get(const std::string& path, const std::string& cookie) {
        return Fetch({"-H", "Cookie: " + cookie, server->URL(path)});
    }

    // Expects a 302 to `location` (its notice's MAC aside) for the form post; gives back the
    // whole Location, for following it.
    std::string expectRedirect(const std::string& path, const std::string& cookie,
                               const Fields& fields, const std::string& location) {
        auto answer = post(path, cookie, fields);
        EXPECT_EQ(answer.status, 302) << path << " " << answer.body;
        // The MAC is cut from the compared copy only. The caller receives the header whole, since
        // the page is then requested with exactly that address.
        EXPECT_EQ(testing::WithoutMAC(answer.Header("location")), location) << path;
        return answer.Header("location");
    }

    // Expects the page shown again with `message` above its forms; gives back the answer.
    Answer expectRefused(const std::string& path, const std::string& cookie, const Fields& fields,
                         const std::string& message) {
        auto answer = post(path, cookie, fields);
        // These refusals answer 200 with the form itself instead of redirecting, which is what
        // lets the typed values come back. Actions that redirect with an error are checked by
        // expectRedirect.
        EXPECT_EQ(testing::Notice(answer), "200 form: " + message) << path;
        return answer;
    }

    void expectPlain(const Answer& answer, int status, const std::string& message) {
        EXPECT_EQ(answer.status, status) << answer.body;
        // The whole body is compared, so a plain answer must be the message and one line break
        // with no page around it.
        EXPECT_EQ(answer.body, message + "\n");
        EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
    }

    std::optional<std::string> passwordHash(int64_t userID) {
        auto user = db->UserByID(ctx, userID);
        EXPECT_TRUE(user && *user);
        // Empty means either no password or a failed lookup; the expectation above records the
        // second, so a test that expects no hash can't pass unnoticed on a missing account.
        return user && *user ? (*user)->PasswordHash : std::nullopt;
    }
    bool passwordIs(int64_t userID, const std::string& password) {
        auto hash = passwordHash(userID);
        // A missing hash and an error while verifying both count as "no". To show that an account
        // has no password at all, use passwordHash instead.
        return hash && password::VerifyPassword(*hash, password).value_or(false);
    }
    int64_t count(const std::string& sql, db::Args args = {}) {
        auto n = db->QueryInt(ctx, sql, args);
        EXPECT_TRUE(n && *n) << sql;
        // -1 can't be mistaken for a real count. The helper also serves to read any single
        // integer, such as a key's id or an avatar's version.
        return n && *n ? **n : -1;
    }
    int64_t sessions(int64_t userID) {
        return count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {userID});
    }
    // Asks the server rather than the sessions table: the page opens with 200 for a live session
    // and redirects to /login otherwise.
    bool signedIn(const std::string& cookie) { return get("/settings", cookie).status == 200; }

    Context ctx = Context::Background();
    // Declared before db on purpose or not, the order counts: members are destroyed in reverse, so
    // the test's connection closes before the server object goes.
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<db::DB> db;
    // For pictures and keys the tests make, kept apart from the server's own data directory.
    testing::TempDir files;
};

// Covers three kinds of visitor: anonymous, signed in without being the administrator, and signed
// in too long ago for the sensitive actions.
TEST_F(Settings, GuardsOfThePageAndTheActions) {
    start();
    const int64_t alice = createUser("alice", "password1");
    const std::string aliceCookie = signIn(alice);

    // The administrator's paths are in the list too: without a session they lead to the sign-in
    // page, not to a 403, so the session is looked at before the role.
    for (const char* path : {"/settings/password", "/settings/ssh-keys", "/settings/avatar",
                             "/admin/users", "/admin/repos/drop-all"}) {
        expectRedirect(path, "", {}, "/login");
    }
    auto anonymous = Fetch({server->URL("/settings")});
    EXPECT_EQ(anonymous.status, 302);
    EXPECT_EQ(anonymous.Header("location"), "/login");

    for (const char* path :
         {"/admin/users", "/admin/users/delete", "/admin/users/reset", "/admin/users/approve",
          "/admin/users/deny", "/admin/users/approve-all", "/admin/users/deny-all",
          "/admin/repos/drop", "/admin/repos/drop-all"}) {
        // Posted without fields, so the 403 must come before the form is read; otherwise the
        // answer would be about a missing user or repository.
        expectPlain(post(path, aliceCookie), 403, "Forbidden");
    }

    auto page = get("/settings", aliceCookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<h1 class=\"page-title\">Settings</h1>"));
    EXPECT_THAT(page.body, Not(HasSubstr("User Management")));
    // The page opens for both sessions; only the old one sees the hint with its link back through
    // the sign-in page.
    EXPECT_THAT(page.body, Not(HasSubstr("needs a recent sign-in")));
    EXPECT_THAT(get("/settings", signInOld(alice)).body,
                HasSubstr("needs a recent sign-in. <a href=\"/login?next=%2Fsettings\">"));
}

TEST_F(Settings, ChangePassword) {
    start();
    const int64_t alice = createUser("alice", "password1");
    const std::string cookie = signIn(alice);
    // A second session of the same account, there to show that a password change ends the others
    // and keeps the one that made it.
    const std::string other = signIn(alice);
    // 1024 bytes is the longest password taken and 1025 the first one refused.
    const std::string maxed(1024, 'x');
    const std::string over(1025, 'x');

    // The cases follow the order of the checks. The first two lack a current password as well, yet
    // are answered for length and mismatch, so those are checked earlier; then comes its presence
    // and at last its correctness.
    struct Case {
        Fields fields;
        std::string location;
    } refused[] = {
        {{{"new_password", "seven77"}, {"confirm_password", "seven77"}},
         errorTo("Password must be at least 8 characters")},
        {{{"new_password", "password2"}, {"confirm_password", "password3"}},
         errorTo("Passwords do not match")},
        // Passwords are taken as sent: a trailing blank is part of it.
        {{{"new_password", "password2"}, {"confirm_password", "password2 "}},
         errorTo("Passwords do not match")},
        {{{"new_password", "password2"}, {"confirm_password", "password2"}},
         errorTo("Current password is required")},
        {{{"current_password", "wrong-one"},
          {"new_password", "password2"},
          {"confirm_password", "password2"}},
         errorTo("Current password is incorrect")},
        // A maximal current password passes the length check and is then just wrong.
        {{{"current_password", maxed}, {"new_password", maxed}, {"confirm_password", maxed}},
         errorTo("Current password is incorrect")},
    };
    // Mind the attempt budget when adding cases. These six posts, the two oversized ones and the
    // final change make nine, and PasswordAttemptsAreLimitedPerUser shows that ten are let
    // through.
    for (const auto& c : refused)
        expectRedirect("/settings/password", cookie, c.fields, c.location);
    EXPECT_TRUE(passwordIs(alice, "password1"));

    // Too long is answered with a plain 422, unlike too short, which redirects back with a
    // message.
    expectPlain(
        post("/settings/password", cookie, {{"new_password", over}, {"confirm_password", over}}),
        422, "Bad Request");
    expectPlain(post("/settings/password", cookie,
                     {{"current_password", over},
                      {"new_password", "password2"},
                      {"confirm_password", "password2"}}),
                422, "Bad Request");

    // Three letters of three bytes each make nine bytes, enough; the blank at the end stays.
    const std::string next = "日本語 ";
    const std::string changed = expectRedirect(
        "/settings/password", cookie,
        {{"current_password", "password1"}, {"new_password", next}, {"confirm_password", next}},
        successTo("password"));
    EXPECT_TRUE(passwordIs(alice, next));
    // The same letters without the trailing blank must fail, or the password was trimmed before it
    // was hashed.
    EXPECT_FALSE(passwordIs(alice, "日本語"));
    EXPECT_TRUE(signedIn(cookie));
    EXPECT_FALSE(signedIn(other));
    // Two sessions existed before the change; the one left is the one that posted it.
    EXPECT_EQ(sessions(alice), 1);

    // Follows the returned address with its MAC in place, to see the code become the sentence a
    // user reads.
    EXPECT_THAT(get(changed, cookie).body,
                HasSubstr("<p class=\"form-success\">Password updated.</p>"));
}

// With no password set there is no current one to ask for, so a recent sign-in takes its place as
// proof. The same fields are sent from an old and from a fresh session, which leaves the age as
// the only difference.
TEST_F(Settings, FirstPasswordNeedsARecentSignIn) {
    start();
    const int64_t bob = createUser("bob", std::nullopt);
    addPasskey(bob, "cred-bob");
    const Fields fields = {{"new_password", "password1"}, {"confirm_password", "password1"}};

    const std::string old = signInOld(bob);
    expectRedirect("/settings/password", old, fields, kReauth);
    EXPECT_FALSE(passwordHash(bob));
    // The length limit of the current password holds even without a password to compare.
    expectPlain(post("/settings/password", old,
                     {{"current_password", std::string(1025, 'x')},
                      {"new_password", "password1"},
                      {"confirm_password", "password1"}}),
                422, "Bad Request");

    const std::string fresh = signIn(bob);
    expectRedirect("/settings/password", fresh, fields, successTo("password"));
    EXPECT_TRUE(passwordIs(bob, "password1"));
    // Setting a first password ends the other sessions just as changing one does.
    EXPECT_FALSE(signedIn(old));
}

// Attempts are counted per account, whether or not they get as far as comparing a password.
TEST_F(Settings, PasswordAttemptsAreLimitedPerUser) {
    start();
    const int64_t alice = createUser("alice", "password1");
    const int64_t carol = createUser("carol", "password1");
    const std::string cookie = signIn(alice);
    // Ten posts that fail on length alone use up the budget: each still gets its own error, and
    // the eleventh is turned away although its fields are right.
    for (int i = 0; i < 10; ++i) {
        expectRedirect("/settings/password", cookie,
                       {{"new_password", "short"}, {"confirm_password", "short"}},
                       errorTo("Password must be at least 8 characters"));
    }
    // Right fields, but over the budget.
    expectRedirect("/settings/password", cookie,
                   {{"current_password", "password1"},
                    {"new_password", "password2"},
                    {"confirm_password", "password2"}},
                   errorTo("Too many attempts. Please try again later."));
    // The refused eleventh post must not have changed anything, even though it carried the correct
    // current password.
    EXPECT_TRUE(passwordIs(alice, "password1"));
    // Another account has a budget of its own.
    expectRedirect("/settings/password", signIn(carol),
                   {{"current_password", "password1"},
                    {"new_password", "password2"},
                    {"confirm_password", "password2"}},
                   successTo("password"));
}

// Walks one account through the conditions in turn: an old session, a recent one without a
// passkey, and a recent one with a passkey, where the removal finally succeeds.
TEST_F(Settings, ThePasswordGoesOnlyWhileAPasskeyStays) {
    start();
    const int64_t alice = createUser("alice", "password1");

    // Removing needs a recent sign-in, and nothing changes without one.
    expectRedirect("/settings/password/remove", signInOld(alice), {}, kReauth);
    EXPECT_TRUE(passwordIs(alice, "password1"));

    const std::string cookie = signIn(alice);
    // The session is recent now, so the refusal can only come from the missing passkey.
    expectRedirect("/settings/password/remove", cookie, {},
                   errorTo("Cannot remove password without a passkey"));
    EXPECT_TRUE(passwordIs(alice, "password1"));
    // The page leaves the form out while the action would refuse; the post above shows that the
    // action checks for itself as well.
    EXPECT_THAT(get("/settings", cookie).body, Not(HasSubstr("/settings/password/remove")));

    // Written to the database while the server runs. The next request already sees it, so the page
    // must read the passkeys afresh.
    addPasskey(alice, "cred-a1");
    EXPECT_THAT(get("/settings", cookie).body, HasSubstr("/settings/password/remove"));
    const std::string other = signIn(alice);
    const std::string removed =
        expectRedirect("/settings/password/remove", cookie, {}, successTo("password_removed"));
    EXPECT_FALSE(passwordHash(alice));
    // Removing the password ends the account's other sessions, as changing it does, and keeps the
    // one that asked.
    EXPECT_FALSE(signedIn(other));
    EXPECT_TRUE(signedIn(cookie));

    // The only passkey left cannot be revoked from the page.
    auto page = get(removed, cookie).body;
    EXPECT_THAT(page, HasSubstr("<p class=\"form-success\">Password removed.</p>"));
    EXPECT_THAT(page, HasSubstr("No password set."));
    EXPECT_THAT(page, HasSubstr("disabled title=\"Register another auth method first\""));
}

// On a site reached by its IP address no passkey can sign in, so an account that registered
// one while the site had a domain name keeps its password.
TEST_F(Settings, ThePasswordStaysWherePasskeysCannotWork) {
    start({.env = {{"BASE_URL", "http://127.0.0.1:{port}"}}});
    const int64_t alice = createUser("alice", "password1");
    addPasskey(alice, "cred-a1");
    const std::string cookie = signIn(alice);
    // With the same passkey and a site reached by name the form would be shown, as the test before
    // this one checks.
    EXPECT_THAT(get("/settings", cookie).body, Not(HasSubstr("/settings/password/remove")));
    // Sign-in is recent and a passkey is registered, so the address of the site is the one reason
    // left to refuse.
    expectRedirect("/settings/password/remove", cookie, {},
                   errorTo("Cannot remove password. Passkeys need the site to be reached by a "
                           "domain name."));
    EXPECT_TRUE(passwordIs(alice, "password1"));
}

// The choice is kept in a cookie of the browser and not in the account, which is why saving it
// works without a session.
TEST_F(Settings, ThemeWithoutSigningIn) {
    start();
    auto saved = post("/settings/theme", "", {{"theme", "dark"}});
    EXPECT_EQ(saved.status, 302);
    EXPECT_EQ(testing::WithoutMAC(saved.Header("location")), successTo("theme"));
    // 31536000 seconds are 365 days of 86400 seconds. The whole header is compared, so a change to
    // any attribute shows up here.
    EXPECT_EQ(saved.Header("set-cookie"), "theme=dark; Path=/; Max-Age=31536000; SameSite=Lax");

    // Names are matched exactly, capitals included. A refusal sets no cookie, so a choice saved
    // earlier stays in force.
    for (const std::string theme : {"Dark", "", "blue"}) {
        auto refused = post("/settings/theme", "", {{"theme", theme}});
        EXPECT_EQ(testing::WithoutMAC(refused.Header("location")), errorTo("Invalid theme"))
            << theme;
        EXPECT_EQ(refused.Header("set-cookie"), "") << theme;
    }

    const std::string cookie = signIn(createUser("alice", "password1"));
    // Gives the value of the checked theme on the settings page. All three are tried and joined,
    // so two checked at once would show up as "lightdark", and none as an empty string.
    auto checked = [&](const std::string& themeCookie) {
        auto page = get("/settings", cookie + themeCookie).body;
        std::string out;
        for (const char* value : {"auto", "light", "dark"}) {
            if (page.find("value=\"" + std::string(value) + "\" checked>") != std::string::npos) {
                out += value;
            }
        }
        return out;
    };
    EXPECT_EQ(checked(""), "auto");
    // An empty cookie counts as no choice and falls back to "auto", just like a missing one.
    EXPECT_EQ(checked("; theme="), "auto");
    EXPECT_EQ(checked("; theme=light"), "light");
    // An unknown value is not turned into "auto": no theme is checked at all.
    EXPECT_EQ(checked("; theme=blue"), "");
}

// Uses the real ssh-keygen as the yardstick: it makes the keys and prints their fingerprints, and
// the server's own reading of each line is compared with that.
class SSHKeys : public Settings {
protected:
    // A new key of the type ssh-keygen makes, as its public line.
    std::string generate(const std::string& type, const std::string& bits,
                         const std::string& name) {
        // The name is also the file name, so it must be new within a test: ssh-keygen asks before
        // it overwrites a file, and nobody is there to answer.
        const std::string path = files / name;
        // The empty value after -N means no passphrase, which keeps ssh-keygen from prompting for
        // one.
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-t",           type, "-N",
                                         "",           "-C", name + "@host", "-f", path};
        // Empty bits leave the option out, as for ed25519, whose keys have one fixed length.
        if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
        auto made = testing::RunProcess(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        auto line = testing::ReadFile(path + ".pub");
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    // The fingerprint ssh-keygen prints for a public key line.
    std::string fingerprint(const std::string& line) {
        // One file is reused for each check, so a call replaces the key of the call before.
        const std::string path = files / "check.pub";
        testing::WriteFile(path, line + "\n");
        auto listed = testing::RunProcess({"ssh-keygen", "-lf", path});
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::istringstream fields(listed.out);
        std::string bits, print;
        // The listing reads "256 SHA256:... comment (ED25519)", so the second word is the
        // fingerprint.
        fields >> bits >> print;
        return print;
    }

    std::optional<std::string> storedFingerprint(const std::string& name) {
        // Looks by name across all accounts, so key names have to differ within a test. No such
        // row gives an empty result, while a failing query is recorded.
        auto print = db->QueryText(ctx, "SELECT fingerprint FROM ssh_keys WHERE name = ?", {name});
        EXPECT_TRUE(print);
        return print ? *print : std::nullopt;
    }
};

// Security-key lines cannot be made without a token; these are fixed ones with the prints
// ssh-keygen -lf gives for them.
const struct {
    std::string line;
    std::string print;
} kSecurityKeys[] = {
    {"sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIKY6+5zI2o2L5CF2JtcW/"
     "HSVuFiaphyNxoFZI6OOBHQAAAAABHNzaDo= sk-ed",
     "SHA256:ZaLxOqIx5BBuyAN6v6IPDDSskaTRL35PV4j1wOIlhZY"},
    {"sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAI"
     "bmlzdHAyNTYAAABBBL9mtKbz3SFPrtPI6d9FJTcExj9qDtM9hgMntpneeDeregnqBNREIPQKD7UWQNx9JEdWBxZVXGHe"
     "IWXCw7QL1owAAAAEc3NoOg== sk-ec",
     "SHA256:YPUdUATusvL0odaKoIqHeRiY49k5VfdpM4jZfeehfo4"},
};

// Five generated keys and the two fixed security keys go through the form one by one, and each
// stored row is compared with what ssh-keygen says.
TEST_F(SSHKeys, EveryAcceptedTypeWithItsFingerprint) {
    start();
    const int64_t alice = createUser("alice", "password1");
    const std::string cookie = signInOld(alice);  // keys need no recent sign-in

    struct Key {
        std::string name;
        std::string line;
        std::string print;
    };
    std::vector<Key> keys;
    for (const auto& [type, bits] :
         std::vector<std::pair<std::string, std::string>>{{"ed25519", ""},
                                                          {"rsa", "2048"},
                                                          {"ecdsa", "256"},
                                                          {"ecdsa", "384"},
                                                          {"ecdsa", "521"}}) {
        // Makes names such as "ed25519" and "rsa2048", distinct for each of the five, as both the
        // key file and the lookup by name need.
        const std::string name = type + bits;
        const std::string line = generate(type, bits, name);
        keys.push_back({name, line, fingerprint(line)});
    }
    for (const auto& key : kSecurityKeys) {
        // The first six characters, "sk-ssh" and "sk-ecd", are enough to tell the two apart.
        keys.push_back({key.line.substr(0, 6), key.line, key.print});
        // Checks the fixed fingerprint with the installed ssh-keygen too, so a slip in the table
        // isn't blamed on the server.
        EXPECT_EQ(fingerprint(key.line), key.print);
    }
    // Ends up as the address of the last addition, whose notice is looked for on the page after
    // the loop.
    std::string added;
    for (const auto& key : keys) {
        // Surrounding white space goes; the line is stored as sent, comment included.
        added = expectRedirect(
            "/settings/ssh-keys", cookie,
            {{"name", " " + key.name + "\t"}, {"public_key", "\n " + key.line + " \r\n"}},
            successTo("ssh_key_added"));
        // Found under the bare name although it was sent with a blank and a tab around it, which
        // shows that the name was trimmed.
        EXPECT_EQ(storedFingerprint(key.name), key.print) << key.name;
        EXPECT_EQ(db->QueryText(ctx, "SELECT public_key FROM ssh_keys WHERE name = ?", {key.name})
                      .value(),
                  key.line);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE user_id = ?", {alice}), 7);
    auto page = get(added, cookie).body;
    EXPECT_THAT(page, HasSubstr("<p class=\"form-success\">SSH key added.</p>"));
    for (const auto& key : keys) {
        EXPECT_THAT(page, HasSubstr("<span class=\"passkey-date ssh-key-fingerprint\">" +
                                    key.print + "</span>"));
    }
}

TEST_F(SSHKeys, RefusedKeysDuplicatesLimitsAndDeletion) {
    start();
    const int64_t alice = createUser("alice", "password1");
    const int64_t bob = createUser("bob", "password1");
    const std::string cookie = signIn(alice);
    const std::string line = generate("ed25519", "", "laptop");
    // "ssh-ed25519 " takes 12 characters, so the base64 part runs from index 12 up to the blank
    // before the comment.
    const std::string blob = line.substr(12, line.find(' ', 12) - 12);
    const std::string rsaBlob = [&] {
        auto rsa = generate("rsa", "2048", "rsa");
        // The same cut for "ssh-rsa ", which takes 8 characters.
        return rsa.substr(8, rsa.find(' ', 8) - 8);
    }();

    // The type is what stands before the first blank, matched exactly: with a tab instead of the
    // blank the entire line counts as the type. The last two cases pair a well-formed key with the
    // other type's name, so the type inside the key must agree with the one in front.
    struct Case {
        std::string key;
        std::string error;
    } refused[] = {
        // The type is checked before the key is read.
        {"ssh-dss AAAAB3NzaC1kc3MAAACBAP", "Unsupported key type"},
        {"ssh-ed25519\t" + blob, "Unsupported key type"},
        {"SSH-ED25519 " + blob, "Unsupported key type"},
        {"", "Unsupported key type"},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBroken", "Invalid public key"},
        {"ssh-ed25519", "Invalid public key"},
        {"ssh-ed25519 " + rsaBlob, "Invalid public key"},
        {"ssh-rsa " + blob, "Invalid public key"},
    };
    for (const auto& c : refused) {
        expectRefused("/settings/ssh-keys", cookie, {{"public_key", c.key}}, c.error);
    }
    // The form comes back with the name and the key as they were sent.
    auto typed = expectRefused("/settings/ssh-keys", cookie,
                               {{"name", "my <laptop>"}, {"public_key", "ssh-rsa " + blob}},
                               "Invalid public key");
    // The brackets come back escaped; unescaped they would become part of the page's markup.
    EXPECT_THAT(typed.body, HasSubstr(R"(name="name" value="my &lt;laptop&gt;")"));
    // The page puts a line break after the opening tag. Browsers drop the first one in a textarea,
    // so a typed text that begins with a line break keeps it.
    EXPECT_THAT(typed.body, HasSubstr(">\nssh-rsa " + blob + "</textarea>"));
    // The comment makes the line exactly 4096 bytes; one more byte is too long.
    const std::string longest = line + " " + std::string(4096 - line.size() - 1, 'c');
    expectPlain(post("/settings/ssh-keys", cookie, {{"public_key", longest + "c"}}), 422,
                "Bad Request");
    // The key is exactly at its limit, so the refusal is down to the name, one byte over 100.
    expectPlain(post("/settings/ssh-keys", cookie,
                     {{"public_key", longest}, {"name", std::string(101, 'n')}}),
                422, "Bad Request");
    // What is sent has 4099 bytes, three of them surrounding white space. It passes, so the length
    // is measured after trimming.
    expectRedirect("/settings/ssh-keys", cookie,
                   {{"public_key", "  " + longest + "\n"}, {"name", std::string(100, 'n')}},
                   successTo("ssh_key_added"));
    EXPECT_TRUE(storedFingerprint(std::string(100, 'n')));

    // The same key under another comment, by anyone, is the same key.
    const std::string second = generate("ed25519", "", "second");
    expectRedirect("/settings/ssh-keys", cookie, {{"public_key", second}, {"name", " \t "}},
                   successTo("ssh_key_added"));
    // A name of nothing but white space is empty once trimmed and gets this default.
    EXPECT_EQ(storedFingerprint("Unnamed key"), fingerprint(second));
    // Everything up to the last blank is type and key; only the comment is replaced. Bob is
    // refused although the key belongs to alice, so uniqueness holds across accounts.
    expectRefused("/settings/ssh-keys", signIn(bob),
                  {{"public_key", second.substr(0, second.rfind(' ')) + " other"}},
                  "This key is already registered");

    const auto secondID = count("SELECT id FROM ssh_keys WHERE name = 'Unnamed key'");
    // Empty, not a number and unknown all get the same answer.
    for (const std::string id : {"", "abc", "999"}) {
        expectRedirect("/settings/ssh-keys/delete", cookie, {{"id", id}}, errorTo("Key not found"));
    }
    // Someone else's key is answered like one that doesn't exist, so the reply doesn't reveal that
    // the id is in use.
    expectRedirect("/settings/ssh-keys/delete", signIn(bob), {{"id", std::to_string(secondID)}},
                   errorTo("Key not found"));
    // An old session is enough to delete a key, just as it is to add one.
    expectRedirect("/settings/ssh-keys/delete", signInOld(alice),
                   {{"id", std::to_string(secondID)}}, successTo("ssh_key_deleted"));
    // Two keys were added and one deleted; the one with the hundred-letter name is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE user_id = ?", {alice}), 1);
    EXPECT_TRUE(signedIn(cookie));
}

TEST_F(Settings, AvatarUploadAndReset) {
    // The limit is lowered so that tiny files can reach it: the picture has 70 bytes, so 30 more
    // make exactly 100 and 31 more make 101.
    start({.env = {{"MAX_USER_UPLOAD_BYTES", "100"}}});
    const int64_t alice = createUser("alice", "password1");
    const std::string cookie = signIn(alice);
    const std::string picture = files / "a.png";
    testing::WriteFile(picture, kPNG);
    const std::string text = files / "a.txt";
    testing::WriteFile(text, "just some words");
    const std::string largest = files / "large.png";
    testing::WriteFile(largest, kPNG + std::string(30, '\0'));
    const std::string tooLarge = files / "too-large.png";
    testing::WriteFile(tooLarge, kPNG + std::string(31, '\0'));

    auto upload = [&](const std::string& file) {
        // Each file is declared as image/png, the text file too, so its refusal must come from the
        // contents and not from the declared type.
        return Fetch({"-H", "Cookie: " + cookie, "-F", "avatar=@" + file + ";type=image/png",
                      server->URL("/settings/avatar")});
    };
    // Goes up by one with each picture stored or reset. The page puts it into the picture's
    // address, so a new picture has a new address and isn't taken from a browser's cache.
    auto version = [&] { return count("SELECT avatar_version FROM users WHERE id = ?", {alice}); };

    auto uploaded = upload(picture);
    EXPECT_EQ(uploaded.status, 302);
    EXPECT_EQ(uploaded.Header("location"), "/settings");
    EXPECT_EQ(version(), 2);
    // Relies on alice being the first account in a fresh database, with id 1.
    EXPECT_THAT(get("/settings", cookie).body, HasSubstr("srcset=\"/avatars/1.png?v=2\""));
    const std::string stored = server->DataDir() + "/avatars/" + std::to_string(alice) + ".png";
    // Just the eight bytes of the PNG signature are compared, so the server may store the picture
    // encoded differently from the upload.
    EXPECT_EQ(testing::ReadFile(stored).substr(0, 8), kPNG.substr(0, 8));

    // Exactly the limit passes; PNG ignores the bytes after its end.
    EXPECT_EQ(upload(largest).status, 302);
    expectPlain(upload(tooLarge), 400, "Avatar file too large");
    expectPlain(upload(text), 400, "File is not a supported image type");
    // An ordinary form field named "avatar" is not a file, and the next request shows that a file
    // under another field name doesn't count either.
    expectPlain(post("/settings/avatar", cookie, {{"avatar", "x"}}), 400, "No avatar file");
    expectPlain(Fetch({"-H", "Cookie: " + cookie, "-F", "other=@" + picture,
                       server->URL("/settings/avatar")}),
                400, "No avatar file");
    // Two uploads were accepted, 1 to 3; the four refused ones left the number alone.
    EXPECT_EQ(version(), 3);

    expectRedirect("/settings/avatar/delete", cookie, {}, "/settings");
    EXPECT_EQ(version(), 4);
    // A reset doesn't remove the file but writes a generated picture in its place, larger than the
    // 70 bytes of the single pixel.
    const std::string identicon = testing::ReadFile(stored);
    EXPECT_EQ(identicon.substr(0, 8), kPNG.substr(0, 8));
    EXPECT_GT(identicon.size(), kPNG.size());

    // A picture that decodes but cannot be stored is the server's failure, not the upload's.
    ASSERT_EQ(::rename((server->DataDir() + "/avatars").c_str(),
                       (server->DataDir() + "/avatars-moved").c_str()),
              0);
    // With a plain file where the directory was, opening any path below it fails. This works for
    // root as well, whom permission bits would not stop.
    testing::WriteFile(server->DataDir() + "/avatars", "not a directory");
    auto failed = upload(picture);
    EXPECT_EQ(failed.status, 500);
    // The message about image types would put the blame on a picture that is in fact fine.
    EXPECT_THAT(failed.body, Not(HasSubstr("supported image type")));
    expectPlain(post("/settings/avatar/delete", cookie), 500, "Could not reset the avatar");
    // Neither failure may raise the version, or pages would point to a picture that was never
    // stored.
    EXPECT_EQ(version(), 4);
}

// Starts the server before each test, so these tests don't call start() themselves. createUser
// takes no role: the account is the administrator by its name alone.
class Admin : public Settings {
protected:
    void SetUp() override {
        // Registration by queue makes the settings page list the waiting accounts, which
        // ApproveAndDenyTheQueue reads.
        start({.env = {{"REGISTRATION_TYPE", "queue"}}});
        admin = createUser("admin", "adminpass");
        cookie = signIn(admin);
    }
    int64_t admin = 0;
    std::string cookie;
};

// Refusals first, then one account created and looked at from all sides: password, pending state,
// sessions and avatar.
TEST_F(Admin, CreateAccounts) {
    struct Case {
        std::string username;
        std::string password;
        std::string error;
    } refused[] = {
        {"", "password1", "Username may only contain letters, numbers, hyphens, and underscores"},
        {"two words", "password1",
         "Username may only contain letters, numbers, hyphens, and underscores"},
        {"a.b", "password1",
         "Username may only contain letters, numbers, hyphens, and underscores"},
        {"Admin", "password1", "That username is reserved"},
        {"ADMIN", "password1", "That username is reserved"},
        {"dave", "seven77", "Password must be at least 8 characters"},
    };
    for (const auto& c : refused) {
        // The form comes back with the name, never the password.
        auto answer = expectRefused("/admin/users", cookie,
                                    {{"username", c.username}, {"password", c.password}}, c.error);
        // Works because the sample passwords occur nowhere else on the page; a new case needs a
        // password of which that is also true.
        EXPECT_THAT(answer.body, Not(HasSubstr(c.password)));
        // With an empty name there is no typed value to look for.
        if (!c.username.empty()) {
            EXPECT_THAT(answer.body, HasSubstr(R"(name="username" value=")" + c.username + "\""));
        }
    }
    // Oversized fields are answered with 413 here, while the account's own password form answers
    // 422.
    expectPlain(post("/admin/users", cookie,
                     {{"username", std::string(65, 'u')}, {"password", "password1"}}),
                413, "Request too large");
    expectPlain(
        post("/admin/users", cookie, {{"username", "dave"}, {"password", std::string(1025, 'p')}}),
        413, "Request too large");

    const std::string done =
        expectRedirect("/admin/users", cookie, {{"username", "admin2"}, {"password", "password1"}},
                       successTo("user_created"));
    // Names that merely begin with "admin" are allowed; only the name itself is reserved, in any
    // capitals.
    auto created = db->UserByName(ctx, "admin2");
    ASSERT_TRUE(created && *created);
    EXPECT_TRUE(passwordIs((*created)->ID, "password1"));
    // An account made by the administrator skips the queue, although the server runs in queue
    // mode.
    EXPECT_FALSE((*created)->IsPending);
    // Creating an account must not sign it in.
    EXPECT_EQ(sessions((*created)->ID), 0);
    struct stat status;
    // The avatar file exists from the start, without an upload.
    EXPECT_EQ(
        ::stat((server->DataDir() + "/avatars/" + std::to_string((*created)->ID) + ".png").c_str(),
               &status),
        0);
    expectRefused("/admin/users", cookie, {{"username", "admin2"}, {"password", "password2"}},
                  "Username already taken");
    EXPECT_THAT(get(done, cookie).body,
                HasSubstr("<p class=\"form-success\">Account created.</p>"));
}

// A reset replaces the password and takes away the passkeys and sessions, so no earlier way into
// the site remains, but it leaves the SSH keys in place.
TEST_F(Admin, ResetAccounts) {
    const int64_t alice = createUser("alice", "password1");
    addPasskey(alice, "cred-alice");
    const std::string aliceCookie = signIn(alice);
    // Written past the form, which would refuse such a key; all that matters below is whether the
    // row survives.
    ASSERT_TRUE(
        db->CreateSSHKey(ctx, alice, "laptop", "ssh-ed25519 AAAA", "SHA256:x", db::NowISO()));

    expectPlain(post("/admin/users/reset", cookie,
                     {{"username", std::string(65, 'u')}, {"password", "password2"}}),
                413, "Request too large");
    // The administrator's own account is refused whatever the session's age; another one
    // needs a recent sign-in before anything else is looked at.
    const std::string old = signInOld(admin);
    // The password "x" is too short in both posts, yet neither answer mentions it. So the own
    // account is checked first, then the age of the session, and the password after both.
    expectRedirect("/admin/users/reset", old, {{"username", "admin"}, {"password", "x"}},
                   errorTo("Change the admin password under Password"));
    expectRedirect("/admin/users/reset", old, {{"username", "alice"}, {"password", "x"}}, kReauth);
    expectRedirect("/admin/users/reset", cookie, {{"username", "alice"}, {"password", "seven77"}},
                   errorTo("Password must be at least 8 characters"));
    // The password is long enough now, so the lookup of the user is what fails.
    expectRedirect("/admin/users/reset", cookie,
                   {{"username", "nobody"}, {"password", "password2"}}, errorTo("User not found"));
    EXPECT_TRUE(passwordIs(alice, "password1"));

    expectRedirect("/admin/users/reset", cookie, {{"username", "alice"}, {"password", "password2"}},
                   successTo("user_reset"));
    EXPECT_TRUE(passwordIs(alice, "password2"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM passkeys WHERE user_id = ?", {alice}), 0);
    EXPECT_EQ(sessions(alice), 0);
    EXPECT_FALSE(signedIn(aliceCookie));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE user_id = ?", {alice}), 1);
}

TEST_F(Admin, DeleteAccountsKeepsWhatTheyWrote) {
    const int64_t alice = createUser("alice", "password1");
    const std::string aliceCookie = signIn(alice);
    auto repo = db->CreateRepo(ctx, "project", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(repo);
    // Alice writes an issue and a comment, so that there is something to outlive her account.
    auto issue = db->CreateIssue(ctx, repo->ID, alice, "A bug", "", db::NowISO(), {});
    ASSERT_TRUE(issue);
    ASSERT_TRUE(db->Exec(ctx,
                         "INSERT INTO issue_comments (issue_id, author_id, body, created_at) "
                         "VALUES (?, ?, 'me too', ?)",
                         {*issue, alice, db::NowISO()}));

    expectRedirect("/admin/users/delete", cookie, {{"username", "admin"}},
                   errorTo("Cannot delete admin user"));
    expectRedirect("/admin/users/delete", cookie, {{"username", "nobody"}},
                   errorTo("User not found"));
    // No byte limit here: a long name is just not found.
    expectRedirect("/admin/users/delete", cookie, {{"username", std::string(65, 'u')}},
                   errorTo("User not found"));

    // Deleting works from an old session, whereas a reset from one is sent to sign in again.
    expectRedirect("/admin/users/delete", signInOld(admin), {{"username", "alice"}},
                   successTo("user_deleted"));
    EXPECT_FALSE(db->UserByName(ctx, "alice").value());
    EXPECT_FALSE(signedIn(aliceCookie));
    // The issue is still there with its author set to null, and the comment below is treated the
    // same way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM issues WHERE id = ? AND author_id IS NULL", {*issue}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM issue_comments WHERE issue_id = ? AND author_id IS NULL",
                    {*issue}),
              1);
}

TEST_F(Admin, ApproveAndDenyTheQueue) {
    const int64_t alice = createUser("alice", "password1");
    const int64_t p1 = createUser("p1", "password1", true);
    const int64_t p2 = createUser("p2", "password1", true);
    // The text holds markup, so the page must show it escaped; the check below looks for the
    // escaped form.
    ASSERT_TRUE(db->Exec(ctx, "UPDATE users SET register_application = ? WHERE id = ?",
                         {"<b>let me in</b>", p2}));

    auto page = get("/settings", cookie).body;
    EXPECT_THAT(page, HasSubstr("<strong>p1</strong>"));
    EXPECT_THAT(page, HasSubstr("<p class=\"queue-item-answer\">&lt;b&gt;let me in&lt;/b&gt;</p>"));
    EXPECT_THAT(page, HasSubstr("Accept all"));

    // None of these is a whole number, and both actions answer as for an unknown user.
    for (const std::string id : {"", "abc", "1.5"}) {
        expectRedirect("/admin/users/approve", cookie, {{"id", id}}, errorTo("User not found"));
        expectRedirect("/admin/users/deny", cookie, {{"id", id}}, errorTo("User not found"));
    }
    // An account that is not pending is left alone, and the answer is still success.
    expectRedirect("/admin/users/deny", cookie, {{"id", std::to_string(alice)}},
                   successTo("user_denied"));
    // Denying deletes an account only while it is pending; alice was approved long since and must
    // survive.
    EXPECT_TRUE(db->UserByID(ctx, alice).value());

    expectRedirect("/admin/users/approve", cookie, {{"id", std::to_string(p1)}},
                   successTo("user_approved"));
    EXPECT_FALSE(db->UserByID(ctx, p1).value()->IsPending);
    expectRedirect("/admin/users/deny", cookie, {{"id", std::to_string(p2)}},
                   successTo("user_denied"));
    // A denied account is deleted, not marked, so its row is gone.
    EXPECT_FALSE(db->UserByID(ctx, p2).value());

    // The queue is empty again at this point, so three new accounts fill it for the action on all
    // of them.
    const int64_t q1 = createUser("q1", "password1", true);
    const int64_t q2 = createUser("q2", "password1", true);
    const int64_t r1 = createUser("r1", "password1", true);
    expectRedirect("/admin/users/approve-all", cookie, {}, successTo("all_approved"));
    EXPECT_FALSE(db->UserByID(ctx, q1).value()->IsPending);
    EXPECT_FALSE(db->UserByID(ctx, q2).value()->IsPending);
    EXPECT_FALSE(db->UserByID(ctx, r1).value()->IsPending);
    const int64_t s1 = createUser("s1", "password1", true);
    createUser("s2", "password1", true);
    expectRedirect("/admin/users/deny-all", cookie, {}, successTo("all_denied"));
    EXPECT_FALSE(db->UserByID(ctx, s1).value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_pending = 1"), 0);
    // Approved a moment ago, q1 shows that denying all reaches no further than the accounts still
    // waiting.
    EXPECT_TRUE(db->UserByID(ctx, q1).value());
    // An empty queue is no error: the action succeeds again with nothing to do.
    expectRedirect("/admin/users/deny-all", cookie, {}, successTo("all_denied"));
    EXPECT_THAT(get("/settings", cookie).body, HasSubstr("No pending registrations."));
}

TEST_F(Admin, DropMissingRepositories) {
    // Adds the row while the server is already running, and the directory only on request. An
    // empty directory will do, so a repository counts as present by its path and not by its
    // contents.
    auto makeRepo = [&](const std::string& name, bool onDisk) {
        auto repo = db->CreateRepo(ctx, name, std::nullopt, false, "main", db::NowISO());
        EXPECT_TRUE(repo);
        if (onDisk) {
            EXPECT_EQ(::mkdir((server->DataDir() + "/repos/" + name + ".git").c_str(), 0755), 0);
        }
        return repo ? repo->ID : 0;
    };
    const int64_t gone = makeRepo("gone", false);
    const int64_t lost = makeRepo("lost", false);
    const int64_t here = makeRepo("here", true);
    // Gives the repository something to lose, and the page something to count.
    auto issue = db->CreateIssue(ctx, gone, admin, "Lost with it", "", db::NowISO(), {});
    ASSERT_TRUE(issue);

    auto page = get("/settings", cookie).body;
    // One is written in the singular, zero in the plural.
    EXPECT_THAT(page, HasSubstr("<strong>gone</strong><span class=\"queue-item-date\">1 issue, 0 "
                                "patches</span>"));
    EXPECT_THAT(page, HasSubstr("Delete all data of lost?"));
    EXPECT_THAT(page, Not(HasSubstr("<strong>here</strong>")));

    // An id that is not a number is "not found", while a number without a row, such as 999, gets
    // the same "not missing" as a repository that is on disk.
    expectRedirect("/admin/repos/drop", cookie, {{"id", "abc"}}, errorTo("Repository not found"));
    expectRedirect("/admin/repos/drop", cookie, {{"id", std::to_string(here)}},
                   errorTo("Repository is not missing"));
    expectRedirect("/admin/repos/drop", cookie, {{"id", "999"}},
                   errorTo("Repository is not missing"));
    expectRedirect("/admin/repos/drop", cookie, {{"id", std::to_string(gone)}},
                   successTo("repo_dropped"));
    EXPECT_FALSE(db->RepoByName(ctx, "gone").value());
    // Unlike deleting an account, dropping a repository takes its issues with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM issues WHERE id = ?", {*issue}), 0);
    // Dropping it twice is refused the second time, since the row is gone and its id is now like
    // any unknown one.
    expectRedirect("/admin/repos/drop", cookie, {{"id", std::to_string(gone)}},
                   errorTo("Repository is not missing"));

    // Together with "lost" this makes two missing repositories, so dropping all has more than one
    // to take.
    makeRepo("vanished", false);
    expectRedirect("/admin/repos/drop-all", cookie, {}, successTo("repos_dropped"));
    // The one row left is the repository with a directory.
    EXPECT_EQ(count("SELECT COUNT(*) FROM repositories"), 1);
    EXPECT_TRUE(db->RepoByName(ctx, "here").value());
    EXPECT_FALSE(db->RepoByName(ctx, "lost").value());
    (void)lost;
    // With nothing missing the action still reports success, as denying an empty queue does.
    expectRedirect("/admin/repos/drop-all", cookie, {}, successTo("repos_dropped"));
    EXPECT_THAT(get("/settings", cookie).body,
                HasSubstr("Every repository has its git directory on disk."));
}

TEST_F(Settings, AdministratorCardsInEveryRegistrationMode) {
    start();  // registration "enabled": the queue card is there, empty
    const int64_t admin = createUser("admin", "adminpass");
    // This account is pending in the database, yet the page must not list it, because the server
    // isn't running in queue mode.
    createUser("waiting", "password1", true);
    auto page = get("/settings", signIn(admin)).body;
    EXPECT_THAT(page, HasSubstr("Registration queue"));
    EXPECT_THAT(page, HasSubstr("No pending registrations."));
    EXPECT_THAT(page, Not(HasSubstr("<strong>waiting</strong>")));
    EXPECT_THAT(page, HasSubstr("User Management"));
}

}  // namespace
}  // namespace vq
