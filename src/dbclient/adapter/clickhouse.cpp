#include "dbclient/adapter/clickhouse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/random.h"
#include "base/strings.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/relational.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

using namespace std::chrono_literals;

constexpr int kPreviewMax = 1000;
constexpr int kPreviewDefault = 100;
// How long a statement may run when the call's context sets no deadline.
constexpr Duration kNoDeadline = std::chrono::hours(1);
// How long the request that stops a statement may take.
constexpr Duration kKillTimeout = 2s;

std::unique_ptr<Adapter> MakeClickHouse() { return std::make_unique<ClickHouseAdapter>(); }

CatalogEntry ClickHouseCatalogEntry() {
  CatalogEntry e;
  e.Name = "clickhouse";
  e.Label = "ClickHouse";
  e.Schemes = {"clickhouse"};
  e.Example = "clickhouse://default:password@localhost:8123/default";
  e.Hint = "The HTTP interface; add ?secure=true for HTTPS. One statement per query.";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "8123", false},
              {"user", "User", "text", "default", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "default", false}};
  return e;
}

// One TabSeparated cell unescaped; `null` set for \N.
std::string Unescape(std::string_view cell, bool& null) {
  null = cell == "\\N";
  if (null) return "";
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\\' || i + 1 == cell.size()) {
      out += cell[i];
      continue;
    }
    char c = cell[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string_view> Cells(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// The server's error text: its body without the trailing line break.
Error ServerError(const http::ClientResponse& resp) {
  std::string_view body = TrimSpace(resp.body);
  if (body.empty()) return Errorf("clickhouse answered HTTP %d", resp.status);
  return Error(std::string(body));
}

std::string Inner(std::string_view type, std::string_view wrapper) {
  if (type.starts_with(wrapper) && type.size() > wrapper.size() + 1 &&
      type[wrapper.size()] == '(' && type.back() == ')') {
    return std::string(type.substr(wrapper.size() + 1, type.size() - wrapper.size() - 2));
  }
  return std::string(type);
}

}  // namespace

extern const bool kClickHouseRegistered;
const bool kClickHouseRegistered =
    Register("clickhouse", MakeClickHouse) && RegisterCatalog(ClickHouseCatalogEntry());

Result<ClickHouseConfig> ParseClickHouseConnString(std::string_view conn) {
  std::string_view s = TrimSpace(conn);
  constexpr std::string_view kScheme = "clickhouse://";
  if (s.size() < kScheme.size() || !EqualFoldASCII(s.substr(0, kScheme.size()), kScheme)) {
    return Fail("the connection string must begin with clickhouse://");
  }
  std::string_view rest = s.substr(kScheme.size());
  std::string_view query;
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    if (size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  ClickHouseConfig c;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    if (!user.empty()) c.user = PercentDecode(user);
    c.password = PercentDecode(pass);
  }
  bool secure = false;
  for (const std::string& kv : Split(query, "&")) {
    if (kv.empty()) continue;
    std::string_view k, v;
    if (!Cut(kv, "=", &k, &v)) k = kv;
    if (k != "secure") return Fail(Errorf("unknown connection option %q", k));
    if (v == "true" || v == "1") {
      secure = true;
    } else if (v != "false" && v != "0") {
      return Fail(Errorf("invalid value %q for secure: use true or false", v));
    }
  }
  std::string_view host = authority;
  unsigned port = secure ? 8443 : 8123;
  if (size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view p = authority.substr(colon + 1);
    auto n = ParseNumber<unsigned>(p);
    if (!n || *n == 0 || *n > 65535) {
      return Fail(Errorf("invalid port %q in the connection string", p));
    }
    port = *n;
  }
  if (host.empty()) host = "localhost";
  if (host.find_first_of("/?#@ ") != std::string_view::npos) {
    return Fail(Errorf("invalid host %q in the connection string", host));
  }
  if (path.find('/') != std::string_view::npos) {
    return Fail(Errorf("invalid database name %q in the connection string", PercentDecode(path)));
  }
  if (!path.empty()) c.database = PercentDecode(path);
  c.base_url = Sprintf("%s://%s:%d/", secure ? "https" : "http", host, port);
  return c;
}

std::string clickHouseLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\'':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

Value ClickHouseValue(std::string_view type, const std::string& cell, bool null) {
  if (null) return Value();
  std::string t = Inner(Inner(type, "Nullable"), "LowCardinality");
  if (t == "Int8" || t == "Int16" || t == "Int32" || t == "Int64") {
    if (auto n = ParseNumber<int64_t>(cell)) return Value(*n);
    return Value(cell);
  }
  if (t == "UInt8" || t == "UInt16" || t == "UInt32" || t == "UInt64") {
    if (auto n = ParseNumber<uint64_t>(cell)) return Value(*n);
    return Value(cell);
  }
  if (t == "Float32" || t == "Float64") {
    if (cell == "nan" || cell == "-nan") return Value(std::numeric_limits<double>::quiet_NaN());
    if (cell == "inf" || cell == "+inf") return Value(std::numeric_limits<double>::infinity());
    if (cell == "-inf") return Value(-std::numeric_limits<double>::infinity());
    if (auto d = ParseNumber<double>(cell)) return Value(*d);
    return Value(cell);
  }
  if (t.starts_with("Decimal")) return Value(TypedText{"decimal", cell});
  if (t == "Date") return Value(TypedText{"date", cell});
  if (t.starts_with("DateTime")) return Value(TypedText{"datetime", cell});
  if (t == "UUID") return Value(TypedText{"uuid", cell});
  if (t == "String" || t.starts_with("FixedString")) {
    if (!ValidUTF8(cell)) return Value(Bytes{cell});
    return Value(cell);
  }
  return Value(cell);
}

http::HeaderMap ClickHouseAdapter::Headers() const {
  http::HeaderMap h;
  h.Set("Authorization", "Basic " + Base64Encode(config_.user + ":" + config_.password));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  return h;
}

Result<void> ClickHouseAdapter::Close() {
  connected_ = false;
  return Ok();
}

Result<void> ClickHouseAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  auto cfg = ParseClickHouseConnString(conn);
  if (!cfg) return Fail(cfg.error());
  config_ = std::move(*cfg);
  connected_ = true;
  if (auto ok = Ping(ctx); !ok) {
    connected_ = false;
    return Fail(maskPassword(ok.error(), config_.password).Wrap("connecting to clickhouse"));
  }
  return Ok();
}

