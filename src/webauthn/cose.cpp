/*
 * Turns a COSE-encoded public key into an OpenSSL key and checks signatures with it. Both entry
 * points go through ParsePublicKey, which decodes the CBOR map, lets the algorithm pick a branch
 * and requires the key type to agree, then has EcKey, RsaKey or Ed25519Key read the remaining
 * labels. A key accepted by PublicKeyAlgorithm has thus passed the same parsing that
 * VerifySignature repeats on each call, as no parsed key is kept between calls.
 */
#include "webauthn/cose.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "webauthn/cbor.hpp"
#include "webauthn/webauthn.hpp"

namespace vq::webauthn {
namespace {

// COSE_Key labels and values.
constexpr int64_t kKeyType = 1, kAlgorithm = 3;
// Negative labels change meaning with the key type: -1 is a curve here and the RSA modulus below.
// The key type has to be settled before they are read.
constexpr int64_t kCurve = -1, kX = -2, kY = -3;  // EC2 and OKP (OKP has no y)
constexpr int64_t kModulus = -1, kExponent = -2;  // RSA
constexpr int64_t kTypeOKP = 1, kTypeEC2 = 2, kTypeRSA = 3;
constexpr int64_t kCurveP256 = 1, kCurveP384 = 2, kCurveP521 = 3, kCurveEd25519 = 6;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PublicKey {
    int64_t alg = 0;
    Pkey key;
};

const unsigned char* Data(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The named curve, field size and digest an ECDSA algorithm requires.
struct CurveOf {
    int64_t curve;
    const char* name;
    size_t fieldBytes;
};
// Binds each ECDSA algorithm to one curve, so ES256 with a P-384 key is refused in EcKey. Field
// sizes are whole bytes: 521 bits round up to 66.
std::optional<CurveOf> EcCurve(int64_t alg) {
    switch (alg) {
        case ES256:
            return CurveOf{kCurveP256, "P-256", 32};
        case ES384:
            return CurveOf{kCurveP384, "P-384", 48};
        case ES512:
            return CurveOf{kCurveP521, "P-521", 66};
    }
    return std::nullopt;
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
    // Null is a real answer for EdDSA: Ed25519 hashes internally, and OpenSSL wants no digest
    // named for it.
    return nullptr;
}

bool IsRSA(int64_t alg) {
    return alg == RS256 || alg == RS384 || alg == RS512 || alg == PS256 || alg == PS384 ||
           alg == PS512;
}

// Converts the builder to parameters and imports them as a public key of the named OpenSSL type.
// The builder holds pointers to what was pushed, so the caller's point string or BIGNUMs must live
// until the conversion is done; both callers keep them as locals.
Result<Pkey> FromParams(const char* type, OSSL_PARAM_BLD* build) {
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return Fail("invalid public key");
    }
    return Pkey(key);
}

using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;

Result<Pkey> EcKey(const cbor_item_t* map, const CurveOf& curve) {
    if (cbor::Int(cbor::Get(map, kCurve)) != curve.curve) {
        return Fail("public key curve does not match its algorithm");
    }
    auto x = cbor::Bytes(cbor::Get(map, kX));
    auto y = cbor::Bytes(cbor::Get(map, kY));
    // Both coordinates must have full width, leading zeros included; a shorter x would shift y
    // inside the joined point.
    if (!x || !y || x->size() != curve.fieldBytes || y->size() != curve.fieldBytes) {
        return Fail("invalid public key");
    }
    // The uncompressed form is the byte 04, then x, then y: 65 bytes for P-256.
    std::string point = "\x04" + *x + *y;
    ParamBuild build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return Fail("invalid public key");
    }
    // Importing the point checks that it lies on the curve.
    return FromParams("EC", build.get());
}

Result<Pkey> RsaKey(const cbor_item_t* map) {
    auto n = cbor::Bytes(cbor::Get(map, kModulus));
    auto e = cbor::Bytes(cbor::Get(map, kExponent));
    if (!n || !e || n->empty() || e->empty()) return Fail("invalid public key");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus(
        BN_bin2bn(Data(*n), static_cast<int>(n->size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(
        BN_bin2bn(Data(*e), static_cast<int>(e->size()), nullptr), BN_free);
    ParamBuild build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // A modulus made of zero bytes is not empty and gets past the length check above, hence the
    // separate test.
    if (!modulus || !exponent || !build || BN_is_zero(modulus.get()) ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return Fail("invalid public key");
    }
    return FromParams("RSA", build.get());
}

Result<Pkey> Ed25519Key(const cbor_item_t* map) {
    if (cbor::Int(cbor::Get(map, kCurve)) != kCurveEd25519) {
        return Fail("unsupported EdDSA curve");
    }
    auto x = cbor::Bytes(cbor::Get(map, kX));
    if (!x || x->size() != 32) return Fail("invalid public key");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Data(*x), x->size());
    if (key == nullptr) return Fail("invalid public key");
    return Pkey(key);
}

Result<PublicKey> ParsePublicKey(std::string_view coseKey) {
    auto item = cbor::Decode(coseKey);
    if (!item) return Fail(Wrap(item.error(), "invalid public key"));
    const cbor_item_t* map = item->get();
    if (!cbor::IsMap(map)) return Fail("invalid public key: not a COSE key");
    auto type = cbor::Int(cbor::Get(map, kKeyType));
    auto alg = cbor::Int(cbor::Get(map, kAlgorithm));
    if (!type || !alg) return Fail("invalid public key: no key type or algorithm");
    PublicKey key{.alg = *alg, .key = nullptr};
    // Algorithm and key type must both match: ES256 on a key of type kTypeRSA fits no branch and
    // ends in the error below.
    if (auto curve = EcCurve(*alg); curve && *type == kTypeEC2) {
        key.key = TRY(EcKey(map, *curve));
    } else if (IsRSA(*alg) && *type == kTypeRSA) {
        key.key = TRY(RsaKey(map));
    } else if (*alg == EdDSA && *type == kTypeOKP) {
        key.key = TRY(Ed25519Key(map));
    } else {
        return Fail("unsupported public key algorithm {} for key type {}", *alg, *type);
    }
    return key;
}

// OpenSSL queues an error for every refused key or signature; none of them may outlive the
// check that caused it.
struct ClearOpenSSLErrors {
    ~ClearOpenSSLErrors() { ERR_clear_error(); }
};

}  // namespace

Result<int64_t> PublicKeyAlgorithm(std::string_view coseKey) {
    // The key is built and dropped again; importing it is the check, and the algorithm is what the
    // caller keeps.
    ClearOpenSSLErrors clear;
    auto key = TRY(ParsePublicKey(coseKey));
    return key.alg;
}

Result<void> VerifySignature(std::string_view coseKey, std::string_view data,
                             std::string_view signature) {
    // Declared first so that it is destroyed last, after the key and the digest context have been
    // freed.
    ClearOpenSSLErrors clear;
    auto key = TRY(ParsePublicKey(coseKey));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    if (!md ||
        EVP_DigestVerifyInit(md.get(), &pctx, Digest(key.alg), nullptr, key.key.get()) != 1) {
        return Fail("signature check could not start");
    }
    // RS256, RS384 and RS512 need no step here, as PKCS#1 v1.5 is OpenSSL's default RSA padding.
    // The padding has to be set after EVP_DigestVerifyInit, which supplies pctx.
    if (key.alg == PS256 || key.alg == PS384 || key.alg == PS512) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return Fail("signature check could not start");
        }
    }
    // One call takes the whole message, which Ed25519 requires. The result is 1 for a valid
    // signature, 0 for a mismatch and may be negative on other failures, so it is compared with 1
    // rather than tested for truth.
    if (EVP_DigestVerify(md.get(), Data(signature), signature.size(), Data(data), data.size()) !=
        1) {
        return Fail("invalid signature");
    }
    return {};
}

}  // namespace vq::webauthn
