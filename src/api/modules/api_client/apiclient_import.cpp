// POST /api/apiclient/import: an OpenAPI 3, Swagger 2 or Postman 2.1 document (JSON or YAML)
// becomes the workbench's requests and folders. Nothing is stored; the page keeps what it wants.
#include <unordered_map>

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/api_client/internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/yaml/yaml.h"

namespace vl::modules::api_client {
namespace {

// Turns an uploaded API description into one JSON object with "requests" and "folders". The
// handler at the end reads the body and hands it to convertApiDescription, which parses it into a
// JSON object, looks at the top-level keys and picks the OpenAPI or the Postman importer; both
// return the same shape. Parsing tries JSON first and YAML second, and measures YAML aliases
// before expanding them. Failures travel up as Result values and end as a plain-text 400. The
// importers read loosely typed input through small lookup helpers that treat a wrong type like a
// missing key.
constexpr size_t kImportLimit = 16'777'216;
// What aliases may add to a document beyond what it holds itself: a few kilobytes of nested
// aliases could otherwise expand beyond any memory.
constexpr uint64_t kAliasValues = 1'000'000;
// Text has a budget of its own, because one long string repeated through a few thousand aliases
// would stay far below the limit on values.
constexpr uint64_t kAliasBytes = 16'777'216;
constexpr std::string_view kDefaultBase = "http://localhost:8080";

// Headers have to be set before WriteHeader sends them. The result of the write is dropped, since
// the status is already decided by then and nothing could be reported.
void plainText(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");
}

// Null means either that v is no object or that the key is absent; a key holding JSON null still
// gives a pointer, so callers test for that themselves. The pointer leads into v and is good only
// while v lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto& o = v.get_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}
// A member of the wrong type looks just like a missing one here and in the two lookups below,
// which lets the importers skip malformed parts without extra checks.
const json::Object* objectAt(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_object() ? &m->get_object() : nullptr;
}
const json::Array* arrayAt(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_array() ? &m->get_array() : nullptr;
}
const json::String* stringAt(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->get_string() : nullptr;
}
// Missing, non-string and empty all come back as "". Callers that must tell an empty string from a
// missing one ask stringAt first.
std::string textAt(const json::Value& v, std::string_view key) {
  const json::String* s = stringAt(v, key);
  return s ? std::string(*s) : "";
}

// The size of the document once its aliases are expanded, counted without expanding them.
struct Cost {
  uint64_t values = 0, bytes = 0;
};
// Computes the expanded size bottom-up and remembers it for each finished node, so an alias costs
// one map lookup however large its target is. The map is keyed by node address, so the tree must
// stay alive and unmoved while the counter is in use.
class CostCounter {
 public:
  CostCounter(uint64_t max_values, uint64_t max_bytes)
      : maxValues_(max_values), maxBytes_(max_bytes) {}
  // Nodes are visited in document order, so an alias's anchor is either done (its cost known)
  // or still open (the alias lies inside it).
  Result<Cost> count(const yaml::Node& n) {
    if (n.kind == yaml::Kind::kAlias) {
      auto t = n.target.lock();
      // The link to the anchor is weak; when it leads nowhere, the alias names an anchor that the
      // document does not define.
      if (!t) return Fail(Sprintf("unknown anchor %q referenced", n.value));
      if (auto it = done_.find(t.get()); it != done_.end()) return it->second;
      return Fail(Sprintf("anchor %q value contains itself", n.value));
    }
    // Each node counts as one value plus the length of its own text, and its children are added
    // below.
    Cost c{1, n.value.size()};
    for (const auto& child : n.children) {
      auto cc = count(*child);
      if (!cc) return cc;
      // Capping at one past the limit keeps repeated sums from overflowing while still marking
      // them as too large. With a limit of 100, 60 + 70 is stored as 101, which the check after
      // the loop refuses.
      c.values = std::min(c.values + cc->values, maxValues_ + 1);
      c.bytes = std::min(c.bytes + cc->bytes, maxBytes_ + 1);
    }
    if (c.values > maxValues_ || c.bytes > maxBytes_)
      return Fail(Sprintf("the document's aliases expand it beyond %d values or %d bytes",
                          maxValues_, maxBytes_));
    // Recorded only once all children are counted. An alias that points at a node still being
    // counted therefore finds no entry and is reported as containing itself, instead of recursing
    // forever.
    done_[&n] = c;
    return c;
  }

