#include "dbclient/adapter/couchbase.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/dsn.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kRawRowCap = 1000;
constexpr int kSampleSize = 100;
// The part of an answer besides its rows that is kept: status, errors and metrics are small.
constexpr size_t kRestCap = 1 << 20;

// The query service's own words for a failed statement: each error's message and code.
std::string QueryErrorText(const json::Value& answer) {
  const json::Value* errors = json::Get(answer, "errors");
  if (errors == nullptr || !errors->is_array() || errors->as_array().empty()) return "";
  std::vector<std::string> parts;
  for (const auto& e : errors->as_array()) {
    std::string msg = json::GetString(e, "msg");
    const json::Value* code = json::Get(e, "code");
    if (code != nullptr && code->is_number()) {
      msg += Sprintf(" (code %v)", json::Write(*code));
    }
    parts.push_back(msg);
  }
  return Join(parts, "; ");
}

std::string ErrorBodyText(int, std::string_view body) {
  auto v = json::Parse(TrimSpace(body));
  if (v) {
    std::string t = QueryErrorText(*v);
    if (!t.empty()) return t;
  }
  return "";
}

std::vector<std::string> SortedKeys(const ValueMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);  // ValueMap is ordered by bytes already
  return keys;
}

std::string HostWithPort(std::string_view host, int default_port) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      return std::string(host);
    }
    return std::string(host) + ":" + std::to_string(default_port);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host);
  }
  if (colon != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(default_port);  // a bare IPv6 address
  }
  return std::string(host) + ":" + std::to_string(default_port);
}

std::string BracketHost(std::string h) {
  if (h.find(':') != std::string::npos && !h.starts_with('[')) return "[" + h + "]";
  return h;
}

std::string_view HostOf(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    return host_port.substr(0, close == std::string_view::npos ? host_port.size() : close + 1);
  }
  return host_port.substr(0, host_port.rfind(':'));
}

CatalogEntry CouchbaseCatalogEntry() {
  CatalogEntry e;
  e.Name = "couchbase";
  e.Label = "Couchbase";
  e.Schemes = {"couchbase"};
  e.Example = "couchbase://user:password@localhost";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"user", "User", "text", "", false},
              {"password", "Password", "password", "", false}};
  return e;
}

}  // namespace

extern const bool kCouchbaseRegistered;
const bool kCouchbaseRegistered =
    Register("couchbase", [] { return std::make_unique<CouchbaseAdapter>(); }) &&
    RegisterCatalog(CouchbaseCatalogEntry());

// ---- connection string ----

Result<CouchbaseConfig> ParseCouchbaseConnString(std::string_view conn) {
  std::string_view s = TrimSpace(conn);
  CouchbaseConfig cfg;
  size_t sep = s.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "" : s.substr(0, sep);
  if (!scheme.empty() && scheme.find_first_of("/?#@") != std::string_view::npos) scheme = "";
  cfg.tls = EqualFoldASCII(scheme, "couchbases");
  if (sep == std::string_view::npos || scheme.empty()) return cfg;  // no host part
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info, password;
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      password = info.substr(colon + 1);
    }
    cfg.user = PercentDecode(user);
    cfg.password = PercentDecode(password);
  }
  cfg.hosts = std::string(rest);
  return cfg;
}

std::vector<std::string> couchbaseManagerURLs(const CouchbaseConfig& cfg) {
  std::vector<std::string> out;
  const int port = cfg.tls ? 18091 : 8091;
  for (const auto& h : Split(cfg.hosts, ",")) {
    if (TrimSpace(h).empty()) continue;
    out.push_back(std::string(cfg.tls ? "https://" : "http://") + HostWithPort(h, port));
  }
  return out;
}

// ---- names ----

Result<std::string> quoteN1QLIdent(std::string_view name) {
  if (auto ok = checkQuotableIdent(name); !ok) return Fail(ok.error());
  return "`" + ReplaceAll(name, "`", "``") + "`";
}

