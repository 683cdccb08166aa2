/*
 * Turns the YAML tree of a request into the blocks the rest of the program works with. The request
 * reader settles the type, section and method first and fails there if one is unusable; after that
 * it appends blocks in a fixed order. Row codecs decode list items, and separate readers for auth
 * and body return a mode name along with the blocks, because the method block has to name both
 * modes before those blocks are added. Optional fields that are absent become empty text or a
 * default.
 */
#include "bru/yaml_request.h"

#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "bru/yaml_rows.h"

namespace vl::bru {
namespace {

using yaml::Node;

std::string text(const Node* n, std::string_view key) { return str(get(n, {key})); }

std::string lowered(std::string_view s) { return ToLower(TrimSpace(s)); }

// An item the codec refuses is left out, so the result can be shorter than the list.
std::vector<Pair> readWith(const Node* list, const rowCodec& codec) {
  std::vector<Pair> out;
  for (const Node* item : items(list)) {
    listRow row;
    if (item != nullptr && codec.readRow(*item, row)) out.push_back(row.Pair);
  }
  return out;
}

// Every item gives a pair; one the codec refuses gives an empty one.
std::vector<Pair> everyItem(const Node* list, const rowCodec& codec) {
  std::vector<Pair> out;
  for (const Node* item : items(list)) {
    listRow row;
    // A refused row may be partly filled, so it is cleared before its pair is added. The result
    // then has one pair per item, in the same positions.
    if (item == nullptr || !codec.readRow(*item, row)) row = {};
    out.push_back(row.Pair);
  }
  return out;
}

// The first of the keys whose text is not empty.
std::string firstOf(const Node* m, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (std::string t = text(m, k); !t.empty()) return t;
  }
  return "";
}

std::string kindWords(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"grpc", "gRPC request"},
      {"websocket", "WebSocket request"},
      {"script", "script"},
      {"app", "app"}};
  if (auto it = kLabels.find(type); it != kLabels.end()) return it->second;
  // A type not in the table is quoted as given, so the error message shows what the file says.
  return Quote(type) + " item";
}

}  // namespace

// The one static object is built on the first call, so callers get the same error each time.
const Error& ErrNotRequest() {
  static const Error kErr = Error::Sentinel("not an OpenCollection request");
  return kErr;
}

std::vector<Pair> pairsOf(const Node* list) { return readWith(list, headerCodec); }
std::vector<Pair> variablesOf(const Node* list) { return readWith(list, variableCodec); }
std::vector<Pair> actionsOf(const Node* list) { return readWith(list, actionCodec); }
std::vector<Pair> assertionsOf(const Node* list) { return readWith(list, assertionCodec); }

void addScripts(File& f, const Node* list) {
  std::map<std::string, std::string, std::less<>> code;
  for (const Node* item : items(list)) {
    listRow row;
    if (item != nullptr && scriptCodec.readRow(*item, row) && !row.Pair.Value.empty()) {
      // A later script of the same type replaces an earlier one, while an item with empty code
      // replaces nothing.
      code[row.Pair.Key] = row.Pair.Value;
    }
  }
  // Blocks follow the order of this table, not of the file. A type the table does not list is
  // dropped.
  for (const scriptKind& k : scriptKinds) {
    if (auto it = code.find(k.type); it != code.end()) {
      f.Blocks.push_back(NewText(std::string(k.block), it->second));
    }
  }
}

