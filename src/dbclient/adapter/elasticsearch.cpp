#include "dbclient/adapter/elasticsearch.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr size_t kMaxIndexName = 255;

// "404 Not Found".
std::string StatusText(const Error& e) {
  int status = StatusOf(e);
  std::string reason(http::StatusText(status));
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

// The engine's answer outside 2xx, worded by the operation; other errors pass unchanged.
Error Worded(const Error& e, const std::function<std::string()>& words) {
  if (StatusOf(e) == 0) return e;
  return Error::WithCause(words(), e);
}

Value Member(const ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? Value() : it->second;
}

Result<json::Value> ParseObject(std::string_view body) {
  auto v = json::Parse(TrimSpace(body));
  if (!v) return Fail(v.error());
  if (!v->is_object())
    return Fail("json: cannot unmarshal " + std::string(json::detail::KindName(*v)) +
                " into an object");
  return v;
}

json::Value SortedKeys(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::string_view> keys;
    for (const auto& kv : v.as_object()) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    json::Object out;
    for (auto k : keys) out[k] = SortedKeys(v.as_object().at(k));
    return out;
  }
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

std::string IndexPath(std::string_view index, std::string_view rest) {
  return "/" + EscapeSegment(index) + std::string(rest);
}

CatalogEntry ElasticsearchCatalogEntry() {
  CatalogEntry e;
  e.Name = "elasticsearch";
  e.Label = "Elasticsearch";
  e.Example = "http://localhost:9200";
  e.Hint = "Send JSON starting with { for Query DSL, anything else runs as SQL.";
  // No scheme of its own, so no form fields: the connection string is typed whole.
  return e;
}

}  // namespace

extern const bool kElasticsearchRegistered;
const bool kElasticsearchRegistered =
    Register("elasticsearch", [] { return std::make_unique<ElasticsearchAdapter>(); }) &&
    RegisterCatalog(ElasticsearchCatalogEntry());

// ---- names and mappings ----

Result<void> validateESIndexName(std::string_view name) {
  if (name.empty()) return Fail("index name is empty");
  if (name.size() > kMaxIndexName) return Fail("index name is too long");
  auto invalid = [&] { return Fail(Sprintf("invalid index name %q", name)); };
  if (name == "." || name == "..") return invalid();
  if (name.find_first_of(std::string_view("\\/*?\"<>| ,#\0\r\n\t", 15)) != std::string_view::npos) {
    return invalid();
  }
  if (name[0] == '_' || name[0] == '-' || name[0] == '+') return invalid();
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = DecodeRune(name.substr(i));
    if (r < 32 || r == 127) return invalid();
    i += n;
  }
  return Ok();
}

Result<ValueMap> esMappingProperties(const ValueMap& answer, std::string_view name) {
  Value entry = Member(answer, name);
  if (entry.kind() != Value::Kind::kMap) {
    if (answer.size() != 1) return Fail(Sprintf("no mapping returned for %q", name));
    entry = answer.begin()->second;
    if (entry.kind() != Value::Kind::kMap) {
      return Fail(Sprintf("unexpected mapping response for %q", name));
    }
  }
  Value mappings = Member(entry.as_map(), "mappings");
  if (mappings.kind() != Value::Kind::kMap) return Fail(Sprintf("no mappings for %q", name));
  Value props = Member(mappings.as_map(), "properties");
  if (props.kind() != Value::Kind::kMap) return ValueMap{};
  return props.as_map();
}

