/*
 * Talks to MySQL or MariaDB through the C client library and offers queries, catalogue reads, grid
 * edits and table transfer on one connection. SQL without arguments can travel by the text
 * protocol (Simple, Run, Rows), while Prepared binds values; a Watch polls the call's context
 * beside the blocked caller and, when it ends, stops the statement through a second connection.
 * These paths share db_, config_ and thread_id_, which Connect sets. Because there is one
 * connection, a result must be read or freed in full before the next statement is sent.
 */
#include "dbclient/adapter/mysql.h"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/relational.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/sql_tx.h"
#include "dbclient/adapter/transfer_ddl_exec.h"
#include "dbclient/adapter/tx_end.h"

namespace vl::dbclient::adapter {

namespace {

using namespace std::chrono_literals;

constexpr int kPreviewMax = 1000;
constexpr int kPreviewDefault = 100;
// The binary character set: a string column holding bytes.
constexpr unsigned kBinaryCharset = 63;

// The engine name doubles as URL scheme and as the start of the example, so it must be one that
// ParseMySQLConnString accepts.
CatalogEntry Entry(std::string name, std::string label) {
  CatalogEntry e;
  e.Name = name;
  e.Label = std::move(label);
  e.Schemes = {name};
  e.Example = name + "://user:password@localhost:3306/app";
  e.Hint = "User and password may be percent-encoded.";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "3306", false},
              {"user", "User", "text", "root", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "app", false}};
  return e;
}

// A column value of the text protocol as the kind its field type gives.
Value FieldValue(const MYSQL_FIELD& f, std::string_view text) {
  bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // An unsigned BIGINT reaches 18446744073709551615, beyond int64, so the flag chooses the
      // parser. A number that does not parse falls through to plain text instead of failing the
      // row.
      if (is_unsigned) {
        if (auto u = ParseNumber<uint64_t>(text)) return Value(*u);
      } else if (auto n = ParseNumber<int64_t>(text)) {
        return Value(*n);
      }
      return Value(text);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      if (auto d = ParseNumber<double>(text)) return Value(*d);
      return Value(text);
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      // Decimals stay text so that 1.10 keeps its last zero and long values keep digits a double
      // cannot hold; BindParam recognises the type name "decimal" and sends them back as a
      // decimal.
      return Value(TypedText{"decimal", std::string(text)});
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Value(TypedText{"date", std::string(text)});
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // Wall-clock text in the session's zone, kept as written so that it binds back unchanged.
      return Value(TypedText{"datetime", std::string(text)});
    case MYSQL_TYPE_TIME:
      return Value(TypedText{"time", std::string(text)});
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return Value(Bytes{std::string(text)});
    case MYSQL_TYPE_JSON:
      return Value(RawJSON{std::string(text)});
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      // The protocol reports BLOB and TEXT with the same type codes, and BINARY and CHAR likewise;
      // only the character set number separates bytes from text.
      if (f.charsetnr == kBinaryCharset) return Value(Bytes{std::string(text)});
      return Value(text);
    default:
      return Value(text);
  }
}

// Whether an INTO word stands outside quoted text and comments (SELECT ... INTO OUTFILE, INTO
// DUMPFILE or INTO @variable).
bool HasInto(std::string_view sql) {
  const size_t n = sql.size();
  for (size_t i = 0; i < n;) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote such as 'it''s' is read as two strings side by side, which skips the same
      // characters. In backticks a backslash is an ordinary character, so it does not hide the
      // next one.
      size_t j = i + 1;
      while (j < n && sql[j] != c) j += (sql[j] == '\\' && c != '`') ? 2 : 1;
      i = j + 1;
    } else if (sql.substr(i, 2) == "--" || c == '#') {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      // "/*!" runs on the server: its text is looked at like any other.
      if (sql.substr(i, 3) == "/*!") {
        i += 3;
        continue;
      }
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < n &&
             (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '$')) {
        ++j;
      }
      if (EqualFoldASCII(sql.substr(i, j - i), "into")) return true;
      i = j;
    } else {
      ++i;
    }
  }
  return false;
}

// Keeps the connection's statement under the call's context: once the context ends, `kill`
// runs (on the watch's own thread) while the caller is still blocked in the client library.
class ContextWatch {
 public:
  ContextWatch(const vl::Context& ctx, std::function<void()> kill)
      : ctx_(ctx), kill_(std::move(kill)), thread_([this](std::stop_token st) { Run(st); }) {}
  // Joining waits for a kill already under way, so once the watch is gone no late kill from it can
  // hit the connection's next statement.
  ~ContextWatch() {
    thread_.request_stop();
    thread_.join();
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;
  bool fired() const { return fired_; }

 private:
  void Run(std::stop_token st) {
    // The mutex guards nothing shared; it is there because the condition variable needs a lock.
    // The wait gives a 20 ms poll of the context that a stop request cuts short at once.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (ctx_.Done()) {
        // The flag is set before the kill, so a caller whose statement fails because of it already
        // finds it true in Explain.
        fired_ = true;
        kill_();
        return;
      }
      cv.wait_for(lock, st, 20ms, [] { return false; });
    }
  }
  vl::Context ctx_;
  std::function<void()> kill_;
  std::atomic<bool> fired_{false};
  // Declared last because the thread starts as soon as it is constructed: ctx_, kill_ and fired_
  // must exist before Run reads them.
  std::jthread thread_;
};

// Storage for one statement's bound parameters, kept alive until it has run.
struct ParamBinds {
  // Each vector gets its full size here and must not grow afterwards: the binds point into the
  // other vectors, and a reallocation would leave them dangling.
  explicit ParamBinds(size_t n)
      : binds(n), texts(n), ints(n), doubles(n), times(n), lengths(n), nulls(n) {}
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
};

