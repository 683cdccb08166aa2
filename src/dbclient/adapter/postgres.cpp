#include "dbclient/adapter/postgres.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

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

constexpr int kPreviewMax = 1000;
constexpr int kPreviewDefault = 100;

// Type OIDs of the built-in types read into a kind of their own.
enum Oid : uint32_t {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

std::unique_ptr<Adapter> MakePostgres() { return std::make_unique<PostgresAdapter>(); }

CatalogEntry PostgresCatalogEntry() {
  CatalogEntry e;
  e.Name = "postgres";
  e.Label = "PostgreSQL";
  e.Schemes = {"postgres", "postgresql"};
  e.Example = "postgres://user:password@localhost:5432/app?sslmode=disable";
  e.Hint = "A URL or libpq key=value pairs (host=... dbname=...).";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "5432", false},
              {"user", "User", "text", "postgres", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "postgres", false}};
  return e;
}

// The password of a key=value connection string, as written (quotes and escapes resolved).
std::string KeyValuePassword(std::string_view conn) {
  size_t at = 0;
  while ((at = conn.find("password", at)) != std::string_view::npos) {
    bool word_start = at == 0 || IsSpace(conn[at - 1]);
    size_t i = at + 8;
    at = i;
    if (!word_start) continue;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    if (i >= conn.size() || conn[i] != '=') continue;
    ++i;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    std::string v;
    if (i < conn.size() && conn[i] == '\'') {
      for (++i; i < conn.size() && conn[i] != '\''; ++i) {
        if (conn[i] == '\\' && i + 1 < conn.size()) ++i;
        v += conn[i];
      }
    } else {
      for (; i < conn.size() && !IsSpace(conn[i]); ++i) v += conn[i];
    }
    return v;
  }
  return "";
}

pg::Param ToParam(const Value& v, size_t pos, std::optional<Error>& err) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return pg::Param::Null();
    case Value::Kind::kBool:
      return pg::Param(v.as_bool());
    case Value::Kind::kInt:
      return pg::Param(v.as_int());
    case Value::Kind::kUint:
      return pg::Param(std::to_string(v.as_uint()));
    case Value::Kind::kDouble: {
      double d = v.as_double();
      if (std::isnan(d)) return pg::Param("NaN");
      if (std::isinf(d)) return pg::Param(d > 0 ? "Infinity" : "-Infinity");
      return pg::Param(Sprintf("%v", d));
    }
    case Value::Kind::kText:
      return pg::Param(v.as_text());
    case Value::Kind::kBytes:
      return pg::Param::Bytes(v.as_bytes().data);
    case Value::Kind::kTime: {
      const TimeValue& t = v.as_time();
      std::string s = FormatRFC3339NanoUTC(t.at);
      return pg::Param(s);
    }
    case Value::Kind::kDuration:
      return pg::Param(FormatDuration(v.as_duration()));
    case Value::Kind::kRawJSON:
      return pg::Param(v.as_raw_json().text);
    case Value::Kind::kJSONNumber:
      return pg::Param(v.as_json_number().text);
    case Value::Kind::kTyped:
      return pg::Param(v.as_typed().text);
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
  }
  if (!err) err = Errorf("parameter %d: a list or map cannot be bound", pos + 1);
  return pg::Param::Null();
}

Result<pg::Params> ToParams(const std::vector<Value>& args) {
  pg::Params out;
  std::optional<Error> err;
  for (size_t i = 0; i < args.size(); ++i) out.push_back(ToParam(args[i], i, err));
  if (err) return Fail(*err);
  return out;
}

// "2024-01-02 03:04:05.123456+02" or "+05:30" (ISO DateStyle) as a time with its offset.
std::optional<TimeValue> ParseTimestamptz(std::string_view s) {
  if (s.size() < 22 || s[10] != ' ') return std::nullopt;
  size_t sign = s.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 19) return std::nullopt;
  std::string_view off = s.substr(sign + 1);
  int h = 0, m = 0, sec = 0;
  std::vector<std::string> parts = Split(off, ":");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() != 2 || !IsDigits(parts[i])) return std::nullopt;
    int n = std::stoi(parts[i]);
    (i == 0 ? h : i == 1 ? m : sec) = n;
  }
  int offset = (h * 3600 + m * 60 + sec) * (s[sign] == '-' ? -1 : 1);
  std::string rfc = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11, sign - 11)) + "Z";
  auto t = ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return TimeValue{*t - std::chrono::seconds(offset), offset};
}

// What a relkind letter lists as.
std::string KindOf(std::string_view relkind) {
  if (relkind == "v") return std::string(kind::kView);
  if (relkind == "m") return std::string(kind::kMaterializedView);
  if (relkind == "f") return std::string(kind::kForeignTable);
  return std::string(kind::kTable);
}

std::string FKAction(std::string_view code) {
  if (code == "r") return "RESTRICT";
  if (code == "c") return "CASCADE";
  if (code == "n") return "SET NULL";
  if (code == "d") return "SET DEFAULT";
  return "NO ACTION";
}

// The oid of the named relation: schema-qualified, or the first visible through search_path.
// Binds $1 (schema, may be empty) and $2 (name).
constexpr std::string_view kTarget =
    "WITH t AS (SELECT c.oid, c.relkind, c.relname, n.nspname FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname = $2 AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND "
    "CASE WHEN $1 = '' THEN pg_table_is_visible(c.oid) ELSE n.nspname = $1 END LIMIT 1) ";

pg::Params TargetParams(std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  return {pg::Param(qn.schema), pg::Param(qn.table)};
}

std::string Qualified(std::string_view object) {
  QualifiedName qn = splitQualifiedName(object);
  return qualifyIdent(quoteIdentANSI, {qn.schema, qn.table});
}

}  // namespace

extern const bool kPostgresRegistered;
const bool kPostgresRegistered =
    Register("postgres", MakePostgres) && RegisterCatalog(PostgresCatalogEntry());

Value PostgresValue(uint32_t oid, std::string text) {
  switch (oid) {
    case kBool:
      return Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      if (auto n = ParseNumber<int64_t>(text)) return Value(*n);
      if (auto u = ParseNumber<uint64_t>(text)) return Value(*u);
      return Value(std::move(text));
    case kFloat4:
    case kFloat8:
      if (text == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return Value(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
      if (auto d = ParseNumber<double>(text)) return Value(*d);
      return Value(std::move(text));
    case kNumeric:
      return Value(TypedText{"decimal", std::move(text)});
    case kUuid:
      return Value(TypedText{"uuid", std::move(text)});
    case kDate:
      return Value(TypedText{"date", std::move(text)});
    case kTime:
      return Value(TypedText{"time", std::move(text)});
    case kTimestamp:
      // No zone: the wall-clock text as the server wrote it, so that it binds back unchanged.
      return Value(TypedText{"timestamp", std::move(text)});
    case kTimestamptz:
      if (auto t = ParseTimestamptz(text)) return Value(*t);
      return Value(TypedText{"timestamptz", std::move(text)});
    case kInterval:
      return Value(TypedText{"interval", std::move(text)});
    case kJson:
    case kJsonb:
      if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        return Value(RawJSON{std::move(text)});
      }
      return Value(TypedText{"json", std::move(text)});
    case kBytea: {
      if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        std::string out;
        out.reserve((text.size() - 2) / 2);
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
          int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
          if (hi < 0 || lo < 0) return Value(std::move(text));
          out += static_cast<char>(hi * 16 + lo);
        }
        return Value(Bytes{std::move(out)});
      }
      return Value(Bytes{std::move(text)});
    }
    default:
      return Value(std::move(text));
  }
}

