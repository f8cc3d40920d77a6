#include "gitcmd/fetch.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "gitcmd/capture.hpp"
#include "gitcmd/internal.hpp"

namespace vq::gitcmd {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = int64_t(1) << 20;
constexpr int64_t GiB = int64_t(1) << 30;

// What pack-objects holds a object it sends, beside the objects' data: its entry, the hash
// tables that find it and the walk that reached it. A clone of a history of 310,000 objects
// held 180 MB with one thread, most of it for these.
constexpr int64_t kBytesPerObject = 512;
// What a fetch's gits hold whatever the repository: their code, git's caches at their
// least, the pipes.
constexpr int64_t kBaseBytes = 32 * MiB;
// The pack threads of one fetch: a clone reuses the deltas already on disk, and a second core
// only helps where deltas are searched anew, so a fetch takes no more than two of the cores
// and leaves the rest to the fetches beside it.
constexpr int kThreadsPerFetch = 2;
// An estimate stays this long before the repository's objects are counted again.
constexpr auto kEstimateLife = std::chrono::minutes(10);
// A measured peak counts this much above itself: a fetch of the same repository varies with
// what its client has.
constexpr int64_t kPeakMargin = 4;  // a quarter

struct Objects {
    int64_t count = 0;
    int64_t packBytes = 0;     // on disk, packs and loose objects together
    int64_t largestEntry = 0;  // the largest object stored in a pack, as stored
    int64_t largestLoose = 0;  // the largest loose object file
};

int64_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// The number of objects a pack's index names: the last entry of its fan-out table.
int64_t IndexedObjects(const std::string& idx) {
    std::ifstream in(idx, std::ios::binary);
    std::array<unsigned char, 8> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return 0;
    // Version 2 and later begin "\377tOc" and a version; version 1 begins with the table.
    const bool versioned = head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
    in.seekg((versioned ? 8 : 0) + 255 * 4);
    std::array<unsigned char, 4> last{};
    if (!in.read(reinterpret_cast<char*>(last.data()), last.size())) return 0;
    return (int64_t(last[0]) << 24) | (int64_t(last[1]) << 16) | (int64_t(last[2]) << 8) |
           int64_t(last[3]);
}

// The largest object a pack stores, as stored (compressed, or as a delta): the largest gap
// between the offsets its index (version 2) lists, the last ending at the pack's checksum. The
// whole pack when the index cannot tell: another version, or offsets past 2 GiB.
int64_t LargestEntry(const std::string& idx, int64_t count, int64_t packSize) {
    const int64_t indexSize = FileSize(idx);
    std::ifstream in(idx, std::ios::binary);
    std::array<unsigned char, 4> magic{};
    if (count <= 0 || !in.read(reinterpret_cast<char*>(magic.data()), magic.size()) ||
        magic != std::array<unsigned char, 4>{0xff, 't', 'O', 'c'}) {
        return packSize;
    }
    // Names, checksums and offsets of `count` objects, a table of the offsets past 2 GiB and
    // two checksums: the name's length is the one that makes the sizes add up.
    int64_t hash = 0;
    for (const int64_t h : {20, 32}) {
        const int64_t rest = indexSize - 8 - 1024 - count * (h + 8) - 2 * h;
        if (rest >= 0 && rest % 8 == 0 && rest / 8 <= count) {
            hash = h;
            break;
        }
    }
    if (hash == 0) return packSize;
    in.seekg(8 + 1024 + count * (hash + 4));
    std::vector<unsigned char> table(static_cast<size_t>(count) * 4);
    if (!in.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(table.size())))
        return packSize;
    std::vector<int64_t> offsets;
    offsets.reserve(static_cast<size_t>(count) + 1);
    for (size_t at = 0; at < table.size(); at += 4) {
        if ((table[at] & 0x80) != 0) return packSize;
        offsets.push_back((int64_t(table[at]) << 24) | (int64_t(table[at + 1]) << 16) |
                          (int64_t(table[at + 2]) << 8) | int64_t(table[at + 3]));
    }
    offsets.push_back(packSize - hash);
    std::sort(offsets.begin(), offsets.end());
    int64_t largest = 0;
    for (size_t i = 1; i < offsets.size(); ++i) {
        largest = std::max(largest, offsets[i] - offsets[i - 1]);
    }
    return largest;
}

