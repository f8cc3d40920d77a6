// The engine tests' fixture: each test starts its own podman service (container names repeat
// across data directories, and the start-up sweep removes every CI container of an engine),
// pulling from the test registry under vq-test.invalid.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"

#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::ci {

using nlohmann::json;
using vq::testing::ReadFile;
using vq::testing::RunProcess;
using vq::testing::WriteFile;

inline vq::testing::ProcessOptions slowly() {
    vq::testing::ProcessOptions o;
    o.timeout = std::chrono::seconds(120);
    return o;
}

inline const std::string kHarness = vq::testing::SourceDir() + "/scripts/ci-engine";
inline const std::string kBusybox = "vq-test.invalid/busybox";
inline const std::string kTools = "vq-test.invalid/tools";

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under /tmp: the socket's path must fit a unix address.
        char tmpl[] = "/tmp/vq-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::string registry = ReadFile(vq::testing::EngineImagesDir() + "/registry.addr");
        while (!registry.empty() && registry.back() == '\n') registry.pop_back();
        ASSERT_FALSE(registry.empty()) << "the ci-engine-images fixture has not run";
        auto started = RunProcess({kHarness, "start", root + "/svc", registry}, slowly());
        ASSERT_EQ(started.status, 0) << started.err;

        cfg.DataDir = root + "/data";
        cfg.CIDockerSocket = root + "/svc/podman.sock";
        cfg.CINetwork = "host";
        cfg.CIMaxArtifactBytes = 536870912;
        // A pipeline without a timeout of its own must not fail on a loaded machine.
        cfg.CIDefaultTimeout = 600;
        std::filesystem::create_directories(cfg.ReposDir());
        std::filesystem::create_directories(cfg.CIArtifactsDir());
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened);
        database = std::move(*opened);
        runner = New(cfg, *database);
    }
    void TearDown() override {
        runner.reset();
        auto stopped = RunProcess({kHarness, "stop", root + "/svc"}, slowly());
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    json get(const std::string& path) {
        auto a = runner->doJSON(ctx, "GET", path);
        EXPECT_TRUE(a) << a.error().Message();
        return a ? json::parse(a->Body, nullptr, false) : json();
    }
    std::vector<std::string> containerNames() {
        std::vector<std::string> names;
        auto listed = get("/containers/json?all=true");
        if (!listed.is_array()) return {"(the engine cannot list its containers)"};
        for (const auto& c : listed) {
            for (const auto& n : c["Names"]) names.push_back(n.get<std::string>());
        }
        return names;
    }
    // A started step container for run `runID`.
    std::string stepContainer(const Config& pipeline, int64_t runID = 1) {
        EXPECT_TRUE(runner->pullImage(ctx, pipeline.Image));
        auto id = runner->createContainer(ctx, runID, 1, "app", pipeline, {"GREETING=hello"});
        EXPECT_TRUE(id) << id.error().Message();
        if (!id) return "";
        auto started = runner->startContainer(ctx, *id);
        EXPECT_TRUE(started) << started.error().Message();
        return *id;
    }
    Runner::ExecResult sh(const std::string& container, const std::string& script,
                          const OutputCallback& onOutput = nullptr, std::string workDir = "") {
        return runner->exec(ctx, container, {"sh", "-c", script}, onOutput, workDir, nullptr);
    }
    // A repository `name` with a row and one commit holding `pipeline` as its pipeline file;
    // the commit id, and the row's id in `repoID`.
    std::string repoWithPipeline(const std::string& name, const std::string& pipeline,
                                 int64_t* repoID = nullptr) {
        return repoWithPipeline(*database, cfg, name, pipeline, repoID);
    }
    // The same for another server's database and data directory.
    std::string repoWithPipeline(db::DB& into, const config::Config& server,
                                 const std::string& name, const std::string& pipeline,
                                 int64_t* repoID = nullptr) {
        auto repo = into.CreateRepo(ctx, name, std::nullopt, false, "main", db::NowISO());
        EXPECT_TRUE(repo);
        if (repo && repoID) *repoID = repo->ID;
        const std::string bare = server.ReposDir() + "/" + name + ".git";
        vq::testing::MustGit({"init", "-q", "--bare", "-b", "main", bare});
        return vq::testing::CommitOneFile(bare, ".vellumquire-ci.toml", pipeline, "c");
    }
    // A run of repository `name` (made here) whose step "s" writes `file` into its cache
    // volume, then sleeps; once the step is running, the run's id. The row's id in `repoID`.
    int64_t sleepingCacheRun(const std::string& name, const std::string& file, int64_t* repoID) {
        auto commit = repoWithPipeline(name,
                                       "image = \"" + kBusybox +
                                           "\"\ntimeout = 600\ncache = [\"/cache\"]\n[[steps]]\n"
                                           "name = \"s\"\nrun_sh = \"echo x > /cache/" + file +
                                           "; sleep 300\"\n",
                                       repoID);
        auto run = runner->TriggerRun(ctx, name, "manual", commit, "main", "", 0, {});
        EXPECT_TRUE(run);
        if (!run) return 0;
        EXPECT_TRUE(waitUntil([&] { return stepStatus(*run, "s") == "running"; }));
        return *run;
    }
    std::string runStatus(int64_t runID) {
        return database->QueryText(ctx, "SELECT status FROM ci_runs WHERE id = ?", {runID})
            ->value_or("");
    }
    std::string stepStatus(int64_t runID, const std::string& step) {
        return database
            ->QueryText(ctx, "SELECT status FROM ci_steps WHERE run_id = ? AND name = ?",
                        {runID, step})
            ->value_or("");
    }
    // Waits for the run of `on` (another server's runner and database too) to end and give up
    // its slot; its final status.
    std::string endOf(int64_t runID) { return endOf(*runner, *database, runID); }
    std::string endOf(Runner& on, db::DB& from, int64_t runID) {
        std::string s;
        EXPECT_TRUE(waitUntil([&] {
            s = from.QueryText(ctx, "SELECT status FROM ci_runs WHERE id = ?", {runID})
                    ->value_or("");
            return s != "queued" && s != "running" && s != "pending" && !on.Active(runID);
        })) << s;
        return s;
    }
    // Every step of a run with its status and log, to show why a run ended as it did.
    std::string runSteps(int64_t runID) { return runSteps(*database, runID); }
    std::string runSteps(db::DB& from, int64_t runID) {
        return from
            .QueryText(ctx,
                       "SELECT group_concat(name || ' [' || status || ']\n' || log, '\n') "
                       "FROM ci_steps WHERE run_id = ?",
                       {runID})
            ->value_or("(no steps)");
    }
    // Polls until `done` holds; false after four minutes (the machine may be loaded).
    template <class F>
    static bool waitUntil(F done) {
        const auto giveUp = vq::testing::Deadline(std::chrono::seconds(240)).At();
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    static Config busybox() {
        Config c;
        c.Image = kBusybox;
        return c;
    }

    std::string root;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<Runner> runner;
    Context ctx = Context::Background();
};

}  // namespace vq::ci
