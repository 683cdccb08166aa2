// Folder and collection request defaults of the YAML layout.
#include "base/strings.h"
#include "bru/yaml_request.h"
#include "bru/yaml_rows.h"

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// The four lists say where a key that is not there yet gets inserted; keys already present stay
// where they are. With "name" and "seq" in an info mapping, a new "type" lands before "seq", since
// "seq" ranks later in kInfoOrder.
const KeyOrder kFolderOrder = {"info", "request", "docs"};
const KeyOrder kCollectionOrder = {"opencollection", "info",    "config",    "request",
                                   "docs",           "bundled", "extensions"};
const KeyOrder kDefaultsOrder = {"headers", "auth", "variables", "actions", "scripts"};
const KeyOrder kInfoOrder = {"name", "type", "version", "seq", "tags", "description"};

}  // namespace

void readYAMLDefaults(File& f, const Node& top, bool folder) {
  if (folder) {
    std::vector<Pair> meta;
    if (std::string name = str(get(&top, {"info", "name"})); !name.empty()) {
      meta.push_back({"name", name});
    }
    if (std::string seq = str(get(&top, {"info", "seq"})); !seq.empty()) {
      meta.push_back({"seq", seq});
    }
    f.addDict("meta", std::move(meta));
  }
  const Node* request = get(&top, {"request"});
  f.addDict("headers", pairsOf(get(request, {"headers"})));
  auto [mode, block] = readYAMLAuth(get(request, {"auth"}));
  if (!mode.empty()) {
    // The "auth" block carries just the mode; the settings of that mode sit in a block of their
    // own, added when readYAMLAuth returns one.
    f.Blocks.push_back(NewDict("auth", {{"mode", mode}}));
    if (block) f.Blocks.push_back(block);
  }
  f.addDict("vars:pre-request", variablesOf(get(request, {"variables"})));
  f.addDict("vars:post-response", actionsOf(get(request, {"actions"})));
  addScripts(f, get(request, {"scripts"}));
}

void applyYAMLDefaults(Node& top, const File& f, bool folder) {
  const KeyOrder& order = folder ? kFolderOrder : kCollectionOrder;
  if (folder) {
    NodePtr info = ensureMap(top, "info", order);
    // An empty name leaves the stored one alone instead of blanking it.
    if (std::string name = Value(f.Block("meta"), "name"); !name.empty()) {
      setStr(*info, "name", name, kInfoOrder);
    }
    setStr(*info, "type", "folder", kInfoOrder);
  }
  // All rows are gathered before the request mapping is touched, because the check below needs
  // them to decide whether there is anything to store.
  std::vector<listRow> headers = rowsOf(f.Block("headers"), "");
  std::vector<listRow> pre = rowsOf(f.Block("vars:pre-request"), "");
  std::vector<listRow> post = rowsOf(f.Block("vars:post-response"), "");
  std::vector<listRow> scripts = scriptRows(f);
  std::string mode = Value(f.Block("auth"), "mode");
  // With no request mapping and nothing to put in one, the document gains no "request" key. Mode
  // "inherit" counts as nothing, like an empty mode.
  if (!getMap(top, "request") && headers.empty() && pre.empty() && post.empty() &&
      scripts.empty() && (mode.empty() || mode == "inherit")) {
    return;
  }
  NodePtr request = ensureMap(top, "request", order);
  writeList(*request, "headers", kDefaultsOrder, headers, headerCodec);
  writeYAMLAuth(*request, kDefaultsOrder, mode, f, true);
  writeList(*request, "variables", kDefaultsOrder, pre, variableCodec);
  writeList(*request, "actions", kDefaultsOrder, post, actionCodec);
  writeList(*request, "scripts", kDefaultsOrder, scripts, scriptCodec);
  // A mapping the writers left without keys is removed, so "request: {}" does not stay behind.
  if (request->children.empty()) drop(top, "request");
}

}  // namespace vl::bru
