// The process-wide logger: one line per message on standard error, each prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vq {

void LogLine(std::string_view message);
// Logs the message and ends the process with status 1 at once, without any cleanup.
[[noreturn]] void LogFatalLine(std::string_view message);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
    LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
    LogFatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines (the prefix included) instead of writing them; an empty function
// restores standard error. Not for use while other threads log.
void SetLogSink(std::function<void(std::string_view line)> sink);

// One line for a burst of like events, which logged one by one would flood the log (a flood of
// connections refused a thousand times a second): the first event is logged and the next
// ones counted, and no more than one line goes out per `every`, saying how many were not.
class BurstLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit BurstLog(Clock::duration every = std::chrono::seconds(60),
                      std::function<Clock::time_point()> now = Clock::now)
        : every_(every), now_(std::move(now)) {}

    template <class... Args>
    void Log(fmt::format_string<Args...> format, Args&&... args) {
        auto unlogged = take();
        if (!unlogged) return;
        std::string line = fmt::format(format, std::forward<Args>(args)...);
        if (*unlogged > 0) line += fmt::format(" ({} more not logged)", *unlogged);
        LogLine(line);
    }

private:
    // The events not logged since the last line, when this one is to be logged.
    std::optional<int64_t> take();

    std::mutex mu_;
    Clock::duration every_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> last_;
    int64_t unlogged_ = 0;
};

}  // namespace vq
