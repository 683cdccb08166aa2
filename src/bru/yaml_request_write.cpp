// Requests and their auth written back onto the kept YAML tree of a request file.
#include <charconv>

#include "base/strings.h"
#include "bru/request.h"
#include "bru/yaml_request.h"
#include "bru/yaml_rows.h"

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// The orders place a key that is added to an existing map: `info` added to a file that starts with
// `http` lands ahead of it.
const KeyOrder kRequestOrder = {"info",     "http",     "graphql", "runtime",
                                "settings", "examples", "docs",    "app"};
const KeyOrder kInfoOrder = {"name", "type", "version", "seq", "tags", "description"};
const KeyOrder kHttpOrder = {"method", "url", "headers", "params", "body", "auth"};
const KeyOrder kRuntimeOrder = {"variables", "scripts", "assertions", "actions"};
const KeyOrder kBodyOrder = {"type", "data", "query", "variables"};
const KeyOrder kAuthOrder = {"type", "username", "password", "token", "key", "value", "placement"};

std::string lowered(std::string_view s) { return ToLower(TrimSpace(s)); }

// Gives "" when there is no auth or it is a list, but "none" for a map without a type.
// writeYAMLAuth relies on the difference: "none" is already the wanted state, while "" is not. A
// scalar such as `Inherit` is lowered to "inherit".
std::string currentMode(const Node* auth) {
  const Node* a = deref(auth);
  if (a == nullptr) return "";
  if (a->kind == yaml::Kind::kScalar) return lowered(str(a));
  if (mapping(a)) {
    std::string t = lowered(str(get(a, {"type"})));
    return t.empty() ? "none" : t;
  }
  return "";
}

// Compares exactly, so "Password" with a capital does not count and its auth node is left
// untouched.
bool fetchingGrant(std::string_view grant) {
  return grant == "client_credentials" || grant == "password";
}

// Translates the block's keys into the YAML names, in the order they are to be written. A key the
// block lacks comes out as an empty string. Placement values fall to a default: whatever is not
// "queryparams" is written as "header", and whatever is not "basic_auth_header" as "body". For a
// mode without a table of its own, the pairs are copied unchanged.
std::vector<std::pair<std::string, std::string>> authFields(std::string_view mode, const File& f) {
  const Block* b = f.Block("auth:" + std::string(mode));
  auto v = [&](std::string_view k) { return Value(b, k); };
  if (mode == "basic") return {{"username", v("username")}, {"password", v("password")}};
  if (mode == "bearer") return {{"token", v("token")}};
  if (mode == "apikey") {
    return {{"key", v("key")},
            {"value", v("value")},
            {"placement", v("placement") == "queryparams" ? "query" : "header"}};
  }
  if (mode == "oauth2") {
    std::vector<std::pair<std::string, std::string>> out = {
        {"flow", v("grant_type")},
        {"accessTokenUrl", v("access_token_url")},
        {"clientId", v("client_id")},
        {"clientSecret", v("client_secret")},
        {"scope", v("scope")}};
    // Other grants do not use these two, and writeYAMLAuth removes leftovers of them.
    if (v("grant_type") == "password") {
      out.push_back({"username", v("username")});
      out.push_back({"password", v("password")});
    }
    out.push_back({"credentialsPlacement",
                   v("credentials_placement") == "basic_auth_header" ? "basic" : "body"});
    out.push_back({"tokenPlacement", v("token_placement") == "url" ? "query" : "header"});
    out.push_back({"tokenHeaderPrefix", v("token_header_prefix")});
    return out;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const Pair& p : pairs(b)) out.push_back({p.Key, p.Value});
  return out;
}

