/*
 * Serves one SQLite database file through the library's C interface: connecting, running scripts,
 * reading the schema, streaming and changing rows. SQL is compiled and stepped under a Call, which
 * places the context and the read-only flag on the adapter; SQLite's authorizer and progress
 * handler, installed by Connect, read them from there. Schema methods go through Query, scripts
 * and previews through Run, single statements with arguments through ExecContext or a Rows. There
 * is one connection, opened without a mutex, so calls from different threads must not overlap.
 */
#include "dbclient/adapter/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/sql_tx.h"
#include "dbclient/adapter/transfer_ddl_exec.h"

namespace vl::dbclient::adapter {

namespace {

// How many virtual machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

// The most rows a preview shows, and what it shows when no number is asked for.
constexpr int kPreviewMax = 1000;
constexpr int kPreviewDefault = 100;

std::unique_ptr<Adapter> MakeSQLite() { return std::make_unique<SQLiteAdapter>(); }

CatalogEntry SQLiteCatalogEntry() {
  CatalogEntry e;
  e.Name = "sqlite";
  e.Label = "SQLite";
  e.Schemes = {"sqlite", "file"};
  e.Example = "sqlite:///srv/app/data.db";
  e.Hint = "The file must lie inside the folders the panel may open; a missing file is created.";
  e.Fields = {{"path", "Database file", "path", "/srv/app/data.db", true}};
  return e;
}

}  // namespace

// Named by the registry so that this file is always linked in.
extern const bool kSQLiteRegistered;
// Runs during static initialisation and makes both names build the same adapter. A later step of
// the chain is skipped when an earlier one gives false. The extern declaration above gives the
// constant external linkage, which a const at namespace scope otherwise lacks.
const bool kSQLiteRegistered = Register("sqlite", MakeSQLite) && Register("sqlite3", MakeSQLite) &&
                               RegisterCatalog(SQLiteCatalogEntry());

Result<std::string> ParseSQLiteConnString(std::string_view conn) {
  std::string_view s = TrimSpace(conn);
  for (std::string_view scheme : {"sqlite://", "sqlite3://", "file://", "file:"}) {
    if (s.size() >= scheme.size() && EqualFoldASCII(s.substr(0, scheme.size()), scheme)) {
      s.remove_prefix(scheme.size());
      if (scheme == "file://" && !s.starts_with("/")) {
        return Fail("file:// connection strings name no host: use file:///path");
      }
      // A query part would carry SQLite URI options (vfs, mode=memory, ...); none is taken, so
      // none may slip through to the library either.
      if (s.find('?') != std::string_view::npos || s.find('#') != std::string_view::npos) {
        return Fail("sqlite connection strings take no options");
      }
      break;
    }
  }
  if (s.empty()) return Fail("no database file given");
  return std::string(s);
}

// Holds the call's context on the adapter for the authorizer and the progress handler.
class SQLiteAdapter::Call {
 public:
  // The outer state is copied in the initialisers, before the body overwrites it. The adapter
  // keeps only a pointer to ctx, so ctx must outlive this object. denied_ is cleared so that the
  // reason for an earlier refusal cannot end up in an error of this call.
  Call(SQLiteAdapter& a, const QueryContext& ctx, bool read_only)
      : a_(a), outer_ctx_(a.ctx_), outer_read_only_(a.read_only_) {
    a_.ctx_ = &ctx;
    a_.read_only_ = read_only;
    a_.denied_.clear();
  }
  // A call made while another is under way (a statement run from inside a row stream's
  // callback) hands the outer call's state back.
  ~Call() {
    a_.ctx_ = outer_ctx_;
    a_.read_only_ = outer_read_only_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  SQLiteAdapter& a_;
  const QueryContext* outer_ctx_;
  bool outer_read_only_;
};

// Owns one prepared statement and finalises it on every way out; finalising null does nothing, so
// an empty Stmt is fine. out() is for sqlite3_prepare_v2 to fill and must be used on an empty
// Stmt, because it does not release a statement already held.
class SQLiteAdapter::Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }
  sqlite3_stmt** out() { return &s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The authorizer: ATTACH (and VACUUM INTO, which SQLite runs as one) only of files the policy
// allows, and in read-only calls nothing but reading.
int SQLiteAuthorize(void* user, int action, const char* a1, const char* a2, const char*,
                    const char*) {
  // The adapter that Connect passed along with this function. SQLite asks while it compiles a
  // statement, so a refusal makes sqlite3_prepare_v2 fail with SQLITE_AUTH before the statement
  // has run, and LastError then appends denied_ to the library's short message.
  auto* self = static_cast<SQLiteAdapter*>(user);
  if (action == SQLITE_ATTACH) {
    if (self->read_only_) {
      self->denied_ = "this call may only read";
      return SQLITE_DENY;
    }
    if (a1 == nullptr) {
      // SQLite names the file only when it is a plain literal.
      self->denied_ = "the file to attach must be written as a literal name";
      return SQLITE_DENY;
    }
    std::string_view file = a1;
    // An empty name attaches a temporary database and ":memory:" one held in memory; neither names
    // a file that could be held against the policy.
    if (file.empty() || file == ":memory:") return SQLITE_OK;
    // With URI names enabled, SQLite would read options and an escaped path out of such a name, so
    // CheckFile would be judging other text than the file that gets opened. The prefix is matched
    // in either case, so "FILE:x" is refused as well.
    if (file.size() >= 5 && EqualFoldASCII(file.substr(0, 5), "file:")) {
      self->denied_ = "file: names cannot be attached";
      return SQLITE_DENY;
    }
    if (auto ok = self->CheckFile(file); !ok) {
      self->denied_ = ok.error().message();
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  if (!self->read_only_) return SQLITE_OK;
  // Only what a query needs passes: the SELECT itself, column reads, function calls and recursive
  // common table expressions. Whatever is not listed ends in the refusal below, including BEGIN
  // and the other transaction statements.
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA: {
      // Pragmas that only describe; the settings among them only when read, not set.
      static const std::set<std::string, std::less<>> describing = {
          "table_info",  "table_xinfo",      "table_list",     "index_list",     "index_info",
          "index_xinfo", "foreign_key_list", "database_list",  "collation_list", "function_list",
          "module_list", "pragma_list",      "compile_options"};
      static const std::set<std::string, std::less<>> settings = {
          "user_version", "schema_version", "application_id", "encoding",
          "page_size",    "page_count",     "freelist_count", "journal_mode",
          "foreign_keys", "query_only",     "auto_vacuum",    "data_version"};
      std::string name = a1 ? ToLower(a1) : "";
      if (describing.contains(name) || (a2 == nullptr && settings.contains(name))) {
        return SQLITE_OK;
      }
      break;
    }
    default:
      break;
  }
  self->denied_ = "this call may only read";
  return SQLITE_DENY;
}

int SQLiteProgress(void* user) {
  auto* self = static_cast<SQLiteAdapter*>(user);
  // A nonzero answer makes SQLite stop the running statement with SQLITE_INTERRUPT, which
  // LastError turns back into the context's own error. ctx_ is null between calls.
  return self->ctx_ != nullptr && self->ctx_->Done() ? 1 : 0;
}

namespace {

// Binds one argument by its kind. SQLite numbers parameters from 1, so callers pass the vector
// index plus one. Text and blobs are bound with SQLITE_TRANSIENT, which makes the library copy
// them: several come from a local string that is gone by the time the statement is stepped.
Result<void> Bind(sqlite3_stmt* st, int i, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::kNull:
      rc = sqlite3_bind_null(st, i);
      break;
    case Value::Kind::kBool:
      rc = sqlite3_bind_int64(st, i, v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(st, i, v.as_int());
      break;
    case Value::Kind::kUint:
      // 9223372036854775807 is the last value stored as an integer; 9223372036854775808 goes to
      // the text branch.
      if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        rc = sqlite3_bind_int64(st, i, static_cast<int64_t>(v.as_uint()));
      } else {
        // Beyond SQLite's integers: the exact digits rather than a rounded real.
        std::string t = std::to_string(v.as_uint());
        rc = sqlite3_bind_text(st, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
      break;
    case Value::Kind::kDouble:
      rc = sqlite3_bind_double(st, i, v.as_double());
      break;
    case Value::Kind::kBytes: {
      const std::string& b = v.as_bytes().data;
      // data() of an empty std::string is not null, so empty bytes are stored as a blob of length
      // zero; a null pointer would store NULL instead.
      rc = sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
    case Value::Kind::kJSONNumber: {
      const std::string& t = v.as_json_number().text;
      int64_t n = 0;
      // Tried as an integer, then as a real, then kept as text, and each parse must use up the
      // whole text. "42" binds as an integer; "1.5" stops the integer parse at the dot and binds
      // as a real; "1e400" is out of range for both and is stored as its digits.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && p == t.data() + t.size()) {
        rc = sqlite3_bind_int64(st, i, n);
        break;
      }
      double d = 0;
      auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec2 == std::errc() && q == t.data() + t.size()) {
        rc = sqlite3_bind_double(st, i, d);
        break;
      }
      rc = sqlite3_bind_text64(st, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kRawJSON:
    case Value::Kind::kTyped:
    case Value::Kind::kTime:
    case Value::Kind::kDuration: {
      std::string t;
      if (v.kind() == Value::Kind::kText) {
        t = v.as_text();
      } else if (v.kind() == Value::Kind::kRawJSON) {
        t = v.as_raw_json().text;
      } else if (v.kind() == Value::Kind::kTyped) {
        t = v.as_typed().text;
      } else if (v.kind() == Value::Kind::kDuration) {
        t = FormatDuration(v.as_duration());
      } else {
        t = FormatTimeValue(v.as_time());
      }
      rc = sqlite3_bind_text64(st, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    // Returns before any bind call, so the parameter stays unset and the callers give up the
    // statement without stepping it.
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return Fail(Errorf("parameter %d: a list or map cannot be stored in a SQLite column", i));
  }
  // More arguments than placeholders also end here, because SQLite answers SQLITE_RANGE for an
  // index past the last placeholder. The text comes from the code alone, as no connection is at
  // hand.
  if (rc != SQLITE_OK) return Fail(Errorf("parameter %d: %s", i, sqlite3_errstr(rc)));
  return Ok();
}

// Goes by the type of the value in the current row, not by the column's declared type: SQLite lets
// one column hold an integer in one row and text in the next.
Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because sqlite3_column_text may convert the value
      // to UTF-8 and sqlite3_column_bytes then counts the converted form. Using the length keeps
      // NUL bytes inside the text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st, i));
      // SQLite returns a null pointer for a blob of length zero, and a std::string must not be
      // built from one here.
      return Value(Bytes{p == nullptr ? std::string() : std::string(p, n)});
    }
    default:
      return Value();
  }
}

// "pragma_x(?)" or "pragma_x(?, ?)" with the schema, and the arguments to bind.
std::string PragmaCall(std::string_view fn, const QualifiedName& qn, std::vector<Value>& args) {
  args.push_back(Value(qn.table));
  if (qn.schema.empty()) return std::string(fn) + "(?)";
  args.push_back(Value(qn.schema));
  return std::string(fn) + "(?, ?)";
}

std::string SchemaTable(const QualifiedName& qn) {
  return qualifyIdent(quoteIdentANSI, {qn.schema, "sqlite_schema"});
}

}  // namespace

SQLiteAdapter::SQLiteAdapter() = default;
SQLiteAdapter::~SQLiteAdapter() { (void)Close(); }

Result<void> SQLiteAdapter::Close() {
  handle_.reset();
  if (db_ == nullptr) return Ok();
  // If a statement is still open, for instance in a Rows the caller holds, sqlite3_close_v2 puts
  // off the real close until it is finalised. Clearing db_ afterwards makes a second Close return
  // at once.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
  return Ok();
}

Error SQLiteAdapter::LastError(int rc) const {
  // Result codes are extended here, so the low byte is compared: 279, a variant of SQLITE_AUTH,
  // gives 279 & 0xff = 23, the plain code. An interrupt is reported as the context's error, so
  // LastError has to run while the Call is still in place.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (auto err = ctx_->Err()) return *err;
  }
  // sqlite3_errmsg describes the latest call on the connection, so the message must be taken
  // before the failed statement is followed by another call.
  std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_AUTH && !denied_.empty()) msg += ": " + denied_;
  return Error(std::move(msg));
}

// The string and the file policy are checked before the old connection is closed, so a refused
// string leaves the present connection in use. From there on a failure leaves the adapter
// unconnected.
Result<void> SQLiteAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto path = ParseSQLiteConnString(conn);
  if (!path) return Fail(path.error());
  auto file = CheckFile(*path);
  if (!file) return Fail(file.error());
  (void)Close();
  sqlite3* db = nullptr;
  // The resolved path is opened, and a link put in its place since the check is refused.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_EXRESCODE |
              // The adapter's calls are serialised and cancel through the progress handler on the
              // calling thread, so the connection needs no mutex of its own (one a column read).
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file->c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle. It owns the message, so the text is copied
    // before the handle is closed.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(Errorf("opening %q: %s", *path, msg));
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
  // Turns off the SQL function load_extension() as well; the setting above governs only loading
  // through the C interface.
  sqlite3_enable_load_extension(db, 0);
  // Both handlers hold a pointer to this adapter, so it must stay at its address for as long as
  // the connection lives.
  sqlite3_set_authorizer(db, SQLiteAuthorize, this);
  sqlite3_progress_handler(db, kProgressSteps, SQLiteProgress, this);
  // Must come before the ping, which answers kNotConnected while db_ is null.
  db_ = db;
  // A file that is not a database fails here rather than at the first query.
  if (auto ok = Ping(ctx); !ok) {
    (void)Close();
    return Fail(Errorf("opening %q: %w", *path, ok.error()));
  }
  handle_ = NewHandle();
  return Ok();
}

// Collects every row of one internal statement, with no row limit. It sets up neither the context
// nor the read-only flag, so the caller checks db_ and holds a Call first. Text after the first
// statement would be ignored.
Result<std::vector<Row>> SQLiteAdapter::Query(std::string_view sql,
                                              const std::vector<Value>& args) {
  Stmt st;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), st.out(), nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto ok = Bind(st.get(), static_cast<int>(i + 1), args[i]); !ok) return Fail(ok.error());
  }
  int ncols = sqlite3_column_count(st.get());
  std::vector<std::string> names;
  for (int c = 0; c < ncols; ++c) names.emplace_back(sqlite3_column_name(st.get(), c));
  std::vector<Row> rows;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    Row row;
    // Keyed by name, so two columns of the same name would collapse into one; the queries passed
    // in here give theirs distinct names.
    for (int c = 0; c < ncols; ++c) row[names[c]] = ColumnValue(st.get(), c);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return Fail(LastError(rc));
  return rows;
}

