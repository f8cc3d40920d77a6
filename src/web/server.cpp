#include "web/server.hpp"

#include <boost/url/parse.hpp>
#include <map>
#include <memory>

#include "base/text.hpp"
#include "html/assets.hpp"
#include "http/fileserve.hpp"
#include "http/json.hpp"
#include "http/respond.hpp"
#include "web/git_http.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/session.hpp"

namespace vq::web {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; connect-src 'self'; worker-src blob:; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'self'; object-src 'none'";

// The embedded asset tree under the paths it is served at ("/assets/app.js").
std::shared_ptr<const http::FileSystem> staticFiles() {
    std::map<std::string, std::string_view> files;
    for (const auto& file : assets::All()) files["/assets/" + std::string(file.path)] = file.data;
    return std::make_shared<http::MemoryFS>(std::move(files));
}

bool stateChanging(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Pushes and registry blob uploads are bounded by their own protocols, not by the form limit.
bool bodyLimitExempt(const http::Request& r) {
    if (r.method == "POST" && r.path.ends_with("/git-receive-pack")) return true;
    return r.path.starts_with("/v2/") && r.path.find("/blobs/uploads") != std::string::npos;
}

// Splits a Host header ("host", "host:port", "[::1]:port") into host and port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
    const size_t bracket = hostPort.starts_with('[') ? hostPort.find(']') : 0;
    const size_t colon = hostPort.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (colon == std::string_view::npos) return {hostPort, {}};
    return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

// Whether an Origin header names the http origin the request was sent to: the scheme, the
// host ignoring case and the port, no more. An origin carries nothing after its port, so
// "http://host:80.evil.example" (which reads as port 80 and a path) is another origin. The
// port may be left out where it is 80, on either side.
bool sameHTTPOrigin(const boost::urls::url_view& origin, std::string_view requestHost) {
    if (!EqualFoldASCII(origin.scheme(), "http") || !origin.has_authority() ||
        origin.has_userinfo() || !origin.encoded_path().empty() || origin.has_query() ||
        origin.has_fragment()) {
        return false;
    }
    const auto [host, port] = splitHostPort(requestHost);
    const auto orDefault = [](std::string_view p) { return p.empty() ? "80" : p; };
    return !host.empty() && EqualFoldASCII(origin.encoded_host(), host) &&
           orDefault(origin.port()) == orDefault(port);
}

}  // namespace

http::Handler Server::Router() {
    http::Router router;
    router.Use(http::Recoverer);
    router.Use(logServerErrors);
    router.Use([this](http::Handler next) { return securityHeaders(std::move(next)); });
    router.Use([this](http::Handler next) { return csrf(std::move(next)); });
    router.Use([this](http::Handler next) { return bodyLimit(std::move(next)); });

    router.HandleAll("/assets/*", http::FileServer(staticFiles()));
    router.Get("/health", [this](http::ResponseWriter& w, http::Request& r) { health(w, r); });

    router.Group([this](http::Router& group) {
        group.Use([this](http::Handler next) { return withSession(std::move(next)); });
        routes(group);
    });
    for (auto& root : router.LiteralRoots()) RouteRoots.insert(std::move(root));
    return router.ToHandler();
}

void Server::routes(http::Router& group) {
    gitRoutes(group);
    registryRoutes(group);
    authRoutes(group);
    settingsRoutes(group);
    avatarRoutes(group);
    ciRoutes(group);
    issueRoutes(group);
    patchRoutes(group);
    releaseRoutes(group);
    imageRoutes(group);
    repoRoutes(group);
}

// The features that register these come with their own changes.
http::Handler Server::handler(void (Server::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
}

void Server::gitRoutes(http::Router& group) {
    GitHTTP{Cfg, DB, Git, CI, gitAuthLimiter}.Register(group);
}
void Server::authRoutes(http::Router& group) {
    // No guard: each handler checks what it needs itself, and the sign-in and registration
    // ones consult their limiters.
    group.Get("/login", handler(&Server::loginPage));
    group.Post("/login", handler(&Server::login));
    group.Get("/register", handler(&Server::registerPage));
    group.Post("/register", handler(&Server::registerAccount));
    group.Post("/logout", handler(&Server::logout));
    group.Post("/auth/passkey/create-user", handler(&Server::passkeyCreateUser));
    group.Post("/auth/passkey/register/options", handler(&Server::passkeyRegisterOptions));
    group.Post("/auth/passkey/register/verify", handler(&Server::passkeyRegisterVerify));
    group.Post("/auth/passkey/login/options", handler(&Server::passkeyLoginOptions));
    group.Post("/auth/passkey/login/verify", handler(&Server::passkeyLoginVerify));
}
void Server::settingsRoutes(http::Router& group) {
    // Any browser may keep a theme, signed in or not.
    group.Post("/settings/theme", handler(&Server::setTheme));
    group.Group([&](http::Router& signedIn) {
        signedIn.Use(requireAuth);
        signedIn.Get("/settings", handler(&Server::settingsPage));
        signedIn.Post("/settings/password", handler(&Server::changePassword));
        signedIn.Post("/settings/password/remove", handler(&Server::removePassword));
        signedIn.Post("/settings/passkey/revoke", handler(&Server::revokePasskey));
        signedIn.Post("/settings/ssh-keys", handler(&Server::addSSHKey));
        signedIn.Post("/settings/ssh-keys/delete", handler(&Server::deleteSSHKey));
        signedIn.Post("/settings/avatar", handler(&Server::uploadAvatar));
        signedIn.Post("/settings/avatar/delete", handler(&Server::resetAvatar));
    });
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/admin/users", handler(&Server::adminCreateUser));
        admin.Post("/admin/users/delete", handler(&Server::adminDeleteUser));
        admin.Post("/admin/users/reset", handler(&Server::adminResetUser));
        admin.Post("/admin/users/approve", handler(&Server::adminApproveUser));
        admin.Post("/admin/users/deny", handler(&Server::adminDenyUser));
        admin.Post("/admin/users/approve-all", handler(&Server::adminApproveAll));
        admin.Post("/admin/users/deny-all", handler(&Server::adminDenyAll));
        admin.Post("/admin/repos/drop", handler(&Server::adminDropRepo));
        admin.Post("/admin/repos/drop-all", handler(&Server::adminDropAllRepos));
    });
}