 private:
  uint64_t maxValues_, maxBytes_;
  std::unordered_map<const yaml::Node*, Cost> done_;
};

// The baseline without expansion: an alias counts as one value plus its name and is not followed,
// so the walk ends even when an alias points back at its own ancestor.
Cost sourceCost(const yaml::Node& n) {
  Cost c{1, n.value.size()};
  if (n.kind == yaml::Kind::kAlias) return c;
  for (const auto& child : n.children) {
    Cost cc = sourceCost(*child);
    c.values += cc.values;
    c.bytes += cc.bytes;
  }
  return c;
}

// Whether a value nests deeper than the YAML layer allows; walked without recursion.
bool tooDeep(const json::Value& root) {
  // The root is level 1, so a document with exactly kMaxDepth levels passes and one level more is
  // refused.
  std::vector<std::pair<const json::Value*, int>> stack = {{&root, 1}};
  while (!stack.empty()) {
    // The pair is copied, not referenced, because pop_back destroys the element and the pushes
    // below may move the vector's storage.
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > yaml::kMaxDepth) return true;
    if (v->is_object())
      for (const auto& m : v->get_object()) stack.emplace_back(&m.value(), depth + 1);
    else if (v->is_array())
      for (const auto& e : v->get_array()) stack.emplace_back(&e, depth + 1);
  }
  return false;
}

// The body as a string-keyed mapping: JSON directly, anything else through the YAML layer.
Result<json::Value> parseDocument(std::string_view body) {
  // A JSON syntax error is not reported as such: the text goes on to the YAML parser, and the
  // message the user sees is the one from there.
  if (auto j = json::Parse(body)) {
    // A bare null becomes an empty object, so it ends in the importer's "Unrecognized format"
    // message rather than in a complaint about mappings.
    if (j->is_null()) return json::Value(json::Object());
    if (!j->is_object()) return Fail("the document is not a mapping");
    // The Postman walk recurses once per folder level, so JSON input needs the same bound on
    // nesting that YAML input gets.
    if (tooDeep(*j)) return Fail(Sprintf("nesting deeper than %d levels", yaml::kMaxDepth));
    return *j;
  }
  auto doc = yaml::Parse(body);
  if (!doc) return Fail(doc.error());
  // Aliases may add this much to what the document holds itself.
  Cost own = sourceCost(**doc);
  // The limits grow with the document, so a large file without aliases is never refused here. One
  // that holds 50 values and 400 bytes may expand to 1,000,050 values and 16,777,616 bytes.
  CostCounter counter(own.values + kAliasValues, own.bytes + kAliasBytes);
  auto cost = counter.count(**doc);
  if (!cost) return Fail(cost.error());
  // Conversion expands the aliases for real, so it must come after the count has succeeded.
  auto v = yaml::ToJSON(**doc, cost->values + 1);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::Value(json::Object());
  if (!v->is_object()) return Fail("the document is not a mapping");
  return v;
}

// Strips only the last extension, and only when no path separator follows the dot: "shop.v2.yaml"
// gives "shop.v2", "a.b/c" stays whole, and ".yaml" becomes empty and falls back to the default
// name.
std::string collectionName(std::string name) {
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos)
    name.resize(dot);
  return name.empty() ? "Imported APIs" : name;
}

json::Object authOf(std::string type) {
  json::Object o;
  o["type"] = std::move(type);
  return o;
}

// Accepts both kinds of separator whatever the server runs on, since the path comes from the
// exporting machine: "C:\tmp\a.png" gives "a.png". A path that ends in a separator gives "".
std::string lastPathElement(std::string_view src) {
  size_t cut = src.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? src : src.substr(cut + 1));
}

