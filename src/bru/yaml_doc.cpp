/*
 * Turns the bytes of a YAML file into a File and back while keeping the text of entries that were
 * not edited. Reading normalizes and parses the bytes, then hands the top-level mapping to the
 * role's reader; tree and text stay attached to the File. Writing clones that tree, lets the
 * role's writer edit the clone through the primitives here, and compares both trees entry by
 * entry: equal values are copied from the text, others go through the emitter. The setters must
 * therefore leave a node alone when its value already matches.
 */
#include "bru/yaml_doc.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "bru/yaml_request.h"

namespace vl::bru {
namespace {

using YKind = yaml::Kind;
using yaml::Node;
using yaml::NodePtr;

constexpr std::string_view kNotSetOfKeys =
    "not an OpenCollection file: its top level is not a set of keys";

// Top-level keys that get a blank line before them when an entry beside them is encoded.
const std::set<std::string_view>& sectionKeys() {
  static const std::set<std::string_view> kKeys = {
      "info",    "http",     "graphql",  "grpc", "websocket", "mock",   "routes",
      "runtime", "settings", "examples", "docs", "items",     "request"};
  return kKeys;
}

NodePtr scalar(std::string text, std::string tag, unsigned style = 0) {
  auto n = std::make_shared<Node>();
  n->kind = YKind::kScalar;
  n->value = std::move(text);
  n->tag = std::move(tag);
  n->style = style;
  return n;
}

// Steps 3 and 4 of reading: the text parsed, and its top level found.
Result<NodePtr> parseTop(std::string_view src) {
  auto doc = yaml::Parse(src);
  if (!doc) {
    std::string msg = doc.error().message();
    // The parser's own prefix is cut so that the message reads on from "not valid YAML: ".
    if (msg.starts_with("yaml: ")) msg.erase(0, 6);
    return Fail("not valid YAML: " + msg);
  }
  if ((*doc)->children.empty()) return newMap();
  const Node* top = deref((*doc)->children[0].get());
  if (top == nullptr || (top->kind == YKind::kScalar && top->tag == "!!null")) return newMap();
  if (top->kind != YKind::kMapping) return Fail(std::string(kNotSetOfKeys));
  // The top level is held by the document; an alias at the top is read through.
  const NodePtr& first = (*doc)->children[0];
  // The shared pointer keeps this node alive after the parsed document goes out of scope. An alias
  // target is reached only through a raw pointer, so that case returns a clone with an owner of
  // its own.
  if (first.get() == top) return first;
  return cloneNode(top);
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The document text: CR LF turned into LF, one leading byte-order mark removed.
std::string normalized(std::string_view bytes) {
  // Both changes lose facts about the file, which is why ParseYAML records them as CRLF and bom
  // from the raw bytes, and formatYAML puts them back at the end.
  std::string src = ReplaceAll(bytes, "\r\n", "\n");
  if (std::string_view(src).starts_with(kBOM)) src.erase(0, kBOM.size());
  return src;
}

Result<void> readRole(File& f, const Node& top, Role role) {
  switch (role) {
    case RoleRequest:
      return readYAMLRequest(f, top);
    case RoleEnvironment:
      readYAMLEnvironment(f, top);
      return Ok();
    case RoleFolder:
    case RoleCollection:
      readYAMLDefaults(f, top, role == RoleFolder);
      return Ok();
    default:
      return Ok();
  }
}

bool hasComments(const Node& n) {
  return !n.head_comment.empty() || !n.line_comment.empty() || !n.foot_comment.empty();
}

}  // namespace

Result<NodePtr> yamlRoot(std::string_view bytes) { return parseTop(normalized(bytes)); }

Result<File> ParseYAML(std::string_view bytes, Role role) {
  File f;
  // One CR LF anywhere sets the flag, and formatYAML then writes every line end as CR LF.
  f.CRLF = bytes.find("\r\n") != std::string_view::npos;
  f.bom = bytes.starts_with(kBOM);
  auto doc = std::make_shared<ymlDoc>();
  doc->role = role;
  // The tree must be parsed from this same normalized text: topSegments uses the line numbers in
  // its nodes to cut src.
  doc->src = normalized(bytes);
  auto root = parseTop(doc->src);
  if (!root) return Fail(root.error());
  doc->root = std::move(*root);
  if (auto read = readRole(f, *doc->root, role); !read) return Fail(read.error());
  f.yml = std::move(doc);
  return f;
}

Result<std::string> formatYAML(const File& f, Role role) {
  const ymlDoc* kept = f.yml.get();
  Role r = kept != nullptr ? kept->role : role;
  NodePtr root;
  // Maps each cloned top-level key node to its pair number in the kept root. The node's address is
  // the link, so the number survives inserts and removals: "docs" as the second entry maps to 1,
  // and still does after a new "request" pair pushes it to third place.
  std::map<const Node*, int> pairOf;
  if (kept != nullptr && kept->root) {
    // The File is const and its kept tree serves as the reference for the comparison, so edits go
    // to a clone.
    root = cloneNode(kept->root.get());
    for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
      pairOf[root->children[i].get()] = static_cast<int>(i / 2);
    }
  } else {
    root = newMap();
  }
  if (r == RoleEnvironment) {
    applyYAMLEnvironment(*root, f);
  } else if (r == RoleRequest) {
    applyYAMLRequest(*root, f);
  } else if (r == RoleFolder || r == RoleCollection) {
    applyYAMLDefaults(*root, f, r == RoleFolder);
  }
  auto text = writeYAMLDoc(kept, *root, kept != nullptr ? &pairOf : nullptr);
  if (!text) return Fail(text.error());
  // An edit can leave a kept alias without its anchor (the anchored item was deleted); such a
  // file would no longer read, so it is not written.
  if (auto again = yaml::Parse(*text); !again) {
    return Fail(Errorf("the edited file would not read back: %v", again.error()));
  }
  // The text holds bare LF at this point, in copied entries too, so the replacement cannot double
  // a CR.
  std::string out = f.CRLF ? ReplaceAll(*text, "\n", "\r\n") : std::move(*text);
  if (f.bom) out.insert(0, kBOM);
  return out;
}

bool IsCollectionYAML(std::string_view bytes) {
  auto top = parseTop(bytes);
  if (!top) return false;
  const Node& m = **top;
  const Node* info = get(&m, {"info"});
  // Only the presence of the key counts here, whatever its value. A text that does not parse, or
  // whose top level is no mapping, has already given false.
  if (mapping(info) && keyIndex(*info, "type") >= 0) return true;
  return keyIndex(m, "http") >= 0 || keyIndex(m, "graphql") >= 0 ||
         keyIndex(m, "opencollection") >= 0;
}

const Node* deref(const Node* n) { return yaml::Deref(n); }

// A missing node, a null and a non-scalar all give "", so callers cannot tell them from an empty
// string. Other scalars give their text whatever the tag: "seq: 2" gives "2".
std::string str(const Node* n) {
  const Node* d = deref(n);
  if (d == nullptr || d->kind != YKind::kScalar || d->tag == "!!null") return "";
  return d->value;
}

bool mapping(const Node* n) { return n != nullptr && n->kind == YKind::kMapping; }

// Children alternate key, value, so the result is the key's index and the value stands at the next
// one. In a map with "name" and "seq", "seq" gives 2 and its value is child 3. The first match
// wins when a key is repeated.
int keyIndex(const Node& m, std::string_view key) {
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    const Node& k = *m.children[i];
    if (k.kind == YKind::kScalar && k.value == key) return static_cast<int>(i);
  }
  return -1;
}

