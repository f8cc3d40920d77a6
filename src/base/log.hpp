// The process-wide logger: one line per message on standard error, each prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <functional>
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

}  // namespace vq
