/*
 * Turns adapter calls into SurrealQL sent over one SurrealRPC connection and reshapes the answers
 * into rows, names and definition text. Connect splits the DSN into an endpoint, credentials and
 * namespace, and stores it so that Execute can dial again when the socket has died. The other
 * queries go through Execute, which flattens the per-statement answers into one row set under the
 * context's row limit. Metadata methods send INFO FOR, take a map out of the first row and parse
 * the definitions in it. Static initialization registers the engine.
 */
#include "dbclient/adapter/surreal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "base/format.h"
#include "base/http/curl_url.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kClientClosed = "client is closed";
constexpr int kSampleSize = 100;
constexpr int kPreviewDefault = 100;

// Position of `word` in `s` ignoring letter case, from `from`; npos when absent.
size_t findFold(std::string_view s, std::string_view word, size_t from = 0) {
  if (word.size() > s.size()) return std::string_view::npos;
  for (size_t i = from; i + word.size() <= s.size(); ++i) {
    if (EqualFoldASCII(s.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

// The keys of the map `key` of the first row, or nothing when there is no such map.
const ValueMap* firstRowMap(const std::vector<Row>& rows, std::string_view key) {
  if (rows.empty()) return nullptr;
  auto it = rows.front().find(key);
  if (it == rows.front().end() || it->second.kind() != Value::Kind::kMap) return nullptr;
  // The pointer aims into rows, so the caller has to keep them alive and unchanged while it uses
  // the map.
  return &it->second.as_map();
}

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "none";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "int";
    case Value::Kind::kDouble:
      return "float";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kBytes:
      return "bytes";
    case Value::Kind::kTime:
      return "datetime";
    case Value::Kind::kDuration:
      return "duration";
    case Value::Kind::kRawJSON:
      return "json";
    case Value::Kind::kJSONNumber:
      return "number";
    case Value::Kind::kTyped:
      return v.as_typed().type;
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
      return "object";
  }
  return "unknown";
}

}  // namespace

Value surrealValue(const json::Value& v) { return ValueFromJSON(v); }

// Cuts out the text between TYPE and the first clause after it. DEFINE FIELD age ON person TYPE
// option<int> PERMISSIONS FULL leaves option<int> PERMISSIONS FULL, the cut falls at 11, and the
// result is option<int> with optional set. Keywords match in any letter case; the returned type
// keeps its own.
surrealFieldTypeInfo surrealFieldType(std::string_view definition) {
  size_t at = findFold(definition, " TYPE ");
  if (at == std::string_view::npos) return {"any", true};
  std::string_view rest = TrimSpace(definition.substr(at + 6));
  size_t cut = rest.size();
  for (std::string_view stop :
       {" VALUE ", " ASSERT ", " DEFAULT ", " PERMISSIONS ", " READONLY", " COMMENT "}) {
    // An absent clause gives npos, the largest size_t, so min ignores it and the earliest clause
    // present decides the cut.
    cut = std::min(cut, findFold(rest, stop));
  }
  surrealFieldTypeInfo info;
  info.type = std::string(TrimSpace(rest.substr(0, cut)));
  std::string lower = ToLower(info.type);
  info.optional = lower.starts_with("option<");
  // The newer spelling of an optional type is a union with none.
  for (const auto& alt : Split(lower, "|")) {
    if (TrimSpace(alt) == "none") info.optional = true;
  }
  return info;
}

Result<std::string> quoteSurrealIdent(std::string_view name) {
  if (auto ok = checkQuotableIdent(name); !ok) return Fail(ok.error());
  std::string out = "`";
  for (char c : name) {
    // The backslash is the escape character between the backticks. Left single at the end of a
    // name, it would escape the closing backtick and the identifier would run on into the
    // statement.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '`') {
      out += "\\`";
    } else {
      out += c;
    }
  }
  out += '`';
  return out;
}

std::string surrealValueType(const Value& v) { return kindName(v); }