void ClickHouseAdapter::Kill(const QueryContext& ctx, const std::string& query_id) {
  http::ClientRequest req;
  req.ctx = Context::WithReach(Context::Background(), ctx.ReachesThisMachine());
  req.method = "POST";
  req.url = config_.base_url;
  req.header = Headers();
  req.timeout = kKillTimeout;
  req.connect_timeout = kKillTimeout;
  req.body = "KILL QUERY WHERE query_id = " + clickHouseLiteral(query_id) + " SYNC";
  (void)http::Do(req);
}

Result<QueryResult> ClickHouseAdapter::Run(const QueryContext& ctx, std::string_view sql,
                                           bool read_only) {
  if (!connected_) return Fail(std::string(kNotConnected));
  if (auto err = ctx.Err()) return Fail(*err);
  auto start = std::chrono::steady_clock::now();
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  const std::string query_id = "vl-" + RandomHex(12);
  http::ClientRequest req;
  req.method = "POST";
  req.url = config_.base_url + "?database=" + http::QueryEscape(config_.database) +
            "&query_id=" + query_id + "&default_format=TabSeparatedWithNamesAndTypes" +
            Sprintf("&max_result_rows=%d&result_overflow_mode=break", limit + 1);
  if (read_only) req.url += "&readonly=1";
  req.header = Headers();
  req.body = std::string(sql);
  req.ctx = ctx;
  req.timeout = ctx.Remaining().value_or(kNoDeadline);
  if (req.timeout <= Duration::zero()) req.timeout = 1ms;

  QueryResult result;
  std::vector<std::string> types;
  std::string pending;  // a line not yet complete
  std::string head;     // the start of the body: the server's text when it answers an error
  std::string stream_error;
  int lines = 0;
  req.on_body = [&](std::string_view chunk) {
    if (head.size() < 65536) head.append(chunk.substr(0, 65536 - head.size()));
    pending.append(chunk);
    size_t from = 0;
    for (;;) {
      size_t nl = pending.find('\n', from);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + from, nl - from);
      from = nl + 1;
      ++lines;
      if (lines <= 2) {
        std::vector<std::string> cells;
        for (auto c : Cells(line)) {
          bool null = false;
          cells.push_back(Unescape(c, null));
        }
        if (lines == 1) {
          result.Columns = DedupeColumns(cells);
        } else {
          types = std::move(cells);
        }
        continue;
      }
      auto cells = Cells(line);
      if (cells.size() != result.Columns.size() && line.starts_with("Code: ")) {
        // The statement failed after its first rows: the server ends the body with its error.
        stream_error = std::string(line);
        return false;
      }
      if (result.Rows.size() == limit) {
        result.Truncated = true;
        return false;
      }
      Row row;
      for (size_t i = 0; i < result.Columns.size() && i < cells.size(); ++i) {
        bool null = false;
        std::string v = Unescape(cells[i], null);
        row[result.Columns[i]] = ClickHouseValue(i < types.size() ? types[i] : "", v, null);
      }
      result.Rows.push_back(std::move(row));
    }
    pending.erase(0, from);
    return true;
  };
  auto resp = http::Do(req);
  if (!resp) {
    // The statement may still run on the server.
    Kill(ctx, query_id);
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(maskPassword(resp.error(), config_.password));
  }
  if (resp->status != 200) {
    http::ClientResponse err = *resp;
    err.body = head;
    return Fail(maskPassword(ServerError(err), config_.password));
  }
  if (!stream_error.empty()) return Fail(Error(stream_error));
  if (result.Truncated) Kill(ctx, query_id);
  if (lines == 0 && result.Columns.empty()) {
    // The server (18.16) reports no affected rows.
    std::string label = ddlStatement(sql);
    result.Message = (label.empty() ? firstSQLWord(sql) : label) + " completed";
  }
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<QueryResult> ClickHouseAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  return Run(ctx, query, false);
}

