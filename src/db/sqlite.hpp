// A thin layer over the SQLite C API: one connection, serialised, with statements bound by
// position, cursors and transactions that hold the connection while they live, and
// cancellation through the caller's Context.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vq::db {

// One bound parameter. Strings are not copied: an argument list lives for the call it is
// written in, which outlives the statement's use of it.
class Arg {
public:
    Arg(std::nullopt_t) {}
    template <std::integral T>
    Arg(T v) : v_(static_cast<int64_t>(v)) {}
    Arg(double v) : v_(v) {}
    Arg(const char* v) : v_(std::string_view(v)) {}
    Arg(std::string_view v) : v_(v) {}
    Arg(const std::string& v) : v_(std::string_view(v)) {}
    template <class T>
    Arg(const std::optional<T>& v) {
        if (v) *this = Arg(*v);
    }

    using Value = std::variant<std::monostate, int64_t, double, std::string_view>;
    const Value& Get() const { return v_; }

private:
    Value v_;
};

// The arguments of one statement: a braced list, or a vector built for an IN list.
class Args {
public:
    Args() = default;
// Args is only ever a parameter, so the braced list it points into outlives it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
    Args(std::initializer_list<Arg> list) : data_(list.begin()), size_(list.size()) {}
#pragma GCC diagnostic pop
    Args(const std::vector<Arg>& list) : data_(list.data()), size_(list.size()) {}
    const Arg* begin() const { return data_; }
    const Arg* end() const { return data_ + size_; }
    size_t size() const { return size_; }

private:
    const Arg* data_ = nullptr;
    size_t size_ = 0;
};

// "?, ?, ?" for an IN list of n values; callers never build an IN list for no values.
std::string placeholders(size_t n);
// The argument list of an IN list of ids.
std::vector<Arg> int64Args(const std::vector<int64_t>& ids);
// Ids that come from outside, as one JSON array bound to the one variable of kInIDList: a
// placeholder each would fail the statement past SQLite's bound on variables.
std::string idListJSON(const std::vector<int64_t>& ids);
inline constexpr std::string_view kInIDList = "IN (SELECT value FROM json_each(?))";

struct ExecResult {
    int64_t RowsAffected = 0;
    int64_t LastInsertId = 0;
};

// The current row of a statement; a one-row lookup and a cursor both hand their row to the
// same reader, so one reader serves a lookup and a list.
class RowScanner {
public:
    explicit RowScanner(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int Columns() const;
    bool IsNull(int col) const;
    int64_t Int(int col) const;
    double Float(int col) const;
    std::string Text(int col) const;

    // Reads the columns in order into the destinations. NULL fits only an optional.
    template <class... Ts>
    Result<void> Scan(Ts&... dests) const {
        int col = 0;
        Result<void> r;
        ((r ? (r = ScanOne(col++, dests)) : r), ...);
        return r;
    }

private:
    Result<void> ScanOne(int col, int64_t& dest) const;
    Result<void> ScanOne(int col, int& dest) const;
    Result<void> ScanOne(int col, bool& dest) const;
    Result<void> ScanOne(int col, double& dest) const;
    Result<void> ScanOne(int col, std::string& dest) const;
    Result<void> ScanOne(int col, std::optional<int64_t>& dest) const;
    Result<void> ScanOne(int col, std::optional<std::string>& dest) const;
    Result<void> NotNull(int col, const char* type) const;

    sqlite3_stmt* stmt_;
};

class Conn;

// Holds the connection for as long as a statement, cursor or transaction needs it.
class Lease {
public:
    Lease() = default;
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    Conn* Get() const { return conn_; }
    // A use of a connection that another lease holds (a statement inside a transaction).
    static Lease Borrow(Conn* conn) { return Lease(conn, {}, false); }
    // Stops cancellation from interrupting what follows (ending a transaction must not be cut).
    void Disarm() { reg_.Reset(); }

private:
    friend class Conn;
    Lease(Conn* conn, CancelRegistration reg, bool owns)
        : conn_(conn), reg_(std::move(reg)), owns_(owns) {}
    void Release();
    Conn* conn_ = nullptr;
    CancelRegistration reg_;
    bool owns_ = false;  // false for a statement inside a transaction, which keeps the hold
};

// An open cursor. It holds the connection (or shares its transaction's) until closed or
// destroyed.
class Rows {
public:
    Rows() = default;
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    // Moves to the next row: true while there is one.
    Result<bool> Next();
    const RowScanner& Row() const { return row_; }
    void Close();

private:
    friend class Queryer;
    Rows(Lease lease, sqlite3_stmt* stmt, bool cached, Context ctx);
    Lease lease_;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
    RowScanner row_{nullptr};
    Context ctx_ = Context::Background();
};

// What the database handle and a transaction have in common: statements.
class Queryer {
public:
    virtual ~Queryer() = default;

    Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {});
    Result<Rows> Query(const Context& ctx, std::string_view sql, Args args = {});

