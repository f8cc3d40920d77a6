/*
 * Runs registration and sign-in ceremonies between the relying party and a software authenticator,
 * and checks the option JSON, the settings, the stored credential form and the refusals. Begin
 * gives options for the authenticator and a session for the server; the authenticator's answer is
 * dumped to text, parsed, and handed to Finish with that same session. The user's credential list
 * plays the part of the database, so a credential has to be registered into it before a sign-in
 * can succeed. Refusal tests spoil one input between Begin and Finish and compare the exact error
 * text, which shows which check fired.
 */
#include "webauthn/webauthn.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "soft_authenticator.hpp"

namespace vq::webauthn {
namespace {

using nlohmann::json;
using testing::Attestation;
using testing::B64;
using testing::SoftAuthenticator;
using testing::Value;

// Stands in for an account and its stored credentials. Tests change the members between the steps
// of a ceremony, and the next call on the relying party sees the change through the overrides.
struct TestUser : User {
    int64_t id = 42;
    std::string name = "ann";
    std::vector<Credential> credentials;

    std::vector<Credential> WebAuthnCredentials() const override { return credentials; }
    std::string WebAuthnDisplayName() const override { return name; }
    // The user handle is the id in decimal text, not its binary form: 42 becomes the two bytes
    // "42", which appear as "NDI" in the creation options.
    std::string WebAuthnID() const override { return std::to_string(id); }
    std::string WebAuthnName() const override { return name; }
};

// The result is dereferenced without a check, so these settings must stay valid ones. The
// authenticator's default rpID and origin match them; change one side and the ceremonies are
// refused.
WebAuthn Party() {
    return *WebAuthn::New({.RPID = "example.com",
                           .RPDisplayName = "Ann's Vellumquire",
                           .RPOrigins = {"https://example.com"}});
}

// The empty attachment is left out of the options JSON instead of being sent as an empty string.
// Required verification is what makes a response with flags 0x01 fail in the refusal tests.
RegistrationOptions PasskeyOptions() {
    return {.exclusions = {},
            .attestation = "none",
            .selection = {.authenticatorAttachment = "",
                          .residentKey = "preferred",
                          .userVerification = UserVerification::Required}};
}

// Registers the authenticator's credential for `user` and returns it as stored.
Credential Register(const WebAuthn& rp, TestUser& user, SoftAuthenticator& authenticator,
                    Attestation attestation = Attestation::None) {
    auto ceremony = rp.BeginRegistration(user, PasskeyOptions());
    // A helper that returns a value can't use the ASSERT_ macros, which need a void function, so
    // failures are recorded with EXPECT_ instead.
    EXPECT_TRUE(ceremony);
    // The response goes through text and the real parser, as a browser's request body would, so
    // parsing is tested along with the ceremony.
    auto body = authenticator.Register(ceremony->options, attestation).dump();
    auto parsed = ParseRegistrationResponse(body);
    EXPECT_TRUE(parsed) << parsed.error().Message();
    auto credential = rp.FinishRegistration(user, ceremony->session, *parsed);
    EXPECT_TRUE(credential) << credential.error().Message();
    // Replaces the whole list, so the user owns exactly one credential afterwards and tests can
    // reach it as credentials[0].
    user.credentials = {*credential};
    return *credential;
}

// Runs one full sign-in and returns the outcome, parse errors included, for the caller to judge.
// The user is const here: a caller that wants the new counter stored must copy signCount back
// itself.
Result<LoginResult> SignIn(const WebAuthn& rp, const TestUser& user,
                           SoftAuthenticator& authenticator) {
    auto ceremony = *rp.BeginDiscoverableLogin(UserVerification::Required);
    auto parsed = ParseAuthenticationResponse(authenticator.Assert(ceremony.options).dump());
    if (!parsed) return Fail(parsed.error());
    // A discoverable login begins without knowing the user, so the session's userID is empty. It
    // has to be filled in before FinishLogin, which refuses a session whose handle differs from
    // the user's.
    ceremony.session.userID = user.WebAuthnID();
    return rp.FinishLogin(user, ceremony.session, *parsed);
}

TEST(WebAuthnOptions, CreationAndRequestOptionsHaveTheBrowsersJSONShape) {
    auto rp = Party();
    TestUser user;
    auto options = PasskeyOptions();
    // Exclusions are raw id bytes; the options carry them as base64url, so 01 02 03 becomes "AQID"
    // and "old" becomes "b2xk".
    options.exclusions = {"\x01\x02\x03", "old"};
    auto ceremony = rp.BeginRegistration(user, options);
    ASSERT_TRUE(ceremony);
    auto challenge = ceremony->options.at("challenge").get<std::string>();
    // The challenge is 32 bytes once decoded, which is 43 characters of unpadded base64url.
    EXPECT_EQ(base64::RawUrlDecode(challenge)->size(), 32u);
    json params = json::array();
    // JSON arrays compare in order, so this pins the order of the offered algorithms as well as
    // the set. Browsers read that list as most preferred first.
    for (int alg : {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}) {
        params.push_back({{"type", "public-key"}, {"alg", alg}});
    }
    // The whole object is compared, so a member that is added or dropped fails the test. The
    // challenge is random and is therefore taken from the ceremony itself.
    json expected = {
        {"rp", {{"id", "example.com"}, {"name", "Ann's Vellumquire"}}},
        {"user", {{"id", "NDI"}, {"name", "ann"}, {"displayName", "ann"}}},
        {"challenge", challenge},
        {"pubKeyCredParams", params},
        {"timeout", 300000},
        {"excludeCredentials",
         {{{"type", "public-key"}, {"id", "AQID"}}, {{"type", "public-key"}, {"id", "b2xk"}}}},
        {"authenticatorSelection",
         {{"residentKey", "preferred"},
          {"requireResidentKey", false},
          {"userVerification", "required"}}},
        {"attestation", "none"},
    };
    EXPECT_EQ(ceremony->options, expected) << ceremony->options.dump(1);
    EXPECT_EQ(ceremony->session.challenge, challenge);
    EXPECT_EQ(ceremony->session.userID, "42") << "the decimal account id is the handle";
    EXPECT_EQ(ceremony->session.rpID, "example.com");

    // With nothing to exclude, the key is absent altogether, not an empty array.
    options.exclusions.clear();
    EXPECT_FALSE(rp.BeginRegistration(user, options)->options.contains("excludeCredentials"));

    auto login = rp.BeginDiscoverableLogin(UserVerification::Required);
    ASSERT_TRUE(login);
    // The exact comparison also shows that no list of allowed credentials is sent: the
    // authenticator has to find the credential by the relying party id.
    EXPECT_EQ(login->options, (json{{"challenge", login->session.challenge},
                                    {"timeout", 300000},
                                    {"rpId", "example.com"},
                                    {"userVerification", "required"}}));
    EXPECT_NE(login->session.challenge, challenge) << "a fresh challenge every ceremony";
    EXPECT_TRUE(login->session.userID.empty());
}

TEST(WebAuthnSettings, RelyingPartyFromThePublicOrigin) {
    // The relying party id is the bare host, while the allowed origin keeps its scheme and, as
    // with localhost below, its port.
    auto rp = ForOrigin("https://git.example.org", "Ann");
    ASSERT_TRUE(rp) << rp.error().Message();
    EXPECT_EQ(rp->Settings().RPID, "git.example.org");
    EXPECT_EQ(rp->Settings().RPDisplayName, "Ann's Vellumquire");
    EXPECT_EQ(rp->Settings().RPOrigins, std::vector<std::string>{"https://git.example.org"});
    auto local = ForOrigin("http://localhost:8080", "Ann");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Settings().RPID, "localhost");
    EXPECT_EQ(local->Settings().RPOrigins, std::vector<std::string>{"http://localhost:8080"});

