#include "ci/runner.hpp"

#include <mutex>

namespace vq::ci {
namespace {

std::mutex hookMu;
testing::PushHook pushHook;

}  // namespace

void Runner::TriggerForPush(const Context&, const std::string& repoName,
                            std::string_view captured) {
    auto updates = ParsePushUpdates(captured);
    // Runs are recorded once the pipeline engine exists; until then a push starts none.
    std::lock_guard lock(hookMu);
    if (pushHook) pushHook(repoName, std::move(updates));
}

Result<void> Runner::CancelStaleRuns(const Context&) {
    return {};
}

std::unique_ptr<Runner> New(const config::Config& cfg, db::DB& db) {
    return std::make_unique<Runner>(cfg, db);
}

namespace testing {

void SetPushHook(PushHook hook) {
    std::lock_guard lock(hookMu);
    pushHook = std::move(hook);
}

}  // namespace testing
}  // namespace vq::ci