// Runs a script statement by statement. The answer is the last statement that has result columns;
// only when there is none does the message of the last other statement appear. "SELECT 1; DELETE
// FROM t" thus returns the row of the SELECT. A failure returns at once and undoes nothing here:
// earlier statements keep their effect unless the script opened a transaction itself.
Result<QueryResult> SQLiteAdapter::Run(const QueryContext& ctx, std::string_view query,
                                       bool read_only) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  Call call(*this, ctx, read_only);
  auto start = std::chrono::steady_clock::now();
  const int limit = RowLimit(ctx);
  QueryResult result;
  bool answered = false;  // a statement with result columns has answered
  std::string message;
  const char* tail = query.data();
  const char* end = query.data() + query.size();
  while (tail < end) {
    Stmt st;
    const char* next = nullptr;
    // Each statement is compiled only after the one before it has run, because it may use a table
    // that one created. next is set to where the following statement begins.
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), st.out(), &next);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    if (next == tail) {
      // SQLite reads a statement only up to a NUL byte and would never get past it.
      return Fail("the query text holds a NUL byte");
    }
    std::string_view text(tail, static_cast<size_t>(next - tail));
    tail = next;
    if (st.get() == nullptr) continue;  // only white space or comments
    // Backs up the authorizer and comes before the first step, so a refused statement has changed
    // nothing. It could not replace the authorizer: SQLite counts BEGIN and ATTACH as read-only
    // statements.
    if (read_only && !sqlite3_stmt_readonly(st.get())) {
      return Fail("this call may only read, and the statement writes");
    }
    int ncols = sqlite3_column_count(st.get());
    if (ncols > 0) {
      QueryResult r;
      std::vector<std::string> names;
      for (int c = 0; c < ncols; ++c) {
        const char* name = sqlite3_column_name(st.get(), c);
        names.emplace_back(name == nullptr ? "" : name);
      }
      // Rows are keyed by column name, so the two ids of "SELECT a.id, b.id" need different names
      // or one would overwrite the other.
      r.Columns = DedupeColumns(names);
      while (true) {
        rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Fail(LastError(rc));
        // Tested only after another row has arrived, so Truncated means that there really was
        // more. With a limit of 3, a result of three rows ends in SQLITE_DONE unflagged, and a
        // fourth row sets the flag and is dropped. The unfinished statement is finalised when st
        // goes out of scope.
        if (static_cast<int>(r.Rows.size()) == limit) {
          r.Truncated = true;
          break;
        }
        Row row;
        for (int c = 0; c < ncols; ++c) row[r.Columns[c]] = ColumnValue(st.get(), c);
        r.Rows.push_back(std::move(row));
      }
      result = std::move(r);
      answered = true;
      continue;
    }
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(LastError(rc));
    // SQLite's change count moves with INSERT, UPDATE and DELETE. After a CREATE or DROP it would
    // repeat an older number, so those statements are reported by label instead.
    std::string label = ddlStatement(text);
    message =
        label.empty() ? Sprintf("%d rows affected", sqlite3_changes64(db_)) : label + " completed";
  }
  if (!answered) result.Message = message;
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<QueryResult> SQLiteAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  return Run(ctx, query, false);
}

