#include "http/respond.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

void Server::patchRoutes(http::Router& group) {
    group.Get("/{repo}/patches", handler(&Server::patchList));
    group.Get("/{repo}/patches/{number}", handler(&Server::patchDetail));
    group.Group([&](http::Router& signedIn) {
        signedIn.Use(requireAuth);
        signedIn.Get("/{repo}/patches/new", handler(&Server::newPatch));
        signedIn.Post("/{repo}/patches", handler(&Server::createPatch));
        signedIn.Post("/{repo}/patches/{number}/upload", handler(&Server::uploadPatchFile));
        signedIn.Post("/{repo}/patches/{number}/comments", handler(&Server::addPatchComment));
        signedIn.Post("/{repo}/patches/{number}/comments/{id}/edit",
                      handler(&Server::editPatchComment));
        signedIn.Post("/{repo}/patches/{number}/react", handler(&Server::reactPatch));
        signedIn.Post("/{repo}/patches/{number}/edit", handler(&Server::editPatch));
        signedIn.Post("/{repo}/patches/{number}/delete", handler(&Server::deletePatch));
    });
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/{repo}/patches/{number}/merge", handler(&Server::mergePatch));
        admin.Post("/{repo}/patches/{number}/close", handler(&Server::closePatch));
    });
    // The label posts check the viewer themselves (401 rather than a sign-in redirect).
    group.Post("/{repo}/patches/{number}/labels/add", handler(&Server::addPatchLabel));
    group.Post("/{repo}/patches/{number}/labels/remove", handler(&Server::removePatchLabel));
}

// The patch pages, upload and merge come with their own change.
void Server::patchList(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::patchDetail(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::newPatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::createPatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::uploadPatchFile(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::editPatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::deletePatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::mergePatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::closePatch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}

}  // namespace vq::web