Result<std::string> couchbaseKeyspaceRef(std::string_view keyspace) {
  if (keyspace.empty()) return Fail("keyspace name is empty");
  if (keyspace.find('`') != std::string_view::npos) {
    return Fail(Sprintf("invalid keyspace name %q", keyspace));
  }
  auto parts = Split(keyspace, ".");
  if (parts.size() > 3) return Fail(Sprintf("invalid keyspace name %q", keyspace));
  std::vector<std::string> quoted;
  for (const auto& p : parts) {
    auto q = quoteN1QLIdent(p);
    if (!q) return Fail(q.error());
    quoted.push_back(std::move(*q));
  }
  return Join(quoted, ".");
}

// ---- INFER ----

std::vector<Value> couchbaseInferFlavors(const Value& v) {
  std::vector<Value> out;
  std::function<void(const Value&)> walk = [&](const Value& x) {
    if (x.kind() == Value::Kind::kMap) {
      if (x.as_map().contains("properties")) {
        out.push_back(x);
        return;
      }
      for (const auto& [k, m] : x.as_map()) walk(m);
    } else if (x.kind() == Value::Kind::kList) {
      for (const auto& e : x.as_list()) walk(e);
    }
  };
  walk(v);
  return out;
}

int64_t couchbaseInferInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::kDouble: {
      double d = std::trunc(v.as_double());
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kJSONNumber:
      return ParseNumber<int64_t>(v.as_json_number().text).value_or(0);
    default:
      return 0;
  }
}

double couchbaseInferFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUint:
      return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble:
      return v.as_double();
    case Value::Kind::kJSONNumber:
      return ParseNumber<double>(v.as_json_number().text).value_or(0);
    default:
      return 0;
  }
}

std::string couchbaseInferTypeName(const Value& type) {
  if (type.is_null()) return "";
  if (type.kind() == Value::Kind::kText) return type.as_text();
  if (type.kind() != Value::Kind::kList) return safeTypeString(type);
  std::string agreed;
  for (const auto& e : type.as_list()) {
    std::string t = safeTypeString(e);
    if (t.empty()) continue;
    if (agreed.empty()) {
      agreed = t;
    } else if (agreed != t) {
      return "mixed";
    }
  }
  return agreed;
}

std::vector<Column> couchbaseColumnsFromInfer(const std::vector<Value>& rows) {
  struct stat {
    std::string typeName;
    int64_t docs = 0;
    bool required = true;
  };
  std::map<std::string, stat, std::less<>> fields;
  int64_t total = 0;
  for (const auto& row : rows) {
    for (const auto& flavor : couchbaseInferFlavors(row)) {
      const ValueMap& f = flavor.as_map();
      auto get = [](const ValueMap& m, std::string_view k) -> Value {
        auto it = m.find(k);
        return it == m.end() ? Value() : it->second;
      };
      int64_t flavorDocs = couchbaseInferInt(get(f, "#docs"));
      Value props = get(f, "properties");
      if (props.kind() == Value::Kind::kMap) {
        for (const auto& [name, field] : props.as_map()) {
          if (field.kind() != Value::Kind::kMap) continue;
          const ValueMap& fm = field.as_map();
          stat& s = fields[name];
          std::string t = couchbaseInferTypeName(get(fm, "type"));
          if (!t.empty() && t != s.typeName) s.typeName = s.typeName.empty() ? t : "mixed";
          int64_t d = couchbaseInferInt(get(fm, "#docs"));
          s.docs += d > 0 ? d : flavorDocs;
          double pct = couchbaseInferFloat(get(fm, "%docs"));
          if (pct > 0 && pct < 100) s.required = false;
        }
      }
      total += flavorDocs;
    }
  }
  std::vector<std::pair<std::string, stat>> order(fields.begin(), fields.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.docs != b.second.docs) return a.second.docs > b.second.docs;
    return a.first < b.first;
  });
  std::vector<Column> out;
  for (const auto& [name, s] : order) {
    Column c;
    c.Name = name;
    c.Type = s.typeName.empty() ? "unknown" : s.typeName;
    c.Nullable = !s.required || s.docs < total;
    c.Frequency = s.docs;
    c.Comment = Sprintf("INFER: in %d of %d sampled documents", s.docs, total);
    out.push_back(std::move(c));
  }
  return out;
}

