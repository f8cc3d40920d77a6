#include "http/respond.hpp"
#include "web/server.hpp"

namespace vq::web {

// Not built yet: each of these pages answers as a missing one.
void Server::branchList(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::tagList(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::createBranch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::deleteBranch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::renameBranch(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::createTag(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}
void Server::deleteTag(http::ResponseWriter& w, http::Request&) {
    http::Error(w, "Not found", 404);
}

}  // namespace vq::web
