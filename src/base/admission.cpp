/*
 * Shares a capacity out among clients and their networks, and derives from the process's limits
 * how many connections there may be. A take normally asks admits() and books with take() under one
 * hold of mu_, so that no other thread gets in between; Charge books without asking. Room given
 * back goes through give(), which at once offers it to the waiters. A waiting thread queues a
 * Waiter from its own stack, and the thread that runs serveWaiters() books the room for it before
 * waking it. Separately, ReadProcessLimits gathers the limits that ConnectionPlaces turns into a
 * count of places.
 */
#include "base/admission.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace vq {

namespace {

// A git command, or the first requests of a page.
constexpr int kFew = 4;
// The connections a browser opens to one host at once.
constexpr int kBrowser = 6;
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

// A file that is missing, unreadable or empty counts as no limit, so the walk up the hierarchy
// simply passes over it.
std::optional<int64_t> ReadLimit(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    if (!(in >> value)) return std::nullopt;
    return ParseInt64(value);  // "max" is no limit
}

// The smallest value of the limit file `name` from `dir` up to the mount point of its
// hierarchy.
std::optional<int64_t> SmallestOnTheWayUp(const std::string& root, const CgroupMount& mount,
                                          std::string path, const std::string& name) {
    // The path is relative to the hierarchy, while the mount may show only a part of it. With root
    // "/docker/abc" mounted at "/sys/fs/cgroup", the path "/docker/abc/app" becomes "/app" and is
    // read under "/sys/fs/cgroup/app".
    if (mount.root != "/" && path.starts_with(mount.root)) path.erase(0, mount.root.size());
    std::string dir = CleanPath(mount.point + "/" + path);
    std::optional<int64_t> smallest;
    // Bounded by the path's length: each step drops one element.
    for (;;) {
        if (auto limit = ReadLimit(root + dir + "/" + name)) {
            smallest = std::min(smallest.value_or(*limit), *limit);
        }
        // Tested after the read, so the mount point's own limit counts as well: for "/a/b" below
        // the mount point, the files of b, a and the mount point are read. An ancestor's limit
        // binds all groups below it, hence the smallest.
        if (dir.size() <= mount.point.size() || dir == "/") break;
        dir = CleanPath(dir + "/..");
    }
    return smallest;
}

// Whether the comma-separated `list` names `item`.
bool Lists(std::string_view list, std::string_view item) {
    // Whole elements are compared, so "cpu" is not found in "cpuacct,pids". For the last element
    // comma is npos, and substr then takes all that is left.
    while (!list.empty()) {
        auto comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// An absent `a` means no limit so far, so `b` stands alone.
int64_t Smaller(std::optional<int64_t> a, int64_t b) {
    return a ? std::min(*a, b) : b;
}

}  // namespace

// Lives on the stack of the thread inside wait(), and waiters_ holds a bare pointer to it, so it
// must be out of the queue before wait() returns. Once queued, its fields are read and written
// under mu_ only.
struct Admission::Waiter {
    Waiter(const ClientKey& key, int64_t amount, const Turn* turn)
        : key(key), amount(amount), turn(turn) {}
    bool PastShare() const { return turn != nullptr && turn->pastShare && turn->pastShare(); }
    const ClientKey& key;
    int64_t amount;
    const Turn* turn;
    uint64_t arrival = 0;
    bool admitted = false;
    std::condition_variable cv;
};

// The server's own work has a client name but no network, so admits() holds it to the client
// bounds and skips the network ones.
ClientKey ClientOf(const Context& ctx) {
    if (const ClientKey* key = ctx.Client()) return *key;
    return {"server", ""};
}

// Eight slots give a client 4, a network 7 and a reserve of 2: once 6 are held, only a client and
// network that hold nothing yet get one. A single slot leaves no reserve, and the lower bounds of
// 1 keep perClient and perNetwork from becoming 0, which would mean unbounded.
AdmissionRule SlotRule(int64_t slots) {
    slots = std::max<int64_t>(1, slots);
    return {.capacity = slots,
            .perClient = std::max<int64_t>(1, slots / 2),
            .perNetwork = std::max<int64_t>(1, slots - 1),
            .reserve = slots / 4,
            .lightClient = 1,
            .lightNetwork = 1};
}

// With 1000 places the reserve is 250, a network may hold 187 and a client 93. With 16, the floor
// of four lifts both bounds to 4, and the client bound then bites before lightClient does.
AdmissionRule ConnectionRule(int places) {
    const int64_t capacity = std::max(1, places);
    const int64_t reserve = capacity / 4;
    const int64_t perNetwork = std::max<int64_t>(kFew, (capacity - reserve) / 4);
    return {.capacity = capacity,
            .perClient = std::max<int64_t>(kFew, perNetwork / 2),
            .perNetwork = perNetwork,
            .reserve = reserve,
            .lightClient = kBrowser,
            .lightNetwork = kBrowser + 2};
}

Admission::Admission(AdmissionRule rule) : rule_(rule) {}

// The source is left with no Admission and no amount, so its destructor gives nothing back and the
// amount is returned once.
Admission::Holding::Holding(Holding&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)),
      key_(std::move(other.key_)),
      amount_(std::exchange(other.amount_, 0)) {}

Admission::Holding& Admission::Holding::operator=(Holding&& other) noexcept {
    if (this != &other) {
        // What this holding had goes back first, which may admit waiters. On self-assignment that
        // would throw away the very amount to be kept, hence the test above.
        Release();
        admission_ = std::exchange(other.admission_, nullptr);
        key_ = std::move(other.key_);
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

bool Admission::Holding::TryGrow(int64_t more, bool pastShare) {
    if (admission_ == nullptr) return false;
    if (more <= 0) return true;
    std::lock_guard lock(admission_->mu_);
    // Waiters are not looked at: a take that fits now goes ahead of those queued.
    if (!admission_->admits(key_, more, pastShare)) return false;
    admission_->take(key_, more);
    amount_ += more;
    return true;
}

void Admission::Holding::Charge(int64_t more) {
    if (admission_ == nullptr || more <= 0) return;
    std::lock_guard lock(admission_->mu_);
    // May carry held_ past the capacity; admits() then refuses any further positive take until
    // enough has come back.
    admission_->take(key_, more);
    amount_ += more;
}

bool Admission::Holding::TryMove(ClientKey key) {
    if (admission_ == nullptr) return false;
    std::lock_guard lock(admission_->mu_);
    // untake() and not give(): give() would serve the waiters at once, and they could take the
    // room that a refused move needs to restore the old booking. The lock is kept throughout, so
    // no other thread sees the gap. A holding of nothing moves without a check, as admits() lets
    // an amount of 0 through.
    admission_->untake(key_, amount_);
    if (!admission_->admits(key, amount_)) {
        admission_->take(key_, amount_);
        return false;
    }
    admission_->take(key, amount_);
    key_ = std::move(key);
    // What the old key's client and network held less may let a waiter of theirs in.
    admission_->serveWaiters();
    return true;
}

Result<void> Admission::Holding::Grow(const Context& ctx, int64_t more, const Turn* turn) {
    if (admission_ == nullptr) return Fail("admission: growing an empty holding");
    if (more <= 0) return {};
    TRY(admission_->wait(ctx, key_, more, turn));
    // wait() has already booked `more` and released the lock, so this update is not guarded by
    // mu_: one Holding must not be used by two threads at once.
    amount_ += more;
    return {};
}

void Admission::Holding::Shrink(int64_t less) {
    // Cut to what is held, so a holding cannot give back another's share. Shrinking to nothing
    // keeps it tied to its Admission, able to grow again; Release unties it.
    less = std::min(less, amount_);
    if (admission_ == nullptr || less <= 0) return;
    std::lock_guard lock(admission_->mu_);
    admission_->give(key_, less);
    amount_ -= less;
}

void Admission::Holding::Release() {
    if (admission_ != nullptr && amount_ > 0) {
        std::lock_guard lock(admission_->mu_);
        admission_->give(key_, amount_);
    }
    amount_ = 0;
    // Makes a second Release, such as the destructor's, do nothing.
    admission_ = nullptr;
}

std::optional<Admission::Holding> Admission::TryEnter(ClientKey key, int64_t amount) {
    // A negative amount counts as 0, which is admitted even when the capacity is full.
    amount = std::max<int64_t>(0, amount);
    {
        std::lock_guard lock(mu_);
        if (!admits(key, amount)) return std::nullopt;
        take(key, amount);
    }
    return Holding(this, std::move(key), amount);
}

Result<Admission::Holding> Admission::Enter(const Context& ctx, ClientKey key, int64_t amount) {
    amount = std::max<int64_t>(0, amount);
    // The queued Waiter refers to this function's own `key`, which is why it is moved from only
    // after the wait is over.
    TRY(wait(ctx, key, amount));
    return Holding(this, std::move(key), amount);
}

bool Admission::Admits(const ClientKey& key, int64_t amount) const {
    if (amount <= 0) return true;
    std::lock_guard lock(mu_);
    return admits(key, amount);
}

bool Admission::Full() const {
    std::lock_guard lock(mu_);
    // At or above, because Charge can take held_ beyond the capacity.
    return held_ >= rule_.capacity;
}

int64_t Admission::Held() const {
    std::lock_guard lock(mu_);
    return held_;
}

int64_t Admission::HeldByClient(const ClientKey& key) const {
    std::lock_guard lock(mu_);
    return heldBy(byClient_, key.client);
}

int64_t Admission::HeldByNetwork(const ClientKey& key) const {
    std::lock_guard lock(mu_);
    return heldBy(byNetwork_, key.network);
}

size_t Admission::Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

void Admission::Reconsider() {
    std::lock_guard lock(mu_);
    serveWaiters();
}

int64_t Admission::heldBy(const std::unordered_map<std::string, int64_t>& map,
                          const std::string& name) const {
    // take() books nothing under an empty name, and untake() erases entries that reach 0, so a
    // missing entry means nothing held. Also used on the maps that count waiters.
    if (name.empty()) return 0;
    auto it = map.find(name);
    return it == map.end() ? 0 : it->second;
}

bool Admission::admits(const ClientKey& key, int64_t amount, bool pastShare) const {
    if (amount <= 0) return true;
    // Work larger than a client's share skips the bounds and the reserve below, but needs an empty
    // house: with perClient 10 and capacity 40, a take of 15 passes only while held_ is 0.
    if (rule_.largeRunsAlone && rule_.perClient > 0 && amount > rule_.perClient) {
        return held_ == 0 && amount <= rule_.capacity;
    }
    if (held_ + amount > rule_.capacity) return false;
    if (key.client.empty()) return held_ + amount <= rule_.capacity - rule_.reserve;
    // Both sums include the take being asked for, so the bounds are on what would be held
    // afterwards.
    const int64_t client = heldBy(byClient_, key.client) + amount;
    const int64_t network = heldBy(byNetwork_, key.network) + amount;
    const bool hasNetwork = !key.network.empty();
    if (!pastShare && rule_.perClient > 0 && client > rule_.perClient) return false;
    if (!pastShare && hasNetwork && rule_.perNetwork > 0 && network > rule_.perNetwork)
        return false;
    // Under ConnectionRule(1000) this passes up to 750 held. The 751st place goes only to a client
    // then holding at most 6, whose network holds at most 8; pastShare does not lift this.
    if (held_ + amount <= rule_.capacity - rule_.reserve) return true;
    return client <= rule_.lightClient && (!hasNetwork || network <= rule_.lightNetwork);
}

void Admission::take(const ClientKey& key, int64_t amount) {
    if (amount <= 0) return;
    held_ += amount;
    if (!key.client.empty()) byClient_[key.client] += amount;
    if (!key.network.empty()) byNetwork_[key.network] += amount;
}

void Admission::give(const ClientKey& key, int64_t amount) {
    untake(key, amount);
    serveWaiters();
}

void Admission::untake(const ClientKey& key, int64_t amount) {
    if (amount <= 0) return;
    held_ -= amount;
    // An empty name finds no entry, since take() adds none. Erasing at 0 keeps the maps to those
    // who hold something now, instead of growing with every address seen.
    if (auto it = byClient_.find(key.client);
        it != byClient_.end() && (it->second -= amount) <= 0) {
        byClient_.erase(it);
    }
    if (auto it = byNetwork_.find(key.network);
        it != byNetwork_.end() && (it->second -= amount) <= 0) {
        byNetwork_.erase(it);
    }
}

// Must undo what wait() counted when it queued the waiter. The erase invalidates iterators into
// waiters_, so callers may not go on with theirs.
void Admission::unqueue(std::vector<Waiter*>::iterator it) {
    const ClientKey& key = (*it)->key;
    for (auto [map, name] : {std::pair{&waitingByClient_, &key.client},
                             std::pair{&waitingByNetwork_, &key.network}}) {
        if (auto found = map->find(*name); found != map->end() && --found->second <= 0) {
            map->erase(found);
        }
    }
    waiters_.erase(it);
}

void Admission::serveWaiters() {
    // Bounded by the waiters: each round admits one or ends.
    while (!waiters_.empty()) {
        // Least held first; among equals, the client and then the network with the fewest
        // waiting, so that a newcomer is not queued behind a flood of many addresses that each
        // hold nothing yet; then in order of arrival.
        auto best = waiters_.end();
        // Compared from left to right, smaller first: a client holding nothing goes before one
        // holding a slot, even if it arrived later.
        std::tuple<int64_t, int64_t, int64_t, int64_t, uint64_t> bestOrder;
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            const Waiter& w = **it;
            // One that does not fit is passed over and does not block the rest, so a small take
            // may overtake a large one that waits for more room.
            if (!admits(w.key, w.amount, w.PastShare())) continue;
            const auto order = std::tuple(
                heldBy(byClient_, w.key.client), heldBy(byNetwork_, w.key.network),
                heldBy(waitingByClient_, w.key.client), heldBy(waitingByNetwork_, w.key.network),
                w.arrival);
            // On a full tie, as between equal ranks, the one queued earlier stays the choice.
            if (best != waiters_.end() && order >= bestOrder) continue;
            best = it;
            bestOrder = order;
        }
        if (best == waiters_.end()) return;
        // Taken before unqueue(), which makes `best` invalid. The Waiter itself stays alive: its
        // thread needs mu_, held here, before it can leave wait().
        Waiter& w = **best;
        unqueue(best);
        take(w.key, w.amount);
        w.admitted = true;
        w.cv.notify_one();
    }
}

Result<void> Admission::wait(const Context& ctx, const ClientKey& key, int64_t amount,
                             const Turn* turn) {
    Waiter waiter(key, amount, turn);
    // Registered before the lock is taken: an already ended context runs it at once.
    auto wake = ctx.OnCancel([this, &waiter] {
        std::lock_guard lock(mu_);
        waiter.cv.notify_one();
    });
    std::unique_lock lock(mu_);
    // Asked before the context is looked at, so even an ended context gets room that is free now.
    if (admits(key, amount, waiter.PastShare())) {
        take(key, amount);
        return {};
    }
    if (ctx.Done()) return Fail(ctx.Err());
    // A rank of 0 means none given, and the counter then supplies the place.
    waiter.arrival = turn != nullptr && turn->rank != 0 ? turn->rank : arrivals_++;
    waiters_.push_back(&waiter);
    if (!key.client.empty()) ++waitingByClient_[key.client];
    if (!key.network.empty()) ++waitingByNetwork_[key.network];
    AboutToBlock(lock);
    waiter.cv.wait(lock, [&] { return waiter.admitted || ctx.Done(); });
    // Comes before the context's error: the room is already booked for this waiter, and an error
    // would leave it booked with no Holding to return it.
    if (waiter.admitted) return {};
    // Not admitted means still queued, as serveWaiters() does both under the same lock, so find()
    // does hit.
    unqueue(std::find(waiters_.begin(), waiters_.end(), &waiter));
    lock.unlock();
    return Fail(ctx.Err());
}

// First finds where the hierarchies are mounted, then walks up from the process's group in them.
// Where both a version 1 and a version 2 group have a limit, the smaller counts.
std::optional<int64_t> CgroupLimit(const CgroupFiles& files, const std::string& cgroupFile,
                                   const std::string& mountInfo, const std::string& root) {
    std::optional<CgroupMount> unified, legacy;
    std::ifstream mounts(root + mountInfo);
    for (std::string line; std::getline(mounts, line);) {
        auto fields = SplitFields(line);
        // A varying number of optional fields comes before the "-", so the type and options are
        // counted from it. In "36 25 0:31 / /sys/fs/cgroup/pids rw shared:9 - cgroup cgroup
        // rw,pids", dash[1] is "cgroup" and dash[3] is "rw,pids", while root and mount point are
        // fields 3 and 4. The size tests below keep these indexes in range.
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash == fields.end() || fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        CgroupMount mount{fields[3], fields[4]};
        if (type == "cgroup2") {
            unified = mount;
        } else if (type == "cgroup" && Lists(dash[3], files.controller)) {
            legacy = mount;
        }
    }
    std::optional<int64_t> smallest;
    std::ifstream groups(root + cgroupFile);
    for (std::string line; std::getline(groups, line);) {
        // "hierarchy:controllers:path"; the path may hold colons of its own.
        auto first = line.find(':');
        // Without a first colon, first + 1 wraps round to 0 and this search finds none either; the
        // next line then skips the entry.
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::optional<int64_t> limit;
        // Version 2 has the form "0::/path"; a version 1 line names its controllers, as in
        // "8:pids:/path".
        if (id == "0" && controllers.empty() && unified) {
            limit = SmallestOnTheWayUp(root, *unified, path, files.unified);
        } else if (legacy && Lists(controllers, files.controller)) {
            limit = SmallestOnTheWayUp(root, *legacy, path, files.legacy);
        }
        if (limit) smallest = Smaller(smallest, *limit);
    }
    return smallest;
}

std::optional<int64_t> CgroupTaskLimit(const std::string& cgroupFile, const std::string& mountInfo,
                                       const std::string& root) {
    return CgroupLimit({"pids", "pids.max", "pids.max"}, cgroupFile, mountInfo, root);
}

ProcessLimits ReadProcessLimits() {
    ProcessLimits limits;
    rlimit limit{};
    // "Unlimited" must be left out, as RLIM_INFINITY cast to int64_t would become -1 and pass for
    // the smallest limit.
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
            // With 8 GiB of address space and stacks of 8 MiB, half of it holds 512 threads. The
            // test above avoids dividing by 0.
            limits.tasks = Smaller(limits.tasks, static_cast<int64_t>(limit.rlim_cur / 2 / stack));
        }
    }
    // Can lower the limit found but not raise it.
    if (const int64_t test = TestTaskLimit(); test > 0) limits.tasks = Smaller(limits.tasks, test);
    return limits;
}