// Returns the auth mode and, for types with fields, their block. An empty mode means nothing
// usable was found, which the caller writes as none. A plain word is a mode by itself: Inherit
// gives inherit and no block.
std::pair<std::string, BlockPtr> readYAMLAuth(const Node* n) {
  const Node* a = deref(n);
  if (a == nullptr || a->kind == yaml::Kind::kSequence) return {"", nullptr};
  if (a->kind == yaml::Kind::kScalar) return {lowered(str(a)), nullptr};
  if (!mapping(a)) return {"", nullptr};
  std::string type = lowered(text(a, "type"));
  if (type.empty()) return {"none", nullptr};
  if (type == "basic") {
    return {type, NewDict("auth:basic",
                          {{"username", text(a, "username")}, {"password", text(a, "password")}})};
  }
  if (type == "bearer") return {type, NewDict("auth:bearer", {{"token", text(a, "token")}})};
  if (type == "apikey") {
    // Query is the one placement that is translated; an absent or different one counts as header.
    std::string placement =
        EqualFoldASCII(text(a, "placement"), "query") ? "queryparams" : "header";
    return {type, NewDict("auth:apikey", {{"key", text(a, "key")},
                                          {"value", text(a, "value")},
                                          {"placement", placement}})};
  }
  if (type == "oauth2") {
    std::string grant = firstOf(a, {"flow", "grantType", "grant_type"});
    // For the other grants the grant type is all that is kept, so their remaining fields do not
    // reach the block.
    if (grant != "client_credentials" && grant != "password") {
      return {type, NewDict("auth:oauth2", {{"grant_type", grant}})};
    }
    std::string credentials = firstOf(a, {"credentialsPlacement", "credentials_placement"});
    // The block uses its own names for the placements, so basic and query are translated while
    // other words pass through unchanged.
    if (credentials == "basic") credentials = "basic_auth_header";
    std::string token = firstOf(a, {"tokenPlacement", "token_placement"});
    if (token == "query") token = "url";
    return {type, NewDict("auth:oauth2",
                          {{"grant_type", grant},
                           {"access_token_url", firstOf(a, {"accessTokenUrl", "access_token_url"})},
                           {"client_id", firstOf(a, {"clientId", "client_id"})},
                           {"client_secret", firstOf(a, {"clientSecret", "client_secret"})},
                           {"scope", text(a, "scope")},
                           {"username", text(a, "username")},
                           {"password", text(a, "password")},
                           {"credentials_placement", credentials},
                           {"token_placement", token},
                           {"token_header_prefix",
                            firstOf(a, {"tokenHeaderPrefix", "token_header_prefix"})}})};
  }
  // An unknown type keeps its name as the mode, without a block, so it is not mistaken for no
  // auth.
  return {type, nullptr};
}

// Returns the body mode and its blocks. For GraphQL the type key is not looked at: query and
// variables each give a block when they are not empty, and the mode is graphql even if both are
// missing.
std::pair<std::string, std::vector<BlockPtr>> readYAMLBody(const Node* n, bool graphql) {
  const Node* b = deref(n);
  std::vector<BlockPtr> blocks;
  if (graphql) {
    if (std::string q = text(b, "query"); !q.empty()) blocks.push_back(NewText("body:graphql", q));
    if (std::string v = text(b, "variables"); !v.empty()) {
      blocks.push_back(NewText("body:graphql:vars", v));
    }
    return {"graphql", std::move(blocks)};
  }
  if (!mapping(b)) return {"none", {}};
  std::string type = lowered(text(b, "type"));
  const Node* data = get(b, {"data"});
  if (type.empty() || type == "none") return {"none", {}};
  if (type == "json" || type == "text" || type == "xml" || type == "sparql") {
    // The block is added even when the data is empty, so the body type chosen in the file stays
    // visible.
    blocks.push_back(NewText("body:" + type, str(data)));
    return {type, std::move(blocks)};
  }
  if (type == "file") {
    // File and multipart rows keep their positions, with an empty pair for a refused item; the
    // form-urlencoded rows below skip such items.
    blocks.push_back(NewDict("body:file", everyItem(data, fileCodec)));
    return {"file", std::move(blocks)};
  }
  if (type == "multipart-form") {
    blocks.push_back(NewDict("body:multipart-form", everyItem(data, multipartCodec)));
    // The mode name differs from the type in the file: multipart-form becomes multipartForm, and
    // form-urlencoded becomes formUrlEncoded.
    return {"multipartForm", std::move(blocks)};
  }
  if (type == "form-urlencoded") {
    blocks.push_back(NewDict("body:form-urlencoded", pairsOf(data)));
    return {"formUrlEncoded", std::move(blocks)};
  }
  // An unknown body type is reported as the mode, but its data is not read.
  return {type, {}};
}

