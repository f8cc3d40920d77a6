// libFuzzer target for the WebAuthn relying party's parsers and checks. The first byte picks
// what the rest is: a whole response body, an attestation object, authenticator data behind
// a COSE key, or a COSE key alone. Binary inputs are wrapped into otherwise valid JSON so the
// fuzzer works on the CBOR directly.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "webauthn/cose.hpp"
#include "webauthn/webauthn.hpp"

namespace {

using namespace vq::webauthn;

constexpr std::string_view kChallenge = "Y2hhbGxlbmdlY2hhbGxlbmdlY2hhbGxlbmdlY2hhbGw";

struct Owner : User {
    Credential credential;
    std::vector<Credential> WebAuthnCredentials() const override { return {credential}; }
    std::string WebAuthnDisplayName() const override { return "ann"; }
    std::string WebAuthnID() const override { return "42"; }
    std::string WebAuthnName() const override { return "ann"; }
};

const WebAuthn& Party() {
    static const WebAuthn rp = *WebAuthn::New(
        {.RPID = "localhost", .RPDisplayName = "x", .RPOrigins = {"http://localhost:8080"}});
    return rp;
}

SessionData Session(std::string userID) {
    return {.challenge = std::string(kChallenge),
            .rpID = "localhost",
            .userID = std::move(userID),
            .allowedCredentialIDs = {},
            .userVerification = UserVerification::Required,
            .credParams = SupportedAlgorithms()};
}

std::string ClientData(std::string_view type) {
    return nlohmann::json{
        {"type", type}, {"challenge", kChallenge}, {"origin", "http://localhost:8080"}}
        .dump();
}

std::string B64(std::string_view bytes) {
    return vq::base64::RawUrlEncode(bytes);
}

void Registration(std::string_view body) {
    auto parsed = ParseRegistrationResponse(body);
    if (!parsed) return;
    Owner owner;
    (void)Party().FinishRegistration(owner, Session("42"), *parsed);
}

void Authentication(std::string_view body, std::string_view storedKey) {
    auto parsed = ParseAuthenticationResponse(body);
    if (!parsed) return;
    Owner owner;
    owner.credential = {
        .id = parsed->rawID, .publicKey = std::string(storedKey), .signCount = 3, .flags = 0};
    (void)Party().FinishLogin(owner, Session("42"), *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:  // a response body as the browser posts it
            Registration(input);
            Authentication(input, {});
            break;
        case 1: {  // an attestation object
            nlohmann::json body = {{"id", "Y3JlZA"},
                                   {"rawId", "Y3JlZA"},
                                   {"type", "public-key"},
                                   {"response",
                                    {{"clientDataJSON", B64(ClientData("webauthn.create"))},
                                     {"attestationObject", B64(input)}}}};
            Registration(body.dump());
            break;
        }
        case 2: {  // a length byte, a stored COSE key, then authenticator data
            size_t keyLength = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
            input.remove_prefix(input.empty() ? 0 : 1);
            keyLength = std::min(keyLength, input.size());
            nlohmann::json body = {{"id", "Y3JlZA"},
                                   {"rawId", "Y3JlZA"},
                                   {"type", "public-key"},
                                   {"response",
                                    {{"clientDataJSON", B64(ClientData("webauthn.get"))},
                                     {"authenticatorData", B64(input.substr(keyLength))},
                                     {"signature", "MEUCIQ"},
                                     {"userHandle", "NDI"}}}};
            Authentication(body.dump(), input.substr(0, keyLength));
            break;
        }
        case 3:  // a COSE key
            (void)PublicKeyAlgorithm(input);
            (void)VerifySignature(input, "data", "signature");
            break;
    }
    return 0;
}