std::string couchbaseValueTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
    case Value::Kind::kJSONNumber:
      return "number";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
      return "object";
    case Value::Kind::kText:
      return "string";
    default:
      return "unknown";
  }
}

std::vector<std::string> couchbaseIndexColumns(const Value& index_key) {
  std::vector<std::string> out;
  if (index_key.kind() != Value::Kind::kList) return out;
  for (const auto& e : index_key.as_list()) {
    std::string text = safeTypeString(e);
    std::string_view k = Trim(TrimSpace(text), "`");
    if (!k.empty()) out.emplace_back(k);
  }
  return out;
}

// ---- the answer stream ----

bool n1qlResultStream::Emit() {
  std::string_view text = TrimSpace(element_);
  if (text.empty()) return true;
  auto v = json::Parse(text);
  element_.clear();
  if (!v) {
    error_ = v.error().message();
    return false;
  }
  return on_row_(ValueFromJSON(*v));
}

bool n1qlResultStream::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (in_results_ && depth_ >= 2 && !(depth_ == 2 && !in_string_ && (c == ',' || c == ']'))) {
      // Inside one row.
      element_.push_back(c);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        --depth_;
      }
      continue;
    }
    if (in_results_ && depth_ == 2) {
      // A comma between rows or the end of the rows.
      if (!Emit()) return false;
      if (c == ']') {
        in_results_ = false;
        --depth_;
        rest_ += "[]";
      }
      continue;
    }
    if (rest_.size() < kRestCap) rest_.push_back(c);
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      } else if (depth_ == 1) {
        key_.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      if (depth_ == 1) key_.clear();
    } else if (c == '[' && depth_ == 1 && key_ == "results") {
      rest_.pop_back();
      in_results_ = true;
      ++depth_;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
  return true;
}

Result<void> n1qlResultStream::Finish() const {
  if (!error_.empty()) return Fail(error_);
  auto v = json::Parse(TrimSpace(rest_));
  if (!v) return Fail(v.error().Wrap("reading the couchbase answer"));
  std::string text = QueryErrorText(*v);
  if (!text.empty()) return Fail(text);
  return Ok();
}

// ---- the adapter ----

Result<void> CouchbaseAdapter::Close() { return Ok(); }