// Aliases are resolved at the start and after each step, so the result may be an anchored node
// that other places share; it is const for that reason too. A missing key, or a step into
// something that is no mapping, gives nullptr.
const Node* get(const Node* n, const std::vector<std::string_view>& path) {
  const Node* cur = deref(n);
  for (std::string_view key : path) {
    if (!mapping(cur)) return nullptr;
    int i = keyIndex(*cur, key);
    if (i < 0) return nullptr;
    cur = deref(cur->children[static_cast<size_t>(i) + 1].get());
  }
  return cur;
}

// The tag has to be "!!bool", so a string that merely spells true does not count.
bool isTrue(const Node* n) {
  const Node* d = deref(n);
  return d != nullptr && d->kind == YKind::kScalar && d->tag == "!!bool" &&
         EqualFoldASCII(d->value, "true");
}

std::vector<const Node*> items(const Node* n) {
  std::vector<const Node*> out;
  const Node* d = deref(n);
  if (d == nullptr || d->kind != YKind::kSequence) return out;
  for (const NodePtr& c : d->children) out.push_back(deref(c.get()));
  return out;
}

bool isTyped(const Node* n) {
  const Node* d = deref(n);
  return mapping(d) && keyIndex(*d, "type") >= 0 && keyIndex(*d, "data") >= 0;
}

