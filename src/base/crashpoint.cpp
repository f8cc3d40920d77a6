/*
 * Lets environment variables steer a test build at named points: kill the process, hold a request,
 * log an event or replace a number. The point and trace settings are read on first use and kept in
 * function statics, so changing them later has no effect; TestNumber reads its variable on each
 * call.
 */
#include "base/crashpoint.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"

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
    // SIGKILL cannot be caught, so no destructor runs and no buffered data is flushed.
    if (!chosen.empty() && chosen == name) ::raise(SIGKILL);
#endif
}

void CrashPoint(std::string_view name, [[maybe_unused]] const Context& request) {
    // The kill is tested first, so a point named in both variables ends the process.
    CrashPoint(name);
#ifdef VQ_CRASH_POINTS
    static const std::string chosen = envValue("VQ_HANGUP_AT");
    if (chosen.empty() || chosen != name) return;
    Log("hang-up point {} reached", name);
    request.WaitFor(std::chrono::minutes(1));
#endif
}

void TracePoint([[maybe_unused]] std::string_view event) {
#ifdef VQ_CRASH_POINTS
    static const int fd = [] {
        const std::string path = envValue("VQ_TRACE");
        return path.empty() ? -1
                            : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }();
    // Unset, or a file that could not be opened: events are dropped silently.
    if (fd < 0) return;
    static std::mutex mu;
    const std::string line = std::string(event) + "\n";
    std::lock_guard lock(mu);
    (void)!::write(fd, line.data(), line.size());
#endif
}

int64_t TestNumber([[maybe_unused]] const char* name) {
#ifdef VQ_CRASH_POINTS
    return ParseInt64(envValue(name)).value_or(0);
#else
    return 0;
#endif
}

}  // namespace vq
