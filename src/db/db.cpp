#include "db/db.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <utility>

namespace vq::db {
namespace {

struct Migration {
    std::string_view table, column, definition;
};

// Columns added after the first release: a file whose tables an earlier version made lacks
// them, and `CREATE TABLE IF NOT EXISTS` leaves such tables as they are.
constexpr Migration kMigrations[] = {
    {"users", "is_pending", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "register_application", "TEXT"},
    {"users", "passkey_setup_started_at", "TEXT"},
    {"patches", "version", "TEXT NOT NULL DEFAULT ''"},
    {"repositories", "allow_user_labels", "INTEGER NOT NULL DEFAULT 0"},
    {"ci_runs", "repo_run_id", "INTEGER"},
    {"releases", "stage", "INTEGER NOT NULL DEFAULT 0"},
    {"patches", "merge_claim", "TEXT"},
};

// The schema text in two parts, each in its order: the indexes (made or dropped), and the rest.
struct SchemaParts {
    std::string tables, indexes;
};

SchemaParts SplitSchema(std::string_view text) {
    SchemaParts parts;
    for (const auto& statement : SplitStatements(text)) {
        // The first words of the statement, past its comments, in capitals.
        std::string words;
        for (size_t i = 0; i < statement.size() && words.size() < 24;) {
            if (statement.compare(i, 2, "--") == 0) {
                i = statement.find('\n', i);
                if (i == std::string::npos) break;
                continue;
            }
            const char c = statement[i++];
            const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
            if (blank && (words.empty() || words.back() == ' ')) continue;
            words += blank ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const bool index = words.starts_with("CREATE INDEX ") ||
                           words.starts_with("CREATE UNIQUE INDEX ") ||
                           words.starts_with("DROP INDEX ");
        (index ? parts.indexes : parts.tables) += statement;
    }
    return parts;
}

}  // namespace

extern const char* const kSchemaText;

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
    std::unique_ptr<DB> db(new DB);
    TRY(db->OpenFile(path));
    const SchemaParts schema = SplitSchema(kSchemaText);
    // Any file, whichever version made it, goes through these in order: the migrations alter
    // tables the schema may have only now made, and an index may name a column a migration
    // adds, so the indexes come after every migration.
    const std::pair<std::string_view, std::function<Result<void>()>> steps[] = {
        {"apply schema", [&] { return db->ExecScript(schema.tables); }},
        {"migrate", [&] { return db->migrate(schema.tables); }},
        {"apply schema", [&] { return db->ExecScript(schema.indexes); }},
        {"migrate", [&] { return db->settleRows(); }},
    };
    for (const auto& [what, step] : steps) {
        if (auto done = step(); !done) return Fail(Wrap(done.error(), std::string(what)));
    }
    return db;
}

Result<bool> DB::hasColumn(std::string_view table, std::string_view column) {
    auto count =
        TRY(QueryInt(Context::Background(),
                     "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column}));
    return count.value_or(0) > 0;
}

Result<void> DB::migrate(std::string_view tables) {
    const auto ctx = Context::Background();
    for (const auto& m : kMigrations) {
        if (TRY(hasColumn(m.table, m.column))) continue;
        TRY(Exec(ctx,
                 fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.definition)));
    }
    return addStepLogSizes(tables);
}

Result<void> DB::settleRows() {
    const auto ctx = Context::Background();
    TRY(Exec(ctx, "UPDATE patches SET version = lower(hex(randomblob(16))) WHERE version = ''"));
    return DeleteExpiredSessions(ctx);
}

// A step's log size is read for every step a run page shows, and a column stored after the
// log could only be reached through each log's chain of overflow pages: added at the end of
// the table, it would cost every view a walk over every log. So the table is made anew from
// the schema, the size before the log, and its rows and id sequence are moved over in one
// transaction.
Result<void> DB::addStepLogSizes(std::string_view tables) {
    if (TRY(hasColumn("ci_steps", "log_size"))) return {};
    const std::string script =
        "BEGIN IMMEDIATE;"
        "ALTER TABLE ci_steps RENAME TO ci_steps_old;"
        "DROP INDEX IF EXISTS idx_ci_steps_run_id;" +
        std::string(tables) +
        "INSERT INTO ci_steps (id, run_id, name, status, exit_code, started_at, finished_at, "
        "log_size, log) SELECT id, run_id, name, status, exit_code, started_at, finished_at, "
        "length(CAST(log AS BLOB)), log FROM ci_steps_old;"
        "DELETE FROM sqlite_sequence WHERE name = 'ci_steps';"
        "UPDATE sqlite_sequence SET name = 'ci_steps' WHERE name = 'ci_steps_old';"
        "DROP TABLE ci_steps_old;"
        "COMMIT;";
    if (auto done = ExecScript(script); !done) {
        (void)ExecScript("ROLLBACK");
        return Fail(Wrap(done.error(), "ci_steps.log_size"));
    }
    return {};
}

std::string FormatISO(int64_t unixMillis) {
    int64_t seconds = unixMillis / 1000;
    int64_t millis = unixMillis % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string NowISO() {
    using namespace std::chrono;
    return FormatISO(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace vq::db
