#include "dbclient/adapter/sqlserver.h"

// clang-format off
#include <sybfront.h>
#include <sybdb.h>
// clang-format on

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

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
#include "dbclient/adapter/transfer_sql.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kPreviewMax = 1000;
constexpr int kPreviewDefault = 100;
// uniqueidentifier, and the TDS 7 nvarchar that parameters must be sent as (db-lib's SYBNVARCHAR
// is the older protocol's type), which db-lib's header names no constants for.
constexpr int kUniqueIdentifier = 0x24;
constexpr int kNVarChar = 0xE7;

// The adapter whose dbopen runs on this thread: the library reports login errors without a
// connection to name.
thread_local SQLServerAdapter* tl_connecting = nullptr;

SQLServerAdapter* Owner(DBPROCESS* p) {
  if (p != nullptr) {
    if (BYTE* u = dbgetuserdata(p)) return reinterpret_cast<SQLServerAdapter*>(u);
  }
  return tl_connecting;
}

int OnError(DBPROCESS* p, int, int dberr, int, char* text, char*) {
  // "General SQL Server error: Check messages from the SQL Server": the message itself comes
  // to OnMessage.
  if (dberr == SYBESMSG) return INT_CANCEL;
  SQLServerAdapter* a = Owner(p);
  // A wait the interrupt check ended: one attention, then the wait for its acknowledgement.
  if (dberr == SYBETIME) return a != nullptr ? a->OnWaitEnded() : INT_CANCEL;
  if (a != nullptr && text != nullptr) a->Note(text, false);
  return INT_CANCEL;
}

int OnMessage(DBPROCESS* p, DBINT, int, int severity, char* text, char*, char*, int) {
  if (severity > 10 && text != nullptr) {
    if (SQLServerAdapter* a = Owner(p)) a->Note(text, true);
  }
  return 0;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
  });
}

std::unique_ptr<Adapter> MakeSQLServer() { return std::make_unique<SQLServerAdapter>(); }

CatalogEntry SQLServerCatalogEntry() {
  CatalogEntry e;
  e.Name = "sqlserver";
  e.Label = "SQL Server";
  e.Schemes = {"sqlserver"};
  e.Example = "sqlserver://sa:password@localhost:1433?database=master";
  e.Hint = "The database is read from the query string.";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "1433", false},
              {"user", "User", "text", "sa", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "master", false}};
  return e;
}

// The library's text form of a value (decimals, money).
std::string Converted(DBPROCESS* p, int type, BYTE* data, DBINT len) {
  char buf[256];
  DBINT n = dbconvert(p, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string Fraction(int nanos, int digits) {
  std::string f = Sprintf("%09d", nanos).substr(0, static_cast<size_t>(digits));
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}

Value ColumnValue(DBPROCESS* p, int col) {
  BYTE* data = dbdata(p, col);
  DBINT len = dbdatlen(p, col);
  if (data == nullptr && len <= 0) return Value();
  int type = dbcoltype(p, col);
  switch (type) {
    case SYBINT1:
      return Value(static_cast<int64_t>(*reinterpret_cast<uint8_t*>(data)));
    case SYBINT2:
      return Value(static_cast<int64_t>(*reinterpret_cast<int16_t*>(data)));
    case SYBINT4:
      return Value(static_cast<int64_t>(*reinterpret_cast<int32_t*>(data)));
    case SYBINT8:
      return Value(static_cast<int64_t>(*reinterpret_cast<int64_t*>(data)));
    case SYBBIT:
    case SYBBITN:
      return Value(*data != 0);
    case SYBFLT8:
      return Value(*reinterpret_cast<double*>(data));
    case SYBREAL:
      return Value(static_cast<double>(*reinterpret_cast<float*>(data)));
    case SYBDECIMAL:
    case SYBNUMERIC:
    case SYBMONEY:
    case SYBMONEY4:
      return Value(TypedText{"decimal", Converted(p, type, data, len)});
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
      return Value(Bytes{std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    case kUniqueIdentifier:
      return Value(TypedText{"uuid", ToLower(Converted(p, type, data, len))});
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      DBDATEREC2 d{};
      if (dbanydatecrack(p, &d, type, data) != SUCCEED) return Value(Converted(p, type, data, len));
      std::string date = Sprintf("%04d-%02d-%02d", d.dateyear, d.datemonth + 1, d.datedmonth);
      std::string time = Sprintf("%02d:%02d:%02d", d.datehour, d.dateminute, d.datesecond) +
                         Fraction(d.datensecond, 7);
      if (type == SYBMSDATE) return Value(TypedText{"date", date});
      if (type == SYBMSTIME) return Value(TypedText{"time", time});
      if (type != SYBMSDATETIMEOFFSET) return Value(TypedText{"datetime", date + " " + time});
      auto t = ParseRFC3339(date + "T" + time + "Z");
      if (!t) return Value(TypedText{"datetimeoffset", date + " " + time});
      int offset = d.datetzone * 60;
      return Value(TimeValue{*t - std::chrono::seconds(offset), offset});
    }
    default:
      return Value(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
  }
}

// The SQL Server type a value is declared with in sp_executesql.
std::string DeclaredType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return "bit";
    case Value::Kind::kInt:
      return "bigint";
    case Value::Kind::kUint:
      return v.as_uint() <= static_cast<uint64_t>(INT64_MAX) ? "bigint" : "decimal(20,0)";
    case Value::Kind::kDouble:
      return "float";
    case Value::Kind::kBytes:
      return "varbinary(max)";
    default:
      return "nvarchar(max)";
  }
}

// A value as the text sp_executesql receives for it (numbers beyond bigint as text).
std::string TextOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.as_text();
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kTime:
      return FormatRFC3339NanoUTC(v.as_time().at);
    case Value::Kind::kDuration:
      return FormatDuration(v.as_duration());
    case Value::Kind::kRawJSON:
      return v.as_raw_json().text;
    case Value::Kind::kJSONNumber:
      return v.as_json_number().text;
    case Value::Kind::kTyped:
      return v.as_typed().text;
    default:
      return "";
  }
}

}  // namespace