// Takes the text between the column keyword and the first option after it. DEFINE INDEX i ON t
// FIELDS a, b UNIQUE leaves a, b UNIQUE, the cut at 4 keeps a, b, and the split gives two columns.
// Without either keyword the list is empty.
std::vector<std::string> surrealIndexColumns(std::string_view definition) {
  size_t at = findFold(definition, " FIELDS ");
  size_t skip = 8;
  if (at == std::string_view::npos) {
    at = findFold(definition, " COLUMNS ");
    skip = 9;
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = definition.substr(at + skip);
  size_t cut = rest.size();
  for (std::string_view stop :
       {" UNIQUE", " SEARCH", " MTREE", " HNSW", " COMMENT", " CONCURRENTLY"}) {
    // An option counts only as a whole word, so the search moves on past longer names that start
    // with one. In a, unique_id the match at 2 is followed by an underscore and does not cut the
    // list.
    for (size_t pos = findFold(rest, stop); pos != std::string_view::npos;
         pos = findFold(rest, stop, pos + 1)) {
      size_t end = pos + stop.size();
      if (end == rest.size() || rest[end] == ' ' || rest[end] == ';') {
        cut = std::min(cut, pos);
        break;
      }
    }
  }
  std::string_view list = TrimSpace(rest.substr(0, cut));
  if (list.ends_with(';')) list.remove_suffix(1);
  std::vector<std::string> out;
  for (const auto& piece : Split(list, ",")) {
    std::string_view p = TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

SurrealDBAdapter::~SurrealDBAdapter() {
  if (db_) db_->Close();
}

// Builds the new connection completely, signing in before the namespace is chosen, and only then
// replaces the old one. A failure at any step leaves db_, dsn_ and closed_ as they were. Execute
// also comes through here, with the stored DSN, to dial again.
Result<void> SurrealDBAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string text(TrimSpace(conn));
  // The flag lets libcurl parse schemes it has no handler for, which can include ws and wss
  // depending on how the library was built.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Error::WithCause(Sprintf("invalid surrealdb dsn: %s", curl_url_strerror(rc)),
                                 Error(curl_url_strerror(rc))));
  }
  std::string scheme = http::curlurl::Part(u.get(), CURLUPART_SCHEME);
  std::string host = http::curlurl::Part(u.get(), CURLUPART_HOST);
  std::string port = http::curlurl::Part(u.get(), CURLUPART_PORT);
  std::string path = http::curlurl::Part(u.get(), CURLUPART_PATH);
  if (path == "/") path.clear();
  http::Values q = http::ParseQuery(http::curlurl::Part(u.get(), CURLUPART_QUERY));
  std::string ns = q.Get("ns"), dbName = q.Get("db"), user = q.Get("user"), pass = q.Get("pass");
  // The endpoint carries no query string, so the password never travels in the URL.
  std::string endpoint =
      Sprintf("%s://%s%s", scheme, port.empty() ? host : host + ":" + port, path);
  auto rpc = SurrealRPC::Open(endpoint, opt_);
  if (!rpc) return Fail(rpc.error());
  // Sign-in is sent only when both user and password are given, and likewise a namespace is
  // selected only together with a database.
  if (!user.empty() && !pass.empty()) {
    json::Object creds{{"user", user}, {"pass", pass}};
    if (auto r = (*rpc)->Call(ctx, "signin", json::Array{creds}); !r) {
      (*rpc)->Close();
      return Fail(r.error());
    }
  }
  if (!ns.empty() && !dbName.empty()) {
    if (auto r = (*rpc)->Call(ctx, "use", json::Array{json::Value(ns), json::Value(dbName)}); !r) {
      (*rpc)->Close();
      return Fail(r.error());
    }
  }
  if (db_) db_->Close();
  db_ = std::move(*rpc);
  dsn_ = text;
  closed_ = false;
  return Ok();
}

Result<void> SurrealDBAdapter::Close() {
  if (db_ && !closed_) db_->Close();
  // Set only when there was a connection, so Execute on an adapter that never connected reports
  // kNotConnected and not the closed error.
  if (db_) closed_ = true;
  return Ok();
}

Result<void> SurrealDBAdapter::Ping(const QueryContext& ctx) {
  auto r = Execute(ctx, "RETURN 1");
  if (!r) return Fail(r.error());
  return Ok();
}