    // None of these gives a usable relying party: IP addresses in either family, a plain http host
    // other than localhost, a numeric last label, labels with outer hyphens, and text that is no
    // URL.
    for (auto origin : {"http://127.0.0.1:8080", "http://[::1]:8080", "http://devbox:3000",
                        "https://example.123", "http://-bad-.example.com", "not a url", ""}) {
        EXPECT_FALSE(ForOrigin(origin, "Ann")) << origin;
    }
    // A relying party without a single allowed origin is refused at construction.
    EXPECT_FALSE(WebAuthn::New({.RPID = "example.com", .RPDisplayName = "x", .RPOrigins = {}}));
}

// Every algorithm the options offer, registered with "none" and with packed self
// attestation, then used to sign in twice.
TEST(WebAuthnCeremonies, RegisterAndSignInWithEveryAlgorithm) {
    auto rp = Party();
    for (int64_t alg : SupportedAlgorithms()) {
        for (auto attestation : {Attestation::None, Attestation::PackedSelf}) {
            SCOPED_TRACE(::testing::Message() << "alg " << alg << " packed "
                                              << (attestation == Attestation::PackedSelf));
            TestUser user;
            SoftAuthenticator authenticator(alg);
            // Registration reports the counter as it stands, and each assertion steps it first: 5
            // is stored, then the two sign-ins report 6 and 7.
            authenticator.counter = 5;
            auto credential = Register(rp, user, authenticator, attestation);
            EXPECT_EQ(credential.id, authenticator.credentialID);
            EXPECT_EQ(credential.publicKey, authenticator.key.CoseKey())
                << "the COSE key bytes are kept as given";
            EXPECT_EQ(credential.signCount, 5u);

            // What the stored row gives back works as well as the fresh credential.
            auto stored =
                CredentialFromStored(encodeCredentialID(credential.id),
                                     EncodePublicKey(credential.publicKey), credential.signCount);
            ASSERT_TRUE(stored);
            // From here on the sign-ins use the credential rebuilt from its encoded columns, so a
            // loss in either encoding would show up as a failed signature or lookup.
            user.credentials = {*stored};
            for (uint32_t expected : {6u, 7u}) {
                auto result = SignIn(rp, user, authenticator);
                ASSERT_TRUE(result) << result.error().Message();
                EXPECT_FALSE(result->cloneWarning);
                EXPECT_EQ(result->credential.signCount, expected);
                // 0x05 is user present (0x01) plus user verified (0x04), the authenticator's
                // default flags.
                EXPECT_EQ(result->credential.flags, 0x05);
                // Saves the new count as a server would, so the second sign-in compares 7 with 6
                // and not with the registered 5.
                user.credentials[0].signCount = result->credential.signCount;
            }
        }
    }
}

TEST(WebAuthnStoredForm, CredentialIDsAndKeysRoundTripStrictly) {
    // The explicit length is needed because the third byte is zero and would end a plain C string.
    // The first two bytes give the digits 62 and 63, the only ones that differ between the two
    // base64 alphabets: "-_" in one, "+/" in the other.
    std::string id("\xfb\xff\x00\x01", 4);
    EXPECT_EQ(encodeCredentialID(id), "-_8AAQ");
    EXPECT_EQ(EncodePublicKey(id), "+/8AAQ==");
    auto stored = CredentialFromStored("-_8AAQ", "+/8AAQ==", 7);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, id);
    EXPECT_EQ(stored->publicKey, id);
    EXPECT_EQ(stored->signCount, 7u);
    // Ids are unpadded base64url and keys are padded standard base64. Each pair breaks one of
    // these rules, the last by giving the key in the URL alphabet.
    for (auto [storedID, storedKey] : {std::pair{"-_8AAQ==", "+/8AAQ=="},  // padded id
                                       std::pair{"+/8AAQ", "+/8AAQ=="},    // standard alphabet
                                       std::pair{"-_8AAQ", "+/8AAQ"},      // unpadded key
                                       std::pair{"-_8AAQ", "-_8AAQ=="}}) {
        EXPECT_FALSE(CredentialFromStored(storedID, storedKey, 0)) << storedID << " " << storedKey;
    }
    // The count arrives in a wider signed type but must fit 32 bits. 4294967295 is the largest
    // accepted; narrowed without a check, 4294967296 would turn into 0 and -1 into 4294967295.
    EXPECT_EQ(CredentialFromStored("AA", "AA==", 4294967295)->signCount, 4294967295u);
    EXPECT_FALSE(CredentialFromStored("AA", "AA==", 4294967296));
    EXPECT_FALSE(CredentialFromStored("AA", "AA==", -1));
}