extern const bool kSQLServerRegistered;
const bool kSQLServerRegistered =
    Register("sqlserver", MakeSQLServer) && RegisterCatalog(SQLServerCatalogEntry());

Result<SQLServerConfig> ParseSQLServerConnString(std::string_view conn) {
  std::string_view s = TrimSpace(conn);
  constexpr std::string_view kScheme = "sqlserver://";
  if (s.size() < kScheme.size() || !EqualFoldASCII(s.substr(0, kScheme.size()), kScheme)) {
    return Fail("the connection string must begin with sqlserver://");
  }
  std::string_view rest = s.substr(kScheme.size()), query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    return Fail("the database goes in the query string: sqlserver://host?database=name");
  }
  SQLServerConfig c;
  std::string_view authority = rest;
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
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view p = authority.substr(colon + 1);
    auto n = ParseNumber<unsigned>(p);
    if (!n || *n == 0 || *n > 65535) {
      return Fail(Errorf("invalid port %q in the connection string", p));
    }
    c.port = *n;
  }
  if (!host.empty()) c.host = std::string(host);
  for (const std::string& kv : Split(query, "&")) {
    if (kv.empty()) continue;
    std::string_view k, v;
    if (!Cut(kv, "=", &k, &v)) k = kv;
    if (k != "database") return Fail(Errorf("unknown connection option %q", k));
    c.database = PercentDecode(v);
  }
  return c;
}

Result<ExecuteSQLCall> executeSQLCall(std::string_view sql, const std::vector<Value>& args) {
  ExecuteSQLCall call;
  call.statement = std::string(sql);
  std::vector<std::string> decl;
  std::string empty;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    if (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kMap) {
      return Fail(Errorf("parameter %d: a list or map cannot be bound", i + 1));
    }
    decl.push_back(Sprintf("@p%d %s", i + 1, DeclaredType(v)));
    if (v.kind() == Value::Kind::kText && v.as_text().empty()) {
      // db-lib sends a parameter of length 0 as NULL; the statement sets the empty text itself.
      empty += Sprintf("SET @p%d = N''; ", i + 1);
      call.values.push_back(Value());
      continue;
    }
    call.values.push_back(v);
  }
  call.statement = empty + call.statement;
  call.declaration = Join(decl, ", ");
  return call;
}

Result<void> checkSQLServerReadOnly(std::string_view sql) {
  if (firstSQLWord(sql) != "SELECT") {
    return Fail("this call may only read: the statement must begin with SELECT");
  }
  // A batch may hold statements without a ";" between them, so any word that begins one that
  // writes, runs code or changes the session is refused wherever it stands.
  static const std::set<std::string, std::less<>> kRefused = {
      "INSERT",     "UPDATE",    "DELETE",         "MERGE",   "DROP",     "CREATE",      "ALTER",
      "TRUNCATE",   "EXEC",      "EXECUTE",        "INTO",    "GRANT",    "REVOKE",      "DENY",
      "SET",        "USE",       "DECLARE",        "BEGIN",   "COMMIT",   "ROLLBACK",    "SAVE",
      "BACKUP",     "RESTORE",   "DBCC",           "KILL",    "SHUTDOWN", "RECONFIGURE", "BULK",
      "OPENROWSET", "OPENQUERY", "OPENDATASOURCE", "WAITFOR", "GO",       "ENABLE",      "DISABLE"};
  const size_t n = sql.size();
  for (size_t i = 0; i < n;) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (sql[j] == close) {
          if (j + 1 < n && sql[j + 1] == close) {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j + 1;
    } else if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == ';') {
      if (!TrimSpace(sql.substr(i + 1)).empty()) {
        return Fail("this call may only read: one statement at a time");
      }
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#') {
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' ||
                       sql[j] == '@' || sql[j] == '#' || sql[j] == '$')) {
        ++j;
      }
      std::string word = ToUpper(sql.substr(i, j - i));
      if (kRefused.contains(word) || word.starts_with("SP_") || word.starts_with("XP_")) {
        return Fail(Errorf("this call may only read, and the statement holds %s", word));
      }
      i = j;
    } else {
      ++i;
    }
  }
  return Ok();
}

