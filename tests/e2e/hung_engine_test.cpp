// The binary on a container engine that takes connections and never answers: start-up and a
// repository's deletion do not wait for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/git.hpp"
#include "support/hanging_engine.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using testing::CookieClient;
using testing::HangingEngine;
using ::testing::HasSubstr;
using testing::MustGit;
using ::testing::Not;
using testing::RunProcess;

// A run left running by an earlier process in "proj", and "dl", which has no run. The server
// answers /health while the engine still holds the sweep of that run's container, the run
// reads cancelled, and deleting "dl" answers while the engine still holds the purge of its
// caches, which goes on after the answer.
TEST(HungEngine, StartUpAndDeletionAnswerWhileTheEngineHangs) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    auto init = testing::InitDataDir(data);
    ASSERT_EQ(init.status, 0) << init.err;
    const auto sql = [&](const std::string& query) {
        auto out =
            RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", query});
        EXPECT_EQ(out.status, 0) << query << ": " << out.err;
        while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        return out.out;
    };
    for (const std::string name : {"proj", "dl"}) {
        MustGit(
            {"init", "-q", "--bare", "--initial-branch=main", data + "/repos/" + name + ".git"});
    }
    sql("INSERT INTO repositories (name, is_private, created_at) VALUES "
        "('proj', 0, '2024-01-01T00:00:00.000Z')");
    sql("INSERT INTO ci_runs (repo_id, trigger_source, status) SELECT id, 'push', 'running' "
        "FROM repositories WHERE name = 'proj'");
    sql("INSERT INTO ci_steps (run_id, name, status) VALUES (1, 'build', 'running')");

    const std::string socket = dir / "engine.sock";
    HangingEngine engine(socket);
    testing::ServerProcess server(
        testing::Binary(),
        {.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}, {"CI_DOCKER_SOCKET", socket}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    // Served while the sweep waits on the engine: it has asked and has not given up.
    const auto asked = engine.Requests(1);
    ASSERT_FALSE(asked.empty());
    EXPECT_THAT(asked[0], HasSubstr("DELETE /v1.47/containers/vellumquire-ci-"));
    EXPECT_THAT(server.Err(), Not(HasSubstr("[ci] sweep containers")));
    EXPECT_EQ(sql("SELECT status FROM ci_runs"), "cancelled");
    EXPECT_EQ(sql("SELECT status || '|' || log FROM ci_steps"),
              "cancelled|Skipped: run was cancelled");

    CookieClient admin(server.URL(""));
    ASSERT_EQ(
        admin.Post("/login", {{"username", "admin"}, {"password", testing::kAdminPassword}}).status,
        302);
    auto deleted = admin.Post("/dl/settings/delete", {{"confirm_name", "dl"}});
    EXPECT_EQ(deleted.status, 302);
    EXPECT_FALSE(std::filesystem::exists(data + "/repos/dl.git"));
    EXPECT_EQ(sql("SELECT count(*) FROM repositories WHERE name = 'dl'"), "0");
    // The purge has asked the engine and waits for it after the answer.
    EXPECT_TRUE(testing::WaitUntil("the purge's volume listing", std::chrono::seconds(30), [&] {
        for (const auto& line : engine.Requests()) {
            if (line.starts_with("GET /v1.47/volumes")) return true;
        }
        return false;
    }));
    EXPECT_THAT(server.Err(), Not(HasSubstr("[ci] purge caches of dl")));

    // The engine gone, the purge ends with its failure.
    engine.Stop();
    EXPECT_TRUE(testing::WaitUntil("the purge's failure in the log", std::chrono::seconds(30), [&] {
        return server.Err().find("[ci] purge caches of dl: ") != std::string::npos;
    })) << server.Err();
}

}  // namespace
}  // namespace vq