TEST(WebAuthnCeremonies, SignCounterRule) {
    auto rp = Party();
    TestUser user;
    SoftAuthenticator authenticator(ES256);
    // A step of 0 keeps the counter where the test puts it. The first loop relies on this to
    // report 0 each time, and the table below to report exactly the value in its row.
    authenticator.counterStep = 0;
    Register(rp, user, authenticator);
    for (int i = 0; i < 3; ++i) {
        auto result = SignIn(rp, user, authenticator);
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_FALSE(result->cloneWarning) << "an authenticator that always reports 0 works";
        EXPECT_EQ(result->credential.signCount, 0u);
    }

    // A warning is due when the reported count is not above the stored one, unless both are 0: 4
    // to 9 passes despite the gap, 5 to 5 and 5 to 0 warn.
    struct Case {
        uint32_t stored, reported;
        bool warning;
    } cases[] = {
        {0, 1, false}, {4, 5, false},
        {4, 9, false}, {5, 5, true},  // a replayed or cloned assertion
        {5, 3, true},                 // a counter that goes backwards
        {5, 0, true},                 // a counter that stops
    };
    for (auto c : cases) {
        user.credentials[0].signCount = c.stored;
        authenticator.counter = c.reported;
        auto result = SignIn(rp, user, authenticator);
        // A suspicious counter does not refuse the sign-in. The result succeeds with cloneWarning
        // set and carries the reported count, even a lower one, leaving the decision to the
        // caller.
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_EQ(result->cloneWarning, c.warning) << c.stored << " -> " << c.reported;
        EXPECT_EQ(result->credential.signCount, c.reported);
    }
}

