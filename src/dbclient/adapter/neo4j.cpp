#include "dbclient/adapter/neo4j.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "base/format.h"
#include "base/http/curl_url.h"
#include "base/strings.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kClientClosed = "client is closed";
constexpr int kSampleSize = 100;
constexpr int kPreviewDefault = 100;
constexpr int kPreviewMax = 1000;

constexpr std::string_view kDatabasesText = "SHOW DATABASES YIELD name RETURN name ORDER BY name";
constexpr std::string_view kLabelsText = "CALL db.labels() YIELD label RETURN label ORDER BY label";
constexpr std::string_view kRelTypesText =
    "CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY "
    "relationshipType";
constexpr std::string_view kNodePropsText = "CALL db.schema.nodeTypeProperties()";
constexpr std::string_view kRelPropsText = "CALL db.schema.relTypeProperties()";
constexpr std::string_view kIndexesText = "SHOW INDEXES";

Value textList(const std::vector<std::string>& v) { return Value(ValueList(v.begin(), v.end())); }

// The result-column form of a node or relationship.
Value nodeValue(const BoltNode& n) {
  return Value(ValueMap{{"id", n.elementId}, {"labels", textList(n.labels)}, {"props", n.props}});
}
Value relValue(const BoltRelationship& r) {
  return Value(ValueMap{{"id", r.elementId},
                        {"type", r.type},
                        {"startId", r.startElementId},
                        {"endId", r.endElementId},
                        {"props", r.props}});
}

const Value* field(const Row& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::string> quoteCypherIdent(std::string_view name) {
  if (auto ok = checkQuotableIdent(name); !ok) return Fail(ok.error());
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

Result<neo4jTarget> neo4jParseTarget(std::string_view target) {
  neo4jTarget t;
  if (target.size() > 3 && target.starts_with("[:") && target.ends_with("]")) {
    t.relationship = true;
    t.name = std::string(target.substr(2, target.size() - 3));
  } else {
    t.name = std::string(target);
  }
  auto quoted = quoteCypherIdent(t.name);
  if (!quoted) return Fail(quoted.error());
  if (t.relationship) {
    t.pattern = "()-[r:" + *quoted + "]->()";
    t.variable = "r";
  } else {
    t.pattern = "(n:" + *quoted + ")";
    t.variable = "n";
  }
  return t;
}

std::vector<std::string> neo4jStringList(const Value& v) {
  if (v.is_null()) return {};
  std::vector<std::string> out;
  if (v.kind() == Value::Kind::kList) {
    for (const auto& e : v.as_list()) out.push_back(safeTypeString(e));
    return out;
  }
  return {safeTypeString(v)};
}

std::string neo4jTrimRelType(const Value& v) {
  std::string s = safeTypeString(v);
  if (s.starts_with(':')) s.erase(0, 1);
  while (!s.empty() && s.front() == '`') s.erase(0, 1);
  while (!s.empty() && s.back() == '`') s.pop_back();
  return s;
}

std::vector<Column> neo4jColumnsFromTypeProperties(const std::vector<Row>& rows,
                                                   const neo4jTarget& target) {
  std::vector<Column> out;
  for (const auto& row : rows) {
    if (target.relationship) {
      const Value* rt = field(row, "relType");
      if (!rt || neo4jTrimRelType(*rt) != target.name) continue;
    } else {
      const Value* labels = field(row, "nodeLabels");
      auto list = labels ? neo4jStringList(*labels) : std::vector<std::string>{};
      if (std::find(list.begin(), list.end(), target.name) == list.end()) continue;
    }
    const Value* pn = field(row, "propertyName");
    std::string name = pn ? safeTypeString(*pn) : "";
    if (name.empty()) continue;
    std::string type;
    if (const Value* types = field(row, "propertyTypes")) {
      for (const auto& t : neo4jStringList(*types)) {
        if (t.empty()) continue;
        if (type.empty()) {
          type = t;
        } else if (t != type) {
          type = "mixed";
        }
      }
    }
    Column c;
    c.Name = std::move(name);
    c.Type = type.empty() ? "unknown" : type;
    const Value* mandatory = field(row, "mandatory");
    c.Nullable = !(mandatory && mandatory->kind() == Value::Kind::kBool && mandatory->as_bool());
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Column& a, const Column& b) { return a.Name < b.Name; });
  return out;
}

std::string neo4jValueTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return "Long";
    case Value::Kind::kDouble:
      return "Float";
    case Value::Kind::kBool:
      return "Boolean";
    case Value::Kind::kText:
      return "String";
    case Value::Kind::kBytes:
      return "ByteArray";
    case Value::Kind::kList:
      return "List";
    case Value::Kind::kMap:
      return "Map";
    case Value::Kind::kTime:
      return "DateTime";
    case Value::Kind::kTyped:
      return v.as_typed().type;
    case Value::Kind::kDuration:
      return "Duration";
    case Value::Kind::kRawJSON:
      return "RawJSON";
    case Value::Kind::kJSONNumber:
      return "Number";
  }
  return "Unknown";
}

