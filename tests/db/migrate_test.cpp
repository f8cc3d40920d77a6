// A file made by an earlier version (its tables lack the columns added since) is brought up
// to date by Open.
#include <gtest/gtest.h>

#include <set>

#include "db/db.hpp"
#include "support/process.hpp"

namespace vq::db {
namespace {

using vq::testing::RunProcess;
using vq::testing::TempDir;

// The earlier tables, written out by hand: no users.is_pending, register_application or
// passkey_setup_started_at, no patches.version, repositories.allow_user_labels,
// ci_runs.repo_run_id or ci_steps.log_size.
constexpr std::string_view kOldFile = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,
    password_hash TEXT, created_at TEXT NOT NULL, avatar_version INTEGER NOT NULL DEFAULT 1);
CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE repositories (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, description TEXT,
    is_private INTEGER NOT NULL DEFAULT 0, is_pinned INTEGER NOT NULL DEFAULT 0,
    default_branch TEXT NOT NULL DEFAULT 'main', created_at TEXT NOT NULL, issue_seq INTEGER NOT NULL DEFAULT 0,
    patch_seq INTEGER NOT NULL DEFAULT 0, issue_template TEXT, patch_template TEXT);
CREATE TABLE patches (id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id INTEGER NOT NULL REFERENCES repositories(id) ON DELETE CASCADE,
    author_id INTEGER REFERENCES users(id) ON DELETE SET NULL, number INTEGER NOT NULL, title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '', patch_content TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',
    author_name TEXT NOT NULL DEFAULT '', author_email TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, edited_at TEXT, UNIQUE(repo_id, number));
CREATE TABLE ci_runs (id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id INTEGER NOT NULL REFERENCES repositories(id) ON DELETE CASCADE,
    triggered_by INTEGER REFERENCES users(id) ON DELETE SET NULL, trigger_source TEXT NOT NULL, commit_sha TEXT,
    commit_branch TEXT, commit_tag TEXT, status TEXT NOT NULL DEFAULT 'pending', variable_overrides TEXT,
    started_at TEXT, finished_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO users (username, password_hash, created_at) VALUES ('admin', 'h', '2023-01-01T00:00:00.000Z');
INSERT INTO users (username, password_hash, created_at) VALUES ('ada', 'h', '2023-01-02T00:00:00.000Z');
INSERT INTO sessions VALUES ('expired', 1, '2023-01-01T00:00:00.000Z', '2022-12-01T00:00:00.000Z');
INSERT INTO sessions VALUES ('live', 2, '2999-01-01T00:00:00.000Z', '2023-01-02T00:00:00.000Z');
INSERT INTO repositories (name, created_at) VALUES ('tool', '2023-01-01T00:00:00.000Z');
INSERT INTO patches (repo_id, number, title, patch_content, created_at, updated_at) VALUES (1, 1, 'a', 'x', 't', 't');
INSERT INTO patches (repo_id, number, title, patch_content, created_at, updated_at) VALUES (1, 2, 'b', 'y', 't', 't');
INSERT INTO ci_runs (repo_id, trigger_source) VALUES (1, 'push');
CREATE TABLE ci_steps (id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES ci_runs(id) ON DELETE CASCADE, name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending', exit_code INTEGER, started_at TEXT, finished_at TEXT,
    log TEXT NOT NULL DEFAULT '');
INSERT INTO ci_steps (run_id, name, status, log) VALUES (1, 'build', 'success', 'caf' || char(233) || X'0a');
INSERT INTO ci_steps (run_id, name) VALUES (1, 'test');
INSERT INTO ci_steps (id, run_id, name) VALUES (9, 1, 'gone');
DELETE FROM ci_steps WHERE id = 9;
)sql";

// Runs SQL on the file with the sqlite3 program, as another tool would.
vq::testing::ProcessResult sqlite3(const std::string& path, std::string_view sql) {
    // The path is the only argument, so sqlite3 reads its statements from standard input. This
    // lets the whole multi-statement script pass in one call, without any shell quoting.
    vq::testing::ProcessOptions options;
    options.input = sql;
    return RunProcess({"sqlite3", path}, options);
}

// The old file is built entirely outside the code under test, then opened once so that Open
// upgrades it. The checks then go table by table through that one handle, and a second Open at the
// end proves that the upgrade is not repeated. The rows in kOldFile are chosen for these checks,
// so changing one of them usually changes an expected number below.
TEST(Migrate, AnEarlierVersionsFileIsBroughtUpToDate) {
    TempDir dir;
    const std::string path = dir / "vellumquire.db";
    auto made = sqlite3(path, kOldFile);
    ASSERT_EQ(made.status, 0) << made.err;

    auto opened = Open(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Two dereferences are needed, one for the result and one for the pointer it owns. The
    // reference is good only until opened->reset() further down.
    auto& db = **opened;
    const auto bg = Context::Background();

    for (auto [table, column] : {std::pair{"users", "is_pending"},
                                 {"users", "register_application"},
                                 {"users", "passkey_setup_started_at"},
                                 {"patches", "version"},
                                 {"repositories", "allow_user_labels"},
                                 {"ci_runs", "repo_run_id"}}) {
        EXPECT_EQ(db.QueryInt(bg, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
                              {table, column})
                      ->value(),
                  1)
            << table << "." << column;
    }
    // Every existing account reads as approved, with the new columns empty.
    auto ada = db.UserByName(bg, "ada");
    // The lookup can fail, or succeed and find no row, so both layers are tested before the
    // account is read. The message is built only for the first case, as there is no error to ask
    // when the row is merely absent.
    ASSERT_TRUE(ada && *ada) << (ada ? "" : ada.error().Message());
    EXPECT_FALSE((*ada)->IsPending);
    EXPECT_EQ((*ada)->RegisterApplication, std::nullopt);
    auto repo = db.RepoByName(bg, "tool");
    ASSERT_TRUE(repo && *repo);
    EXPECT_FALSE((*repo)->AllowUserLabels);

    // Each patch gets a version token of its own.
    auto versions = db.QueryAll(bg, "SELECT version FROM patches", {},
                                [](const RowScanner& r) -> Result<std::string> {
                                    std::string v;
                                    TRY(r.Scan(v));
                                    return v;
                                });
    ASSERT_TRUE(versions);
    // Fatal, because the two elements are indexed below.
    ASSERT_EQ(versions->size(), 2u);
    for (const auto& v : *versions) {
        EXPECT_EQ(v.size(), 32u) << v;
        EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
    }
    // One token shared by all rows, such as a column default or a value drawn once for the whole
    // update, would pass the length and digit checks above. Only comparing two rows shows that a
    // token was made for each.
    EXPECT_NE((*versions)[0], (*versions)[1]);

    // Each step's log size is filled in, stored before the log so that reading it reads no log;
    // the steps keep their ids and a new one still takes an id never used.
    auto steps = db.ListCiStepHeads(bg, 1);
    ASSERT_TRUE(steps) << steps.error().Message();
    ASSERT_EQ(steps->size(), 2u);
    // Step 1 is the 'build' row and step 2 the 'test' row, so the list comes back in id order.
    EXPECT_EQ((*steps)[0].ID, 1);
    // The size is in bytes, not characters: 'caf' is 3, char(233) takes 2 in UTF-8 and X'0a' adds
    // 1, which makes 6. Counting characters would give 5.
    EXPECT_EQ((*steps)[0].LogSize, 6);
    // The 'test' step was inserted without a log, so it has the default empty text and its size is
    // 0 rather than null.
    EXPECT_EQ((*steps)[1].LogSize, 0);
    // cid is the position of a column in its table. SQLite's ADD COLUMN can only append, which
    // would put log_size after log, so this order requires the table to be rebuilt with its rows
    // copied over. The three checks that follow from here guard what such a rebuild can lose.
    EXPECT_LT(
        db.QueryInt(bg, "SELECT cid FROM pragma_table_info('ci_steps') WHERE name = 'log_size'")
            ->value(),
        db.QueryInt(bg, "SELECT cid FROM pragma_table_info('ci_steps') WHERE name = 'log'")
            ->value());
    // The old file inserted step 9 and deleted it again, so the highest id still present is 2.
    // AUTOINCREMENT remembers 9 in its own counter, and the next id is 10 only if that counter
    // survives the upgrade; otherwise it would be 3 and an old id could return.
    EXPECT_EQ(db.QueryInt(bg, "INSERT INTO ci_steps (run_id, name) VALUES (1, 'new') RETURNING id")
                  ->value(),
              10);
    // Dropping a table drops its indexes too, and an index follows its table through a rename.
    // Matching tbl_name as well as the name makes sure the index sits on the current ci_steps.
    EXPECT_EQ(db.QueryInt(bg,
                          "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_ci_steps_run_id' "
                          "AND tbl_name = 'ci_steps'")
                  ->value(),
              1);

    // The expired session is gone; the live one stays.
    auto ids = db.QueryAll(bg, "SELECT id FROM sessions", {},
                           [](const RowScanner& r) -> Result<std::string> {
                               std::string v;
                               TRY(r.Scan(v));
                               return v;
                           });
    EXPECT_EQ(*ids, std::vector<std::string>{"live"});

    // The tables the earlier version lacked exist now too, and opening again changes nothing.
    EXPECT_EQ(db.QueryInt(bg,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                          "LIKE 'sqlite_%'")
                  ->value(),
              24);
    // Destroys the first database object before the file is opened again, so db must not be used
    // from here on. The strings in versions are copies and remain valid for the comparison below.
    opened->reset();
    auto again = Open(path);
    ASSERT_TRUE(again) << again.error().Message();
    auto same = (*again)->QueryAll(bg, "SELECT version FROM patches", {},
                                   [](const RowScanner& r) -> Result<std::string> {
                                       std::string v;
                                       TRY(r.Scan(v));
                                       return v;
                                   });
    // An upgrade step that ran again on an already upgraded file would draw new tokens, and these
    // would differ from the first set.
    EXPECT_EQ(*same, *versions);
}

// The failure has to come back as an error value that names the stage. The text before the colon
// tells that stage, and the rest is SQLite's own message: the existing issues table has only
// column x, so a statement naming repo_id cannot be prepared.
TEST(Migrate, AFailingSchemaIsReportedAsSuch) {
    TempDir dir;
    const std::string path = dir / "vellumquire.db";
    // A table of the same name with an unrelated shape: an index of the schema cannot be made.
    auto made = sqlite3(path, "CREATE TABLE issues (x TEXT);");
    ASSERT_EQ(made.status, 0) << made.err;
    auto opened = Open(path);
    // Fatal, since error() is read next and has a meaning only when opening failed.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "apply schema: no such column: repo_id");
}

}  // namespace
}  // namespace vq::db