http::Handler Server::securityHeaders(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        auto& h = w.Header();
        h.Set("Content-Security-Policy", kContentSecurityPolicy);
        h.Set("X-Frame-Options", "DENY");
        h.Set("X-Content-Type-Options", "nosniff");
        if (Cfg.PublicHTTPS)
            h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
        next(w, r);
    };
}

http::Handler Server::csrf(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const std::string origin = r.header.Get("Origin");
        // Tools and some browsers send no Origin on form posts; those cannot be cross-site
        // requests made by a page.
        if (!stateChanging(r.method) || origin.empty()) return next(w, r);
        if (Cfg.PublicHTTPS) {
            if (origin == Cfg.PublicOrigin) return next(w, r);
            return http::Error(w, "Cross-origin request rejected", 403);
        }
        auto parsed = boost::urls::parse_uri_reference(origin);
        if (!parsed) return http::Error(w, "Bad Origin", 403);
        if (sameHTTPOrigin(*parsed, r.host)) return next(w, r);
        http::Error(w, "Cross-origin request rejected", 403);
    };
}

http::Handler Server::bodyLimit(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (Cfg.MaxUploadBytes > 0 && !bodyLimitExempt(r)) r.SetBodyLimit(Cfg.MaxUploadBytes);
        next(w, r);
    };
}

void Server::health(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    auto pinged = DB.Ping(r.Context());
    if (!pinged) {
        http::writeJSON(w, 503, {{"error", pinged.error().Message()}, {"ok", false}});
        return;
    }
    http::writeJSON(w, 200, {{"ok", true}});
}

}  // namespace vq::web
