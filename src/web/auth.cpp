/*
 * Serves the sign-in, sign-out and registration pages, takes their form posts, and holds the rule
 * for the path a visitor returns to. A post passes the rate limiter and the form parser first,
 * then the checks that need no key derivation, and the slow password work last. A refused form is
 * rendered again with status 200 through loginError or registerError, while a success sets a
 * session cookie and redirects. Registration in "queue" mode ends instead with a pending account
 * and no session, and login turns such an account away until it is approved.
 */
#include "web/auth.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/url/parse.hpp>

#include "avatar/avatar.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "password/password.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/passkeys.hpp"
#include "web/server.hpp"
#include "web/views/auth.hpp"

namespace vq::web {
namespace {

// Whether the text is nothing but Unicode white space (true for the empty text).
bool blank(std::string_view text) {
    // U8_NEXT works on bytes with int32_t offsets, so the text must be shorter than 2 GiB. The one
    // caller, registerAccount, has bounded the password with tooLong before it asks.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves i past the character itself and gives a negative c for malformed UTF-8.
        // Such bytes count as content, so a password made of them is not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

views::Passkeys passkeysOffered(const config::Config& cfg) {
    // PasskeyRefusal gives the reason passkeys cannot be used, so an empty reason means they are
    // offered.
    return PasskeyRefusal(cfg).empty() ? views::Passkeys::offered : views::Passkeys::refused;
}

// A name no longer than a name may be, so the page never echoes more than it asks for.
std::string_view typedName(const Server& server, const std::string& username) {
    // The result is a view into username or empty, so the caller's string must outlive the
    // rendering.
    if (username.size() > static_cast<size_t>(server.Cfg.MaxUsernameBytes)) return {};
    return username;
}

// The name, the way back and the message go into a fresh form; the password is left out. The path
// is checked again here because a form field comes from the client, whatever the page had put in
// it.
void loginError(const Server& server, http::ResponseWriter& w, http::Request& r,
                std::string_view message) {
    const std::string next = localPath(r.FormValue("next"));
    const std::string username = r.FormValue("username");
    Render(w, 200, [&](html::Builder& b) {
        views::Login(b, server.Cfg, passkeysOffered(server.Cfg), message, next,
                     typedName(server, username));
    });
}

// The form again with the name and the answer as sent; the passwords are typed anew.
void registerError(const Server& server, http::ResponseWriter& w, http::Request& r,
                   std::string_view message) {
    const std::string username = r.FormValue("username");
    const std::string application = r.FormValue("application");
    Render(w, 200, [&](html::Builder& b) {
        views::Register(b, server.Cfg, passkeysOffered(server.Cfg), message,
                        server.Cfg.RegisterQuestion, views::RegisterState::form,
                        {typedName(server, username), application});
    });
}

}  // namespace

// The checks run on the raw text and nothing is rewritten. "/a b" fails the parse because of the
// bare space, and the empty text parses but fails the test for a leading slash, so both give "".
std::string localPath(std::string_view target) {
    if (!boost::urls::parse_uri_reference(target)) return "";
    if (!target.starts_with('/') || target.starts_with("//")) return "";
    if (target.find('\\') != std::string_view::npos) return "";
    return std::string(target);
}

void jsonError(http::ResponseWriter& w, int status, std::string_view message) {
    writeJSON(w, status, {{"error", message}});
}

void Server::loginPage(http::ResponseWriter& w, http::Request& r) {
    const auto& query = r.Query();
    auto next = query.find("next");
    // A missing parameter and one without values both give "", and of repeated values the first
    // counts.
    const std::string target =
        next == query.end() || next->second.empty() ? "" : localPath(next->second.front());
    Render(w, 200,
           [&](html::Builder& b) { views::Login(b, Cfg, passkeysOffered(Cfg), "", target); });
}

void Server::login(http::ResponseWriter& w, http::Request& r) {
    // The limiter comes before the form is parsed and before the database or the key derivation is
    // reached, so a client over its limit costs little. A true result means the answer has been
    // sent.
    if (limited(w, r, loginLimiter, LimitBy::address)) return;
    if (!formOr400(w, r)) return;
    const std::string username = r.FormValue("username");
    const std::string password = r.FormValue("password");
    auto user = DB.UserByName(r.Context(), username);
    if (!user) return serverError(w, "Database error", user.error());

    bool right = false;
    {
        // The turn lives in this inner block, so it is over before an error page is rendered or a
        // session is created. It must be held across the derivation, which is the expensive part.
        auto turn = signInTurn(Cfg, r, username);
        if (!turn) return tooManyRequests(w);
        if (*user && (*user)->PasswordHash) {
            // A hash that cannot be read counts as a wrong password.
            auto verified = password::VerifyPassword(*(*user)->PasswordHash, password);
            right = verified && *verified;
        } else {
            // An unknown name costs the same key derivation as a known one.
            password::VerifyDummyPassword(password);
        }
        // Reported for a right password even when the account is still pending, since the check
        // itself succeeded.
        if (right) turn->Succeeded();
    }
    // An unknown name, an account without a password and a wrong password share one message. Past
    // this line right is true, which implies that *user holds a row, so the dereferences below are
    // valid.
    if (!right) return loginError(*this, w, r, "Invalid username or password");
    // Only someone who knows the password learns that the account waits for approval.
    if ((*user)->IsPending) return loginError(*this, w, r, "Your account is awaiting approval.");
    auto cookie = newSession(r.Context(), (*user)->ID);
    if (!cookie) return serverError(w, "Database error", cookie.error());
    http::SetCookie(w, *cookie);
    const std::string next = localPath(r.FormValue("next"));
    redirectTo(w, r, next.empty() ? "/" : next);
}

void Server::logout(http::ResponseWriter& w, http::Request& r) {
    clearSession(w, r);
    redirectTo(w, r, "/");
}

void Server::registerPage(http::ResponseWriter& w, http::Request&) {
    if (Cfg.RegistrationType == "disabled") {
        return http::Error(w, "Registration is disabled", 403);
    }
    Render(w, 200, [&](html::Builder& b) {
        views::Register(b, Cfg, passkeysOffered(Cfg), "", Cfg.RegisterQuestion,
                        views::RegisterState::form);
    });
}

// Takes the form through size limits, name rules and password rules before hashing, so that a
// refused form costs no derivation. Oversized fields end the request at once; the later rule
// failures show the form again.
void Server::registerAccount(http::ResponseWriter& w, http::Request& r) {
    if (Cfg.RegistrationType == "disabled") {
        return http::Error(w, "Registration is disabled", 403);
    }
    if (limited(w, r, registerLimiter, LimitBy::address)) return;
    if (!formOr400(w, r)) return;
    const std::string username = r.FormValue("username");
    const std::string password = r.FormValue("password");
    if (tooLong(w, username, Cfg.MaxUsernameBytes)) return;
    if (tooLong(w, password, Cfg.MaxPasswordBytes)) return;
    const auto application = formText(w, r, "application", TextShape::lines, Cfg.MaxTextBodyBytes);
    if (!application) return;

    if (!util::ValidUsername(username)) {
        return registerError(
            *this, w, r, "Username may only contain letters, numbers, hyphens, and underscores");
    }
    // No name that differs from the administrator's only in case, so nobody can pose as it.
    if (EqualFoldASCII(username, db::kAdminUsername)) {
        return registerError(*this, w, r, "That username is reserved");
    }
    // Tested before the comparison with the second field, so that two empty fields are told that a
    // password is required and do not pass as matching.
    if (blank(password)) {
        return registerError(
            *this, w, r,
            "Password is required (use the passkey button for passwordless registration)");
    }
    if (r.FormValue("password2") != password) {
        return registerError(*this, w, r, "Passwords do not match");
    }
    if (password.size() < password::kMinPasswordBytes) {
        return registerError(*this, w, r, "Password must be at least 8 characters");
    }

    auto hash = password::HashPassword(password);
    if (!hash) return serverError(w, "Server error", hash.error());
    auto id = createRegisteredUser(r, username, *hash, *application);
    if (!id) {
        // There is no lookup of the name beforehand: two requests for one name can run at once,
        // and the database's unique constraint decides between them.
        if (isUniqueViolation(id.error()))
            return registerError(*this, w, r, "Username already taken");
        return serverError(w, "Database error", id.error());
    }

    // The account exists but is pending, so the page confirms the submission and no session is
    // made.
    if (Cfg.RegistrationType == "queue") {
        Render(w, 200, [&](html::Builder& b) {
            views::Register(b, Cfg, passkeysOffered(Cfg), "", Cfg.RegisterQuestion,
                            views::RegisterState::submitted);
        });
        return;
    }
    auto cookie = newSession(r.Context(), *id);
    if (!cookie) return serverError(w, "Database error", cookie.error());
    http::SetCookie(w, *cookie);
    redirectTo(w, r, "/");
}

// Creates the account row and its default picture. Without a passwordHash the account has no
// password, and login then takes the dummy derivation and refuses. An empty application is stored
// as no answer.
Result<int64_t> Server::createRegisteredUser(http::Request& r, std::string_view username,
                                             const std::optional<std::string>& passwordHash,
                                             std::string_view application) {
    const bool pending = Cfg.RegistrationType == "queue";
    const auto answer =
        application.empty() ? std::nullopt : std::optional<std::string>(application);
    // TRY leaves here with the database error, which registerAccount inspects for a taken name.
    // The picture comes second because it needs the new id.
    const int64_t id =
        TRY(DB.CreateUser(r.Context(), username, passwordHash, db::NowISO(), pending, answer));
    // The picture route regenerates a missing file, so a failure here costs nothing lasting.
    (void)avatar::SaveDefault(Cfg.AvatarsDir(), id, username);
    return id;
}

}  // namespace vq::web
