/*
 * Serves account pictures and the code theme's stylesheet, both with a content type and a caching
 * header. A picture request is reduced to an id, resolved to a file and streamed; the stylesheet
 * is written from memory. Headers are set before the first body byte, as HTTP requires.
 */
#include "avatar/avatar.hpp"

#include "highlight/code_theme.hpp"
#include "http/fileserve.hpp"
#include "http/respond.hpp"
#include "web/server.hpp"

namespace vq::web {

void Server::avatarRoutes(http::Router& group) {
    group.Get("/avatars/{id}",
              [this](http::ResponseWriter& w, http::Request& r) { serveAvatar(w, r); });
    group.Get("/assets/code-theme.css",
              [this](http::ResponseWriter& w, http::Request& r) { serveCodeTheme(w, r); });
}

void Server::serveAvatar(http::ResponseWriter& w, http::Request& r) {
    // Every failure looks the same, so the address of a missing account reveals nothing.
    auto notFound = [&] { http::Error(w, "Not found", 404); };
    auto id = avatar::ParseID(r.Param("id"));
    // Only versioned addresses are served: they are the ones safe to cache for a year.
    if (!id || !r.Query().contains("v")) return notFound();
    // The callback lets FileToServe ask for the account's name. A missing account yields no name,
    // while a database error is passed on; failures that reach this function both end as the same
    // 404.
    auto path = avatar::FileToServe(Cfg.AvatarsDir(), *id,
                                    [&](int64_t userID) -> Result<std::optional<std::string>> {
                                        auto user = TRY(DB.UserByID(r.Context(), userID));
                                        if (!user) return std::nullopt;
                                        return user->Username;
                                    });
    if (!path) return notFound();
    auto file = http::FileContent::Open(*path);
    if (!file) return notFound();
    // Set after the last possible 404, so that an error answer does not carry the picture's
    // caching header.
    w.Header().Set("Content-Type", avatar::kContentType);
    w.Header().Set("Cache-Control", avatar::kCacheControl);
    http::ServeContent(w, r, *path, (*file)->ModifiedAt(), **file);
}

void Server::serveCodeTheme(http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", highlight::CodeThemeContentType);
    w.Header().Set("Cache-Control", highlight::CodeThemeCacheControl);
    w.WriteHeader(200);
    (void)w.Write(highlight::CodeThemeCSS());
}

}  // namespace vq::web