// The repository's objects as its directory shows them, without starting git: the count from
// the packs' indexes and the loose objects' files. The loose objects of a repository that has
// never been packed may be many; past a bound they are counted no further.
Objects CountObjects(const std::string& path) {
    Objects found;
    const std::string objects = path + "/objects";
    if (DIR* packs = ::opendir((objects + "/pack").c_str())) {
        while (const dirent* entry = ::readdir(packs)) {
            const std::string name = entry->d_name;
            if (!name.ends_with(".idx")) continue;
            const std::string stem = objects + "/pack/" + name.substr(0, name.size() - 4);
            const int64_t count = IndexedObjects(stem + ".idx");
            found.count += count;
            const int64_t size = FileSize(stem + ".pack");
            found.packBytes += size;
            found.largestEntry =
                std::max(found.largestEntry, LargestEntry(stem + ".idx", count, size));
        }
        ::closedir(packs);
    }
    constexpr int64_t kMaxLoose = 200000;
    int64_t seen = 0;
    for (int fan = 0; fan < 256 && seen < kMaxLoose; ++fan) {
        const std::string dir = fmt::format("{}/{:02x}", objects, fan);
        DIR* loose = ::opendir(dir.c_str());
        if (loose == nullptr) continue;
        while (const dirent* entry = ::readdir(loose)) {
            if (entry->d_name[0] == '.' || ++seen > kMaxLoose) continue;
            const int64_t size = FileSize(dir + "/" + entry->d_name);
            ++found.count;
            found.packBytes += size;
            found.largestLoose = std::max(found.largestLoose, size);
        }
        ::closedir(loose);
    }
    return found;
}

// Bytes free to this process on the file system of `dir`, and its size.
std::pair<int64_t, int64_t> DiskSpace(const std::string& dir) {
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) return {0, 0};
    return {static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize),
            static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize)};
}

// A full disk fails sign-ins (the database writes a session) and pushes: spools stop short of
// the last 5% of the data directory's file system, and of its last GiB.
int64_t SpaceFloor(const std::string& dir) {
    return std::max(GiB, DiskSpace(dir).second / 20);
}

int Cores() {
    return UsableCores();
}

}  // namespace

int64_t DefaultFetchBudget() {
    const int64_t memory = MachineMemory();
    return std::max(memory / 4, std::min(memory / 2, GiB));
}

namespace {

AdmissionRule MemoryRule(int64_t budget) {
    // A client holds an eighth of the budget, or up to 1 GiB of it where that is more (two
    // clones of a large history), and a network twice that; the last quarter is kept for
    // clients and networks holding at most a client's share, so a newcomer's fetch finds room
    // whatever a few networks hold. A fetch larger than a client's share runs alone.
    const int64_t perClient = std::max(budget / 8, std::min(budget / 2, GiB));
    return {.capacity = budget,
            .perClient = perClient,
            .perNetwork = std::min(2 * perClient, budget * 3 / 4),
            .reserve = budget / 4,
            .lightClient = perClient,
            .lightNetwork = perClient,
            .largeRunsAlone = true};
}

AdmissionRule ThreadRule(int cores, int fetchShare) {
    // A client's fetches build on half the cores at most and a network's on all but one; a
    // quarter is kept for clients and networks running at most one fetch, so one address's
    // many fetches never leave another's clone waiting for a core.
    AdmissionRule rule = SlotRule(cores);
    rule.lightClient = fetchShare;
    rule.lightNetwork = fetchShare;
    return rule;
}

AdmissionRule SpoolRule(const std::string& dataDir, int64_t floor) {
    // Half of what is free above the floor at start, at least 1 GiB: the rest stays for the
    // repositories, releases and images. A client holds a quarter of it and a network half.
    const int64_t total = std::max(GiB, (DiskSpace(dataDir).first - floor) / 2);
    return {.capacity = total,
            .perClient = total / 4,
            .perNetwork = total / 2,
            .reserve = total / 4,
            .lightClient = total / 8,
            .lightNetwork = total / 4,
            .largeRunsAlone = true};
}

std::string Bytes(int64_t n) {
    return std::to_string(n);
}

}  // namespace

void PackRequest::Line(std::string_view payload) {
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    if (first_) {
        first_ = false;
        v2_ = payload.starts_with("command=");
        fetch_ = payload == "command=fetch";
    }
    if (payload.starts_with("want ") || (v2_ && payload.starts_with("want-ref "))) wants_ = true;
}