// ---- OpenAPI and Swagger ---------------------------------------------------------------------

Result<json::Value> importOpenAPI(const json::Value& doc, const std::string& collection) {
  // Serves OpenAPI 3 and Swagger 2 alike, as both list their operations under "paths". Each
  // operation becomes one request; malformed entries are skipped without failing the import.
  const json::Object* paths = objectAt(doc, "paths");
  if (!paths) return Fail("No paths found in OpenAPI spec");
  std::string base(kDefaultBase);
  // Only the first server is used. Swagger 2 has no "servers" list, so its requests start with the
  // default base.
  if (const json::Array* servers = arrayAt(doc, "servers"); servers && !servers->empty()) {
    if (const json::String* url = stringAt((*servers)[0], "url")) base = std::string(*url);
  }
  // Doubles as a filter: a path item also holds keys such as "parameters" or "summary", which are
  // not operations. Keys are upper-cased before the lookup, so "get" matches.
  static const std::set<std::string> kMethods = {"GET",    "POST",  "PUT",
                                                 "DELETE", "PATCH", "OPTIONS"};
  json::Array requests;
  for (const auto& [path, item] : *paths) {
    if (!item.is_object()) continue;
    for (const auto& [key, op] : item.get_object()) {
      std::string method = ToUpper(std::string(key));
      if (!kMethods.contains(method) || !op.is_object()) continue;
      std::string folder = collection;
      // Only the first tag decides the folder: tags [orders, admin] in collection "Shop" give
      // "Shop / orders". An untagged operation goes into the collection itself.
      if (const json::Array* tags = arrayAt(op, "tags");
          tags && !tags->empty() && (*tags)[0].is_string())
        folder += " / " + std::string((*tags)[0].get_string());
      // Without a summary the name is built from the operation, for example "GET /pets".
      std::string name =
          stringAt(op, "summary") ? textAt(op, "summary") : method + " " + std::string(path);
      std::string url = base + std::string(path);
      json::Array headers, params;
      if (const json::Array* ps = arrayAt(op, "parameters")) {
        for (const auto& p : *ps) {
          std::string pname = textAt(p, "name");
          // A parameter that is only a "$ref" has no name of its own and is skipped here;
          // references are not resolved.
          if (!p.is_object() || pname.empty()) continue;
          std::string in = textAt(p, "in");
          json::Object row;
          row["key"] = pname;
          row["value"] = "";
          row["description"] = textAt(p, "description");
          if (in == "query") {
            const json::Value* req = member(p, "required");
            // Query parameters start switched on only when "required" is literally true, so
            // optional ones are listed but not sent until the user enables them.
            row["enabled"] = req && req->is_bool() && req->get_bool();
            params.push_back(std::move(row));
          } else if (in == "header") {
            row["enabled"] = true;
            headers.push_back(std::move(row));
          } else if (in == "path") {
            // Path parameters get no row; they change the placeholder style in the URL instead, so
            // "/pets/{id}" becomes "/pets/:id". Other places, such as "cookie", add nothing.
            url = ReplaceAll(url, "{" + pname + "}", ":" + pname);
          }
        }
      }
      json::Object request;
      request["method"] = method;
      request["url"] = url;
      request["via"] = "panel";
      request["headers"] = std::move(headers);
      request["params"] = std::move(params);
      request["auth"] = authOf("inherit");
      request["bodyMode"] = "none";
      if (const json::Value* rb = member(op, "requestBody")) {
        if (const json::Object* content = objectAt(*rb, "content")) {
          // The order is the precedence: an operation that accepts both JSON and form data gets a
          // JSON body, because the loop stops at the first match. Keys are compared exactly, so an
          // unlisted type leaves bodyMode at "none". An empty second string means that no rawLang
          // is set.
          static const std::pair<const char*, std::pair<const char*, const char*>> kTypes[] = {
              {"application/json", {"raw", "json"}},
              {"application/xml", {"raw", "xml"}},
              {"application/x-www-form-urlencoded", {"urlencoded", ""}},
              {"multipart/form-data", {"form-data", ""}},
              {"application/octet-stream", {"binary", ""}},
          };
          for (const auto& [type, mode] : kTypes) {
            if (!content->contains(type)) continue;
            request["bodyMode"] = mode.first;
            if (*mode.second) request["rawLang"] = mode.second;
            break;
          }
        }
      }
      json::Object out;
      out["name"] = name;
      out["folder"] = folder;
      out["request"] = std::move(request);
      requests.push_back(std::move(out));
    }
  }
  json::Object result;
  // With nothing to import, "requests" is null rather than an empty array, while "folders" stays
  // an array; the Postman importer does the same.
  result["requests"] = requests.empty() ? json::Value(nullptr) : json::Value(std::move(requests));
  result["folders"] = json::Array();
  return json::Value(std::move(result));
}

}  // namespace

