// The process-wide rate limiters, one per kind of abuse-prone action.
#pragma once

#include "ratelimit/ratelimit.hpp"

namespace vq::web {

extern ratelimit::Limiter loginLimiter;         // 10 a minute, by address
extern ratelimit::Limiter registerLimiter;      // 3 an hour, by address
extern ratelimit::Limiter gitAuthLimiter;       // 10 a minute, by address
extern ratelimit::Limiter commentLimiter;       // 30 a minute
extern ratelimit::Limiter reactionLimiter;      // 60 a minute
extern ratelimit::Limiter newIssueLimiter;      // 10 a minute
extern ratelimit::Limiter newPatchLimiter;      // 10 a minute
extern ratelimit::Limiter labelLimiter;         // 30 a minute
extern ratelimit::Limiter uploadLimiter;        // 10 a minute, every kind of upload together
extern ratelimit::Limiter passwordLimiter;      // 10 a minute
extern ratelimit::Limiter registryAuthLimiter;  // 10 a minute, by address

}  // namespace vq::web