Result<void> readYAMLRequest(File& f, const Node& top) {
  std::string type = lowered(str(get(&top, {"info", "type"})));
  if (type.empty()) {
    // Without a type in info, the section that is present decides, and http wins if both are
    // there.
    if (keyIndex(top, "http") >= 0) {
      type = "http";
    } else if (keyIndex(top, "graphql") >= 0) {
      type = "graphql";
    } else {
      return Fail(ErrNotRequest());
    }
  }
  if (type == "folder") return Fail("a folder's settings, which belong in a folder.yml");
  if (type != "http" && type != "graphql") {
    return Fail(Errorf("a %s, which the panel does not open: it sends HTTP and GraphQL requests",
                       kindWords(type)));
  }
  const bool graphql = type == "graphql";
  // The section has the same name as the type, so a file that says graphql but has just an http
  // section fails below.
  const Node* section = get(&top, {type});
  if (!mapping(section)) {
    return Fail(Errorf("no %s section, which is where a request's method and URL go", type));
  }
  std::string method = lowered(text(section, "method"));
  // An absent method defaults by type. One that is given is trimmed and lowercased before the
  // check, so " GET " passes as get and then names the block further down.
  if (method.empty()) method = graphql ? "post" : "get";
  if (!IsMethod(method)) {
    return Fail(Errorf("its method %s is not one the panel sends", ToUpper(method)));
  }

  std::vector<Pair> meta = {{"name", str(get(&top, {"info", "name"}))}, {"type", type}};
  if (std::string seq = str(get(&top, {"info", "seq"})); !seq.empty()) meta.push_back({"seq", seq});
  // No check after this point can fail, so on an error the file has had no blocks added.
  f.addDict("meta", std::move(meta));

  // The section's own auth key wins by being present, whatever its value. The one under runtime is
  // a fallback for when that key is missing.
  const Node* authNode =
      keyIndex(*section, "auth") >= 0 ? get(section, {"auth"}) : get(&top, {"runtime", "auth"});
  auto [mode, authBlock] = readYAMLAuth(authNode);
  auto [bodyMode, bodyBlocks] = readYAMLBody(get(section, {"body"}), graphql);
  f.Blocks.push_back(NewDict(
      method,
      {{"url", text(section, "url")}, {"body", bodyMode}, {"auth", mode.empty() ? "none" : mode}}));

  std::vector<Pair> query;
  std::vector<Pair> path;
  for (const Node* item : items(get(section, {"params"}))) {
    // A parameter counts as query unless its type is path, so one without a type goes to the
    // query.
    Pair p{text(item, "name"), text(item, "value"), isTrue(get(item, {"disabled"}))};
    (EqualFoldASCII(text(item, "type"), "path") ? path : query).push_back(std::move(p));
  }
  f.addDict("params:query", std::move(query));
  f.addDict("params:path", std::move(path));
  f.addDict("headers", pairsOf(get(section, {"headers"})));
  // The auth block is null for modes without fields, and a null must not get into the list.
  if (authBlock) f.Blocks.push_back(authBlock);
  for (BlockPtr& b : bodyBlocks) f.Blocks.push_back(std::move(b));
  // Runtime may be absent; the lists below then come out empty.
  const Node* runtime = get(&top, {"runtime"});
  f.addDict("vars:pre-request", variablesOf(get(runtime, {"variables"})));
  f.addDict("vars:post-response", actionsOf(get(runtime, {"actions"})));
  f.addDict("assert", assertionsOf(get(runtime, {"assertions"})));
  addScripts(f, get(runtime, {"scripts"}));
  return Ok();
}

}  // namespace vl::bru
