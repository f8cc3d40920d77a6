// The signed-in user of a request and the route guards built on it.
#pragma once

#include <chrono>
#include <string_view>

#include "db/users.hpp"
#include "http/handler.hpp"

namespace vq::web {

// The name of the cookie that carries a session's token.
inline constexpr std::string_view kSessionCookie = "session";

// The signed-in user that the session filter found for this request, or null.
const db::SessionUser* User(const http::Request& r);

// Whether the user's session began less than 15 minutes before `now`; false when its start
// time does not read as a stored timestamp.
bool recentLogin(const db::SessionUser& user,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Anonymous requests go to the sign-in page.
http::Handler requireAuth(http::Handler next);
// Anonymous requests go to the sign-in page; signed-in users other than the administrator
// get 403.
http::Handler requireAdmin(http::Handler next);

}  // namespace vq::web