// Each case spoils one thing of an otherwise good registration.
TEST(WebAuthnCeremonies, RegistrationRefusals) {
    auto rp = Party();
    // The spoil function may touch the authenticator, the session or the user. Some values sit
    // right at a limit: an id of 1024 bytes is one over the maximum, and flags 0x15 are the good
    // 0x05 plus backup state (0x10) without backup eligibility (0x08).
    struct Case {
        std::string name;
        std::function<void(SoftAuthenticator&, SessionData&, TestUser&)> spoil;
        std::string error;
        Attestation attestation = Attestation::None;
    } cases[] = {
        {"wrong origin", [](auto& a, auto&, auto&) { a.origin = "https://evil.example"; },
         "origin \"https://evil.example\" is not allowed"},
        {"origin with another port",
         [](auto& a, auto&, auto&) { a.origin = "https://example.com:8443"; },
         "origin \"https://example.com:8443\" is not allowed"},
        {"wrong challenge", [](auto&, auto& s, auto&) { s.challenge = B64(std::string(32, 'x')); },
         "challenge does not match"},
        {"other relying party", [](auto& a, auto&, auto&) { a.rpID = "evil.example"; },
         "relying party id hash does not match"},
        {"user not present", [](auto& a, auto&, auto&) { a.flags = 0x04; },
         "user presence flag is not set"},
        {"user not verified", [](auto& a, auto&, auto&) { a.flags = 0x01; },
         "user verification is required but the flag is not set"},
        {"backup state without eligibility", [](auto& a, auto&, auto&) { a.flags = 0x15; },
         "backup state is set on a credential that is not backup eligible"},
        {"another user's ceremony", [](auto&, auto&, auto& u) { u.id = 43; },
         "user handle of the session does not match the user"},
        {"algorithm not offered", [](auto&, auto& s, auto&) { s.credParams = {RS256}; },
         "public key algorithm -7 was not offered"},
        {"credential id too long",
         [](auto& a, auto&, auto&) { a.credentialID = std::string(1024, 'c'); },
         "credential id is longer than 1023 bytes"},
        {"assertion client data", [](auto& a, auto&, auto&) { a.clientDataType = "webauthn.get"; },
         "client data type \"webauthn.get\" is not \"webauthn.create\""},
    };
    for (auto& c : cases) {
        TestUser user;
        SoftAuthenticator authenticator(ES256);
        auto ceremony = *rp.BeginRegistration(user, PasskeyOptions());
        // Copied before the spoiling, so that a case which replaces the session's challenge still
        // gets a response made for the original one.
        auto challenge = ceremony.session.challenge;
        // Has to come after BeginRegistration: the session then still holds handle "42" when a
        // case turns the user into 43.
        c.spoil(authenticator, ceremony.session, user);
        auto body = authenticator.Register(ceremony.options, c.attestation, challenge);
        auto parsed = ParseRegistrationResponse(body.dump());
        // Spoiled responses are still well formed, so parsing must succeed and the refusal must
        // come from FinishRegistration.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
        auto credential = rp.FinishRegistration(user, ceremony.session, *parsed);
        ASSERT_FALSE(credential) << c.name;
        EXPECT_EQ(credential.error().Message(), c.error) << c.name;
    }
}

