/*
 * Runs the tested binary under a limit on tasks and on open files. LimitedBinary looks for a
 * control group it may create and join, then writes a shell script that enters the group and
 * replaces itself with the binary. When no group can be made, Env passes the task limit in a
 * variable instead. The group must be empty before it can be removed, so the destructor waits for
 * its processes to go.
 */
#include "support/limits.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/wait.hpp"

namespace vq::testing {
namespace {

// The directories of this process's own groups in the hierarchies that limit tasks: the
// version 1 pids hierarchy and the unified one.
std::vector<std::string> ownGroups() {
    std::string pidsMount, unifiedMount;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        auto dash = std::find(f.begin(), f.end(), "-");
        // Field 3 is the mount's root within its hierarchy; one other than "/" shows only a part,
        // so the paths read below would not fit under it. After the dash come type, source and
        // options; a line with no dash gives a distance of 0 and is skipped too.
        if (f.size() < 5 || f[3] != "/" || f.end() - dash < 4) continue;
        if (dash[1] == "cgroup2") unifiedMount = f[4];
        if (dash[1] == "cgroup" && ("," + dash[3] + ",").find(",pids,") != std::string::npos) {
            pidsMount = f[4];
        }
    }
    std::vector<std::string> groups;
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // The commas around the list let ",pids," match a whole name only. "4:pids:/a" gives
        // ",pids," and the path "/a".
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (!pidsMount.empty() && controllers.find(",pids,") != std::string::npos) {
            groups.push_back(pidsMount + path);
        } else if (!unifiedMount.empty() && line.starts_with("0::")) {
            groups.push_back(unifiedMount + path);
        }
    }
    return groups;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The kernel may refuse a value only when it is written, and the stream holds it back until
    // now. Without the flush the result would be read too early.
    out.flush();
    return static_cast<bool>(out);
}

// A new group limited to `tasks` that a process can join, or "".
std::string makeGroup(int tasks) {
    static std::atomic<int> made = 0;
    for (const auto& parent : ownGroups()) {
        // Process id and counter keep groups of parallel test processes and of several objects
        // apart.
        const std::string group =
            parent + "/vq-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        if (::mkdir(group.c_str(), 0755) != 0) continue;
        // Making the directory proves little, so the limit must be accepted and a process must get
        // in. A short-lived shell tries it, which leaves the test process itself outside the
        // group.
        const bool usable =
            writeText(group + "/pids.max", std::to_string(tasks)) &&
            RunProcess({"sh", "-c", "echo $$ > '" + group + "/cgroup.procs'"}).status == 0;
        if (usable) return group;
        ::rmdir(group.c_str());
    }
    return "";
}

}  // namespace

bool RaiseOwnDescriptorLimit(int needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // The soft limit can rise only as far as the hard one: needing 4096 under a hard limit of 1024
    // returns false and changes nothing.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(needed)) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 16 : limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

LimitedBinary::LimitedBinary(int tasks, int descriptors) : tasks_(tasks) {
    if (tasks > 0) group_ = makeGroup(tasks);
    wrapper_ = dir_ / "limited";
    std::string script = "#!/bin/sh\n";
    // The shell enters the group before exec, so the binary and its children are counted from the
    // start. If it cannot, it exits with 125 rather than run without the limit.
    if (!group_.empty()) script += "echo $$ > '" + group_ + "/cgroup.procs' || exit 125\n";
    // Soft and hard limits get the same number, so the soft one leaves no room to be raised. exec
    // keeps the process id, so the caller's signals reach the binary.
    script += "exec prlimit --nofile=" + std::to_string(descriptors) + ":" +
              std::to_string(descriptors) + " -- '" + Binary() + "' \"$@\"\n";
    WriteFile(wrapper_, script);
    ::chmod(wrapper_.c_str(), 0755);
}

LimitedBinary::~LimitedBinary() {
    if (group_.empty()) return;
    // The server's children leave the group a moment after it.
    WaitUntil(
        "the task group to empty", std::chrono::seconds(10),
        [&] { return ::rmdir(group_.c_str()) == 0; }, std::chrono::milliseconds(50));
}

std::map<std::string, std::optional<std::string>> LimitedBinary::Env() const {
    // Nothing to pass when a group holds the limit or none was asked for. With 50 tasks and no
    // group, the variable is "50".
    if (!group_.empty() || tasks_ <= 0) return {};
    return {{"VQ_TASK_LIMIT", std::to_string(tasks_)}};
}

}  // namespace vq::testing
