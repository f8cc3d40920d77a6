// The registry API's front: credentials, names, the error answer and the dispatch of every
// /v2 request to its endpoint after the access rules.
#include "web/registry.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/db.hpp"
#include "http/json.hpp"
#include "password/password.hpp"
#include "util/format.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"

namespace vq::web {

using namespace std::chrono_literals;

util::Cache<std::string, std::string> registryAuthCache(1000, 5min);

const Error errDigestMismatch("digest does not match uploaded content");

namespace {

constexpr std::string_view kRealm = "Vellumquire registry";

bool lowerHex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256Key(std::string_view name, std::string_view password) {
    std::string input;
    input.reserve(name.size() + 1 + password.size());
    input.append(name).push_back('\0');
    input.append(password);
    std::string key(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
           reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

// The error body; a member of the wrong type makes the whole decoding fail.
struct DecodeFailure {};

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
    for (const auto& item : list) digests.push_back(digestMember(item));
    return digests;
}

bool readRequest(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

}  // namespace

bool validDigest(std::string_view digest) {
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
    if (size == 0) return "0-0";
    return "0-" + std::to_string(size - 1);
}

Error refuseManifest(std::string code, std::string msg) {
    std::string text = msg;
    return Error::Typed(std::move(text), manifestRefused{std::move(code), std::move(msg)});
}

std::vector<std::string> manifestRefs::blobs() const {
    std::vector<std::string> digests;
    if (Config) digests.push_back(*Config);
    digests.insert(digests.end(), Layers.begin(), Layers.end());
    return digests;
}

std::vector<std::string> manifestRefs::children() const {
    return Manifests;
}

Result<manifestRefs> decodeManifestRefs(std::string_view body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return Fail("manifest is not valid JSON");
    manifestRefs refs;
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
    auto split = [&](RegistryKind kind, size_t at, size_t markerLength) {
        parsed.kind = kind;
        parsed.name = std::string(path.substr(0, at));
        parsed.reference = std::string(path.substr(at + markerLength));
    };
    constexpr std::string_view uploads = "/blobs/uploads";
    if (path.find("/blobs/uploads/") != std::string_view::npos || path.ends_with(uploads)) {
        split(RegistryKind::upload, path.rfind(uploads), uploads.size());
        if (parsed.reference.starts_with('/')) parsed.reference.erase(0, 1);
    } else if (auto at = path.rfind("/blobs/"); at != std::string_view::npos) {
        split(RegistryKind::blob, at, 7);
    } else if (auto at = path.rfind("/manifests/"); at != std::string_view::npos) {
        split(RegistryKind::manifest, at, 11);
    } else if (path.ends_with("/tags/list")) {
        split(RegistryKind::tags, path.size() - 10, 10);
    }
    return parsed;
}

void registryError(http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message) {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = message;
    http::writeJSON(w, status, {{"errors", nlohmann::json::array({error})}});
}

void challenge(http::ResponseWriter& w) {
    w.Header().Set("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kRealm));
    registryError(w, 401, "UNAUTHORIZED", "authentication required");
}

std::string imageBase(const db::Repo& repo, std::string_view image) {
    std::string base = "/v2/" + ToLowerASCII(repo.Name) + "/" + std::string(image);
    if (base.ends_with('/')) base.pop_back();
    return base;
}

Server::RegistryRequester Server::registryUser(const http::Request& r) {
    RegistryRequester anonymous;
    auto credentials = r.BasicAuth();
    if (!credentials) return anonymous;
    const auto& [name, password] = *credentials;
    if (static_cast<int64_t>(password.size()) > Cfg.MaxPasswordBytes) return anonymous;
    auto hash = DB.ActivePasswordHash(r.Context(), name);
    if (!hash) return anonymous;
    const std::string key = sha256Key(name, password);
    auto cached = registryAuthCache.Get(key);
    const bool hit = *hash && cached && *cached == **hash;
    if (!hit) {
        // Counted before the account is looked at, so guessing names costs as much as
        // guessing passwords.
        if (!allowed(r, registryAuthLimiter, LimitBy::address)) return anonymous;
        if (!*hash) return anonymous;
        auto match = password::VerifyPassword(**hash, password);
        if (!match || !*match) return anonymous;
        registryAuthCache.Set(key, **hash);
    }
    return {name, name == db::kAdminUsername, true};
}

std::optional<std::pair<db::Repo, std::string>> Server::registryName(http::Request& r,
                                                                     std::string_view name) {
    auto slash = name.find('/');
    std::string_view repoName = name.substr(0, slash);
    std::string image = slash == std::string_view::npos ? "" : std::string(name.substr(slash + 1));
    if (!util::ValidImagePath(image)) return std::nullopt;
    auto repo = DB.RepoByNameFold(r.Context(), repoName);
    if (!repo || !*repo) return std::nullopt;
    return std::pair{std::move(**repo), std::move(image)};
}

void Server::registryRoutes(http::Router& group) {
    for (std::string_view pattern : {"/v2", "/v2/", "/v2/*"}) {
        group.HandleAll(pattern, handler(&Server::registry));
    }
}

void Server::registry(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Docker-Distribution-API-Version", "registry/2.0");
    const RegistryRequester requester = registryUser(r);
    const bool reading = readRequest(r.method);
    const bool mayPull = Cfg.CanPullImages(requester.authenticated);

    const RegistryPath path = splitRegistryPath(r.path);
    if (path.kind == RegistryKind::root) {
        if (reading && (requester.admin || mayPull)) {
            w.Header().Set("Content-Type", "application/json");
            w.WriteHeader(200);
            (void)w.Write("{}");
            return;
        }
        return challenge(w);
    }
    if (path.kind == RegistryKind::unknown) {
        return registryError(w, 404, "UNSUPPORTED", "unknown endpoint");
    }

    auto target = registryName(r, path.name);
    const bool found = target && (!target->first.IsPrivate || requester.admin);
    if (!found) {
        if (!requester.authenticated && (!reading || Cfg.RegistryPull != "public")) {
            return challenge(w);
        }
        return registryError(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
    }
    if (!reading && !requester.authenticated) return challenge(w);
    if (!reading && !requester.admin) {
        return registryError(w, 403, "DENIED", "only the admin may push");
    }
    if (reading && !requester.authenticated && !mayPull) return challenge(w);
    if (reading && !requester.admin && !mayPull) {
        return registryError(w, 403, "DENIED", "pull access denied");
    }

    const auto& [repo, image] = *target;
    switch (path.kind) {
        case RegistryKind::upload:
            return registryUpload(w, r, repo, image, path.reference);
        case RegistryKind::blob:
            return registryBlob(w, r, repo, image, path.reference);
        case RegistryKind::manifest:
            return registryManifest(w, r, repo, image, path.reference);
        case RegistryKind::tags:
            return registryTags(w, r, repo, image);
        default:
            return registryError(w, 404, "UNSUPPORTED", "unknown endpoint");
    }
}

}  // namespace vq::web
