// Malformed responses: every one is refused with a message, none crashes.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "soft_authenticator.hpp"
#include "webauthn/webauthn.hpp"

namespace vq::webauthn {
namespace {

using nlohmann::json;
using testing::B64;
using testing::SoftAuthenticator;
using testing::Value;

// Turns each pair of hex digits into one byte, so "c0a0" gives the two bytes 0xc0 and 0xa0. The
// bound i + 1 leaves out a lone last digit.
std::string FromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// The registration ceremony the fixture's responses answer.
struct Owner : User {
    std::vector<Credential> WebAuthnCredentials() const override { return {}; }
    std::string WebAuthnDisplayName() const override { return "ann"; }
    // The same id as userID in Session(), so that owner and session speak of one user.
    std::string WebAuthnID() const override { return "42"; }
    std::string WebAuthnName() const override { return "ann"; }
};

// The challenge is the string the tests also write into their client data, and rpID equals the
// RPID of MinimalParty. These values have to change together, or a registration would be refused
// for a reason the test is not about.
SessionData Session() {
    return {.challenge = "Y2hhbGxlbmdl",
            .rpID = "example.com",
            .userID = "42",
            .allowedCredentialIDs = {},
            .userVerification = UserVerification::Required,
            .credParams = SupportedAlgorithms()};
}

// The RP id and origin have to agree with what SoftAuthenticator puts into its authenticator data
// and client data; otherwise no altered object could be accepted in the flipping test.
WebAuthn MinimalParty() {
    return *WebAuthn::New(
        {.RPID = "example.com", .RPDisplayName = "x", .RPOrigins = {"https://example.com"}});
}

// Holds the layers of one good registration apart, so that a test can damage one and rebuild those
// around it. The authenticator has to be declared first, because the initializers of clientData
// and authData call it.
struct Fixture {
    SoftAuthenticator authenticator{ES256};
    std::string clientData = authenticator.ClientData("webauthn.create", "Y2hhbGxlbmdl");
    std::string authData = authenticator.AuthData(true);