void SQLServerAdapter::Note(std::string text, bool server) {
  if (server) {
    if (server_error_.empty()) server_error_ = std::move(text);
  } else if (library_error_.empty()) {
    library_error_ = std::move(text);
  }
}

bool SQLServerAdapter::WaitUntilEnded(int fd) {
  if (ctx_ == nullptr) return false;
  for (;;) {
    if (ctx_->Done()) return true;
    auto left = ctx_->Remaining();
    // The library looks again within a second; a deadline before then is waited for here, on
    // the connection's socket, so that an answer arriving meanwhile is still read.
    if (!left || *left >= std::chrono::seconds(1)) return false;
    pollfd p{fd, POLLIN, 0};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
    if (n > 0) return false;
  }
}

int SQLServerAdapter::OnWaitEnded() {
  if (!CallEnded()) return INT_CONTINUE;
  if (!attention_sent_) {
    attention_sent_ = true;
    return INT_TIMEOUT;  // the library sends the attention and goes on reading
  }
  // The server acknowledges an attention at once; one that stays silent is given up on.
  return ++waits_after_attention_ > 5 ? INT_CANCEL : INT_CONTINUE;
}

Error SQLServerAdapter::LastError() {
  if (ctx_ != nullptr) {
    if (auto e = ctx_->Err()) return *e;
  }
  std::string text = !server_error_.empty()    ? server_error_
                     : !library_error_.empty() ? library_error_
                                               : "the server call failed";
  return maskPassword(Error(text), config_.password);
}

// Holds one call's context on the adapter for the interrupt check, and its errors.
class SQLServerAdapter::Call {
 public:
  Call(SQLServerAdapter& a, const vl::Context& ctx) : a_(a) {
    a_.ctx_ = &ctx;
    a_.attention_sent_ = false;
    a_.waits_after_attention_ = 0;
    a_.server_error_.clear();
    a_.library_error_.clear();
  }
  ~Call() { a_.ctx_ = nullptr; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  SQLServerAdapter& a_;
};

namespace {

// The library asks while it waits for the server; a call whose context has ended is then
// stopped with an attention.
int CheckInterrupt(void* p) {
  auto* dbproc = static_cast<DBPROCESS*>(p);
  SQLServerAdapter* a = Owner(dbproc);
  return a != nullptr && a->WaitUntilEnded(dbiordesc(dbproc)) ? TRUE : FALSE;
}
int HandleInterrupt(void*) { return INT_CANCEL; }

}  // namespace

SQLServerAdapter::~SQLServerAdapter() { (void)Close(); }

Result<void> SQLServerAdapter::Close() {
  if (db_ != nullptr) dbclose(db_);
  db_ = nullptr;
  return Ok();
}

Result<void> SQLServerAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto cfg = ParseSQLServerConnString(conn);
  if (!cfg) return Fail(cfg.error());
  (void)Close();
  InitLibrary();
  config_ = std::move(*cfg);
  LOGINREC* login = dblogin();
  if (login == nullptr) return Fail("out of memory");
  DBSETLUSER(login, config_.user.c_str());
  DBSETLPWD(login, config_.password.c_str());
  DBSETLAPP(login, "velmora");
  DBSETLCHARSET(login, "UTF-8");
  DBSETLVERSION(login, DBVERSION_74);
  if (!config_.database.empty()) DBSETLDBNAME(login, config_.database.c_str());
  int seconds = 10;
  if (auto left = ctx.Remaining()) {
    seconds = static_cast<int>(
        std::clamp<int64_t>(std::chrono::ceil<std::chrono::seconds>(*left).count(), 1, 10));
  }
  dbsetlogintime(seconds);
  server_error_.clear();
  library_error_.clear();
  tl_connecting = this;
  std::string server = Sprintf("%s:%d", config_.host, config_.port);
  DBPROCESS* p = dbopen(login, server.c_str());
  tl_connecting = nullptr;
  dbloginfree(login);
  if (p == nullptr) {
    std::string text = !server_error_.empty() ? server_error_ : library_error_;
    if (text.empty()) text = "cannot connect";
    return Fail(maskPassword(Error(text), config_.password).Wrap("connecting to sqlserver"));
  }
  dbsetuserdata(p, reinterpret_cast<BYTE*>(this));
  dbsetinterrupt(p, CheckInterrupt, HandleInterrupt);
  db_ = p;
  return Ok();
}

