// A software authenticator for the relying-party tests: keys made with OpenSSL, attestation
// objects and COSE keys built with libcbor, responses in the browser's JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;
struct cbor_item_t;

namespace vq::webauthn::testing {

std::string Sha256(std::string_view data);
std::string B64(std::string_view bytes);  // base64url without padding

// CBOR values built with libcbor, serialised by Encode. A Value owns one reference.
class Value {
public:
    static Value Int(int64_t v);
    static Value Bytes(std::string_view b);
    static Value Text(std::string_view t);
    static Value Map(std::vector<std::pair<Value, Value>> pairs);
    static Value Array(std::vector<Value> items);
    std::string Encode() const;

private:
    struct Deleter {
        void operator()(cbor_item_t* item) const;
    };
    std::shared_ptr<cbor_item_t> item_;
};

class SoftKey {
public:
    // A fresh key for a COSE algorithm (RSA keys are shared between tests: generating one is
    // slow).
    static SoftKey Generate(int64_t alg);
    int64_t Alg() const { return alg_; }
    std::string CoseKey() const;
    std::string Sign(std::string_view data) const;

private:
    int64_t alg_ = 0;
    std::shared_ptr<evp_pkey_st> key_;
};

enum class Attestation { None, PackedSelf };

// One credential of one authenticator. Members are public so a test can spoil one thing.
struct SoftAuthenticator {
    explicit SoftAuthenticator(int64_t alg) : key(SoftKey::Generate(alg)) {}

    SoftKey key;
    std::string credentialID = std::string("cred-") + std::string(16, '\x7f');
    std::string userHandle;  // set from the creation options
    std::string rpID = "example.com";
    std::string origin = "https://example.com";
    uint8_t flags = 0x01 | 0x04;  // user present, user verified
    uint32_t counter = 0;
    uint32_t counterStep = 1;    // 0: an authenticator that always reports 0
    std::string clientDataType;  // overrides "webauthn.create" and "webauthn.get"

    std::string ClientData(std::string_view type, std::string_view challenge) const;
    std::string AuthData(bool attested) const;

    // A registration response to creation options; the challenge may be overridden.
    nlohmann::json Register(const nlohmann::json& options, Attestation attestation,
                            std::string challenge = {});
    // An authentication response to request options.
    nlohmann::json Assert(const nlohmann::json& options, std::string challenge = {});
    // The same from raw pieces, for tests that build odd responses.
    nlohmann::json RegistrationJSON(std::string_view clientData, std::string_view attObject) const;
    nlohmann::json AssertionJSON(std::string_view clientData, std::string_view authData,
                                 std::string_view signature) const;
};

}  // namespace vq::webauthn::testing
