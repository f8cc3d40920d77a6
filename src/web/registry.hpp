// The container registry's pieces that need no server: digests, the split of a request path
// into image name and endpoint and the references a manifest names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/repos.hpp"
#include "http/handler.hpp"

namespace vq::web {

// "digest does not match uploaded content".
extern const Error errDigestMismatch;

// The largest manifest stored, pushed or imported.
inline constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;

// "sha256:" and 64 lower-case hexadecimal digits: the only digest form accepted.
bool validDigest(std::string_view digest);
// 32 lower-case hexadecimal digits.
bool validUploadID(std::string_view id);

// "sha256:" and the hexadecimal SHA-256 of the bytes.
std::string bodyDigest(std::string_view bytes);
// The size and digest of a file, read once.
Result<std::pair<int64_t, std::string>> fileDigest(const std::string& path);
// Appends what `read` gives until it gives 0 bytes to an existing upload file; the bytes
// written. Fails when the file is gone.
Result<int64_t> appendUpload(const std::string& path,
                             const std::function<Result<size_t>(char*, size_t)>& read);
// The `Range` of an upload holding `size` bytes: "0-0" when empty, else "0-" and the last
// offset.
std::string rangeHeader(int64_t size);

// A pushed manifest's refusal, answered with 400 and its code.
struct manifestRefused {
    std::string code;
    std::string msg;
};
Error refuseManifest(std::string code, std::string msg);

// What a manifest or index names; other members are ignored.
struct manifestRefs {
    std::string MediaType;
    std::optional<std::string> Config;
    std::vector<std::string> Layers;
    std::vector<std::string> Manifests;

    // The configuration (when there is one), then the layers.
    std::vector<std::string> blobs() const;
    std::vector<std::string> children() const;
};
// Member names match regardless of letter case, the last of equal names counting; a member
// of the wrong type is an error.
Result<manifestRefs> decodeManifestRefs(std::string_view body);

// The registry's JSON error answer.
void registryError(http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message);
// 401 with the Basic challenge.
void challenge(http::ResponseWriter& w);
// The image's full name: the repository's in lower case, "/" and the image path, without a
// trailing "/" (so the image named after the repository is the repository's name alone).
std::string imageName(const db::Repo& repo, std::string_view image);
// "/v2/" and the image's full name.
std::string imageBase(const db::Repo& repo, std::string_view image);

enum class RegistryKind { root, upload, blob, manifest, tags, unknown };

// A registry request path taken apart: the image's full name ("repo/tools") before the
// endpoint's marker and the reference after it.
struct RegistryPath {
    RegistryKind kind = RegistryKind::unknown;
    std::string name;
    std::string reference;
};
RegistryPath splitRegistryPath(std::string_view path);

}  // namespace vq::web
