// PostgreSQL through libpq: one connection (`Conn`), a bounded pool of them (`Pool`) and
// transactions run through a callback.
//
// Statements take their parameters separately from the SQL text (never spliced in) and results
// come back as text; bytea columns are read with `Row::Bytes`. Every call takes a Context: when
// it ends, the running statement is cancelled on the server and the call returns the context's
// error. A server error keeps its SQLSTATE, readable with SQLState() along a wrapped chain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

struct pg_conn;

namespace vl::pg {

// One statement parameter: text, raw bytes (sent in binary, for bytea) or NULL.
struct Param {
  Param() = default;  // NULL
  Param(std::string_view v) : value(std::string(v)) {}
  Param(const std::string& v) : value(v) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(int64_t v) : value(std::to_string(v)) {}
  Param(int v) : value(std::to_string(v)) {}
  Param(bool v) : value(v ? "true" : "false") {}
  static Param Bytes(std::string_view b) {
    Param p(b);
    p.binary = true;
    return p;
  }
  static Param Null() { return Param(); }
  std::optional<std::string> value;
  bool binary = false;
};
using Params = std::vector<Param>;

// Parameters already in libpq's form, for statements that bind many values: each entry points
// into a buffer the caller keeps alive for the call (nullptr for NULL), with its length and
// format (0 text, 1 binary in the type's network form). `types` (OIDs, 0 for one the server
// infers) may be left empty: the server infers them all.
struct RawParams {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<uint32_t> types;
  size_t size() const { return values.size(); }
  void clear() {
    values.clear();
    lengths.clear();
    formats.clear();
    types.clear();
  }
};

// One result row; values in the server's text form.
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> v) : values_(std::move(v)) {}
  size_t size() const { return values_.size(); }
  bool IsNull(size_t i) const { return !values_.at(i).has_value(); }
  // The text, or "" for NULL.
  const std::string& Text(size_t i) const;
  // The text moved out of the row (which keeps an empty one); "" for NULL.
  std::string TakeText(size_t i);
  // A bytea column decoded from its hex text form; "" for NULL.
  std::string Bytes(size_t i) const;
  int64_t Int(size_t i) const;
  bool Bool(size_t i) const { return Text(i) == "t"; }

 private:
  std::vector<std::optional<std::string>> values_;
};

struct Rows {
  std::vector<Row> rows;
  int64_t affected = 0;  // rows changed by INSERT/UPDATE/DELETE
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  const Row& operator[](size_t i) const { return rows[i]; }
};

// SQL selecting a timestamptz column as whole microseconds since the epoch, and the time that
// such a value stands for.
std::string EpochMicros(std::string_view column);
Time FromEpochMicros(int64_t micros);

// The SQLSTATE of the first server error along the chain ("23505"), or "".
std::string SQLState(const Error& err);
// Whether the error carries the unique-violation code 23505.
bool IsUniqueViolation(const Error& err);

// A column of a streamed result: its name and the type's OID.
struct Field {
  std::string name;
  uint32_t type = 0;
};

// What Conn::Stream hands back while it reads. Every callback may be empty.
struct StreamHandler {
  // A statement's result columns, before its first row.
  std::function<void(const std::vector<Field>&)> columns;
  // One row of the current result; false stops reading: the statement is cancelled on the
  // server rather than read to its end. The row is the handler's to take values from.
  std::function<bool(Row&)> row;
  // When set, takes the place of `row`: the row's cells as the result holds them (valid during
  // the call; `nulls[i]` marks a NULL), without a copy of each.
  std::function<bool(const std::string_view* cells, const bool* nulls)> cells;
  // A statement without rows completed, with its command tag ("DELETE 3") and affected rows.
  std::function<void(std::string_view tag, int64_t affected)> command;
};

// The connection settings of `conninfo` (a URL or key=value pairs) as key=value pairs, with
// dbname replaced by `dbname`.
Result<std::string> WithDatabase(std::string_view conninfo, std::string_view dbname);