bool BuildsPack(std::string_view request) {
    PackRequest read;
    while (!request.empty()) {
        if (request.size() < 4) return true;
        const int length = PacketLength(request.substr(0, 4));
        if (length < 0 || length == 3 || static_cast<size_t>(std::max(length, 4)) > request.size())
            return true;
        if (length >= 4) read.Line(request.substr(4, static_cast<size_t>(length) - 4));
        request.remove_prefix(static_cast<size_t>(std::max(length, 4)));
    }
    return read.BuildsPack();
}

int64_t MachineMemory() {
    int64_t total = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        if (!line.starts_with("MemTotal:")) continue;
        auto fields = Fields(line);
        if (fields.size() >= 2) total = ParseInt64(fields[1]).value_or(0) * 1024;
        break;
    }
    if (total <= 0) total = 2 * GiB;
    const auto limit =
        CgroupLimit({"memory", "memory.limit_in_bytes", "memory.max"}, "/proc/self/cgroup",
                    "/proc/self/mountinfo");
    return limit && *limit > 0 ? std::min(total, *limit) : total;
}

FetchRoom::FetchRoom(std::string dataDir, int64_t budget)
    : dataDir_(std::move(dataDir)),
      cores_(Cores()),
      floor_(SpaceFloor(dataDir_)),
      memory_(MemoryRule(budget > 0 ? budget : DefaultFetchBudget())),
      threads_(ThreadRule(cores_, ThreadShare())),
      spools_(SpoolRule(dataDir_, floor_)) {}

FetchCost FetchRoom::Cost(const std::string& path) {
    const auto now = Clock::now();
    {
        std::lock_guard lock(mu_);
        auto it = known_.find(path);
        if (it != known_.end() && now - it->second.at < kEstimateLife) {
            FetchCost cost = it->second.worked;
            if (it->second.peak > 0) {
                cost.memory = it->second.peak + it->second.peak / kPeakMargin;
                cost.dataLimit = std::max(cost.dataLimit, cost.memory + 64 * MiB);
            }
            return cost;
        }
    }
    const Objects objects = CountObjects(path);
    // A blob below the big-file threshold is held whole in a thread's delta window, and again
    // as the source of a delta; above it, streamed. Loose objects and pack entries show their
    // size compressed.
    const int64_t big = std::min(bounds_.bigFileThreshold,
                                 4 * std::max(objects.largestLoose, objects.largestEntry));
    FetchCost cost;
    cost.memory = kBaseBytes + kBytesPerObject * objects.count + bounds_.deltaBaseCacheLimit +
                  bounds_.deltaCacheSize +
                  kThreadsPerFetch * (bounds_.windowMemory + 2 * big);
    cost.dataLimit = cost.memory + cost.memory / 4 + 64 * MiB;
    // A pack holds no object twice and reuses the deltas on disk: the objects on disk bound a
    // full clone's pack, with room for what git writes around it.
    cost.pack = objects.packBytes + objects.packBytes / 16 + MiB;
    std::lock_guard lock(mu_);
    Known& known = known_[path];
    known.worked = cost;
    known.at = now;
    known.peak = 0;
    return cost;
}

void FetchRoom::Measured(const std::string& path, int64_t peakBytes) {
    if (peakBytes <= 0) return;
    std::lock_guard lock(mu_);
    auto it = known_.find(path);
    if (it == known_.end()) return;
    it->second.peak = std::max(it->second.peak, peakBytes);
}

Result<void> FetchRoom::awaitDisk(const Context& ctx, int64_t bytes) const {
    // Disk frees itself without telling: looked at again every half second.
    while (DiskSpace(dataDir_).first - bytes < floor_) {
        AboutToBlock();
        if (ctx.WaitFor(std::chrono::milliseconds(500))) return Fail(ctx.Err());
    }
    return {};
}

int FetchRoom::ThreadShare() const {
    return std::min(kThreadsPerFetch, std::max(1, cores_ / 2));
}

std::vector<std::string> FetchRoom::GitEnv(int threads, bool oneBlob) const {
    std::vector<std::pair<std::string, std::string>> settings = {
        {"pack.threads", std::to_string(std::max(threads, 1))},
        {"pack.windowMemory", Bytes(bounds_.windowMemory)},
        {"core.bigFileThreshold", Bytes(bounds_.bigFileThreshold)},
        {"pack.deltaCacheSize", Bytes(bounds_.deltaCacheSize)},
        {"core.deltaBaseCacheLimit", Bytes(bounds_.deltaBaseCacheLimit)},
    };
    if (oneBlob) {
        settings.emplace_back("core.packedGitWindowSize", Bytes(bounds_.oneBlobPackWindow));
        settings.emplace_back("core.packedGitLimit", Bytes(bounds_.oneBlobPackLimit));
    }
    std::vector<std::string> env = {fmt::format("GIT_CONFIG_COUNT={}", settings.size())};
    for (size_t i = 0; i < settings.size(); ++i) {
        env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, settings[i].first));
        env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, settings[i].second));
    }
    return env;
}