Result<QueryResult> SQLiteAdapter::ExecuteReadOnly(const QueryContext& ctx,
                                                   std::string_view query) {
  return Run(ctx, query, true);
}

Result<ExecResult> SQLiteAdapter::ExecContext(const QueryContext& ctx, std::string_view sql,
                                              const std::vector<Value>& args) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  Call call(*this, ctx, false);
  Stmt st;
  const char* next = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), st.out(), &next);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  // Empty text, or nothing but comments, compiles to a null statement without an error.
  if (st.get() == nullptr) return Fail("no statement to run");
  // What follows the first statement may be white space and closing semicolons. "DELETE FROM t;"
  // passes, while "DELETE FROM t; DELETE FROM u" is refused before either has run.
  std::string_view rest(next, static_cast<size_t>(sql.data() + sql.size() - next));
  if (!TrimSpace(TrimRight(TrimSpace(rest), ";")).empty()) {
    return Fail("one statement at a time: arguments bind to a single statement");
  }
  // A placeholder left without an argument stays NULL, as SQLite treats unbound parameters.
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto ok = Bind(st.get(), static_cast<int>(i + 1), args[i]); !ok) return Fail(ok.error());
  }
  // Rows that the statement gives back, as with a RETURNING clause, are stepped past and dropped;
  // stopping earlier would leave it unfinished.
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(LastError(rc));
  return ExecResult{sqlite3_changes64(db_)};
}