// An instant as the UTC wall-clock time MariaDB keeps in a DATETIME, to the microsecond it
// stores at most. MariaDB refuses RFC 3339 text with a zone for DATETIME columns.
MYSQL_TIME UTCDateTime(const TimeValue& t) {
  using namespace std::chrono;
  // floor, not a plain cast, keeps the time of day from going negative before 1970: one second
  // before the epoch becomes 1969-12-31 23:59:59.
  const auto day = floor<days>(t.at);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t.at - day};
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  m.month = static_cast<unsigned>(ymd.month());
  m.day = static_cast<unsigned>(ymd.day());
  m.hour = static_cast<unsigned>(tod.hours().count());
  m.minute = static_cast<unsigned>(tod.minutes().count());
  m.second = static_cast<unsigned>(tod.seconds().count());
  m.second_part = static_cast<unsigned long>(duration_cast<microseconds>(tod.subseconds()).count());
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// Points the i-th bind at storage inside p, so p must outlive the execution. The kinds that carry
// text share one path through texts; lists and maps fail with the parameter's position counted
// from 1.
Result<void> BindParam(ParamBinds& p, size_t i, const Value& v) {
  MYSQL_BIND& b = p.binds[i];
  b = MYSQL_BIND{};
  // The string is moved into p before its address is taken; a pointer to the local copy would be
  // dead by the time the statement runs.
  auto text = [&](std::string s, enum_field_types type) {
    p.texts[i] = std::move(s);
    p.lengths[i] = p.texts[i].size();
    b.buffer_type = type;
    b.buffer = p.texts[i].data();
    b.buffer_length = p.lengths[i];
    b.length = &p.lengths[i];
  };
  switch (v.kind()) {
    case Value::Kind::kNull:
      b.buffer_type = MYSQL_TYPE_NULL;
      p.nulls[i] = 1;
      b.is_null = &p.nulls[i];
      break;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      p.ints[i] = v.kind() == Value::Kind::kBool  ? (v.as_bool() ? 1 : 0)
                  : v.kind() == Value::Kind::kInt ? v.as_int()
                                                  : static_cast<long long>(v.as_uint());
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.ints[i];
      // Storing a uint64 as long long keeps its bits, so 18446744073709551615 sits there as -1,
      // and this flag makes the server read it as the large number.
      b.is_unsigned = v.kind() == Value::Kind::kUint;
      break;
    case Value::Kind::kDouble:
      p.doubles[i] = v.as_double();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.doubles[i];
      break;
    case Value::Kind::kText:
      text(v.as_text(), MYSQL_TYPE_STRING);
      break;
    case Value::Kind::kBytes:
      text(v.as_bytes().data, MYSQL_TYPE_BLOB);
      break;
    case Value::Kind::kTime:
      p.times[i] = UTCDateTime(v.as_time());
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.times[i];
      break;
    case Value::Kind::kDuration:
      text(FormatDuration(v.as_duration()), MYSQL_TYPE_STRING);
      break;
    case Value::Kind::kRawJSON:
      text(v.as_raw_json().text, MYSQL_TYPE_STRING);
      break;
    case Value::Kind::kJSONNumber:
      text(v.as_json_number().text, MYSQL_TYPE_NEWDECIMAL);
      break;
    case Value::Kind::kTyped:
      text(v.as_typed().text,
           v.as_typed().type == "decimal" ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING);
      break;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return Fail(Errorf("parameter %d: a list or map cannot be bound", i + 1));
  }
  return Ok();
}

}  // namespace

// A const object at namespace scope would have internal linkage; the extern declaration gives it a
// name other files can refer to. Initialising it registers both engines before their catalogue
// entries, and a false result ends the chain.
extern const bool kMySQLRegistered;
const bool kMySQLRegistered =
    Register("mysql", [] { return std::make_unique<MySQLAdapter>("mysql"); }) &&
    Register("mariadb", [] { return std::make_unique<MySQLAdapter>("mariadb"); }) &&
    RegisterCatalog(Entry("mysql", "MySQL")) && RegisterCatalog(Entry("mariadb", "MariaDB"));

Result<MySQLConfig> ParseMySQLConnString(std::string_view conn) {
  std::string_view s = TrimSpace(conn);
  std::string_view rest;
  for (std::string_view scheme : {"mysql://", "mariadb://"}) {
    if (s.size() >= scheme.size() && EqualFoldASCII(s.substr(0, scheme.size()), scheme)) {
      rest = s.substr(scheme.size());
      break;
    }
  }
  if (rest.data() == nullptr) {
    return Fail("the connection string must begin with mysql:// or mariadb://");
  }
  MySQLConfig c;
  std::string_view query;
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  // The last @ ends the user info and the first colon ends the user, so a password may hold either
  // sign unencoded.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    c.user = PercentDecode(user);
    c.password = PercentDecode(pass);
  }
  std::string_view host = authority;
  // A colon followed later by a closing bracket belongs to an IPv6 address: [::1] has no port,
  // while [::1]:3307 has port 3307.
  if (size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    auto p = ParseNumber<unsigned>(port);
    if (!p || *p == 0 || *p > 65535) {
      return Fail(Errorf("invalid port %q in the connection string", port));
    }
    c.port = *p;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty()) c.host = std::string(host);
  // Tested before decoding, so app%2Fx is a valid name with a slash inside, while app/x is
  // refused.
  if (path.find('/') != std::string_view::npos) {
    return Fail(Errorf("invalid database name %q in the connection string", PercentDecode(path)));
  }
  c.database = PercentDecode(path);
  // No option is supported, so the first one is an error rather than being silently ignored. The
  // message quotes only its name, not its value.
  if (!query.empty()) {
    std::string_view first = query.substr(0, query.find('&'));
    return Fail(Errorf("unknown connection option %q", first.substr(0, first.find('='))));
  }
  return c;
}

