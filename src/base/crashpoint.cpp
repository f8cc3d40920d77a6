#include "base/crashpoint.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace vq {

void CrashPoint([[maybe_unused]] std::string_view name) {
#ifdef VQ_CRASH_POINTS
    static const std::string chosen = [] {
        const char* value = std::getenv("VQ_CRASH_AT");
        return std::string(value != nullptr ? value : "");
    }();
    if (!chosen.empty() && chosen == name) ::raise(SIGKILL);
#endif
}

}  // namespace vq
