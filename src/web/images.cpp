#include "web/server.hpp"

namespace vq::web {

void Server::imageRoutes(http::Router&) {}

}  // namespace vq::web
