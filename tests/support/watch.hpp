// What a running server costs while a test's requests run: its resident memory, with its
// children's, and whether it keeps answering /health.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq::testing {

class ServerProcess;

// A field of /proc/PID/status ("VmRSS", "VmHWM") in KiB; 0 once the process is gone.
int64_t StatusKB(pid_t pid, std::string_view field);
// The resident memory of a process and of every process under it, in KiB.
int64_t TreeResidentKB(pid_t pid);
// Starts a process's peak (VmHWM) afresh at its current resident size.
void ResetPeak(pid_t pid);
// The names of the processes under `pid` (its children, theirs and so on) that still run: a
// process that has ended but is not yet reaped holds nothing and does not count.
std::vector<std::string> LiveDescendants(pid_t pid);
// How many of those are git or one of its programs.
int LiveGits(pid_t pid);
// The processes `pid` has started that are not yet reaped.
std::vector<pid_t> Children(pid_t pid);
// Kills `pid` and every process under it, each stopped before its children are looked for, so
// that none starts another or leaves one behind.
void KillTree(pid_t pid);
// The processes under `pid` whose command line holds `command` ("upload-pack", say).
int Running(pid_t pid, std::string_view command);
// The connections the process holds open on its local TCP `port`, its listener not counted.
int OpenConnections(pid_t pid, int port);
// The disk the process's spools hold: files without a name that it keeps open under `dir`.
int64_t SpoolBytes(pid_t pid, const std::string& dir);

// From its construction: asks /health again and again, and samples the resident memory of the
// server and of its children in between, each on a thread of its own, until stopped.
class ServerWatch {
public:
    explicit ServerWatch(const ServerProcess& server);
    ~ServerWatch() { Stop(); }
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    void Stop();
    int Checks() const { return checks_; }
    int Failures() const { return failures_; }
    // The longest /health took to answer.
    std::chrono::milliseconds Slowest() const { return std::chrono::milliseconds(slowestMs_); }
    // The most seen; the server's own high-water mark catches a peak between two samples.
    int64_t PeakKB() const { return peakKB_; }

    // After Stop: /health answered every time, at least once, and the peak stayed under
    // `boundKB`; a sanitized build's memory is the sanitizer's, so its bound is not checked.
    void Expect(std::string_view what, int64_t boundKB = 600 * 1024) const;

private:
    const pid_t pid_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> checks_ = 0;
    std::atomic<int> failures_ = 0;
    std::atomic<int64_t> slowestMs_ = 0;
    std::atomic<int64_t> peakKB_ = 0;
    std::thread sampler_;
    std::thread pinger_;
};

}  // namespace vq::testing
