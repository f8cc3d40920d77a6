#include "web/server.hpp"

namespace vq::web {

void Server::patchRoutes(http::Router&) {}

}  // namespace vq::web