// The answer is an array with one entry per statement, and the results are joined into one row
// set. An object becomes a row, an array a row per element, null adds nothing, and another value
// becomes a row with the single column result, so RETURN 1 gives one row holding 1.
Result<QueryResult> SurrealDBAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  if (!db_) return Fail(std::string(kNotConnected));
  if (closed_) return Fail(std::string(kClientClosed));
  // A socket the server closed while it lay idle is dialled again, signed in and pointed at its
  // namespace and database again, before the statement goes out; a statement already sent is
  // never sent again.
  if (!db_->Alive()) {
    if (auto ok = Connect(ctx, dsn_); !ok) return Fail(ok.error());
  }
  // The clock starts after a possible redial, so Timing leaves out the time spent connecting.
  auto start = std::chrono::steady_clock::now();
  auto answer = db_->Call(ctx, "query", json::Array{json::Value(query)});
  if (!answer) return Fail(answer.error());
  if (!answer->is_array()) return Fail("unexpected surrealdb response format");
  const int limit = RowLimit(ctx);
  QueryResult res;
  std::set<std::string, std::less<>> seen;
  auto add = [&](Row row) {
    // The limit is tested before the row is stored, so Truncated means a row was really left out:
    // with a limit of 2 the third row sets it, exactly two rows do not. Zero or less means no
    // limit.
    if (limit > 0 && static_cast<int>(res.Rows.size()) >= limit) {
      res.Truncated = true;
      return false;
    }
    for (const auto& [k, v] : row) {
      // Rows can differ in their keys, so the column list grows by each new key in order of first
      // appearance.
      if (seen.insert(k).second) res.Columns.push_back(k);
    }
    res.Rows.push_back(std::move(row));
    return true;
  };
  bool full = false;
  for (const auto& stmt : answer->as_array()) {
    Value status, result;
    if (stmt.is_object()) {
      const auto& o = stmt.as_object();
      if (auto it = o.find("status"); it != o.end()) status = surrealValue(it->value());
      if (auto it = o.find("result"); it != o.end()) result = surrealValue(it->value());
    }
    // An entry that is no object or has no text status counts as failed too. Failing here discards
    // the rows gathered from earlier statements.
    if (status.kind() != Value::Kind::kText || status.as_text() != "OK") {
      return Fail(Sprintf("surrealdb query failed: %s", safeTypeString(result)));
    }
    if (full) break;
    if (result.is_null()) continue;
    if (result.kind() == Value::Kind::kMap) {
      full = !add(Row(result.as_map()));
    } else if (result.kind() == Value::Kind::kList) {
      for (const auto& e : result.as_list()) {
        bool ok = e.kind() == Value::Kind::kMap ? add(Row(e.as_map())) : add(Row{{"result", e}});
        if (!ok) {
          full = true;
          break;
        }
      }
    } else {
      full = !add(Row{{"result", result}});
    }
  }
  res.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return res;
}

Result<std::vector<std::string>> SurrealDBAdapter::Databases(const QueryContext& ctx) {
  auto r = Execute(ctx, "INFO FOR NS");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  if (const ValueMap* dbs = firstRowMap(r->Rows, "databases")) {
    for (const auto& [k, v] : *dbs) out.push_back(k);
  }
  return out;
}

