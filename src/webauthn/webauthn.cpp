/*
 * Runs the server side of WebAuthn registration and sign-in. A Begin method returns options for
 * the browser together with the SessionData that the caller must keep; the Parse functions turn
 * the browser's JSON reply into typed values, checking form alone; a Finish method then checks
 * those values against the session, the user and the configuration. The raw client data and
 * authenticator data travel along with their parsed forms, because signatures cover the exact
 * bytes received. Nothing is stored here: the caller gets a Credential or LoginResult back and has
 * to persist it.
 */
#include "webauthn/webauthn.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "webauthn/cbor.hpp"
#include "webauthn/cose.hpp"

namespace vq::webauthn {
namespace {

using nlohmann::json;

// Five minutes, matching challengeStore::kLifetime; a longer timeout would let a user answer a
// challenge whose session has expired.
constexpr int kTimeoutMilliseconds = 300000;
constexpr size_t kChallengeBytes = 32;
constexpr size_t kMaxCredentialIDBytes = 1023;
constexpr size_t kMaxUserHandleBytes = 64;

std::string Sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

Result<json> ParseObject(std::string_view text, std::string_view what) {
    auto value = ParseJSON(text);
    if (!value || !value->is_object()) return Fail("{} is not a JSON object", what);
    return std::move(*value);
}

// The string member `name`; null when absent or not a string.
const std::string* StringMember(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

Result<std::string> RequiredString(const json& object, const char* name) {
    auto value = StringMember(object, name);
    if (value == nullptr) return Fail("{} is missing or not a string", name);
    return *value;
}

Result<std::string> RequiredBytes(const json& object, const char* name) {
    auto text = TRY(RequiredString(object, name));
    auto bytes = base64::RawUrlDecode(text);
    if (!bytes) return Fail("{} is not base64url without padding", name);
    return *bytes;
}

// The challenge stays in its base64url text, which checkClientData compares with the session's
// text. crossOrigin and topOrigin may be absent, but a value of the wrong type, null included, is
// an error. Other members are ignored.
Result<CollectedClientData> ParseClientData(std::string_view text) {
    auto object = TRY(ParseObject(text, "client data"));
    CollectedClientData data;
    data.type = TRY(RequiredString(object, "type"));
    data.challenge = TRY(RequiredString(object, "challenge"));
    data.origin = TRY(RequiredString(object, "origin"));
    if (auto it = object.find("crossOrigin"); it != object.end()) {
        if (!it->is_boolean()) return Fail("crossOrigin is not a boolean");
        data.crossOrigin = it->get<bool>();
    }
    if (auto it = object.find("topOrigin"); it != object.end()) {
        if (!it->is_string()) return Fail("topOrigin is not a string");
        data.topOrigin = it->get<std::string>();
    }
    return data;
}

// The members every public-key credential carries: matching id and rawId, the type, the
// response object and its client data.
struct CommonResponse {
    std::string rawID;
    json response;
    std::string clientDataJSON;
    CollectedClientData clientData;
};

Result<CommonResponse> ParseCommon(std::string_view body) {
    auto object = TRY(ParseObject(body, "credential"));
    CommonResponse common;
    auto id = TRY(RequiredBytes(object, "id"));
    common.rawID = TRY(RequiredBytes(object, "rawId"));
    if (id != common.rawID) return Fail("id and rawId differ");
    if (common.rawID.empty()) return Fail("credential id is empty");
    if (TRY(RequiredString(object, "type")) != "public-key") {
        return Fail("credential type is not \"public-key\"");
    }
    auto response = object.find("response");
    if (response == object.end() || !response->is_object()) {
        return Fail("response is missing or not an object");
    }
    common.response = std::move(*response);
    // The decoded bytes are kept beside the parsed form: the Finish methods hash them, and JSON
    // written anew could differ in spacing or member order.
    common.clientDataJSON = TRY(RequiredBytes(common.response, "clientDataJSON"));
    common.clientData = TRY(ParseClientData(common.clientDataJSON));
    return common;
}

// Reads the layout front to back: 32 bytes of hash, one of flags, four of big-endian counter, then
// the parts the flags announce, with `rest` shrinking as each is taken. Whatever remains at the
// end is an error, so a part whose flag is clear is refused as well.
Result<AuthenticatorData> ParseAuthData(std::string_view raw) {
    constexpr size_t kFixed = 37;  // rpIdHash, flags, signCount
    if (raw.size() < kFixed) return Fail("authenticator data is too short");
    // Plain char may be signed; without the cast a byte such as 0x80 could widen to a negative
    // number.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
    AuthenticatorData data;
    data.rpIDHash = std::string(raw.substr(0, 32));
    data.flags = byte(32);
    data.signCount = uint32_t{byte(33)} << 24 | uint32_t{byte(34)} << 16 | uint32_t{byte(35)} << 8 |
                     uint32_t{byte(36)};
    auto rest = raw.substr(kFixed);
    if (data.flags & kFlagAttestedData) {
        if (rest.size() < 18) return Fail("attested credential data is too short");
        data.aaguid = std::string(rest.substr(0, 16));
        // Big-endian, so 01 00 is 256. The limit on id length is left to FinishRegistration; here
        // the id just has to fit in the input.
        size_t idLength =
            size_t{static_cast<uint8_t>(rest[16])} << 8 | static_cast<uint8_t>(rest[17]);
        rest.remove_prefix(18);
        if (rest.size() < idLength) return Fail("attested credential data is too short");
        data.credentialID = std::string(rest.substr(0, idLength));
        rest.remove_prefix(idLength);
        size_t used = 0;
        // The key has no length field in front of it, so decoding it is what tells where it ends
        // and the extensions begin.
        auto key = cbor::DecodePrefix(rest, used);
        if (!key) return Fail(Wrap(key.error(), "credential public key"));
        if (!cbor::IsMap(key->get())) return Fail("credential public key is not a CBOR map");
        data.credentialPublicKey = std::string(rest.substr(0, used));
        rest.remove_prefix(used);
    }
    if (data.flags & kFlagExtensionData) {
        size_t used = 0;
        auto extensions = cbor::DecodePrefix(rest, used);
        if (!extensions) return Fail(Wrap(extensions.error(), "authenticator extensions"));
        if (!cbor::IsMap(extensions->get())) return Fail("authenticator extensions are not a map");
        rest.remove_prefix(used);
    }
    if (!rest.empty()) return Fail("authenticator data has {} unexpected bytes", rest.size());
    return data;
}

struct AttestationObject {
    std::string format;
    AttestationStatement statement;
    std::string rawAuthData;
};

// `map` and `statement` borrow from `item`, which must stay alive to the end. A top-level item
// that is not a map needs no test of its own: each Get returns null and the combined check below
// fails.
Result<AttestationObject> ParseAttestationObject(std::string_view raw) {
    auto item = cbor::Decode(raw);
    if (!item) return Fail(Wrap(item.error(), "attestation object"));
    const cbor_item_t* map = item->get();
    auto format = cbor::Text(cbor::Get(map, "fmt"));
    auto authData = cbor::Bytes(cbor::Get(map, "authData"));
    const cbor_item_t* statement = cbor::Get(map, "attStmt");
    if (!format || !authData || !cbor::IsMap(statement)) {
        return Fail("attestation object lacks fmt, attStmt or authData");
    }
    AttestationObject object{.format = *format, .statement = {}, .rawAuthData = *authData};
    // Counts unknown entries too, which is how FinishRegistration can require the statement of
    // "none" to be empty.
    object.statement.entries = cbor::MapSize(statement);
    // Absent and wrongly typed are kept apart: an absent alg leaves the optional empty for
    // FinishRegistration to judge, while one that is no integer fails here. sig and x5c follow the
    // same pattern.
    if (auto alg = cbor::Get(statement, "alg")) {
        object.statement.alg = cbor::Int(alg);
        if (!object.statement.alg) return Fail("attestation alg is not an integer");
    }
    if (auto sig = cbor::Get(statement, "sig")) {
        object.statement.sig = cbor::Bytes(sig);
        if (!object.statement.sig) return Fail("attestation sig is not a byte string");
    }
    if (auto x5c = cbor::Get(statement, "x5c")) {
        auto certificates = cbor::BytesArray(x5c);
        // With an empty list refused, an empty `x5c` in the result means the entry was absent.
        if (!certificates || certificates->empty()) return Fail("attestation x5c is malformed");
        object.statement.x5c = std::move(*certificates);
    }
    return object;
}

bool ValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// A host name browsers accept as a relying-party id: dotted labels whose last is not all
// digits (which also rules out IPv4 literals), or the single label "localhost".
bool ValidRPID(std::string_view id) {
    if (id.empty() || id.size() > 253) return false;
    if (id.find('.') == std::string_view::npos) return EqualFoldASCII(id, "localhost");
    std::string_view last;
    for (size_t start = 0;;) {
        size_t dot = id.find('.', start);
        last = id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
        // A trailing dot fails here: "example.com." leaves an empty last label.
        if (!ValidLabel(last)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

// The 32 random bytes become 43 characters. The same text goes into the session and the options,
// and the browser echoes it in the client data, so it is never decoded here.
std::string NewChallenge() {
    auto bytes = RandomBytes(kChallengeBytes);
    return base64::RawUrlEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Serves as the list offered to browsers and the one kept in the session. Each entry needs a
// matching branch in ParsePublicKey, or a browser could create a key that is then refused.
const std::vector<int64_t>& SupportedAlgorithms() {
    static const std::vector<int64_t> algorithms{ES256, ES384, ES512, RS256, RS384,
                                                 RS512, PS256, PS384, PS512, EdDSA};
    return algorithms;
}

std::string_view UserVerificationText(UserVerification requirement) {
    switch (requirement) {
        case UserVerification::Required:
            return "required";
        case UserVerification::Preferred:
            return "preferred";
        case UserVerification::Discouraged:
            return "discouraged";
    }
    return "preferred";
}

std::string encodeCredentialID(std::string_view id) {
    return base64::RawUrlEncode(id);
}

std::optional<std::string> decodeCredentialID(std::string_view text) {
    return base64::RawUrlDecode(text);
}

// Standard base64, read back by CredentialFromStored; ids use the URL form instead, so the two
// encodings must not be swapped.
std::string EncodePublicKey(std::string_view coseKey) {
    return base64::Encode(coseKey);
}

// Rebuilds a Credential from its text and integer form. Flags are not among the inputs and start
// at 0; FinishLogin takes them from the response.
Result<Credential> CredentialFromStored(std::string_view credentialID, std::string_view publicKey,
                                        int64_t counter) {
    auto id = decodeCredentialID(credentialID);
    if (!id) return Fail("stored credential id {} does not decode", Quote(credentialID));
    auto key = base64::Decode(publicKey);
    if (!key) return Fail("stored public key does not decode");
    // Checked before the cast, which would turn 4294967296 into 0 and blunt the clone check in
    // FinishLogin.
    if (counter < 0 || counter > int64_t{UINT32_MAX}) {
        return Fail("stored sign counter {} is out of range", counter);
    }
    return Credential{
        .id = *id, .publicKey = *key, .signCount = static_cast<uint32_t>(counter), .flags = 0};
}

Result<ParsedRegistration> ParseRegistrationResponse(std::string_view body) {
    // The lambda gives each TRY one place to return to, so that all failures get the same prefix
    // below.
    auto parse = [&]() -> Result<ParsedRegistration> {
        auto common = TRY(ParseCommon(body));
        auto rawObject = TRY(RequiredBytes(common.response, "attestationObject"));
        auto object = TRY(ParseAttestationObject(rawObject));
        auto authData = TRY(ParseAuthData(object.rawAuthData));
        return ParsedRegistration{
            .rawID = std::move(common.rawID),
            .clientDataJSON = std::move(common.clientDataJSON),
            .clientData = std::move(common.clientData),
            .format = std::move(object.format),
            .statement = std::move(object.statement),
            .rawAuthData = std::move(object.rawAuthData),
            .authData = std::move(authData),
        };
    };
    auto parsed = parse();
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid registration response"));
    return parsed;
}

Result<ParsedAuthentication> ParseAuthenticationResponse(std::string_view body) {
    auto parse = [&]() -> Result<ParsedAuthentication> {
        auto common = TRY(ParseCommon(body));
        auto rawAuthData = TRY(RequiredBytes(common.response, "authenticatorData"));
        auto authData = TRY(ParseAuthData(rawAuthData));
        auto signature = TRY(RequiredBytes(common.response, "signature"));
        std::string userHandle;
        // Absent and null both leave the handle empty, and FinishLogin then skips comparing it.
        // Any other value that is not a string is an error.
        if (auto it = common.response.find("userHandle");
            it != common.response.end() && !it->is_null()) {
            userHandle = TRY(RequiredBytes(common.response, "userHandle"));
        }
        return ParsedAuthentication{
            .rawID = std::move(common.rawID),
            .clientDataJSON = std::move(common.clientDataJSON),
            .clientData = std::move(common.clientData),
            .rawAuthData = std::move(rawAuthData),
            .authData = std::move(authData),
            .signature = std::move(signature),
            .userHandle = std::move(userHandle),
        };
    };
    auto parsed = parse();
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid authentication response"));
    return parsed;
}

const Error ErrNotDomainName("not a domain name");

Result<WebAuthn> WebAuthn::New(Config config) {
    if (!ValidRPID(config.RPID)) {
        return Fail(Error::Wrapped(
            fmt::format("relying party id {} is not a valid domain name", Quote(config.RPID)),
            ErrNotDomainName));
    }
    if (config.RPDisplayName.empty()) return Fail("relying party display name is missing");
    if (config.RPOrigins.empty() ||
        std::ranges::any_of(config.RPOrigins, [](const auto& o) { return o.empty(); })) {
        return Fail("relying party origins are missing");
    }
    return WebAuthn(std::move(config));
}

Result<Ceremony> WebAuthn::BeginRegistration(const User& user,
                                             const RegistrationOptions& options) const {
    auto handle = user.WebAuthnID();
    // An empty handle must not start a registration, as FinishLogin reads an empty one as not
    // given; 64 bytes is WebAuthn's maximum.
    if (handle.empty() || handle.size() > kMaxUserHandleBytes) {
        return Fail("user handle must be 1 to 64 bytes long");
    }
    Ceremony ceremony;
    // What the browser is offered is later checked against this session, so options and session
    // are filled from the same values: credParams, for one, limits the key algorithms
    // FinishRegistration accepts.
    ceremony.session = SessionData{
        .challenge = NewChallenge(),
        .rpID = config_.RPID,
        .userID = handle,
        .allowedCredentialIDs = {},
        .userVerification = options.selection.userVerification,
        .credParams = SupportedAlgorithms(),
    };
    json params = json::array();
    for (auto alg : ceremony.session.credParams) {
        params.push_back({{"type", "public-key"}, {"alg", alg}});
    }
    // requireResidentKey repeats the residentKey choice as a boolean for clients that know only
    // the older member.
    json selection = {
        {"residentKey", options.selection.residentKey},
        {"requireResidentKey", options.selection.residentKey == "required"},
        {"userVerification", UserVerificationText(options.selection.userVerification)},
    };
    // Left out when empty, which lets the browser offer either kind of authenticator.
    if (!options.selection.authenticatorAttachment.empty()) {
        selection["authenticatorAttachment"] = options.selection.authenticatorAttachment;
    }
    ceremony.options = {
        {"rp", {{"id", config_.RPID}, {"name", config_.RPDisplayName}}},
        {"user",
         {{"id", encodeCredentialID(handle)},
          {"name", user.WebAuthnName()},
          {"displayName", user.WebAuthnDisplayName()}}},
        {"challenge", ceremony.session.challenge},
        {"pubKeyCredParams", std::move(params)},
        {"timeout", kTimeoutMilliseconds},
        {"authenticatorSelection", std::move(selection)},
        {"attestation", options.attestation},
    };
    // An authenticator that holds one of these ids declines to create another credential. The ids
    // are raw bytes and need encoding to fit into JSON.
    if (!options.exclusions.empty()) {
        json excluded = json::array();
        for (const auto& id : options.exclusions) {
            excluded.push_back({{"type", "public-key"}, {"id", encodeCredentialID(id)}});
        }
        ceremony.options["excludeCredentials"] = std::move(excluded);
    }
    return ceremony;
}

// No account is named: the options carry no allowCredentials, so the browser offers its
// discoverable credentials. The empty userID and allowedCredentialIDs switch off the two session
// checks in FinishLogin, and the caller has to find the user from the response first.
Result<Ceremony> WebAuthn::BeginDiscoverableLogin(UserVerification requirement) const {
    Ceremony ceremony;
    ceremony.session = SessionData{
        .challenge = NewChallenge(),
        .rpID = config_.RPID,
        .userID = {},
        .allowedCredentialIDs = {},
        .userVerification = requirement,
        .credParams = {},
    };
    ceremony.options = {
        {"challenge", ceremony.session.challenge},
        {"timeout", kTimeoutMilliseconds},
        {"rpId", config_.RPID},
        {"userVerification", UserVerificationText(requirement)},
    };
    return ceremony;
}

Result<void> WebAuthn::checkClientData(const CollectedClientData& clientData, std::string_view type,
                                       const SessionData& session) const {
    if (clientData.type != type) {
        return Fail("client data type {} is not {}", Quote(clientData.type), Quote(type));
    }
    // An empty session challenge is refused first, or a blank session would match client data
    // whose challenge is empty.
    if (session.challenge.empty() || clientData.challenge != session.challenge) {
        return Fail("challenge does not match");
    }
    // Origins compare as whole strings, so scheme, port, letter case and a trailing slash all
    // count.
    if (std::ranges::find(config_.RPOrigins, clientData.origin) == config_.RPOrigins.end()) {
        return Fail("origin {} is not allowed", Quote(clientData.origin));
    }
    // No origin of this relying party embeds the ceremony in another site's frame.
    if (clientData.crossOrigin || clientData.topOrigin) {
        return Fail("cross-origin ceremonies are not allowed");
    }
    return {};
}

Result<void> WebAuthn::checkAuthData(const AuthenticatorData& authData,
                                     const SessionData& session) const {
    if (authData.rpIDHash != Sha256(config_.RPID)) {
        return Fail("relying party id hash does not match");
    }
    if (!(authData.flags & kFlagUserPresent)) return Fail("user presence flag is not set");
    // Preferred and Discouraged pass without the flag; the flags are returned in the Credential,
    // where the caller can still see them.
    if (session.userVerification == UserVerification::Required &&
        !(authData.flags & kFlagUserVerified)) {
        return Fail("user verification is required but the flag is not set");
    }
    if ((authData.flags & kFlagBackupState) && !(authData.flags & kFlagBackupEligible)) {
        return Fail("backup state is set on a credential that is not backup eligible");
    }
    return {};
}

// The checks go from session and user to client data, authenticator data, credential id, key and
// last the attestation. The Credential is filled from the authenticator data, not from the outer
// JSON.
Result<Credential> WebAuthn::FinishRegistration(const User& user, const SessionData& session,
                                                const ParsedRegistration& response) const {
    if (session.userID != user.WebAuthnID()) {
        return Fail("user handle of the session does not match the user");
    }
    TRY(checkClientData(response.clientData, "webauthn.create", session));
    const auto& authData = response.authData;
    TRY(checkAuthData(authData, session));
    // ParseAuthData accepts data without a credential, which is normal for a sign-in, so its
    // presence is required here.
    if (!(authData.flags & kFlagAttestedData) || authData.credentialID.empty()) {
        return Fail("authenticator data holds no credential");
    }
    if (authData.credentialID.size() > kMaxCredentialIDBytes) {
        return Fail("credential id is longer than {} bytes", kMaxCredentialIDBytes);
    }
    if (authData.credentialID != response.rawID) {
        return Fail("credential id differs from the attested one");
    }
    // Builds the key as well as reading its algorithm, so a key that OpenSSL cannot import is
    // refused now and not at the first sign-in.
    auto alg = PublicKeyAlgorithm(authData.credentialPublicKey);
    if (!alg) return Fail(alg.error());
    if (std::ranges::find(session.credParams, *alg) == session.credParams.end()) {
        return Fail("public key algorithm {} was not offered", *alg);
    }

    const auto& statement = response.statement;
    if (response.format == "none") {
        if (statement.entries != 0) return Fail("attestation statement of \"none\" is not empty");
    } else if (response.format == "packed") {
        if (!statement.alg || !statement.sig) return Fail("packed attestation lacks alg or sig");
        if (!statement.x5c.empty()) {
            return Fail("packed attestation with a certificate chain is not supported");
        }
        if (*statement.alg != *alg) {
            return Fail("self attestation algorithm differs from the credential's");
        }
        // Self attestation is signed by the new credential's own key, over the authenticator data
        // followed by the hash of the client data, both as received. It shows possession of the
        // key and says nothing about the authenticator's make.
        auto signedData = response.rawAuthData + Sha256(response.clientDataJSON);
        auto verified = VerifySignature(authData.credentialPublicKey, signedData, *statement.sig);
        if (!verified) return Fail(Wrap(verified.error(), "attestation"));
    } else {
        return Fail("unsupported attestation format {}", Quote(response.format));
    }

    return Credential{
        .id = authData.credentialID,
        .publicKey = authData.credentialPublicKey,
        .signCount = authData.signCount,
        .flags = authData.flags,
    };
}

Result<LoginResult> WebAuthn::FinishLogin(const User& user, const SessionData& session,
                                          const ParsedAuthentication& response) const {
    if (!session.allowedCredentialIDs.empty() &&
        std::ranges::find(session.allowedCredentialIDs, response.rawID) ==
            session.allowedCredentialIDs.end()) {
        return Fail("credential is not allowed for this sign-in");
    }
    auto handle = user.WebAuthnID();
    if (!session.userID.empty() && session.userID != handle) {
        return Fail("user handle of the session does not match the user");
    }
    if (!response.userHandle.empty() && response.userHandle != handle) {
        return Fail("user handle does not match the credential's owner");
    }
    // `stored` points into this local vector, which must stay alive until the result has been
    // copied and the counters compared.
    auto credentials = user.WebAuthnCredentials();
    auto stored = std::ranges::find(credentials, response.rawID, &Credential::id);
    if (stored == credentials.end()) return Fail("credential does not belong to the user");

    TRY(checkClientData(response.clientData, "webauthn.get", session));
    TRY(checkAuthData(response.authData, session));
    auto signedData = response.rawAuthData + Sha256(response.clientDataJSON);
    // The key comes from the user's stored credential; the response merely selects it by id.
    TRY(VerifySignature(stored->publicKey, signedData, response.signature));

    LoginResult result{.credential = *stored, .cloneWarning = false};
    uint32_t newCount = response.authData.signCount;
    // The counter has to grow once either side is non-zero. Stored 5 with new 5 or new 0 raises
    // the warning; stored 0 with new 3 does not, and neither do two zeros, as sent by
    // authenticators without a counter. The sign-in still succeeds, so the caller must look at the
    // flag.
    result.cloneWarning =
        (stored->signCount != 0 || newCount != 0) && newCount <= stored->signCount;
    // Taken over even when the warning is set, so a lower count replaces a higher one in the
    // result.
    result.credential.signCount = newCount;
    result.credential.flags = response.authData.flags;
    return result;
}

}  // namespace vq::webauthn