int ConnectionPlaces(const ProcessLimits& limits) {
    // A quarter of the descriptors, at least 64, stay for the files, database and git pipes
    // that requests open: a full house of connections must not fail them.
    const int64_t fds = std::min<int64_t>(limits.descriptors.value_or(1 << 16), 1 << 20);
    // 1024 descriptors keep 256 back and leave 768 for connections; with 128, the floor of 64
    // leaves 64.
    const int64_t byDescriptors = fds - std::max<int64_t>(64, fds / 4);
    // A quarter of the tasks, at least 32, stay for git and its helpers, CI runs and the
    // server's own threads.
    const int64_t tasks = std::min(limits.tasks.value_or(kMaxTasks), kMaxTasks);
    const int64_t byTasks = tasks - std::max<int64_t>(32, tasks / 4);
    // Very small limits make a budget negative, as 32 descriptors give -32, so at least 16 places
    // are handed out regardless. The caps above keep the result within an int.
    return static_cast<int>(std::max<int64_t>(16, std::min(byDescriptors, byTasks)));
}

int SSHPlaces(int places) {
    // 100 places give 25. Below 32 the floor of 8 exceeds a quarter, so 20 places still give 8;
    // below 16 the half takes over, and 10 give 5, which leaves the other listeners their part.
    return std::min(places / 2, std::max(8, places / 4));
}

}  // namespace vq