Result<void> SQLiteAdapter::Ping(const QueryContext& ctx) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  // Reading the schema table makes SQLite open and check the file, which "SELECT 1" would not.
  auto rows = Query("SELECT count(*) FROM sqlite_schema", {});
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<std::string>> SQLiteAdapter::Databases(const QueryContext& ctx) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  auto rows = Query("SELECT name FROM pragma_database_list ORDER BY seq", {});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const Row& r : *rows) out.push_back(r.at("name").as_text());
  return out;
}

Result<std::vector<std::string>> SQLiteAdapter::Tables(const QueryContext& ctx) {
  return TableNames(ctx, *this);
}

Result<std::vector<Object>> SQLiteAdapter::Objects(const QueryContext& ctx) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  // The underscore is escaped because LIKE takes a bare one for any character: 'sqlite_%' would
  // also hide a user's table named "sqlite3data". The unqualified sqlite_schema is that of the
  // main database, so objects of attached ones are not listed.
  auto rows = Query(
      "SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
      {});
  if (!rows) return Fail(rows.error());
  std::vector<Object> out;
  for (const Row& r : *rows) {
    // A row count of -1 means not counted; it stays for views and for tables whose count fails.
    Object o{r.at("name").as_text(), r.at("type").as_text(), -1, ""};
    if (o.Kind == kind::kTable) {
      auto n = Query("SELECT count(*) AS n FROM " + quoteIdentANSI(o.Name), {});
      // Cancellation must end the listing. Otherwise the remaining tables would fail to count as
      // well and the list would look complete.
      if (!n && ctx.Done()) return Fail(n.error());
      // A virtual table whose module is missing cannot be counted; it is still listed.
      if (n && !n->empty()) o.Rows = n->front().at("n").as_int();
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Column>> SQLiteAdapter::Columns(const QueryContext& ctx,
                                                   std::string_view object) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  std::vector<Value> args;
  // table_xinfo is used rather than table_info because it also reports generated columns, with
  // hidden set to 2 or 3. Only the value 1 is filtered out below.
  std::string from = PragmaCall("pragma_table_xinfo", splitQualifiedName(object), args);
  auto rows =
      Query("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM " + from + " ORDER BY cid",
            args);
  if (!rows) return Fail(rows.error());
  std::vector<Column> out;
  for (const Row& r : *rows) {
    if (r.at("hidden").as_int() == 1) continue;  // a virtual table's hidden column
    Column c;
    c.Name = r.at("name").as_text();
    c.Type = r.at("type").as_text();
    c.Nullable = r.at("notnull").as_int() == 0;
    // pk is the column's place in the primary key counted from 1, or 0 outside it, so a key of two
    // columns marks both.
    c.PrimaryKey = r.at("pk").as_int() > 0;
    // SQLite stores the default as SQL text: DEFAULT 'x' arrives with its quotes. NULL means that
    // no default was declared.
    if (const Value& d = r.at("dflt_value"); d.kind() == Value::Kind::kText)
      c.Default = d.as_text();
    out.push_back(std::move(c));
  }
  if (out.empty()) return Fail(noSuchObject(object));
  return out;
}

Result<std::vector<Index>> SQLiteAdapter::Indexes(const QueryContext& ctx,
                                                  std::string_view object) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  QualifiedName qn = splitQualifiedName(object);
  std::vector<Value> args;
  std::string from = PragmaCall("pragma_index_list", qn, args);
  auto list = Query("SELECT name, \"unique\", origin FROM " + from + " ORDER BY name", args);
  if (!list) return Fail(list.error());
  std::vector<Index> out;
  for (const Row& r : *list) {
    Index ix;
    ix.Name = r.at("name").as_text();
    ix.Unique = r.at("unique").as_int() != 0;
    ix.Primary = r.at("origin").as_text() == "pk";
    std::vector<Value> kargs;
    std::string kfrom = PragmaCall("pragma_index_xinfo", {qn.schema, ix.Name}, kargs);
    // index_xinfo also lists columns SQLite appends to find the row; key = 1 leaves the declared
    // ones, in their order.
    auto keys = Query("SELECT cid, name FROM " + kfrom + " WHERE key = 1 ORDER BY seqno", kargs);
    if (!keys) return Fail(keys.error());
    auto def = Query("SELECT sql FROM " + SchemaTable(qn) + " WHERE type = 'index' AND name = ?",
                     {Value(ix.Name)});
    if (!def) return Fail(def.error());
    // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have a NULL sql, so their
    // definition stays empty.
    if (!def->empty() && def->front().at("sql").kind() == Value::Kind::kText) {
      ix.Definition = def->front().at("sql").as_text();
    }
    IndexParts text = IndexDefinitionParts("sqlite", ix.Definition);
    ix.Where = text.where;
    bool any_expression = false;
    for (size_t k = 0; k < keys->size(); ++k) {
      const Row& key = (*keys)[k];
      // A cid of -2 marks an expression. A rowid key has -1 and, like an expression, no name,
      // which is why the name is tested separately below.
      bool expression = key.at("cid").as_int() == -2;
      ix.Columns.push_back(expression ? std::string(kExpressionColumn)
                           : key.at("name").kind() == Value::Kind::kText ? key.at("name").as_text()
                                                                         : std::string("rowid"));
      std::string expr;
      // The k-th item of the definition belongs to the k-th key column. If the text yields fewer
      // items, the expression stays empty.
      if (expression && k < text.items.size()) expr = stripSortOrder("sqlite", text.items[k]);
      any_expression = any_expression || expression;
      ix.Expressions.push_back(std::move(expr));
    }
    // Expressions is either empty or exactly as long as Columns. An index on (a, lower(b)) keeps
    // "" for a beside the text for the second column; an index on plain columns keeps none.
    if (!any_expression) ix.Expressions.clear();
    out.push_back(std::move(ix));
  }
  return out;
}

