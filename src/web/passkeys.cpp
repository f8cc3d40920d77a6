#include "web/passkeys.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/auth.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/settings.hpp"

namespace vq::web {

webauthn::challengeStore passkeyChallenges;

namespace {

// The body as the request's own limit allows it.
Result<std::string> readBody(http::Request& r) {
    return r.ReadAll(std::numeric_limits<size_t>::max());
}

// The passkey-only sign-up's body; missing members read as empty.
struct passkeySignupRequest {
    std::string Username;
    std::string Application;
};

std::optional<passkeySignupRequest> decodeSignup(std::string_view body) {
    auto parsed = ParseJSON(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& json = *parsed;
    passkeySignupRequest request;
    for (auto [key, field] : {std::pair{"username", &request.Username},
                              std::pair{"application", &request.Application}}) {
        auto member = json.find(key);
        if (member == json.end() || member->is_null()) continue;
        if (!member->is_string()) return std::nullopt;
        *field = member->get<std::string>();
    }
    return request;
}

// What the visitor can read about a refused relying party: the usual cause is a site reached
// by its IP address, which has none.
std::string refusalReason(const Error& error) {
    if (Is(error, webauthn::ErrNotDomainName)) {
        return "Passkeys need the site to be reached by a domain name.";
    }
    return "Passkeys cannot be used with this server's settings.";
}

// The answer when passkeys cannot work with the server's settings. It is the operator's
// choice, no failure of the server's, and logged once at start-up, so not here.
void misconfigured(http::ResponseWriter& w, const Error& error) {
    writeJSON(w, 503, {{"error", "WebAuthn is misconfigured"}, {"reason", refusalReason(error)}});
}

webauthn::RegistrationOptions passkeyRegistrationOptions() {
    return {.exclusions = {},
            .attestation = "none",
            .selection = {.authenticatorAttachment = "",
                          .residentKey = "preferred",
                          .userVerification = webauthn::UserVerification::Required}};
}

}  // namespace

Result<webauthn::WebAuthn> webAuthn(const config::Config& cfg) {
    return webauthn::ForOrigin(cfg.PublicOrigin, cfg.OwnerDisplayName);
}

std::string PasskeyRefusal(const config::Config& cfg) {
    auto rp = webAuthn(cfg);
    return rp ? std::string() : refusalReason(rp.error());
}

Result<webauthn::Credential> credentialFromRow(const db::Passkey& row) {
    return webauthn::CredentialFromStored(row.CredentialID, row.PublicKey, row.Counter);
}

std::optional<db::SessionUser> Server::registrationUser(http::Request& r) {
    if (const auto* user = User(r)) return *user;
    // A pending account's session is honoured nowhere else: it exists so that a passkey-only
    // sign-up can register its first passkey.
    auto cookie = r.Cookie(kSessionCookie);
    if (!cookie || cookie->value.empty()) return std::nullopt;
    auto user = DB.SessionUserAllowPending(r.Context(), cookie->value, db::NowISO());
    if (!user || !*user) return std::nullopt;
    return std::move(**user);
}

void Server::passkeyCreateUser(http::ResponseWriter& w, http::Request& r) {
    if (Cfg.RegistrationType == "disabled") return jsonError(w, 400, "Registration is disabled");
    // Refused before the account is made: an account whose passkey cannot be registered would
    // hold its name until the hourly cleanup. Before the limiter, so that attempts on a site
    // set up wrong do not lock the visitor out once it is set up right.
    if (auto rp = webAuthn(Cfg); !rp) {
        return misconfigured(w, rp.error());
    }
    if (!allowed(r, registerLimiter, LimitBy::address)) {
        return jsonError(w, 429, "Too many registration attempts. Please try again later.");
    }
    auto body = readBody(r);
    if (!body && serverBodyFailure(w, body.error())) return;
    // A body past its bound holds a field past its limit.
    if (!body && r.BodyLimitHit()) return jsonError(w, 422, "Request too large");
    if (!body) return jsonError(w, 400, "Invalid request");
    auto request = decodeSignup(*body);
    if (!request) return jsonError(w, 400, "Invalid request");
    if (static_cast<int64_t>(request->Username.size()) > Cfg.MaxUsernameBytes ||
        static_cast<int64_t>(request->Application.size()) > Cfg.MaxTextBodyBytes) {
        return jsonError(w, 422, "Request too large");
    }
    if (!util::ValidUsername(request->Username)) return jsonError(w, 400, "Invalid username");
    if (EqualFoldASCII(request->Username, db::kAdminUsername)) {
        return jsonError(w, 400, "That username is reserved");
    }
    const auto application = CheckText(request->Application, TextShape::lines,
                                       static_cast<size_t>(Cfg.MaxTextBodyBytes));
    if (application.fault != TextFault::none) return jsonError(w, 400, "Invalid request");

    auto id = createRegisteredUser(r, request->Username, std::nullopt, application.text);
    if (!id) {
        if (isUniqueViolation(id.error())) return jsonError(w, 400, "Username already taken");
        return jsonError(w, 500, "Database error");
    }
    // Marks the sign-up as in progress: without a passkey soon, the hourly cleanup removes it.
    if (!DB.SetPasskeySetupStarted(r.Context(), *id, db::NowISO())) {
        return jsonError(w, 500, "Database error");
    }
    // Also for a pending account: its session only lets this browser register the passkey.
    auto cookie = newSession(r.Context(), *id);
    if (!cookie) {
        noteFailure(cookie.error());
        return jsonError(w, 500, "Database error");
    }
    http::SetCookie(w, *cookie);
    if (Cfg.RegistrationType == "queue") {
        return writeJSON(w, 200, {{"ok", true}, {"pending", true}});
    }
    writeJSON(w, 200, {{"ok", true}});
}

void Server::passkeyRegisterOptions(http::ResponseWriter& w, http::Request& r) {
    auto user = registrationUser(r);
    if (!user) return jsonError(w, 401, "Not authenticated");
    if (!recentLogin(*user)) {
        return writeJSON(
            w, 403, {{"error", "Please sign in again to add a passkey."}, {"reauth", reauthURL}});
    }
    auto rp = webAuthn(Cfg);
    if (!rp) {
        return misconfigured(w, rp.error());
    }
    auto stored = DB.ListPasskeys(r.Context(), user->ID);
    if (!stored) {
        noteFailure(stored.error());
        return jsonError(w, 500, "Database error");
    }

    auto options = passkeyRegistrationOptions();
    for (const auto& passkey : *stored) {
        // A stored id that does not decode cannot be offered to an authenticator anyway.
        if (auto id = webauthn::decodeCredentialID(passkey.CredentialID)) {
            options.exclusions.push_back(std::move(*id));
        }
    }
    auto ceremony = rp->BeginRegistration(webAuthnUser(user->ID, user->Username), options);
    if (!ceremony) return jsonError(w, 500, ceremony.error().Message());
    passkeyChallenges.put("reg:" + user->Username, std::move(ceremony->session));
    writeJSON(w, 200, ceremony->options);
}

void Server::passkeyRegisterVerify(http::ResponseWriter& w, http::Request& r) {
    auto user = registrationUser(r);
    if (!user) return jsonError(w, 401, "Not authenticated");
    const std::string key = "reg:" + user->Username;
    // Peeked, not taken: a failed verify may be retried with the same challenge.
    auto [session, found] = passkeyChallenges.peek(key);
    if (!found) return jsonError(w, 400, "No challenge");
    auto rp = webAuthn(Cfg);
    if (!rp) {
        return misconfigured(w, rp.error());
    }
    auto body = readBody(r);
    if (!body && serverBodyFailure(w, body.error())) return;
    if (!body) return jsonError(w, 400, body.error().Message());
    auto response = webauthn::ParseRegistrationResponse(*body);
    if (!response) return jsonError(w, 400, response.error().Message());
    auto credential =
        rp->FinishRegistration(webAuthnUser(user->ID, user->Username), session, *response);
    if (!credential) return jsonError(w, 400, credential.error().Message());

    const Context& ctx = r.Context();
    if (!DB.CreatePasskey(ctx, user->ID, webauthn::encodeCredentialID(credential->id),
                          webauthn::EncodePublicKey(credential->publicKey), credential->signCount,
                          db::NowISO())) {
        return jsonError(w, 400, "Could not store the passkey");
    }
    if (!DB.SetPasskeySetupStarted(ctx, user->ID, "")) return jsonError(w, 500, "Database error");
    passkeyChallenges.take(key);
    if (!dropOtherSessions(r, user->ID)) return jsonError(w, 500, "Database error");
    writeJSON(w, 200, {{"ok", true}});
}

void Server::passkeyLoginOptions(http::ResponseWriter& w, http::Request& r) {
    if (!allowed(r, loginLimiter, LimitBy::address)) {
        return jsonError(w, 429, "Too many sign-in attempts. Please try again later.");
    }
    auto rp = webAuthn(Cfg);
    if (!rp) {
        return misconfigured(w, rp.error());
    }
    auto ceremony = rp->BeginDiscoverableLogin(webauthn::UserVerification::Required);
    if (!ceremony) return jsonError(w, 500, ceremony.error().Message());
    const std::string key = "login:" + ceremony->session.challenge;
    passkeyChallenges.put(key, std::move(ceremony->session));
    writeJSON(w, 200, ceremony->options);
}

void Server::passkeyLoginVerify(http::ResponseWriter& w, http::Request& r) {
    auto rp = webAuthn(Cfg);
    if (!rp) {
        return misconfigured(w, rp.error());
    }
    auto body = readBody(r);
    if (!body && serverBodyFailure(w, body.error())) return;
    if (!body) return jsonError(w, 400, "Missing credential");
    auto response = webauthn::ParseAuthenticationResponse(*body);
    if (!response) return jsonError(w, 400, "Missing credential");
    const std::string key = "login:" + response->clientData.challenge;
    auto [session, found] = passkeyChallenges.peek(key);
    if (!found) return jsonError(w, 400, "No challenge");

    const Context& ctx = r.Context();
    auto passkey = DB.PasskeyByCredentialID(ctx, webauthn::encodeCredentialID(response->rawID));
    if (!passkey) {
        noteFailure(passkey.error());
        return jsonError(w, 500, "Database error");
    }
    if (!*passkey) return jsonError(w, 400, "Unknown credential");
    const db::PasskeyWithUser& row = **passkey;
    auto credential = credentialFromRow(row);
    if (!credential) return jsonError(w, 400, "Stored credential is unreadable");
    // No flags are stored, so this sign-in's own stand in for them.
    credential->flags = response->authData.flags;

    // The credential found by its id decides whose sign-in this is; a user handle in the
    // response must then name the same account.
    const webAuthnUser owner(row.UserID, row.Username, {*credential});
    session.userID = owner.WebAuthnID();
    auto result = rp->FinishLogin(owner, session, *response);
    if (!result) return jsonError(w, 401, result.error().Message());
    if (result->cloneWarning) return jsonError(w, 401, "Credential replay detected");
    // Compare-and-set on the counter read above: of two sign-ins racing with the same
    // assertion counter, only one gets through.
    auto updated = DB.UpdatePasskeyCounter(ctx, row.ID, row.Counter, result->credential.signCount);
    if (!updated) {
        noteFailure(updated.error());
        return jsonError(w, 500, "Database error");
    }
    if (!*updated) return jsonError(w, 401, "Credential replay detected");
    if (row.IsPending) return jsonError(w, 403, "Your account is awaiting approval.");

    passkeyChallenges.take(key);
    auto cookie = newSession(ctx, row.UserID);
    if (!cookie) {
        noteFailure(cookie.error());
        return jsonError(w, 500, "Database error");
    }
    http::SetCookie(w, *cookie);
    writeJSON(w, 200, {{"ok", true}});
}

void Server::revokePasskey(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    if (!recentLogin(user)) return redirectTo(w, r, reauthURL);
    auto id = formID(r, "id");
    if (!id && serverBodyFailure(w, id.error())) return;
    if (!id) return settingsError(w, r, "Passkey not found");
    auto owner = DB.PasskeyOwner(r.Context(), *id);
    if (!owner) return databaseError(w, owner.error());
    // Someone else's passkey looks exactly like one that does not exist.
    if (!*owner || **owner != user.ID) return settingsError(w, r, "Passkey not found");
    // The last way to sign in is kept by the query itself, so a racing password removal
    // cannot leave the account with none.
    auto revoked = DB.RevokePasskey(r.Context(), user.ID, *id);
    if (!revoked) return databaseError(w, revoked.error());
    if (!*revoked) return settingsError(w, r, "Cannot revoke last auth method");
    if (auto failed = dropOtherSessions(r, user.ID); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "passkey_revoked");
}

}  // namespace vq::web