Result<void> CouchbaseAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  auto cfg = ParseCouchbaseConnString(conn);
  if (!cfg) return Fail(cfg.error());
  auto managers = couchbaseManagerURLs(*cfg);
  if (managers.empty()) {
    return Fail(Sprintf("no couchbase host in %q", RedactDSN(conn)));
  }
  auto [ready_ctx, cancel] = Context::WithTimeout(ctx, ready_timeout_);
  QueryContext rctx(ready_ctx);
  Error last("no couchbase node answered");
  for (const auto& m : managers) {
    auto manager = RestClient::New("couchbase", m);
    if (!manager) {
      last = manager.error();
      continue;
    }
    manager->SetBasicAuth(cfg->user, cfg->password);
    auto nodes = manager->Call(rctx, RestRequest{.path = "/pools/default/nodeServices"});
    if (!nodes) {
      last = nodes.error();
      continue;
    }
    auto doc = json::Parse(TrimSpace(nodes->body));
    if (!doc) {
      last = doc.error().Wrap("reading the couchbase node services");
      continue;
    }
    const json::Value* list = json::Get(*doc, "nodesExt");
    std::string query_url;
    if (list != nullptr && list->is_array()) {
      for (const auto& n : list->as_array()) {
        const json::Value* services = json::Get(n, "services");
        if (services == nullptr) continue;
        const json::Value* port = json::Get(*services, cfg->tls ? "n1qlSSL" : "n1ql");
        if (port == nullptr || !port->is_int64()) continue;
        std::string host = json::GetString(n, "hostname");
        std::string contacted = m.substr(m.find("://") + 3);
        std::string h = host.empty() ? std::string(HostOf(contacted)) : BracketHost(host);
        query_url = std::string(cfg->tls ? "https://" : "http://") + h + ":" +
                    std::to_string(port->as_int64());
        break;
      }
    }
    if (query_url.empty()) {
      last = Error("the couchbase cluster offers no query service");
      continue;
    }
    auto q = RestClient::New("couchbase", query_url);
    if (!q) {
      last = q.error();
      continue;
    }
    q->SetBasicAuth(cfg->user, cfg->password);
    q->SetErrorText(ErrorBodyText);
    if (auto ping = q->Call(rctx, RestRequest{.path = "/admin/ping"}); !ping) {
      last = ping.error();
      continue;
    }
    query_ = std::move(*q);
    connected_ = true;
    return Ok();
  }
  // The HTTP client's own time-out is the window's remaining milliseconds, so a call can end
  // a moment before the window's timer does: a window with almost nothing left has closed.
  const auto left = ready_ctx.Remaining();
  const bool window_closed = ready_ctx.Err() || (left && *left <= std::chrono::milliseconds(5));
  if (window_closed && !ctx.Err()) {
    return Fail(Errorf("the couchbase cluster was not ready within %v: %v", ready_timeout_, last));
  }
  return Fail(last);
}

Result<void> CouchbaseAdapter::run(const QueryContext& ctx, std::string_view statement,
                                   const std::vector<std::string>* args, bool read_only,
                                   const std::function<bool(Value)>& on_row) {
  json::Object body{{"statement", json::String(statement)}};
  if (read_only) body["readonly"] = true;
  if (args != nullptr && !args->empty()) {
    json::Array a;
    for (const auto& s : *args) a.emplace_back(json::String(s));
    body["args"] = std::move(a);
  }
  bool stopped = false;
  n1qlResultStream stream([&](Value row) {
    if (!on_row(std::move(row))) {
      stopped = true;
      return false;
    }
    return true;
  });
  auto status = query_.Stream(ctx, JSONRequest("POST", "/query/service", json::Write(body)),
                              [&](std::string_view chunk) { return stream.Feed(chunk); });
  if (!status) return Fail(status.error());
  if (stopped) return Ok();
  return stream.Finish();
}

Result<QueryResult> CouchbaseAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  if (!connected_) return Fail(std::string(kNotConnected));
  auto start = std::chrono::steady_clock::now();
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  QueryResult result;
  std::set<std::string, std::less<>> seen;
  auto ok = run(ctx, query, nullptr, false, [&](Value v) {
    if (result.Rows.size() >= limit) {
      result.Truncated = true;
      return false;
    }
    Row row;
    if (v.kind() == Value::Kind::kMap) {
      row = v.as_map();
    } else {
      row["value"] = std::move(v);
    }
    for (const auto& k : SortedKeys(row)) {
      if (seen.insert(k).second) result.Columns.push_back(k);
    }
    result.Rows.push_back(std::move(row));
    return true;
  });
  if (!ok) return Fail(ok.error());
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<void> CouchbaseAdapter::Ping(const QueryContext& ctx) {
  if (!connected_) return Fail(std::string(kNotConnected));
  auto a = query_.Call(ctx, RestRequest{.path = "/admin/ping"});
  if (!a) return Fail(a.error());
  return Ok();
}

Result<std::vector<std::string>> CouchbaseAdapter::Tables(const QueryContext& ctx) {
  auto r = Execute(ctx, "SELECT name FROM system:buckets ORDER BY name");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->Rows) {
    auto it = row.find("name");
    if (it != row.end() && it->second.kind() == Value::Kind::kText)
      out.push_back(it->second.as_text());
  }
  return out;
}

Result<std::vector<std::string>> CouchbaseAdapter::Databases(const QueryContext& ctx) {
  return Tables(ctx);
}