std::optional<int64_t> positive(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be one number above zero: "3x" fails because the parse ends before the
  // text does, " 3" because from_chars skips no spaces, and a number too big for 64 bits through
  // `ec`. "0" and "-1" parse but are refused by the last test.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

// Compares the wanted mode with the one in the tree first. The same mode is edited in place, so
// keys unknown to the writer survive; a different mode gets a fresh map, so fields of the old mode
// do not linger. `order` places `auth` inside `m`, while kAuthOrder places the keys inside `auth`.
void writeYAMLAuth(Node& m, const KeyOrder& order, std::string_view mode, const File& f,
                   bool folder) {
  const bool has = keyIndex(m, "auth") >= 0;
  const Node* current = has ? get(&m, {"auth"}) : nullptr;
  const std::string cur = currentMode(current);
  if (mode.empty()) return;
  if (mode == "none") {
    if (cur == "none") return;
    // Without an `auth` key a folder counts as inheriting, as the next branch shows, so "none" has
    // to be spelled out there. In a request a missing key already reads as "none".
    if (folder) {
      NodePtr n = newMap();
      setStr(*n, "type", "none", kAuthOrder);
      put(m, "auth", n, order);
    } else {
      drop(m, "auth");
    }
    return;
  }
  if (mode == "inherit") {
    if (cur == "inherit" || (!has && folder)) return;
    put(m, "auth", newStr("inherit"), order);
    return;
  }
  // For such grants the reader keeps nothing but the grant type, so writing the fields would blank
  // the client id and the rest in the file.
  if (mode == "oauth2" && !fetchingGrant(Value(f.Block("auth:oauth2"), "grant_type"))) return;
  const bool known = mode == "basic" || mode == "bearer" || mode == "apikey" || mode == "oauth2";
  // A mode such as digest is read without a block, so there is nothing to update while the mode
  // stays the same.
  if (!known && mode == cur) return;

  auto fields = authFields(mode, f);
  NodePtr target;
  // `cur` is in lower case, so `type: Basic` still matches "basic" and keeps its map.
  if (!has || !mapping(deref(current)) || cur != mode) {
    target = newMap();
    put(m, "auth", target, order);
  } else {
    target = getMap(m, "auth");  // an aliased map is copied first
  }
  setStr(*target, "type", mode, kAuthOrder);
  for (const auto& [key, value] : fields) setStr(*target, key, value, kAuthOrder);
  if (mode == "oauth2") {
    // Removes the other spellings of the keys just written. If `client_id: old` stayed beside an
    // emptied `clientId`, the reader would fall back to "old" and undo the edit.
    for (std::string_view k :
         {"grant_type", "grantType", "access_token_url", "client_id", "client_secret",
          "credentials_placement", "token_placement", "token_header_prefix"}) {
      drop(*target, k);
    }
    // Clears the credentials left in the map after a change from the password grant to
    // client_credentials.
    if (Value(f.Block("auth:oauth2"), "grant_type") != "password") {
      drop(*target, "username");
      drop(*target, "password");
    }
  }
}

// `body` is null when the section has no body map. GraphQL bodies hold `query` and `variables`,
// HTTP ones `type` and `data`, and the two forms must not mix in one map.
void writeYAMLBody(Node& section, const File& f, std::string_view mode, bool graphql) {
  NodePtr body = getMap(section, "body");
  if (graphql) {
    std::string query = textOf(f.Block("body:graphql"));
    std::string vars = textOf(f.Block("body:graphql:vars"));
    if (!query.empty() || !vars.empty()) {
      // A `type` key marks an HTTP body, which is replaced whole so that its `data` does not stay
      // beside the query.
      if (!body || keyIndex(*body, "type") >= 0) {
        body = newMap();
        put(section, "body", body, kHttpOrder);
      }
      setOrDrop(*body, "query", query, kBodyOrder);
      setOrDrop(*body, "variables", vars, kBodyOrder);
    } else if (body) {
      drop(section, "body");
    }
    return;
  }
  struct bodyType {
    std::string_view mode, type;
  };
  static constexpr bodyType kTypes[] = {{"json", "json"},
                                        {"text", "text"},
                                        {"xml", "xml"},
                                        {"sparql", "sparql"},
                                        {"file", "file"},
                                        {"multipartForm", "multipart-form"},
                                        {"formUrlEncoded", "form-urlencoded"}};
  const bodyType* t = nullptr;
  for (const bodyType& k : kTypes) {
    if (k.mode == mode) t = &k;
  }
  // Reached for "none" and for modes outside the table, such as "avro". A body of a type in the
  // table, or of no type, is then removed.
  if (t == nullptr) {
    if (!body) return;
    std::string type = lowered(str(get(body.get(), {"type"})));
    if (type.empty() || type == "none") {
      drop(section, "body");
      return;
    }
    for (const bodyType& k : kTypes) {
      if (k.type == type) {
        drop(section, "body");
        return;
      }
    }
    return;  // a body the writer does not know stays
  }
  // A body of the same type keeps its map and so its other keys. `JSON` matches "json" and is
  // respelled below.
  if (!body || !EqualFoldASCII(TrimSpace(str(get(body.get(), {"type"}))), t->type)) {
    body = newMap();
    put(section, "body", body, kHttpOrder);
  }
  setStr(*body, "type", t->type, kBodyOrder);
  if (t->type == "file") {
    writeList(*body, "data", kBodyOrder, taggedRows(f.Block("body:file"), fileCodec), fileCodec);
  } else if (t->type == "multipart-form") {
    writeList(*body, "data", kBodyOrder, taggedRows(f.Block("body:multipart-form"), multipartCodec),
              multipartCodec);
  } else if (t->type == "form-urlencoded") {
    writeList(*body, "data", kBodyOrder, rowsOf(f.Block("body:form-urlencoded"), ""), headerCodec);
  } else {
    // Works for json, text, xml and sparql because their type is also the suffix of their block
    // name.
    setStr(*body, "data", textOf(f.Block("body:" + std::string(t->type))), kBodyOrder);
  }
}

// Updates the tree in a fixed sequence: info, the section, auth, then runtime. Without a method
// block it returns before touching anything.
void applyYAMLRequest(Node& root, const File& f) {
  const Block* method = methodBlock(f);
  if (method == nullptr) return;
  const Block* meta = f.Block("meta");
  const std::string kind = Value(meta, "type") == "graphql" ? "graphql" : "http";
  const std::string other = kind == "graphql" ? "http" : "graphql";

  NodePtr info = ensureMap(root, "info", kRequestOrder);
  std::string name = Value(meta, "name");
  // An empty name is written over an existing one, but does not add the key to a file that has
  // none.
  if (!name.empty() || keyIndex(*info, "name") >= 0) setStr(*info, "name", name, kInfoOrder);
  setStr(*info, "type", kind, kInfoOrder);
  if (auto seq = positive(Value(meta, "seq"))) setInt(*info, "seq", *seq, kInfoOrder);

  // When the kind has changed, the section's key is renamed where it stands, so its position, URL
  // and other contents carry over. The new name goes onto a clone, leaving the old key node as it
  // was. If both sections exist, neither is renamed.
  if (keyIndex(root, kind) < 0) {
    int i = keyIndex(root, other);
    if (i >= 0) {
      NodePtr renamed = cloneNode(root.children[static_cast<size_t>(i)].get());
      renamed->value = kind;
      root.children[static_cast<size_t>(i)] = renamed;
    }
  }
  NodePtr section = ensureMap(root, kind, kRequestOrder);
  setStr(*section, "method", ToUpper(method->Name), kHttpOrder);
  setStr(*section, "url", method->Value("url"), kHttpOrder);
  writeList(*section, "headers", kHttpOrder, rowsOf(f.Block("headers"), ""), headerCodec);
  // The two blocks share one YAML list, query rows first, with the tag telling them apart.
  std::vector<listRow> params = rowsOf(f.Block("params:query"), "query");
  for (listRow& r : rowsOf(f.Block("params:path"), "path")) params.push_back(std::move(r));
  writeList(*section, "params", kHttpOrder, params, paramCodec);
  writeYAMLBody(*section, f, method->Value("body"), kind == "graphql");

  // Follows the reader's precedence: the section's auth wins. Auth is written under `runtime` just
  // when it already lives there and the section has none; writing it to the section then would
  // leave two copies.
  NodePtr runtime = keyIndex(*section, "auth") < 0 ? getMap(root, "runtime") : nullptr;
  if (runtime && keyIndex(*runtime, "auth") >= 0) {
    writeYAMLAuth(*runtime, kRuntimeOrder, method->Value("auth"), f, false);
  } else {
    writeYAMLAuth(*section, kHttpOrder, method->Value("auth"), f, false);
  }

  std::vector<listRow> pre = rowsOf(f.Block("vars:pre-request"), "");
  std::vector<listRow> post = rowsOf(f.Block("vars:post-response"), "");
  std::vector<listRow> asserts = rowsOf(f.Block("assert"), "");
  std::vector<listRow> scripts = scriptRows(f);
  runtime = getMap(root, "runtime");
  // Returns before ensureMap can add an empty `runtime` to a file that needs none.
  if (!runtime && pre.empty() && post.empty() && asserts.empty() && scripts.empty()) return;
  runtime = ensureMap(root, "runtime", kRequestOrder);
  writeList(*runtime, "variables", kRuntimeOrder, pre, variableCodec);
  writeList(*runtime, "scripts", kRuntimeOrder, scripts, scriptCodec);
  writeList(*runtime, "assertions", kRuntimeOrder, asserts, assertionCodec);
  writeList(*runtime, "actions", kRuntimeOrder, post, actionCodec);
  // Emptied lists leave no key behind, so the map may now be empty. Auth or another remaining key
  // keeps it.
  if (runtime->children.empty()) drop(root, "runtime");
}

}  // namespace vl::bru