// Attestation statements other than an empty "none" and a packed self attestation.
TEST(WebAuthnCeremonies, AttestationStatementsThatAreRefused) {
    auto rp = Party();
    TestUser user;
    SoftAuthenticator authenticator(ES256);
    auto ceremony = *rp.BeginRegistration(user, PasskeyOptions());
    // Register would normally take the handle from the creation options, but this test bypasses it
    // and builds the response from its pieces.
    authenticator.userHandle = "42";
    auto clientData = authenticator.ClientData("webauthn.create", ceremony.session.challenge);
    auto authData = authenticator.AuthData(true);
    // A valid self attestation signature, made over the authenticator data followed by the SHA-256
    // of the client data. Statements that include it are therefore refused for their other
    // contents, not for a bad signature.
    auto sig = Value::Bytes(authenticator.key.Sign(authData + testing::Sha256(clientData)));
    struct Case {
        std::string format;
        Value statement;
        std::string error;
    } cases[] = {
        {"none", Value::Map({{Value::Text("alg"), Value::Int(ES256)}}),
         "attestation statement of \"none\" is not empty"},
        {"packed", Value::Map({{Value::Text("alg"), Value::Int(ES256)}}),
         "packed attestation lacks alg or sig"},
        {"packed", Value::Map({{Value::Text("alg"), Value::Int(ES384)}, {Value::Text("sig"), sig}}),
         "self attestation algorithm differs from the credential's"},
        {"packed",
         Value::Map({{Value::Text("alg"), Value::Int(ES256)},
                     {Value::Text("sig"), sig},
                     {Value::Text("x5c"), Value::Array({Value::Bytes("cert")})}}),
         "packed attestation with a certificate chain is not supported"},
        {"packed",
         Value::Map({{Value::Text("alg"), Value::Int(ES256)},
                     {Value::Text("sig"), Value::Bytes(testing::SoftKey::Generate(ES256).Sign(
                                              authData + testing::Sha256(clientData)))}}),
         "attestation: invalid signature"},
        {"fido-u2f", Value::Map({}), "unsupported attestation format \"fido-u2f\""},
    };
    // Only the format and the statement vary; client data, authenticator data and session are
    // shared by all cases. The parser accepts even an unknown format, and it is FinishRegistration
    // that turns it down.
    for (auto& c : cases) {
        auto object = Value::Map({{Value::Text("fmt"), Value::Text(c.format)},
                                  {Value::Text("attStmt"), c.statement},
                                  {Value::Text("authData"), Value::Bytes(authData)}});
        auto parsed = ParseRegistrationResponse(
            authenticator.RegistrationJSON(clientData, object.Encode()).dump());
        ASSERT_TRUE(parsed) << parsed.error().Message();
        auto credential = rp.FinishRegistration(user, ceremony.session, *parsed);
        ASSERT_FALSE(credential) << c.error;
        EXPECT_EQ(credential.error().Message(), c.error);
    }
}