MySQLAdapter::MySQLAdapter(std::string engine) : engine_(std::move(engine)) {}

MySQLAdapter::~MySQLAdapter() { (void)Close(); }

// Setting db_ to null makes a second call harmless, which matters because both Connect and the
// destructor close. It is also how the other methods see that there is no connection.
Result<void> MySQLAdapter::Close() {
  if (db_ != nullptr) mysql_close(db_);
  db_ = nullptr;
  return Ok();
}

Error MySQLAdapter::Masked(const Error& err) const { return maskPassword(err, config_.password); }

// The library keeps only the latest error of a handle, so this must run before another call on db_
// replaces it. The text goes through Masked in case it repeats the password.
Error MySQLAdapter::LastError() const {
  return Masked(
      Error(Sprintf("Error %d (%s): %s", mysql_errno(db_), mysql_sqlstate(db_), mysql_error(db_))));
}

namespace {

// A new client handle with the options every connection of ours uses.
MYSQL* NewHandle(const vl::Context& ctx) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return nullptr;
  unsigned timeout = 10;
  // The connect timeout is the time left, rounded up to whole seconds and kept between 1 and 10:
  // 300 ms gives 1, 45 s gives 10, and a context without a deadline gives 10.
  if (auto left = ctx.Remaining()) {
    auto s = std::chrono::ceil<std::chrono::seconds>(*left).count();
    timeout = static_cast<unsigned>(std::clamp<int64_t>(s, 1, 10));
  }
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The server may never make the client send one of its own files.
  my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  return m;
}

}  // namespace

Result<void> MySQLAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Parsing precedes Close, so a malformed string leaves the present connection as it was; a
  // refused login does not, for the old handle is gone by then.
  auto cfg = ParseMySQLConnString(conn);
  if (!cfg) return Fail(cfg.error());
  (void)Close();
  // The settings must be in place before connecting, since Masked takes the password from them,
  // and KillQuery later logs in with the same values.
  config_ = std::move(*cfg);
  MYSQL* m = NewHandle(ctx);
  if (m == nullptr) return Fail("out of memory");
  // Found rows rather than changed rows: a grid edit that sets a value it already has still
  // matched its one row.
  unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
  if (mysql_real_connect(m, config_.host.c_str(), config_.user.c_str(), config_.password.c_str(),
                         config_.database.empty() ? nullptr : config_.database.c_str(),
                         config_.port, nullptr, flags) == nullptr) {
    Error err = Masked(
        Error(Sprintf("Error %d (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m))));
    mysql_close(m);
    return Fail(err.Wrap(Sprintf("connecting to %s", engine_)));
  }
  db_ = m;
  thread_id_ = mysql_thread_id(m);
  return Ok();
}

// Opens a connection of its own because db_ is busy, often with the caller blocked in it. It
// starts from a background context so that an ended call context does not shorten the timeout.
// KILL QUERY stops the running statement but keeps the session. A failure to connect is passed
// over, and the statement then runs on.
void MySQLAdapter::KillQuery() {
  MYSQL* m = NewHandle(vl::Context::Background());
  if (m == nullptr) return;
  if (mysql_real_connect(m, config_.host.c_str(), config_.user.c_str(), config_.password.c_str(),
                         nullptr, config_.port, nullptr, 0) != nullptr) {
    std::string sql = Sprintf("KILL QUERY %d", static_cast<uint64_t>(thread_id_));
    (void)mysql_real_query(m, sql.data(), sql.size());
  }
  mysql_close(m);
}

// Holds one call's statement to its context.
class MySQLAdapter::Watch {
 public:
  Watch(MySQLAdapter& a, const vl::Context& ctx)
      : ctx_(ctx), watch_(ctx, [&a] { a.KillQuery(); }) {}
  // The context's error when it ended the statement, else `err`.
  Error Explain(Error err) const {
    // A killed statement fails with the server's message about an interruption; the caller is
    // given the timeout or cancellation that caused it.
    if (watch_.fired()) {
      if (auto e = ctx_.Err()) return *e;
    }
    return err;
  }
  bool fired() const { return watch_.fired(); }

 private:
  vl::Context ctx_;
  ContextWatch watch_;
};

Result<void> MySQLAdapter::Simple(const QueryContext& ctx, std::string_view sql) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  Watch w(*this, ctx);
  if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(w.Explain(LastError()));
  // Whatever results the statement had are read and dropped.
  do {
    // Each result must be taken, or the next command on the connection would fail as out of sync.
    // A null result is normal for a statement without rows.
    if (MYSQL_RES* r = mysql_store_result(db_)) mysql_free_result(r);
  } while (mysql_next_result(db_) == 0);
  // mysql_next_result ends the loop both when nothing is left and when a later statement fails;
  // the error number tells which.
  if (mysql_errno(db_) != 0) return Fail(w.Explain(LastError()));
  return Ok();
}

// Runs one statement through the prepared protocol and returns its rows whole, each cell as text
// or as nullopt for NULL. The affected count is written only when the statement yields no result
// set.
Result<MySQLAdapter::Table> MySQLAdapter::Prepared(const QueryContext& ctx, std::string_view sql,
                                                   const std::vector<Value>& args,
                                                   int64_t* affected) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  MYSQL_STMT* st = mysql_stmt_init(db_);
  if (st == nullptr) return Fail("out of memory");
  // Declared before the watch, so on the way out the watch is joined first and the statement is
  // closed after it.
  struct Closer {
    MYSQL_STMT* s;
    ~Closer() { mysql_stmt_close(s); }
  } closer{st};
  auto stmt_error = [&] {
    return Masked(Error(Sprintf("Error %d (%s): %s", mysql_stmt_errno(st), mysql_stmt_sqlstate(st),
                                mysql_stmt_error(st))));
  };
  Watch w(*this, ctx);
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return Fail(w.Explain(stmt_error()));
  // mysql_stmt_bind_param is given no array length and would read past an array that is too short,
  // so the count is compared first.
  if (mysql_stmt_param_count(st) != args.size()) {
    return Fail(Errorf("the statement takes %d arguments, %d given", mysql_stmt_param_count(st),
                       args.size()));
  }
  ParamBinds params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto ok = BindParam(params, i, args[i]); !ok) return Fail(ok.error());
  }
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data()) != 0) {
    return Fail(stmt_error());
  }
  if (mysql_stmt_execute(st) != 0) return Fail(w.Explain(stmt_error()));
  Table out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta == nullptr) {
    if (affected) *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    return out;
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) out.names.emplace_back(fields[i].name);
  mysql_free_result(meta);
  std::vector<MYSQL_BIND> binds(n);
  // Each column is bound as text, and the library converts numbers and dates into it. A value of
  // up to 256 bytes fits at once; the lengths array reports the true length even when a value is
  // cut.
  std::vector<std::string> bufs(n, std::string(256, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n), errors(n);
  for (unsigned i = 0; i < n; ++i) {
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(st, binds.data()) != 0) return Fail(stmt_error());
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // 1 is failure; the remaining code, for truncated data, still means a usable row, whose long
    // columns are read again below.
    if (rc == 1) return Fail(w.Explain(stmt_error()));
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= bufs[i].size()) {
        row[i] = bufs[i].substr(0, lengths[i]);
        continue;
      }
      // Longer than the buffer: read the column again, whole.
      std::string whole(lengths[i], '\0');
      // A 300-byte value overflows the 256-byte buffer, so it is fetched again from offset 0 into
      // a string of exactly 300.
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &len;
      if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return Fail(stmt_error());
      row[i] = std::move(whole);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Reads rows as the server sends them and keeps the last result set: SELECT 1; SELECT 2 returns