// A typed value such as {type: json, data: "1"} yields the text of its data, here "1"; other
// mappings yield "".
std::string valueText(const Node* n) {
  const Node* d = deref(n);
  if (isTyped(d)) return str(get(d, {"data"}));
  if (mapping(d)) return "";
  return str(d);
}

NodePtr newMap() {
  auto n = std::make_shared<Node>();
  n->kind = YKind::kMapping;
  n->tag = "!!map";
  return n;
}

NodePtr newSeq() {
  auto n = std::make_shared<Node>();
  n->kind = YKind::kSequence;
  n->tag = "!!seq";
  return n;
}

// A key that is not listed gets order.size(), which put takes to mean no rank.
size_t rankIn(const KeyOrder& order, std::string_view key) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), key) - order.begin());
}

// Replaces the value of an existing key in place, or inserts a new pair before the first key that
// ranks later. Keys without a rank are passed over: with name, x and seq present, a new "type"
// goes between x and seq. A new key with no rank, or with no later-ranked key present, goes to the
// end.
void put(Node& m, std::string_view key, NodePtr value, const KeyOrder& order) {
  int i = keyIndex(m, key);
  if (i >= 0) {
    NodePtr& slot = m.children[static_cast<size_t>(i) + 1];
    // A replaced value keeps the comments around it.
    if (!hasComments(*value) && slot) {
      value->head_comment = slot->head_comment;
      value->line_comment = slot->line_comment;
      value->foot_comment = slot->foot_comment;
    }
    slot = std::move(value);
    return;
  }
  auto at = m.children.end();
  size_t rank = rankIn(order, key);
  if (rank < order.size()) {
    for (size_t j = 0; j + 1 < m.children.size(); j += 2) {
      const Node& k = *m.children[j];
      size_t r = k.kind == YKind::kScalar ? rankIn(order, k.value) : order.size();
      if (r < order.size() && r > rank) {
        at = m.children.begin() + static_cast<ptrdiff_t>(j);
        break;
      }
    }
  }
  // The value goes in first and the key is then inserted at the same position, which pushes the
  // value behind it. The returned iterator must be used, as inserting can invalidate the old one.
  at = m.children.insert(at, std::move(value));
  m.children.insert(at, scalar(std::string(key), "!!str"));
}

void drop(Node& m, std::string_view key) {
  int i = keyIndex(m, key);
  if (i < 0) return;
  auto at = m.children.begin() + i;
  m.children.erase(at, at + 2);
}

// Returns the node held by the tree itself, so changes through the pointer show up in m. A value
// that is neither a mapping nor an alias of one gives nullptr and is left as it is.
NodePtr getMap(Node& m, std::string_view key) {
  int i = keyIndex(m, key);
  if (i < 0) return nullptr;
  NodePtr& slot = m.children[static_cast<size_t>(i) + 1];
  if (mapping(slot.get())) return slot;
  if (slot && slot->kind == YKind::kAlias) {
    const Node* target = deref(slot.get());
    if (!mapping(target)) return nullptr;
    slot = copyOfTarget(target);  // edits never reach the anchored map
    return slot;
  }
  return nullptr;
}

NodePtr ensureMap(Node& m, std::string_view key, const KeyOrder& order) {
  if (NodePtr found = getMap(m, key)) return found;
  NodePtr made = newMap();
  // This also replaces a value that is no mapping, such as the null of a bare "request:", and put
  // carries that value's comments over.
  put(m, key, made, order);
  return made;
}

NodePtr newStr(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    return scalar(std::string(text), "!!str", yaml::kLiteral);
  }
  NodePtr n = scalar(std::string(text), "!!str");
  // A trial run shows whether the emitter would quote this text. If so, the quotes are chosen
  // here: single when the text holds double quotes but no single ones, as in a: "b", and double
  // otherwise.
  auto out = yaml::Emit(*n);
  if (out && !out->empty() && ((*out)[0] == '"' || (*out)[0] == '\'')) {
    bool dq = text.find('"') != std::string_view::npos;
    bool sq = text.find('\'') != std::string_view::npos;
    n->style = dq && !sq ? yaml::kSingleQuoted : yaml::kDoubleQuoted;
  }
  return n;
}