Result<std::vector<std::string>> SurrealDBAdapter::Tables(const QueryContext& ctx) {
  auto r = Execute(ctx, "INFO FOR DB");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  if (const ValueMap* tables = firstRowMap(r->Rows, "tables")) {
    for (const auto& [k, v] : *tables) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<Object>> SurrealDBAdapter::Objects(const QueryContext& ctx) {
  auto names = Tables(ctx);
  if (!names) return Fail(names.error());
  std::vector<Object> out;
  for (auto& n : *names) out.push_back(Object{std::move(n), std::string(kind::kTable), -1, ""});
  return out;
}

Result<std::vector<Row>> SurrealDBAdapter::infoForTable(const QueryContext& ctx,
                                                        std::string_view table) {
  auto quoted = quoteSurrealIdent(table);
  if (!quoted) return Fail(quoted.error());
  auto r = Execute(ctx, "INFO FOR TABLE " + *quoted);
  if (!r) return Fail(r.error());
  return std::move(r->Rows);
}

// Declared fields come first, with types read from their definitions. A table that declares none
// is described by the kinds of the values in a sample of its rows.
Result<std::vector<Column>> SurrealDBAdapter::Columns(const QueryContext& ctx,
                                                      std::string_view table) {
  auto info = infoForTable(ctx, table);
  if (!info) return Fail(info.error());
  if (const ValueMap* fields = firstRowMap(*info, "fields"); fields && !fields->empty()) {
    std::vector<Column> out;
    for (const auto& [name, def] : *fields) {  // the map keeps byte order of names
      auto ft = surrealFieldType(safeTypeString(def));
      Column c;
      c.Name = name;
      c.Type = ft.type;
      c.Nullable = ft.optional;
      c.PrimaryKey = name == "id";
      out.push_back(std::move(c));
    }
    return out;
  }
  auto quoted = quoteSurrealIdent(table);
  if (!quoted) return Fail(quoted.error());
  auto sample = Execute(ctx, Sprintf("SELECT * FROM %s LIMIT %d", *quoted, kSampleSize));
  if (!sample) return Fail(sample.error());
  if (sample->Rows.empty()) return Fail(noSuchObject(table));
  docSampler s;
  for (const auto& row : sample->Rows) {
    s.NextDocument();
    for (const auto& [k, v] : row) s.Observe(k, surrealValueType(v));
  }
  auto cols = s.Columns();
  for (auto& c : cols) c.PrimaryKey = c.Name == "id";
  return cols;
}

Result<std::vector<Index>> SurrealDBAdapter::Indexes(const QueryContext& ctx,
                                                     std::string_view table) {
  auto info = infoForTable(ctx, table);
  if (!info) return Fail(info.error());
  std::vector<Index> out;
  if (const ValueMap* indexes = firstRowMap(*info, "indexes")) {
    for (const auto& [name, def] : *indexes) {
      std::string text = safeTypeString(def);
      Index ix;
      ix.Name = name;
      ix.Columns = surrealIndexColumns(text);
      ix.Unique = findFold(text, " UNIQUE") != std::string_view::npos;
      out.push_back(std::move(ix));
    }
  }
  return out;
}

// GROUP ALL folds the whole table into one row holding the count; no row at all is taken as zero.
Result<int64_t> SurrealDBAdapter::RowCount(const QueryContext& ctx, std::string_view table) {
  auto quoted = quoteSurrealIdent(table);
  if (!quoted) return Fail(quoted.error());
  auto r = Execute(ctx, "SELECT count() AS count FROM " + *quoted + " GROUP ALL");
  if (!r) return Fail(r.error());
  if (r->Rows.empty()) return 0;
  auto it = r->Rows.front().find("count");
  Value v = it == r->Rows.front().end() ? Value() : it->second;
  // The count may be decoded as one of three numeric kinds. A double is cut toward zero, so 3.9
  // would give 3.
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::kDouble:
      return static_cast<int64_t>(std::trunc(v.as_double()));
    default:
      return Fail(Sprintf("unexpected count type %s", kindName(v)));
  }
}

Result<QueryResult> SurrealDBAdapter::Preview(const QueryContext& ctx, std::string_view table,
                                              int limit) {
  auto quoted = quoteSurrealIdent(table);
  if (!quoted) return Fail(quoted.error());
  // Zero or less selects the default of 100, which then passes the same kRowCap bound as a
  // caller's number.
  if (limit <= 0) limit = kPreviewDefault;
  if (kRowCap > 0 && kRowCap < limit) limit = kRowCap;
  return Execute(ctx, Sprintf("SELECT * FROM %s LIMIT %d", *quoted, limit));
}

// Joins the table's definition with those of its fields, indexes and events, in that order. A
// semicolon and line break go before each added piece, which is why the final semicolon is
// appended at the return.
Result<std::string> SurrealDBAdapter::DDL(const QueryContext& ctx, std::string_view table) {
  auto db = Execute(ctx, "INFO FOR DB");
  if (!db) return Fail(db.error());
  const ValueMap* tables = firstRowMap(db->Rows, "tables");
  auto def = tables ? tables->find(table) : ValueMap::const_iterator();
  if (!tables || def == tables->end()) return Fail(noSuchObject(table));
  std::string out(TrimSpace(safeTypeString(def->second)));
  auto info = infoForTable(ctx, table);
  // When the table's details cannot be read, its own definition is returned alone instead of an
  // error.
  if (!info) return out + ";";
  for (std::string_view section : {"fields", "indexes", "events"}) {
    if (const ValueMap* m = firstRowMap(*info, section)) {
      for (const auto& [name, text] : *m) {
        out += ";\n";
        out += TrimSpace(safeTypeString(text));
      }
    }
  }
  return out + ";";
}

namespace {

CatalogEntry SurrealCatalogEntry() {
  CatalogEntry e;
  e.Name = "surrealdb";
  e.Label = "SurrealDB";
  e.Schemes = {"ws", "wss"};
  e.Example = "ws://localhost:8000/rpc?ns=test&db=test&user=root&pass=secret";
  e.Hint = "ns, db, user and pass are read from the query string.";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "8000", false}};
  return e;
}

}  // namespace

// A namespace-scope const has internal linkage by default; this declaration makes it external, so
// another translation unit can refer to it.
extern const bool kSurrealRegistered;
// Runs during static initialization; the catalog entry is added only after Register has returned
// true.
const bool kSurrealRegistered =
    Register("surrealdb", [] { return std::make_unique<SurrealDBAdapter>(); }) &&
    RegisterCatalog(SurrealCatalogEntry());

}  // namespace vl::dbclient::adapter
