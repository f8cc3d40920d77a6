/*
 * Tests the database handle itself: opening, timestamps, row reading, transactions, cancellation
 * and concurrent callers. Tests that touch the database open a fresh file through openIn and drive
 * it with Exec, the Query methods and Begin. A transaction holds the connection until it is
 * committed, rolled back or destroyed, and calls on the handle wait meanwhile. Apart from one wait
 * made on purpose, the tests therefore end a transaction before they use the handle again, and
 * Ping shows that the connection came back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "db/db.hpp"
#include "support/process.hpp"

namespace vq::db {
namespace {

using namespace std::chrono_literals;
using vq::testing::TempDir;

const auto bg = Context::Background();

// Callers declare the directory before the handle, so the handle is destroyed first.
std::unique_ptr<DB> openIn(const TempDir& dir) {
    auto db = Open(dir / "vellumquire.db");
    EXPECT_TRUE(db) << db.error().Message();
    return std::move(*db);
}

TEST(Handle, NewFileGetsTheWholeSchemaPrivately) {
    TempDir dir;
    auto db = openIn(dir);
    EXPECT_EQ(db->QueryInt(bg, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")->value(), 24);
    // The idx_ prefix leaves out indexes SQLite makes by itself for UNIQUE constraints. Both
    // counts must follow a change to the schema.
    EXPECT_EQ(db->QueryInt(bg, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'")->value(), 23);
    EXPECT_EQ(db->QueryText(bg, "PRAGMA journal_mode")->value(), "wal");
    // SQLite keeps this setting and the busy timeout per connection and not in the file, so they
    // have to be set on each open.
    EXPECT_EQ(db->QueryInt(bg, "PRAGMA foreign_keys")->value(), 1);
    EXPECT_EQ(db->QueryInt(bg, "PRAGMA busy_timeout")->value(), 5000);
    struct stat st {};
    ASSERT_EQ(stat((dir / "vellumquire.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    db.reset();
    // Opening again changes nothing.
    auto again = openIn(dir);
    EXPECT_EQ(again->QueryInt(bg, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")->value(), 24);
}

TEST(Handle, NowISOIsFixedWidthAndCut) {
    EXPECT_EQ(FormatISO(1709622489123), "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(FormatISO(1709622489000), "2024-03-05T07:08:09.000Z");
    EXPECT_EQ(FormatISO(0), "1970-01-01T00:00:00.000Z");
    std::string now = NowISO();
    // A fixed width of 24 lets timestamps be compared as text in order of time.
    EXPECT_EQ(now.size(), 24u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

TEST(Handle, RowsAndNoRow) {
    TempDir dir;
    auto db = openIn(dir);
    auto inserted = db->Exec(bg, "INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)",
                             {"ada", std::nullopt, NowISO()});
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->LastInsertId, 1);
    EXPECT_EQ(inserted->RowsAffected, 1);

    struct Row {
        int64_t id;
        std::string name;
        std::optional<std::string> hash;
    };
    // Columns are matched by position, so a query read this way must select id, name and hash in
    // that order.
    auto read = [](const RowScanner& r) -> Result<Row> {
        Row row;
        TRY(r.Scan(row.id, row.name, row.hash));
        return row;
    };
    auto found = db->QueryOne(bg, "SELECT id, username, password_hash FROM users WHERE username = ?", {"ada"}, read);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->name, "ada");
    EXPECT_FALSE((*found)->hash);

    auto missing = db->QueryOne(bg, "SELECT id, username, password_hash FROM users WHERE username = ?", {"bob"}, read);
    ASSERT_TRUE(missing) << "no row is not an error";
    EXPECT_FALSE(missing->has_value());

    // NULL fits only an optional destination.
    auto bad = db->QueryOne(bg, "SELECT id, password_hash, password_hash FROM users", {}, read);
    // password_hash stands second here, where Row has a plain string, and ada's is NULL.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("converting NULL to string"), std::string::npos);

    auto dup = db->Exec(bg, "INSERT INTO users (username, created_at) VALUES (?, ?)", {"ada", NowISO()});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Message();
    // The connection is free again after every way out.
    EXPECT_TRUE(db->Ping(bg));
}

TEST(Handle, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    auto db = openIn(dir);
    {
        auto tx = db->Begin(bg);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec(bg, "INSERT INTO users (username, created_at) VALUES ('a', 'x')"));
    }
    // The block above has to end first: tx holds the connection, and this query has no deadline,
    // so it would wait for good.
    EXPECT_EQ(db->QueryInt(bg, "SELECT COUNT(*) FROM users")->value(), 0);
    {
        auto tx = db->Begin(bg);
        ASSERT_TRUE(tx->Exec(bg, "INSERT INTO users (username, created_at) VALUES ('a', 'x')"));
        // A failing statement inside does not end the transaction by itself.
        EXPECT_FALSE(tx->Exec(bg, "INSERT INTO users (username, created_at) VALUES ('a', 'x')"));
        ASSERT_TRUE(tx->Commit());
        // A transaction that has ended cannot be committed twice.
        EXPECT_FALSE(tx->Commit());
    }
    EXPECT_EQ(db->QueryInt(bg, "SELECT COUNT(*) FROM users")->value(), 1);
}

TEST(Handle, CancellationEndsARunningStatementAndAWait) {
    TempDir dir;
    auto db = openIn(dir);
    auto [ctx, cancel] = WithCancel(bg);
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    // Counts far enough to run for minutes unless interrupted.
    auto r = db->QueryInt(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
    // Joined before the first ASSERT, since returning with a joinable thread would end the
    // process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    EXPECT_TRUE(db->Ping(bg)) << "the interrupt must not reach the next statement";

    // A caller waiting for the held connection gives up when its context ends.
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx);
    // tx holds the connection for longer than 50 ms, so the wait ends by its deadline and not by a
    // cancel, giving another error than above.
    auto [waitCtx, stop] = WithTimeout(bg, 50ms);
    auto waited = db->Exec(waitCtx, "SELECT 1");
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
    tx->Rollback();
    EXPECT_TRUE(db->Ping(bg));
}

TEST(Handle, ConcurrentCallersAreSerialised) {
    TempDir dir;
    auto db = openIn(dir);
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the thread runs; with i it makes 8 * 50 =
        // 400 different names.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto tx = db->Begin(bg);
                if (!tx || !tx->Exec(bg, "INSERT INTO users (username, created_at) VALUES (?, 'x')",
                                     {fmt::format("u{}-{}", t, i)}) ||
                    !tx->Commit()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db->QueryInt(bg, "SELECT COUNT(*) FROM users")->value(), 400);
}

}  // namespace
}  // namespace vq::db