class Conn;

// One statement's result read by the caller a row at a time (libpq's single-row mode), so that a
// large result is never held whole. The connection serves nothing else until the cursor is gone;
// destroying it before the last row cancels the statement on the server and drops what is left.
class Cursor {
 public:
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  const std::vector<Field>& Fields() const { return fields_; }
  // The next row, or none once the rows are exhausted. When the opening context ends, the
  // statement is cancelled and its error returned.
  Result<std::optional<Row>> Next();

 private:
  friend class Conn;
  Cursor(Conn& c, const Context& ctx) : conn_(c), ctx_(ctx) {}
  // The next result of the statement, waited for under the context.
  Result<void*> Fetch();
  void Drain(bool cancel);
  Conn& conn_;
  Context ctx_;
  std::vector<Field> fields_;
  void* pending_ = nullptr;  // the first row, read with the fields
  bool done_ = false;
};

// One open connection. Not safe for use by two threads at once.
class Conn {
 public:
  // Connects under ctx (its deadline bounds the connection attempt).
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One parameterised statement.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // The same with parameters in libpq's form.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const RawParams& params);
  // Prepares `sql` as the named statement with the parameter types given (OIDs, 0 for one the
  // server infers). The statement lives until it is deallocated or the connection closes; a
  // transaction's rollback does not remove it.
  Result<void> Prepare(const Context& ctx, const std::string& name, std::string_view sql,
                       const std::vector<uint32_t>& types);
  // Runs a statement prepared with Prepare.
  Result<Rows> ExecPrepared(const Context& ctx, const std::string& name, const RawParams& params);
  // A script of several statements without parameters, sent as one simple query. The first
  // failing statement ends it with its error.
  Result<void> ExecScript(const Context& ctx, std::string_view sql);
  // Runs `sql` and hands its results over row by row (libpq's single-row mode), so that a
  // large result is never held whole. Without `params` the text goes as one simple query and
  // may hold several statements; with them (even none) it is one statement. Stopping early, like
  // the context ending, cancels the statement on the server; stopping early is no error.
  // With `row_by_row` off the result is read whole first (one allocation for all its rows rather
  // than one a row), for a statement whose rows are known to be few, such as a FETCH of n.
  Result<void> Stream(const Context& ctx, std::string_view sql, const Params* params,
                      const StreamHandler& handler, bool row_by_row = true);
  // Statements without parameters, each one statement, sent together in libpq's pipeline mode
  // (one round trip for all of them) and answered in order. The rows of the statements whose
  // places are in [stream_from, stream_to) go to the handler's `columns` and `cells` as each of
  // those results arrives whole, so the first is written out while the server makes the next;
  // `cells` returning false drops the rest of the rows (the statements still run). The first
  // failing statement ends the pipeline: the server skips the ones after it, and its error is
  // returned with its place in `failed_at`. A transaction such a failure leaves open is the
  // caller's to roll back. The context ending cancels the running statement.
  Result<void> Pipeline(const Context& ctx, const std::vector<std::string>& statements,
                        size_t stream_from, size_t stream_to, const StreamHandler& handler,
                        size_t* failed_at);
  // `COPY ... FROM STDIN` (`sql`) fed with `data`, rows in the statement's format, sent in
  // pieces as the socket takes them. Gives the rows the server took. When the context ends while
  // the data goes out, the copy is abandoned on the server (nothing of it stays) and the
  // context's error returned; a server error mid-stream ends it with that error.
  Result<int64_t> CopyIn(const Context& ctx, std::string_view sql, std::string_view data);
  // What a copy's producer says of the piece it gave: more follows, the data is whole, or the
  // copy is to be abandoned.
  enum class CopyFeed { kMore, kEnd, kAbandon };
  // The same with the data made while it goes out: `fill` appends the next piece to the buffer
  // it is given (emptied before each call), so that the server reads one piece while the next is
  // made. kAbandon ends the copy on the server (nothing of it stays) and CopyIn fails.
  Result<int64_t> CopyIn(const Context& ctx, std::string_view sql,
                         const std::function<CopyFeed(std::string&)>& fill);
  // `COPY ... TO STDOUT` (`sql`): each data row, as the server sent it (with its newline), goes to
  // `row` while it arrives, never the whole output held. `row` returning false stops reading:
  // the statement is cancelled on the server, which is no error. The context ending does the
  // same and returns its error.
  Result<void> CopyOut(const Context& ctx, std::string_view sql,
                       const std::function<bool(std::string_view)>& row);
  // One statement with parameters, its rows read through the cursor. `ctx` bounds the reading
  // too.
  Result<std::unique_ptr<Cursor>> Open(const Context& ctx, std::string_view sql,
                                       const Params& params);
  // BEGIN, fn, COMMIT; any failure of fn or of the commit rolls back and is returned.
  Result<void> Transaction(const Context& ctx, const std::function<Result<void>(Conn&)>& fn);
  // Whether the connection is still usable (pools drop the others).
  bool Healthy() const;
  // Whether the connection can no longer carry a statement: broken by an earlier failure, or
  // closed by the server while it lay idle (a terminated backend, a restart). Asked before a
  // statement is sent, never after.
  bool Gone() const;
  // Whether the server's last word was that a transaction is open (or failed and not yet ended).
  bool InTransaction() const;