Result<std::vector<Row>> CouchbaseAdapter::queryRows(const QueryContext& ctx,
                                                     std::string_view statement,
                                                     const std::vector<std::string>& args) {
  if (!connected_) return Fail(std::string(kNotConnected));
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  std::vector<Row> rows;
  std::string bad;
  auto ok = run(ctx, statement, &args, true, [&](Value v) {
    if (rows.size() >= limit) return false;
    if (v.kind() != Value::Kind::kMap) {
      bad = "cannot read a " + couchbaseValueTypeName(v) + " row as an object";
      return false;
    }
    rows.push_back(v.as_map());
    return true;
  });
  if (!ok) return Fail(ok.error());
  if (!bad.empty()) return Fail(bad);
  return rows;
}

Result<std::vector<Value>> CouchbaseAdapter::queryRaw(const QueryContext& ctx,
                                                      std::string_view statement) {
  if (!connected_) return Fail(std::string(kNotConnected));
  std::vector<Value> rows;
  auto ok = run(ctx, statement, nullptr, true, [&](Value v) {
    if (rows.size() >= static_cast<size_t>(kRawRowCap)) return false;
    rows.push_back(std::move(v));
    return true;
  });
  if (!ok) return Fail(ok.error());
  return rows;
}

Result<std::vector<Column>> CouchbaseAdapter::Columns(const QueryContext& ctx,
                                                      std::string_view keyspace) {
  auto ref = couchbaseKeyspaceRef(keyspace);
  if (!ref) return Fail(ref.error());
  if (!connected_) return Fail(std::string(kNotConnected));
  auto infer = queryRaw(ctx, Sprintf(R"(INFER %s WITH {"sample_size": %d, "num_sample_values": 0})",
                                     *ref, kSampleSize));
  if (infer) {
    auto cols = couchbaseColumnsFromInfer(*infer);
    if (!cols.empty()) return cols;
  }
  auto sample = queryRaw(ctx, Sprintf("SELECT RAW d FROM %s AS d LIMIT %d", *ref, kSampleSize));
  if (!sample) return Fail(sample.error());
  docSampler sampler;
  for (const auto& doc : *sample) {
    if (doc.kind() != Value::Kind::kMap) continue;
    sampler.NextDocument();
    for (const auto& [k, v] : doc.as_map()) sampler.Observe(k, couchbaseValueTypeName(v));
  }
  return sampler.Columns();
}