Result<QueryResult> ClickHouseAdapter::ExecuteReadOnly(const QueryContext& ctx,
                                                       std::string_view query) {
  if (!connected_) return Fail(std::string(kNotConnected));
  if (!beginsWithReadingWord(query)) return Fail(errNotReadingStatement());
  return Run(ctx, query, true);
}

Result<std::vector<std::vector<std::string>>> ClickHouseAdapter::Rows(const QueryContext& ctx,
                                                                      std::string_view sql) {
  auto r = Run(ctx, sql, false);
  if (!r) return Fail(r.error());
  std::vector<std::vector<std::string>> out;
  for (const Row& row : r->Rows) {
    std::vector<std::string> cells;
    for (const std::string& c : r->Columns) {
      const Value& v = row.at(c);
      switch (v.kind()) {
        case Value::Kind::kText:
          cells.push_back(v.as_text());
          break;
        case Value::Kind::kInt:
          cells.push_back(std::to_string(v.as_int()));
          break;
        case Value::Kind::kUint:
          cells.push_back(std::to_string(v.as_uint()));
          break;
        case Value::Kind::kBytes:
          cells.push_back(v.as_bytes().data);
          break;
        case Value::Kind::kTyped:
          cells.push_back(v.as_typed().text);
          break;
        default:
          cells.push_back("");
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

Result<void> ClickHouseAdapter::Ping(const QueryContext& ctx) {
  auto r = Run(ctx, "SELECT 1", false);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> ClickHouseAdapter::Databases(const QueryContext& ctx) {
  auto r = Rows(ctx, "SELECT name FROM system.databases ORDER BY name");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : *r) out.push_back(row.at(0));
  return out;
}

Result<void> ClickHouseAdapter::UseDatabase(const QueryContext& ctx, std::string_view name) {
  if (!connected_) return Fail(std::string(kNotConnected));
  auto r =
      Rows(ctx, "SELECT count() FROM system.databases WHERE name = " + clickHouseLiteral(name));
  if (!r) return Fail(r.error());
  if (r->empty() || r->at(0).at(0) == "0") return Fail(Errorf("no such database: %q", name));
  config_.database = std::string(name);
  return Ok();
}

Result<std::vector<Object>> ClickHouseAdapter::Objects(const QueryContext& ctx) {
  auto r = Rows(ctx,
                "SELECT name, engine FROM system.tables WHERE database = currentDatabase() "
                "ORDER BY name");
  if (!r) return Fail(r.error());
  auto parts = Rows(ctx,
                    "SELECT table, toString(sum(rows)) FROM system.parts WHERE active AND "
                    "database = currentDatabase() GROUP BY table");
  if (!parts) return Fail(parts.error());
  std::vector<Object> out;
  for (const auto& row : *r) {
    Object o;
    o.Name = row.at(0);
    const std::string& engine = row.at(1);
    o.Kind = engine == "View"               ? std::string(kind::kView)
             : engine == "MaterializedView" ? std::string(kind::kMaterializedView)
                                            : std::string(kind::kTable);
    if (engine.find("MergeTree") != std::string::npos) {
      o.Rows = 0;
      for (const auto& p : *parts) {
        if (p.at(0) == o.Name) o.Rows = ParseNumber<int64_t>(p.at(1)).value_or(-1);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<std::string>> ClickHouseAdapter::Tables(const QueryContext& ctx) {
  return TableNames(ctx, *this);
}

namespace {

// "database = ... AND table = ..." for an object name, the current database when unqualified.
std::string Where(std::string_view object, std::string_view db_col, std::string_view table_col) {
  QualifiedName qn = splitQualifiedName(object);
  std::string db = qn.schema.empty() ? "currentDatabase()" : clickHouseLiteral(qn.schema);
  return Sprintf("%s = %s AND %s = %s", db_col, db, table_col, clickHouseLiteral(qn.table));
}

std::string Qualified(std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  return qualifyIdent(quoteIdentClickHouse, {qn.schema, qn.table});
}

}  // namespace

Result<std::vector<Column>> ClickHouseAdapter::Columns(const QueryContext& ctx,
                                                       std::string_view object) {
  auto r = Rows(ctx,
                "SELECT name, type, default_kind, default_expression, comment, "
                "toString(is_in_primary_key) FROM system.columns WHERE " +
                    Where(object, "database", "table"));
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(noSuchObject(object));
  std::vector<Column> out;
  for (const auto& row : *r) {
    Column c;
    c.Name = row.at(0);
    c.Type = row.at(1);
    c.Nullable = c.Type.starts_with("Nullable(");
    if (!row.at(2).empty())
      c.Default = row.at(2) == "DEFAULT" ? row.at(3) : row.at(2) + " " + row.at(3);
    c.Comment = row.at(4);
    c.PrimaryKey = row.at(5) == "1";
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> ClickHouseAdapter::DDL(const QueryContext& ctx, std::string_view object) {
  auto r = Rows(ctx, "SHOW CREATE TABLE " + Qualified(object));
  if (!r) {
    // Unknown table, or no metadata for it.
    if (r.error().message().starts_with("Code: 60,") ||
        r.error().message().starts_with("Code: 390,")) {
      return Fail(noSuchObject(object));
    }
    return Fail(r.error());
  }
  if (r->empty()) return Fail(noSuchObject(object));
  return r->at(0).at(0);
}

Result<int64_t> ClickHouseAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  auto r = Rows(ctx, "SELECT count() FROM " + Qualified(object));
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(noSuchObject(object));
  return ParseNumber<int64_t>(r->at(0).at(0)).value_or(0);
}

Result<QueryResult> ClickHouseAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                               int limit) {
  int n = limit <= 0 ? kPreviewDefault : std::min(limit, kPreviewMax);
  n = std::min(n, kRowCap);
  return Run(WithRowLimit(ctx, n), "SELECT * FROM " + Qualified(object) + Sprintf(" LIMIT %d", n),
             false);
}

}  // namespace vl::dbclient::adapter
