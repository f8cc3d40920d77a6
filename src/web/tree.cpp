#include "http/respond.hpp"
#include "web/server.hpp"

namespace vq::web {

// Not built yet: each of these pages answers as a missing one.
void Server::repoHome(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::treeRoot(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::treePath(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::blobView(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::rawFile(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}

}  // namespace vq::web
