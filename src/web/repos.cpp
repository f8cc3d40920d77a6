#include "web/server.hpp"

namespace vq::web {

void Server::repoRoutes(http::Router&) {}

}  // namespace vq::web