    // The first row read by `read`, or nullopt when the query gives no row (not an error).
    template <class Reader>
    auto QueryOne(const Context& ctx, std::string_view sql, Args args, Reader read)
        -> Result<std::optional<typename std::invoke_result_t<Reader, const RowScanner&>::value_type>> {
        auto rows = TRY(Query(ctx, sql, args));
        if (!TRY(rows.Next())) return std::nullopt;
        return TRY(read(rows.Row()));
    }

    // Every row read by `read`; the cursor is closed on every way out.
    template <class Reader>
    auto QueryAll(const Context& ctx, std::string_view sql, Args args, Reader read)
        -> Result<std::vector<typename std::invoke_result_t<Reader, const RowScanner&>::value_type>> {
        std::vector<typename std::invoke_result_t<Reader, const RowScanner&>::value_type> out;
        auto rows = TRY(Query(ctx, sql, args));
        while (TRY(rows.Next())) out.push_back(TRY(read(rows.Row())));
        return out;
    }

    // A single value of the first row (COUNT(*), RETURNING id), or nullopt when no row.
    Result<std::optional<int64_t>> QueryInt(const Context& ctx, std::string_view sql, Args args = {});
    Result<std::optional<std::string>> QueryText(const Context& ctx, std::string_view sql, Args args = {});

protected:
    // The connection for one statement, waiting for it as long as `ctx` allows.
    virtual Result<Lease> Acquire(const Context& ctx) = 0;
};

class Tx;

// The statements of a script, each whole with the comments before it, in their order.
std::vector<std::string> SplitStatements(std::string_view script);

// The database connection: one, so every statement of the process is serialised.
class Handle : public Queryer {
public:
    ~Handle() override;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Runs a batch of statements with no arguments (the schema).
    Result<void> ExecScript(std::string_view sql);
    // A write transaction: it takes the database's write lock at once, waiting the busy
    // timeout for another process to let it go.
    Result<Tx> Begin(const Context& ctx);
    Result<void> Ping(const Context& ctx);
    void Close();

protected:
    Handle();
    // Opens (creating with mode 0600) the file with WAL journaling, a 5000 ms busy timeout and
    // foreign keys on.
    Result<void> OpenFile(const std::string& path);
    Result<Lease> Acquire(const Context& ctx) override;

private:
    std::unique_ptr<Conn> conn_;
};

// A transaction: statements go through it, and it is rolled back on every way out that does
// not commit.
class Tx : public Queryer {
public:
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) noexcept;
    ~Tx() override;

    Result<void> Commit();
    void Rollback();

protected:
    Result<Lease> Acquire(const Context& ctx) override;

private:
    friend class Handle;
    Tx(Lease lease, Context ctx) : lease_(std::move(lease)), ctx_(std::move(ctx)) {}
    Lease lease_;
    Context ctx_;
    bool done_ = false;
};

// True when err is a violated unique constraint.
bool IsUniqueViolation(const Error& err);

}  // namespace vq::db