// the 2. The message of a statement without rows is used only if no statement produced a result
// set.
Result<QueryResult> MySQLAdapter::Run(const QueryContext& ctx, std::string_view sql) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  auto start = std::chrono::steady_clock::now();
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  QueryResult result;
  bool answered = false;
  std::string message;
  Watch w(*this, ctx);
  if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(w.Explain(LastError()));
  bool stopped = false;
  for (;;) {
    MYSQL_RES* res = mysql_use_result(db_);
    if (res != nullptr) {
      QueryResult r;
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      std::vector<std::string> names;
      for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name);
      r.Columns = DedupeColumns(names);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The check comes with a further row in hand, so a result of exactly limit rows is not
        // marked truncated; only row limit + 1 sets the flag.
        if (r.Rows.size() == limit) {
          r.Truncated = true;
          break;
        }
        unsigned long* lengths = mysql_fetch_lengths(res);
        Row out;
        for (unsigned i = 0; i < n; ++i) {
          out[r.Columns[i]] = row[i] == nullptr
                                  ? Value()
                                  : FieldValue(fields[i], std::string_view(row[i], lengths[i]));
        }
        r.Rows.push_back(std::move(out));
      }
      if (r.Truncated) {
        // Freeing the result would read every row left: the server stops sending them first.
        KillQuery();
        stopped = true;
      }
      // mysql_fetch_row gives null at the end and on failure alike, so the error number decides.
      // After a deliberate stop an error is expected and passed over.
      unsigned err = mysql_errno(db_);
      mysql_free_result(res);
      if (err != 0 && !stopped) return Fail(w.Explain(LastError()));
      result = std::move(r);
      answered = true;
    } else if (mysql_field_count(db_) == 0) {
      std::string label = ddlStatement(sql);
      message = label.empty()
                    ? Sprintf("%d rows affected", static_cast<uint64_t>(mysql_affected_rows(db_)))
                    : label + " completed";
    } else {
      return Fail(w.Explain(LastError()));
    }
    int next = mysql_next_result(db_);
    // -1 means no further result, 0 that one is waiting, and a positive number that a later
    // statement failed.
    if (next == -1) break;
    if (next > 0) {
      // A statement after the one cut short was stopped with it.
      if (stopped) break;
      return Fail(w.Explain(LastError()));
    }
  }
  // The context may have ended the work without an error surfacing above, for instance after a
  // truncated result; the caller must not take that for a complete answer.
  if (w.fired()) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  if (!answered) result.Message = message;
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<QueryResult> MySQLAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  return Run(ctx, query);
}

// Several barriers work together: the first word, the ban on INTO, a single statement per call and
// a read-only transaction that is rolled back. INTO needs its own test because a file written by
// the server is not undone by a rollback.
Result<QueryResult> MySQLAdapter::ExecuteReadOnly(const QueryContext& ctx, std::string_view query) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (!beginsWithReadingWord(query)) return Fail(errNotReadingStatement());
  if (HasInto(query)) return Fail("this call may only read, and the statement writes with INTO");
  // With multi-statements on, text after a semicolon could end the read-only transaction and then
  // write. Restore turns them on again on each return after this point, since other calls of Run
  // may send several statements.
  if (mysql_set_server_option(db_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    return Fail(LastError());
  }
  struct Restore {
    MYSQL* m;
    ~Restore() { mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON); }
  } restore{db_};
  const TxEndBound bound(ctx);
  if (auto ok = Simple(ctx, "START TRANSACTION READ ONLY"); !ok) return Fail(ok.error());
  auto r = Run(ctx, query);
  // The rollback has a context from bound instead of ctx: Simple refuses an ended context, and
  // after a timeout the transaction would stay open on the connection.
  auto [end, stop] = bound.Start();
  auto rb = Simple(end, "ROLLBACK");
  if (!r) return Fail(r.error());
  if (!rb) return Fail(rb.error());
  return r;
}

