// Scarce things shared out among clients by one rule: connection places, the room for request
// bodies, password checks and the slots of costly work (patch checks, archives, diffs, renders,
// fetches). A client is known by its address and its network (ClientKey); each may hold only
// so much, and the last part of every capacity is kept for clients and networks that hold
// little, so that whatever a few of them take, a newcomer finds room.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/client_key.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vq {

// The client the context's work is charged to: the one it carries, or else the server itself,
// one client for all of its own work.
ClientKey ClientOf(const Context& ctx);

// How one kind of scarce thing is shared out, in its own unit (connections, bytes, slots).
// A take is admitted when
// - it fits the capacity, and the client and its network stay within their bounds; and
// - where it would reach into the last `reserve` of the capacity, the client holds at most
//   `lightClient` with it and its network at most `lightNetwork`.
// So the reserve goes to light holders only, and each network takes at most `lightNetwork`
// of it: it stays open to newcomers against a flood from fewer networks than
// reserve / lightNetwork, whatever the flood's number of addresses.
// A take of no client's (a key with an empty client: what many clients share, such as a
// proxy's idle connections) counts against no client's or network's bound but reaches no
// further than the capacity less the reserve.
struct AdmissionRule {
    int64_t capacity = 1;
    int64_t perClient = 0;   // 0: the capacity
    int64_t perNetwork = 0;  // 0: the capacity
    int64_t reserve = 0;
    int64_t lightClient = 0;
    int64_t lightNetwork = 0;
    // A take past perClient is admitted, up to the capacity, when nothing at all is held: work
    // larger than any client's share runs alone rather than never.
    bool largeRunsAlone = false;
};

// The rule of a few slots of costly work: a client holds at most half of them and a network
// all but one, and a quarter stays for clients and networks holding none.
AdmissionRule SlotRule(int64_t slots);

// A capacity shared out by an AdmissionRule. Waiters are served as room comes back: those
// whose client holds least first (then whose network holds least), then those whose client and
// then network have the fewest waiting, in order of arrival among equals. So a client asking
// for its first slot never waits behind another's second, nor a newcomer behind a network's
// many queued requests that hold nothing yet.
class Admission {
    struct Waiter;

public:
    explicit Admission(AdmissionRule rule);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // A waiter's place among its client's waiters, and whether it may pass the client's share,
    // which can change while it waits.
    struct Turn {
        // Among waiters of the same holdings, a lower rank is served first (else the order of
        // arrival). An Admission's ranked waiters share one order: ranks of work begun earlier
        // are lower, so a client's older work finishes before its newer work takes the room.
        uint64_t rank = 0;
        // Asked again whenever room comes back or Reconsider is called, under the Admission's
        // lock (so it must take no lock that is held while calling into the Admission).
        std::function<bool()> pastShare;
    };

    // What one client holds of the capacity, given back when it ends. It may grow and shrink
    // (bytes as they are buffered and sent). Its Admission outlives it.
    class Holding {
    public:
        Holding() = default;
        Holding(Holding&& other) noexcept;
        Holding& operator=(Holding&& other) noexcept;
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        ~Holding() { Release(); }

        // Whether it is a holding of an Admission, even of nothing yet.
        explicit operator bool() const { return admission_ != nullptr; }
        int64_t Amount() const { return amount_; }
        // Takes `more` when the rule admits it now. With `pastShare` the client's and its
        // network's bounds do not count (work that must not wait on its own client's other
        // work), while the capacity and the reserve still do.
        bool TryGrow(int64_t more, bool pastShare = false);
        // Takes `more` whatever the rule says: bytes already held elsewhere (what the kernel
        // queued for the client), counted so that the client's next takes wait for them.
        void Charge(int64_t more);
        // Charges what it holds to `key` instead, when the rule admits it there now (as if it
        // had been given back first); else it stays as it was.
        bool TryMove(ClientKey key);
        // Waits, as a waiter of the Admission, until the rule admits `more`, in the place and
        // past the share as `turn` says, if given; the context's error when it ends first.
        Result<void> Grow(const Context& ctx, int64_t more, const Turn* turn = nullptr);
        void Shrink(int64_t less);
        // Gives back all it holds; it then holds nothing of nothing.
        void Release();

