#include "proc/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "proc/spool.hpp"

extern char** environ;

namespace vq::proc {

namespace {

// posix_spawn's work by hand, with the steps it cannot take: a parent-death signal, so the
// child is killed when the starting thread ends (`tied`), a process killed outright included,
// and a data limit (`dataLimit` above 0). Between vfork and exec the child only makes system
// calls; 0 or the errno of the failed step.
int spawnByHand(pid_t* out, const char* path, const char* dir, const Stdio kinds[3],
                const int ends[3], char* const argv[], char* const envp[], bool tied,
                rlim_t dataLimit) {
    sigset_t all, old;
    sigfillset(&all);
    // No handler of this process may run in the child while it shares this memory.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    volatile int failure = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (tied && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
            ::_exit(127);
        }
        if (dataLimit > 0) {
            const rlimit limit{dataLimit, dataLimit};
            if (::setrlimit(RLIMIT_DATA, &limit) != 0) {
                failure = errno;
                ::_exit(127);
            }
        }
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int fd = 0; fd < 3; ++fd) {
            int source = ends[fd];
            if (kinds[fd] == Stdio::Inherit) continue;
            if (kinds[fd] == Stdio::Null) {
                source = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
                if (source < 0) {
                    failure = errno;
                    ::_exit(127);
                }
            }
            if (::dup2(source, fd) < 0) {
                failure = errno;
                ::_exit(127);
            }
        }
        if (dir[0] != '\0' && ::chdir(dir) != 0) {
            failure = errno;
            ::_exit(127);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path, argv, envp);
        failure = errno;
        ::_exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return forkError;
    // ThreadSanitizer turns vfork into fork, so the parent may run before the child: it makes
    // the group too, lest a kill meant for the group find none and miss the child.
    ::setpgid(pid, pid);
    if (failure != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failure;
    }
    *out = pid;
    return 0;
}

constexpr int kSpoolPipeSize = 1 << 20;

std::string& childMarker() {
    static std::string marker;
    return marker;
}

Error SyscallError(std::string_view op, int errnum) {
    return Error::Typed(fmt::format("{}: {}", op, ErrnoText(errnum)), SystemError{errnum});
}

// Writing to a pipe whose reader has gone must give EPIPE, not end the whole process, even
// where SIGPIPE is not ignored: the signal is blocked for the write and a pending one that the
// write raised is taken back.
ssize_t WriteNoSignal(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    if (n < 0 && errno == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Pipe ends at descriptors 0 to 2 would be overwritten while the child's streams are set up.
int AboveStdio(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

Result<std::pair<File, File>> MakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
    File readEnd(AboveStdio(fds[0]));
    File writeEnd(AboveStdio(fds[1]));
    if (!readEnd.IsOpen() || !writeEnd.IsOpen()) return Fail(SyscallError("pipe", errno));
    return std::pair{std::move(readEnd), std::move(writeEnd)};
}

std::string SignalName(int sig) {
    // The names Go gives the signals a child usually ends by.
    switch (sig) {
        case SIGKILL:
            return "killed";
        case SIGTERM:
            return "terminated";
        case SIGINT:
            return "interrupt";
        case SIGPIPE:
            return "broken pipe";
        case SIGSEGV:
            return "segmentation fault";
        case SIGABRT:
            return "aborted";
        case SIGHUP:
            return "hangup";
        case SIGQUIT:
            return "quit";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGILL:
            return "illegal instruction";
    }
    return fmt::format("signal {}", sig);
}

Error ExitError(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return Error::Typed("signal: " + SignalName(sig), ExitStatus{-1, sig});
    }
    int code = WEXITSTATUS(status);
    return Error::Typed(fmt::format("exit status {}", code), ExitStatus{code, 0});
}

}  // namespace

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.Release();
    }
    return *this;
}

int File::Release() {
    return std::exchange(fd_, -1);
}

void File::Close() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
}

Result<size_t> File::Read(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd_, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(SyscallError(fmt::format("read |{}", fd_), errno));
    }
}

Result<std::string> File::ReadAll(size_t limit) {
    std::string data;
    char buffer[65536];
    for (;;) {
        size_t n = TRY(Read(buffer, sizeof buffer));
        if (n == 0) return data;
        data.append(buffer, std::min(n, limit - std::min(limit, data.size())));
    }
}