Result<std::vector<ForeignKey>> SQLiteAdapter::ForeignKeys(const QueryContext& ctx,
                                                           std::string_view table) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  QualifiedName qn = splitQualifiedName(table);
  std::vector<Value> args;
  std::string from = PragmaCall("pragma_foreign_key_list", qn, args);
  auto rows = Query("SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM " + from +
                        " ORDER BY id, seq",
                    args);
  if (!rows) return Fail(rows.error());
  std::vector<ForeignKey> out;
  int64_t current = -1;
  for (const Row& r : *rows) {
    if (out.empty() || r.at("id").as_int() != current) {
      current = r.at("id").as_int();
      ForeignKey fk;
      fk.RefTable = r.at("table").as_text();
      fk.OnUpdate = r.at("on_update").as_text();
      fk.OnDelete = r.at("on_delete").as_text();
      out.push_back(std::move(fk));
    }
    out.back().Columns.push_back(r.at("from").as_text());
    const Value& to = r.at("to");
    // A NULL here means that the reference names no columns; the empty string marks it for the
    // loop below.
    out.back().RefColumns.push_back(to.kind() == Value::Kind::kText ? to.as_text() : "");
  }
  // A reference without column names means the referenced table's primary key.
  for (ForeignKey& fk : out) {
    if (std::none_of(fk.RefColumns.begin(), fk.RefColumns.end(),
                     [](const std::string& c) { return c.empty(); })) {
      continue;
    }
    std::vector<Value> pargs;
    std::string pfrom = PragmaCall("pragma_table_info", {qn.schema, fk.RefTable}, pargs);
    auto pk = Query("SELECT name FROM " + pfrom + " WHERE pk > 0 ORDER BY pk", pargs);
    if (!pk) return Fail(pk.error());
    // Names are filled in by position in the primary key. If the counts differ, or the referenced
    // table does not exist, the empty names stay.
    if (pk->size() == fk.RefColumns.size()) {
      for (size_t i = 0; i < pk->size(); ++i) fk.RefColumns[i] = (*pk)[i].at("name").as_text();
    }
  }
  return out;
}