TEST(WebAuthnCeremonies, SignInRefusals) {
    auto rp = Party();
    // As in the registration table, each case changes one thing, but here after a good
    // registration. The http origin shows that the scheme counts even when the host is right.
    struct Case {
        std::string name;
        std::function<void(SoftAuthenticator&, SessionData&, TestUser&)> spoil;
        std::string error;
    } cases[] = {
        {"registration client data",
         [](auto& a, auto&, auto&) { a.clientDataType = "webauthn.create"; },
         "client data type \"webauthn.create\" is not \"webauthn.get\""},
        {"wrong origin", [](auto& a, auto&, auto&) { a.origin = "http://example.com"; },
         "origin \"http://example.com\" is not allowed"},
        {"wrong challenge", [](auto&, auto& s, auto&) { s.challenge = B64(std::string(32, 'y')); },
         "challenge does not match"},
        {"other relying party", [](auto& a, auto&, auto&) { a.rpID = "example.org"; },
         "relying party id hash does not match"},
        {"user not present", [](auto& a, auto&, auto&) { a.flags = 0x04; },
         "user presence flag is not set"},
        {"user not verified", [](auto& a, auto&, auto&) { a.flags = 0x01; },
         "user verification is required but the flag is not set"},
        {"signed by another key",
         [](auto& a, auto&, auto&) { a.key = testing::SoftKey::Generate(ES256); },
         "invalid signature"},
        {"unknown credential",
         [](auto&, auto&, auto& u) { u.credentials[0].id = "another credential"; },
         "credential does not belong to the user"},
        {"user handle of another account", [](auto& a, auto&, auto&) { a.userHandle = "43"; },
         "user handle does not match the credential's owner"},
        {"session of another account", [](auto&, auto& s, auto&) { s.userID = "7"; },
         "user handle of the session does not match the user"},
        {"credential not in the allowed list",
         [](auto&, auto& s, auto&) { s.allowedCredentialIDs = {"other"}; },
         "credential is not allowed for this sign-in"},
    };
    for (auto& c : cases) {
        TestUser user;
        SoftAuthenticator authenticator(ES256);
        Register(rp, user, authenticator);
        auto ceremony = *rp.BeginDiscoverableLogin(UserVerification::Required);
        // Set before the spoiling, so that the case for another account's session can overwrite it
        // with "7".
        ceremony.session.userID = user.WebAuthnID();
        auto challenge = ceremony.session.challenge;
        // Must follow Register: a new key, relying party id or client data type set earlier would
        // go into the registration too, and the sign-in would no longer be what is refused.
        c.spoil(authenticator, ceremony.session, user);
        auto parsed =
            ParseAuthenticationResponse(authenticator.Assert(ceremony.options, challenge).dump());
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
        auto result = rp.FinishLogin(user, ceremony.session, *parsed);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().Message(), c.error) << c.name;
    }
}

TEST(WebAuthnCeremonies, AssertionWithoutUserHandleAndTamperedData) {
    auto rp = Party();
    TestUser user;
    SoftAuthenticator authenticator(EdDSA);
    Register(rp, user, authenticator);
    auto ceremony = *rp.BeginDiscoverableLogin(UserVerification::Required);
    ceremony.session.userID = user.WebAuthnID();
    auto body = authenticator.Assert(ceremony.options);

    // The owner is known from the credential id; a missing handle is not a refusal.
    for (json handle : {json(nullptr), json("")}) {
        // Both null and an empty string count as a missing handle, unlike the wrong handle "43" in
        // the refusals above.
        auto without = body;
        without["response"]["userHandle"] = handle;
        auto parsed = ParseAuthenticationResponse(without.dump());
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_TRUE(rp.FinishLogin(user, ceremony.session, *parsed));
    }

    // A signature does not carry over to other authenticator data or client data.
    auto clientData = *base64::RawUrlDecode(body["response"]["clientDataJSON"].get<std::string>());
    auto authData = *base64::RawUrlDecode(body["response"]["authenticatorData"].get<std::string>());
    auto raised = authData;
    // Authenticator data starts with a 32-byte relying party id hash and one flags byte, then a
    // big-endian 4-byte counter at offsets 33 to 36. Byte 36 is its lowest, so the signed count of
    // 1 becomes 2, which the counter rule alone would accept.
    raised[36] = static_cast<char>(raised[36] + 1);  // a higher counter
    // A trailing space leaves the JSON and its fields the same but changes the hash that was
    // signed, so the signature must cover the exact bytes received.
    auto respaced = clientData + " ";
    // Each pair alters one part and keeps the other as signed, so both halves of the signed data
    // are shown to matter.
    for (auto [a, c] : {std::pair{raised, clientData}, std::pair{authData, respaced}}) {
        auto tampered = body;
        tampered["response"]["authenticatorData"] = B64(a);
        tampered["response"]["clientDataJSON"] = B64(c);
        auto parsed = ParseAuthenticationResponse(tampered.dump());
        ASSERT_TRUE(parsed) << parsed.error().Message();
        auto result = rp.FinishLogin(user, ceremony.session, *parsed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), "invalid signature");
    }

    // A registration response is no assertion, and the other way round.
    auto registration = *rp.BeginRegistration(user, PasskeyOptions());
    auto asRegistration = authenticator.Register(registration.options, Attestation::None);
    // The two response forms are already told apart by the parsers, before any session or client
    // data type is compared.
    EXPECT_FALSE(ParseAuthenticationResponse(asRegistration.dump()));
    EXPECT_FALSE(ParseRegistrationResponse(body.dump()));
}

}  // namespace
}  // namespace vq::webauthn
