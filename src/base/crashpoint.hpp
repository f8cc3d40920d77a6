// Named points where a test build can end the process as a kill -9 would, so the crash tests
// reach a chosen moment of a write without timing. VQ_CRASH_AT names the point; a build
// configured without VQ_CRASH_POINTS makes every point return at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.hpp"

namespace vq {

void CrashPoint(std::string_view name);

// As above; besides, when VQ_HANGUP_AT names the point, the request whose context `request` is
// stops there until its client has hung up, after the log line "hang-up point NAME reached",
// so a test can hang up at exactly that moment. It waits a minute at most.
void CrashPoint(std::string_view name, const Context& request);

// In a test build, when VQ_TRACE names a file, appends `event` to it as a line, in the order
// the events happen across threads, so a test can count what ran ahead of what without timing.
void TracePoint(std::string_view event);

// In a test build, the number the environment variable `name` holds, so a test can scale a
// bound down; 0 when it is unset or not a number, and always in a build without test points.
int64_t TestNumber(const char* name);

}  // namespace vq