std::vector<Column> flattenESMapping(const ValueMap& properties, std::string_view prefix) {
  std::vector<Column> out;
  for (const auto& [member, v] : properties) {
    if (v.kind() != Value::Kind::kMap) continue;
    const ValueMap& field = v.as_map();
    Column c;
    c.Name = std::string(prefix) + member;
    Value type = Member(field, "type");
    Value props = Member(field, "properties");
    Value fields = Member(field, "fields");
    if (type.kind() == Value::Kind::kText && !type.as_text().empty()) {
      c.Type = type.as_text();
    } else if (props.kind() == Value::Kind::kMap) {
      c.Type = "object";
    } else {
      c.Type = "unknown";
    }
    c.Nullable = true;
    std::string name = c.Name;
    out.push_back(std::move(c));
    for (const Value* sub : {&props, &fields}) {
      if (sub->kind() != Value::Kind::kMap) continue;
      auto more = flattenESMapping(sub->as_map(), name + ".");
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Column& a, const Column& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Object> parseESCatIndices(const ValueList& entries) {
  std::vector<Object> out;
  for (const auto& e : entries) {
    if (e.kind() != Value::Kind::kMap) continue;
    Value index = Member(e.as_map(), "index");
    if (index.kind() != Value::Kind::kText || index.as_text().empty()) continue;
    Object o{index.as_text(), std::string(kind::kCollection), -1, ""};
    Value count = Member(e.as_map(), "docs.count");
    std::string text;
    switch (count.kind()) {
      case Value::Kind::kText:
        text = count.as_text();
        break;
      case Value::Kind::kInt:
        text = std::to_string(count.as_int());
        break;
      case Value::Kind::kUint:
        text = std::to_string(count.as_uint());
        break;
      default:
        break;
    }
    if (auto n = ParseNumber<int64_t>(TrimSpace(text))) o.Rows = *n;
    out.push_back(std::move(o));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Object& a, const Object& b) { return a.Name < b.Name; });
  return out;
}

// ---- the adapter ----

Result<void> ElasticsearchAdapter::requireClient() const {
  if (!connected_) return Fail(std::string(kNotConnected));
  return Ok();
}

Result<void> ElasticsearchAdapter::Connect(const QueryContext&, std::string_view conn) {
  auto c = RestClient::New("elasticsearch", conn);
  if (!c) return Fail(c.error());
  // The engine's own error text is what operations word their messages around.
  c->SetErrorText([](int status, std::string_view body) {
    std::string_view b = TrimSpace(body);
    return b.empty() ? Sprintf("elasticsearch answered HTTP %d", status) : std::string(b);
  });
  c->SetTooLargeHint("; ask for fewer hits");
  client_ = std::move(*c);
  connected_ = true;
  return Ok();
}

Result<QueryResult> ElasticsearchAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  auto start = std::chrono::steady_clock::now();
  std::string_view text = TrimSpace(query);
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  QueryResult result;
  if (!text.empty() && text[0] == '{') {
    RestRequest r = JSONRequest("POST", "/_all/_search?track_total_hits=true", std::string(text));
    auto a = client_.Call(ctx, r);
    if (!a) {
      return Fail(Worded(a.error(), [&] {
        return Sprintf("error response: [%s] %s", StatusText(a.error()), BodyOf(a.error()));
      }));
    }
    auto doc = ParseObject(a->body);
    if (!doc) return Fail(doc.error());
    const json::Value* outer = json::Get(*doc, "hits");
    const json::Value* hits = outer ? json::Get(*outer, "hits") : nullptr;
    if (hits != nullptr && hits->is_array()) {
      for (const auto& h : hits->as_array()) {
        const json::Value* src = h.is_object() ? json::Get(h, "_source") : nullptr;
        if (src == nullptr || !src->is_object()) continue;
        if (result.Rows.size() >= limit) {
          result.Truncated = true;
          break;
        }
        result.Rows.push_back(ValueFromJSON(*src).as_map());
      }
    }
  } else {
    json::Object body{{"query", json::String(text)}};
    if (limit > 0) body["fetch_size"] = static_cast<int64_t>(limit);
    auto a = client_.Call(ctx, JSONRequest("POST", "/_sql?format=json", json::Write(body)));
    if (!a) {
      return Fail(Worded(a.error(), [&] { return "SQL query failed: " + BodyOf(a.error()); }));
    }
    auto doc = ParseObject(a->body);
    if (!doc) return Fail(doc.error());
    const json::Value* cols = json::Get(*doc, "columns");
    if (cols != nullptr && cols->is_array()) {
      for (const auto& c : cols->as_array()) {
        if (!c.is_object()) continue;
        const json::Value* n = json::Get(c, "name");
        result.Columns.push_back(n == nullptr     ? ""
                                 : n->is_string() ? std::string(n->as_string())
                                                  : json::Write(*n));
      }
    }
    const json::Value* rows = json::Get(*doc, "rows");
    if (rows != nullptr && rows->is_array()) {
      for (const auto& r : rows->as_array()) {
        if (!r.is_array()) continue;
        if (result.Rows.size() >= limit) {
          result.Truncated = true;
          break;
        }
        Row row;
        const auto& cells = r.as_array();
        for (size_t i = 0; i < cells.size() && i < result.Columns.size(); ++i) {
          row[result.Columns[i]] = ValueFromJSON(cells[i]);
        }
        result.Rows.push_back(std::move(row));
      }
    }
    const json::Value* cursor = json::Get(*doc, "cursor");
    if (cursor != nullptr && cursor->is_string() && !cursor->as_string().empty()) {
      result.Truncated = true;
    }
  }
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<void> ElasticsearchAdapter::Ping(const QueryContext& ctx) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.method = "HEAD", .path = "/"});
  if (!a) return Fail(Worded(a.error(), [&] { return "ping failed: " + StatusText(a.error()); }));
  return Ok();
}

Result<std::vector<std::string>> ElasticsearchAdapter::Databases(const QueryContext& ctx) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.path = "/"});
  if (!a) return Fail(a.error());
  auto doc = ParseObject(a->body);
  if (!doc) return Fail(doc.error());
  return std::vector<std::string>{json::GetString(*doc, "cluster_name")};
}

Result<std::vector<std::string>> ElasticsearchAdapter::Tables(const QueryContext& ctx) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.path = "/_cat/indices?format=json"});
  if (!a) {
    return Fail(
        Worded(a.error(), [&] { return "failed to get indices: " + StatusText(a.error()); }));
  }
  auto v = json::Parse(TrimSpace(a->body));
  if (!v) return Fail(v.error());
  if (!v->is_array())
    return Fail("json: cannot unmarshal " + std::string(json::detail::KindName(*v)) +
                " into an array");
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    const json::Value* index = e.is_object() ? json::Get(e, "index") : nullptr;
    if (index != nullptr && index->is_string()) out.emplace_back(index->as_string());
  }
  return out;
}

