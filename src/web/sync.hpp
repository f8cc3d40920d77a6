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
// unregistered, with a log line saying why; one without branches is registered with the branch
// its HEAD names. Then every repository with branches has HEAD and row naming the same one of
// them; HEAD of a repository without branches is left as it is. Any error ends start-up.
Result<void> SyncRepos(const Context& shutdown, const config::Config& cfg, db::DB& db,
                       gitcmd::Git& git, const UnservableName& unservable);

// After a push (HTTP or SSH, whatever git's verdict, with the command list the client sent
// as gitcmd::CapWriter kept it), while the push still holds the repository's directory: when
// the push gave the repository its first branches, HEAD and the row name one of them. The row
// takes the branch HEAD names when it was pushed; else HEAD takes the row's when it was pushed;
// else both take the first pushed by name. Settled under the repository's lock, and logged.
void SettleFirstPush(const Context& ctx, db::DB& db, gitcmd::Git& git, int64_t repoID,
                     std::string_view captured);

// One pass of the hourly cleanup, at the time `nowUnixMillis`: expired sessions, abandoned
// sign-ups and the git locks a killed git left long ago.
void cleanupTick(const Context& shutdown, db::DB& db, gitcmd::Git& git, int64_t nowUnixMillis);

// Starts the thread that runs cleanupTick every `period` until `shutdown` ends (the first tick
// one period after start).
void StartSessionCleanup(const Context& shutdown, db::DB& db, gitcmd::Git& git,
                         std::chrono::steady_clock::duration period = std::chrono::hours(1));

// Starts the thread that removes the git locks start-up found too young, each once it is old
// enough, until none is left or `shutdown` ends.
void StartStartupLockSweep(const Context& shutdown, gitcmd::Git& git);

}  // namespace vq::web
