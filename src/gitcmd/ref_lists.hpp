// Lists read from a repository's references (names, branch and tag rows), kept until its
// reference generation moves past the one they were read at, or 30 seconds pass for the writes
// that bypass the runner (a push straight into the bare directory).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    // Runs under the context it is given, perhaps on another thread after the caller has
    // returned: it owns what it reads.
    using Read = std::function<Result<Rows>(const Context&)>;

    RefLists(int max, std::chrono::seconds ttl) : lists_(max, ttl) {}

    // The list under `key` read at `generation` or later; otherwise `read` runs, which must
    // start after `generation` was taken. While one caller reads a list, the others asking for
    // the same key wait for it instead of starting the same git process again; when the list
    // only aged out (its generation is still current) every caller gets the old one while it
    // is read again in the background, so an expiry under load stalls no view, and a push is
    // still seen at once.
    Result<Shared> Get(const Context& ctx, const std::string& key, uint64_t generation, Read read) {
        auto entry = TRY(lists_.GetOrRefresh(
            ctx, key,
            [generation, read = std::move(read)](const Context& readCtx) -> Result<Entry> {
                return Entry{generation, std::make_shared<const Rows>(TRY(read(readCtx)))};
            },
            [&](const Entry& held) { return held.generation >= generation; }));
        return entry->rows;
    }

private:
    struct Entry {
        uint64_t generation = 0;
        Shared rows;
    };

    util::Cache<std::string, Entry> lists_;
};

}  // namespace vq::gitcmd
