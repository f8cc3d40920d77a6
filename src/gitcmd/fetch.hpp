// What fetches and large downloads cost the server, and the rule that lets them run. While a
// fetch's git builds its pack it holds memory (pack-objects keeps every object it sends in
// view) and cores; the pack then waits in a spool on disk while its client reads it at its own
// pace. Memory and cores are taken only while git runs; the spool's disk until the client has
// read it or left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "proc/process.hpp"
#include "proc/spool.hpp"

namespace vq::gitcmd {

// Follows a fetch request's pkt-lines and tells whether git answers it with a pack: a version
// 2 "command=fetch" with a "want" or "want-ref" line, or a version 0 request with a "want"
// line. Reference listings ("ls-refs", "object-info") and a fetch without wants are answered
// from the references alone. The one rule of both transports.
class PackRequest {
public:
    // The payload of the request's next data line (without its length digits).
    void Line(std::string_view payload);
    bool BuildsPack() const { return wants_ && (!v2_ || fetch_); }

private:
    bool first_ = true;
    bool v2_ = false;
    bool fetch_ = false;
    bool wants_ = false;
};

// Whether git answers the whole request with a pack; a request whose pkt-lines do not parse
// counts as one that does.
bool BuildsPack(std::string_view request);

// The memory of the machine: its total, or its control group's limit where that is less.
int64_t MachineMemory();

// The memory the gits of fetches and spooled downloads may hold together: a quarter of the
// machine's, so that the server, its pages and the rest of the machine keep the other three;
// on a small machine up to half, and at least the 1 GiB that two clones of a history of
// 310,000 objects from two networks take at once (each some 390 MiB as estimated, 260 MB
// measured).
int64_t DefaultFetchBudget();

// What one fetch of a repository is charged.
struct FetchCost {
    int64_t memory = 0;     // of the memory budget
    int64_t dataLimit = 0;  // each of its gits' data limit
    int64_t pack = 0;       // the most its pack comes to: the spool's first charge
};

// The bounds the runner sets on every fetch's git, and what an estimate counts for them.
struct PackBounds {
    // pack-objects' delta window holds at most this much a thread; blobs from this size on
    // are written as they are, streamed, never held whole to find deltas for.
    int64_t windowMemory = int64_t(64) << 20;
    int64_t bigFileThreshold = int64_t(32) << 20;
    int64_t deltaCacheSize = int64_t(32) << 20;
    int64_t deltaBaseCacheLimit = int64_t(48) << 20;
    // A git writing out one blob maps its pack in windows of this size, at most
    // oneBlobPackLimit at once. git's own defaults map the whole pack, and every page read
    // stays resident: a 200 MB packed blob cost its git 200 MB, now about 70. Fetches keep the
    // defaults: reusing a pack's deltas reads all over it, and small windows made a clone's
    // pack-objects three times slower.
    int64_t oneBlobPackWindow = int64_t(16) << 20;
    int64_t oneBlobPackLimit = int64_t(64) << 20;
};

class FetchRoom {
public:
    // `dataDir` holds the spools. `budget` above 0 replaces the one worked out from the
    // machine's memory, as a test build's VQ_FETCH_BUDGET does.
    FetchRoom(std::string dataDir, int64_t budget = 0);
    FetchRoom(const FetchRoom&) = delete;
    FetchRoom& operator=(const FetchRoom&) = delete;

    // What a fetch holds while its git runs, and its spool's room until its answer is read.
    struct Place {
        Admission::Holding memory;
        Admission::Holding threads;
        Admission::Holding spool;
        int64_t dataLimit = 0;
        // git's settings that keep it within its charge (GitEnv).
        std::vector<std::string> gitEnv;
        // Gives back what only a running git needs, keeping the spool's room.
        void GitEnded() {
            memory.Release();
            threads.Release();
        }
    };

    // The charge of a fetch of the repository at `path`: the peak measured on its recent
    // fetches, or one worked out from its objects.
    FetchCost Cost(const std::string& path);
    // The resident peak of a fetch's gits, for the next estimate.
    void Measured(const std::string& path, int64_t peakBytes);
    // Waits until the fetch can be charged, holding nothing meanwhile: its spool's room, its
    // memory (alone when its estimate passes a client's share) and its pack threads: as many
    // as are free up to a fetch's share, or exactly `threads` where its git already runs with
    // that many.
    Result<Place> Enter(const Context& ctx, const std::string& path, int threads = 0);
    // The pack threads a fetch takes at most: two, or one where there are fewer than four
    // cores.
    int ThreadShare() const;
    // git's settings for a fetch with `threads` pack threads, as environment entries to go
    // after the runner's own (which set no configuration), so the pack-objects that upload-pack
    // starts has them too.
    // With `oneBlob`, for a git that writes out a single blob: it maps the pack in small
    // windows, as it reads it once from start to end.
    std::vector<std::string> GitEnv(int threads, bool oneBlob = false) const;
    // The same for a download of a blob of `size` bytes, whose git holds about that much.
    Result<Place> EnterBlob(const Context& ctx, int64_t size);
    // A spool of a client's: the room is that of Enter's place.
    Result<std::shared_ptr<proc::Spool>> NewSpool() const;

    // A git whose output goes to a spool that every reader of `key` shares while any reads
    // it: the first starts `command` within `place` on a thread of its own, the others join
    // its spool. git ends when it has written all, or when the last reader has gone.
    class Shared {
    public:
        ~Shared() { stop_(); }
        proc::Spool& Spool() const { return *spool_; }

    private:
        friend class FetchRoom;
        std::shared_ptr<proc::Spool> spool_;
        CancelFunc stop_;
    };
    using StartPlace = std::function<Result<Place>(const Context&)>;
    Result<std::shared_ptr<const Shared>> SharedRun(const Context& ctx, const std::string& key,
                                                    const proc::Command& command,
                                                    const StartPlace& enter);

    Admission& Memory() { return memory_; }
    Admission& Threads() { return threads_; }
    Admission& Spools() { return spools_; }
    int64_t FreeSpaceFloor() const { return floor_; }
    const PackBounds& Bounds() const { return bounds_; }

private:
    Result<Place> enter(const Context& ctx, int64_t memory, int64_t dataLimit, int64_t spool,
                        int threads);
    Result<void> awaitDisk(const Context& ctx, int64_t bytes) const;

    const std::string dataDir_;
    const PackBounds bounds_;
    const int cores_;
    const int64_t floor_;
    Admission memory_;
    Admission threads_;
    Admission spools_;
    struct Known {
        FetchCost worked;
        std::chrono::steady_clock::time_point at;
        int64_t peak = 0;
    };
    std::mutex mu_;
    std::map<std::string, Known> known_;
    std::mutex sharedMu_;
    std::condition_variable started_;
    std::map<std::string, std::weak_ptr<const Shared>> shared_;
    std::set<std::string> starting_;
};

}  // namespace vq::gitcmd
