/*
 * Runs SQL on one SQLite connection that its users take in turns. A statement first acquires a
 * Lease, then takes a prepared statement from the cache, binds its arguments and steps it. Exec
 * gives the lease back on return, Rows when it is closed or read to the end, and Tx at commit or
 * rollback. Statements inside a Tx borrow its lease instead of waiting for one. Cancelling a
 * context ends the wait for the connection and interrupts the statement that is running under its
 * lease.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace vq::db {

// The one connection and its statement cache. `busy` is the hold: a lease sets it, and every
// other statement waits for it to clear.
class Conn {
public:
    // Nothing is evicted: the first 512 distinct texts stay until Close, and later ones are
    // prepared anew for each use.
    static constexpr size_t kMaxCachedStatements = 512;

    sqlite3* db = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    // Keyed by the exact SQL text and owned here. It has no lock of its own, so only the holder of
    // the lease may touch it.
    std::unordered_map<std::string, sqlite3_stmt*> cache;

    ~Conn() { Close(); }

    // Statements go before the connection they belong to. The null db makes a second call harmless
    // and is what Acquire tests to refuse a closed database.
    void Close() {
        for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
        cache.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // SQLite overwrites this message on later calls, so take it before finishing the statement or
    // rolling back.
    Error LastError() const { return Error(db ? sqlite3_errmsg(db) : "sql: database is closed"); }

    Result<Lease> Acquire(const Context& ctx) {
        if (ctx.Done()) return Fail(ctx.Err());
        {
            // Registered before mu is taken, since the callback locks mu itself. Taking the lock
            // there keeps the wake-up from falling between a waiter's test and its sleep. It wakes
            // all waiters because notify_one might pick one whose context is still live.
            auto wake = ctx.OnCancel([this] {
                std::lock_guard lock(mu);
                cv.notify_all();
            });
            std::unique_lock lock(mu);
            if (busy) AboutToBlock(lock);
            cv.wait(lock, [&] { return !busy || ctx.Done(); });
            // Cancellation is tested before busy is set, so a cancelled waiter leaves without the
            // hold.
            if (ctx.Done()) return Fail(ctx.Err());
            if (!db) return Fail("sql: database is closed");
            busy = true;
        }
        sqlite3* handle = db;
        // From here on a cancelled context interrupts whatever runs on the connection, for as long
        // as the lease keeps this registration.
        return Lease(this, ctx.OnCancel([handle] { sqlite3_interrupt(handle); }), true);
    }

    void Release() {
        std::lock_guard lock(mu);
        busy = false;
        cv.notify_one();
    }

    // A prepared statement for `sql`: the cached one when it is free, else a fresh one that
    // the caller finalizes (a statement inside a transaction may repeat an open cursor's).
    Result<std::pair<sqlite3_stmt*, bool>> Prepare(std::string_view sql) {
        auto it = cache.find(std::string(sql));
        if (it != cache.end() && !sqlite3_stmt_busy(it->second)) return std::pair{it->second, true};
        sqlite3_stmt* stmt = nullptr;
        // Compiles only the first statement of the text, as the rest is not asked for. Scripts of
        // several go through ExecScript.
        int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) return Fail(LastError());
        // Bounded, since IN lists make one text per length.
        if (it == cache.end() && cache.size() < kMaxCachedStatements) {
            cache.emplace(std::string(sql), stmt);
            return std::pair{stmt, true};
        }
        return std::pair{stmt, false};
    }

    // Done with a statement: a cached one is reset for its next use, a fresh one finalized.
    static void Finish(sqlite3_stmt* stmt, bool cached) {
        if (!stmt) return;
        if (!cached) {
            sqlite3_finalize(stmt);
            return;
        }
        // The reset ends the cursor and its locks, and clearing the bindings drops the copies of
        // the last arguments.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

    // Parameters count from 1. Three placeholders with two arguments leave i at 3, and 2 differs
    // from 3, so the call fails; SQLite itself would read the unbound one as NULL. One argument
    // too many already fails in its own bind call.
    Result<void> Bind(sqlite3_stmt* stmt, Args args) {
        int i = 1;
        for (const auto& arg : args) {
            int rc = std::visit(
                [&](const auto& v) -> int {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        return sqlite3_bind_null(stmt, i);
                    } else if constexpr (std::is_same_v<T, int64_t>) {
                        return sqlite3_bind_int64(stmt, i, v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        return sqlite3_bind_double(stmt, i, v);
                    } else {
                        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need
                        // not outlive the call, as with Rows that are stepped later.
                        return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT,
                                                   SQLITE_UTF8);
                    }
                },
                arg.Get());
            if (rc != SQLITE_OK) return Fail(LastError());
            ++i;
        }
        if (i - 1 != sqlite3_bind_parameter_count(stmt)) {
            return Fail("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(stmt), i - 1);
        }
        return {};
    }

    Result<std::pair<sqlite3_stmt*, bool>> PrepareBound(std::string_view sql, Args args) {
        auto prepared = TRY(Prepare(sql));
        // Bind has taken its error by the time Finish runs. Finish is needed here because no Rows
        // or Exec has the statement yet.
        if (auto bound = Bind(prepared.first, args); !bound) {
            Finish(prepared.first, prepared.second);
            return Fail(bound.error());
        }
        return prepared;
    }

    // The error of a failed step: the context's own error when it ended the statement.
    Error StepError(int rc, const Context& ctx) const {
        // Once ctx is done, its error wins whatever rc holds. An interrupt under a live context is
        // reported in SQLite's words.
        if ((rc == SQLITE_INTERRUPT || ctx.Done()) && ctx.Done()) return ctx.Err();
        return LastError();
    }
};

// RowScanner

int RowScanner::Columns() const { return sqlite3_column_count(stmt_); }
bool RowScanner::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t RowScanner::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double RowScanner::Float(int col) const { return sqlite3_column_double(stmt_, col); }

// The text must be asked for before its length, as the first call may convert the value and change
// the byte count. The length keeps zero bytes inside the text; NULL gives an empty string.
std::string RowScanner::Text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Runs before the value is read, since SQLite defines a column's type only until a conversion.
// Columns count from 0, so with 3 columns an index of 3 is already too many.
Result<void> RowScanner::NotNull(int col, const char* type) const {
    if (col >= Columns()) return Fail("sql: expected {} destination arguments in Scan, not more", Columns());
    if (IsNull(col)) {
        return Fail("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported",
                    col, Quote(sqlite3_column_name(stmt_, col)), type);
    }
    return {};
}

Result<void> RowScanner::ScanOne(int col, int64_t& dest) const {
    TRY(NotNull(col, "int64"));
    dest = Int(col);
    return {};
}

Result<void> RowScanner::ScanOne(int col, int& dest) const {
    TRY(NotNull(col, "int"));
    dest = static_cast<int>(Int(col));
    return {};
}

Result<void> RowScanner::ScanOne(int col, bool& dest) const {
    TRY(NotNull(col, "bool"));
    // SQLite stores no booleans: 0 is false and any other integer is true.
    dest = Int(col) != 0;
    return {};
}

Result<void> RowScanner::ScanOne(int col, double& dest) const {
    TRY(NotNull(col, "float64"));
    dest = Float(col);
    return {};
}

Result<void> RowScanner::ScanOne(int col, std::string& dest) const {
    TRY(NotNull(col, "string"));
    dest = Text(col);
    return {};
}

Result<void> RowScanner::ScanOne(int col, std::optional<int64_t>& dest) const {
    // Called just for its error about too many destinations. That test comes first in NotNull, so
    // the empty type name is not used.
    if (col >= Columns()) return NotNull(col, "");
    dest = IsNull(col) ? std::nullopt : std::optional(Int(col));
    return {};
}

Result<void> RowScanner::ScanOne(int col, std::optional<std::string>& dest) const {
    if (col >= Columns()) return NotNull(col, "");
    dest = IsNull(col) ? std::nullopt : std::optional(Text(col));
    return {};
}

// Lease

Lease::Lease(Lease&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), reg_(std::move(o.reg_)), owns_(std::exchange(o.owns_, false)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // Gives back the lease held so far before taking over the other. The source ends up empty,
        // so its destructor releases nothing.
        Release();
        conn_ = std::exchange(o.conn_, nullptr);
        reg_ = std::move(o.reg_);
        owns_ = std::exchange(o.owns_, false);
    }
    return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
    // The interrupt callback goes first, so it can never reach the next holder's statement.
    reg_.Reset();
    // A borrowed lease doesn't own the hold: clearing busy for it would let others in while the
    // transaction is open.
    if (conn_ && owns_) conn_->Release();
    conn_ = nullptr;
    owns_ = false;
}

// Rows

Rows::Rows(Lease lease, sqlite3_stmt* stmt, bool cached, Context ctx)
    : lease_(std::move(lease)), stmt_(stmt), cached_(cached), row_(stmt), ctx_(std::move(ctx)) {}

// The scanner is built anew on the statement taken over. The source keeps a null statement, so its
// Next returns false and its Close finishes nothing.
Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cached_(o.cached_),
      row_(stmt_),
      ctx_(std::move(o.ctx_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        Close();
        lease_ = std::move(o.lease_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        cached_ = o.cached_;
        row_ = RowScanner(stmt_);
        ctx_ = std::move(o.ctx_);
    }
    return *this;
}

Rows::~Rows() { Close(); }

// True means a row is ready to scan. The end and any error both close the cursor, so the
// connection is free before the Rows object goes away, and a further call returns false.
Result<bool> Rows::Next() {
    if (!stmt_) return false;
    if (ctx_.Done()) {
        Error err = ctx_.Err();
        Close();
        return Fail(err);
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        Close();
        return false;
    }
    // Read before Close, which gives up the lease through which the connection is reached.
    Error err = lease_.Get()->StepError(rc, ctx_);
    Close();
    return Fail(err);
}

void Rows::Close() {
    // The statement is finished while the lease is still held, as the next holder may pick the
    // same one from the cache.
    Conn::Finish(stmt_, cached_);
    stmt_ = nullptr;
    lease_ = Lease();
}

// Queryer

Result<ExecResult> Queryer::Exec(const Context& ctx, std::string_view sql, Args args) {
    Lease lease = TRY(Acquire(ctx));
    Conn* conn = lease.Get();
    auto [stmt, cached] = TRY(conn->PrepareBound(sql, args));
    // An interrupt has no effect while no statement is running, so a cancellation that came during
    // preparation is caught here.
    if (ctx.Done()) {
        Conn::Finish(stmt, cached);
        return Fail(ctx.Err());
    }
    int rc;
    // Rows are stepped over and dropped, so a SELECT or a RETURNING clause also runs to its end.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Error err = rc == SQLITE_DONE ? Error() : conn->StepError(rc, ctx);
    Conn::Finish(stmt, cached);
    if (err) return Fail(err);
    // Both numbers belong to the connection, so they are read while the lease still keeps other
    // statements out. They describe its latest change and insert; after a SELECT they are left
    // from earlier statements.
    return ExecResult{sqlite3_changes64(conn->db), sqlite3_last_insert_rowid(conn->db)};
}

// The returned Rows keeps the lease. On a Handle, the same thread must close it or read it to the
// end before the next statement, which would otherwise wait for it.
Result<Rows> Queryer::Query(const Context& ctx, std::string_view sql, Args args) {
    Lease lease = TRY(Acquire(ctx));
    auto [stmt, cached] = TRY(lease.Get()->PrepareBound(sql, args));
    return Rows(std::move(lease), stmt, cached, ctx);
}

// A NULL in the column is an error, not an empty result, because Scan refuses NULL for a plain
// integer. A query that can yield NULL, such as MAX over an empty table, needs COALESCE.
Result<std::optional<int64_t>> Queryer::QueryInt(const Context& ctx, std::string_view sql, Args args) {
    return QueryOne(ctx, sql, args, [](const RowScanner& row) -> Result<int64_t> {
        int64_t v = 0;
        TRY(row.Scan(v));
        return v;
    });
}

Result<std::optional<std::string>> Queryer::QueryText(const Context& ctx, std::string_view sql, Args args) {
    return QueryOne(ctx, sql, args, [](const RowScanner& row) -> Result<std::string> {
        std::string v;
        TRY(row.Scan(v));
        return v;
    });
}

// Handle

Handle::Handle() : conn_(std::make_unique<Conn>()) {}
Handle::~Handle() = default;

// Takes no lock and replaces the connection's handle, so call it on a closed Handle before other
// threads use it.
Result<void> Handle::OpenFile(const std::string& path) {
    // The file holds password hashes, sessions and CI secrets: only its owner may read it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                    SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle, which holds the message and must be
        // closed. It is null only when memory ran out, and then the code's general text is used.
        Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return Fail(err);
    }
    conn_->db = db;
    sqlite3_extended_result_codes(db, 0);
    // Foreign keys are enforced per connection and are off by default in SQLite, so this runs at
    // each open. The timeout is in milliseconds: up to 5 seconds' wait for a lock held elsewhere.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000",
                               "PRAGMA foreign_keys = ON"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error err = conn_->LastError();
            conn_->Close();
            return Fail(err);
        }
    }
    return {};
}

// Each statement keeps its ";" and the blanks and comments before it. Text after the last complete
// statement is dropped, so a script must end with ";". In "SELECT ';';" the first semicolon leaves
// the quote open, so the text is cut only at the second.
std::vector<std::string> SplitStatements(std::string_view script) {
    std::vector<std::string> statements;
    std::string current;
    for (char c : script) {
        current += c;
        // A ";" inside a comment, a quoted text or a trigger's body ends no statement.
        if (c == ';' && sqlite3_complete(current.c_str())) {
            statements.push_back(std::move(current));
            current.clear();
        }
    }
    return statements;
}

// Stops at the first error, and statements before it stay applied unless the script opened a
// transaction. The background context means no caller can cancel it.
Result<void> Handle::ExecScript(std::string_view sql) {
    Lease lease = TRY(Acquire(Context::Background()));
    std::string text(sql);
    if (sqlite3_exec(conn_->db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail(conn_->LastError());
    }
    return {};
}

Result<Lease> Handle::Acquire(const Context& ctx) { return conn_->Acquire(ctx); }

// The Tx keeps the lease until it ends, so other users of the Handle wait that long. Code inside
// the transaction must use the Tx: a call on the Handle from the same thread would wait for
// itself.
Result<Tx> Handle::Begin(const Context& ctx) {
    Lease lease = TRY(Acquire(ctx));
    // Every transaction here writes, most after reading first. Begun as a reader, one would
    // fail at its first write while another process holds the write lock, without waiting
    // the busy timeout; begun as a writer, it waits for the lock before it reads anything.
    if (sqlite3_exec(conn_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail(conn_->StepError(SQLITE_ERROR, ctx));
    }
    return Tx(std::move(lease), ctx);
}

Result<void> Handle::Ping(const Context& ctx) {
    TRY(Exec(ctx, "SELECT 1"));
    return {};
}

// Waits for the current holder, so a thread that still has an open Rows or Tx must not call it.
// Afterwards Acquire fails because db is null.
void Handle::Close() {
    std::unique_lock lock(conn_->mu);
    conn_->cv.wait(lock, [&] { return !conn_->busy; });
    conn_->Close();
}

// Tx

Tx::Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), ctx_(std::move(o.ctx_)), done_(std::exchange(o.done_, true)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        // The transaction held so far is undone, not committed, before the other is taken over.
        // The source is marked done, so its destructor rolls nothing back.
        Rollback();
        lease_ = std::move(o.lease_);
        ctx_ = std::move(o.ctx_);
        done_ = std::exchange(o.done_, true);
    }
    return *this;
}

Tx::~Tx() { Rollback(); }

// Lends out the transaction's own hold, as waiting for busy to clear would never end. Rows got
// this way own no hold and must be closed before the Tx ends, after which the connection may have
// another user.
Result<Lease> Tx::Acquire(const Context& ctx) {
    if (done_) return Fail("sql: transaction has already been committed or rolled back");
    if (ctx.Done()) return Fail(ctx.Err());
    if (ctx_.Done()) return Fail(ctx_.Err());
    return Lease::Borrow(lease_.Get());
}

Result<void> Tx::Commit() {
    if (done_) return Fail("sql: transaction has already been committed or rolled back");
    Conn* conn = lease_.Get();
    // A cancelled transaction is undone even if all its statements succeeded.
    if (ctx_.Done()) {
        Rollback();
        return Fail(ctx_.Err());
    }
    lease_.Disarm();
    if (sqlite3_exec(conn->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error err = conn->LastError();
        // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it
        // is ended here before the lease goes back.
        Rollback();
        return Fail(err);
    }
    done_ = true;
    lease_ = Lease();
    return {};
}

void Tx::Rollback() {
    if (done_) return;
    // Set first, so the destructor or a second call does nothing more.
    done_ = true;
    lease_.Disarm();
    Conn* conn = lease_.Get();
    // A failed statement may already have ended the transaction; then there is nothing to undo.
    if (conn && conn->db && !sqlite3_get_autocommit(conn->db)) {
        sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Comes after the ROLLBACK; the next holder would otherwise run its statements inside this
    // transaction.
    lease_ = Lease();
}

// For 3 it gives "?, ?, ?". For 0 it gives an empty text, and SQLite accepts the resulting "IN ()"
// as a list that matches nothing.
std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::vector<Arg> int64Args(const std::vector<int64_t>& ids) { return {ids.begin(), ids.end()}; }

// Ids 3 and 7 give "[3,7]", and no ids give "[]". Integers need no quoting or escaping.
std::string idListJSON(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// Goes by SQLite's message, which LastError passes on. Code that rewords the error on the way
// loses this test; adding text around it does not.
bool IsUniqueViolation(const Error& err) {
    return err && err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace vq::db
