// A small, strict WebAuthn relying party: the options of the two ceremonies in the standard's
// JSON form, parsing of the browser's responses, and the checks of registration and
// authentication. Signatures are verified with OpenSSL, CBOR is decoded with libcbor; neither
// library's headers leak out of this module.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::webauthn {

// COSE algorithm identifiers this relying party verifies.
inline constexpr int64_t ES256 = -7, ES384 = -35, ES512 = -36;
inline constexpr int64_t RS256 = -257, RS384 = -258, RS512 = -259;
inline constexpr int64_t PS256 = -37, PS384 = -38, PS512 = -39;
inline constexpr int64_t EdDSA = -8;
// All of them, in the order creation options offer them.
const std::vector<int64_t>& SupportedAlgorithms();

enum class UserVerification { Required, Preferred, Discouraged };
std::string_view UserVerificationText(UserVerification requirement);

// Bits of the authenticator data's flag byte.
inline constexpr uint8_t kFlagUserPresent = 0x01;
inline constexpr uint8_t kFlagUserVerified = 0x04;
inline constexpr uint8_t kFlagBackupEligible = 0x08;
inline constexpr uint8_t kFlagBackupState = 0x10;
inline constexpr uint8_t kFlagAttestedData = 0x40;
inline constexpr uint8_t kFlagExtensionData = 0x80;

// Relying-party settings.
struct Config {
    std::string RPID;
    std::string RPDisplayName;
    // Exact origins ("https://host:port") the client data may name.
    std::vector<std::string> RPOrigins;
};

struct Credential {
    std::string id;         // the raw credential id
    std::string publicKey;  // the COSE_Key bytes exactly as the authenticator gave them
    uint32_t signCount = 0;
    uint8_t flags = 0;  // the flag byte of the ceremony that produced this value
};

// The account as the relying party sees it.
class User {
public:
    virtual ~User() = default;
    virtual std::vector<Credential> WebAuthnCredentials() const = 0;
    virtual std::string WebAuthnDisplayName() const = 0;
    // The user handle: opaque bytes, at most 64.
    virtual std::string WebAuthnID() const = 0;
    virtual std::string WebAuthnName() const = 0;
};

// What the relying party must remember between the options and the verify request.
struct SessionData {
    std::string challenge;  // base64url text without padding
    std::string rpID;
    // The user handle; empty for a discoverable sign-in until the credential's owner is known.
    std::string userID;
    std::vector<std::string> allowedCredentialIDs;
    UserVerification userVerification = UserVerification::Preferred;
    std::vector<int64_t> credParams;  // algorithms offered for registration
};

struct AuthenticatorSelection {
    std::string authenticatorAttachment;  // empty: not sent
    std::string residentKey = "preferred";
    UserVerification userVerification = UserVerification::Preferred;
};

struct RegistrationOptions {
    std::vector<std::string> exclusions;  // raw ids of credentials the user already has
    std::string attestation = "none";
    AuthenticatorSelection selection;
};

// Options for the browser (the members of PublicKeyCredentialCreationOptionsJSON or
// PublicKeyCredentialRequestOptionsJSON) and the state to keep for the verify request.
struct Ceremony {
    nlohmann::json options;
    SessionData session;
};

struct CollectedClientData {
    std::string type;
    std::string challenge;
    std::string origin;
    bool crossOrigin = false;
    std::optional<std::string> topOrigin;
};

struct AuthenticatorData {
    std::string rpIDHash;  // 32 bytes
    uint8_t flags = 0;
    uint32_t signCount = 0;
    // Attested credential data, present when kFlagAttestedData is set.
    std::string aaguid;
    std::string credentialID;
    std::string credentialPublicKey;  // one CBOR item: the COSE_Key
};

struct AttestationStatement {
    size_t entries = 0;
    std::optional<int64_t> alg;
    std::optional<std::string> sig;
    std::vector<std::string> x5c;  // DER certificates, leaf first
};

struct ParsedRegistration {
    std::string rawID;
    std::string clientDataJSON;
    CollectedClientData clientData;
    std::string format;
    AttestationStatement statement;
    std::string rawAuthData;
    AuthenticatorData authData;
};

struct ParsedAuthentication {
    std::string rawID;
    std::string clientDataJSON;
    CollectedClientData clientData;
    std::string rawAuthData;
    AuthenticatorData authData;
    std::string signature;
    std::string userHandle;  // empty when the authenticator returned none
};

struct LoginResult {
    // The stored credential with the new sign count and the flags of this sign-in.
    Credential credential;
    // The counter did not grow although one of the two counters is not zero: the
    // authenticator may have been cloned.
    bool cloneWarning = false;
};

// A registration response (RegistrationResponseJSON) and an authentication response
// (AuthenticationResponseJSON), with their client data, attestation object and
// authenticator data decoded. Malformed input of any kind is an error.
Result<ParsedRegistration> ParseRegistrationResponse(std::string_view body);
Result<ParsedAuthentication> ParseAuthenticationResponse(std::string_view body);

// Beneath the error of settings whose relying-party id is no domain name: passkeys cannot
// work on a site reached by its address.
extern const Error ErrNotDomainName;

class WebAuthn {
public:
    // Fails when the settings are unusable: a relying-party id that is not a domain name
    // (an IP address, a one-label name other than "localhost"), no display name, no origin.
    static Result<WebAuthn> New(Config config);

    const Config& Settings() const { return config_; }

    Result<Ceremony> BeginRegistration(const User& user, const RegistrationOptions& options) const;
    // The new credential of a verified registration response.
    Result<Credential> FinishRegistration(const User& user, const SessionData& session,
                                          const ParsedRegistration& response) const;

    // A sign-in for any credential of this relying party: no allowed credentials.
    Result<Ceremony> BeginDiscoverableLogin(UserVerification requirement) const;
    // Verifies an assertion made with one of the user's credentials. A user handle in the
    // response must be the user's; so must the session's, when it names one.
    Result<LoginResult> FinishLogin(const User& user, const SessionData& session,
                                    const ParsedAuthentication& response) const;

private:
    explicit WebAuthn(Config config) : config_(std::move(config)) {}
    Result<void> checkClientData(const CollectedClientData& clientData, std::string_view type,
                                 const SessionData& session) const;
    Result<void> checkAuthData(const AuthenticatorData& authData, const SessionData& session) const;

    Config config_;
};

// The relying party of a service reached at `publicOrigin` ("scheme://host[:port]"): its id
// is the host name, its display name the owner's name followed by "'s Vellumquire", and the
// origin itself the one allowed origin.
Result<WebAuthn> ForOrigin(std::string_view publicOrigin, std::string_view ownerDisplayName);

// The stored text of a credential id: base64url without padding, and back (strict).
std::string encodeCredentialID(std::string_view id);
std::optional<std::string> decodeCredentialID(std::string_view text);
// The stored text of a public key: standard base64 with padding.
std::string EncodePublicKey(std::string_view coseKey);
// A credential from its stored form (the id and key texts above and the sign counter); an
// error when either text does not decode or the counter is no unsigned 32-bit value.
Result<Credential> CredentialFromStored(std::string_view credentialID, std::string_view publicKey,
                                        int64_t counter);

}  // namespace vq::webauthn