Result<void> SQLServerAdapter::Send(std::string_view sql, const std::vector<Value>* args) {
  // Storage for the RPC's arguments until the request is sent.
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<uint8_t> bits;
  if (args == nullptr) {
    std::string text(sql);
    if (dbcmd(db_, text.c_str()) == FAIL || dbsqlsend(db_) == FAIL) return Fail(LastError());
  } else {
    auto c = executeSQLCall(sql, *args);
    if (!c) return Fail(c.error());
    texts.reserve(c->values.size() + 2);
    ints.reserve(c->values.size());
    doubles.reserve(c->values.size());
    bits.reserve(c->values.size());
    if (dbrpcinit(db_, "sp_executesql", 0) == FAIL) return Fail(LastError());
    auto text_param = [&](const char* name, std::string value) {
      texts.push_back(std::move(value));
      std::string& t = texts.back();
      return dbrpcparam(db_, name, 0, kNVarChar, -1, static_cast<DBINT>(t.size()),
                        reinterpret_cast<BYTE*>(t.data()));
    };
    if (text_param(nullptr, c->statement) == FAIL) return Fail(LastError());
    if (!c->values.empty() && text_param(nullptr, c->declaration) == FAIL) {
      return Fail(LastError());
    }
    for (size_t i = 0; i < c->values.size(); ++i) {
      const Value& v = c->values[i];
      std::string name = Sprintf("@p%d", i + 1);
      RETCODE rc = SUCCEED;
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = dbrpcparam(db_, name.c_str(), 0, kNVarChar, -1, 0, nullptr);
          break;
        case Value::Kind::kBool:
          bits.push_back(v.as_bool() ? 1 : 0);
          rc = dbrpcparam(db_, name.c_str(), 0, SYBBIT, -1, -1, &bits.back());
          break;
        case Value::Kind::kInt:
          ints.push_back(v.as_int());
          rc = dbrpcparam(db_, name.c_str(), 0, SYBINT8, -1, -1,
                          reinterpret_cast<BYTE*>(&ints.back()));
          break;
        case Value::Kind::kDouble:
          doubles.push_back(v.as_double());
          rc = dbrpcparam(db_, name.c_str(), 0, SYBFLT8, -1, -1,
                          reinterpret_cast<BYTE*>(&doubles.back()));
          break;
        case Value::Kind::kBytes: {
          texts.push_back(v.as_bytes().data);
          std::string& t = texts.back();
          rc = dbrpcparam(db_, name.c_str(), 0, SYBVARBINARY, -1, static_cast<DBINT>(t.size()),
                          reinterpret_cast<BYTE*>(t.data()));
          break;
        }
        default:
          rc = text_param(name.c_str(), TextOf(v));
      }
      if (rc == FAIL) return Fail(LastError());
    }
    if (dbrpcsend(db_) == FAIL) return Fail(LastError());
  }
  return Ok();
}

Result<QueryResult> SQLServerAdapter::Run(const QueryContext& ctx, std::string_view sql,
                                          const std::vector<Value>* args, int64_t* affected) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  auto start = std::chrono::steady_clock::now();
  Call call(*this, ctx);
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  if (auto ok = Send(sql, args); !ok) return Fail(ok.error());
  if (dbsqlok(db_) == FAIL) return Fail(LastError());
  QueryResult result;
  bool answered = false;
  std::string message;
  RETCODE rc;
  while ((rc = dbresults(db_)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return Fail(LastError());
    int ncols = dbnumcols(db_);
    if (ncols > 0) {
      QueryResult r;
      std::vector<std::string> names;
      for (int c = 1; c <= ncols; ++c) names.emplace_back(dbcolname(db_, c));
      r.Columns = DedupeColumns(names);
      RETCODE row;
      while ((row = dbnextrow(db_)) != NO_MORE_ROWS) {
        if (row == FAIL) return Fail(LastError());
        if (r.Rows.size() == limit) {
          r.Truncated = true;
          break;
        }
        Row out;
        for (int c = 1; c <= ncols; ++c) out[r.Columns[c - 1]] = ColumnValue(db_, c);
        r.Rows.push_back(std::move(out));
      }
      result = std::move(r);
      answered = true;
      if (result.Truncated) {
        // The rest is not read: an attention stops the batch on the server.
        dbcancel(db_);
        break;
      }
    } else {
      DBINT n = dbcount(db_);
      if (affected != nullptr && n >= 0) *affected = n;
      std::string label = ddlStatement(sql);
      message =
          label.empty() ? Sprintf("%d rows affected", std::max<DBINT>(n, 0)) : label + " completed";
    }
  }
  if (!server_error_.empty()) return Fail(LastError());
  if (!answered) result.Message = message;
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<QueryResult> SQLServerAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  return Run(ctx, query, nullptr);
}

Result<QueryResult> SQLServerAdapter::ExecuteReadOnly(const QueryContext& ctx,
                                                      std::string_view query) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (auto ok = checkSQLServerReadOnly(query); !ok) return Fail(ok.error());
  return Run(ctx, query, nullptr);
}

Result<ExecResult> SQLServerAdapter::ExecContext(const QueryContext& ctx, std::string_view sql,
                                                 const std::vector<Value>& args) {
  int64_t affected = 0;
  auto r = Run(ctx, sql, &args, &affected);
  if (!r) return Fail(r.error());
  return ExecResult{affected};
}

