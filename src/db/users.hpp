#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::db {

class UserQueries {
public:
    // Deletes every session whose expiry time text is earlier than NowISO().
    Result<void> DeleteExpiredSessions(const Context& ctx);
};

}  // namespace vq::db
