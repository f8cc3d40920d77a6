#include "web/server.hpp"

namespace vq::web {

void Server::issueRoutes(http::Router&) {}

}  // namespace vq::web
