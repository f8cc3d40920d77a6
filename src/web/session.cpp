/*
 * Ties a browser cookie to a session row and makes the user behind it available to handlers.
 * withSession looks the cookie's token up in the database and puts the user it finds into the
 * request; User reads that value back, and requireAuth and requireAdmin decide by it. The guards
 * therefore have to run inside withSession, or they would treat a signed-in visitor as anonymous.
 * newSession writes the row and returns its cookie for the caller to send, while clearSession
 * sends the emptied cookie itself.
 */
#include "web/session.hpp"

#include <chrono>

#include "base/random.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/server.hpp"

namespace vq::web {
namespace {

constexpr int64_t kSessionSeconds = 30 * 24 * 60 * 60;
constexpr auto kRecentLogin = std::chrono::minutes(15);

// Where the session filter puts the signed-in user; nothing else writes under this key.
constexpr std::string_view userKey = "vq.web.user";

// Reads the stored timestamp form, "2006-01-02T15:04:05.000Z", and no other.
std::optional<std::chrono::system_clock::time_point> parseStoredTime(std::string_view text) {
    // The length and separators are tested first, so a time without milliseconds, such as
    // "2006-01-02T15:04:05Z" with its 20 characters, is refused whatever parseISO would make of
    // it.
    if (text.size() != 24 || text[10] != 'T' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    auto time = util::parseISO(text);
    if (!time) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(time->Unix) +
                                                 std::chrono::nanoseconds(time->Nanos));
}

}  // namespace

const db::SessionUser* User(const http::Request& r) {
    return r.Value<db::SessionUser>(userKey);
}

bool recentLogin(const db::SessionUser& user, std::chrono::system_clock::time_point now) {
    auto created = parseStoredTime(user.SessionCreatedAt);
    return created && now - *created < kRecentLogin;
}

http::Handler requireAuth(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (!User(r)) return http::redirectTo(w, r, "/login");
        next(w, r);
    };
}

http::Handler requireAdmin(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const auto* user = User(r);
        if (!user) return http::redirectTo(w, r, "/login");
        if (!user->IsAdmin) return http::Error(w, "Forbidden", 403);
        next(w, r);
    };
}

// Creation and removal share these attributes because a browser replaces a stored cookie only when
// name, domain and path match.
http::Cookie Server::sessionCookie(std::string value, int64_t maxAge) const {
    http::Cookie cookie;
    cookie.name = kSessionCookie;
    cookie.value = std::move(value);
    cookie.path = "/";
    cookie.maxAge = maxAge;
    cookie.httpOnly = true;
    cookie.secure = Cfg.PublicHTTPS;
    cookie.sameSite = http::SameSite::Lax;
    return cookie;
}

Result<http::Cookie> Server::newSession(const Context& ctx, int64_t userID) {
    std::string id = RandomHex(32);
    // One reading of the clock for both times, so a session lives exactly 30 days.
    const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // The factor turns seconds into milliseconds: 2,592,000 becomes 2,592,000,000, more than a
    // signed 32-bit integer can hold, so the constant has to stay int64_t.
    TRY(DB.CreateSession(ctx, id, userID, db::FormatISO(nowMillis + kSessionSeconds * 1000),
                         db::FormatISO(nowMillis)));
    return sessionCookie(std::move(id), kSessionSeconds);
}

void Server::clearSession(http::ResponseWriter& w, http::Request& r) {
    if (auto cookie = r.Cookie(kSessionCookie); cookie && !cookie->value.empty()) {
        // Signing out must not fail: a row that cannot be deleted expires on its own.
        (void)DB.DeleteSession(r.Context(), cookie->value);
    }
    // Sent even when there was no row to delete; the negative age tells the browser to drop the
    // cookie.
    http::SetCookie(w, sessionCookie("", -1));
}

Result<void> Server::dropOtherSessions(http::Request& r, int64_t userID) {
    auto cookie = r.Cookie(kSessionCookie);
    return DB.DeleteOtherSessions(r.Context(), userID, cookie ? cookie->value : std::string());
}

http::Handler Server::withSession(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // A stale, unknown or unreadable session is simply an anonymous request.
        if (auto cookie = r.Cookie(kSessionCookie); cookie && !cookie->value.empty()) {
            auto user = DB.SessionUser(r.Context(), cookie->value, db::NowISO());
            // The outer test catches a failed lookup, the inner one a token without a user. The
            // value must be set before next runs, since the guards read it there.
            if (user && *user) r.SetValue(std::string(userKey), std::move(**user));
        }
        next(w, r);
    };
}

}  // namespace vq::web
