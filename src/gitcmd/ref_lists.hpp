// Lists read from a repository's references (names, branch and tag rows), kept until its
// reference generation moves past the one they were read at, or 30 seconds pass for the writes
// that bypass the runner (a push straight into the bare directory).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "util/cache.hpp"

namespace vq::gitcmd {

template <class Row>
class RefLists {
public:
    using Rows = std::vector<Row>;
    // Shared by every caller, never changed: a long list is not copied for each view.
    using Shared = std::shared_ptr<const Rows>;
    using Read = std::function<Result<Rows>()>;

    RefLists(int max, std::chrono::seconds ttl) : lists_(max, ttl) {}

    // The list under `key` read at `generation` or later; otherwise `read` runs, which must
    // start after `generation` was taken. While one caller reads a list, the others asking for
    // the same key wait for it instead of starting the same git process again.
    Result<Shared> Get(const Context& ctx, const std::string& key, uint64_t generation,
                       const Read& read) {
        Shared hit;
        {
            std::unique_lock guard(mu_);
            for (;;) {
                if ((hit = current(key, generation)) || !reading_.contains(key)) break;
                if (ctx.Done()) return Fail(ctx.Err());
                // Polled, so a waiter whose client has left stops without a wake-up of its own.
                reading_cv_.wait_for(guard, std::chrono::milliseconds(50));
            }
            if (!hit) reading_.insert(key);
        }
        if (hit) return hit;
        Done done{*this, key};
        Shared rows = std::make_shared<const Rows>(TRY(read()));
        lists_.Set(key, {generation, rows});
        return rows;
    }

private:
    struct Entry {
        uint64_t generation = 0;
        Shared rows;
    };

    // Ends a read however it ends, so its waiters never wait for good.
    struct Done {
        RefLists& lists;
        const std::string& key;
        ~Done() {
            {
                std::lock_guard guard(lists.mu_);
                lists.reading_.erase(key);
            }
            lists.reading_cv_.notify_all();
        }
    };

    Shared current(const std::string& key, uint64_t generation) {
        auto entry = lists_.Get(key);
        if (!entry || entry->generation < generation) return nullptr;
        return entry->rows;
    }

    util::Cache<std::string, Entry> lists_;
    std::mutex mu_;
    std::condition_variable reading_cv_;
    std::set<std::string> reading_;
};

}  // namespace vq::gitcmd
