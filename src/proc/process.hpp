// Child processes: a program and its argument list (never a shell), an environment in which
// the last entry of a name wins, piped standard streams, and cancellation through a Context
// that kills and reaps the child together with any helpers it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::proc {

class Spool;

// The payload of the error a child's end gives: "exit status N" or "signal: NAME".
struct ExitStatus {
    int code = -1;   // the exit status, -1 when a signal ended the child
    int signal = 0;  // the signal that ended it, 0 when it exited
};

// An owned file descriptor; closed when destroyed.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.Release()) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { Close(); }

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release();
    void Close();

    // Up to `size` bytes; 0 at the end of the stream.
    Result<size_t> Read(char* buffer, size_t size);
    // Everything up to the end of the stream; past `limit` bytes the rest is read and dropped.
    Result<std::string> ReadAll(size_t limit = std::string::npos);
    // All of `data`; a reader that went away is an error ("write |1: broken pipe"), not a
    // signal that ends this process.
    Result<void> WriteAll(std::string_view data);

private:
    int fd_ = -1;
};

// What a child's standard stream is connected to.
enum class Stdio {
    Null,     // /dev/null
    Pipe,     // a pipe whose other end the parent holds
    Inherit,  // the parent's own stream
};

struct Command {
    std::string program;            // a path, or a name looked up on PATH
    std::vector<std::string> args;  // the arguments after the program's name
    // The child's environment; nullopt gives it this process's own. Duplicates are removed,
    // the last entry of a name winning.
    std::optional<std::vector<std::string>> env;
    std::string dir;  // working directory; empty: this process's
};

// `env` without duplicate names, each name's last entry kept at the place of its last
// occurrence; entries without "=" are dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

class Process {
public:
    struct Streams {
        Stdio input = Stdio::Null;
        Stdio output = Stdio::Null;
        Stdio errors = Stdio::Null;
        // The child is killed when the thread that starts it ends, and so when this process
        // is killed outright. Only for a child that thread waits for itself.
        bool endWithThread = false;
        // Above 0: the child's data limit (RLIMIT_DATA), the heap and private writable maps it
        // may hold; an allocation beyond it fails. Mapped files, such as git's packs, do not
        // count, so the limit bounds what an input makes it build without bounding what it
        // reads.
        int64_t maxDataBytes = 0;
        // Stopped through its helpers first: they are killed, and the child itself, and its
        // whole group, only if it is still there kStopGrace later. For a child that cleans up
        // after a helper that failed but not after a kill: git's receive-pack removes the
        // quarantine of a push whose unpacker died, and leaves it when killed itself.
        bool stopGently = false;
    };
    static constexpr std::chrono::milliseconds kStopGrace{3000};

    // Starts the command. Until Wait, ending `ctx` kills the child and every process of its
    // process group. A context that has already ended starts nothing and gives its error.
    static Result<Process> Start(const Context& ctx, const Command& command, Streams streams);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills and reaps a child that was never waited for.
    ~Process();

    pid_t Pid() const;
    // The parent's ends of the piped streams (not open for streams that are not pipes).
    File& Stdin();
    File& Stdout();
    File& Stderr();

    // Kills the child and its helpers; does nothing once the child has been reaped.
    void Kill();

    // Closes the parent's end of standard input, waits for the child to end, reaps it and
    // closes the remaining pipe ends. Read what you need from the pipes first. The error is
    // "exit status N" or "signal: killed" (with an ExitStatus payload) when the child did not
    // exit with 0.
    Result<void> Wait();
    // After Wait: the most memory the child, or any of its helpers it waited for, held
    // resident at once.
    int64_t PeakBytes() const;

private:
    struct State;
    explicit Process(std::shared_ptr<State> state);
    static void killAfterGrace(const std::shared_ptr<State>& state);
    static void signalStop(State& state, const std::shared_ptr<State>& owner);
    std::shared_ptr<State> state_;
};

struct RunOptions {
    // Standard input; nullopt: an empty stream.
    std::optional<std::string_view> input = std::nullopt;
    // Above 0: once standard output would pass this many bytes, the child is killed.
    int64_t maxOutput = 0;
    // Standard error goes to /dev/null instead of being collected.
    bool discardErrors = false;
    // Above 0: the child's data limit, as Process::Streams::maxDataBytes.
    int64_t maxDataBytes = 0;
    // Standard output goes here, as the child writes it, instead of into `out`; maxOutput is
    // not applied. The spool is not finished.
    Spool* spool = nullptr;
    // Above 0: a child that has written nothing to standard output this long after its start
    // is killed, and the result is `silent`.
    std::chrono::milliseconds firstOutputWithin{0};
};

// What is kept of a child's standard error: room for any message worth reading, while a child
// that prints without end (a hostile repository, a runaway hook) cannot fill the server's memory.
inline constexpr size_t kErrorTextLimit = 64 << 10;

// Appends `chunk` to `text` as far as kErrorTextLimit allows.
void AppendErrorText(std::string& text, std::string_view chunk);

struct RunResult {
    std::string out;  // standard output collected (up to the cap)
    std::string err;  // standard error collected, its first kErrorTextLimit bytes
    bool outputTooLarge = false;
    bool silent = false;  // killed for writing nothing within firstOutputWithin
    int64_t peakBytes = 0;  // Process::PeakBytes
    Error error;  // empty on success; a failure to start, an exit error or an I/O error
};

// Every child started from now on carries `entry` ("NAME=VALUE") in its environment, and its
// helpers inherit it, so a later process can find what this one left running if it is killed.
// Set once at start-up, before any child starts.
void SetChildMarker(std::string entry);

// Kills every other process of this user whose environment holds `entry`, and waits until each
// has ended (up to `wait`). The number found.
int EndMarkedProcesses(const std::string& entry, std::chrono::milliseconds wait);

// Runs the command to its end, collecting its output.
RunResult Run(const Context& ctx, const Command& command, const RunOptions& options = {});

}  // namespace vq::proc
