#include <re2/re2.h>

#include "base/text.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

namespace {

// A name a pipeline can use as an environment variable.
const re2::RE2 secretNamePattern("^[A-Za-z_][A-Za-z0-9_]*$");

}  // namespace

void Server::ciRoutes(http::Router& group) {
    group.Get("/{repo}/ci/badge.svg", handler(&Server::ciBadge));
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/{repo}/settings/ci-secrets", handler(&Server::ciSecretCreate));
        admin.Post("/{repo}/settings/ci-secrets/delete", handler(&Server::ciSecretDelete));
    });
}

void Server::ciSecretCreate(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!r.ParseForm()) return http::Error(w, "Bad request", 400);
    const std::string page = "/" + repo->Name + "/settings";
    const std::string name(TrimSpace(r.FormValue("name")));
    const std::string value = r.FormValue("value");
    const std::string description(TrimSpace(r.FormValue("description")));
    if (!re2::RE2::FullMatch(name, secretNamePattern)) {
        return redirectTo(
            w, r, page + "?error=" + queryEscape("Secret name must be a valid identifier."));
    }
    if (value.empty()) {
        return redirectTo(w, r, page + "?error=" + queryEscape("Secret value cannot be empty."));
    }
    std::optional<std::string_view> stored;
    if (!description.empty()) stored = description;
    if (!DB.UpsertCiSecret(r.Context(), repo->ID, name, value, stored)) {
        return http::Error(w, "Internal error", 500);
    }
    redirectTo(w, r, page + "?success=" + queryEscape("Secret saved."));
}

void Server::ciSecretDelete(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!r.ParseForm()) return http::Error(w, "Bad request", 400);
    // An id that is not a number matches no secret: nothing to delete.
    if (auto id = ParseInt64(r.FormValue("id"))) {
        if (!DB.DeleteCiSecret(r.Context(), *id, repo->ID)) {
            return http::Error(w, "Internal error", 500);
        }
    }
    redirectTo(w, r, "/" + repo->Name + "/settings?success=" + queryEscape("Secret deleted."));
}

}  // namespace vq::web