 private:
  friend class Cursor;
  explicit Conn(pg_conn* c) : conn_(c) {}
  Result<void> Wait(const Context& ctx, bool for_write);
  // Reads the answer until a result can be taken without blocking. While neither `ctx_err` is
  // set nor `stopped`, it waits on `ctx`; when that ends it cancels the statement and keeps the
  // error in `ctx_err`. kSilent: the server sent nothing for 5 s after a cancel, and the
  // connection is marked broken; kInputError: reading failed (ConnMessage says why).
  enum class Ready { kYes, kSilent, kInputError };
  // Sends what libpq still holds of the statements, waiting on `ctx` while the socket is full.
  // A failure cancels the statement and marks the connection broken.
  Result<void> FlushQueued(const Context& ctx);
  Ready AwaitResult(const Context& ctx, std::optional<Error>& ctx_err, bool stopped = false);
  Result<Rows> Collect(const Context& ctx, bool script);
  void Cancel();
  pg_conn* conn_;
  bool broken_ = false;
};

// Pool settings taken from a connection string: the string libpq gets (without
// pool_max_conns) and the pool size.
struct Settings {
  std::string conninfo;
  int max_conns = 4;
};
// Accepts the URL form ("postgres://...?pool_max_conns=2") and the key=value form; the
// remainder is checked by libpq's own parser.
Result<Settings> ParseDSN(std::string_view dsn);

class Pool;

// A connection borrowed from a pool; goes back when the handle goes (or is dropped when broken).
class PooledConn {
 public:
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) = default;
  ~PooledConn();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most max_conns connections, opened on demand and reused. Safe for use from many threads;
// must outlive every borrowed connection.
class Pool {
 public:
  // Parses the connection string; opens no connection yet.
  static Result<std::unique_ptr<Pool>> New(std::string_view dsn);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int MaxConns() const { return settings_.max_conns; }
  // Waits for a free connection while ctx lives.
  Result<PooledConn> Acquire(const Context& ctx);
  // Opens or borrows a connection and runs "SELECT 1".
  Result<void> Ping(const Context& ctx);
  // Convenience: one statement on a borrowed connection.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<void> Transaction(const Context& ctx, const std::function<Result<void>(Conn&)>& fn);
  // Closes the idle connections; later calls fail.
  void Close();

 private:
  explicit Pool(Settings s) : settings_(std::move(s)) {}
  friend class PooledConn;
  void Release(std::unique_ptr<Conn> c);

  Settings settings_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace vl::pg
