// The logs a run page shows: within its share of bytes, the finished steps' read once and kept,
// the running steps' read on every view.
#include <gtest/gtest.h>

#include "support/text.hpp"
#include "web/fixture.hpp"
#include "web/views/ci.hpp"

namespace vq::web {
namespace {

class RunPageLogs : public testing::WebTest {
protected:
    void SetUp() override {
        auto repo = db->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
        ASSERT_TRUE(repo) << repo.error().Message();
        auto made = db->Exec(
            ctx,
            "INSERT INTO ci_runs (repo_id, trigger_source, status) VALUES (?, 'push', 'running')",
            {repo->ID});
        ASSERT_TRUE(made) << made.error().Message();
        run = made->LastInsertId;
    }

    int64_t step(std::string_view status, const std::string& log) {
        auto made = db->Exec(ctx,
                             "INSERT INTO ci_steps (run_id, name, status, log, log_size) "
                             "VALUES (?1, 's', ?2, ?3, length(CAST(?3 AS BLOB)))",
                             {run, status, log});
        EXPECT_TRUE(made) << made.error().Message();
        return made ? made->LastInsertId : 0;
    }

    // Every stored log made of `c` instead, its size kept.
    void overwriteLogs(char c) {
        ASSERT_TRUE(db->Exec(ctx,
                             "UPDATE ci_steps SET log = replace(hex(zeroblob(log_size)), '00', ?) "
                             "WHERE log_size > 0",
                             {std::string(1, c)}));
    }

    // Each step's shown log as the page has it: the text of its block, and whether a note
    // says its start is left out.
    struct Shown {
        std::string log;
        bool cut = false;
    };
    std::vector<Shown> view() {
        auto steps = db->ListCiStepHeads(ctx, run);
        EXPECT_TRUE(steps) << steps.error().Message();
        auto logs = server->runPageLogs(ctx, *steps);
        EXPECT_TRUE(logs) << logs.error().Message();
        std::vector<Shown> shown;
        for (const auto& log : logs.value_or(views::CiStepLogs{})) {
            const std::string html = log ? log->Str() : "";
            shown.push_back({vq::testing::Between(html, R"(<pre class="ci-step-log">)", "</pre>"),
                             html.find("ci-step-log-omitted") != std::string::npos});
        }
        return shown;
    }

    int64_t run = 0;
};

TEST_F(RunPageLogs, FinishedStepsAreReadOnceAndRunningOnesEveryTime) {
    step("success", std::string(300, 'a'));
    step("failure", std::string(3 << 20, 'a'));
    const int64_t running = step("running", std::string(2 << 20, 'a'));
    step("pending", "");

    // The shares: 300 bytes whole, the two long logs an even share of what is left.
    const size_t share = ((size_t(4) << 20) - 300) / 2;
    auto first = view();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].log, std::string(300, 'a'));
    EXPECT_FALSE(first[0].cut);
    EXPECT_EQ(first[1].log, std::string(share, 'a'));
    EXPECT_TRUE(first[1].cut);
    EXPECT_EQ(first[2].log, std::string(share, 'a'));
    EXPECT_EQ(first[3].log, "");

    // Logs changed behind the page's back show where it reads them: the running step's only.
    overwriteLogs('b');
    auto second = view();
    EXPECT_EQ(second[0].log, first[0].log);
    EXPECT_EQ(second[1].log, first[1].log);
    EXPECT_EQ(second[2].log, std::string(share, 'b'));

    // The running step ends with a short log: every log fits now, and the long one, of which
    // less was kept, is read whole.
    ASSERT_TRUE(db->Exec(
        ctx, "UPDATE ci_steps SET status = 'success', log = 'done', log_size = 4 WHERE id = ?",
        {running}));
    auto third = view();
    EXPECT_EQ(third[0].log, first[0].log);
    EXPECT_EQ(third[1].log, std::string(3 << 20, 'b'));
    EXPECT_FALSE(third[1].cut);
    EXPECT_EQ(third[2].log, "done");
}

}  // namespace
}  // namespace vq::web
