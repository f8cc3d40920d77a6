/*
 * Acts as an authenticator in software, so tests can run registration and sign-in without a
 * device. Value builds CBOR items with libcbor, SoftKey makes OpenSSL keys, signs with them and
 * writes the public half as a COSE key, and SoftAuthenticator joins both into the JSON a browser
 * would send. Register and Assert go the whole way from options to response: client data,
 * authenticator data, a signature where one is needed, then RegistrationJSON or AssertionJSON.
 * Those steps can also be called singly with altered bytes. Register stores the user handle that
 * later assertions send, and each Assert moves the counter.
 */
#include "soft_authenticator.hpp"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <stdexcept>

#include "base/base64.hpp"
#include "webauthn/webauthn.hpp"

namespace vq::webauthn::testing {
namespace {

const unsigned char* Data(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A positive width pads with leading zeros, and 0 gives the shortest form. Curve coordinates need
// the fixed width: a P-256 x whose top byte is zero has 31 significant bytes or fewer but must
// still fill 32.
std::string BigEndian(const BIGNUM* n, int width) {
    std::string out(width > 0 ? width : BN_num_bytes(n), '\0');
    if (width > 0) {
        BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
    } else {
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
    }
    return out;
}

std::string BigParam(EVP_PKEY* key, const char* name, int width) {
    // Starts as null so that OpenSSL allocates the number, which this function then owns and
    // frees.
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1) throw std::runtime_error(name);
    auto out = BigEndian(n, width);
    BN_free(n);
    return out;
}

bool IsRSA(int64_t alg) {
    // RS256 is -257, with RS384 and RS512 just below it, and -37 to -39 are PS256 to PS512. ES256
    // (-7), EdDSA (-8), ES384 (-35) and ES512 (-36) fall outside both ranges.
    return alg <= -257 || (alg >= -39 && alg <= -37);
}

const EVP_MD* Digest(int64_t alg) {
    switch (alg) {
        case ES256:
        case RS256:
        case PS256:
            return EVP_sha256();
        case ES384:
        case RS384:
        case PS384:
            return EVP_sha384();
        case ES512:
        case RS512:
        case PS512:
            return EVP_sha512();
    }
    // EdDSA ends here: Ed25519 does its own hashing, and OpenSSL expects a null digest for it.
    return nullptr;
}

}  // namespace

std::string Sha256(std::string_view data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string B64(std::string_view bytes) {
    return base64::RawUrlEncode(bytes);
}

// Gives up one reference, not necessarily the item: a map or array that contains it holds its own
// reference and keeps it alive.
void Value::Deleter::operator()(cbor_item_t* item) const {
    cbor_decref(&item);
}

Value Value::Int(int64_t v) {
    Value out;
    // CBOR stores a negative v as -1 - v with a separate type, so -7 is kept as 6 and -257 as 256.
    // That 256 no longer fits 8 bits and takes the 16-bit item below. The subtraction cannot
    // overflow, even for the smallest int64_t.
    uint64_t n = v >= 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(-1 - v);
    cbor_item_t* item = cbor_new_int8();
    if (n > 0xffffffff) {
        cbor_decref(&item);
        item = cbor_new_int64();
        cbor_set_uint64(item, n);
    } else if (n > 0xffff) {
        cbor_decref(&item);
        item = cbor_new_int32();
        cbor_set_uint32(item, static_cast<uint32_t>(n));
    } else if (n > 0xff) {
        cbor_decref(&item);
        item = cbor_new_int16();
        cbor_set_uint16(item, static_cast<uint16_t>(n));
    } else {
        cbor_set_uint8(item, static_cast<uint8_t>(n));
    }
    if (v < 0) cbor_mark_negint(item);
    out.item_.reset(item, Deleter{});
    return out;
}

Value Value::Bytes(std::string_view b) {
    Value out;
    out.item_.reset(cbor_build_bytestring(Data(b), b.size()), Deleter{});
    return out;
}

Value Value::Text(std::string_view t) {
    Value out;
    out.item_.reset(cbor_build_stringn(t.data(), t.size()), Deleter{});
    return out;
}

Value Value::Map(std::vector<std::pair<Value, Value>> pairs) {
    Value out;
    // A definite map is created for an exact number of pairs, so the size has to match the
    // additions in the loop. Adding takes a reference to key and value, which is why the Values in
    // pairs may be destroyed afterwards. The pairs stay in the order given.
    out.item_.reset(cbor_new_definite_map(pairs.size()), Deleter{});
    for (auto& [k, v] : pairs) {
        cbor_map_add(out.item_.get(), cbor_pair{.key = k.item_.get(), .value = v.item_.get()});
    }
    return out;
}

Value Value::Array(std::vector<Value> items) {
    Value out;
    out.item_.reset(cbor_new_definite_array(items.size()), Deleter{});
    // Pushing takes a reference too, so the array outlives the Values it was built from.
    for (auto& v : items) cbor_array_push(out.item_.get(), v.item_.get());
    return out;
}

std::string Value::Encode() const {
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    size_t length = cbor_serialize_alloc(item_.get(), &buffer, &capacity);
    std::string out(reinterpret_cast<const char*>(buffer), length);
    // libcbor allocated the buffer with malloc and leaves it to the caller, so it is released once
    // the bytes are copied.
    free(buffer);
    return out;
}

SoftKey SoftKey::Generate(int64_t alg) {
    // Made once, on the first call for whichever algorithm, and shared by every RSA SoftKey,
    // because generating one is slow. Two RSA authenticators therefore have the same key pair. The
    // size is written as size_t since the variadic function reads an argument of exactly that
    // type.
    static std::shared_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}),
                                         EVP_PKEY_free);
    SoftKey key;
    key.alg_ = alg;
    EVP_PKEY* made = nullptr;
    switch (alg) {
        case ES256:
            made = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            break;
        case ES384:
            made = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
            break;
        case ES512:
            made = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
            break;
        case EdDSA:
            made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
        default:
            // RS and PS algorithms use the same plain RSA key; they part only in Sign, where the
            // padding is chosen.
            if (!IsRSA(alg)) throw std::runtime_error("unknown algorithm");
            key.key_ = rsa;
            return key;
    }
    if (made == nullptr) throw std::runtime_error("key generation failed");
    key.key_.reset(made, EVP_PKEY_free);
    return key;
}