// ---- Postman ---------------------------------------------------------------------------------

json::Array postmanRows(const json::Value& v) {
  // Shared by headers, query parameters and both kinds of form body. Anything but an array gives
  // no rows, so callers can pass a null value for a missing member.
  json::Array rows;
  if (!v.is_array()) return rows;
  for (const auto& e : v.get_array()) {
    std::string key = textAt(e, "key");
    if (!e.is_object() || key.empty()) continue;
    json::Object row;
    row["key"] = key;
    row["value"] = textAt(e, "value");
    row["description"] = textAt(e, "description");
    const json::Value* disabled = member(e, "disabled");
    // A row is on unless "disabled" is literally true; a missing or non-boolean flag leaves it on.
    row["enabled"] = !(disabled && disabled->is_bool() && disabled->get_bool());
    const json::Value* type = member(e, "type");
    // A file row keeps only the file's name, because src is a path on the exporting machine and
    // its content is not in the document. When src is not a string, fileName is left out.
    if (type && type->is_string() && type->get_string() == "file") {
      row["type"] = "file";
      row["value"] = "";
      if (const json::String* src = stringAt(e, "src")) row["fileName"] = lastPathElement(*src);
    } else if (type && !type->is_null()) {
      // The type is written only for rows that state one; rows without it, as headers usually are,
      // get no "type" member.
      row["type"] = "text";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Postman 2.1 keeps the settings in an array named after the type, as in
// {"type":"basic","basic":[{"key":"username","value":"u"}]}. That array is flattened into a map,
// from which each branch picks its fields; a missing setting becomes "".
json::Object postmanAuth(const json::Value& v) {
  if (!v.is_object()) return authOf("none");
  std::string t = textAt(v, "type");
  if (t == "noauth") return authOf("none");
  std::map<std::string, std::string> attrs;
  if (const json::Array* list = arrayAt(v, t)) {
    for (const auto& e : *list) {
      // Settings whose value is not a string are ignored. When a key repeats, the last one wins.
      if (!e.is_object() || !stringAt(e, "value")) continue;
      attrs[textAt(e, "key")] = textAt(e, "value");
    }
  }
  auto attr = [&](const std::string& k) {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  };
  json::Object out;
  if (t == "basic") {
    out = authOf("basic");
    out["username"] = attr("username");
    out["password"] = attr("password");
  } else if (t == "apikey") {
    out = authOf("apikey");
    out["key"] = attr("key");
    out["value"] = attr("value");
    // Only an explicit "query" places the key in the URL; a missing or different value means a
    // header.
    out["in"] = attr("in") == "query" ? "query" : "header";
  } else if (t == "bearer") {
    out = authOf("bearer");
    out["token"] = attr("token");
  } else if (t == "oauth2") {
    out = authOf("oauth2");
    out["token"] = attr("accessToken");
    out["prefix"] = "Bearer";
  } else {
    // Every type not handled above becomes "none", so its settings are not carried over.
    out = authOf("none");
  }
  return out;
}

// Overwrites fields of a request that the caller has already given defaults. An unknown mode, or a
// body that is no object, changes nothing and leaves bodyMode "none".
void applyPostmanBody(json::Object& request, const json::Value& v) {
  if (!v.is_object()) return;
  std::string mode = textAt(v, "mode");
  if (mode == "raw") {
    request["bodyMode"] = "raw";
    if (const json::String* raw = stringAt(v, "raw")) request["body"] = *raw;
    // The language sits at options.raw.language; when any step of that path is missing or empty,
    // the body counts as plain text.
    std::string lang = "text";
    const json::Value* opts = member(v, "options");
    if (const json::Value* raw = opts ? member(*opts, "raw") : nullptr) {
      std::string l = textAt(*raw, "language");
      if (!l.empty()) lang = l;
    }
    request["rawLang"] = lang;
  } else if (mode == "file") {
    request["bodyMode"] = "binary";
    if (const json::Value* file = member(v, "file"); file && stringAt(*file, "src")) {
      json::Object bin;
      // Only the name of the file is taken over; the data stays empty, to be supplied later.
      bin["fileName"] = lastPathElement(textAt(*file, "src"));
      bin["contentType"] = "";
      bin["dataB64"] = "";
      request["binary"] = std::move(bin);
    }
  } else if (mode == "graphql") {
    request["bodyMode"] = "graphql";
    json::Object g;
    const json::Value* gq = member(v, "graphql");
    g["query"] = gq ? textAt(*gq, "query") : "";
    g["variables"] = gq ? textAt(*gq, "variables") : "";
    request["graphql"] = std::move(g);
  } else if (mode == "formdata") {
    request["bodyMode"] = "form-data";
    const json::Value* rows = member(v, "formdata");
    request["formData"] = postmanRows(rows ? *rows : json::Value());
  } else if (mode == "urlencoded") {
    request["bodyMode"] = "urlencoded";
    const json::Value* rows = member(v, "urlencoded");
    request["urlEncoded"] = postmanRows(rows ? *rows : json::Value());
  }
}

// "exec" may be a list of lines or a single string; the lines are joined with newlines, so
// ["a();","b();"] becomes two lines of one script. With several events of the same kind, the last
// one that has lines wins.
void applyPostmanScripts(json::Object& request, const json::Value& v) {
  if (!v.is_array()) return;
  for (const auto& e : v.get_array()) {
    const json::Value* script = member(e, "script");
    if (!script || !script->is_object()) continue;
    std::vector<std::string> lines;
    if (const json::Value* exec = member(*script, "exec")) {
      if (exec->is_array()) {
        for (const auto& l : exec->get_array())
          if (l.is_string()) lines.emplace_back(l.get_string());
      } else if (exec->is_string()) {
        lines.emplace_back(exec->get_string());
      }
    }
    // Leaving here keeps an empty event from overwriting a script set by an earlier one.
    if (lines.empty()) continue;
    std::string listen = textAt(e, "listen");
    if (listen == "test")
      request["postScript"] = Join(lines, "\n");
    else if (listen == "prerequest")
      request["preScript"] = Join(lines, "\n");
  }
}

namespace {

Result<json::Value> importPostman(const json::Value& doc, const std::string& collection) {
  // This importer also receives every document not recognised as OpenAPI, which is why the message
  // names both formats.
  const json::Array* top = arrayAt(doc, "item");
  if (!top) return Fail("Unrecognized format: expected OpenAPI 'paths' or Postman 'item'");
  json::Array requests, folders;
  // Lists a folder only when it carries auth that the workbench can apply. Absent, "noauth" and
  // unsupported auth all reduce to "none" and leave no entry.
  auto folderItem = [&](const std::string& path, const json::Value* auth) {
    json::Object a = postmanAuth(auth ? *auth : json::Value());
    if (a["type"] == "none") return;
    json::Object f;
    f["path"] = path;
    f["auth"] = std::move(a);
    folders.push_back(std::move(f));
  };
  // The collection acts as the root folder, so its auth is listed under the collection's own name.
  folderItem(collection, member(doc, "auth"));
  // The parser bounds the nesting, so the walk's depth is bounded too.
  std::function<void(const json::Array&, const std::string&)> walk = [&](const json::Array& items,
                                                                         const std::string& path) {
    for (const auto& e : items) {
      if (!e.is_object()) continue;
      // An "item" array is what makes an entry a folder, and its children are visited before its
      // next sibling, so requests keep the document's order.
      if (const json::Array* sub = arrayAt(e, "item")) {
        // A folder "Orders" inside "Shop" gets the path "Shop / Orders". An unnamed folder adds no
        // level, and its requests land in the parent's path.
        std::string p = stringAt(e, "name") ? path + " / " + textAt(e, "name") : path;
        folderItem(p, member(e, "auth"));
        walk(*sub, p);
        continue;
      }
      const json::Value* req = member(e, "request");
      if (!req || !req->is_object()) continue;
      std::string name = stringAt(e, "name") ? textAt(e, "name") : "Untitled";
      std::string method = stringAt(*req, "method") ? ToUpper(textAt(*req, "method")) : "GET";
      // Postman writes the URL either as an object with the full text in "raw" or as a plain
      // string. Only the object form has a separate query list; in a string the query simply stays
      // part of the text.
      const json::Value* url = member(*req, "url");
      std::string urlText;
      if (url && url->is_object())
        urlText = textAt(*url, "raw");
      else if (url && url->is_string())
        urlText = std::string(url->get_string());
      json::Object request;
      request["method"] = method;
      request["url"] = urlText;
      const json::Value* header = member(*req, "header");
      request["headers"] = postmanRows(header ? *header : json::Value());
      const json::Value* query = url && url->is_object() ? member(*url, "query") : nullptr;
      request["params"] = postmanRows(query ? *query : json::Value());
      const json::Value* auth = member(*req, "auth");
      // Missing or null auth means "inherit", so the folder's auth applies, whereas an explicit
      // "noauth" object becomes "none" and switches it off for this request.
      request["auth"] = auth && auth->is_object() ? postmanAuth(*auth) : authOf("inherit");
      // These defaults must be set before the body is applied below, which overwrites them where
      // the document has something to say.
      request["bodyMode"] = "none";
      request["body"] = "";
      request["via"] = "panel";
      request["timeoutSec"] = 30;
      if (const json::Value* body = member(*req, "body")) applyPostmanBody(request, *body);
      if (const json::Value* ev = member(e, "event")) applyPostmanScripts(request, *ev);
      json::Object out;
      out["name"] = name;
      out["folder"] = path;
      out["request"] = std::move(request);
      requests.push_back(std::move(out));
    }
  };
  walk(*top, collection);
  json::Object result;
  result["requests"] = requests.empty() ? json::Value(nullptr) : json::Value(std::move(requests));
  result["folders"] = std::move(folders);
  return json::Value(std::move(result));
}

}  // namespace

// The file name only supplies the collection's name; the format is decided by the content alone.
Result<json::Value> convertApiDescription(std::string_view body, std::string_view filename) {
  auto doc = parseDocument(body);
  if (!doc) return Fail("Failed to parse YAML/JSON: " + doc.error().message());
  std::string collection = collectionName(std::string(filename));
  const json::Object& top = doc->get_object();
  auto nonNull = [&](std::string_view k) {
    auto it = top.find(k);
    return it != top.end() && !it->value().is_null();
  };
  // "openapi" counts even when its value is null, the other two only with a value. So "openapi:
  // 3.0.0" alone fails with the message about missing paths, while a lone empty "paths:" goes to
  // the Postman importer and gets the general one.
  bool openapi = top.contains("openapi") || nonNull("swagger") || nonNull("paths");
  return openapi ? importOpenAPI(*doc, collection) : importPostman(*doc, collection);
}

// A read that fails, as with a body over the limit, and a document that cannot be converted both
// answer 400; only the message differs.
void handleApiImport(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto body = r.ReadAll(kImportLimit);
  if (!body) return plainText(w, 400, "Failed to read body");
  auto result = convertApiDescription(*body, r.Query().Get("filename"));
  if (!result) return plainText(w, 400, result.error().message());
  api::core::WritePlainJSON(w, 200, *result);
}

}  // namespace vl::modules::api_client
