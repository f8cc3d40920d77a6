// A data directory made by each earlier version, through the binary: every schema the server
// ever shipped (tests/db/schemas, in order, with the rows every one of them stored) opens,
// serves its rows as they were stored and ends with every index of the current schema, and a
// second start changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RunProcess;
using testing::ServerProcess;

// The administrator's session in rows.sql.
constexpr std::string_view kSession =
    "5e551011aa5e551011aa5e551011aa5e551011aa5e551011aa5e551011aa5e55";

std::string schemasDir() {
    return testing::SourceDir() + "/tests/db/schemas";
}

// The schema files, oldest first.
std::vector<std::string> schemaFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(schemasDir())) {
        const std::string name = entry.path().filename().string();
        if (name != "rows.sql" && name.ends_with(".sql")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

// The sqlite3 program's output for `sql` on the file; a failure fails the test.
std::string sqlite(const std::string& path, const std::string& sql) {
    testing::ProcessOptions options;
    options.input = sql;
    auto ran = RunProcess({"sqlite3", path}, options);
    EXPECT_EQ(ran.status, 0) << sql << ": " << ran.err;
    return ran.out;
}

// rows.sql's tables, each with the columns it has in the file.
using Columns = std::vector<std::pair<std::string, std::string>>;

Columns columnsOf(const std::string& path) {
    Columns columns;
    for (const std::string table : {"users", "sessions", "repositories", "issues", "issue_comments",
                                    "patches", "patch_comments", "releases", "release_assets",
                                    "ci_runs", "ci_run_counters", "ci_steps"}) {
        std::string names = sqlite(
            path, "SELECT group_concat(name, ', ') FROM pragma_table_info('" + table + "');");
        while (!names.empty() && names.back() == '\n') names.pop_back();
        columns.emplace_back(table, names);
    }
    return columns;
}

// The rows of those tables in those columns.
std::string rowsIn(const std::string& path, const Columns& columns) {
    std::string rows;
    for (const auto& [table, names] : columns) {
        rows += table + ": " + names + "\n" +
                sqlite(path, "SELECT " + names + " FROM " + table + " ORDER BY rowid;");
    }
    return rows;
}

std::string indexes(const std::string& path) {
    return sqlite(path,
                  "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                  "ORDER BY name;");
}

class Upgrade : public ::testing::TestWithParam<std::string> {};

TEST_P(Upgrade, AnEarlierVersionsDataOpensAndServesAsStored) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    const std::string db = data + "/vellumquire.db";
    fs::create_directories(data + "/repos");
    sqlite(db, ReadFile(schemasDir() + "/" + GetParam()) + ReadFile(schemasDir() + "/rows.sql"));
    // A version that had the step's log size wrote it with the log.
    if (sqlite(db, "SELECT count(*) FROM pragma_table_info('ci_steps') WHERE name = 'log_size';") ==
        "1\n") {
        sqlite(db, "UPDATE ci_steps SET log_size = length(CAST(log AS BLOB));");
    }
    const std::string work = dir / "work";
    testing::MustGit({"init", "-q", "--initial-branch=main", work});
    testing::CommitFiles(work, {{"README.md", "# Proj\n"}}, "first");
    testing::MustGit({"tag", "v1.0"}, work);
    testing::MustGit({"init", "-q", "--bare", "--initial-branch=main", data + "/repos/proj.git"});
    testing::MustGit({"push", "-q", data + "/repos/proj.git", "main", "v1.0"}, work);
    fs::create_directories(data + "/releases/1/assets");
    testing::WriteFile(data + "/releases/1/assets/tool.bin", "tool\n");
    const Columns columns = columnsOf(db);
    const std::string stored = rowsIn(db, columns);

    testing::ProcessOptions initOptions;
    initOptions.env = {{"DATA_DIR", data}};
    auto init = RunProcess({testing::Binary(), "init"}, initOptions);
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_THAT(init.out + init.err, HasSubstr("admin account already exists"));

    const testing::ServeOptions serve{.env = {{"DATA_DIR", data}}};
    auto startAndStop = [&] {
        ServerProcess server(testing::Binary(), serve);
        ASSERT_TRUE(server.Ready()) << server.Err();
        EXPECT_EQ(server.Stop(), 0) << server.Err();
    };
    ASSERT_NO_FATAL_FAILURE(startAndStop());
    const std::string first = sqlite(db, ".dump");
    ASSERT_NO_FATAL_FAILURE(startAndStop());
    EXPECT_EQ(sqlite(db, ".dump"), first);

    // The rows keep every column they had; a release stored before releases had stages reads
    // published, and each step's log size is its log's.
    EXPECT_EQ(rowsIn(db, columns), stored);
    EXPECT_EQ(sqlite(db, "SELECT stage FROM releases;"), "0\n");
    EXPECT_EQ(sqlite(db, "SELECT log_size FROM ci_steps ORDER BY id;"), "17\n16\n");

    const std::string fresh = dir / "fresh";
    ASSERT_EQ(testing::InitDataDir(fresh).status, 0);
    const std::string current = indexes(fresh + "/vellumquire.db");
    EXPECT_THAT(current, HasSubstr("idx_releases_list|"));
    EXPECT_EQ(indexes(db), current);

    ServerProcess server(testing::Binary(), serve);
    ASSERT_TRUE(server.Ready()) << server.Err();
    struct Page {
        std::string path;
        std::vector<std::string> shows;
    };
    const std::vector<Page> pages = {
        {"/proj/issues/1", {"Stored issue title", "Stored issue body", "Stored issue comment"}},
        {"/proj/patches/1",
         {"Stored patch title", "Stored patch description", "Stored patch comment"}},
        {"/proj/releases/1",
         {"Stored release name", "Stored release notes", "/proj/releases/1/assets/tool.bin"}},
        {"/proj/ci/1", {"stored-build-step", "stored-test-step"}},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        auto got =
            testing::Fetch({"-b", "session=" + std::string(kSession), server.URL(page.path)});
        EXPECT_EQ(got.status, 200) << got.body;
        // The stored session still signs the administrator in.
        EXPECT_THAT(got.body, HasSubstr("action=\"/logout\""));
        for (const auto& text : page.shows) EXPECT_THAT(got.body, HasSubstr(text));
    }
    auto asset = testing::Fetch({server.URL("/proj/releases/1/assets/tool.bin")});
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.body, "tool\n");
}

INSTANTIATE_TEST_SUITE_P(Schemas, Upgrade, ::testing::ValuesIn(schemaFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.size() - 4);
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace vq::e2e
