#include "http/respond.hpp"
#include "web/server.hpp"

namespace vq::web {

// Not built yet: each of these pages answers as a missing one.
void Server::allowedSigners(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::commitLog(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::commitDetail(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}

}  // namespace vq::web