Result<std::vector<Object>> ElasticsearchAdapter::Objects(const QueryContext& ctx) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.path = "/_cat/indices?format=json&h=index,docs.count"});
  if (!a) {
    return Fail(
        Worded(a.error(), [&] { return "failed to get indices: " + StatusText(a.error()); }));
  }
  auto v = json::Parse(TrimSpace(a->body));
  if (!v) return Fail(v.error());
  if (!v->is_array())
    return Fail("json: cannot unmarshal " + std::string(json::detail::KindName(*v)) +
                " into an array");
  return parseESCatIndices(ValueFromJSON(*v).as_list());
}

Result<std::string> ElasticsearchAdapter::mapping(const QueryContext& ctx, std::string_view index) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  if (auto ok = validateESIndexName(index); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.path = IndexPath(index, "/_mapping")});
  if (!a) {
    return Fail(Worded(a.error(), [&] {
      return Sprintf("failed to get mapping for %q: %s", index, StatusText(a.error()));
    }));
  }
  if (auto doc = ParseObject(a->body); !doc) return Fail(doc.error());
  return std::move(a->body);
}

Result<std::vector<Column>> ElasticsearchAdapter::Columns(const QueryContext& ctx,
                                                          std::string_view index) {
  auto m = mapping(ctx, index);
  if (!m) return Fail(m.error());
  auto doc = json::Parse(TrimSpace(*m));
  if (!doc) return Fail(doc.error());
  auto props = esMappingProperties(ValueFromJSON(*doc).as_map(), index);
  if (!props) return Fail(props.error());
  return flattenESMapping(*props, "");
}

Result<std::string> ElasticsearchAdapter::DDL(const QueryContext& ctx, std::string_view index) {
  auto m = mapping(ctx, index);
  if (!m) return Fail(m.error());
  auto doc = json::Parse(TrimSpace(*m));
  if (!doc) return Fail(doc.error());
  return json::WriteIndent(SortedKeys(*doc));
}

Result<int64_t> ElasticsearchAdapter::RowCount(const QueryContext& ctx, std::string_view index) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  if (auto ok = validateESIndexName(index); !ok) return Fail(ok.error());
  auto a = client_.Call(ctx, RestRequest{.method = "POST", .path = IndexPath(index, "/_count")});
  if (!a) {
    return Fail(Worded(a.error(), [&] {
      return Sprintf("count failed for %q: %s", index, StatusText(a.error()));
    }));
  }
  auto doc = ParseObject(a->body);
  if (!doc) return Fail(doc.error());
  const json::Value* count = json::Get(*doc, "count");
  if (count == nullptr || count->is_null()) return 0;
  auto n = json::detail::ToInt(*count, "count", INT64_MIN, INT64_MAX);
  if (!n) return Fail(n.error());
  return *n;
}

Result<QueryResult> ElasticsearchAdapter::Preview(const QueryContext& ctx, std::string_view index,
                                                  int limit) {
  if (auto ok = requireClient(); !ok) return Fail(ok.error());
  if (auto ok = validateESIndexName(index); !ok) return Fail(ok.error());
  int size = limit <= 0 ? 100 : std::min(limit, 1000);
  if (kRowCap > 0 && kRowCap < size) size = kRowCap;
  auto start = std::chrono::steady_clock::now();
  auto a = client_.Call(
      ctx, JSONRequest("POST", IndexPath(index, "/_search?size=" + std::to_string(size)),
                       R"({"query":{"match_all":{}}})"));
  if (!a) {
    return Fail(Worded(a.error(), [&] {
      return Sprintf("preview failed for %q: %s", index, StatusText(a.error()));
    }));
  }
  auto doc = ParseObject(a->body);
  if (!doc) return Fail(doc.error());
  QueryResult result;
  std::set<std::string, std::less<>> names;
  const json::Value* outer = json::Get(*doc, "hits");
  const json::Value* hits = outer ? json::Get(*outer, "hits") : nullptr;
  if (hits != nullptr && hits->is_array()) {
    for (const auto& h : hits->as_array()) {
      if (result.Rows.size() >= static_cast<size_t>(size)) break;
      if (!h.is_object()) continue;
      Row row;
      row["_id"] = json::GetString(h, "_id");
      const json::Value* src = json::Get(h, "_source");
      if (src != nullptr && src->is_object()) {
        for (const auto& kv : src->as_object()) {
          std::string name = kv.key() == "_id" ? "_source._id" : std::string(kv.key());
          names.insert(name);
          row[name] = ValueFromJSON(kv.value());
        }
      }
      result.Rows.push_back(std::move(row));
    }
  }
  std::vector<std::string> cols{"_id"};
  cols.insert(cols.end(), names.begin(), names.end());
  result.Columns = DedupeColumns(cols);
  result.Message = Sprintf("%d documents (size %d)", result.Rows.size(), size);
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace vl::dbclient::adapter