void setStr(Node& m, std::string_view key, std::string_view text, const KeyOrder& order) {
  int i = keyIndex(m, key);
  if (i >= 0) {
    const Node* d = deref(m.children[static_cast<size_t>(i) + 1].get());
    // Equal text ends the call with the node untouched, tag and style included: "seq: 2" stays an
    // integer when set to "2". Without this the entry would compare as changed and lose its text
    // as read.
    if (d != nullptr && d->kind == YKind::kScalar && str(d) == text) return;
  }
  put(m, key, newStr(text), order);
}

void setOrDrop(Node& m, std::string_view key, std::string_view text, const KeyOrder& order) {
  if (text.empty()) {
    drop(m, key);
  } else {
    setStr(m, key, text, order);
  }
}

void setValue(Node& m, std::string_view text, const KeyOrder& order) {
  int i = keyIndex(m, "value");
  // For a typed value only "data" is written, so its "type" stays; replacing the whole value by a
  // string would lose it.
  if (i >= 0 && isTyped(m.children[static_cast<size_t>(i) + 1].get())) {
    if (NodePtr typed = getMap(m, "value")) {
      setStr(*typed, "data", text, {"type", "data"});
      return;
    }
  }
  setStr(m, "value", text, order);
}

void setInt(Node& m, std::string_view key, int64_t value, const KeyOrder& order) {
  std::string text = std::to_string(value);
  int i = keyIndex(m, key);
  if (i >= 0) {
    const Node* d = deref(m.children[static_cast<size_t>(i) + 1].get());
    // The text is compared but not the tag, so a quoted "2" is kept for 2, while 02 is rewritten.
    if (d != nullptr && d->kind == YKind::kScalar && d->value == text) return;
  }
  put(m, key, scalar(text, "!!int"), order);
}

void setBool(Node& m, std::string_view key, bool value, const KeyOrder& order) {
  std::string_view text = value ? "true" : "false";
  int i = keyIndex(m, key);
  if (i >= 0) {
    const Node* d = deref(m.children[static_cast<size_t>(i) + 1].get());
    // Unlike in setInt the tag matters: a string spelling "true" is replaced by a real boolean,
    // while True is kept as written.
    if (d != nullptr && d->kind == YKind::kScalar && d->tag == "!!bool" &&
        EqualFoldASCII(d->value, text)) {
      return;
    }
  }
  put(m, key, scalar(std::string(text), "!!bool"), order);
}

void setDisabled(Node& m, bool disabled, const KeyOrder& order) {
  if (disabled) {
    setBool(m, "disabled", true, order);
    return;
  }
  int i = keyIndex(m, "disabled");
  // Enabling removes the key only when it is true. An explicit "disabled: false" means the same as
  // no key and stays, so the entry does not count as edited.
  if (i >= 0 && isTrue(m.children[static_cast<size_t>(i) + 1].get())) drop(m, "disabled");
}

NodePtr cloneNode(const Node* n) {
  if (n == nullptr) return nullptr;
  // Copying a Node copies the pointers to its children, so each child is cloned in turn; otherwise
  // edits to the copy would reach the original.
  auto c = std::make_shared<Node>(*n);
  for (NodePtr& child : c->children) child = cloneNode(child.get());
  return c;
}

NodePtr copyOfTarget(const Node* target) {
  NodePtr c = cloneNode(target);
  // The copy stands after the anchors it was taken from: were it to define them again, every
  // later alias of those names would read the copy instead of the original.
  std::vector<Node*> todo = {c.get()};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (n == nullptr) continue;
    n->anchor.clear();
    for (const NodePtr& child : n->children) todo.push_back(child.get());
  }
  return c;
}

bool sameNode(const Node* a, const Node* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Style, anchor and comments count as content, so a change of quotes alone makes an entry
  // edited. Line and column are not compared, and an alias is not followed to its target.
  if (a->kind != b->kind || a->style != b->style || a->tag != b->tag || a->value != b->value ||
      a->anchor != b->anchor || a->head_comment != b->head_comment ||
      a->line_comment != b->line_comment || a->foot_comment != b->foot_comment ||
      a->children.size() != b->children.size()) {
    return false;
  }
  for (size_t i = 0; i < a->children.size(); ++i) {
    if (!sameNode(a->children[i].get(), b->children[i].get())) return false;
  }
  return true;
}