Error PostgresAdapter::Masked(const Error& err) const {
  Error out = err;
  for (const std::string& s : secrets_) out = maskPassword(out, s);
  return out;
}

Result<void> PostgresAdapter::Close() {
  conn_.reset();
  insert_.reset();
  return Ok();
}

Result<void> PostgresAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  std::string text(TrimSpace(conn));
  secrets_.clear();
  for (std::string s : {urlPassword(text), KeyValuePassword(text)}) {
    if (!s.empty()) secrets_.push_back(s);
  }
  if (size_t scheme = text.find("://"); scheme != std::string::npos) {
    // The password as written in the URL (percent-encoded) is as secret as its decoded form.
    size_t at = text.find('@', scheme);
    size_t colon = text.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      secrets_.push_back(text.substr(colon + 1, at - colon - 1));
    }
  }
  auto c = pg::Conn::Connect(ctx, text);
  if (!c) return Fail(Masked(c.error()).Wrap("connecting to PostgreSQL"));
  auto db = (*c)->Query(ctx, "SELECT current_database()");
  if (!db) return Fail(Masked(db.error()));
  conn_ = std::move(*c);
  insert_.reset();
  tx_open_ = false;
  conninfo_ = text;
  database_ = db->empty() ? "" : (*db)[0].Text(0);
  return Ok();
}

Result<pg::Conn*> PostgresAdapter::Live(const QueryContext& ctx) {
  if (!conn_) return Fail(std::string(kNotConnected));
  if (!conn_->Gone()) return conn_.get();
  // Inside a transaction of ours the statements that follow belong to it: none may go out on
  // another connection, where each would commit on its own.
  if (tx_open_) return Fail("the connection to the server was lost during the transaction");
  const bool lostTransaction = conn_->InTransaction();
  auto c = pg::Conn::Connect(ctx, conninfo_);
  if (!c) return Fail(Masked(c.error()).Wrap("connecting to PostgreSQL again"));
  conn_ = std::move(*c);
  insert_.reset();
  if (lostTransaction) {
    // The server rolled it back; what is typed next must not run as if it were still open.
    return Fail(
        "the connection to the server was lost inside a transaction, which the server rolled "
        "back; a new connection is open: run the transaction again");
  }
  return conn_.get();
}

Result<pg::Rows> PostgresAdapter::Query(const QueryContext& ctx, std::string_view sql,
                                        const pg::Params& params) {
  auto live = Live(ctx);
  if (!live) return Fail(live.error());
  auto r = (*live)->Query(ctx, sql, params);
  if (!r) return Fail(Masked(r.error()));
  return r;
}

Result<void> PostgresAdapter::Ping(const QueryContext& ctx) {
  auto r = Query(ctx, "SELECT 1");
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> PostgresAdapter::Databases(const QueryContext& ctx) {
  auto r = Query(ctx,
                 "SELECT datname FROM pg_database WHERE NOT datistemplate AND datallowconn "
                 "ORDER BY datname");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->rows) out.push_back(row.Text(0));
  return out;
}

Result<void> PostgresAdapter::UseDatabase(const QueryContext& ctx, std::string_view name) {
  if (!conn_) return Fail(std::string(kNotConnected));
  auto info = pg::WithDatabase(conninfo_, name);
  if (!info) return Fail(Masked(info.error()));
  auto c = pg::Conn::Connect(ctx, *info);
  if (!c) return Fail(Masked(c.error()).Wrap(Sprintf("switching to database %q", name)));
  conn_ = std::move(*c);
  insert_.reset();
  conninfo_ = *info;
  database_ = std::string(name);
  return Ok();
}

Result<std::string> PostgresAdapter::CurrentSchema(const QueryContext& ctx) {
  auto r = Query(ctx, "SELECT coalesce(current_schema(), '')");
  if (!r) return Fail(r.error());
  return r->empty() ? std::string() : (*r)[0].Text(0);
}

Result<std::vector<std::string>> PostgresAdapter::Schemas(const QueryContext& ctx) {
  auto r = Query(ctx,
                 "SELECT nspname FROM pg_namespace WHERE nspname NOT IN ('pg_catalog', "
                 "'information_schema') AND nspname NOT LIKE 'pg\\_toast%' AND nspname NOT LIKE "
                 "'pg\\_temp\\_%' ORDER BY nspname");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->rows) out.push_back(row.Text(0));
  return out;
}

