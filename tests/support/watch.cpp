/*
 * Looks into running processes through /proc and watches a server while a test loads it. The tree
 * walks recurse over Children to kill, count, name or add up memory, while Descriptors feeds the
 * counts of connections and spool space. A process may end between two reads, so what cannot be
 * read adds nothing. ServerWatch samples memory on one thread and asks /health on another, both
 * writing atomics; Stop must come before Expect so that the final peak is in.
 */
#include "support/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/build.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq::testing {

namespace {

// A file of /proc, read with plain calls: its process may end while it is read.
std::string procText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

int64_t StatusKB(pid_t pid, std::string_view field) {
    const std::string status = procText("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "\n" + std::string(field) + ":";
    const auto at = ("\n" + status).find(key);
    if (at == std::string::npos) return 0;
    // The added newline pins the match to a line's start but puts it one further on than in status
    // itself: a "VmRSS" at the very start has at = 0, and its number follows at 0 + 7 - 1 = 6.
    // atoll skips the blanks.
    return std::atoll(status.c_str() + at + key.size() - 1);
}

std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ignored;
    // Each thread has its own list of the children it started, so the tasks are gone through one
    // by one. A missing directory sets the error code and the loop does not run.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::istringstream children(procText(task.path() / "children"));
        for (pid_t child; children >> child;) found.push_back(child);
    }
    return found;
}

void KillTree(pid_t pid) {
    ::kill(pid, SIGSTOP);
    // Parents die last: once one is gone its children pass to another process and Children no
    // longer finds them.
    for (pid_t child : Children(pid)) KillTree(child);
    ::kill(pid, SIGKILL);
}

int64_t TreeResidentKB(pid_t pid) {
    int64_t total = StatusKB(pid, "VmRSS");
    for (pid_t child : Children(pid)) total += TreeResidentKB(child);
    return total;
}

std::vector<std::string> LiveDescendants(pid_t pid) {
    std::vector<std::string> names;
    for (pid_t child : Children(pid)) {
        // "PID (NAME) STATE ...", the name possibly holding blanks and parentheses.
        const std::string stat = procText("/proc/" + std::to_string(child) + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        // In "123 (git) S" open is 4 and close is 8, so the state is at 10 and the name is the 3
        // characters from 5. Z marks a process that has ended but is not reaped.
        if (stat[close + 2] != 'Z') names.push_back(stat.substr(open + 1, close - open - 1));
        auto below = LiveDescendants(child);
        names.insert(names.end(), below.begin(), below.end());
    }
    return names;
}

int LiveGits(pid_t pid) {
    int count = 0;
    for (const auto& name : LiveDescendants(pid))
        if (name.starts_with("git")) ++count;
    return count;
}

int Running(pid_t pid, std::string_view command) {
    int count = 0;
    for (pid_t child : Children(pid)) {
        // Empty for one that has ended.
        if (procText("/proc/" + std::to_string(child) + "/cmdline").find(command) !=
            std::string::npos)
            ++count;
        count += Running(child, command);
    }
    return count;
}

namespace {

// The targets of the process's descriptors, by descriptor path.
std::vector<std::pair<std::string, std::string>> Descriptors(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return found;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = dir + "/" + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n > 0) found.emplace_back(path, std::string(target, static_cast<size_t>(n)));
    }
    ::closedir(fds);
    return found;
}

}  // namespace

int OpenConnections(pid_t pid, int port) {
    std::set<std::string> sockets;
    for (const auto& [path, target] : Descriptors(pid)) {
        // "socket:[12345]" has 14 characters, so the 14 - 9 = 5 digits from position 8 remain: the
        // inode.
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    int count = 0;
    // These tables list the sockets of the process's whole network namespace; the inodes gathered
    // above pick out its own. An IPv4 client of an IPv6 listener shows in tcp6.
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(procText("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state == "0A" || !sockets.contains(inode)) continue;
            // A local address of "0100007F:1F90" gives 1F90, which is port 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++count;
        }
    }
    return count;
}

int64_t SpoolBytes(pid_t pid, const std::string& dir) {
    int64_t bytes = 0;
    for (const auto& [path, target] : Descriptors(pid)) {
        if (!target.starts_with(dir + "/") || !target.ends_with(" (deleted)")) continue;
        struct stat info {};
        // The descriptor's path still reaches the file although its name is gone. st_blocks counts
        // the 512-byte units really allocated, so holes cost nothing.
        if (::stat(path.c_str(), &info) == 0) bytes += static_cast<int64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

void ResetPeak(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "5", 1);
    ::close(fd);
}

// The threads start before the body runs; they are the last members, so the flag and counters they
// use are already set up.
ServerWatch::ServerWatch(const ServerProcess& server)
    : pid_(server.Pid()),
      sampler_([this] {
          while (!stop_) {
              // Reading and storing are separate steps, which works because only this thread
              // writes the peak until Stop has joined it.
              peakKB_ = std::max<int64_t>(peakKB_, TreeResidentKB(pid_));
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }),
      pinger_([this, url = server.URL("/health"),
               maxTime = std::to_string(Scaled(std::chrono::seconds(20)).count() / 1000)] {
          // Once at least, however soon the work ends.
          do {
              const auto asked = std::chrono::steady_clock::now();
              auto got =
                  Curl({"--max-time", maxTime, "-o", "/dev/null", "-w", "%{http_code}", url});
              const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - asked)
                                       .count();
              slowestMs_ = std::max<int64_t>(slowestMs_, took);
              ++checks_;
              if (got.out != "200") ++failures_;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          } while (!stop_);
      }) {
    // The peak of the server alone counts from here, as the samples do.
    ResetPeak(pid_);
}

// A second call, as from the destructor, finds nothing to join. The high-water mark needs the
// server still running: a process that is gone reads as 0, which leaves the sampled peak as it
// was.
void ServerWatch::Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (pinger_.joinable()) pinger_.join();
    peakKB_ = std::max<int64_t>(peakKB_, StatusKB(pid_, "VmHWM"));
}

void ServerWatch::Expect(std::string_view what, int64_t boundKB) const {
    EXPECT_GT(checks_, 0) << what;
    EXPECT_EQ(failures_, 0) << what << ": /health failed " << failures_ << " of " << checks_
                            << " times";
    if (!kSanitized) {
        EXPECT_LT(peakKB_, boundKB) << what << ": " << (peakKB_ >> 10) << " MiB at the peak";
    }
}

}  // namespace vq::testing