Result<void> SQLServerAdapter::Ping(const QueryContext& ctx) {
  auto r = Run(ctx, "SELECT 1", nullptr);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> SQLServerAdapter::Databases(const QueryContext& ctx) {
  std::vector<Value> none;
  auto r = Run(ctx, "SELECT name FROM sys.databases ORDER BY name", &none);
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const Row& row : r->Rows) out.push_back(row.at("name").as_text());
  return out;
}

Result<void> SQLServerAdapter::UseDatabase(const QueryContext& ctx, std::string_view name) {
  auto r = Run(ctx, "USE " + quoteIdentMSSQL(name), nullptr);
  if (!r) return Fail(r.error());
  config_.database = std::string(name);
  return Ok();
}

Result<std::vector<Object>> SQLServerAdapter::Objects(const QueryContext& ctx) {
  std::vector<Value> none;
  auto r = Run(ctx,
               "SELECT s.name AS schema_name, o.name AS object_name, o.type AS kind, "
               "(SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = o.object_id AND "
               "p.index_id IN (0, 1)) AS row_count FROM sys.objects o JOIN sys.schemas s ON "
               "s.schema_id = o.schema_id WHERE o.type IN ('U', 'V') AND o.is_ms_shipped = 0 "
               "ORDER BY s.name, o.name",
               &none);
  if (!r) return Fail(r.error());
  std::vector<Object> out;
  for (const Row& row : r->Rows) {
    Object o;
    o.Name = row.at("schema_name").as_text() + "." + row.at("object_name").as_text();
    o.Kind = TrimSpace(row.at("kind").as_text()) == "V" ? std::string(kind::kView)
                                                        : std::string(kind::kTable);
    const Value& n = row.at("row_count");
    if (n.kind() == Value::Kind::kInt) o.Rows = n.as_int();
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<std::string>> SQLServerAdapter::Tables(const QueryContext& ctx) {
  return TableNames(ctx, *this);
}

namespace {

// The object id of the named table or view, binding @p1 (schema, may be empty: the user's
// default schema) and @p2 (name).
constexpr std::string_view kObjectID =
    "OBJECT_ID(QUOTENAME(COALESCE(NULLIF(@p1, N''), SCHEMA_NAME())) + N'.' + QUOTENAME(@p2))";

std::vector<Value> ObjectArgs(std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  return {Value(qn.schema), Value(qn.table)};
}

std::string TextOr(const Row& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it != row.end() && it->second.kind() == Value::Kind::kText ? it->second.as_text() : "";
}

int64_t IntOr(const Row& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it != row.end() && it->second.kind() == Value::Kind::kInt ? it->second.as_int() : 0;
}

// "NO_ACTION" and "SET_NULL" as the words a referential action is written with.
std::string ActionText(std::string desc) {
  for (char& c : desc) {
    if (c == '_') c = ' ';
  }
  return desc;
}

}  // namespace

std::string sqlServerTypeText(std::string_view type, int64_t maxLength, int64_t precision,
                              int64_t scale) {
  std::string t(type);
  std::string lower = ToLower(type);
  if (lower == "varchar" || lower == "char" || lower == "varbinary" || lower == "binary") {
    return maxLength < 0 ? t + "(max)" : Sprintf("%s(%d)", t, maxLength);
  }
  if (lower == "nvarchar" || lower == "nchar") {
    return maxLength < 0 ? t + "(max)" : Sprintf("%s(%d)", t, maxLength / 2);
  }
  if (lower == "decimal" || lower == "numeric") return Sprintf("%s(%d,%d)", t, precision, scale);
  if (lower == "datetime2" || lower == "time" || lower == "datetimeoffset") {
    return Sprintf("%s(%d)", t, scale);
  }
  return t;
}

Result<std::vector<Column>> SQLServerAdapter::Columns(const QueryContext& ctx,
                                                      std::string_view object) {
  std::vector<Value> args = ObjectArgs(object);
  auto r =
      Run(ctx,
          "SELECT c.name AS column_name, TYPE_NAME(c.user_type_id) AS type_name, "
          "CAST(c.max_length AS int) AS max_length, CAST(c.precision AS int) AS num_precision, "
          "CAST(c.scale AS int) AS num_scale, c.is_nullable, c.is_identity, "
          "CAST(ic.seed_value AS bigint) AS seed, CAST(ic.increment_value AS bigint) AS "
          "step, OBJECT_DEFINITION(c.default_object_id) AS default_text, CAST(CASE WHEN "
          "EXISTS (SELECT 1 FROM sys.index_columns x JOIN sys.indexes i ON i.object_id = "
          "x.object_id AND i.index_id = x.index_id WHERE i.is_primary_key = 1 AND "
          "x.object_id = c.object_id AND x.column_id = c.column_id) THEN 1 ELSE 0 END AS "
          "bit) AS is_primary FROM sys.columns c LEFT JOIN sys.identity_columns ic ON "
          "ic.object_id = c.object_id AND ic.column_id = c.column_id WHERE c.object_id = " +
              std::string(kObjectID) + " ORDER BY c.column_id",
          &args);
  if (!r) return Fail(r.error());
  if (r->Rows.empty()) return Fail(noSuchObject(object));
  std::vector<Column> out;
  for (const Row& row : r->Rows) {
    Column c;
    c.Name = row.at("column_name").as_text();
    c.Type = sqlServerTypeText(row.at("type_name").as_text(), IntOr(row, "max_length"),
                               IntOr(row, "num_precision"), IntOr(row, "num_scale"));
    c.Nullable = row.at("is_nullable").as_bool();
    if (row.at("is_identity").as_bool()) {
      c.Identity = IdentitySpec{false, IntOr(row, "seed"), IntOr(row, "step")};
    }
    c.Default = TextOr(row, "default_text");
    c.PrimaryKey = row.at("is_primary").as_bool();
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Index>> SQLServerAdapter::Indexes(const QueryContext& ctx,
                                                     std::string_view object) {
  std::vector<Value> args = ObjectArgs(object);
  auto r = Run(ctx,
               "SELECT i.name AS index_name, i.is_unique, i.is_primary_key, i.filter_definition, "
               "c.name AS column_name, ic.is_included_column FROM sys.indexes i JOIN "
               "sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id "
               "JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
               "WHERE i.object_id = " +
                   std::string(kObjectID) +
                   " AND i.type > 0 ORDER BY i.name, ic.is_included_column, ic.key_ordinal, "
                   "ic.index_column_id",
               &args);
  if (!r) return Fail(r.error());
  std::vector<Index> out;
  for (const Row& row : r->Rows) {
    std::string name = TextOr(row, "index_name");
    if (out.empty() || out.back().Name != name) {
      Index ix;
      ix.Name = name;
      ix.Unique = row.at("is_unique").as_bool();
      ix.Primary = row.at("is_primary_key").as_bool();
      ix.Where = TextOr(row, "filter_definition");
      out.push_back(std::move(ix));
    }
    std::string col = TextOr(row, "column_name");
    if (row.at("is_included_column").as_bool()) {
      out.back().Include.push_back(std::move(col));
    } else {
      out.back().Columns.push_back(std::move(col));
    }
  }
  return out;
}

Result<std::vector<ForeignKey>> SQLServerAdapter::ForeignKeys(const QueryContext& ctx,
                                                              std::string_view table) {
  std::vector<Value> args = ObjectArgs(table);
  auto r = Run(ctx,
               "SELECT fk.name AS fk_name, pc.name AS column_name, SCHEMA_NAME(rt.schema_id) AS "
               "ref_schema, rt.name AS ref_table, rc.name AS ref_column, "
               "fk.delete_referential_action_desc AS on_delete, "
               "fk.update_referential_action_desc AS on_update FROM sys.foreign_keys fk JOIN "
               "sys.foreign_key_columns fc ON fc.constraint_object_id = fk.object_id JOIN "
               "sys.columns pc ON pc.object_id = fc.parent_object_id AND pc.column_id = "
               "fc.parent_column_id JOIN sys.objects rt ON rt.object_id = fk.referenced_object_id "
               "JOIN sys.columns rc ON rc.object_id = fc.referenced_object_id AND rc.column_id = "
               "fc.referenced_column_id WHERE fk.parent_object_id = " +
                   std::string(kObjectID) + " ORDER BY fk.name, fc.constraint_column_id",
               &args);
  if (!r) return Fail(r.error());
  std::vector<ForeignKey> out;
  for (const Row& row : r->Rows) {
    std::string name = TextOr(row, "fk_name");
    if (out.empty() || out.back().Name != name) {
      ForeignKey fk;
      fk.Name = name;
      fk.RefSchema = TextOr(row, "ref_schema");
      fk.RefTable = TextOr(row, "ref_table");
      fk.OnDelete = ActionText(TextOr(row, "on_delete"));
      fk.OnUpdate = ActionText(TextOr(row, "on_update"));
      out.push_back(std::move(fk));
    }
    out.back().Columns.push_back(TextOr(row, "column_name"));
    out.back().RefColumns.push_back(TextOr(row, "ref_column"));
  }
  return out;
}

Result<std::string> SQLServerAdapter::DDL(const QueryContext& ctx, std::string_view object) {
  std::vector<Value> args = ObjectArgs(object);
  auto r = Run(ctx,
               "SELECT SCHEMA_NAME(o.schema_id) AS schema_name, o.name AS object_name, "
               "OBJECT_DEFINITION(o.object_id) AS definition FROM sys.objects o WHERE "
               "o.object_id = " +
                   std::string(kObjectID),
               &args);
  if (!r) return Fail(r.error());
  if (r->Rows.empty()) return Fail(noSuchObject(object));
  // Views and code keep the text they were created with.
  if (std::string def = TextOr(r->Rows[0], "definition"); !def.empty()) return def;

  const std::string name = qualifyIdent(
      quoteIdentMSSQL, {TextOr(r->Rows[0], "schema_name"), TextOr(r->Rows[0], "object_name")});
  auto cols = Columns(ctx, object);
  if (!cols) return Fail(cols.error());
  auto indexes = Indexes(ctx, object);
  if (!indexes) return Fail(indexes.error());
  auto fks = ForeignKeys(ctx, object);
  if (!fks) return Fail(fks.error());
  auto list = [](const std::vector<std::string>& names) {
    std::vector<std::string> q;
    for (const std::string& n : names) q.push_back(quoteIdentMSSQL(n));
    return Join(q, ", ");
  };
  std::vector<std::string> lines;
  for (const Column& c : *cols) {
    std::string line = "    " + quoteIdentMSSQL(c.Name) + " " + c.Type;
    if (c.Identity) {
      line += Sprintf(" IDENTITY(%d,%d)", c.Identity->Start, c.Identity->Increment);
    }
    line += c.Nullable ? " NULL" : " NOT NULL";
    if (!c.Default.empty()) line += " DEFAULT " + c.Default;
    lines.push_back(std::move(line));
  }
  for (const Index& ix : *indexes) {
    if (ix.Primary) {
      lines.push_back("    CONSTRAINT " + quoteIdentMSSQL(ix.Name) + " PRIMARY KEY (" +
                      list(ix.Columns) + ")");
    }
  }
  for (const ForeignKey& fk : *fks) {
    std::string line = "    CONSTRAINT " + quoteIdentMSSQL(fk.Name) + " FOREIGN KEY (" +
                       list(fk.Columns) + ") REFERENCES " +
                       qualifyIdent(quoteIdentMSSQL, {fk.RefSchema, fk.RefTable}) + " (" +
                       list(fk.RefColumns) + ")";
    if (!fk.OnDelete.empty() && fk.OnDelete != "NO ACTION") line += " ON DELETE " + fk.OnDelete;
    if (!fk.OnUpdate.empty() && fk.OnUpdate != "NO ACTION") line += " ON UPDATE " + fk.OnUpdate;
    lines.push_back(std::move(line));
  }
  std::string out = "-- Reconstructed from catalog metadata\nCREATE TABLE " + name + " (\n" +
                    Join(lines, ",\n") + "\n);\n";
  for (const Index& ix : *indexes) {
    if (ix.Primary) continue;
    out += std::string("CREATE ") + (ix.Unique ? "UNIQUE " : "") + "INDEX " +
           quoteIdentMSSQL(ix.Name) + " ON " + name + " (" + list(ix.Columns) + ")";
    if (!ix.Include.empty()) out += " INCLUDE (" + list(ix.Include) + ")";
    if (!ix.Where.empty()) out += " WHERE " + ix.Where;
    out += ";\n";
  }
  return out;
}

Result<int64_t> SQLServerAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  std::vector<Value> none;
  auto r = Run(
      ctx, "SELECT COUNT_BIG(*) AS n FROM " + qualifyIdent(quoteIdentMSSQL, {qn.schema, qn.table}),
      &none);
  if (!r) return Fail(r.error());
  if (r->Rows.empty()) return Fail(noSuchObject(object));
  return r->Rows[0].at("n").as_int();
}

Result<QueryResult> SQLServerAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                              int limit) {
  int n = limit <= 0 ? kPreviewDefault : std::min(limit, kPreviewMax);
  n = std::min(n, kRowCap);
  QualifiedName qn = splitQualifiedName(object);
  std::vector<Value> none;
  return Run(
      WithRowLimit(ctx, n),
      Sprintf("SELECT TOP (%d) * FROM ", n) + qualifyIdent(quoteIdentMSSQL, {qn.schema, qn.table}),
      &none);
}

Result<std::unique_ptr<SQLTx>> SQLServerAdapter::OpenTx(const QueryContext& ctx) {
  return StatementTx::Begin(
      ctx, *this,
      [this](const QueryContext& c, std::string_view sql) -> Result<void> {
        if (auto r = Run(c, sql, nullptr); !r) return Fail(r.error());
        return Ok();
      },
      {"BEGIN TRANSACTION", "COMMIT TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"});
}

// A result read one row at a time for transfers: the call stays open until the rows are
// exhausted or the reader is destroyed, which stops the rest with an attention.
class SQLServerAdapter::Rows : public SQLRows {
 public:
  Rows(SQLServerAdapter& a, const QueryContext& ctx) : a_(a), call_(a, ctx) {}
  ~Rows() override {
    if (!done_ && a_.db_ != nullptr) dbcancel(a_.db_);
  }
  Result<void> Open(std::string_view sql, const std::vector<Value>& args) {
    if (auto ok = a_.Send(sql, &args); !ok) return ok;
    if (dbsqlok(a_.db_) == FAIL) return Fail(a_.LastError());
    RETCODE rc;
    while ((rc = dbresults(a_.db_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return Fail(a_.LastError());
      const int ncols = dbnumcols(a_.db_);
      if (ncols == 0) continue;
      std::vector<std::string> names;
      for (int c = 1; c <= ncols; ++c) {
        names.emplace_back(dbcolname(a_.db_, c));
        int type = dbcoltype(a_.db_, c);
        types_.emplace_back(type == SYBVARBINARY || type == SYBBINARY ? "VARBINARY"
                            : type == SYBIMAGE                        ? "IMAGE"
                                                                      : "");
      }
      names_ = DedupeColumns(names);
      break;
    }
    if (!a_.server_error_.empty()) return Fail(a_.LastError());
    if (names_.empty()) done_ = true;
    return Ok();
  }
  Result<std::vector<std::string>> ColumnNames() override { return names_; }
  std::vector<std::string> ColumnTypes() override { return types_; }
  Result<bool> Next(std::vector<Value>& row) override {
    if (done_) return false;
    RETCODE rc = dbnextrow(a_.db_);
    if (rc == FAIL) return Fail(a_.LastError());
    if (rc == NO_MORE_ROWS) {
      // The statement's own end, and any error the server sent after the rows.
      while ((rc = dbresults(a_.db_)) != NO_MORE_RESULTS) {
        if (rc == FAIL) return Fail(a_.LastError());
        while (dbnextrow(a_.db_) != NO_MORE_ROWS) {
        }
      }
      done_ = true;
      if (!a_.server_error_.empty()) return Fail(a_.LastError());
      return false;
    }
    row.assign(names_.size(), Value());
    for (size_t c = 0; c < names_.size(); ++c) {
      row[c] = ColumnValue(a_.db_, static_cast<int>(c) + 1);
    }
    return true;
  }

 private:
  SQLServerAdapter& a_;
  Call call_;
  std::vector<std::string> names_, types_;
  bool done_ = false;
};

SQLHandle* SQLServerAdapter::DB() {
  if (db_ == nullptr) return nullptr;
  if (!handle_) {
    handle_ = std::make_shared<
        DriverHandle<SQLServerAdapter, Rows, DBPROCESS, &SQLServerAdapter::OpenTx>>(*this, db_);
  }
  return handle_.get();
}

Result<void> SQLServerAdapter::StreamRows(const QueryContext& ctx, std::string_view table,
                                          int batchSize, const BatchFunc& fn) {
  return streamSQLRows(ctx, DB(), table, quoteIdentMSSQL, batchSize, fn);
}

Result<int64_t> SQLServerAdapter::InsertRows(const QueryContext& ctx, std::string_view table,
                                             const RowBatch& batch) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  if (batch.Rows.empty()) return 0;
  // A copy keeps the source's ids: an identity column takes written values only while
  // IDENTITY_INSERT is on for its table, which the session allows for one table at a time.
  std::vector<Value> args = ObjectArgs(table);
  auto id = Run(ctx,
                "SELECT c.name AS column_name FROM sys.columns c WHERE c.object_id = " +
                    std::string(kObjectID) + " AND c.is_identity = 1",
                &args);
  if (!id) return Fail(id.error());
  bool identity = false;
  for (const Row& row : id->Rows) {
    const std::string name = TextOr(row, "column_name");
    identity = identity ||
               std::find(batch.Columns.begin(), batch.Columns.end(), name) != batch.Columns.end();
  }
  if (!identity) {
    return bulkInsertSQL(ctx, DB(), "sqlserver", table, quoteIdentMSSQL, placeholderAtP,
                         batch.Columns, batch.Rows);
  }
  QualifiedName qn = splitQualifiedName(table);
  const std::string name = qualifyIdent(quoteIdentMSSQL, {qn.schema, qn.table});
  if (auto on = Run(ctx, "SET IDENTITY_INSERT " + name + " ON", nullptr); !on) {
    return Fail(on.error());
  }
  auto n = bulkInsertSQL(ctx, DB(), "sqlserver", table, quoteIdentMSSQL, placeholderAtP,
                         batch.Columns, batch.Rows);
  auto off = Run(vl::Context::Background(), "SET IDENTITY_INSERT " + name + " OFF", nullptr);
  if (!n) return n;
  if (!off) return Fail(off.error());
  return n;
}

Result<void> SQLServerAdapter::CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                            bool ifNotExists) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  return createSQLObject(ctx, *this, "sqlserver", ifNotExists, quoteIdentMSSQL, spec);
}

Result<void> SQLServerAdapter::DropObject(const QueryContext& ctx, std::string_view table,
                                          bool ifExists) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  return dropSQLObject(ctx, *this, "sqlserver", table, ifExists, quoteIdentMSSQL);
}

Result<void> SQLServerAdapter::TruncateObject(const QueryContext& ctx, std::string_view table) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  return truncateSQLObject(ctx, *this, "sqlserver", table, quoteIdentMSSQL);
}

Result<int> SQLServerAdapter::ApplyRowEdits(const QueryContext& ctx,
                                            const std::vector<RowEdit>& edits) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  SQLDialect dialect{quoteIdentMSSQL, placeholderAtP};
  return applySQLRowEdits(
      ctx, dialect, [&] { return OpenTx(ctx); }, edits);
}

}  // namespace vl::dbclient::adapter