std::vector<Index> neo4jIndexesFromRows(const std::vector<Row>& rows, std::string_view name) {
  std::vector<Index> out;
  for (const auto& row : rows) {
    const Value* lt = field(row, "labelsOrTypes");
    auto on = lt ? neo4jStringList(*lt) : std::vector<std::string>{};
    if (std::find(on.begin(), on.end(), name) == on.end()) continue;
    const Value* n = field(row, "name");
    Index ix;
    ix.Name = n ? safeTypeString(*n) : "";
    if (ix.Name.empty()) continue;
    const Value* uniq = field(row, "uniqueness");
    const Value* owner = field(row, "owningConstraint");
    ix.Unique = (uniq && EqualFoldASCII(safeTypeString(*uniq), "UNIQUE")) ||
                (owner && !owner->is_null() && !safeTypeString(*owner).empty());
    if (const Value* props = field(row, "properties")) ix.Columns = neo4jStringList(*props);
    out.push_back(std::move(ix));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return out;
}

Neo4jAdapter::~Neo4jAdapter() {
  if (driver_) driver_->Close();
}

Result<void> Neo4jAdapter::Connect(const QueryContext&, std::string_view conn) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string text(TrimSpace(conn));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Error::WithCause(Sprintf("invalid neo4j dsn: %s", curl_url_strerror(rc)),
                                 Error(curl_url_strerror(rc))));
  }
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  if (scheme == "neo4j") scheme = "bolt";  // one server, directly: no routing table
  std::string host = http::curlurl::Part(u.get(), CURLUPART_HOST);
  std::string port = http::curlurl::Part(u.get(), CURLUPART_PORT);
  char* rawUser = nullptr;
  const bool hasUser =
      curl_url_get(u.get(), CURLUPART_USER, &rawUser, CURLU_URLDECODE) == CURLUE_OK;
  std::string user = rawUser ? rawUser : "";
  curl_free(rawUser);
  std::string password = http::curlurl::Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!hasUser && password.empty()) user = "neo4j";
  std::string address = Sprintf("%s://%s", scheme, port.empty() ? host : host + ":" + port);
  auto d = BoltDriver::New(address, std::move(user), std::move(password));
  if (!d) return Fail(d.error());
  if (driver_) driver_->Close();
  driver_ = std::move(*d);
  closed_ = false;
  return Ok();
}

Result<void> Neo4jAdapter::Close() {
  if (!driver_) return Ok();
  driver_->Close();
  closed_ = true;
  return Ok();
}

Result<BoltDriver*> Neo4jAdapter::driver() {
  if (!driver_) return Fail(std::string(kNotConnected));
  if (closed_) return Fail(std::string(kClientClosed));
  return driver_.get();
}

Result<void> Neo4jAdapter::Ping(const QueryContext& ctx) {
  auto d = driver();
  if (!d) return Fail(d.error());
  return (*d)->VerifyConnectivity(ctx);
}

Result<QueryResult> Neo4jAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  auto d = driver();
  if (!d) return Fail(d.error());
  auto start = std::chrono::steady_clock::now();
  auto cur = (*d)->Run(ctx, query);
  if (!cur) return Fail(cur.error());
  BoltCursor& c = **cur;
  const int limit = RowLimit(ctx);
  QueryResult res;
  bool any = false;
  while (static_cast<int>(res.Rows.size()) < limit &&
         c.Next(ctx, limit - static_cast<int64_t>(res.Rows.size()) + 1)) {
    any = true;
    Row row;
    const auto& rec = c.Record();
    for (size_t i = 0; i < c.Keys().size() && i < rec.size(); ++i) {
      if (auto n = BoltAsNode(rec[i], c.Major())) {
        row.insert_or_assign(c.Keys()[i], nodeValue(*n));
      } else if (auto r = BoltAsRelationship(rec[i], c.Major())) {
        row.insert_or_assign(c.Keys()[i], relValue(*r));
      } else {
        row.insert_or_assign(c.Keys()[i], BoltValue(rec[i], c.Major()));
      }
    }
    res.Rows.push_back(std::move(row));
  }
  // Past the limit the rest is discarded, so a writing statement still runs to its end.
  if (!c.Err() && static_cast<int>(res.Rows.size()) >= limit && c.Next(ctx, 1)) {
    res.Truncated = true;
    c.Consume(ctx);
  }
  if (c.Err()) return Fail(*c.Err());
  if (any) res.Columns = c.Keys();
  res.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return res;
}

