#include "dbclient/adapter/dynamo.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "dbclient/adapter/dsn.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/rest.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {
namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";
constexpr std::string_view kContentType = "application/x-amz-json-1.0";
constexpr int kMaxTableNames = 1000;
constexpr int kColumnSample = 50;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error urlError(std::string_view dsn, std::string_view why) {
  return Error(Sprintf("parse %q: %s", RedactDSN(dsn), why));
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const json::Object* objectAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}
const json::Array* arrayAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().as_array() : nullptr;
}
std::optional<std::string> textAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}
int64_t intAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return 0;
}

// The attribute names of a key schema, in key order, nameless elements skipped.
std::vector<std::string> keyNames(const json::Object& holder) {
  std::vector<std::string> out;
  if (const json::Array* ks = arrayAt(holder, "KeySchema")) {
    for (const auto& e : *ks) {
      if (!e.is_object()) continue;
      if (auto n = textAt(e.as_object(), "AttributeName"); n && !n->empty()) out.push_back(*n);
    }
  }
  return out;
}

// One item as a row, with its attribute names appended to `columns` when first met.
Row itemRow(const json::Object& item, std::vector<std::string>& columns,
            std::set<std::string, std::less<>>& seen) {
  Row row;
  for (const auto& kv : item) {
    std::string name(kv.key());
    if (seen.insert(name).second) columns.push_back(name);
    row[name] = dynamoAttrValue(kv.value());
  }
  return row;
}

std::unique_ptr<Adapter> MakeDynamoDB() { return std::make_unique<DynamoDBAdapter>(); }

CatalogEntry DynamoDBCatalogEntry() {
  CatalogEntry e;
  e.Name = "dynamodb";
  e.Label = "DynamoDB";
  e.Schemes = {"dynamodb"};
  e.Example = "dynamodb://us-east-1";
  e.Hint = "Credentials come from the standard AWS chain (env, profile, IAM role).";
  e.Fields = {{"region", "Region", "text", "us-east-1", true}};
  return e;
}

}  // namespace

extern const bool kDynamoDBRegistered;
const bool kDynamoDBRegistered =
    Register("dynamodb", MakeDynamoDB) && RegisterCatalog(DynamoDBCatalogEntry());

Result<std::string> cloudDSNHost(std::string_view dsn) {
  for (unsigned char c : dsn) {
    if (c < 0x20 || c == 0x7f)
      return Fail(urlError(dsn, "net/url: invalid control character in URL"));
  }
  std::string_view rest = dsn.substr(0, dsn.find('#'));
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isLetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(urlError(dsn, "missing protocol scheme"));
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (has_scheme && !rest.starts_with('/')) return std::string();  // opaque: no host
  if (!has_scheme) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(urlError(dsn, "first path segment in URL cannot contain colon"));
    }
  }
  if (!rest.starts_with("//") || (!has_scheme && rest.starts_with("///"))) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    host = authority.substr(at + 1);
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(urlError(dsn, "missing ']' in host"));
    if (!validOptionalPort(host.substr(close + 1))) {
      return Fail(urlError(dsn, Sprintf("invalid port %q after host", host.substr(close + 1))));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return Fail(urlError(dsn, Sprintf("invalid port %q after host", host.substr(colon))));
    }
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || HexDigit(host[i + 1]) < 0 || HexDigit(host[i + 2]) < 0) {
        return Fail(urlError(dsn, Sprintf("invalid URL escape %q", host.substr(i, 3))));
      }
      out += static_cast<char>(HexDigit(host[i + 1]) * 16 + HexDigit(host[i + 2]));
      i += 2;
    } else if (host[i] == ' ') {
      return Fail(urlError(dsn, Sprintf("invalid character %q in host name", " ")));
    } else {
      out += host[i];
    }
  }
  return out;
}