    private:
        friend class Admission;
        Holding(Admission* admission, ClientKey key, int64_t amount)
            : admission_(admission), key_(std::move(key)), amount_(amount) {}
        Admission* admission_ = nullptr;
        ClientKey key_;
        int64_t amount_ = 0;
    };

    // A holding of nothing yet, for `key`, to grow.
    Holding Open(ClientKey key) { return Holding(this, std::move(key), 0); }
    // `amount` for `key` when the rule admits it now.
    std::optional<Holding> TryEnter(ClientKey key, int64_t amount = 1);
    // Waits until the rule admits `amount` for `key`; the context's error when it ends first.
    Result<Holding> Enter(const Context& ctx, ClientKey key, int64_t amount = 1);
    // Enter for the client the context carries (ClientOf).
    Result<Holding> Enter(const Context& ctx, int64_t amount = 1) {
        return Enter(ctx, ClientOf(ctx), amount);
    }
    // Whether TryEnter would admit it now; takes nothing.
    bool Admits(const ClientKey& key, int64_t amount) const;

    const AdmissionRule& Rule() const { return rule_; }
    // Nobody can take anything now.
    bool Full() const;
    int64_t Held() const;
    // What the client of `key`, or its network, holds.
    int64_t HeldByClient(const ClientKey& key) const;
    int64_t HeldByNetwork(const ClientKey& key) const;
    size_t Waiting() const;
    // Admits the waiters that fit now: what a waiter's pastShare answers has changed.
    void Reconsider();

private:
    bool admits(const ClientKey& key, int64_t amount, bool pastShare = false) const;
    void take(const ClientKey& key, int64_t amount);
    void untake(const ClientKey& key, int64_t amount);
    // Gives back and admits the waiters that now fit; under mu_.
    void give(const ClientKey& key, int64_t amount);
    void serveWaiters();
    // Takes the waiter out of the queue and of its client's and network's counts.
    void unqueue(std::vector<Waiter*>::iterator it);
    Result<void> wait(const Context& ctx, const ClientKey& key, int64_t amount,
                      const Turn* turn = nullptr);
    int64_t heldBy(const std::unordered_map<std::string, int64_t>& map,
                   const std::string& name) const;

    const AdmissionRule rule_;
    mutable std::mutex mu_;
    int64_t held_ = 0;
    std::unordered_map<std::string, int64_t> byClient_;
    std::unordered_map<std::string, int64_t> byNetwork_;
    std::vector<Waiter*> waiters_;
    // How many waiters each client and network has.
    std::unordered_map<std::string, int64_t> waitingByClient_;
    std::unordered_map<std::string, int64_t> waitingByNetwork_;
    uint64_t arrivals_ = 0;
};

// The rule of one listener's connection places, `places` in all: a quarter is the reserve,
// a network holds at most a quarter of the rest and a client half of that; a client of up to
// six connections (a browser's to one host) from a network of up to eight is light.
AdmissionRule ConnectionRule(int places);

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

// Where a control group keeps one limit: the version 1 controller and its file, and the
// version 2 file.
struct CgroupFiles {
    std::string controller;
    std::string legacy;
    std::string unified;
};
// The smallest value of the limit on the way from the control group named in `cgroupFile` up
// to the root of its mount in `mountInfo` (as CgroupTaskLimit reads pids.max); nullopt where
// none is set. A version 1 value beyond any machine ("no limit") reads as a number too.
std::optional<int64_t> CgroupLimit(const CgroupFiles& files, const std::string& cgroupFile,
                                   const std::string& mountInfo, const std::string& root = "");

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
