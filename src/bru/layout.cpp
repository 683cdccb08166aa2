/*
 * Gives the two collection layouts their behaviour. Most methods branch on the yaml flag: one side
 * works through JSON and the `.bru` text functions, the other through YAML nodes. A caller first
 * finds the layout from the marker in a directory or from an id, then uses that value to sort,
 * parse and format files. The methods hold no state beyond the flag, and those that read a marker
 * take its text, so only the detection touches the disk.
 */
#include "bru/layout.h"

#include <sys/stat.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "bru/request.h"

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// Passed along with each key to put and ensureMap when NewMarker builds the top level. Below
// "extensions" an empty order is passed.
const KeyOrder kCollectionOrder = {"opencollection", "info",    "config",    "request",
                                   "docs",           "bundled", "extensions"};
const KeyOrder kInfoOrder = {"name", "type", "version", "seq", "tags", "description"};

// Follows symbolic links; a folder of the marker's name is no marker.
bool isFile(const std::string& path) {
  struct stat st {};
  // A link whose target is missing makes stat fail, so it counts as no file.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Sets the tag explicitly, for values that are not strings: "false" tagged !!bool is a boolean,
// where newStr would make it text.
NodePtr plainScalar(std::string text, std::string tag) {
  auto n = std::make_shared<Node>();
  n->kind = yaml::Kind::kScalar;
  n->value = std::move(text);
  n->tag = std::move(tag);
  return n;
}

// The marker's "scripts"/"flow", or "" for any problem.
std::string flowText(bool yml, std::string_view marker) {
  if (yml) {
    auto root = yamlRoot(marker);
    if (!root) return "";
    return str(get(root->get(), {"extensions", "bruno", "scripts", "flow"}));
  }
  auto v = json::Parse(marker);
  // Each level is checked before going down, so a marker such as {"scripts": "sequential"} gives
  // "" and not a failure.
  if (!v || !v->is_object()) return "";
  const json::Value* scripts = json::Get(*v, "scripts");
  if (scripts == nullptr || !scripts->is_object()) return "";
  return json::GetString(*scripts, "flow");
}

// Only these two keys are taken from the marker. A missing key leaves its member empty, so "{}" is
// a valid marker without name or ignore list.
struct BrunoMarker {
  std::string Name;
  std::vector<std::string> Ignore;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &BrunoMarker::Name),
                           json::Field("ignore", &BrunoMarker::Ignore));
  }
};

}  // namespace

bool Layout::IsRequestFile(std::string_view rel) const {
  // Case and separators are made uniform before any test: "Environments\dev.bru" becomes
  // "environments/dev.bru" and is recognised below. The views that follow point into p.
  std::string p = ToLower(ReplaceAll(rel, "\\", "/"));
  std::string_view path = p;
  if (path.size() < 4 || !path.ends_with(Ext())) return false;
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The folder file is matched by its last path part, at any depth. The root file, the marker and
  // "environments/" count only at the root, so "api/collection.bru" is a request.
  if (last == FolderFile()) return false;
  if (path == RootFile() || path == Marker()) return false;
  return !path.starts_with("environments/");
}

Result<File> Layout::Parse(Role role, std::string_view bytes) const {
  if (yaml) return ParseYAML(bytes, role);
  return bru::Parse(bytes);
}

Result<std::string> Layout::Format(const File& f, Role role) const {
  // A parsed YAML document inside the file takes precedence over the flag, so it is not turned
  // into `.bru` text by asking the wrong layout.
  if (yaml || f.yml) return formatYAML(f, role);
  return bru::Format(f);
}

void Layout::NameEnvironment(File& f, std::string_view name) const {
  if (!yaml) return;
  f.Set(withPairs(f.Block("meta"), "meta", {{"name", std::string(name)}}));
}

Result<CollectionConfig> Layout::Config(std::string_view marker) const {
  CollectionConfig c;
  if (!yaml) {
    BrunoMarker m;
    if (auto ok = json::Unmarshal(marker, m); !ok) return Fail(ok.error());
    c.Name = std::string(TrimSpace(m.Name));
    c.Ignore = std::move(m.Ignore);
    return c;
  }
  auto root = yamlRoot(marker);
  if (!root) return Fail(root.error());
  for (const Node* item : items(get(root->get(), {"extensions", "bruno", "ignore"}))) {
    // Entries that are not text are passed over, not reported: from '', null, {a: b} and ' dist '
    // only "dist" is kept. The JSON side keeps its entries untrimmed.
    if (item == nullptr || item->kind != yaml::Kind::kScalar || item->tag == "!!null") continue;
    std::string_view text = TrimSpace(item->value);
    if (!text.empty()) c.Ignore.emplace_back(text);
  }
  c.Name = std::string(TrimSpace(str(get(root->get(), {"info", "name"}))));
  return c;
}

std::string Layout::ScriptFlow(std::string_view marker) const {
  // Any other word, a missing key or an unreadable marker ends as "sandwich", so callers never
  // have to handle a failure.
  return EqualFoldASCII(TrimSpace(flowText(yaml, marker)), "sequential") ? "sequential"
                                                                         : "sandwich";
}

std::string Layout::NewMarker(std::string_view name) const {
  if (!yaml) {
    json::Object o;
    o["ignore"] = json::Array{"node_modules", ".git"};
    o["name"] = std::string(name);
    o["type"] = "collection";
    o["version"] = "1";
    return json::WriteIndent(o) + "\n";
  }
  NodePtr root = newMap();
  put(*root, "opencollection", newStr("1.0.0"), kCollectionOrder);
  NodePtr info = ensureMap(*root, "info", kCollectionOrder);
  setStr(*info, "name", name, kInfoOrder);
  put(*root, "bundled", plainScalar("false", "!!bool"), kCollectionOrder);
  NodePtr ext = ensureMap(*root, "extensions", kCollectionOrder);
  NodePtr bruno = ensureMap(*ext, "bruno", {});
  NodePtr ignore = newSeq();
  for (const char* item : {"node_modules", ".git"}) ignore->children.push_back(newStr(item));
  put(*bruno, "ignore", ignore, {});
  // A document of our own making always encodes.
  return writeYAMLDoc(nullptr, *root, nullptr).value_or("");
}

MarkerFound MarkerIn(const std::string& dir) {
  for (Layout l : {LayoutYAML, LayoutBru}) {
    if (isFile(dir + "/" + std::string(l.Marker()))) return {l, true};
  }
  // The same layout is returned for a directory with a `.bru` marker; only Found tells the two
  // apart.
  return {LayoutBru, false};
}

Layout DetectLayout(const std::string& dir) { return MarkerIn(dir).Layout; }

Layout LayoutByID(std::string_view id) {
  std::string_view t = TrimSpace(id);
  return EqualFoldASCII(t, "yml") || EqualFoldASCII(t, "yaml") ? LayoutYAML : LayoutBru;
}

}  // namespace vl::bru
