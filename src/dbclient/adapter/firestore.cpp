#include "dbclient/adapter/firestore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "dbclient/adapter/dynamo.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sigv4_credentials.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {
namespace {

constexpr std::string_view kSyntax =
    "invalid firestore command syntax. Expected <collection>.<action>";
constexpr int kSample = 100;
constexpr int kListPage = 300;
// The largest whole number a double holds exactly, and so the largest "add" writes unchanged.
constexpr double kMaxExactDouble = 9007199254740992.0;  // 2^53

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const json::Object* objectAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}
std::string textAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

std::string joinEscaped(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + EscapeSegment(s);
  return out;
}

// The id of a document from its resource name (".../documents/users/abc" gives "abc").
std::string docID(const json::Object& doc) {
  std::string name = textAt(doc, "name");
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The document id of a get or delete: trimmed, and never a dot segment that would move the
// request's path.
Result<std::string> documentID(std::string_view arg) {
  std::string id(TrimSpace(arg));
  if (id.empty() || id == "." || id == "..") {
    return Fail(Sprintf("invalid firestore document id %q", id));
  }
  return id;
}

// The service's refusals: {"error": {"code": 404, "message": "...", "status": "NOT_FOUND"}}.
std::string errorText(int status, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return "";
  const json::Value* e = v->is_array() && !v->as_array().empty() ? &v->as_array()[0] : &*v;
  if (!e->is_object()) return "";
  const json::Object* err = objectAt(e->as_object(), "error");
  if (err == nullptr) return "";
  return Sprintf("firestore: %s: %s (HTTP %d)", textAt(*err, "status"), textAt(*err, "message"),
                 status);
}

std::unique_ptr<Adapter> MakeFirestore() { return std::make_unique<FirestoreAdapter>(); }

CatalogEntry FirestoreCatalogEntry() {
  CatalogEntry e;
  e.Name = "firestore";
  e.Label = "Firestore";
  e.Schemes = {"firestore"};
  e.Example = "firestore://my-project-id";
  e.Hint = "Uses Google application default credentials.";
  e.Fields = {{"project", "Project ID", "text", "my-project-id", true}};
  return e;
}

}  // namespace

extern const bool kFirestoreRegistered;
const bool kFirestoreRegistered =
    Register("firestore", MakeFirestore) && RegisterCatalog(FirestoreCatalogEntry());

std::string firestoreValueTypeName(const json::Value& v) {
  if (!v.is_object() || v.as_object().empty()) return "null";
  std::string_view k = v.as_object().begin()->key();
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"nullValue", "null"},           {"integerValue", "integer"},
      {"doubleValue", "double"},       {"booleanValue", "boolean"},
      {"stringValue", "string"},       {"bytesValue", "bytes"},
      {"timestampValue", "timestamp"}, {"referenceValue", "reference"},
      {"arrayValue", "array"},         {"mapValue", "map"},
      {"geoPointValue", "geoPoint"},
  };
  for (const auto& [key, name] : kNames) {
    if (k == key) return std::string(name);
  }
  return std::string(k);
}