Result<std::vector<Object>> PostgresAdapter::ListObjects(const QueryContext& ctx,
                                                         const std::string* schema) {
  std::string sql =
      "SELECT n.nspname, c.relname, c.relkind, c.reltuples::bigint, "
      "n.nspname = current_schema() AS current, "
      "coalesce((SELECT pn.nspname || '.' || p.relname FROM pg_inherits i "
      "JOIN pg_class p ON p.oid = i.inhparent JOIN pg_namespace pn ON pn.oid = p.relnamespace "
      "WHERE i.inhrelid = c.oid AND c.relispartition LIMIT 1), '') AS parent, "
      "coalesce((SELECT p.relnamespace = current_schema()::regnamespace FROM pg_inherits i "
      "JOIN pg_class p ON p.oid = i.inhparent WHERE i.inhrelid = c.oid LIMIT 1), false) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname NOT IN ('pg_catalog', "
      "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE "
      "'pg\\_temp\\_%'";
  pg::Params params;
  if (schema) {
    sql += " AND n.nspname = $1";
    params.emplace_back(*schema);
  }
  sql += " ORDER BY n.nspname, c.relname";
  auto r = Query(ctx, sql, params);
  if (!r) return Fail(r.error());
  std::vector<Object> out;
  for (const auto& row : r->rows) {
    Object o;
    bool qualify = schema != nullptr || !row.Bool(4);
    o.Name = qualify ? row.Text(0) + "." + row.Text(1) : row.Text(1);
    o.Kind = KindOf(row.Text(2));
    int64_t est = row.Int(3);
    o.Rows = (o.Kind == kind::kView || o.Kind == kind::kForeignTable || est < 0) ? -1 : est;
    if (!row.Text(5).empty()) {
      // The parent as the listing names it: bare when it lies in the current schema.
      std::string parent = row.Text(5);
      if (!qualify && row.Bool(6)) parent = parent.substr(parent.find('.') + 1);
      o.PartitionOf = parent;
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Object>> PostgresAdapter::Objects(const QueryContext& ctx) {
  return ListObjects(ctx, nullptr);
}

Result<std::vector<Object>> PostgresAdapter::ObjectsInSchema(const QueryContext& ctx,
                                                             std::string_view schema) {
  std::string s(schema);
  return ListObjects(ctx, &s);
}

Result<std::vector<std::string>> PostgresAdapter::Tables(const QueryContext& ctx) {
  return TableNames(ctx, *this);
}

Result<std::vector<Column>> PostgresAdapter::Columns(const QueryContext& ctx,
                                                     std::string_view object) {
  std::string sql = std::string(kTarget) +
                    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                    "coalesce(pg_get_expr(d.adbin, d.adrelid), ''), "
                    "coalesce(col_description(a.attrelid, a.attnum), ''), a.attidentity, "
                    "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = a.attrelid AND "
                    "i.indisprimary AND a.attnum = ANY (i.indkey)), "
                    "coalesce(s.seqstart, 0), coalesce(s.seqincrement, 0), a.attgenerated "
                    "FROM t JOIN pg_attribute a ON a.attrelid = t.oid "
                    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                    "LEFT JOIN pg_depend dep ON dep.refobjid = a.attrelid AND "
                    "dep.refobjsubid = a.attnum AND dep.deptype = 'i' AND "
                    "dep.classid = 'pg_class'::regclass "
                    "LEFT JOIN pg_sequence s ON s.seqrelid = dep.objid "
                    "WHERE a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
  auto r = Query(ctx, sql, TargetParams(object));
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(noSuchObject(object));
  std::vector<Column> out;
  for (const auto& row : r->rows) {
    Column c;
    c.Name = row.Text(0);
    c.Type = row.Text(1);
    c.Nullable = !row.Bool(2);
    c.Default = row.Text(3);
    c.Comment = row.Text(4);
    if (row.Text(5) == "a" || row.Text(5) == "d") {
      c.Identity = IdentitySpec{row.Text(5) == "a", row.Int(7), row.Int(8)};
    }
    c.PrimaryKey = row.Bool(6);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Index>> PostgresAdapter::Indexes(const QueryContext& ctx,
                                                    std::string_view object) {
  std::string sql = std::string(kTarget) +
                    "SELECT ic.relname, i.indisunique, i.indisprimary, "
                    "pg_get_indexdef(i.indexrelid), "
                    "coalesce(pg_get_expr(i.indpred, i.indrelid, true), ''), am.amname, "
                    "i.indnkeyatts, k.n, k.att, coalesce(a.attname, ''), "
                    "pg_get_indexdef(i.indexrelid, k.n::int, true) "
                    "FROM t JOIN pg_index i ON i.indrelid = t.oid "
                    "JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam "
                    "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(att, n) "
                    "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.att "
                    "ORDER BY ic.relname, k.n";
  auto r = Query(ctx, sql, TargetParams(object));
  if (!r) return Fail(r.error());
  std::vector<Index> out;
  for (const auto& row : r->rows) {
    if (out.empty() || out.back().Name != row.Text(0)) {
      Index ix;
      ix.Name = row.Text(0);
      ix.Unique = row.Bool(1);
      ix.Primary = row.Bool(2);
      ix.Definition = row.Text(3);
      ix.Where = row.Text(4);
      ix.Method = row.Text(5);
      out.push_back(std::move(ix));
    }
    Index& ix = out.back();
    int64_t n = row.Int(7);
    bool expression = row.Int(8) == 0;
    if (n > row.Int(6)) {
      ix.Include.push_back(row.Text(9));
      continue;
    }
    ix.Columns.push_back(expression ? std::string(kExpressionColumn) : row.Text(9));
    ix.Expressions.push_back(expression ? row.Text(10) : std::string());
  }
  for (Index& ix : out) {
    if (std::all_of(ix.Expressions.begin(), ix.Expressions.end(),
                    [](const std::string& e) { return e.empty(); })) {
      ix.Expressions.clear();
    }
  }
  return out;
}

Result<std::vector<ForeignKey>> PostgresAdapter::ForeignKeys(const QueryContext& ctx,
                                                             std::string_view table) {
  std::string sql = std::string(kTarget) +
                    "SELECT con.conname, con.confupdtype, con.confdeltype, rn.nspname, "
                    "rc.relname, a.attname, ra.attname "
                    "FROM t JOIN pg_constraint con ON con.conrelid = t.oid AND con.contype = 'f' "
                    "JOIN pg_class rc ON rc.oid = con.confrelid "
                    "JOIN pg_namespace rn ON rn.oid = rc.relnamespace "
                    "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY "
                    "AS k(col, ref, n) "
                    "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col "
                    "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.ref "
                    "ORDER BY con.conname, k.n";
  auto r = Query(ctx, sql, TargetParams(table));
  if (!r) return Fail(r.error());
  std::vector<ForeignKey> out;
  for (const auto& row : r->rows) {
    if (out.empty() || out.back().Name != row.Text(0)) {
      ForeignKey fk;
      fk.Name = row.Text(0);
      fk.OnUpdate = FKAction(row.Text(1));
      fk.OnDelete = FKAction(row.Text(2));
      fk.RefSchema = row.Text(3);
      fk.RefTable = row.Text(4);
      out.push_back(std::move(fk));
    }
    out.back().Columns.push_back(row.Text(5));
    out.back().RefColumns.push_back(row.Text(6));
  }
  return out;
}

Result<std::string> PostgresAdapter::DDL(const QueryContext& ctx, std::string_view object) {
  std::string sql = std::string(kTarget) +
                    "SELECT t.nspname, t.relname, t.relkind, "
                    "CASE WHEN t.relkind IN ('v', 'm') THEN pg_get_viewdef(t.oid, true) END, "
                    "CASE WHEN t.relkind = 'p' THEN pg_get_partkeydef(t.oid) END, "
                    "(SELECT pn.nspname || '.' || p.relname FROM pg_inherits i "
                    "JOIN pg_class p ON p.oid = i.inhparent "
                    "JOIN pg_namespace pn ON pn.oid = p.relnamespace "
                    "JOIN pg_class cc ON cc.oid = i.inhrelid "
                    "WHERE i.inhrelid = t.oid AND cc.relispartition), "
                    "(SELECT pg_get_expr(cc.relpartbound, cc.oid) FROM pg_class cc "
                    "WHERE cc.oid = t.oid AND cc.relispartition), "
                    "(SELECT s.srvname FROM pg_foreign_table ft "
                    "JOIN pg_foreign_server s ON s.oid = ft.ftserver WHERE ft.ftrelid = t.oid), "
                    "(SELECT string_agg(quote_ident(split_part(o, '=', 1)) || ' ' || "
                    "quote_literal(substr(o, strpos(o, '=') + 1)), ', ') "
                    "FROM pg_foreign_table ft, unnest(ft.ftoptions) o WHERE ft.ftrelid = t.oid) "
                    "FROM t";
  auto params = TargetParams(object);
  auto r = Query(ctx, sql, params);
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(noSuchObject(object));
  const pg::Row& rel = (*r)[0];
  std::string name = qualifyIdent(quoteIdentANSI, {rel.Text(0), rel.Text(1)});
  std::string relkind = rel.Text(2);
  if (relkind == "v") return "CREATE OR REPLACE VIEW " + name + " AS\n" + rel.Text(3);
  if (relkind == "m") return "CREATE MATERIALIZED VIEW " + name + " AS\n" + rel.Text(3);

  std::string out = "-- Reconstructed from catalog metadata\n";
  bool partition = !rel.IsNull(5);
  bool foreign = relkind == "f";
  if (partition) {
    QualifiedName parent = splitQualifiedName(rel.Text(5));
    out += "CREATE TABLE " + name + " PARTITION OF " +
           qualifyIdent(quoteIdentANSI, {parent.schema, parent.table}) + "\n" + rel.Text(6);
    if (relkind == "p") out += " PARTITION BY " + rel.Text(4);
    out += ";\n";
  } else {
    auto cols = Query(ctx,
                      std::string(kTarget) +
                          "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                          "coalesce(pg_get_expr(d.adbin, d.adrelid), ''), a.attidentity, "
                          "a.attgenerated, coalesce(co.collname, '') "
                          "FROM t JOIN pg_attribute a ON a.attrelid = t.oid "
                          "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                          "LEFT JOIN pg_collation co ON co.oid = a.attcollation AND "
                          "a.attcollation <> (SELECT typcollation FROM pg_type WHERE oid = "
                          "a.atttypid) "
                          "WHERE a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                      params);
    if (!cols) return Fail(cols.error());
    auto cons = Query(ctx,
                      std::string(kTarget) +
                          "SELECT conname, pg_get_constraintdef(c.oid, true) FROM t "
                          "JOIN pg_constraint c ON c.conrelid = t.oid "
                          "WHERE c.contype IN ('p', 'u', 'c', 'f', 'x') AND c.conislocal "
                          "ORDER BY c.contype = 'f', c.contype <> 'p', conname",
                      params);
    if (!cons) return Fail(cons.error());
    std::vector<std::string> lines;
    for (const auto& c : cols->rows) {
      std::string line = "    " + quoteIdentANSI(c.Text(0)) + " " + c.Text(1);
      if (!c.Text(6).empty()) line += " COLLATE " + quoteIdentANSI(c.Text(6));
      if (c.Text(5) == "s") {
        line += " GENERATED ALWAYS AS (" + c.Text(3) + ") STORED";
      } else if (c.Text(4) == "a" || c.Text(4) == "d") {
        line += c.Text(4) == "a" ? " GENERATED ALWAYS AS IDENTITY"
                                 : " GENERATED BY DEFAULT AS "
                                   "IDENTITY";
      } else if (!c.Text(3).empty()) {
        line += " DEFAULT " + c.Text(3);
      }
      if (c.Bool(2)) line += " NOT NULL";
      lines.push_back(std::move(line));
    }
    for (const auto& c : cons->rows) {
      lines.push_back("    CONSTRAINT " + quoteIdentANSI(c.Text(0)) + " " + c.Text(1));
    }
    out += std::string(foreign ? "CREATE FOREIGN TABLE " : "CREATE TABLE ") + name + " (\n" +
           Join(lines, ",\n") + "\n)";
    if (relkind == "p") out += " PARTITION BY " + rel.Text(4);
    if (foreign) {
      out += "\nSERVER " + quoteIdentANSI(rel.Text(7));
      if (!rel.IsNull(8)) out += "\nOPTIONS (" + rel.Text(8) + ")";
    }
    out += ";\n";
  }
  // Indexes that no constraint owns.
  auto idx = Query(ctx,
                   std::string(kTarget) +
                       "SELECT pg_get_indexdef(i.indexrelid) FROM t "
                       "JOIN pg_index i ON i.indrelid = t.oid "
                       "JOIN pg_class ic ON ic.oid = i.indexrelid "
                       "WHERE NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = "
                       "i.indexrelid AND c.conrelid = t.oid) "
                       "ORDER BY ic.relname",
                   params);
  if (!idx) return Fail(idx.error());
  for (const auto& i : idx->rows) out += i.Text(0) + ";\n";
  return out;
}

Result<int64_t> PostgresAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  auto r = Query(ctx, "SELECT count(*) FROM " + Qualified(object));
  if (!r) return Fail(r.error());
  return (*r)[0].Int(0);
}

Result<QueryResult> PostgresAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                             int limit) {
  int n = limit <= 0 ? kPreviewDefault : std::min(limit, kPreviewMax);
  n = std::min(n, kRowCap);
  pg::Params none;
  return Run(WithRowLimit(ctx, n), "SELECT * FROM " + Qualified(object) + Sprintf(" LIMIT %d", n),
             &none);
}

Result<QueryResult> PostgresAdapter::Run(const QueryContext& ctx, std::string_view sql,
                                         const pg::Params* params, std::optional<size_t> rowLimit,
                                         bool rowByRow) {
  auto live = Live(ctx);
  if (!live) return Fail(live.error());
  auto start = std::chrono::steady_clock::now();
  const size_t limit = rowLimit ? *rowLimit : static_cast<size_t>(RowLimit(ctx));
  QueryResult result;
  QueryResult current;
  std::vector<uint32_t> types;
  bool answered = false;
  std::string message;
  pg::StreamHandler h;
  h.columns = [&](const std::vector<pg::Field>& fields) {
    if (answered) result = std::move(current);
    current = QueryResult();
    std::vector<std::string> names;
    types.clear();
    for (const auto& f : fields) {
      names.push_back(f.name);
      types.push_back(f.type);
    }
    current.Columns = DedupeColumns(names);
    answered = true;
  };
  h.row = [&](pg::Row& row) {
    if (current.Rows.size() == limit) {
      current.Truncated = true;
      return false;
    }
    Row out;
    for (size_t i = 0; i < row.size() && i < current.Columns.size(); ++i) {
      out.emplace(current.Columns[i],
                  row.IsNull(i) ? Value() : PostgresValue(types[i], row.TakeText(i)));
    }
    current.Rows.push_back(std::move(out));
    return true;
  };
  h.command = [&](std::string_view tag, int64_t affected) {
    std::string label = ddlStatement(tag);
    message = label.empty() ? Sprintf("%d rows affected", affected) : label + " completed";
  };
  auto ok = (*live)->Stream(ctx, sql, params, h, rowByRow);
  if (!ok) return Fail(Masked(ok.error()));
  if (answered) {
    result = std::move(current);
  } else {
    result.Message = message;
  }
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

namespace {

constexpr std::string_view kCappedCursor = "vl_capped_rows";
// The rows of a capped read are fetched this many at a time, so that the answer's text is
// written while the server makes the next part (a whole cap at once leaves the two waiting on
// each other; smaller parts gained nothing more).
constexpr size_t kFetchPart = 1000;

// Statements a cursor can be declared for.
bool cursorStatement(std::string_view sql) {
  std::string w = firstSQLWord(sql);
  return w == "SELECT" || w == "WITH" || w == "VALUES" || w == "TABLE";
}

}  // namespace

// Reading the answer through a cursor lets the server produce no more rows than the answer
// holds: FETCH asks for one row past the limit (which tells that there were more), and nothing
// is left over to cancel and drain, as a result read to the limit and then stopped would be.
std::optional<Result<QueryResult>> PostgresAdapter::RunThroughCursor(const QueryContext& ctx,
                                                                     std::string_view sql) {
  auto start = std::chrono::steady_clock::now();
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  // Sent with parameters (none): the text must be one statement, as DECLARE takes one.
  pg::Params none;
  auto declared =
      Query(ctx, Sprintf("DECLARE %s NO SCROLL CURSOR FOR %s", kCappedCursor, sql), none);
  if (!declared) {
    if (auto err = ctx.Err()) return Result<QueryResult>(Fail(*err));
    return std::nullopt;
  }
  auto r = Run(ctx, Sprintf("FETCH FORWARD %d FROM %s", limit + 1, kCappedCursor), &none, limit + 1,
               false);
  if (!r) return r;
  if (r->Rows.size() > limit) {
    r->Rows.resize(limit);
    r->Truncated = true;
  }
  r->Message.clear();
  r->Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return r;
}

// The transaction, the cursor, its reading and the transaction's end go to the server in one
// round trip.
std::optional<Result<TextAnswer>> PostgresAdapter::CursorText(const QueryContext& ctx,
                                                              std::string_view sql, bool readOnly,
                                                              TextRowSink& sink) {
  auto start = std::chrono::steady_clock::now();
  const TxEndBound bound(ctx);
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  std::vector<std::string> steps;
  steps.push_back(readOnly ? "BEGIN TRANSACTION READ ONLY" : "BEGIN");
  steps.push_back(Sprintf("DECLARE %s NO SCROLL CURSOR FOR %s", kCappedCursor, sql));
  constexpr size_t kDeclared = 1;
  // One row past the limit tells that there were more.
  size_t left = limit + 1;
  while (left > 0) {
    const size_t n = std::min(kFetchPart, left);
    steps.push_back(Sprintf("FETCH FORWARD %d FROM %s", n, kCappedCursor));
    left -= n;
  }
  const size_t fetchesEnd = steps.size();
  steps.push_back(readOnly ? "ROLLBACK" : "COMMIT");

  TextAnswer answer;
  pg::StreamHandler h;
  h.columns = [&](const std::vector<pg::Field>& fields) {
    std::vector<std::string> names;
    std::vector<uint32_t> types;
    for (const auto& f : fields) {
      names.push_back(f.name);
      types.push_back(f.type);
    }
    sink.Columns(DedupeColumns(names), types);
  };
  h.cells = [&](const std::string_view* cells, const bool* nulls) {
    if (answer.Rows == limit) {
      answer.Truncated = true;
      return false;
    }
    sink.Row(cells, nulls);
    ++answer.Rows;
    return true;
  };
  size_t failedAt = steps.size();
  auto ok = conn_->Pipeline(ctx, steps, kDeclared + 1, fetchesEnd, h, &failedAt);
  if (!ok) {
    // A failure inside the transaction leaves it open (failed); it is ended whatever happened,
    // also once the call's context has ended.
    std::optional<Error> rolledBack;
    if (!conn_->Gone() && conn_->InTransaction()) {
      auto [end, stop] = bound.Start();
      if (auto rb = conn_->Query(end, "ROLLBACK"); !rb) rolledBack = rb.error();
    }
    if (auto err = ctx.Err()) return Result<TextAnswer>(Fail(*err));
    if (failedAt == kDeclared) {
      // Not a statement a cursor takes: nothing was given to the sink, and it runs the usual way.
      if (rolledBack) return Result<TextAnswer>(Fail(Masked(*rolledBack)));
      return std::nullopt;
    }
    return Result<TextAnswer>(Fail(Masked(ok.error())));
  }
  answer.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return Result<TextAnswer>(answer);
}

template <class T>
std::optional<Result<T>> PostgresAdapter::InCursorTx(
    const QueryContext& ctx, bool readOnly, const std::function<std::optional<Result<T>>()>& read) {
  const TxEndBound bound(ctx);
  if (auto b = Query(ctx, readOnly ? "BEGIN TRANSACTION READ ONLY" : "BEGIN"); !b) {
    return Result<T>(Fail(b.error()));
  }
  auto r = read();
  // Ended whatever happened, also once the call's context has ended.
  auto [end, stop] = bound.Start();
  if (r && *r && !readOnly) {
    if (auto c = Query(end, "COMMIT"); !c) return Result<T>(Fail(c.error()));
    return r;
  }
  auto rb = conn_->Query(end, "ROLLBACK");
  if (r && !*r) return r;
  if (!rb) return Result<T>(Fail(Masked(rb.error())));
  return r;
}

Result<QueryResult> PostgresAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  // Outside a transaction of the session's own, a reading statement goes through a cursor in a
  // transaction of its own (committed, as the statement alone would have been).
  if (conn_ && !conn_->Gone() && !conn_->InTransaction() && cursorStatement(query)) {
    auto r = InCursorTx<QueryResult>(ctx, false, [&] { return RunThroughCursor(ctx, query); });
    if (r) return std::move(*r);
  }
  return Run(ctx, query, nullptr);
}

Result<QueryResult> PostgresAdapter::ExecuteReadOnly(const QueryContext& ctx,
                                                     std::string_view query) {
  if (!conn_) return Fail(std::string(kNotConnected));
  if (!beginsWithReadingWord(query)) return Fail(errNotReadingStatement());
  if (cursorStatement(query)) {
    auto r = InCursorTx<QueryResult>(ctx, true, [&] { return RunThroughCursor(ctx, query); });
    if (r) return std::move(*r);
  }
  const TxEndBound bound(ctx);
  if (auto b = Query(ctx, "BEGIN TRANSACTION READ ONLY"); !b) return Fail(b.error());
  // With parameters (none) the text is one statement: the server refuses a second one, so
  // what was classified is all that runs.
  pg::Params none;
  auto r = Run(ctx, query, &none);
  // Rolled back whatever happened, also once the call's context has ended.
  auto [end, stop] = bound.Start();
  auto rb = conn_->Query(end, "ROLLBACK");
  if (!r) return Fail(r.error());
  if (!rb) return Fail(Masked(rb.error()));
  return r;
}

std::optional<Result<TextAnswer>> PostgresAdapter::ExecuteTextRows(const QueryContext& ctx,
                                                                   std::string_view query,
                                                                   bool readOnly,
                                                                   TextRowSink& sink) {
  if (!conn_ || conn_->Gone() || !cursorStatement(query)) return std::nullopt;
  if (!readOnly && conn_->InTransaction()) return std::nullopt;
  return CursorText(ctx, query, readOnly, sink);
}

Result<ExecResult> PostgresAdapter::ExecContext(const QueryContext& ctx, std::string_view sql,
                                                const std::vector<Value>& args) {
  auto params = ToParams(args);
  if (!params) return Fail(params.error());
  auto r = Query(ctx, sql, *params);
  if (!r) return Fail(r.error());
  return ExecResult{r->affected};
}

// A transaction on the connection; rolled back unless committed. While it is open, a lost
// connection is reported as such rather than silently reconnected.
Result<std::unique_ptr<SQLTx>> PostgresAdapter::OpenTx(const QueryContext& ctx) {
  return StatementTx::Begin(
      ctx, *this,
      [this](const QueryContext& c, std::string_view sql) -> Result<void> {
        if (auto r = Query(c, sql); !r) return Fail(r.error());
        return Ok();
      },
      {"BEGIN", "COMMIT", "ROLLBACK"}, [this](bool open) { tx_open_ = open; });
}

Result<int> PostgresAdapter::ApplyRowEdits(const QueryContext& ctx,
                                           const std::vector<RowEdit>& edits) {
  if (!conn_) return Fail(std::string(kNotConnected));
  SQLDialect dialect{quoteIdentANSI, placeholderDollar};
  return applySQLRowEdits(
      ctx, dialect, [&] { return OpenTx(ctx); }, edits);
}

namespace {

// The database type name of the OIDs the transfer routines tell apart; "" for the others.
std::string PostgresTypeName(uint32_t oid) {
  switch (oid) {
    case kBool:
      return "boolean";
    case kBytea:
      return "bytea";
    case kInt2:
      return "smallint";
    case kInt4:
      return "integer";
    case kInt8:
      return "bigint";
    case kFloat4:
      return "real";
    case kFloat8:
      return "double precision";
    case kNumeric:
      return "numeric";
    case kDate:
      return "date";
    case kTimestamp:
      return "timestamp";
    case kTimestamptz:
      return "timestamptz";
    case kUuid:
      return "uuid";
    case kJson:
      return "json";
    case kJsonb:
      return "jsonb";
    default:
      return "";
  }
}

}  // namespace

// One statement's rows read through a cursor of the connection; bytea values come back raw.
class PostgresAdapter::Rows : public SQLRows {
 public:
  Rows(PostgresAdapter& a, std::unique_ptr<pg::Cursor> cur) : a_(a), cur_(std::move(cur)) {}
  Result<std::vector<std::string>> ColumnNames() override {
    std::vector<std::string> out;
    for (const pg::Field& f : cur_->Fields()) out.push_back(f.name);
    return out;
  }
  std::vector<std::string> ColumnTypes() override {
    std::vector<std::string> out;
    for (const pg::Field& f : cur_->Fields()) out.push_back(PostgresTypeName(f.type));
    return out;
  }
  Result<bool> Next(std::vector<Value>& row) override {
    auto r = cur_->Next();
    if (!r) return Fail(a_.Masked(r.error()));
    if (!*r) return false;
    const auto& fields = cur_->Fields();
    row.assign(fields.size(), Value());
    for (size_t i = 0; i < fields.size() && i < (*r)->size(); ++i) {
      if (!(*r)->IsNull(i)) row[i] = PostgresValue(fields[i].type, (*r)->TakeText(i));
    }
    return true;
  }

 private:
  PostgresAdapter& a_;
  std::unique_ptr<pg::Cursor> cur_;
};

class PostgresAdapter::Handle : public SQLHandle {
 public:
  explicit Handle(PostgresAdapter& a) : a_(a) {}
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext& ctx, std::string_view sql,
                                             const std::vector<Value>& args) override {
    auto params = ToParams(args);
    if (!params) return Fail(params.error());
    auto live = a_.Live(ctx);
    if (!live) return Fail(live.error());
    auto cur = (*live)->Open(ctx, sql, *params);
    if (!cur) return Fail(a_.Masked(cur.error()));
    return std::unique_ptr<SQLRows>(std::make_unique<Rows>(a_, std::move(*cur)));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext& ctx) override {
    if (!a_.conn_) return Fail(std::string(kNotConnected));
    return a_.OpenTx(ctx);
  }

 private:
  PostgresAdapter& a_;
};

SQLHandle* PostgresAdapter::DB() {
  if (!conn_) return nullptr;
  if (!handle_) handle_ = std::make_shared<Handle>(*this);
  return handle_.get();
}

Result<void> PostgresAdapter::StreamRows(const QueryContext& ctx, std::string_view table,
                                         int batchSize, const BatchFunc& fn) {
  return streamSQLRows(ctx, DB(), table, quoteIdentANSI, batchSize, fn);
}

Result<void> PostgresAdapter::StreamCells(const QueryContext& ctx, std::string_view table,
                                          int batchSize, const CellBatchFunc& fn) {
  if (auto copied = CopyCells(ctx, table, batchSize, fn)) return std::move(*copied);
  return streamSQLCells(ctx, DB(), table, quoteIdentANSI, batchSize, fn);
}

namespace {

constexpr int kDefaultCellBatch = 500;
constexpr int kMaxCellBatch = 10000;

// One field of COPY's text form as the value's own text: the escapes the server writes (\\, \b,
// \f, \n, \r, \t, \v) and the octal and hex ones it reads.
std::string CopyUnescape(std::string_view s) {
  size_t bs = s.find('\\');
  if (bs == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.data(), bs);
  for (size_t i = bs; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const char n = s[++i];
    switch (n) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int v = 0, digits = 0;
        while (digits < 2 && i + 1 < s.size() && HexDigit(s[i + 1]) >= 0) {
          v = v * 16 + HexDigit(s[++i]);
          ++digits;
        }
        out += digits > 0 ? static_cast<char>(v) : 'x';
        break;
      }
      default:
        if (n >= '0' && n <= '7') {
          int v = n - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + (s[++i] - '0');
          }
          out += static_cast<char>(v & 0xff);
        } else {
          out += n;
        }
        break;
    }
  }
  return out;
}

}  // namespace

