// The registry API's front: credentials, names, the error answer and the dispatch of every
// /v2 request to its endpoint after the access rules.
#include "web/registry.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/db.hpp"
#include "http/json.hpp"
#include "util/format.hpp"
#include "web/basic_auth.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"

namespace vq::web {

namespace {

// Server::registry takes each /v2 request in a fixed order: it settles who is asking, splits the
// path, resolves the repository, applies the access rules and only then calls an upload, blob,
// manifest or tags endpoint. The endpoints therefore receive a repository the requester may use
// and the image path within it. Refusals here leave through registryError, or through challenge
// when credentials could still change the answer.
constexpr std::string_view kRealm = "Vellumquire registry";

// Any other method counts as a push in registry(), so DELETE and POST need the admin.
bool readRequest(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

}  // namespace

void registryError(http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message) {
    // Only server-side failures are noted; a 4xx answer is the client's affair and leaves no trace
    // here.
    if (status >= 500) noteFailure(Error(std::string(message)));
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = message;
    http::writeJSON(w, status, {{"errors", nlohmann::json::array({error})}});
}

void challenge(http::ResponseWriter& w) {
    w.Header().Set("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kRealm));
    registryError(w, 401, "UNAUTHORIZED", "authentication required");
}

std::string imageName(const db::Repo& repo, std::string_view image) {
    std::string name = ToLowerASCII(repo.Name) + "/" + std::string(image);
    // An empty image leaves "team/", which becomes "team"; "tools" gives "team/tools" and is
    // untouched.
    if (name.ends_with('/')) name.pop_back();
    return name;
}

std::string imageBase(const db::Repo& repo, std::string_view image) {
    return "/v2/" + imageName(repo, image);
}

Server::RegistryRequester Server::registryUser(const http::Request& r) {
    RegistryRequester anonymous;
    auto credentials = r.BasicAuth();
    if (!credentials) return anonymous;
    const auto& [name, password] = *credentials;
    // Clients that were challenged without being given credentials send an empty pair.
    if (name.empty()) return anonymous;
    // Overlong passwords are turned away before the account lookup and any verification work.
    if (static_cast<int64_t>(password.size()) > Cfg.MaxPasswordBytes) return anonymous;
    auto hash = DB.ActivePasswordHash(r.Context(), name);
    if (!hash) return anonymous;
    if (!*hash || !knownCredentials(name, password, **hash)) {
        // Counted before the account is looked at, so guessing names costs as much as
        // guessing passwords.
        if (!allowed(r, registryAuthLimiter, LimitBy::address)) return anonymous;
        // A check the sign-in gate turns away counts as wrong, as the limiter's refusal does.
        if (!*hash || verifyCredentials(Cfg, r, name, password, **hash) != Credentials::valid) {
            return anonymous;
        }
    }
    // Admin rights rest on the exact account name, compared after the password has been accepted.
    return {name, name == db::kAdminUsername, true};
}

std::optional<std::pair<db::Repo, std::string>> Server::registryName(http::Request& r,
                                                                     std::string_view name) {
    // The first slash divides the name: "team/tools/cli" is image "tools/cli" in repository
    // "team", and "team" alone gives an empty image path.
    auto slash = name.find('/');
    std::string_view repoName = name.substr(0, slash);
    std::string image = slash == std::string_view::npos ? "" : std::string(name.substr(slash + 1));
    if (!util::ValidImagePath(image)) return std::nullopt;
    auto repo = DB.RepoByNameFold(r.Context(), repoName);
    // A failed lookup and an unknown repository look the same to the caller.
    if (!repo || !*repo) return std::nullopt;
    return std::pair{std::move(**repo), std::move(image)};
}

void Server::registryRoutes(http::Router& group) {
    // Only manifests are read whole; blob uploads are exempt from every bound.
    auto manifests = group.With(bodyBound(static_cast<int64_t>(kMaxManifestBytes) + 1));
    // One handler takes all methods on the bare path, the trailing slash and everything below,
    // because registry() itself tells reads from pushes.
    for (std::string_view pattern : {"/v2", "/v2/", "/v2/*"}) {
        manifests.HandleAll(pattern, handler(&Server::registry));
    }
}

void Server::registry(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Docker-Distribution-API-Version", "registry/2.0");
    const RegistryRequester requester = registryUser(r);
    const bool reading = readRequest(r.method);
    const bool mayPull = Cfg.CanPullImages(requester.authenticated);

    const RegistryPath path = splitRegistryPath(r.path);
    if (path.kind == RegistryKind::root) {
        // Anonymous requests are challenged even when anonymous pulls are allowed: clients
        // send their credentials only after a challenge at the root.
        if (reading && (requester.admin || (requester.authenticated && mayPull))) {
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
    // A private repository is treated as missing for everyone but the admin, so the answer does
    // not reveal that it exists.
    const bool found = target && (!target->first.IsPrivate || requester.admin);
    if (!found) {
        // An anonymous client gets 401 instead of 404 here, as signing in might make the name
        // visible. Only a read under the "public" setting goes straight to 404.
        if (!requester.authenticated && (!reading || Cfg.RegistryPull != "public")) {
            return challenge(w);
        }
        return registryError(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
    }
    // A push gives 401 without an account and 403 with an ordinary one: new credentials can help
    // the first client, not the second.
    if (!reading && !requester.authenticated) return challenge(w);
    if (!reading && !requester.admin) {
        return registryError(w, 403, "DENIED", "only the admin may push");
    }
    if (reading && !requester.authenticated && !mayPull) return challenge(w);
    // The admin passes even when mayPull is false.
    if (reading && !requester.admin && !mayPull) {
        return registryError(w, 403, "DENIED", "pull access denied");
    }

    // The target has a value here, since the found check above returned otherwise.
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