Value firestoreValue(const json::Value& v) {
  if (!v.is_object() || v.as_object().empty()) return Value(nullptr);
  const auto& kv = *v.as_object().begin();
  std::string_view k = kv.key();
  const json::Value& x = kv.value();
  auto text = [&] { return x.is_string() ? std::string(x.as_string()) : json::Write(x); };
  if (k == "nullValue") return Value(nullptr);
  if (k == "booleanValue" && x.is_bool()) return Value(x.as_bool());
  if (k == "integerValue") {
    // 64-bit integers travel as decimal text.
    if (auto n = ParseNumber<int64_t>(text())) return Value(*n);
    return Value(text());
  }
  if (k == "doubleValue") {
    if (x.is_number()) return Value(x.to_number<double>());
    std::string t = text();
    if (t == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (t == "Infinity") return Value(std::numeric_limits<double>::infinity());
    if (t == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
    return Value(t);
  }
  if (k == "stringValue") return Value(text());
  if (k == "bytesValue") {
    std::string t = text();
    return Value(Bytes{Base64Decode(t).value_or(t)});
  }
  if (k == "timestampValue") {
    if (auto t = ParseRFC3339(text())) return Value(TimeValue{*t, 0});
    return Value(text());
  }
  if (k == "referenceValue") return Value(TypedText{"reference", text()});
  if (k == "geoPointValue" && x.is_object()) {
    ValueMap m;
    for (const auto& p : x.as_object()) {
      if (p.value().is_number()) m[std::string(p.key())] = Value(p.value().to_number<double>());
    }
    return Value(std::move(m));
  }
  if (k == "arrayValue" && x.is_object()) {
    ValueList out;
    if (auto it = x.as_object().find("values");
        it != x.as_object().end() && it->value().is_array()) {
      for (const auto& e : it->value().as_array()) out.push_back(firestoreValue(e));
    }
    return Value(std::move(out));
  }
  if (k == "mapValue" && x.is_object()) {
    ValueMap out;
    if (const json::Object* f = objectAt(x.as_object(), "fields")) {
      for (const auto& e : *f) out[std::string(e.key())] = firestoreValue(e.value());
    }
    return Value(std::move(out));
  }
  return Value(json::Write(v));
}

Result<json::Value> firestoreEncode(const json::Value& v, const std::string& field) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return json::Value(json::Object{{"nullValue", nullptr}});
    case boost::json::kind::bool_:
      return json::Value(json::Object{{"booleanValue", v.as_bool()}});
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      double d = v.to_number<double>();
      // Whole numbers are stored as doubles; beyond 2^53 that would change them (ids above all).
      bool beyond;
      if (v.is_int64()) {
        beyond = v.as_int64() > (int64_t{1} << 53) || v.as_int64() < -(int64_t{1} << 53);
      } else if (v.is_uint64()) {
        beyond = v.as_uint64() > (uint64_t{1} << 53);
      } else {
        beyond = std::abs(d) > kMaxExactDouble;
      }
      if (beyond) {
        return Fail(Sprintf(
            "invalid json payload: field %q is a whole number beyond 2^53, which would not be "
            "stored exactly",
            field));
      }
      return json::Value(json::Object{{"doubleValue", d}});
    }
    case boost::json::kind::string:
      return json::Value(json::Object{{"stringValue", v.as_string()}});
    case boost::json::kind::array: {
      json::Array values;
      size_t i = 0;
      for (const auto& e : v.as_array()) {
        auto enc = firestoreEncode(e, field + "[" + std::to_string(i++) + "]");
        if (!enc) return Fail(enc.error());
        values.push_back(std::move(*enc));
      }
      return json::Value(json::Object{{"arrayValue", json::Object{{"values", std::move(values)}}}});
    }
    case boost::json::kind::object: {
      json::Object fields;
      for (const auto& kv : v.as_object()) {
        auto enc = firestoreEncode(kv.value(), field + "." + std::string(kv.key()));
        if (!enc) return Fail(enc.error());
        fields[kv.key()] = std::move(*enc);
      }
      return json::Value(json::Object{{"mapValue", json::Object{{"fields", std::move(fields)}}}});
    }
  }
  return json::Value(json::Object{{"nullValue", nullptr}});
}

Result<void> validateFirestoreCollectionID(std::string_view id) {
  if (id.empty()) return Fail("collection id is empty");
  if (id.size() > 1500) return Fail("collection id is too long");
  if (id.find('/') != std::string_view::npos) {
    return Fail(Sprintf("invalid collection id %q: must not contain a path separator", id));
  }
  if (id == "." || id == "..") return Fail(Sprintf("invalid collection id %q", id));
  if (id.size() >= 2 && id.starts_with("__") && id.ends_with("__")) {
    return Fail(Sprintf("invalid collection id %q: __*__ is reserved", id));
  }
  if (id.find('\0') != std::string_view::npos) return Fail(Sprintf("invalid collection id %q", id));
  return Ok();
}

Result<std::vector<std::string>> firestoreCollectionPath(std::string_view path) {
  std::vector<std::string> segments = Split(path, "/");
  bool bad = path.empty() || segments.size() % 2 == 0;
  for (const auto& s : segments) bad = bad || s.empty() || s == "." || s == "..";
  if (bad) return Fail(Sprintf("invalid firestore collection path %q", path));
  return segments;
}

// ---- The REST client --------------------------------------------------------------------------