// The rows come as COPY's text stream rather than a result a row at a time: each field is the
// same text the type's output function gives a result, so the values, and what is made of them,
// are the same as the cursor's.
std::optional<Result<void>> PostgresAdapter::CopyCells(const QueryContext& ctx,
                                                       std::string_view table, int batchSize,
                                                       const CellBatchFunc& fn) {
  if (!use_copy_ || !conn_ || !fn) return std::nullopt;
  if (batchSize < 1) batchSize = kDefaultCellBatch;
  batchSize = std::min(batchSize, kMaxCellBatch);
  QualifiedName qn = splitQualifiedName(table);
  const std::string select = "SELECT * FROM " + qualifyIdent(quoteIdentANSI, {qn.schema, qn.table});
  auto live = Live(ctx);
  if (!live) return std::nullopt;
  // The columns, named and typed as the cursor's result would be.
  std::vector<pg::Field> fields;
  pg::StreamHandler shape;
  shape.columns = [&](const std::vector<pg::Field>& f) { fields = f; };
  if (auto ok = (*live)->Stream(ctx, select + " LIMIT 0", nullptr, shape, false); !ok) {
    return std::nullopt;  // the cursor's statement tells the fault
  }
  std::vector<std::string> names;
  std::vector<bool> binary;
  for (const pg::Field& f : fields) {
    names.push_back(f.name);
    binary.push_back(binaryColumnType(PostgresTypeName(f.type)));
  }
  const size_t ncols = fields.size();
  CellBatch batch;
  batch.Columns = DedupeColumns(names);
  batch.Cells.reserve(static_cast<size_t>(batchSize) * ncols);
  bool called = false;
  std::optional<Error> failed;
  auto copied =
      (*live)->CopyOut(ctx, "COPY (" + select + ") TO STDOUT", [&](std::string_view line) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        size_t col = 0;
        bool extra = ncols == 0 && !line.empty();  // more fields than columns
        for (size_t pos = 0; ncols > 0;) {
          const size_t tab = line.find('\t', pos);
          std::string_view cell =
              line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
          if (col == ncols) {
            extra = true;
            break;
          }
          if (cell == "\\N") {
            batch.Cells.emplace_back();
          } else {
            batch.Cells.push_back(
                transferValue(PostgresValue(fields[col].type, CopyUnescape(cell)), binary[col]));
          }
          ++col;
          if (tab == std::string_view::npos) break;
          pos = tab + 1;
        }
        if (col != ncols || extra) {
          failed = Errorf("reading %s: its columns changed while its rows were read", table);
          return false;
        }
        if (++batch.Rows == static_cast<size_t>(batchSize)) {
          if (auto ok = fn(batch); !ok) {
            failed = ok.error();
            return false;
          }
          called = true;
          batch.Cells.clear();
          batch.Rows = 0;
        }
        return true;
      });
  if (failed) return Fail(*failed);
  if (!copied) {
    // A server that takes no COPY gets the cursor's rows instead, while none were handed over.
    if (!called && !ctx.Err()) return std::nullopt;
    return Fail(Masked(copied.error()));
  }
  if (batch.Rows > 0 || !called) return fn(batch);
  return Ok();
}

