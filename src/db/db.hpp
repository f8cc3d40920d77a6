// The database handle: every statement of the web handlers is one of its methods, grouped by
// table family in the headers included here.
#pragma once

#include <memory>
#include <string>

#include "db/ci.hpp"
#include "db/issues.hpp"
#include "db/patches.hpp"
#include "db/registry.hpp"
#include "db/releases.hpp"
#include "db/repos.hpp"
#include "db/sqlite.hpp"
#include "db/users.hpp"

namespace vq::db {

class DB final : public Handle,
                 public UserQueries,
                 public RepoQueries,
                 public IssueQueries,
                 public PatchQueries,
                 public ReleaseQueries,
                 public RegistryQueries,
                 public CIQueries {
public:
    // Opens the file (creating it), applies the schema, brings an older file up to date and
    // removes expired sessions.
    static Result<std::unique_ptr<DB>> Open(const std::string& path);

private:
    DB() = default;
    // Adds the columns a file made by an earlier version lacks; `tables` is the schema's part
    // that makes the tables.
    Result<void> migrate(std::string_view tables);
    // Gives rows stored before a column existed what it must hold.
    Result<void> settleRows();
    Result<bool> hasColumn(std::string_view table, std::string_view column);
    // Gives ci_steps its log_size column, before the log, filled from every stored log once.
    Result<void> addStepLogSizes(std::string_view tables);
};

inline Result<std::unique_ptr<DB>> Open(const std::string& path) {
    return DB::Open(path);
}

// The handle a family's method runs its statements on.
template <class Family>
DB& Self(Family* family) {
    return static_cast<DB&>(*family);
}

// The current time in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ: fixed width, so texts compare as times.
std::string NowISO();
// The same form for a given time (milliseconds since the Unix epoch).
std::string FormatISO(int64_t unixMillis);

}  // namespace vq::db