Result<std::unique_ptr<firestoreClient>> firestoreClient::New(std::string_view project,
                                                              std::string_view endpoint,
                                                              const Clock& clock) {
  std::string emulator = env("FIRESTORE_EMULATOR_HOST");
  std::string base = emulator.empty() ? std::string(endpoint) : "http://" + emulator;
  auto rest = RestClient::New("firestore", base);
  if (!rest) return Fail(rest.error());
  rest->SetErrorText(errorText);
  std::unique_ptr<GoogleTokenSource> tokens;
  if (emulator.empty()) tokens = std::make_unique<GoogleTokenSource>(clock);
  std::string docs = "/v1/projects/" + EscapeSegment(project) + "/databases/(default)/documents";
  return std::unique_ptr<firestoreClient>(
      new firestoreClient(std::move(*rest), std::move(docs), std::move(tokens)));
}

Result<json::Value> firestoreClient::Call(const QueryContext& ctx, std::string method,
                                          std::string_view suffix,
                                          const std::optional<json::Object>& body) {
  RestRequest req;
  req.method = std::move(method);
  req.path = docs_ + std::string(suffix);
  if (body) {
    req.body = json::Write(*body);
    req.content_type = "application/json";
  }
  if (tokens_) {
    auto token = tokens_->Token(ctx);
    if (!token) return Fail(token.error());
    req.header.Set("Authorization", "Bearer " + *token);
  }
  auto answer = rest_.Call(ctx, req);
  if (!answer) return Fail(answer.error());
  if (TrimSpace(answer->body).empty()) return json::Value(json::Object{});
  auto v = json::Parse(answer->body);
  if (!v) return Fail(v.error().Wrap("firestore: reading the answer"));
  return std::move(*v);
}

// ---- The adapter ------------------------------------------------------------------------------

Result<void> FirestoreAdapter::Connect(const QueryContext&, std::string_view conn) {
  // Every Firestore connection uses the host's own Google credentials (or its emulator setting),
  // which no workspace may use.
  if (!host_credentials_) return Fail(std::string(kHostCloudCredentialsRefused));
  auto host = cloudDSNHost(conn);
  if (!host) return Fail(Errorf("invalid firestore dsn: %w", host.error()));
  projectID_ = *host;
  if (projectID_.empty()) return Fail("project id missing in firestore dsn");
  auto c = firestoreClient::New(projectID_, endpoint_, clock_);
  if (!c) return Fail(c.error());
  client_ = std::move(*c);
  return Ok();
}

Result<firestoreClient*> FirestoreAdapter::client() {
  if (!client_) return Fail(std::string(kNotConnected));
  return client_.get();
}

Result<std::vector<std::string>> FirestoreAdapter::Databases(const QueryContext&) {
  return std::vector<std::string>{projectID_};
}

Result<std::vector<std::pair<std::string, json::Object>>> FirestoreAdapter::query(
    const QueryContext& ctx, const std::vector<std::string>& path, int64_t limit) {
  auto c = client();
  if (!c) return Fail(c.error());
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  json::Object q{{"from", json::Array{json::Object{{"collectionId", path.back()}}}},
                 {"limit", limit}};
  auto answer = (*c)->Call(ctx, "POST", joinEscaped(parent) + ":runQuery",
                           json::Object{{"structuredQuery", q}});
  if (!answer) return Fail(answer.error());
  std::vector<std::pair<std::string, json::Object>> docs;
  if (!answer->is_array()) return docs;
  for (const auto& e : answer->as_array()) {
    if (!e.is_object()) continue;
    const json::Object* doc = objectAt(e.as_object(), "document");
    if (doc == nullptr) continue;
    const json::Object* fields = objectAt(*doc, "fields");
    docs.emplace_back(docID(*doc), fields ? *fields : json::Object{});
    if (static_cast<int64_t>(docs.size()) >= limit) break;
  }
  return docs;
}