// Every line keeps its line end and belongs to exactly one segment, so the segments of a root with
// keys join up to src again.
std::optional<std::vector<std::string>> topSegments(const Node& root, std::string_view src) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < src.size();) {
    size_t nl = src.find('\n', start);
    size_t end = nl == std::string_view::npos ? src.size() : nl + 1;
    lines.push_back(src.substr(start, end - start));
    start = end;
  }
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& k = *root.children[i];
    // Only keys that start in the first column can be cut by whole lines. A flow mapping such as
    // {a: 1, b: 2} has its first key in column 2, so there are no segments and the writer encodes
    // every entry.
    if (k.column != 1 || k.line < 1 || static_cast<size_t>(k.line) > lines.size()) {
      return std::nullopt;
    }
    // Comment lines directly above a key move with it, and a blank line ends the run. For "info:
    // x", a blank line, "# note" and "docs: y", the second segment starts at the note and the
    // blank line stays with info.
    size_t start = static_cast<size_t>(k.line) - 1;
    while (start > 0 && TrimSpace(lines[start - 1]).starts_with("#")) --start;
    if (starts.empty()) {
      start = 0;  // what stands above the first key belongs to the first entry
    } else if (start <= starts.back()) {
      // Starts must rise strictly, or a segment would come out empty or overlap its neighbour.
      return std::nullopt;
    }
    starts.push_back(start);
  }
  std::vector<std::string> out;
  for (size_t j = 0; j < starts.size(); ++j) {
    // The last entry takes all lines to the end of the text, so trailing comments go when it is
    // removed or encoded.
    size_t end = j + 1 < starts.size() ? starts[j + 1] : lines.size();
    std::string seg;
    for (size_t l = starts[j]; l < end; ++l) seg += lines[l];
    out.push_back(std::move(seg));
  }
  return out;
}

Result<std::string> encodeEntry(const Node& key, const Node& value) {
  Node m;
  m.kind = YKind::kMapping;
  m.tag = "!!map";
  // The temporary mapping needs owning pointers and the arguments are plain references, hence the
  // clones.
  m.children = {cloneNode(&key), cloneNode(&value)};
  return yaml::Emit(m);
}

Result<std::string> writeYAMLDoc(const ymlDoc* kept, const Node& root,
                                 const std::map<const Node*, int>* pairOf) {
  std::optional<std::vector<std::string>> segments;
  // Without segments no entry can be matched to kept text, and all of them are encoded.
  if (kept != nullptr && kept->root) segments = topSegments(*kept->root, kept->src);
  std::string out;
  bool previousEncoded = false;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& k = *root.children[i];
    const Node& v = *root.children[i + 1];
    std::optional<size_t> j;
    if (pairOf != nullptr && segments) {
      auto it = pairOf->find(&k);
      if (it != pairOf->end() && it->second >= 0) {
        size_t idx = static_cast<size_t>(it->second);
        // The key's text is checked along with its number, so a key node whose value was changed
        // is not paired with the old entry.
        if (idx < segments->size() && kept->root->children[2 * idx]->value == k.value) j = idx;
      }
    }
    std::string text;
    bool encoded;
    if (j && sameNode(kept->root->children[2 * *j + 1].get(), &v)) {
      text = (*segments)[*j];
      encoded = false;
    } else if (auto e = encodeEntry(k, v)) {
      text = std::move(*e);
      encoded = true;
    } else if (j) {
      text = (*segments)[*j];
      encoded = false;
    } else {
      // A new entry that cannot be written would be lost without a word: the save fails.
      return Fail(Errorf("cannot write the %s entry: %v", k.value, e.error()));
    }
    // The last kept segment has no line end when the source had none; an entry now following it
    // must still start on a new line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Blank lines are added only next to an encoded entry, so two copied neighbours keep the
    // spacing they had. A kept "docs" after an encoded "info" gets one, unless the text already
    // ends in a blank line; "bundled" gets none, as it is no section key.
    if (!out.empty() && sectionKeys().contains(k.value) && (encoded || previousEncoded) &&
        !out.ends_with("\n\n")) {
      out += '\n';
    }
    out += text;
    previousEncoded = encoded;
  }
  return out;
}

}  // namespace vl::bru