std::string SoftKey::CoseKey() const {
    EVP_PKEY* key = key_.get();
    std::vector<std::pair<Value, Value>> pairs;
    if (alg_ == EdDSA) {
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        pairs = {{Value::Int(1), Value::Int(1)},
                 {Value::Int(3), Value::Int(alg_)},
                 {Value::Int(-1), Value::Int(6)},
                 {Value::Int(-2), Value::Bytes({reinterpret_cast<char*>(raw), length})}};
    } else if (IsRSA(alg_)) {
        // For RSA the label -1 holds the modulus and -2 the exponent, both in their shortest form,
        // while in the other branches -1 is the curve.
        pairs = {{Value::Int(1), Value::Int(3)},
                 {Value::Int(3), Value::Int(alg_)},
                 {Value::Int(-1), Value::Bytes(BigParam(key, OSSL_PKEY_PARAM_RSA_N, 0))},
                 {Value::Int(-2), Value::Bytes(BigParam(key, OSSL_PKEY_PARAM_RSA_E, 0))}};
    } else {
        // Bytes per coordinate: 521 bits need 66, because 65 bytes hold only 520.
        int width = alg_ == ES256 ? 32 : alg_ == ES384 ? 48 : 66;
        int curve = alg_ == ES256 ? 1 : alg_ == ES384 ? 2 : 3;
        pairs = {{Value::Int(1), Value::Int(2)},
                 {Value::Int(3), Value::Int(alg_)},
                 {Value::Int(-1), Value::Int(curve)},
                 {Value::Int(-2), Value::Bytes(BigParam(key, OSSL_PKEY_PARAM_EC_PUB_X, width))},
                 {Value::Int(-3), Value::Bytes(BigParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, width))}};
    }
    return Value::Map(std::move(pairs)).Encode();
}

std::string SoftKey::Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Belongs to md once the init call has filled it in, so freeing md is enough.
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(md, &pctx, Digest(alg_), nullptr, key_.get());
    // Has to come between init and signing. Without it OpenSSL would use PKCS#1 v1.5 padding,
    // which is right for the RS algorithms but not for PS. The salt is as long as the digest.
    if (alg_ == PS256 || alg_ == PS384 || alg_ == PS512) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    // With no buffer the call only reports the greatest possible length. An ECDSA signature is DER
    // encoded and varies, at most 72 bytes for P-256 and often 70 or 71, so the string is cut to
    // the real length after the second call.
    EVP_DigestSign(md, nullptr, &length, Data(data), data.size());
    std::string signature(length, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length, Data(data),
                   data.size());
    signature.resize(length);
    EVP_MD_CTX_free(md);
    return signature;
}