// The table's oid and its columns' types, which a prepared INSERT is bound to, and whether the
// batch writes a column that is GENERATED ALWAYS AS IDENTITY, which PostgreSQL takes only with
// OVERRIDING SYSTEM VALUE: a copy keeps the source's ids.
Result<PostgresAdapter::InsertTarget> PostgresAdapter::InsertTargetOf(
    const QueryContext& ctx, std::string_view table, const std::vector<std::string>& columns) {
  // The session's own SQL may have deallocated the prepared statement (DEALLOCATE, DISCARD).
  // COPY fits a plain or partitioned table: it skips rules, and refuses row security and
  // generated columns in words of its own, where INSERT keeps them.
  auto r = Query(ctx,
                 "SELECT a.attrelid::oid::text, a.attname, a.atttypid::text, a.atttypmod::text, "
                 "a.attidentity = 'a', EXISTS (SELECT 1 FROM pg_prepared_statements WHERE name = "
                 "$2), c.relkind IN ('r', 'p') AND NOT c.relhasrules AND NOT c.relrowsecurity, "
                 "a.attgenerated <> '' FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                 "WHERE a.attrelid = to_regclass($1) "
                 "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                 {pg::Param(Qualified(table)), pg::Param(insert_ ? insert_->name : "")});
  if (!r) return Fail(r.error());
  InsertTarget out;
  if (insert_ && (r->rows.empty() || !r->rows[0].Bool(5))) insert_.reset();
  out.types.assign(columns.size(), 0);
  out.copyable = !r->rows.empty() && r->rows[0].Bool(6);
  for (const auto& row : r->rows) {
    if (out.definition.empty()) out.definition = row.Text(0);
    out.definition += "\n" + row.Text(1) + " " + row.Text(2) + " " + row.Text(3);
    auto col = std::find(columns.begin(), columns.end(), row.Text(1));
    if (col == columns.end()) continue;
    if (row.Bool(4)) out.always = true;
    if (row.Bool(7)) out.copyable = false;
    // The type the server would infer for the column's parameters: the column's own.
    out.types[static_cast<size_t>(col - columns.begin())] =
        ParseNumber<uint32_t>(row.Text(2)).value_or(0);
  }
  // A column the table lacks is the INSERT's error to tell.
  for (uint32_t t : out.types) {
    if (t == 0) out.copyable = false;
  }
  return out;
}

void PostgresAdapter::DropPreparedInsert(const QueryContext& ctx, bool deallocate) {
  if (!insert_) return;
  if (deallocate && conn_ && !conn_->Gone()) {
    (void)conn_->Query(ctx, "DEALLOCATE " + quoteIdentANSI(insert_->name));
  }
  insert_.reset();
}

namespace {

void PutBigEndian(std::string& buf, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) buf.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

// One chunk's parameters in libpq's form. Texts, bytes and typed texts are sent from the batch's
// own values; integers, doubles and booleans whose parameter type takes them exactly go in
// binary, written into one buffer; the rest get the text form ToParam gives them.
class ChunkParams {
 public:
  void Reset(size_t n) {
    raw_.clear();
    raw_.values.reserve(n);
    raw_.lengths.reserve(n);
    raw_.formats.reserve(n);
    raw_.types.reserve(n);
    buf_.clear();
    owned_.clear();
  }
  // `type` is the parameter's declared OID, 0 when the server infers it.
  void Add(const Value* v, uint32_t type, std::optional<Error>& err) {
    const size_t pos = raw_.size();
    raw_.types.push_back(type);
    if (v == nullptr || v->is_null()) return Push(nullptr, 0, 0);
    switch (v->kind()) {
      case Value::Kind::kText:
        return Text(v->as_text());
      case Value::Kind::kTyped:
        return Text(v->as_typed().text);
      case Value::Kind::kRawJSON:
        return Text(v->as_raw_json().text);
      case Value::Kind::kJSONNumber:
        return Text(v->as_json_number().text);
      case Value::Kind::kBytes:
        return Push(v->as_bytes().data.data(), v->as_bytes().data.size(), 1);
      case Value::Kind::kInt:
        if (BinaryInt(v->as_int(), type)) return;
        break;
      case Value::Kind::kUint:
        if (v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
            BinaryInt(static_cast<int64_t>(v->as_uint()), type)) {
          return;
        }
        break;
      case Value::Kind::kDouble:
        if (type == kFloat8) {
          return Binary(std::bit_cast<uint64_t>(v->as_double()), 8);
        }
        break;
      case Value::Kind::kBool:
        if (type == kBool) return Binary(v->as_bool() ? 1 : 0, 1);
        break;
      default:
        break;
    }
    pg::Param p = ToParam(*v, pos, err);
    if (!p.value) return Push(nullptr, 0, 0);
    owned_.push_back(std::move(*p.value));
    Push(owned_.back().data(), owned_.back().size(), p.binary ? 1 : 0);
  }
  // The parameters, once every one was added.
  const pg::RawParams& Raw() {
    for (auto [idx, off] : in_buf_) raw_.values[idx] = buf_.data() + off;
    in_buf_.clear();
    return raw_;
  }

 private:
  void Push(const char* p, size_t n, int format) {
    raw_.values.push_back(p);
    raw_.lengths.push_back(static_cast<int>(n));
    raw_.formats.push_back(format);
  }
  void Text(const std::string& s) { Push(s.c_str(), s.size(), 0); }
  void Binary(uint64_t v, int bytes) {
    in_buf_.emplace_back(raw_.size(), buf_.size());
    PutBigEndian(buf_, v, bytes);
    Push(nullptr, static_cast<size_t>(bytes), 1);
  }
  bool BinaryInt(int64_t n, uint32_t type) {
    switch (type) {
      case kInt8:
        Binary(static_cast<uint64_t>(n), 8);
        return true;
      case kInt4:
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        Binary(static_cast<uint32_t>(static_cast<int32_t>(n)), 4);
        return true;
      case kInt2:
        if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max()) {
          return false;
        }
        Binary(static_cast<uint16_t>(static_cast<int16_t>(n)), 2);
        return true;
      default:
        return false;
    }
  }

  pg::RawParams raw_;
  std::string buf_;                                // binary values; pointers resolved at the end
  std::vector<std::pair<size_t, size_t>> in_buf_;  // parameter index, offset in buf_
  std::deque<std::string> owned_;                  // text forms made here (stable addresses)
};

}  // namespace

