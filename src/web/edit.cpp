#include "http/respond.hpp"
#include "web/server.hpp"

namespace vq::web {

// Not built yet: each of these pages answers as a missing one.
void Server::editFilePage(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::editFile(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::newFilePage(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::createFile(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::deleteFile(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}

}  // namespace vq::web
