#include "base/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace vq {

namespace {

// A git command, or the first requests of a page.
constexpr int kFew = 4;
// Without any limit: more threads than this only cost stacks, and the kernel's map count
// stops a process near twice as many anyway.
constexpr int64_t kMaxTasks = 16384;

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

struct CgroupMount {
    std::string root;   // the directory of the hierarchy mounted
    std::string point;  // where it is mounted
};

std::optional<int64_t> ReadPidsMax(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    if (!(in >> value)) return std::nullopt;
    return ParseInt64(value);  // "max" is no limit
}

// The smallest pids.max from `dir` up to the mount point of its hierarchy.
std::optional<int64_t> SmallestOnTheWayUp(const std::string& root, const CgroupMount& mount,
                                          std::string path) {
    if (mount.root != "/" && path.starts_with(mount.root)) path.erase(0, mount.root.size());
    std::string dir = CleanPath(mount.point + "/" + path);
    std::optional<int64_t> smallest;
    // Bounded by the path's length: each step drops one element.
    for (;;) {
        if (auto limit = ReadPidsMax(root + dir + "/pids.max")) {
            smallest = std::min(smallest.value_or(*limit), *limit);
        }
        if (dir.size() <= mount.point.size() || dir == "/") break;
        dir = CleanPath(dir + "/..");
    }
    return smallest;
}

// Whether the comma-separated `list` names `item`.
bool Lists(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

int64_t Smaller(std::optional<int64_t> a, int64_t b) {
    return a ? std::min(*a, b) : b;
}

}  // namespace

std::string ClientOf(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host,
                  sizeof host);
        return host;
    }
    in6_addr network = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&network)) {
        inet_ntop(AF_INET, &network.s6_addr[12], host, sizeof host);
        return host;
    }
    std::fill(std::begin(network.s6_addr) + 8, std::end(network.s6_addr), 0);
    inet_ntop(AF_INET6, &network, host, sizeof host);
    return std::string(host) + "/64";
}

Admission::Admission(int places, int perClient)
    : places_(std::max(1, places)), reserved_(places_ / 4) {
    perClient_ = perClient > 0 ? perClient : std::max(1, (places_ - reserved_) / 2);
}

bool Admission::Enter(const std::string& client) {
    if (Full()) return false;
    auto it = held_.find(client);
    const int held = it == held_.end() ? 0 : it->second;
    if (held >= kFew) {
        // However many connections a few clients hold, the reserve stays for everyone else,
        // and each client's share shrinks as more clients hold connections.
        const int shared = places_ - reserved_;
        const int holders = std::max<int>(1, static_cast<int>(held_.size()));
        const int share = std::max(kFew, std::min(perClient_, shared / holders));
        if (held >= share || open_ >= shared) return false;
    }
    ++held_[client];
    ++open_;
    return true;
}

void Admission::Leave(const std::string& client) {
    auto it = held_.find(client);
    if (it == held_.end()) return;
    --open_;
    if (--it->second <= 0) held_.erase(it);
}

std::optional<int64_t> CgroupTaskLimit(const std::string& cgroupFile, const std::string& mountInfo,
                                       const std::string& root) {
    std::optional<CgroupMount> unified, pids;
    std::ifstream mounts(root + mountInfo);
    for (std::string line; std::getline(mounts, line);) {
        auto fields = SplitFields(line);
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash == fields.end() || fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        CgroupMount mount{fields[3], fields[4]};
        if (type == "cgroup2") {
            unified = mount;
        } else if (type == "cgroup" && Lists(dash[3], "pids")) {
            pids = mount;
        }
    }
    std::optional<int64_t> smallest;
    std::ifstream groups(root + cgroupFile);
    for (std::string line; std::getline(groups, line);) {
        // "hierarchy:controllers:path"; the path may hold colons of its own.
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::optional<int64_t> limit;
        if (id == "0" && controllers.empty() && unified) {
            limit = SmallestOnTheWayUp(root, *unified, path);
        } else if (pids && Lists(controllers, "pids")) {
            limit = SmallestOnTheWayUp(root, *pids, path);
        }
        if (limit) smallest = Smaller(smallest, *limit);
    }
    return smallest;
}

ProcessLimits ReadProcessLimits() {
    ProcessLimits limits;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        limits.descriptors = static_cast<int64_t>(limit.rlim_cur);
    }
    limits.tasks = CgroupTaskLimit("/proc/self/cgroup", "/proc/self/mountinfo");
    // The limit counts every process of the user, but does not bind a privileged one.
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
        limits.tasks = Smaller(limits.tasks, static_cast<int64_t>(limit.rlim_cur));
    }
    // Each thread maps a stack of its own; half the address space is left for the rest.
    pthread_attr_t attr;
    size_t stack = 0;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        if (stack > 0) {
            limits.tasks = Smaller(limits.tasks, static_cast<int64_t>(limit.rlim_cur / 2 / stack));
        }
    }
    if (const int64_t test = TestTaskLimit(); test > 0) limits.tasks = Smaller(limits.tasks, test);
    return limits;
}

int ConnectionPlaces(const ProcessLimits& limits) {
    // A quarter of the descriptors, at least 64, stay for the files, database and git pipes
    // that requests open: a full house of connections must not fail them.
    const int64_t fds = std::min<int64_t>(limits.descriptors.value_or(1 << 16), 1 << 20);
    const int64_t byDescriptors = fds - std::max<int64_t>(64, fds / 4);
    // A quarter of the tasks, at least 32, stay for git and its helpers, CI runs and the
    // server's own threads.
    const int64_t tasks = std::min(limits.tasks.value_or(kMaxTasks), kMaxTasks);
    const int64_t byTasks = tasks - std::max<int64_t>(32, tasks / 4);
    return static_cast<int>(std::max<int64_t>(16, std::min(byDescriptors, byTasks)));
}

int SSHPlaces(int places) {
    return std::min(places / 2, std::max(8, places / 4));
}

}  // namespace vq
