#include "base/crashpoint.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace vq {

namespace {

[[maybe_unused]] std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

void CrashPoint([[maybe_unused]] std::string_view name) {
#ifdef VQ_CRASH_POINTS
    static const std::string chosen = envValue("VQ_CRASH_AT");
    if (!chosen.empty() && chosen == name) ::raise(SIGKILL);
#endif
}

void CrashPoint(std::string_view name, [[maybe_unused]] const Context& request) {
    CrashPoint(name);
#ifdef VQ_CRASH_POINTS
    static const std::string chosen = envValue("VQ_HANGUP_AT");
    if (chosen.empty() || chosen != name) return;
    Log("hang-up point {} reached", name);
    request.WaitFor(std::chrono::minutes(1));
#endif
}

}  // namespace vq
