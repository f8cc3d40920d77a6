// Connections shared out among the clients of a listener, and how many the process can hold.
// Every connection of the HTTP and SSH servers costs a thread and a descriptor from the
// start; whichever of the two the system runs out of first, a few clients must not take all
// of them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vq {

// The client a peer counts as when connections are shared out: its IPv4 address, or its IPv6
// /64, which one subscriber usually holds whole.
std::string ClientOf(const sockaddr_storage& addr);

// The places of one listener. The last quarter is kept for clients holding fewer than four
// connections, so a client not seen before gets in whatever a few others hold; the rest is
// shared, each client holding at most its part among the clients holding connections and
// never more than the per-client ceiling. Not locked: its listener guards it.
class Admission {
public:
    // `perClient` 0: half the shared places.
    explicit Admission(int places, int perClient = 0);

    int Open() const { return open_; }
    // No connection can be taken now; new ones are best left in the listen backlog.
    bool Full() const { return open_ >= places_; }

    // Takes a place for a connection of `client`; false when it is past its share.
    bool Enter(const std::string& client);
    // Gives back a place Enter took.
    void Leave(const std::string& client);

private:
    int places_;
    int reserved_;
    int perClient_;
    int open_ = 0;
    std::map<std::string, int> held_;
};

// The limits that bound how many connections the process can hold; nullopt where none is set.
struct ProcessLimits {
    std::optional<int64_t> descriptors;  // RLIMIT_NOFILE
    // Threads and processes together: the pids limit of the process's control group and its
    // ancestors, RLIMIT_NPROC (unless privileged), what the address space holds of thread
    // stacks, and a test build's stand-in for these.
    std::optional<int64_t> tasks;
};

// The limits the process runs under now.
ProcessLimits ReadProcessLimits();

// The smallest pids.max on the way from the control group named in `cgroupFile` (the form of
// /proc/self/cgroup, version 2 or the version 1 pids hierarchy) up to the root of its mount in
// `mountInfo` (the form of /proc/self/mountinfo). `root` prefixes every path read, for tests.
std::optional<int64_t> CgroupTaskLimit(const std::string& cgroupFile, const std::string& mountInfo,
                                       const std::string& root = "");

// The connections every listener of the process together may hold: the smaller of the
// descriptor and task budgets, each less the room kept for what requests open and start
// (files, database, pipes, git and its helpers, CI runs, the server's own threads). Without
// any limit, a fixed ceiling: each connection thread holds a stack.
int ConnectionPlaces(const ProcessLimits& limits);
// The share of `places` kept for the SSH listener: a quarter, so that a few addresses that
// never sign in cannot take them all in the time they are given to.
int SSHPlaces(int places);

}  // namespace vq
