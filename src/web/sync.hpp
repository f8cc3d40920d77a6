// What start-up runs once besides the servers: the database made to agree with the
// repositories on disk, and the hourly cleanup of sessions and abandoned sign-ups.
#pragma once

#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"

namespace vq::web {

// Why the server cannot serve a repository of the name, or empty when it can.
using UnservableName = std::function<std::string_view(std::string_view name)>;

// Repairs the repositories on disk, registers those the database lacks and logs rows whose
// directory is gone (they are kept). A directory whose name cannot be served is left
// unregistered, with a log line saying why. Then every repository's HEAD and row name the same
// default branch, one that exists where either does. Any error ends start-up.
Result<void> SyncRepos(const Context& shutdown, const config::Config& cfg, db::DB& db,
                       gitcmd::Git& git, const UnservableName& unservable);

// One pass of the hourly cleanup, at the time `nowUnixMillis`: expired sessions, abandoned
// sign-ups and the git locks a killed git left long ago.
void cleanupTick(const Context& shutdown, db::DB& db, gitcmd::Git& git, int64_t nowUnixMillis);

// Starts the thread that runs cleanupTick every `period` until `shutdown` ends (the first tick
// one period after start).
void StartSessionCleanup(const Context& shutdown, db::DB& db, gitcmd::Git& git,
                         std::chrono::steady_clock::duration period = std::chrono::hours(1));

}  // namespace vq::web