Result<std::vector<Neo4jAdapter::entityRow>> Neo4jAdapter::runRows(const QueryContext& ctx,
                                                                   std::string_view query,
                                                                   const ValueMap& params) {
  auto d = driver();
  if (!d) return Fail(d.error());
  auto cur = (*d)->Run(ctx, query, params);
  if (!cur) return Fail(cur.error());
  BoltCursor& c = **cur;
  const int limit = RowLimit(ctx);
  std::vector<entityRow> out;
  while (!(limit > 0 && static_cast<int>(out.size()) >= limit) &&
         c.Next(ctx, limit - static_cast<int64_t>(out.size()))) {
    entityRow er;
    const auto& rec = c.Record();
    for (size_t i = 0; i < c.Keys().size() && i < rec.size(); ++i) {
      const std::string& key = c.Keys()[i];
      er.row.insert_or_assign(key, BoltValue(rec[i], c.Major()));
      if (auto n = BoltAsNode(rec[i], c.Major())) er.nodes.insert_or_assign(key, std::move(*n));
      if (auto r = BoltAsRelationship(rec[i], c.Major())) {
        er.rels.insert_or_assign(key, std::move(*r));
      }
    }
    out.push_back(std::move(er));
  }
  c.Consume(ctx);
  if (c.Err()) return Fail(*c.Err());
  return out;
}

Result<std::vector<std::string>> Neo4jAdapter::Databases(const QueryContext& ctx) {
  auto r = Execute(ctx, kDatabasesText);
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->Rows) {
    if (const Value* v = field(row, "name"); v && v->kind() == Value::Kind::kText) {
      out.push_back(v->as_text());
    }
  }
  return out;
}

Result<std::vector<std::string>> Neo4jAdapter::Tables(const QueryContext& ctx) {
  auto r = Execute(ctx, kLabelsText);
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->Rows) {
    if (const Value* v = field(row, "label"); v && v->kind() == Value::Kind::kText) {
      out.push_back(v->as_text());
    }
  }
  return out;
}

Result<std::vector<Column>> Neo4jAdapter::Columns(const QueryContext& ctx,
                                                  std::string_view target) {
  auto t = neo4jParseTarget(target);
  if (!t) return Fail(t.error());
  if (auto rows = runRows(ctx, t->relationship ? kRelPropsText : kNodePropsText)) {
    std::vector<Row> plain;
    for (auto& r : *rows) plain.push_back(std::move(r.row));
    auto cols = neo4jColumnsFromTypeProperties(plain, *t);
    if (!cols.empty()) return cols;
  }
  // The procedures are missing, refused, or know nothing of the target: sample instead.
  auto sample = runRows(
      ctx, Sprintf("MATCH %s RETURN %s AS entity LIMIT %d", t->pattern, t->variable, kSampleSize));
  if (!sample) return Fail(sample.error());
  docSampler s;
  for (const auto& er : *sample) {
    const ValueMap* props = nullptr;
    if (auto n = er.nodes.find("entity"); n != er.nodes.end()) {
      props = &n->second.props;
    } else if (auto r = er.rels.find("entity"); r != er.rels.end()) {
      props = &r->second.props;
    } else if (const Value* v = field(er.row, "entity"); v && v->kind() == Value::Kind::kMap) {
      props = &v->as_map();
    }
    if (!props) continue;
    s.NextDocument();
    for (const auto& [k, v] : *props) s.Observe(k, neo4jValueTypeName(v));
  }
  return s.Columns();
}

Result<std::vector<Index>> Neo4jAdapter::Indexes(const QueryContext& ctx, std::string_view target) {
  auto t = neo4jParseTarget(target);
  if (!t) return Fail(t.error());
  auto rows = runRows(ctx, kIndexesText);
  if (!rows) return Fail(rows.error());
  std::vector<Row> plain;
  for (auto& r : *rows) plain.push_back(std::move(r.row));
  return neo4jIndexesFromRows(plain, t->name);
}