Result<std::string> SQLiteAdapter::DDL(const QueryContext& ctx, std::string_view object) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  QualifiedName qn = splitQualifiedName(object);
  // NOCASE follows SQLite's own matching of names. A trigger may share a table's name, so the
  // comparisons, which give 1 or 0, sort a table first and a view next; the NULL test passes over
  // indexes that have no text.
  auto rows = Query("SELECT sql FROM " + SchemaTable(qn) +
                        " WHERE name = ? COLLATE NOCASE AND sql IS NOT NULL "
                        "ORDER BY type = 'table' DESC, type = 'view' DESC LIMIT 1",
                    {Value(qn.table)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(noSuchObject(object));
  return rows->front().at("sql").as_text();
}

Result<int64_t> SQLiteAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  Call call(*this, ctx, false);
  QualifiedName qn = splitQualifiedName(object);
  auto rows =
      Query("SELECT count(*) AS n FROM " + qualifyIdent(quoteIdentANSI, {qn.schema, qn.table}), {});
  if (!rows) return Fail(rows.error());
  return rows->front().at("n").as_int();
}

Result<QueryResult> SQLiteAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                           int limit) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  // 0 or less gives 100 rows, 20 gives 20 and 5000 gives 1000; kRowCap may lower that further.
  int n = limit <= 0 ? kPreviewDefault : std::min(limit, kPreviewMax);
  n = std::min(n, kRowCap);
  QualifiedName qn = splitQualifiedName(object);
  // A table name cannot be bound as a parameter, so it is quoted into the text.
  std::string sql = "SELECT * FROM " + qualifyIdent(quoteIdentANSI, {qn.schema, qn.table}) +
                    Sprintf(" LIMIT %d", n);
  return Run(WithRowLimit(ctx, n), sql, false);
}