namespace {

// A text in COPY's text form: backslash, newline, carriage return and tab escaped. False for a
// text with a NUL byte, which COPY would refuse in words of its own.
bool AppendCopyText(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char esc = 0;
    switch (s[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      case '\t':
        esc = 't';
        break;
      case '\0':
        return false;
      default:
        continue;
    }
    out.append(s.data() + run, i - run);
    out += '\\';
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return true;
}

template <class N>
void AppendNumber(std::string& out, N n) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Rows a piece of a batch's COPY data holds.
constexpr size_t kCopyRowsAPiece = 512;

// One value in COPY's text form, read by the server's input function of the column's type
// (`type`) as the INSERT's parameter of that value is: the same text, or for what the INSERT
// binds in binary, a text of the same value. False for a value COPY cannot carry so (bytes for
// a column other than bytea, lists, maps): its batch goes as INSERTs.
bool AppendCopyValue(std::string& out, const Value* v, uint32_t type) {
  if (v == nullptr || v->is_null()) {
    out += "\\N";
    return true;
  }
  switch (v->kind()) {
    case Value::Kind::kText:
      return AppendCopyText(out, v->as_text());
    case Value::Kind::kTyped:
      return AppendCopyText(out, v->as_typed().text);
    case Value::Kind::kRawJSON:
      return AppendCopyText(out, v->as_raw_json().text);
    case Value::Kind::kJSONNumber:
      return AppendCopyText(out, v->as_json_number().text);
    case Value::Kind::kBytes: {
      if (type != kBytea) return false;
      static constexpr char kHex[] = "0123456789abcdef";
      const std::string& b = v->as_bytes().data;
      out.reserve(out.size() + 3 + b.size() * 2);
      out += "\\\\x";
      for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return true;
    }
    case Value::Kind::kInt:
      AppendNumber(out, v->as_int());
      return true;
    case Value::Kind::kUint:
      AppendNumber(out, v->as_uint());
      return true;
    case Value::Kind::kDouble: {
      const double d = v->as_double();
      // A double column takes the value in binary: the shortest text that reads back exactly.
      if (type == kFloat8 && std::isfinite(d)) {
        AppendNumber(out, d);
        return true;
      }
      break;
    }
    case Value::Kind::kBool:
      out += v->as_bool() ? "true" : "false";
      return true;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return false;
    default:
      break;
  }
  std::optional<Error> err;
  pg::Param p = ToParam(*v, 0, err);
  if (err || p.binary) return false;
  if (!p.value) {
    out += "\\N";
    return true;
  }
  return AppendCopyText(out, *p.value);
}

}  // namespace

std::optional<Result<int64_t>> PostgresAdapter::CopyRows(const QueryContext& ctx,
                                                         std::string_view table,
                                                         const BatchValues& batch,
                                                         const InsertTarget& target, size_t per) {
  const std::vector<std::string>& columns = *batch.columns;
  // One statement is a transaction of its own: outside one the session has open, the COPY needs
  // no BEGIN and COMMIT, two round trips fewer a batch. Inside one, the batch ends it as the
  // INSERTs' would.
  std::unique_ptr<SQLTx> tx;
  if (tx_open_ || conn_->InTransaction()) {
    auto opened = OpenTx(ctx);
    if (!opened) return Fail(opened.error());
    tx = std::move(*opened);
  }
  const std::string sql = "COPY " + qualifyIdent(quoteIdentANSI, splitDottedName(table)) + " (" +
                          quoteList(quoteIdentANSI, columns) + ") FROM STDIN";
  // The rows are written a piece at a time while the server reads the piece before.
  size_t next = 0;
  bool misfit = false;
  auto fill = [&](std::string& piece) {
    const size_t stop = std::min(batch.rows, next + kCopyRowsAPiece);
    for (; next < stop; ++next) {
      const Value* const* values = batch.RowAt(next);
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) piece += '\t';
        if (!AppendCopyValue(piece, values[c], target.types[c])) {
          misfit = true;
          return pg::Conn::CopyFeed::kAbandon;
        }
      }
      piece += '\n';
    }
    return next < batch.rows ? pg::Conn::CopyFeed::kMore : pg::Conn::CopyFeed::kEnd;
  };
  auto n = conn_->CopyIn(ctx, sql, fill);
  if (!n) {
    if (ctx.Err() && !misfit) {
      return Fail(Errorf("insert into %s (rows %d-%d): %w", table, 1, std::min(per, batch.rows),
                         Masked(n.error())));
    }
    // The INSERTs run the batch again and tell its fault, or take what COPY cannot carry.
    return std::nullopt;
  }
  if (tx) {
    if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  }
  return *n > 0 ? *n : static_cast<int64_t>(batch.rows);
}

