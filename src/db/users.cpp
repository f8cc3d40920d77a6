#include "db/db.hpp"

namespace vq::db {

Result<void> UserQueries::DeleteExpiredSessions(const Context& ctx) {
    TRY(Self(this).Exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", {NowISO()}));
    return {};
}

}  // namespace vq::db
