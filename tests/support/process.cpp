/*
 * Starts a program with posix_spawn, feeds its input and drains both outputs in one poll loop,
 * then reaps it and turns the wait status into one number. Environment merges the test's own
 * variables with overrides into the list such a start needs. Temporary directories and whole-file
 * reads and writes stand beside it, and AwaitText calls ReadFile again and again until a text
 * shows up or its deadline passes.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.hpp"

extern char** environ;

namespace vq::testing {

std::vector<std::string> Environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // An entry without "=" becomes a name with an empty value: substr(0, npos) above gives the
        // whole entry.
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    return entries;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // envp and args hold pointers into these strings, so the vectors must stay alive and unchanged
    // until the spawn returns.
    std::vector<std::string> envStrings = Environment(options.env);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's pipe ends out of the child. A child that inherited the write
    // end of its own input would never read end of file. The dup2 copies on 0, 1 and 2 lose the
    // flag and stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked, whatever the calling thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies now. While the test held a write end of the output pipes, its
    // reads would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("spawn " + argv[0]);
    }

    ProcessResult result;
    std::string_view input = options.input;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large input could wait for a child that itself waits for its full
        // output pipe to be drained.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    const Deadline deadline(options.timeout);
    bool ranOut = false;
    int outFd = out[0], errFd = err[0];
    // The loop ends when both outputs are closed, not when the program exits: a descendant that
    // inherited them keeps it going until the deadline.
    while (outFd >= 0 || errFd >= 0) {
        std::vector<pollfd> fds;
        if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        const auto left = deadline.Left();
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            ranOut = true;
            break;
        }
        poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == inFd) {
                ssize_t n = write(inFd, input.data(), input.size());
                // A pipe may take just a part; the rest waits for the next round. A failed write
                // drops what is left and closes the input.
                if (n > 0) input.remove_prefix(static_cast<size_t>(n));
                if (n < 0 || input.empty()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof buf);
            std::string& sink = p.fd == outFd ? result.out : result.err;
            if (n > 0) {
                sink.append(buf, static_cast<size_t>(n));
            } else {
                // End of file and a read error both end this stream; -1 keeps it out of the next
                // poll.
                close(p.fd);
                (p.fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed at the deadline gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ranOut) result.err += "\n" + deadline.RanOut(argv[0] + " to end") + ": killed\n";
    return result;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code form does not throw on a failed removal, which would end the test process
    // from a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as "", which lets AwaitText wait for one that does not
    // exist yet.
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool AwaitText(const std::string& path, size_t from, std::string_view needle,
               std::chrono::seconds timeout) {
    const Deadline deadline(timeout);
    for (;;) {
        // The search comes before the deadline check, so even a timeout of zero looks once. A file
        // shorter than `from` simply has no match yet.
        if (ReadFile(path).find(needle, from) != std::string::npos) return true;
        if (deadline.Passed()) {
            std::fprintf(stderr, "%s\n",
                         deadline.RanOut(fmt::format("\"{}\" in {}", needle, path)).c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vq::testing