// A transaction on the adapter's connection; rolled back unless committed.
Result<std::unique_ptr<SQLTx>> SQLiteAdapter::OpenTx(const QueryContext& ctx) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy file shows up here rather than at a
  // later write inside the transaction. The function captures this adapter, which must therefore
  // outlive the transaction.
  return StatementTx::Begin(ctx, *this,
                            [this](const QueryContext& c, std::string_view sql) -> Result<void> {
                              // ExecContext refuses a context that has already ended. A COMMIT
                              // after the call was cancelled thus fails without reaching SQLite,
                              // and the transaction is rolled back when dropped.
                              if (auto r = ExecContext(c, sql, {}); !r) return Fail(r.error());
                              return Ok();
                            },
                            {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", /*commit_in_call=*/true});
}

Result<int> SQLiteAdapter::ApplyRowEdits(const QueryContext& ctx,
                                         const std::vector<RowEdit>& edits) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  SQLDialect dialect{quoteIdentANSI, placeholderQuestion};
  return applySQLRowEdits(
      ctx, dialect, [&] { return OpenTx(ctx); }, edits);
}

// A statement being stepped a row at a time. The call's context stays set on the adapter until
// the result is closed, so the progress handler still ends the statement when it is cancelled.
class SQLiteAdapter::Rows : public SQLRows {
 public:
  // The Call is made before Prepare, so the authorizer and LastError already see this call's state
  // while the statement compiles. ctx is held by pointer and must live as long as this object.
  Rows(SQLiteAdapter& a, const QueryContext& ctx) : a_(a), call_(a, ctx, false) {}
  Result<void> Prepare(std::string_view sql, const std::vector<Value>& args) {
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(a_.db_, sql.data(), static_cast<int>(sql.size()), st_.out(), &next);
    if (rc != SQLITE_OK) return Fail(a_.LastError(rc));
    if (st_.get() == nullptr) return Fail("no statement to run");
    for (size_t i = 0; i < args.size(); ++i) {
      if (auto ok = Bind(st_.get(), static_cast<int>(i + 1), args[i]); !ok) return ok;
    }
    return Ok();
  }
  Result<std::vector<std::string>> ColumnNames() override {
    std::vector<std::string> names;
    int n = sqlite3_column_count(st_.get());
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(st_.get(), c);
      if (name == nullptr) return Fail(Error("out of memory"));
      names.emplace_back(name);
    }
    return names;
  }
  std::vector<std::string> ColumnTypes() override {
    std::vector<std::string> types;
    int n = sqlite3_column_count(st_.get());
    for (int c = 0; c < n; ++c) {
      const char* t = sqlite3_column_decltype(st_.get(), c);
      // SQLite knows a declared type only for a column taken straight from a table; an expression
      // such as count(*) gives null and so an empty type.
      types.emplace_back(t == nullptr ? "" : t);
    }
    return types;
  }
  Result<bool> Next(std::vector<Value>& row) override {
    // Stepping a finished statement again would make SQLite reset it and run it from the start, so
    // the end is remembered.
    if (done_) return false;
    int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) return Fail(a_.LastError(rc));
    int n = sqlite3_column_count(st_.get());
    row.assign(static_cast<size_t>(n), Value());
    for (int c = 0; c < n; ++c) row[static_cast<size_t>(c)] = ColumnValue(st_.get(), c);
    return true;
  }

 private:
  SQLiteAdapter& a_;
  // Declared before st_ and therefore destroyed after it: the statement is finalised while its
  // context is still set, and only then is the outer call's state handed back.
  Call call_;
  Stmt st_;
  bool done_ = false;
};

