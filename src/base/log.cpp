/*
 * Builds a whole line first (time, message, newline) and then, under one process-wide mutex, gives
 * it to the sink if one is set or else to standard error. BurstLog keeps its own mutex and only
 * decides whether an event gets a line.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

namespace vq {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> sink;

std::string Prefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void LogLine(std::string_view message) {
    std::string line = Prefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // A sink runs with this mutex held, so it must not log or replace the sink itself.
    std::lock_guard lock(sinkMutex);
    if (sink) {
        sink(line);
        return;
    }
    // One write per line so lines from several threads never interleave.
    WriteAll(STDERR_FILENO, line);
}

void LogFatalLine(std::string_view message) {
    LogLine(message);
    ::_exit(1);
}

std::optional<int64_t> BurstLog::take() {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // With every_ at 60 s, events at 0, 10 and 59 s give one line and a count of 2, which the
    // event at 60 s takes and resets.
    if (last_ && now - *last_ < every_) {
        ++unlogged_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(unlogged_, 0);
}

void SetLogSink(std::function<void(std::string_view line)> s) {
    std::lock_guard lock(sinkMutex);
    sink = std::move(s);
}

}  // namespace vq