Result<ExecResult> MySQLAdapter::ExecContext(const QueryContext& ctx, std::string_view sql,
                                             const std::vector<Value>& args) {
  int64_t affected = 0;
  auto r = Prepared(ctx, sql, args, &affected);
  if (!r) return Fail(r.error());
  return ExecResult{affected};
}

Result<void> MySQLAdapter::Ping(const QueryContext& ctx) {
  auto r = Prepared(ctx, "SELECT 1", {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> MySQLAdapter::Databases(const QueryContext& ctx) {
  // The cast to BINARY sorts by bytes, so the order does not depend on the server's collation.
  auto r = Prepared(
      ctx,
      "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY CAST(SCHEMA_NAME AS BINARY)",
      {});
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->rows) out.push_back(row[0].value_or(""));
  return out;
}

Result<void> MySQLAdapter::UseDatabase(const QueryContext& ctx, std::string_view name) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  std::string db(name);
  if (mysql_select_db(db_, db.c_str()) != 0) return Fail(LastError());
  config_.database = db;
  return Ok();
}

namespace {

// The schema an object name names, bound as the first argument: its own, else the current one.
std::string SchemaExpr() { return "COALESCE(NULLIF(?, ''), DATABASE())"; }

}  // namespace

Result<std::vector<Object>> MySQLAdapter::Objects(const QueryContext& ctx) {
  auto r = Prepared(ctx,
                    "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = DATABASE() ORDER BY CAST(TABLE_NAME AS BINARY)",
                    {});
  if (!r) return Fail(r.error());
  std::vector<Object> out;
  for (const auto& row : r->rows) {
    Object o;
    o.Name = row[0].value_or("");
    std::string type = row[1].value_or("");
    // Whatever is neither a view nor a sequence counts as a table. TABLE_ROWS is an estimate for
    // InnoDB, so it can differ from what RowCount counts; a figure that does not parse becomes -1.
    o.Kind = type == "VIEW"       ? std::string(kind::kView)
             : type == "SEQUENCE" ? std::string(kind::kSequence)
                                  : std::string(kind::kTable);
    if (o.Kind == kind::kTable && row[2]) o.Rows = ParseNumber<int64_t>(*row[2]).value_or(-1);
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<std::string>> MySQLAdapter::Tables(const QueryContext& ctx) {
  return TableNames(ctx, *this);
}

Result<std::vector<Column>> MySQLAdapter::Columns(const QueryContext& ctx,
                                                  std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  // An unqualified name binds an empty schema, which NULLIF turns into NULL and COALESCE into the
  // current database; 'shop' stays 'shop'. The schema must come first among the arguments, since
  // SchemaExpr holds the first placeholder.
  auto r = Prepared(ctx,
                    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, "
                    "COLUMN_COMMENT, EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                        SchemaExpr() + " AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                    {Value(qn.schema), Value(qn.table)});
  if (!r) return Fail(r.error());
  // A table has at least one column, so an empty answer means that the object does not exist.
  if (r->rows.empty()) return Fail(noSuchObject(object));
  std::vector<Column> out;
  for (const auto& row : r->rows) {
    Column c;
    c.Name = row[0].value_or("");
    c.Type = row[1].value_or("");
    c.Nullable = row[2].value_or("") == "YES";
    c.PrimaryKey = row[3].value_or("") == "PRI";
    // MariaDB writes a default as an expression: NULL for none.
    std::string def = row[4].value_or("");
    // On MariaDB a text default spelled NULL arrives with its quotes, as 'NULL', and is kept.
    if (def != "NULL") c.Default = def;
    c.Comment = row[5].value_or("");
    if (ContainsFold(row[6].value_or(""), "auto_increment")) c.Identity = IdentitySpec{};
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Index>> MySQLAdapter::Indexes(const QueryContext& ctx, std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  auto r = Prepared(
      ctx,
      "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, INDEX_TYPE FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = " +
          SchemaExpr() +
          " AND TABLE_NAME = ? ORDER BY INDEX_NAME <> 'PRIMARY', CAST(INDEX_NAME AS BINARY), "
          "SEQ_IN_INDEX",
      {Value(qn.schema), Value(qn.table)});
  if (!r) return Fail(r.error());
  std::vector<Index> out;
  for (const auto& row : r->rows) {
    std::string name = row[0].value_or("");
    // The catalogue gives one row per index column. Sorting keeps the rows of an index together,
    // so a changed name starts a new one: a_b on a and b comes as two rows and becomes one Index
    // with two columns.
    if (out.empty() || out.back().Name != name) {
      Index ix;
      ix.Name = name;
      ix.Unique = row[1].value_or("1") == "0";
      ix.Primary = name == "PRIMARY";
      ix.Method = ToLower(row[3].value_or(""));
      out.push_back(std::move(ix));
    }
    // An indexed expression has NULL as its column name; the marker keeps its place among the
    // columns.
    out.back().Columns.push_back(row[2].value_or(std::string(kExpressionColumn)));
  }
  return out;
}

Result<std::vector<ForeignKey>> MySQLAdapter::ForeignKeys(const QueryContext& ctx,
                                                          std::string_view table) {
  QualifiedName qn = splitQualifiedName(table);
  // KEY_COLUMN_USAGE lists primary and unique keys as well; they have no referenced table, so the
  // NOT NULL test leaves only foreign keys. Columns and RefColumns grow together below, so equal
  // positions form a pair in a composite key.
  auto r = Prepared(
      ctx,
      "SELECT k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, "
      "k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, c.UPDATE_RULE, c.DELETE_RULE "
      "FROM information_schema.KEY_COLUMN_USAGE k JOIN "
      "information_schema.REFERENTIAL_CONSTRAINTS c ON c.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA "
      "AND c.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND c.TABLE_NAME = k.TABLE_NAME "
      "WHERE k.TABLE_SCHEMA = " +
          SchemaExpr() +
          " AND k.TABLE_NAME = ? AND k.REFERENCED_TABLE_NAME IS NOT NULL "
          "ORDER BY k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
      {Value(qn.schema), Value(qn.table)});
  if (!r) return Fail(r.error());
  std::vector<ForeignKey> out;
  for (const auto& row : r->rows) {
    std::string name = row[0].value_or("");
    if (out.empty() || out.back().Name != name) {
      ForeignKey fk;
      fk.Name = name;
      fk.RefSchema = row[2].value_or("");
      fk.RefTable = row[3].value_or("");
      fk.OnUpdate = row[5].value_or("");
      fk.OnDelete = row[6].value_or("");
      out.push_back(std::move(fk));
    }
    out.back().Columns.push_back(row[1].value_or(""));
    out.back().RefColumns.push_back(row[4].value_or(""));
  }
  return out;
}

Result<std::string> MySQLAdapter::DDL(const QueryContext& ctx, std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  auto r = Prepared(
      ctx, "SHOW CREATE TABLE " + qualifyIdent(quoteIdentMySQL, {qn.schema, qn.table}), {});
  if (!r) {
    // 1146 is the server's code for an unknown table, matched in the text that Prepared builds;
    // the trailing space keeps a longer number from matching.
    if (Contains(r.error().message(), "Error 1146 ")) return Fail(noSuchObject(object));
    return Fail(r.error());
  }
  if (r->rows.empty() || r->rows[0].size() < 2) return Fail(noSuchObject(object));
  return r->rows[0][1].value_or("");
}

Result<int64_t> MySQLAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  auto r = Prepared(
      ctx, "SELECT COUNT(*) FROM " + qualifyIdent(quoteIdentMySQL, {qn.schema, qn.table}), {});
  if (!r) return Fail(r.error());
  return ParseNumber<int64_t>(r->rows.at(0).at(0).value_or("0")).value_or(0);
}

Result<QueryResult> MySQLAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                          int limit) {
  // 0 gives 100 rows and 5000 gives 1000, each then held to kRowCap. The same number goes into
  // LIMIT and the row limit, so the server itself stops and Run has no surplus to cut off.
  int n = limit <= 0 ? kPreviewDefault : std::min(limit, kPreviewMax);
  n = std::min(n, kRowCap);
  QualifiedName qn = splitQualifiedName(object);
  return Run(WithRowLimit(ctx, n), "SELECT * FROM " +
                                       qualifyIdent(quoteIdentMySQL, {qn.schema, qn.table}) +
                                       Sprintf(" LIMIT %d", n));
}

// A transaction on the connection; rolled back unless committed.
Result<std::unique_ptr<SQLTx>> MySQLAdapter::OpenTx(const QueryContext& ctx) {
  // The lambda keeps the adapter's address, so the transaction must end before the adapter does.
  // Simple serves here because the three statements take no arguments.
  return StatementTx::Begin(
      ctx, *this, [this](const QueryContext& c, std::string_view sql) { return Simple(c, sql); },
      {"START TRANSACTION", "COMMIT", "ROLLBACK"});
}

Result<int> MySQLAdapter::ApplyRowEdits(const QueryContext& ctx,
                                        const std::vector<RowEdit>& edits) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  // The grid sends numbers beyond 2^53 and decimals back as text; a text compared with a number
  // column is compared as floating point, which cannot tell such values apart.
  std::map<std::string, std::map<std::string, std::string>> kinds;  // table -> column -> kind
  // Works on a copy, since the edits are converted in place. The column kinds are looked up once
  // per table, even when many edits touch it.
  std::vector<RowEdit> typed = edits;
  for (RowEdit& e : typed) {
    if (!kinds.contains(e.Table)) {
      QualifiedName qn = splitQualifiedName(e.Table);
      auto r = Prepared(ctx,
                        "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE FROM "
                        "information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                            SchemaExpr() + " AND TABLE_NAME = ?",
                        {Value(qn.schema), Value(qn.table)});
      if (!r) return Fail(r.error());
      auto& cols = kinds[e.Table];
      static const std::set<std::string, std::less<>> ints = {"tinyint", "smallint", "mediumint",
                                                              "int", "bigint"};
      for (const auto& row : r->rows) {
        std::string type = ToLower(row[1].value_or(""));
        if (ints.contains(type)) {
          cols[row[0].value_or("")] =
              Contains(ToLower(row[2].value_or("")), "unsigned") ? "uint" : "int";
        } else if (type == "decimal") {
          cols[row[0].value_or("")] = "decimal";
        }
      }
    }
    const auto& cols = kinds[e.Table];
    auto convert = [&](ValueMap& m) {
      for (auto& [col, v] : m) {
        auto k = cols.find(col);
        if (k == cols.end()) continue;
        std::string text = v.kind() == Value::Kind::kText         ? v.as_text()
                           : v.kind() == Value::Kind::kJSONNumber ? v.as_json_number().text
                                                                  : std::string();
        // Only text and JSON numbers are candidates; other kinds and empty text stay as they are.
        // So does text that does not parse as the column's number, which the server then judges.
        if (text.empty()) continue;
        if (k->second == "int") {
          if (auto n = ParseNumber<int64_t>(text)) v = Value(*n);
        } else if (k->second == "uint") {
          if (auto n = ParseNumber<uint64_t>(text)) v = Value(*n);
        } else {
          v = Value(TypedText{"decimal", text});
        }
      }
    };
    // Keys are converted as well as values: as text, 9007199254740993 would be compared as a
    // double and also match 9007199254740992.
    convert(e.Key);
    convert(e.Values);
  }
  SQLDialect dialect{quoteIdentMySQL, placeholderQuestion};
  return applySQLRowEdits(
      ctx, dialect, [&] { return OpenTx(ctx); }, typed);
}

namespace {

// The database type name of a result column as far as the transfer routines tell types apart.
std::string MySQLTypeName(const MYSQL_FIELD& f) {
  // Text and bytes share their type codes, so the name depends on the character set. The integer
  // widths are all named BIGINT, and types not listed give an empty name.
  bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
      return "BIGINT";
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_BIT:
      return "BIT";
    default:
      return "";
  }
}

}  // namespace

// A result read from the server a row at a time: the text protocol's mysql_use_result without
// arguments, a prepared statement fetched without buffering with them. The call's context stays
// watched until the result is gone. A result left before its end is killed on the server first:
// freeing it would otherwise read every row left.
class MySQLAdapter::Rows : public SQLRows {
 public:
  Rows(MySQLAdapter& a, const QueryContext& ctx) : a_(a), ctx_(ctx), watch_(a, ctx) {}
  ~Rows() override {
    // The order matters: the kill comes first so that freeing has little left to read, then the
    // rows or metadata go, then the statement. A text query may have further results, which are
    // drained so that the connection can take a new command.
    if (!done_) a_.KillQuery();
    if (res_ != nullptr) mysql_free_result(res_);
    if (st_ != nullptr) {
      mysql_stmt_close(st_);
    } else if (started_) {
      while (mysql_next_result(a_.db_) == 0) {
        if (MYSQL_RES* r = mysql_use_result(a_.db_)) mysql_free_result(r);
      }
    }
  }
  // To be called once, before Next. The failure paths before any row can arrive set done_, as does
  // a statement without rows, so that the destructor does not kill a statement that is not
  // running.
  Result<void> Open(std::string_view sql, const std::vector<Value>& args) {
    MYSQL* db = a_.db_;
    if (args.empty()) {
      if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
        done_ = true;
        return Fail(watch_.Explain(a_.LastError()));
      }
      started_ = true;
      res_ = mysql_use_result(db);
      if (res_ == nullptr) {
        done_ = true;
        // No result has two meanings: with columns expected, the read failed; without, the
        // statement simply returns no rows, and Next answers false.
        if (mysql_field_count(db) != 0) return Fail(watch_.Explain(a_.LastError()));
        return Ok();
      }
      n_ = mysql_num_fields(res_);
      fields_ = mysql_fetch_fields(res_);
      return Ok();
    }
    st_ = mysql_stmt_init(db);
    if (st_ == nullptr) {
      done_ = true;
      return Fail("out of memory");
    }
    if (mysql_stmt_prepare(st_, sql.data(), sql.size()) != 0) {
      done_ = true;
      return Fail(watch_.Explain(StmtError()));
    }
    if (mysql_stmt_param_count(st_) != args.size()) {
      done_ = true;
      return Fail(Errorf("the statement takes %d arguments, %d given", mysql_stmt_param_count(st_),
                         args.size()));
    }
    // The parameters are needed only until the execution has sent them, so a local suffices; the
    // result buffers are members because later fetches write into them.
    ParamBinds params(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (auto ok = BindParam(params, i, args[i]); !ok) {
        done_ = true;
        return ok;
      }
    }
    if (mysql_stmt_bind_param(st_, params.binds.data()) != 0 || mysql_stmt_execute(st_) != 0) {
      done_ = true;
      return Fail(watch_.Explain(StmtError()));
    }
    res_ = mysql_stmt_result_metadata(st_);
    if (res_ == nullptr) {
      done_ = true;
      return Ok();
    }
    n_ = mysql_num_fields(res_);
    fields_ = mysql_fetch_fields(res_);
    binds_.assign(n_, MYSQL_BIND{});
    bufs_.assign(n_, std::string(256, '\0'));
    lengths_.assign(n_, 0);
    nulls_.assign(n_, 0);
    errors_.assign(n_, 0);
    for (unsigned i = 0; i < n_; ++i) {
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = bufs_[i].data();
      binds_[i].buffer_length = bufs_[i].size();
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0) return Fail(StmtError());
    return Ok();
  }
  Result<std::vector<std::string>> ColumnNames() override {
    std::vector<std::string> out;
    for (unsigned i = 0; i < n_; ++i) out.emplace_back(fields_[i].name);
    return out;
  }
  std::vector<std::string> ColumnTypes() override {
    std::vector<std::string> out;
    for (unsigned i = 0; i < n_; ++i) out.push_back(MySQLTypeName(fields_[i]));
    return out;
  }
  Result<bool> Next(std::vector<Value>& row) override {
    if (done_) return false;
    if (auto err = ctx_.Err()) return Fail(*err);
    if (st_ != nullptr) return NextPrepared(row);
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (r == nullptr) {
      done_ = true;
      if (mysql_errno(a_.db_) != 0) return Fail(watch_.Explain(a_.LastError()));
      return false;
    }
    // The lengths are needed because a value may contain zero bytes; a NULL column keeps the null
    // value that assign puts there.
    unsigned long* lengths = mysql_fetch_lengths(res_);
    row.assign(n_, Value());
    for (unsigned i = 0; i < n_; ++i) {
      if (r[i] != nullptr) row[i] = FieldValue(fields_[i], std::string_view(r[i], lengths[i]));
    }
    return true;
  }

 private:
  Error StmtError() const {
    return a_.Masked(Error(Sprintf("Error %d (%s): %s", mysql_stmt_errno(st_),
                                   mysql_stmt_sqlstate(st_), mysql_stmt_error(st_))));
  }
  Result<bool> NextPrepared(std::vector<Value>& row) {
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (rc == 1) {
      done_ = true;
      return Fail(watch_.Explain(StmtError()));
    }
    // The buffers hold only the row just fetched, so its values are copied out now. FieldValue
    // does the conversion, as for text queries, and one set of type rules serves both.
    row.assign(n_, Value());
    for (unsigned i = 0; i < n_; ++i) {
      if (nulls_[i]) continue;
      if (lengths_[i] <= bufs_[i].size()) {
        row[i] = FieldValue(fields_[i], std::string_view(bufs_[i].data(), lengths_[i]));
        continue;
      }
      // Longer than the buffer: read the column again, whole.
      std::string whole(lengths_[i], '\0');
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &len;
      if (mysql_stmt_fetch_column(st_, &b, i, 0) != 0) return Fail(StmtError());
      row[i] = FieldValue(fields_[i], whole);
    }
    return true;
  }

  // The adapter must outlive this object, and no other statement may run on its connection until
  // the object is gone.
  MySQLAdapter& a_;
  QueryContext ctx_;
  Watch watch_;
  MYSQL_STMT* st_ = nullptr;
  MYSQL_RES* res_ = nullptr;  // the rows, or the prepared statement's metadata
  MYSQL_FIELD* fields_ = nullptr;
  unsigned n_ = 0;
  bool started_ = false;  // a text query was sent
  bool done_ = false;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, errors_;
};

