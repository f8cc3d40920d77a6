#include "web/server.hpp"

namespace vq::web {

void Server::ciRoutes(http::Router&) {}

}  // namespace vq::web
