// Named points where a test build can end the process as a kill -9 would, so the crash tests
// reach a chosen moment of a write without timing. VQ_CRASH_AT names the point; a build
// configured without VQ_CRASH_POINTS makes every point return at once.
#pragma once

#include <string_view>

namespace vq {

void CrashPoint(std::string_view name);

}  // namespace vq