Result<FetchRoom::Place> FetchRoom::enter(const Context& ctx, int64_t memory, int64_t dataLimit,
                                          int64_t spool, int threads) {
    const ClientKey client = ClientOf(ctx);
    Place place;
    TRY(awaitDisk(ctx, spool));
    place.spool = TRY(spools_.Enter(ctx, client, std::min(spool, spools_.Rule().capacity)));
    place.memory = TRY(memory_.Enter(ctx, client, std::min(memory, memory_.Rule().capacity)));
    // The pack threads of all running fetches stay within the cores.
    for (int n = ThreadShare(); threads == 0 && n > 1; --n) {
        if (auto taken = threads_.TryEnter(client, n)) {
            place.threads = std::move(*taken);
            threads = n;
        }
    }
    if (!place.threads) {
        threads = std::max(threads, 1);
        place.threads = TRY(threads_.Enter(ctx, client, threads));
    }
    place.dataLimit = dataLimit;
    place.gitEnv = GitEnv(threads);
    return place;
}

Result<FetchRoom::Place> FetchRoom::Enter(const Context& ctx, const std::string& path,
                                          int threads) {
    const FetchCost cost = Cost(path);
    return enter(ctx, cost.memory, cost.dataLimit, cost.pack, threads);
}

Result<FetchRoom::Place> FetchRoom::EnterBlob(const Context& ctx, int64_t size) {
    size = std::max<int64_t>(size, 0);
    // git streams a blob stored whole; one stored as a delta it rebuilds in memory, with a
    // few copies of it at once.
    const int64_t memory = kBaseBytes + size;
    auto place = TRY(enter(ctx, memory, memory + 3 * size + 64 * MiB, size, 1));
    place.gitEnv = GitEnv(1, true);
    return place;
}

Result<std::shared_ptr<const FetchRoom::Shared>> FetchRoom::SharedRun(const Context& ctx,
                                                                     const std::string& key,
                                                                     const proc::Command& command,
                                                                     const StartPlace& enter) {
    {
        // A reader that comes while another starts the run waits for it to start rather than
        // starting one of its own; if the starter gives up (its client left), the next starts.
        auto wake = ctx.OnCancel([this] {
            std::lock_guard lock(sharedMu_);
            started_.notify_all();
        });
        std::unique_lock lock(sharedMu_);
        for (;;) {
            std::erase_if(shared_, [](const auto& entry) { return entry.second.expired(); });
            if (auto found = shared_[key].lock()) return found;
            if (!starting_.contains(key)) break;
            if (ctx.Done()) return Fail(ctx.Err());
            AboutToBlock(lock);
            started_.wait(lock);
        }
        starting_.insert(key);
    }
    // However this ends, the readers waiting on it look again.
    struct Started {
        FetchRoom& room;
        const std::string& key;
        ~Started() {
            std::lock_guard lock(room.sharedMu_);
            room.starting_.erase(key);
            room.started_.notify_all();
        }
    } started{*this, key};
    Place place = TRY(enter(ctx));
    auto spool = TRY(NewSpool());
    spool->Charge(std::move(place.spool));
    auto shared = std::make_shared<Shared>();
    shared->spool_ = spool;
    // The run belongs to its readers, not to the request that started it.
    auto [runCtx, stop] = WithCancel(Context::Background());
    shared->stop_ = stop;
    proc::Command withBounds = command;
    if (withBounds.env) {
        withBounds.env->insert(withBounds.env->end(), place.gitEnv.begin(), place.gitEnv.end());
    }
    const int64_t dataLimit = place.dataLimit;
    auto held = std::make_shared<Place>(std::move(place));
    TRY(StartDetached([spool, held, runCtx = runCtx, withBounds, dataLimit] {
        auto result =
            proc::Run(runCtx, withBounds, {.maxDataBytes = dataLimit, .spool = spool.get()});
        held->GitEnded();
        spool->Finish(result.error);
    }));
    std::lock_guard lock(sharedMu_);
    shared_[key] = shared;
    return std::shared_ptr<const Shared>(shared);
}

Result<std::shared_ptr<proc::Spool>> FetchRoom::NewSpool() const {
    return proc::Spool::Create(dataDir_);
}

}  // namespace vq::gitcmd
