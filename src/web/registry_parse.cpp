// The registry's parsing and hashing, apart from the server so that tests and fuzzing can
// reach it: digests, request paths and the references of manifests.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "web/registry.hpp"

namespace vq::web {

const Error errDigestMismatch("digest does not match uploaded content");

namespace {

// Empty text passes, so callers check the length as well. Capital digits are refused, which leaves
// one spelling for each digest.
bool lowerHex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A member of the wrong type makes the whole decoding fail.
struct DecodeFailure {};

// An object without a digest gives an empty string, not a failure. storeManifest refuses it later,
// as validDigest does not accept it. Keys are visited in sorted order and the last match wins, so
// with both "Digest" and "digest" present the latter counts, unless it is null.
std::string digestMember(const nlohmann::json& object) {
    if (object.is_null()) return {};
    if (!object.is_object()) throw DecodeFailure{};
    std::string digest;
    for (const auto& [key, value] : object.items()) {
        if (!EqualFoldASCII(key, "digest")) continue;
        if (value.is_null()) continue;
        if (!value.is_string()) throw DecodeFailure{};
        digest = value.get<std::string>();
    }
    return digest;
}

std::vector<std::string> digestList(const nlohmann::json& list) {
    if (list.is_null()) return {};
    if (!list.is_array()) throw DecodeFailure{};
    std::vector<std::string> digests;
    // A null item still adds an empty string, so a gap in the list is refused on a push and not
    // silently skipped.
    for (const auto& item : list) digests.push_back(digestMember(item));
    return digests;
}

}  // namespace

bool validDigest(std::string_view digest) {
    // The prefix has 7 characters and a SHA-256 sum 64 hex digits, 71 together. The length is
    // tested first, so substr(7) stays in range.
    return digest.size() == 71 && digest.starts_with("sha256:") && lowerHex(digest.substr(7));
}

bool validUploadID(std::string_view id) {
    return id.size() == 32 && lowerHex(id);
}

std::string bodyDigest(std::string_view bytes) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
    return "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

Result<std::pair<int64_t, std::string>> fileDigest(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    // Freed by the pointer on each return path, whereas the descriptor has to be closed by hand.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(256 * 1024);
    int64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Fail(PathError("read", path, err));
        }
        if (n == 0) break;
        // Digest and size are built from the same bytes, piece by piece, so memory use does not
        // grow with the file.
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n));
        size += n;
    }
    ::close(fd);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), sum, &length);
    return std::pair{size,
                     "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(sum), length))};
}

std::string rangeHeader(int64_t size) {
    // The range's end is inclusive: 1000 bytes give "0-999". Empty content would give "0--1", so
    // it shares "0-0" with a single byte.
    if (size == 0) return "0-0";
    return "0-" + std::to_string(size - 1);
}

Error refuseManifest(std::string code, std::string msg) {
    // Copied because msg itself is moved into the typed part, from which putManifest reads it
    // back.
    std::string text = msg;
    return Error::Typed(std::move(text), manifestRefused{std::move(code), std::move(msg)});
}

std::vector<std::string> manifestRefs::blobs() const {
    std::vector<std::string> digests;
    // A config object lacking a digest is present but empty. It is still listed, so a push is
    // refused, while an absent or null config adds nothing.
    if (Config) digests.push_back(*Config);
    digests.insert(digests.end(), Layers.begin(), Layers.end());
    return digests;
}

std::vector<std::string> manifestRefs::children() const {
    return Manifests;
}

Result<manifestRefs> decodeManifestRefs(std::string_view body) {
    auto parsed = ParseJSON(body);
    if (!parsed) return Fail("manifest is not valid JSON");
    const nlohmann::json& doc = *parsed;
    manifestRefs refs;
    // A body of plain null counts as a manifest without references, and members not named below
    // are ignored.
    if (doc.is_null()) return refs;
    if (!doc.is_object()) return Fail("manifest is not a JSON object");
    try {
        for (const auto& [key, value] : doc.items()) {
            if (EqualFoldASCII(key, "mediaType")) {
                if (value.is_null()) continue;
                if (!value.is_string()) throw DecodeFailure{};
                refs.MediaType = value.get<std::string>();
            } else if (EqualFoldASCII(key, "config")) {
                if (value.is_null()) {
                    refs.Config.reset();
                    continue;
                }
                refs.Config = digestMember(value);
            } else if (EqualFoldASCII(key, "layers")) {
                refs.Layers = digestList(value);
            } else if (EqualFoldASCII(key, "manifests")) {
                refs.Manifests = digestList(value);
            }
        }
    } catch (const DecodeFailure&) {
        // The exception ends here, so callers see only a failed Result.
        return Fail("manifest member of the wrong type");
    }
    return refs;
}

RegistryPath splitRegistryPath(std::string_view path) {
    if (path.starts_with("/v2")) path.remove_prefix(3);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    RegistryPath parsed;
    if (path.empty()) {
        parsed.kind = RegistryKind::root;
        return parsed;
    }
    // The name is what stands before the marker, the reference what follows it. For
    // "app/manifests/latest" the marker is at 3 and has 11 characters, giving "app" and "latest".
    auto split = [&](RegistryKind kind, size_t at, size_t markerLength) {
        parsed.kind = kind;
        parsed.name = std::string(path.substr(0, at));
        parsed.reference = std::string(path.substr(at + markerLength));
    };
    constexpr std::string_view uploads = "/blobs/uploads";
    // Tested before plain blobs, because "/blobs/uploads/" also contains "/blobs/". The end test
    // catches a path without an upload ID, whose trailing slash was trimmed above, and its
    // reference stays empty.
    if (path.find("/blobs/uploads/") != std::string_view::npos || path.ends_with(uploads)) {
        split(RegistryKind::upload, path.rfind(uploads), uploads.size());
        if (parsed.reference.starts_with('/')) parsed.reference.erase(0, 1);
    } else if (auto at = path.rfind("/blobs/"); at != std::string_view::npos) {
        // Searching from the right lets a name contain the marker: "a/blobs/b/blobs/x" gives the
        // name "a/blobs/b" and the reference "x".
        split(RegistryKind::blob, at, 7);
    } else if (auto at = path.rfind("/manifests/"); at != std::string_view::npos) {
        split(RegistryKind::manifest, at, 11);
    } else if (path.ends_with("/tags/list")) {
        split(RegistryKind::tags, path.size() - 10, 10);
    }
    // A path without a known marker keeps the kind RegistryPath starts with, and its name and
    // reference are not set.
    return parsed;
}

}  // namespace vq::web