Result<int64_t> PostgresAdapter::InsertRows(const QueryContext& ctx, std::string_view table,
                                            const RowBatch& batch) {
  BatchValues values{&batch.Columns, batch.Rows.size(), {}};
  values.values.reserve(batch.Rows.size() * batch.Columns.size());
  RowReader reader(batch.Columns);
  for (const Row& row : batch.Rows) {
    const std::vector<const Value*>& read = reader.Read(row);
    values.values.insert(values.values.end(), read.begin(), read.end());
  }
  return WriteBatch(ctx, table, values);
}

Result<int64_t> PostgresAdapter::InsertCells(const QueryContext& ctx, std::string_view table,
                                             const CellBatch& batch) {
  BatchValues values{&batch.Columns, batch.Rows, {}};
  values.values.reserve(batch.Cells.size());
  for (const Value& v : batch.Cells) values.values.push_back(&v);
  return WriteBatch(ctx, table, values);
}

// The rows go in one transaction through COPY where it fits the table and every value, else as
// multi-row INSERTs, as many rows a statement as the bind limit allows. The statement of a full
// chunk is prepared once and kept for the next batches of the same table, so the server parses and
// plans it once rather than once a batch.
Result<int64_t> PostgresAdapter::WriteBatch(const QueryContext& ctx, std::string_view table,
                                            const BatchValues& batch) {
  if (!conn_) return Fail(requireDB(nullptr).error());
  const std::vector<std::string>& columns = *batch.columns;
  if (batch.rows == 0) return 0;
  if (columns.empty()) return Fail(Sprintf("insert into %s: batch declares no columns", table));
  auto target = InsertTargetOf(ctx, table, columns);
  if (!target) return Fail(target.error());
  const std::string_view overriding = target->always ? "OVERRIDING SYSTEM VALUE" : "";
  const size_t per =
      std::min(static_cast<size_t>(rowsPerInsert("postgres", columns.size())), batch.rows);
  if (use_copy_ && target->copyable) {
    if (auto copied = CopyRows(ctx, table, batch, *target, per)) return std::move(*copied);
  }
  // The statement belongs to the table's definition, the columns and the rows it takes.
  std::string key;
  if (!target->definition.empty()) {
    key = Sprintf("%s\n%s\n%s\n%s", table, target->definition, Join(columns, "\n"), overriding);
  }
  // A batch shorter than the prepared statement's (a table's last) goes unprepared and leaves it
  // for the next table's; any other batch of a new shape replaces it. The old one goes before
  // the transaction, where its failure could abort nothing.
  bool prepared = !key.empty();
  if (prepared && insert_ && insert_->key == key && insert_->rows > per) {
    prepared = false;
  } else if (prepared && insert_ && (insert_->key != key || insert_->rows != per)) {
    DropPreparedInsert(ctx, true);
  }
  auto tx = OpenTx(ctx);
  if (!tx) return Fail(tx.error());
  ChunkParams params;
  int64_t written = 0;
  for (size_t start = 0; start < batch.rows; start += per) {
    const size_t end = std::min(start + per, batch.rows);
    auto failed = [&](const Error& cause) {
      return Errorf("insert into %s (rows %d-%d): %w", table, start + 1, end, cause);
    };
    const bool full = prepared && end - start == per;
    if (full && !insert_) {
      std::string name = Sprintf("vl_bulk_insert_%d", ++insert_seq_);
      std::vector<uint32_t> types;
      types.reserve(per * columns.size());
      for (size_t r = 0; r < per; ++r)
        types.insert(types.end(), target->types.begin(), target->types.end());
      auto ok = conn_->Prepare(
          ctx, name,
          bulkInsertText(table, columns, per, quoteIdentANSI, placeholderDollar, overriding),
          types);
      if (!ok) return Fail(failed(Masked(ok.error())));
      insert_ = PreparedInsert{key, per, std::move(name)};
    }
    params.Reset((end - start) * columns.size());
    std::optional<Error> err;
    for (size_t r = start; r < end; ++r) {
      const Value* const* values = batch.RowAt(r);
      for (size_t c = 0; c < columns.size(); ++c) params.Add(values[c], target->types[c], err);
    }
    if (err) return Fail(failed(*err));
    Result<pg::Rows> r =
        full ? conn_->ExecPrepared(ctx, insert_->name, params.Raw())
             : conn_->Query(ctx,
                            bulkInsertText(table, columns, end - start, quoteIdentANSI,
                                           placeholderDollar, overriding),
                            params.Raw());
    if (!r) return Fail(failed(Masked(r.error())));
    written += r->affected > 0 ? r->affected : static_cast<int64_t>(end - start);
  }
  if (auto ok = (*tx)->Commit(); !ok) return Fail(ok.error());
  return written;
}

Result<void> PostgresAdapter::CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                           bool ifNotExists) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  auto own = WithOwnSequences(ctx, spec);
  if (!own) return Fail(own.error());
  return createSQLObject(ctx, *this, "postgres", ifNotExists, quoteIdentANSI, *own);
}

Result<void> PostgresAdapter::DropObject(const QueryContext& ctx, std::string_view table,
                                         bool ifExists) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return dropSQLObject(ctx, *this, "postgres", table, ifExists, quoteIdentANSI);
}

Result<void> PostgresAdapter::TruncateObject(const QueryContext& ctx, std::string_view table) {
  if (auto ok = requireDB(DB()); !ok) return ok;
  return truncateSQLObject(ctx, *this, "postgres", table, quoteIdentANSI);
}

}  // namespace vl::dbclient::adapter
