#include "web/server.hpp"

namespace vq::web {

void Server::releaseRoutes(http::Router&) {}

}  // namespace vq::web