Result<std::vector<Object>> Neo4jAdapter::Objects(const QueryContext& ctx) {
  auto labels = runRows(ctx, kLabelsText);
  if (!labels) return Fail(labels.error());
  std::vector<Object> out;
  for (const auto& er : *labels) {
    const Value* v = field(er.row, "label");
    std::string name = v ? safeTypeString(*v) : "";
    if (!name.empty()) out.push_back(Object{name, std::string(kind::kOther), -1, ""});
  }
  // Without the relationship types the labels alone still answer.
  if (auto types = runRows(ctx, kRelTypesText)) {
    for (const auto& er : *types) {
      const Value* v = field(er.row, "relationshipType");
      std::string name = v ? safeTypeString(*v) : "";
      if (!name.empty())
        out.push_back(Object{"[:" + name + "]", std::string(kind::kOther), -1, ""});
    }
  }
  return out;
}

Result<int64_t> Neo4jAdapter::RowCount(const QueryContext& ctx, std::string_view target) {
  auto t = neo4jParseTarget(target);
  if (!t) return Fail(t.error());
  auto rows = runRows(ctx, Sprintf("MATCH %s RETURN count(%s) AS count", t->pattern, t->variable));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Sprintf("no count returned for %q", target));
  const Value* v = field(rows->front().row, "count");
  Value count = v ? *v : Value();
  if (count.kind() == Value::Kind::kInt) return count.as_int();
  if (count.kind() == Value::Kind::kDouble)
    return static_cast<int64_t>(std::trunc(count.as_double()));
  return Fail(Sprintf("unexpected count type %s", neo4jValueTypeName(count)));
}

Result<QueryResult> Neo4jAdapter::Preview(const QueryContext& ctx, std::string_view target,
                                          int limit) {
  auto t = neo4jParseTarget(target);
  if (!t) return Fail(t.error());
  if (limit <= 0) limit = kPreviewDefault;
  if (limit > kPreviewMax) limit = kPreviewMax;
  if (kRowCap > 0 && kRowCap < limit) limit = kRowCap;
  auto start = std::chrono::steady_clock::now();
  auto rows =
      runRows(ctx, Sprintf("MATCH %s RETURN %s AS entity LIMIT $limit", t->pattern, t->variable),
              ValueMap{{"limit", int64_t{limit}}});
  if (!rows) return Fail(rows.error());
  QueryResult res;
  std::set<std::string> props;
  for (const auto& er : *rows) {
    if (static_cast<int>(res.Rows.size()) >= limit) break;
    Row row;
    const ValueMap* entity = nullptr;
    if (auto n = er.nodes.find("entity"); n != er.nodes.end()) {
      row["_elementId"] = n->second.elementId;
      row["_labels"] = textList(n->second.labels);
      entity = &n->second.props;
    } else if (auto r = er.rels.find("entity"); r != er.rels.end()) {
      row["_elementId"] = r->second.elementId;
      row["_type"] = r->second.type;
      row["_startId"] = r->second.startElementId;
      row["_endId"] = r->second.endElementId;
      entity = &r->second.props;
    } else if (const Value* v = field(er.row, "entity"); v && v->kind() == Value::Kind::kMap) {
      entity = &v->as_map();
    }
    if (entity) {
      for (const auto& [k, v] : *entity) {
        std::string col = k.starts_with('_') ? "prop." + k : k;
        props.insert(col);
        row.insert_or_assign(col, v);
      }
    }
    res.Rows.push_back(std::move(row));
  }
  std::vector<std::string> cols =
      t->relationship ? std::vector<std::string>{"_elementId", "_type", "_startId", "_endId"}
                      : std::vector<std::string>{"_elementId", "_labels"};
  cols.insert(cols.end(), props.begin(), props.end());
  res.Columns = DedupeColumns(cols);
  res.Message = Sprintf("%d entities (limit %d)", res.Rows.size(), limit);
  res.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return res;
}

namespace {

CatalogEntry Neo4jCatalogEntry() {
  CatalogEntry e;
  e.Name = "neo4j";
  e.Label = "Neo4j";
  e.Schemes = {"neo4j", "bolt"};
  e.Example = "neo4j://neo4j:password@localhost:7687";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "7687", false},
              {"user", "User", "text", "neo4j", false},
              {"password", "Password", "password", "", false}};
  return e;
}

}  // namespace

extern const bool kNeo4jRegistered;
const bool kNeo4jRegistered = Register("neo4j", [] { return std::make_unique<Neo4jAdapter>(); }) &&
                              RegisterCatalog(Neo4jCatalogEntry());

}  // namespace vl::dbclient::adapter
