// Rules shared by the sign-in routes and the passkey endpoints.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace vq::web {

// The target unchanged when it is a path on this site ("/settings", "/a?b=1"), else "": the
// way back after signing in must never lead to another host. Refused: anything that is not a
// valid URL reference, does not begin with "/", begins with "//", or holds a backslash
// (browsers read "/\host" as "//host").
std::string localPath(std::string_view target);

// The error answer of every passkey endpoint: {"error": message} with the status.
void jsonError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace vq::web
