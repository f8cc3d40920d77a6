// The CI runner: one per process, built at start-up and held by the web server and the SSH
// server. Both git transports hand it the start of every successful push.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ci/push.hpp"

namespace vq::config {
struct Config;
}
namespace vq::db {
class DB;
}

namespace vq::ci {

class Runner {
public:
    Runner(const config::Config& cfg, db::DB& db) : cfg_(cfg), db_(db) {}
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Reads the reference updates from the captured start of a push. Runs on a thread of its
    // own that nobody waits for, and reports nothing to its caller.
    void TriggerForPush(const Context& ctx, const std::string& repoName, std::string_view captured);

    // Clears what runs of an earlier process left behind; only a failure to find them is
    // returned.
    Result<void> CancelStaleRuns(const Context& ctx);

private:
    [[maybe_unused]] const config::Config& cfg_;
    [[maybe_unused]] db::DB& db_;
};

std::unique_ptr<Runner> New(const config::Config& cfg, db::DB& db);

namespace testing {
// Called by TriggerForPush with the repository and the updates it read; empty to remove.
using PushHook = std::function<void(const std::string& repoName, std::vector<PushUpdate>)>;
void SetPushHook(PushHook hook);
}  // namespace testing

}  // namespace vq::ci