void AppendErrorText(std::string& text, std::string_view chunk) {
    text.append(chunk.substr(0, kErrorTextLimit - std::min(kErrorTextLimit, text.size())));
}

Result<void> File::WriteAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = WriteNoSignal(fd_, data.data(), data.size());
        if (n < 0) return Fail(SyscallError(fmt::format("write |{}", fd_), errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(env.size());
    for (size_t i = 0; i < env.size(); ++i) {
        auto eq = env[i].find('=');
        if (eq == std::string::npos) continue;
        last[std::string_view(env[i]).substr(0, eq)] = i;
    }
    std::vector<std::string> out;
    out.reserve(last.size());
    for (size_t i = 0; i < env.size(); ++i) {
        auto eq = env[i].find('=');
        if (eq == std::string::npos) continue;
        if (last[std::string_view(env[i]).substr(0, eq)] == i) out.push_back(env[i]);
    }
    return out;
}

struct Process::State {
    std::mutex mu;  // guards reaped against the cancellation callback
    pid_t pid = -1;
    bool reaped = false;
    bool gentle = false;
    bool stopping = false;
    int64_t peakBytes = 0;
    File in, out, err;
    CancelRegistration cancel;

    // Under mu: the group is ours to signal only until the child is reaped; after that its
    // number may belong to someone else.
    void KillLocked() {
        if (reaped) return;
        if (!gentle || stopping) {
            kill(-pid, SIGKILL);
            return;
        }
        stopping = true;
        // The helpers go first: the child sees them fail and ends by its own way out. Where
        // it has none, there is nothing of its own to clean up either.
        std::ifstream list(fmt::format("/proc/{}/task/{}/children", pid, pid));
        bool signalled = false;
        for (pid_t helper = 0; list >> helper;) {
            // One of its group still: a number the child has reaped meanwhile is left alone.
            if (helper > 0 && ::getpgid(helper) == pid && kill(helper, SIGKILL) == 0) {
                signalled = true;
            }
        }
        if (!signalled) kill(-pid, SIGKILL);
    }
};

// The second step of a gentle stop: the group is killed if the child is still there after the
// grace. A thread that cannot start leaves the kill to the next Kill or to the destructor.
void Process::killAfterGrace(const std::shared_ptr<State>& state) {
    (void)StartDetached([state] {
        std::this_thread::sleep_for(kStopGrace);
        std::lock_guard lock(state->mu);
        state->KillLocked();
    });
}

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        if (state_ && !state_->reaped) {
            Kill();
            (void)Wait();
        }
        state_ = std::move(o.state_);
    }
    return *this;
}

Process::~Process() {
    if (!state_ || state_->reaped) return;
    Kill();
    (void)Wait();
}

int64_t Process::PeakBytes() const {
    return state_->peakBytes;
}

pid_t Process::Pid() const {
    return state_->pid;
}
File& Process::Stdin() {
    return state_->in;
}
File& Process::Stdout() {
    return state_->out;
}
File& Process::Stderr() {
    return state_->err;
}

void Process::Kill() {
    signalStop(*state_, state_);
}

void Process::signalStop(State& state, const std::shared_ptr<State>& owner) {
    bool escalate = false;
    {
        std::lock_guard lock(state.mu);
        escalate = state.gentle && !state.stopping && !state.reaped;
        state.KillLocked();
    }
    if (escalate && owner) killAfterGrace(owner);
}