std::string SoftAuthenticator::ClientData(std::string_view type, std::string_view challenge) const {
    // A type set on the authenticator wins over the one the ceremony passes, which lets a test
    // send client data of the wrong kind.
    if (!clientDataType.empty()) type = clientDataType;
    nlohmann::json data = {
        {"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", false}};
    return data.dump();
}

// Writes the SHA-256 of the RP id (32 bytes), the flags (1) and the counter (4), 37 bytes in all.
// With attested set it also raises flag 0x40 and appends the AAGUID, the length of the credential
// id, the id and the COSE key, so flag and content always agree.
std::string SoftAuthenticator::AuthData(bool attested) const {
    std::string out = Sha256(rpID);
    out += static_cast<char>(flags | (attested ? 0x40 : 0));
    // Big-endian, highest byte first: a counter of 258 is written as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(counter >> shift);
    if (!attested) return out;
    out += std::string(16, '\x01');  // AAGUID
    // The length takes two bytes, high one first, so an id of 32 bytes is announced as 00 20.
    out += static_cast<char>(credentialID.size() >> 8);
    out += static_cast<char>(credentialID.size() & 0xff);
    out += credentialID;
    out += key.CoseKey();
    return out;
}

// Encodes whatever bytes it is given without looking at them, so malformed client data or objects
// pass through unchanged. The id and rawId must be equal, since the parser refuses a response in
// which they differ.
nlohmann::json SoftAuthenticator::RegistrationJSON(std::string_view clientData,
                                                   std::string_view attObject) const {
    return {{"id", B64(credentialID)},
            {"rawId", B64(credentialID)},
            {"type", "public-key"},
            {"response",
             {{"clientDataJSON", B64(clientData)},
              {"attestationObject", B64(attObject)},
              {"transports", {"internal"}}}},
            {"clientExtensionResults", nlohmann::json::object()},
            {"authenticatorAttachment", "platform"}};
}

nlohmann::json SoftAuthenticator::AssertionJSON(std::string_view clientData,
                                                std::string_view authData,
                                                std::string_view signature) const {
    return {{"id", B64(credentialID)},
            {"rawId", B64(credentialID)},
            {"type", "public-key"},
            {"response",
             {{"clientDataJSON", B64(clientData)},
              {"authenticatorData", B64(authData)},
              {"signature", B64(signature)},
              {"userHandle", B64(userHandle)}}},
            {"clientExtensionResults", nlohmann::json::object()},
            {"authenticatorAttachment", "platform"}};
}

nlohmann::json SoftAuthenticator::Register(const nlohmann::json& options, Attestation attestation,
                                           std::string challenge) {
    if (challenge.empty()) challenge = options.at("challenge").get<std::string>();
    // The options carry the id as base64url; the raw bytes are kept, and AssertionJSON encodes
    // them again for a later sign-in.
    userHandle = *base64::RawUrlDecode(options.at("user").at("id").get<std::string>());
    auto clientData = ClientData("webauthn.create", challenge);
    auto authData = AuthData(true);
    Value statement = Value::Map({});
    // Self attestation signs with the new credential's own key, over the authenticator data
    // followed by the hash of the client data. Both must be final by now: a byte changed
    // afterwards would make the signature wrong.
    if (attestation == Attestation::PackedSelf) {
        statement = Value::Map(
            {{Value::Text("alg"), Value::Int(key.Alg())},
             {Value::Text("sig"), Value::Bytes(key.Sign(authData + Sha256(clientData)))}});
    }
    auto object = Value::Map(
        {{Value::Text("fmt"), Value::Text(attestation == Attestation::None ? "none" : "packed")},
         {Value::Text("attStmt"), statement},
         {Value::Text("authData"), Value::Bytes(authData)}});
    return RegistrationJSON(clientData, object.Encode());
}

nlohmann::json SoftAuthenticator::Assert(const nlohmann::json& options, std::string challenge) {
    // A challenge passed in replaces the one from the options, so a test can answer with one the
    // server did not issue.
    if (challenge.empty()) challenge = options.at("challenge").get<std::string>();
    // Must precede AuthData, which writes the counter into the signed bytes. A counterStep of 0
    // repeats the last value, as an authenticator that does not count would.
    counter += counterStep;
    auto clientData = ClientData("webauthn.get", challenge);
    auto authData = AuthData(false);
    return AssertionJSON(clientData, authData, key.Sign(authData + Sha256(clientData)));
}

}  // namespace vq::webauthn::testing