SQLHandle* MySQLAdapter::DB() {
  if (db_ == nullptr) return nullptr;
  if (!handle_) {
    handle_ = std::make_shared<DriverHandle<MySQLAdapter, Rows, MYSQL, &MySQLAdapter::OpenTx>>(
        *this, db_);
  }
  return handle_.get();
}

Result<void> MySQLAdapter::StreamRows(const QueryContext& ctx, std::string_view table,
                                      int batchSize, const BatchFunc& fn) {
  return streamSQLRows(ctx, DB(), table, quoteIdentMySQL, batchSize, fn);
}

Result<void> MySQLAdapter::StreamCells(const QueryContext& ctx, std::string_view table,
                                       int batchSize, const CellBatchFunc& fn) {
  return streamSQLCells(ctx, DB(), table, quoteIdentMySQL, batchSize, fn);
}

Result<int64_t> MySQLAdapter::InsertRows(const QueryContext& ctx, std::string_view table,
                                         const RowBatch& batch) {
  if (auto ok = requireDB(DB()); !ok) return Fail(ok.error());
  if (batch.Rows.empty()) return 0;
  // Other engines stream their instants as RFC 3339 text, which MariaDB refuses for DATETIME
  // and TIMESTAMP columns: such text goes in as the instant's UTC time.
  QualifiedName qn = splitQualifiedName(table);
  auto timed = Prepared(
      ctx,
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + SchemaExpr() +
          " AND TABLE_NAME = ? AND DATA_TYPE IN ('datetime', 'timestamp')",
      {Value(qn.schema), Value(qn.table)});
  if (!timed) return Fail(timed.error());
  std::vector<std::string> instants;
  for (const auto& row : timed->rows) {
    std::string name = row[0].value_or("");
    // Only columns that the batch really fills are kept; if none of them is a datetime or
    // timestamp, the rows go in uncopied.
    if (std::find(batch.Columns.begin(), batch.Columns.end(), name) != batch.Columns.end()) {
      instants.push_back(std::move(name));
    }
  }
  if (instants.empty()) {
    return bulkInsertSQL(ctx, DB(), engine_, table, quoteIdentMySQL, placeholderQuestion,
                         batch.Columns, batch.Rows);
  }
  std::vector<Row> rows = batch.Rows;
  for (Row& row : rows) {
    for (const std::string& name : instants) {
      auto it = row.find(name);
      // Typed datetime text from this adapter's own streams is not of kind text and passes
      // unchanged.
      if (it == row.end() || it->second.kind() != Value::Kind::kText) continue;
      // 2024-01-02T00:00:00+02:00 becomes an instant, which UTCDateTime turns into 2024-01-01
      // 22:00:00 when it is bound. Text that does not parse stays as it is and is left to the
      // server.
      if (auto at = ParseRFC3339(it->second.as_text())) it->second = Value(TimeValue{*at, 0});
    }
  }
  return bulkInsertSQL(ctx, DB(), engine_, table, quoteIdentMySQL, placeholderQuestion,
                       batch.Columns, rows);
}

Result<void> MySQLAdapter::CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                        bool ifNotExists) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  // The shared helper does the work on the adapter passed in, so the connection is checked first;
  // dropping and emptying below follow the same pattern.
  return createSQLObject(ctx, *this, engine_, ifNotExists, quoteIdentMySQL, spec);
}

Result<void> MySQLAdapter::DropObject(const QueryContext& ctx, std::string_view table,
                                      bool ifExists) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return dropSQLObject(ctx, *this, engine_, table, ifExists, quoteIdentMySQL);
}

Result<void> MySQLAdapter::TruncateObject(const QueryContext& ctx, std::string_view table) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return truncateSQLObject(ctx, *this, engine_, table, quoteIdentMySQL);
}

}  // namespace vl::dbclient::adapter