Result<std::vector<Index>> CouchbaseAdapter::Indexes(const QueryContext& ctx,
                                                     std::string_view keyspace) {
  if (keyspace.empty()) return Fail("keyspace name is empty");
  constexpr std::string_view kSelect =
      "SELECT name, index_key, is_primary, state FROM system:indexes WHERE ";
  const std::string kOne = std::string(kSelect) +
                           "(keyspace_id = $1 AND bucket_id IS MISSING) OR (bucket_id = $1 AND "
                           "scope_id = '_default' AND keyspace_id = '_default')";
  auto parts = Split(keyspace, ".");
  std::string statement;
  std::vector<std::string> args;
  if (parts.size() == 1) {
    statement = kOne;
    args = {parts[0]};
  } else if (parts.size() == 2) {
    statement = std::string(kSelect) + "bucket_id = $1 AND keyspace_id = $2";
    args = {parts[0], parts[1]};
  } else if (parts[1] == "_default" && parts.back() == "_default") {
    statement = kOne;
    args = {parts[0]};
  } else {
    statement = std::string(kSelect) + "bucket_id = $1 AND scope_id = $2 AND keyspace_id = $3";
    args = {parts[0], parts[1], parts.back()};
  }
  auto rows = queryRows(ctx, statement, args);
  if (!rows) return Fail(rows.error());
  std::vector<Index> out;
  for (const auto& row : *rows) {
    auto name = row.find("name");
    if (name == row.end() || name->second.kind() != Value::Kind::kText ||
        name->second.as_text().empty()) {
      continue;
    }
    auto primary = row.find("is_primary");
    bool is_primary = primary != row.end() && primary->second.kind() == Value::Kind::kBool &&
                      primary->second.as_bool();
    auto key = row.find("index_key");
    Index ix;
    ix.Name = name->second.as_text();
    ix.Columns = couchbaseIndexColumns(key == row.end() ? Value() : key->second);
    ix.Unique = is_primary;
    ix.Primary = is_primary;
    out.push_back(std::move(ix));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<Object>> CouchbaseAdapter::Objects(const QueryContext& ctx) {
  auto rows =
      queryRows(ctx, "SELECT id, name, `bucket`, `scope` FROM system:keyspaces ORDER BY name", {});
  std::vector<Object> out;
  if (!rows) {
    auto buckets = Tables(ctx);
    if (!buckets) return Fail(rows.error());
    for (const auto& b : *buckets) out.push_back(Object{b, std::string(kind::kCollection), -1, ""});
    return out;
  }
  auto text = [](const Row& r, std::string_view k) -> std::string {
    auto it = r.find(k);
    return it != r.end() && it->second.kind() == Value::Kind::kText ? it->second.as_text() : "";
  };
  for (const auto& row : *rows) {
    std::string name = text(row, "name");
    if (name.empty()) name = text(row, "id");
    if (name.empty()) continue;
    std::string bucket = text(row, "bucket"), scope = text(row, "scope");
    if (!bucket.empty() && !scope.empty()) name = bucket + "." + scope + "." + name;
    out.push_back(Object{name, std::string(kind::kCollection), -1, ""});
  }
  return out;
}

Result<int64_t> CouchbaseAdapter::RowCount(const QueryContext& ctx, std::string_view keyspace) {
  auto ref = couchbaseKeyspaceRef(keyspace);
  if (!ref) return Fail(ref.error());
  auto rows = queryRows(ctx, "SELECT COUNT(*) AS count FROM " + *ref, {});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Sprintf("no count returned for %q", keyspace));
  auto it = (*rows)[0].find("count");
  Value v = it == (*rows)[0].end() ? Value() : it->second;
  switch (v.kind()) {
    case Value::Kind::kDouble:
      return static_cast<int64_t>(std::trunc(v.as_double()));
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_uint());
      break;
    case Value::Kind::kJSONNumber: {
      auto n = ParseNumber<int64_t>(v.as_json_number().text);
      if (!n) return Fail(Sprintf("invalid count %q", v.as_json_number().text));
      return *n;
    }
    default:
      break;
  }
  return Fail(Sprintf("unexpected count type %s", couchbaseValueTypeName(v)));
}

Result<QueryResult> CouchbaseAdapter::Preview(const QueryContext& ctx, std::string_view keyspace,
                                              int limit) {
  auto ref = couchbaseKeyspaceRef(keyspace);
  if (!ref) return Fail(ref.error());
  int size = limit <= 0 ? 100 : std::min(limit, 1000);
  if (kRowCap > 0 && kRowCap < size) size = kRowCap;
  auto start = std::chrono::steady_clock::now();
  auto rows = queryRows(
      ctx, Sprintf("SELECT META(d).id AS _id, d.* FROM %s AS d LIMIT %d", *ref, size), {});
  if (!rows) return Fail(rows.error());
  if (rows->size() > static_cast<size_t>(size)) rows->resize(static_cast<size_t>(size));
  std::set<std::string, std::less<>> names;
  for (const auto& r : *rows) {
    for (const auto& [k, v] : r) {
      if (k != "_id") names.insert(k);
    }
  }
  std::vector<std::string> cols{"_id"};
  cols.insert(cols.end(), names.begin(), names.end());
  QueryResult result;
  result.Columns = DedupeColumns(cols);
  result.Rows = std::move(*rows);
  result.Message = Sprintf("%d documents (limit %d)", result.Rows.size(), size);
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace vl::dbclient::adapter
