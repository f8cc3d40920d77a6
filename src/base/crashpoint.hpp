// Named points where a test build can end the process as a kill -9 would, so the crash tests
// reach a chosen moment of a write without timing. VQ_CRASH_AT names the point; a build
// configured without VQ_CRASH_POINTS makes every point return at once.
#pragma once

#include <string_view>

#include "base/context.hpp"

namespace vq {

void CrashPoint(std::string_view name);

// As above; besides, when VQ_HANGUP_AT names the point, the request whose context `request` is
// stops there until its client has hung up, after the log line "hang-up point NAME reached",
// so a test can hang up at exactly that moment. It waits a minute at most.
void CrashPoint(std::string_view name, const Context& request);

}  // namespace vq