Result<void> Process::Wait() {
    auto& s = *state_;
    if (s.reaped) return Fail("wait: process already waited for");
    s.in.Close();
    // Wait without reaping, so the cancellation callback can never signal a reused number.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard lock(s.mu);
        rusage usage{};
        while (wait4(s.pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        s.reaped = true;
        s.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
    }
    s.cancel.Reset();
    s.out.Close();
    s.err.Close();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Fail(ExitError(status));
}

Result<Process> Process::Start(const Context& ctx, const Command& command, Streams streams) {
    if (ctx.Done()) return Fail(ctx.Err());
    // A NUL would silently cut an argument short in the child's argument vector.
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) {
            return Fail("exec: argument contains NUL: {}", Quote(arg));
        }
    }
    std::string path = command.program;
    if (path.find('/') == std::string::npos) {
        auto found = LookPath(path);
        if (!found) return Fail("exec: {}: executable file not found in $PATH", Quote(path));
        path = *found;
    }

    std::vector<std::string> envStrings;
    if (command.env) {
        envStrings = DedupEnv(*command.env);
    } else {
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    }
    if (!childMarker().empty()) envStrings.push_back(childMarker());
    for (const auto& entry : envStrings) {
        if (entry.find('\0') != std::string::npos) {
            return Fail("exec: environment variable contains NUL");
        }
    }
    std::vector<char*> argv, envp;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    envp.reserve(envStrings.size() + 1);
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto state = std::make_shared<State>();
    state->gentle = streams.stopGently;
    File childEnds[3];
    File* parentEnds[3] = {&state->in, &state->out, &state->err};
    Stdio kinds[3] = {streams.input, streams.output, streams.errors};
    for (int fd = 0; fd < 3; ++fd) {
        if (kinds[fd] != Stdio::Pipe) continue;
        auto [readEnd, writeEnd] = TRY(MakePipe());
        if (fd == 0) {
            childEnds[fd] = std::move(readEnd);
            *parentEnds[fd] = std::move(writeEnd);
        } else {
            childEnds[fd] = std::move(writeEnd);
            *parentEnds[fd] = std::move(readEnd);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
    for (int fd = 0; fd < 3; ++fd) {
        switch (kinds[fd]) {
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe:
                posix_spawn_file_actions_adddup2(&actions, childEnds[fd].Fd(), fd);
                break;
            case Stdio::Inherit:
                break;
        }
    }
    // Whatever another thread opened without O_CLOEXEC still stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The server blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE; a child starts
    // with an empty mask and default dispositions. Its own process group lets cancellation
    // reach the helpers it starts too.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = 0;
    if (streams.endWithThread || streams.maxDataBytes > 0) {
        const int ends[3] = {childEnds[0].Fd(), childEnds[1].Fd(), childEnds[2].Fd()};
        rc = spawnByHand(&pid, path.c_str(), command.dir.c_str(), kinds, ends, argv.data(),
                         envp.data(), streams.endWithThread,
                         static_cast<rlim_t>(std::max<int64_t>(streams.maxDataBytes, 0)));
    } else {
        rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& end : childEnds) end.Close();
    if (rc != 0) {
        if (!command.dir.empty() && access(command.dir.c_str(), X_OK) != 0) {
            return Fail(PathError("chdir", command.dir, errno));
        }
        return Fail(SyscallError("fork/exec " + path, rc));
    }
    state->pid = pid;
    State* raw = state.get();
    std::weak_ptr<State> weak = state;
    state->cancel = ctx.OnCancel([raw, weak] { signalStop(*raw, weak.lock()); });
    return Process(std::move(state));
}

void SetChildMarker(std::string entry) {
    childMarker() = std::move(entry);
}

int EndMarkedProcesses(const std::string& entry, std::chrono::milliseconds wait) {
    const pid_t self = ::getpid();
    // The parent of a running process (not a zombie); nullopt when it is gone or done.
    auto runningParent = [](pid_t pid) -> std::optional<pid_t> {
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string stat;
        if (!std::getline(in, stat)) return std::nullopt;
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
            return std::nullopt;
        }
        auto parent = ParseInt64(std::string_view(stat).substr(close + 4).substr(
            0, stat.find(' ', close + 4) - (close + 4)));
        return static_cast<pid_t>(parent.value_or(0));
    };
    auto marked = [&](pid_t pid) {
        // Another user's process cannot be read, and is none of ours.
        std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
        for (std::string variable; std::getline(in, variable, '\0');) {
            if (variable == entry) return true;
        }
        return false;
    };
    // A process in the middle of an exec shows an empty environment for that moment, so the
    // children of a marked process count as marked: they are taken before their parent is
    // killed and they are handed to another. Passes repeat until one finds nothing new.
    std::set<pid_t> found;
    for (bool more = true; more;) {
        std::map<pid_t, pid_t> parents;
        std::set<pid_t> take;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) break;
        while (const dirent* item = ::readdir(proc)) {
            auto number = ParseInt64(item->d_name);
            if (!number || *number == self) continue;
            const auto pid = static_cast<pid_t>(*number);
            auto parent = runningParent(pid);
            if (!parent) continue;
            parents[pid] = *parent;
            if (marked(pid)) take.insert(pid);
        }
        ::closedir(proc);
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [pid, parent] : parents) {
                if (!take.contains(pid) && (take.contains(parent) || found.contains(parent))) {
                    take.insert(pid);
                    grew = true;
                }
            }
        }
        more = false;
        for (pid_t pid : take) {
            if (!found.insert(pid).second) continue;
            ::kill(pid, SIGKILL);
            more = true;
        }
    }
    // Killed is not yet ended: a write in progress finishes first. A process is done once it
    // is gone or a zombie.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (pid_t pid : found) {
        while (runningParent(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return static_cast<int>(found.size());
}

RunResult Run(const Context& ctx, const Command& command, const RunOptions& options) {
    RunResult result;
    Process::Streams streams;
    streams.input = options.input && !options.input->empty() ? Stdio::Pipe : Stdio::Null;
    streams.output = Stdio::Pipe;
    streams.errors = options.discardErrors ? Stdio::Null : Stdio::Pipe;
    streams.endWithThread = true;
    streams.maxDataBytes = options.maxDataBytes;
    auto started = Process::Start(ctx, command, streams);
    if (!started) {
        result.error = started.error();
        return result;
    }
    Process& process = *started;
    std::string_view input = options.input.value_or(std::string_view());
    File& in = process.Stdin();
    File& out = process.Stdout();
    File& err = process.Stderr();
    if (in.IsOpen()) fcntl(in.Fd(), F_SETFL, O_NONBLOCK);
    // A spooled child runs ahead of its readers: a larger pipe costs it fewer wake-ups.
    if (options.spool != nullptr) (void)fcntl(out.Fd(), F_SETPIPE_SZ, kSpoolPipeSize);

    Error ioError;
    std::vector<char> chunk(options.spool != nullptr ? kSpoolPipeSize : 65536);
    char* buffer = chunk.data();
    const size_t bufferSize = chunk.size();
    // Until the child's first output, when a bound is set for it: then poll waits no longer.
    bool awaitingOutput = options.firstOutputWithin.count() > 0;
    const auto firstOutputBy = std::chrono::steady_clock::now() + options.firstOutputWithin;
    while (out.IsOpen() || err.IsOpen()) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out.IsOpen()) fds[count++] = {out.Fd(), POLLIN, 0};
        if (err.IsOpen()) fds[count++] = {err.Fd(), POLLIN, 0};
        if (in.IsOpen()) fds[count++] = {in.Fd(), POLLOUT, 0};
        int wait = -1;
        if (awaitingOutput && out.IsOpen()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                firstOutputBy - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        AboutToBlock();
        const int polled = poll(fds, count, wait);
        if (polled < 0) {
            if (errno == EINTR) continue;
            ioError = SyscallError("poll", errno);
            process.Kill();
            break;
        }
        if (polled == 0 && awaitingOutput) {
            result.silent = true;
            awaitingOutput = false;
            process.Kill();
            out.Close();
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.Fd()) {
                ssize_t n = WriteNoSignal(in.Fd(), input.data(), input.size());
                if (n > 0) input.remove_prefix(static_cast<size_t>(n));
                if (n < 0 && errno == EAGAIN) continue;
                // A child that stops reading its input early is its own business; its exit
                // status tells whether that was a failure.
                if (n < 0 || input.empty()) in.Close();
                continue;
            }
            File& source = fds[i].fd == out.Fd() ? out : err;
            std::string& sink = &source == &out ? result.out : result.err;
            auto n = source.Read(buffer, bufferSize);
            if (!n) {
                ioError = n.error();
                source.Close();
                continue;
            }
            if (*n == 0) {
                source.Close();
                continue;
            }
            if (&source == &out) awaitingOutput = false;
            if (&source == &out && options.spool != nullptr) {
                if (auto kept = options.spool->Append({buffer, *n}); !kept) {
                    ioError = kept.error();
                    process.Kill();
                    out.Close();
                }
                continue;
            }
            if (&source == &out && options.maxOutput > 0 &&
                static_cast<int64_t>(result.out.size() + *n) > options.maxOutput) {
                result.outputTooLarge = true;
                process.Kill();
                out.Close();
                continue;
            }
            if (&source == &err) {
                AppendErrorText(sink, {buffer, *n});
            } else {
                sink.append(buffer, *n);
            }
        }
    }
    auto waited = process.Wait();
    result.peakBytes = process.PeakBytes();
    if (!waited) {
        result.error = waited.error();
    } else if (ioError) {
        result.error = ioError;
    }
    return result;
}

}  // namespace vq::proc
