// Passkeys as the web layer uses the relying party: the one store of ceremonies in progress,
// the account as the relying party sees it, and this service's relying-party settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "db/users.hpp"
#include "webauthn/challenge_store.hpp"
#include "webauthn/webauthn.hpp"

namespace vq::web {

// Ceremonies between their options and verify requests, for the whole process: "reg:" and the
// user name for a registration, "login:" and the challenge for a sign-in.
extern webauthn::challengeStore passkeyChallenges;

// An account as the relying party sees it; its handle is the decimal account id.
class webAuthnUser : public webauthn::User {
public:
    webAuthnUser(int64_t id, std::string username,
                 std::vector<webauthn::Credential> credentials = {})
        : id_(id), username_(std::move(username)), credentials_(std::move(credentials)) {}

    std::vector<webauthn::Credential> WebAuthnCredentials() const override { return credentials_; }
    std::string WebAuthnDisplayName() const override { return username_; }
    std::string WebAuthnID() const override { return std::to_string(id_); }
    std::string WebAuthnName() const override { return username_; }

private:
    int64_t id_;
    std::string username_;
    std::vector<webauthn::Credential> credentials_;
};

// The relying party of this service, built from the public origin; an error when the origin's
// host cannot be a relying-party id (an IP address, for one).
Result<webauthn::WebAuthn> webAuthn(const config::Config& cfg);

// Why passkeys cannot work with these settings, in words for the visitor; empty when they can.
// Pages that would offer passkeys say this instead, and every ceremony is refused with it.
std::string PasskeyRefusal(const config::Config& cfg);

// The credential of a stored passkey: its id, its key and its counter.
Result<webauthn::Credential> credentialFromRow(const db::Passkey& row);

}  // namespace vq::web