Value dynamoAttrValue(const json::Value& attr) {
  if (!attr.is_object() || attr.as_object().size() != 1) return Value(json::Write(attr));
  const auto& kv = *attr.as_object().begin();
  std::string_view type = kv.key();
  const json::Value& v = kv.value();
  auto text = [&](const json::Value& x) {
    return x.is_string() ? std::string(x.as_string()) : json::Write(x);
  };
  auto bytes = [&](const json::Value& x) {
    std::string t = text(x);
    return Bytes{Base64Decode(t).value_or(t)};
  };
  auto each = [&](auto convert) {
    ValueList out;
    if (v.is_array()) {
      for (const auto& e : v.as_array()) out.push_back(convert(e));
    }
    return Value(std::move(out));
  };
  if (type == "S") return Value(text(v));
  if (type == "N") return Value(JSONNumber{text(v)});
  if (type == "B") return Value(bytes(v));
  if (type == "BOOL" && v.is_bool()) return Value(v.as_bool());
  if (type == "NULL") return Value(nullptr);
  if (type == "L") return each([](const json::Value& e) { return dynamoAttrValue(e); });
  if (type == "M" && v.is_object()) {
    ValueMap m;
    for (const auto& e : v.as_object()) m[std::string(e.key())] = dynamoAttrValue(e.value());
    return Value(std::move(m));
  }
  if (type == "SS") return each([&](const json::Value& e) { return Value(text(e)); });
  if (type == "NS") return each([&](const json::Value& e) { return Value(JSONNumber{text(e)}); });
  if (type == "BS") return each([&](const json::Value& e) { return Value(bytes(e)); });
  return Value(json::Write(attr));
}

std::string dynamoTypeLabel(const json::Value& attr) {
  if (!attr.is_object() || attr.as_object().size() != 1) return "unknown";
  std::string_view t = attr.as_object().begin()->key();
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"S", "String"},     {"N", "Number"},    {"L", "List"},       {"NS", "NumberSet"},
      {"M", "Map"},        {"B", "Binary"},    {"SS", "StringSet"}, {"NULL", "null"},
      {"BS", "BinarySet"}, {"BOOL", "Boolean"}};
  for (const auto& [code, label] : kLabels) {
    if (t == code) return std::string(label);
  }
  return "unknown";
}

Result<void> validateDynamoTableName(std::string_view name) {
  if (name.empty()) return Fail("table name is empty");
  if (name.size() > 255) return Fail("table name is too long");
  return Ok();
}