    // Uses the "none" format with an empty statement, so no signature covers the authenticator
    // data and changed bytes are judged on their own.
    std::string Object(std::string_view authenticatorData) const {
        return Value::Map({{Value::Text("fmt"), Value::Text("none")},
                           {Value::Text("attStmt"), Value::Map({})},
                           {Value::Text("authData"), Value::Bytes(authenticatorData)}})
            .Encode();
    }
    json Body(std::string_view object) const {
        return authenticator.RegistrationJSON(clientData, object);
    }
};

TEST(WebAuthnParse, MalformedRegistrationResponses) {
    Fixture f;
    auto good = f.Body(f.Object(f.authData));
    // The untouched response must parse; otherwise the refusals below would prove nothing about
    // the single change made in each row.
    ASSERT_TRUE(ParseRegistrationResponse(good.dump()));

    // Works on a copy of the good body, so no row sees the change of another.
    auto with = [&](const json::json_pointer& at, json value) {
        auto body = good;
        body[at] = std::move(value);
        return body.dump();
    };
    // Replaces the whole encoded object, which lets a row break the CBOR itself.
    auto withObject = [&](std::string_view object) {
        return with("/response/attestationObject"_json_pointer, B64(object));
    };
    // Encodes a new object around the changed bytes, so the CBOR lengths are right again and the
    // parser gets as far as the authenticator data.
    auto withAuthData = [&](std::string_view authData) { return withObject(f.Object(authData)); };
    auto withClientData = [&](std::string_view clientData) {
        return with("/response/clientDataJSON"_json_pointer, B64(clientData));
    };
    // Everything up to the public key: 37 bytes of fixed header (32 for the hash, 1 for the flags,
    // 4 for the counter), 18 for the AAGUID and the length of the credential id, then the id
    // itself.
    std::string keyless = f.authData.substr(0, 37 + 18 + f.authenticator.credentialID.size());

    // The first rows break the JSON. A lone surrogate and an overly deep value, 65 arrays inside
    // an object, get the same message as text that is no JSON at all. The next rows keep the JSON
    // valid but give a field the wrong type or value.
    struct Case {
        // Among the CBOR rows, 9affffffff announces an array of 4294967295 items and
        // bbffffffffffffffff a map of 2^64-1 pairs, with one byte following; both must end as
        // truncated data, not as a huge allocation. A hundred bytes of 0x81 are one-element arrays
        // inside each other. The cuts at 36 and 37 + 17 are each one byte short of a required
        // part. The extra zero is appended as a char, since a "\0" literal would append nothing.
        std::string body, error;
    } cases[] = {
        {"", "credential is not a JSON object"},
        {"{", "credential is not a JSON object"},
        {"[1]", "credential is not a JSON object"},
        {"{\"id\":\"\\ud800\"}", "credential is not a JSON object"},
        {R"({"id":)" + std::string(65, '[') + std::string(65, ']') + "}",
         "credential is not a JSON object"},
        {with("/id"_json_pointer, 7), "id is missing or not a string"},
        {with("/id"_json_pointer, B64(f.authenticator.credentialID) + "="),
         "id is not base64url without padding"},
        {with("/rawId"_json_pointer, "Y3JlZC0-"), "id and rawId differ"},
        {with("/type"_json_pointer, "password"), "credential type is not \"public-key\""},
        {with("/response"_json_pointer, "x"), "response is missing or not an object"},
        {withClientData("not json"), "client data is not a JSON object"},
        {withClientData(R"({"type":)" + std::string(65, '[') + std::string(65, ']') + "}"),
         "client data is not a JSON object"},
        {withClientData(R"({"type":"webauthn.create","origin":"https://example.com"})"),
         "challenge is missing or not a string"},
        {withClientData(R"({"type":"webauthn.create","challenge":"x","origin":"o",)"
                        R"("crossOrigin":"no"})"),
         "crossOrigin is not a boolean"},
        {withObject(""), "attestation object: CBOR data is truncated"},
        {withObject(f.Object(f.authData).substr(0, 40)),
         "attestation object: CBOR data is truncated"},
        {withObject(f.Object(f.authData) + '\0'),
         "attestation object: unexpected bytes after the CBOR data"},
        {withObject(FromHex("bf63666d74646e6f6e65ff")),
         "attestation object: indefinite-length CBOR is not allowed"},
        {withObject(FromHex("9affffffff00")), "attestation object: CBOR data is truncated"},
        {withObject(FromHex("bbffffffffffffffff00")), "attestation object: CBOR data is truncated"},
        {withObject(std::string(100, '\x81') + '\x00'),
         "attestation object: CBOR data is nested too deeply"},
        {withObject(FromHex("c0a0")), "attestation object: CBOR tags are not allowed"},
        {withObject(FromHex("1c")), "attestation object: malformed CBOR data"},
        {withObject(FromHex("01")), "attestation object lacks fmt, attStmt or authData"},
        {withAuthData(f.authData.substr(0, 36)), "authenticator data is too short"},
        {withAuthData(f.authData.substr(0, 37 + 17)), "attested credential data is too short"},
        {withAuthData(keyless), "credential public key: CBOR data is truncated"},
        {withAuthData(keyless + "\x01"), "credential public key is not a CBOR map"},
        {withAuthData(f.authData + '\0'), "authenticator data has 1 unexpected bytes"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseRegistrationResponse(c.body);
        // Stops the test if a body was accepted, because the next line reads error(), which exists
        // only for a refusal.
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error().Message(), "invalid registration response: " + c.error) << c.body;
    }
}

TEST(WebAuthnParse, MalformedAuthenticationResponses) {
    SoftAuthenticator authenticator(EdDSA);
    // Set by hand because Register, which would take it from the options, is not called here.
    authenticator.userHandle = "42";
    // Assert reads nothing but the challenge from its options, so this small object is enough.
    json good = authenticator.Assert({{"challenge", "Y2hhbGxlbmdl"}});
    ASSERT_TRUE(ParseAuthenticationResponse(good.dump()));
    auto with = [&](const json::json_pointer& at, json value) {
        auto body = good;
        body[at] = std::move(value);
        return body.dump();
    };
    // Without attested data this is 37 bytes, with the flags at index 32. The extension rows
    // replace that byte by 0x85, which is user present (0x01), user verified (0x04) and extension
    // data (0x80). Nothing after the counter then means truncated data, and an appended 0x80, an
    // empty CBOR array, is not a map. An appended 0xa0 without the flag is just one byte too many.
    auto authData = authenticator.AuthData(false);
    struct Case {
        std::string body, error;
    } cases[] = {
        {"null", "credential is not a JSON object"},
        {with("/response/signature"_json_pointer, nullptr), "signature is missing or not a string"},
        {with("/response/userHandle"_json_pointer, 42), "userHandle is missing or not a string"},
        {with("/response/userHandle"_json_pointer, "NDI="),
         "userHandle is not base64url without padding"},
        {with("/response/authenticatorData"_json_pointer, B64(authData.substr(0, 20))),
         "authenticator data is too short"},
        {with("/response/authenticatorData"_json_pointer, B64(authData + "\xa0")),
         "authenticator data has 1 unexpected bytes"},
        // Extension data flagged but missing, or not a map.
        {with("/response/authenticatorData"_json_pointer,
              B64(authData.substr(0, 32) + "\x85" + authData.substr(33))),
         "authenticator extensions: CBOR data is truncated"},
        {with("/response/authenticatorData"_json_pointer,
              B64(authData.substr(0, 32) + "\x85" + authData.substr(33) + "\x80")),
         "authenticator extensions are not a map"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseAuthenticationResponse(c.body);
        ASSERT_FALSE(parsed) << c.body;
        EXPECT_EQ(parsed.error().Message(), "invalid authentication response: " + c.error);
    }
    // The accepted counterpart of the extension rows: the same flag byte, now followed by 0xa0, an
    // empty CBOR map.
    auto extended = with("/response/authenticatorData"_json_pointer,
                         B64(authData.substr(0, 32) + "\x85" + authData.substr(33) + "\xa0"));
    EXPECT_TRUE(ParseAuthenticationResponse(extended)) << "an empty extension map is fine";
}

// Every prefix and every one-byte change of a good attestation object is either refused or
// parsed; bad COSE keys are refused at verification, never crash it.
TEST(WebAuthnParse, TruncatedAndFlippedAttestationObjects) {
    Fixture f;
    auto object = f.Object(f.authData);
    // Covers every proper prefix, from the empty string to the object without its last byte; the
    // full object is left out because it is valid.
    for (size_t n = 0; n < object.size(); ++n) {
        EXPECT_FALSE(ParseRegistrationResponse(f.Body(object.substr(0, n)).dump())) << n;
    }
    auto rp = MinimalParty();
    auto session = Session();
    Owner owner;
    int accepted = 0;
    for (size_t i = 0; i < object.size(); ++i) {
        // Flips the lowest bit, the highest bit and all bits of the byte in turn, so small values,
        // CBOR type bits and lengths are all disturbed.
        for (uint8_t flip : {0x01, 0x80, 0xff}) {
            auto changed = object;
            changed[i] = static_cast<char>(changed[i] ^ flip);
            auto parsed = ParseRegistrationResponse(f.Body(changed).dump());
            // The parse result is tested before it is dereferenced. A parsed response still goes
            // through FinishRegistration, since that is where the public key is examined, and only
            // one that passes both steps counts.
            if (parsed && rp.FinishRegistration(owner, session, *parsed)) ++accepted;
        }
    }
    // Only the AAGUID, the counter and the credential id's bytes are free to change; a change
    // of the key's coordinates is refused when the point leaves the curve.
    EXPECT_GT(accepted, 0);
    // Three flips are tried for each byte, so this bound lets through less than a third of them:
    // for an object of 200 bytes, fewer than 200 of 600 attempts.
    EXPECT_LT(accepted, static_cast<int>(object.size()));
}

TEST(WebAuthnParse, CoseKeysThatAreRefused) {
    auto rp = MinimalParty();
    // Serves as both x and y: the right length for a P-256 coordinate, but together not a point on
    // that curve.
    std::string x(32, '\x01');
    struct Case {
        std::string name;
        // In these maps label 1 is the key type (1 for OKP, 2 for EC, 3 for RSA) and label 3 the
        // algorithm. For the first two types -1 names the curve and -2 and -3 are coordinates. The
        // first row thus pairs curve 2, P-384, with ES256, and the second differs from it only in
        // naming curve 1, which moves the refusal from the curve check to the point itself.
        Value key;
        std::string error;
    } cases[] = {
        {"P-384 point under ES256",
         Value::Map({{Value::Int(1), Value::Int(2)},
                     {Value::Int(3), Value::Int(ES256)},
                     {Value::Int(-1), Value::Int(2)},
                     {Value::Int(-2), Value::Bytes(x)},
                     {Value::Int(-3), Value::Bytes(x)}}),
         "public key curve does not match its algorithm"},
        {"point off the curve",
         Value::Map({{Value::Int(1), Value::Int(2)},
                     {Value::Int(3), Value::Int(ES256)},
                     {Value::Int(-1), Value::Int(1)},
                     {Value::Int(-2), Value::Bytes(x)},
                     {Value::Int(-3), Value::Bytes(x)}}),
         "invalid public key"},
        {"Ed448",
         Value::Map({{Value::Int(1), Value::Int(1)},
                     {Value::Int(3), Value::Int(EdDSA)},
                     {Value::Int(-1), Value::Int(7)},
                     {Value::Int(-2), Value::Bytes(std::string(57, 'x'))}}),
         "unsupported EdDSA curve"},
        {"RSA algorithm on an EC key",
         Value::Map({{Value::Int(1), Value::Int(2)}, {Value::Int(3), Value::Int(RS256)}}),
         "unsupported public key algorithm -257 for key type 2"},
        {"no algorithm", Value::Map({{Value::Int(1), Value::Int(2)}}),
         "invalid public key: no key type or algorithm"},
        {"RSA without modulus",
         Value::Map({{Value::Int(1), Value::Int(3)},
                     {Value::Int(3), Value::Int(PS256)},
                     {Value::Int(-2), Value::Bytes("\x01\x00\x01")}}),
         "invalid public key"},
    };
    for (auto& c : cases) {
        SoftAuthenticator authenticator(ES256);
        auto clientData = authenticator.ClientData("webauthn.create", "Y2hhbGxlbmdl");
        auto authData = authenticator.AuthData(true);
        // Keeps all that precedes the key, including the length of the credential id, and puts the
        // row's key in place of the authenticator's own.
        auto keyStart = 37 + 18 + authenticator.credentialID.size();
        authData = authData.substr(0, keyStart) + c.key.Encode();
        auto object = Value::Map({{Value::Text("fmt"), Value::Text("none")},
                                  {Value::Text("attStmt"), Value::Map({})},
                                  {Value::Text("authData"), Value::Bytes(authData)}});
        auto parsed = ParseRegistrationResponse(
            authenticator.RegistrationJSON(clientData, object.Encode()).dump());
        // Parsing has to succeed, because it asks only that the key be a CBOR map; its content is
        // judged in FinishRegistration. The streamed error() is evaluated only when the assertion
        // fails, so it is not touched on a good result.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
        Owner owner;
        auto session = Session();
        auto credential = rp.FinishRegistration(owner, session, *parsed);
        // Must be fatal, as the message below can be read only from a refusal.
        ASSERT_FALSE(credential) << c.name;
        EXPECT_EQ(credential.error().Message(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace vq::webauthn
