#include "web/server.hpp"

namespace vq::web {

void Server::registryRoutes(http::Router&) {}

}  // namespace vq::web