std::vector<Column> dynamoKeyColumns(const json::Object& table) {
  std::map<std::string, std::string, std::less<>> types;
  if (const json::Array* defs = arrayAt(table, "AttributeDefinitions")) {
    for (const auto& d : *defs) {
      if (!d.is_object()) continue;
      auto name = textAt(d.as_object(), "AttributeName");
      if (!name || name->empty()) continue;
      types[*name] = textAt(d.as_object(), "AttributeType").value_or("");
    }
  }
  std::vector<Column> out;
  const json::Array* ks = arrayAt(table, "KeySchema");
  if (ks == nullptr) return out;
  for (const auto& e : *ks) {
    if (!e.is_object()) continue;
    auto name = textAt(e.as_object(), "AttributeName");
    if (!name || name->empty()) continue;
    Column c;
    c.Name = *name;
    auto t = types.find(*name);
    if (t == types.end()) {
      c.Type = "unknown";
    } else if (t->second == "S") {
      c.Type = "String";
    } else if (t->second == "N") {
      c.Type = "Number";
    } else if (t->second == "B") {
      c.Type = "Binary";
    } else {
      c.Type = t->second;
    }
    c.PrimaryKey = true;
    c.Nullable = false;
    std::string role = textAt(e.as_object(), "KeyType").value_or("");
    if (role == "HASH") {
      role = "partition key";
    } else if (role == "RANGE") {
      role = "sort key";
    }
    c.Comment = role + " (declared)";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Index> dynamoIndexesFromTable(const json::Object& table) {
  std::vector<Index> out;
  Index pk;
  std::string name = textAt(table, "TableName").value_or("");
  pk.Name = name.empty() ? "primary_key" : name + "_primary_key";
  pk.Columns = keyNames(table);
  pk.Unique = pk.Primary = true;
  if (!pk.Columns.empty()) out.push_back(std::move(pk));
  for (std::string_view list : {"GlobalSecondaryIndexes", "LocalSecondaryIndexes"}) {
    const json::Array* idx = arrayAt(table, list);
    if (idx == nullptr) continue;
    for (const auto& e : *idx) {
      if (!e.is_object()) continue;
      auto n = textAt(e.as_object(), "IndexName");
      if (!n || n->empty()) continue;
      Index i;
      i.Name = *n;
      i.Columns = keyNames(e.as_object());
      out.push_back(std::move(i));
    }
  }
  return out;
}

Result<std::string> dynamoDDL(const json::Object* table) {
  if (table == nullptr) return Fail("no table description");
  const json::Object& t = *table;
  // Members are added in ascending byte order of their names, which the writer keeps.
  json::Object out;
  json::Array defs;
  if (const json::Array* a = arrayAt(t, "AttributeDefinitions")) {
    for (const auto& d : *a) {
      if (!d.is_object()) continue;
      auto name = textAt(d.as_object(), "AttributeName");
      if (!name || name->empty()) continue;
      defs.push_back(
          json::Object{{"AttributeName", *name},
                       {"AttributeType", textAt(d.as_object(), "AttributeType").value_or("")}});
    }
  }
  out["AttributeDefinitions"] = std::move(defs);
  if (const json::Object* billing = objectAt(t, "BillingModeSummary")) {
    out["BillingMode"] = textAt(*billing, "BillingMode").value_or("");
  }
  auto names = [](const json::Object& holder) {
    json::Array a;
    for (const auto& n : keyNames(holder)) a.push_back(json::String(n));
    return a;
  };
  if (const json::Array* g = arrayAt(t, "GlobalSecondaryIndexes"); g && !g->empty()) {
    json::Array list;
    for (const auto& e : *g) {
      if (!e.is_object()) continue;
      const json::Object& gi = e.as_object();
      json::Object o{{"IndexName", textAt(gi, "IndexName").value_or("")}, {"KeySchema", names(gi)}};
      if (const json::Object* p = objectAt(gi, "Projection")) {
        o["ProjectionType"] = textAt(*p, "ProjectionType").value_or("");
      }
      list.push_back(std::move(o));
    }
    out["GlobalSecondaryIndexes"] = std::move(list);
  }
  json::Array keys;
  if (const json::Array* ks = arrayAt(t, "KeySchema")) {
    for (const auto& e : *ks) {
      if (!e.is_object()) continue;
      auto name = textAt(e.as_object(), "AttributeName");
      if (!name || name->empty()) continue;
      keys.push_back(json::Object{{"AttributeName", *name},
                                  {"KeyType", textAt(e.as_object(), "KeyType").value_or("")}});
    }
  }
  out["KeySchema"] = std::move(keys);
  if (const json::Array* l = arrayAt(t, "LocalSecondaryIndexes"); l && !l->empty()) {
    json::Array list;
    for (const auto& e : *l) {
      if (!e.is_object()) continue;
      list.push_back(json::Object{{"IndexName", textAt(e.as_object(), "IndexName").value_or("")},
                                  {"KeySchema", names(e.as_object())}});
    }
    out["LocalSecondaryIndexes"] = std::move(list);
  }
  if (const json::Object* p = objectAt(t, "ProvisionedThroughput")) {
    out["ProvisionedThroughput"] =
        json::Object{{"ReadCapacityUnits", intAt(*p, "ReadCapacityUnits")},
                     {"WriteCapacityUnits", intAt(*p, "WriteCapacityUnits")}};
  }
  out["TableName"] = textAt(t, "TableName").value_or("");
  return "// DynamoDB has no DDL; this is the CreateTable shape of the table.\n" +
         json::WriteIndent(out);
}

// ---- The JSON 1.0 client ----------------------------------------------------------------------

Result<std::unique_ptr<dynamoClient>> dynamoClient::New(std::string_view endpoint,
                                                        std::string region, const Clock& clock) {
  auto rest = RestClient::New("dynamodb", endpoint);
  if (!rest) return Fail(rest.error());
  // The service's errors name their type and say why: {"__type": "...#Name", "message": "..."}.
  rest->SetErrorText([](int status, std::string_view body) -> std::string {
    auto parsed = json::Parse(body);
    if (!parsed || !parsed->is_object()) return "";
    const json::Object& o = parsed->as_object();
    std::string type = textAt(o, "__type").value_or("");
    if (size_t hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
    if (type.empty()) return "";
    std::string msg = textAt(o, "message").value_or(textAt(o, "Message").value_or(""));
    return Sprintf("%s: %s (HTTP %d)", type, msg, status);
  });
  std::unique_ptr<dynamoClient> c(new dynamoClient(std::move(*rest), std::move(region), clock));
  return c;
}

dynamoClient::dynamoClient(RestClient rest, std::string region, const Clock& clock)
    : rest_(std::move(rest)), region_(std::move(region)), clock_(clock), creds_(clock) {
  std::string_view rest_url = rest_.base_url();
  if (size_t s = rest_url.find("://"); s != std::string_view::npos) {
    rest_url = rest_url.substr(s + 3);
  }
  size_t slash = rest_url.find('/');
  host_ = std::string(rest_url.substr(0, slash));
  path_ = slash == std::string_view::npos ? "/" : std::string(rest_url.substr(slash)) + "/";
}

Result<json::Object> dynamoClient::Call(const QueryContext& ctx, std::string_view op,
                                        const json::Object& body) {
  auto creds = creds_.Get(ctx);
  if (!creds) return Fail(creds.error());
  SigV4Request sreq;
  sreq.method = "POST";
  sreq.path = path_;
  sreq.body = json::Write(body);
  sreq.headers = {{"Host", host_},
                  {"Content-Type", std::string(kContentType)},
                  {"X-Amz-Target", std::string(kTargetPrefix) + std::string(op)}};
  SignSigV4(sreq, *creds, region_, "dynamodb", clock_.Now());

  RestRequest req;
  req.method = "POST";
  req.path = "/";
  req.content_type = kContentType;
  for (const auto& [k, v] : sreq.headers) {
    if (!EqualFoldASCII(k, "Content-Type")) req.header.Set(k, v);
  }
  req.body = std::move(sreq.body);
  auto answer = rest_.Call(ctx, req);
  if (!answer) return Fail(answer.error().Wrap(Sprintf("dynamodb %s", op)));
  auto parsed = json::Parse(answer->body);
  if (!parsed || !parsed->is_object()) {
    return Fail(Sprintf("dynamodb %s: the answer is not a JSON object", op));
  }
  return std::move(parsed->as_object());
}

// ---- The adapter ------------------------------------------------------------------------------

Result<void> DynamoDBAdapter::Connect(const QueryContext&, std::string_view conn) {
  // Every DynamoDB connection signs with the host's own AWS chain, which no workspace may use.
  if (!host_credentials_) return Fail(std::string(kHostCloudCredentialsRefused));
  auto host = cloudDSNHost(conn);
  if (!host) return Fail(Errorf("invalid dynamodb dsn: %w", host.error()));
  region_ = host->empty() ? std::string(kDefaultRegion) : *host;
  // Like the SDK, a region that gives no address fails the calls, not the connection.
  auto endpoint = dynamoEndpoint(region_);
  if (!endpoint) {
    client_.reset();
    endpoint_error_ = endpoint.error();
    return Ok();
  }
  endpoint_error_.reset();
  auto c = dynamoClient::New(*endpoint, region_, clock_);
  if (!c) return Fail(c.error());
  client_ = std::move(*c);
  return Ok();
}

Result<dynamoClient*> DynamoDBAdapter::client() {
  if (endpoint_error_) return Fail(*endpoint_error_);
  if (!client_) return Fail(std::string(kNotConnected));
  return client_.get();
}

Result<std::vector<std::string>> DynamoDBAdapter::Databases(const QueryContext&) {
  return std::vector<std::string>{region_.empty() ? std::string(kDefaultRegion) : region_};
}

Result<QueryResult> DynamoDBAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  auto start = std::chrono::steady_clock::now();
  auto c = client();
  if (!c) return Fail(c.error());
  std::string stmt(TrimSpace(stripQueryComments(query, "--", true, "", false)));
  const int limit = RowLimit(ctx);
  std::vector<json::Object> items;
  bool truncated = false;
  std::optional<std::string> next;
  while (true) {
    json::Object body{{"Statement", stmt}};
    if (next) body["NextToken"] = *next;
    auto page = (*c)->Call(ctx, "ExecuteStatement", body);
    if (!page) return Fail(page.error());
    if (const json::Array* a = arrayAt(*page, "Items")) {
      for (const auto& it : *a) items.push_back(it.is_object() ? it.as_object() : json::Object{});
    }
    next = textAt(*page, "NextToken");
    if (next && next->empty()) next.reset();
    if (limit > 0 && static_cast<int>(items.size()) >= limit) {
      if (static_cast<int>(items.size()) > limit) {
        items.resize(limit);
        truncated = true;
      } else {
        truncated = next.has_value();
      }
      break;
    }
    if (!next) break;
  }
  QueryResult res;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) res.Rows.push_back(itemRow(item, res.Columns, seen));
  res.Truncated = truncated;
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

Result<void> DynamoDBAdapter::Ping(const QueryContext& ctx) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto r = (*c)->Call(ctx, "ListTables", json::Object{{"Limit", 1}});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> DynamoDBAdapter::Tables(const QueryContext& ctx) {
  auto c = client();
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::optional<std::string> start;
  do {
    if (auto e = ctx.Err()) return Fail(*e);
    json::Object body;
    if (start) body["ExclusiveStartTableName"] = *start;
    auto page = (*c)->Call(ctx, "ListTables", body);
    if (!page) return Fail(page.error());
    if (const json::Array* a = arrayAt(*page, "TableNames")) {
      for (const auto& n : *a) {
        if (n.is_string()) names.emplace_back(n.as_string());
      }
    }
    start = textAt(*page, "LastEvaluatedTableName");
  } while (start && static_cast<int>(names.size()) < kMaxTableNames);
  return names;
}

Result<std::vector<Object>> DynamoDBAdapter::Objects(const QueryContext& ctx) {
  auto names = Tables(ctx);
  if (!names) return Fail(names.error());
  std::vector<Object> out;
  for (auto& n : *names) out.push_back(Object{std::move(n), std::string(kind::kTable), -1, ""});
  return out;
}

Result<json::Object> DynamoDBAdapter::describe(const QueryContext& ctx, std::string_view table) {
  auto c = client();
  if (!c) return Fail(c.error());
  if (auto ok = validateDynamoTableName(table); !ok) return Fail(ok.error());
  auto r = (*c)->Call(ctx, "DescribeTable", json::Object{{"TableName", table}});
  if (!r) return Fail(r.error());
  const json::Object* t = objectAt(*r, "Table");
  if (t == nullptr) return Fail(Sprintf("no such table: %q", table));
  return *t;
}

Result<std::vector<Column>> DynamoDBAdapter::Columns(const QueryContext& ctx,
                                                     std::string_view table) {
  auto desc = describe(ctx, table);
  if (!desc) return Fail(desc.error());
  std::vector<Column> keys = dynamoKeyColumns(*desc);
  auto scan =
      client_->Call(ctx, "Scan", json::Object{{"TableName", table}, {"Limit", kColumnSample}});
  // Without a sample the declared keys still describe the table.
  if (!scan) return keys;
  docSampler sampler;
  if (const json::Array* items = arrayAt(*scan, "Items")) {
    for (const auto& it : *items) {
      sampler.NextDocument();
      if (!it.is_object()) continue;
      for (const auto& kv : it.as_object()) sampler.Observe(kv.key(), dynamoTypeLabel(kv.value()));
    }
  }
  std::vector<Column> out = keys;
  for (auto& col : sampler.Columns()) {
    bool is_key =
        std::any_of(keys.begin(), keys.end(), [&](const Column& k) { return k.Name == col.Name; });
    if (!is_key) out.push_back(std::move(col));
  }
  return out;
}

Result<std::vector<Index>> DynamoDBAdapter::Indexes(const QueryContext& ctx,
                                                    std::string_view table) {
  auto desc = describe(ctx, table);
  if (!desc) return Fail(desc.error());
  return dynamoIndexesFromTable(*desc);
}

Result<std::string> DynamoDBAdapter::DDL(const QueryContext& ctx, std::string_view table) {
  auto desc = describe(ctx, table);
  if (!desc) return Fail(desc.error());
  return dynamoDDL(&*desc);
}

Result<QueryResult> DynamoDBAdapter::Preview(const QueryContext& ctx, std::string_view table,
                                             int limit) {
  auto c = client();
  if (!c) return Fail(c.error());
  if (auto ok = validateDynamoTableName(table); !ok) return Fail(ok.error());
  int size = limit <= 0 ? 100 : std::min(limit, 1000);
  if (kRowCap > 0 && kRowCap < size) size = kRowCap;
  auto start = std::chrono::steady_clock::now();
  auto scan = (*c)->Call(ctx, "Scan", json::Object{{"TableName", table}, {"Limit", size}});
  if (!scan) return Fail(scan.error());
  QueryResult res;
  std::set<std::string, std::less<>> names;
  if (const json::Array* items = arrayAt(*scan, "Items")) {
    for (const auto& it : *items) {
      if (static_cast<int>(res.Rows.size()) >= size) break;
      Row row;
      if (it.is_object()) {
        for (const auto& kv : it.as_object()) {
          row[std::string(kv.key())] = dynamoAttrValue(kv.value());
          names.insert(std::string(kv.key()));
        }
      }
      res.Rows.push_back(std::move(row));
    }
  }
  std::vector<std::string> columns;
  // A failed second description only costs the key columns their place in front.
  if (auto desc = describe(ctx, table)) {
    for (const auto& k : keyNames(*desc)) {
      columns.push_back(k);
      names.erase(k);
    }
  }
  columns.insert(columns.end(), names.begin(), names.end());
  res.Columns = DedupeColumns(columns);
  res.Message = Sprintf("%d items scanned (limit %d)", res.Rows.size(), size);
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

}  // namespace vl::dbclient::adapter