// Gives the shared SQL helpers rows and transactions on the adapter's connection. It holds only a
// reference to the adapter, which owns it through handle_ and drops it in Close.
class SQLiteAdapter::Handle : public SQLHandle {
 public:
  explicit Handle(SQLiteAdapter& a) : a_(a) {}
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext& ctx, std::string_view sql,
                                             const std::vector<Value>& args) override {
    if (a_.db_ == nullptr) return Fail(std::string(kNotConnected));
    if (auto err = ctx.Err()) return Fail(*err);
    auto rows = std::make_unique<Rows>(a_, ctx);
    // On failure rows is destroyed here, which finalises the statement and restores the adapter's
    // earlier state.
    if (auto ok = rows->Prepare(sql, args); !ok) return Fail(ok.error());
    return std::unique_ptr<SQLRows>(std::move(rows));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext& ctx) override {
    return a_.OpenTx(ctx);
  }

 private:
  SQLiteAdapter& a_;
};

std::unique_ptr<SQLHandle> SQLiteAdapter::NewHandle() { return std::make_unique<Handle>(*this); }

SQLHandle* SQLiteAdapter::DB() { return db_ == nullptr ? nullptr : handle_.get(); }

Result<void> SQLiteAdapter::StreamRows(const QueryContext& ctx, std::string_view table,
                                       int batchSize, const BatchFunc& fn) {
  // The statement stays open between batches, so fn may run while this call's context is still set
  // on the adapter.
  return streamSQLRows(ctx, DB(), table, quoteIdentANSI, batchSize, fn);
}

Result<void> SQLiteAdapter::StreamCells(const QueryContext& ctx, std::string_view table,
                                        int batchSize, const CellBatchFunc& fn) {
  return streamSQLCells(ctx, DB(), table, quoteIdentANSI, batchSize, fn);
}

Result<int64_t> SQLiteAdapter::InsertRows(const QueryContext& ctx, std::string_view table,
                                          const RowBatch& batch) {
  return bulkInsertSQL(ctx, DB(), "sqlite", table, quoteIdentANSI, placeholderQuestion,
                       batch.Columns, batch.Rows);
}

Result<void> SQLiteAdapter::CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                         bool ifNotExists) {
  // DB() is null while nothing is connected, so this is settled before a statement is built.
  if (auto ok = requireDB(DB()); !ok) return ok;
  return createSQLObject(ctx, *this, "sqlite", ifNotExists, quoteIdentANSI, spec);
}

Result<void> SQLiteAdapter::DropObject(const QueryContext& ctx, std::string_view table,
                                       bool ifExists) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return dropSQLObject(ctx, *this, "sqlite", table, ifExists, quoteIdentANSI);
}

Result<void> SQLiteAdapter::TruncateObject(const QueryContext& ctx, std::string_view table) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return truncateSQLObject(ctx, *this, "sqlite", table, quoteIdentANSI);
}

}  // namespace vl::dbclient::adapter