Result<QueryResult> FirestoreAdapter::Execute(const QueryContext& ctx,
                                              std::string_view query_text) {
  auto start = std::chrono::steady_clock::now();
  auto c = client();
  if (!c) return Fail(c.error());
  std::string text(TrimSpace(stripQueryComments(query_text, "//", true, "", false)));
  std::string_view head = text, arg;
  if (size_t sp = text.find(' '); sp != std::string::npos) {
    head = std::string_view(text).substr(0, sp);
    arg = std::string_view(text).substr(sp + 1);
  }
  std::vector<std::string> parts = Split(head, ".");
  if (parts.size() != 2) return Fail(std::string(kSyntax));
  const std::string& action = parts[1];
  if (action != "add" && action != "get" && action != "find" && action != "list" &&
      action != "delete") {
    return Fail(Sprintf("unknown action: %s", action));
  }
  auto path = firestoreCollectionPath(parts[0]);
  if (!path) return Fail(path.error());
  const std::string coll = joinEscaped(*path);
  QueryResult res;

  if (action == "add") {
    auto parsed = json::Parse(arg);
    if (!parsed) return Fail(Errorf("invalid json payload: %w", parsed.error()));
    if (!parsed->is_object()) {
      return Fail(Sprintf("invalid json payload: the payload is a JSON %s, not an object",
                          parsed->is_array() ? "array" : "value"));
    }
    json::Object fields;
    for (const auto& kv : parsed->as_object()) {
      auto enc = firestoreEncode(kv.value(), std::string(kv.key()));
      if (!enc) return Fail(enc.error());
      fields[kv.key()] = std::move(*enc);
    }
    auto doc = (*c)->Call(ctx, "POST", coll, json::Object{{"fields", std::move(fields)}});
    if (!doc) return Fail(doc.error());
    res.Message = Sprintf("Added document with ID: %s",
                          doc->is_object() ? docID(doc->as_object()) : std::string());
  } else if (action == "get") {
    auto id = documentID(arg);
    if (!id) return Fail(id.error());
    auto doc = (*c)->Call(ctx, "GET", coll + "/" + EscapeSegment(*id), std::nullopt);
    if (!doc) return Fail(doc.error());
    Row row;
    res.Columns.push_back("_id");
    if (doc->is_object()) {
      if (const json::Object* f = objectAt(doc->as_object(), "fields")) {
        for (const auto& kv : *f) {
          std::string name(kv.key());
          row[name] = firestoreValue(kv.value());
          if (name != "_id") res.Columns.push_back(name);
        }
      }
    }
    row["_id"] = Value(*id);
    res.Rows.push_back(std::move(row));
  } else if (action == "delete") {
    auto id = documentID(arg);
    if (!id) return Fail(id.error());
    auto done = (*c)->Call(ctx, "DELETE", coll + "/" + EscapeSegment(*id), std::nullopt);
    if (!done) return Fail(done.error());
    res.Message = Sprintf("Deleted document with ID: %s", *id);
  } else {
    int64_t limit = RowLimit(ctx);
    if (limit < 1) limit = 100;
    auto docs =
        query(ctx, *path, std::min<int64_t>(limit + 1, std::numeric_limits<int32_t>::max()));
    if (!docs) return Fail(docs.error());
    std::set<std::string, std::less<>> seen;
    for (auto& [id, fields] : *docs) {
      if (static_cast<int64_t>(res.Rows.size()) >= limit) {
        res.Truncated = true;
        break;
      }
      Row row;
      for (const auto& kv : fields) {
        std::string name(kv.key());
        row[name] = firestoreValue(kv.value());
      }
      row["_id"] = Value(id);
      if (seen.insert("_id").second) res.Columns.push_back("_id");
      for (const auto& kv : fields) {
        if (seen.insert(std::string(kv.key())).second) res.Columns.emplace_back(kv.key());
      }
      res.Rows.push_back(std::move(row));
    }
  }
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

Result<std::vector<std::string>> FirestoreAdapter::collectionIDs(const QueryContext& ctx,
                                                                 int page_size, bool first_only) {
  auto c = client();
  if (!c) return Fail(c.error());
  std::vector<std::string> ids;
  std::string token;
  do {
    json::Object body{{"pageSize", page_size}};
    if (!token.empty()) body["pageToken"] = token;
    auto page = (*c)->Call(ctx, "POST", ":listCollectionIds", body);
    if (!page) return Fail(page.error());
    token.clear();
    if (!page->is_object()) break;
    if (auto it = page->as_object().find("collectionIds");
        it != page->as_object().end() && it->value().is_array()) {
      for (const auto& id : it->value().as_array()) {
        if (id.is_string()) ids.emplace_back(id.as_string());
      }
    }
    token = textAt(page->as_object(), "nextPageToken");
  } while (!token.empty() && !first_only);
  return ids;
}

Result<void> FirestoreAdapter::Ping(const QueryContext& ctx) {
  auto ids = collectionIDs(ctx, 1, true);
  if (!ids) return Fail(ids.error());
  return Ok();
}

Result<std::vector<std::string>> FirestoreAdapter::Tables(const QueryContext& ctx) {
  return collectionIDs(ctx, kListPage, false);
}

Result<std::vector<Object>> FirestoreAdapter::Objects(const QueryContext& ctx) {
  auto ids = Tables(ctx);
  if (!ids) return Fail(ids.error());
  std::sort(ids->begin(), ids->end());
  std::vector<Object> out;
  for (auto& id : *ids)
    out.push_back(Object{std::move(id), std::string(kind::kCollection), -1, ""});
  return out;
}

Result<std::vector<std::string>> FirestoreAdapter::collection(std::string_view id) {
  if (!client_) return Fail(std::string(kNotConnected));
  if (auto ok = validateFirestoreCollectionID(id); !ok) return Fail(ok.error());
  return std::vector<std::string>{std::string(id)};
}

Result<std::vector<Column>> FirestoreAdapter::Columns(const QueryContext& ctx,
                                                      std::string_view coll) {
  auto path = collection(coll);
  if (!path) return Fail(path.error());
  auto docs = query(ctx, *path, kSample);
  if (!docs) return Fail(docs.error());
  docSampler sampler;
  for (const auto& [id, fields] : *docs) {
    sampler.NextDocument();
    for (const auto& kv : fields) sampler.Observe(kv.key(), firestoreValueTypeName(kv.value()));
  }
  Column idc;
  idc.Name = "_id";
  idc.Type = "string";
  idc.PrimaryKey = true;
  idc.Nullable = false;
  idc.Comment = "document id";
  std::vector<Column> out{idc};
  for (auto& col : sampler.Columns()) out.push_back(std::move(col));
  return out;
}

Result<int64_t> FirestoreAdapter::RowCount(const QueryContext& ctx, std::string_view coll) {
  auto path = collection(coll);
  if (!path) return Fail(path.error());
  json::Object q{{"from", json::Array{json::Object{{"collectionId", path->back()}}}}};
  json::Object body{
      {"structuredAggregationQuery",
       json::Object{{"structuredQuery", q},
                    {"aggregations",
                     json::Array{json::Object{{"alias", "count"}, {"count", json::Object{}}}}}}}};
  auto answer = client_->Call(ctx, "POST", ":runAggregationQuery", body);
  if (!answer) return Fail(answer.error());
  const json::Value* value = nullptr;
  if (answer->is_array()) {
    for (const auto& e : answer->as_array()) {
      if (!e.is_object()) continue;
      const json::Object* result = objectAt(e.as_object(), "result");
      const json::Object* fields = result ? objectAt(*result, "aggregateFields") : nullptr;
      if (fields == nullptr) continue;
      if (auto it = fields->find("count"); it != fields->end()) value = &it->value();
    }
  }
  if (value != nullptr && value->is_object() && value->as_object().contains("integerValue")) {
    Value n = firestoreValue(*value);
    if (n.kind() == Value::Kind::kInt) return n.as_int();
  }
  return Fail(Sprintf("unexpected count result %s",
                      value == nullptr ? std::string("<nil>") : firestoreValueTypeName(*value)));
}

Result<QueryResult> FirestoreAdapter::Preview(const QueryContext& ctx, std::string_view coll,
                                              int limit) {
  auto path = collection(coll);
  if (!path) return Fail(path.error());
  int size = limit <= 0 ? 100 : std::min(limit, 1000);
  if (kRowCap > 0 && kRowCap < size) size = kRowCap;
  auto start = std::chrono::steady_clock::now();
  auto docs = query(ctx, *path, size);
  if (!docs) return Fail(docs.error());
  QueryResult res;
  std::set<std::string, std::less<>> names;
  for (const auto& [id, fields] : *docs) {
    Row row;
    row["_id"] = Value(id);
    for (const auto& kv : fields) {
      // The document id keeps "_id"; a field of that name shows beside it.
      std::string name = kv.key() == "_id" ? "field._id" : std::string(kv.key());
      row[name] = firestoreValue(kv.value());
      names.insert(name);
    }
    res.Rows.push_back(std::move(row));
  }
  std::vector<std::string> columns{"_id"};
  columns.insert(columns.end(), names.begin(), names.end());
  res.Columns = DedupeColumns(columns);
  res.Message = Sprintf("%d documents (limit %d)", res.Rows.size(), size);
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

}  // namespace vl::dbclient::adapter
