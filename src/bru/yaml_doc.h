// OpenCollection YAML documents: the node queries and edit primitives the YAML readers and
// writers share, and the document writer that keeps every unchanged top-level entry as read.
//
// The writers work on a deep copy of the kept tree, never on the tree itself. The primitives
// never replace a node by an equal one, so that an entry whose value tree comes out equal
// (sameNode) is written with its text as read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml/yaml.h"
#include "bru/bru.h"

namespace vl::bru {

// What a YAML document is, chosen from the file's place in the collection.
enum Role : int {
  RoleRequest = 0,
  RoleFolder = 1,
  RoleCollection = 2,
  RoleEnvironment = 3,
};

// A document as read: its role, its top-level mapping and the text it was read from (CR LF
// turned into LF, a leading byte-order mark removed). Never edited.
struct ymlDoc {
  bru::Role role = RoleRequest;
  yaml::NodePtr root;
  std::string src;
};

using KeyOrder = std::vector<std::string_view>;

// ---- Reading ------------------------------------------------------------------------------

// Reads a YAML collection file: the File keeps the document (role, top-level mapping, source
// text) and holds the blocks the role's reader finds in it.
Result<File> ParseYAML(std::string_view bytes, Role role);
// Writes a File as YAML: the kept document's role wins over `role`; a File without a kept
// document is written as a new document. Unchanged top-level entries keep their text as read.
// Fails rather than leave out an entry that cannot be written, or write a file that would not
// read back.
Result<std::string> formatYAML(const File& f, Role role);

// The top-level mapping of a YAML text: an empty mapping for an empty document or a null;
// "not valid YAML: ..." or "not an OpenCollection file: its top level is not a set of keys".
Result<yaml::NodePtr> yamlRoot(std::string_view bytes);
// True for a request, folder or collection document (info.type, or a top-level "http",
// "graphql" or "opencollection" key).
bool IsCollectionYAML(std::string_view bytes);

// ---- Queries (aliases followed up to 16 steps; none changes a node) -------------------------

const yaml::Node* deref(const yaml::Node* n);
std::string str(const yaml::Node* n);
bool mapping(const yaml::Node* n);
int keyIndex(const yaml::Node& m, std::string_view key);
const yaml::Node* get(const yaml::Node* n, const std::vector<std::string_view>& path);
bool isTrue(const yaml::Node* n);
std::vector<const yaml::Node*> items(const yaml::Node* n);
bool isTyped(const yaml::Node* n);
std::string valueText(const yaml::Node* n);
yaml::NodePtr newMap();
yaml::NodePtr newSeq();

// ---- Edit primitives (on the mapping `m` itself, never through an alias) --------------------

size_t rankIn(const KeyOrder& order, std::string_view key);
void put(yaml::Node& m, std::string_view key, yaml::NodePtr value, const KeyOrder& order);
void drop(yaml::Node& m, std::string_view key);
// The key's mapping; an aliased one is replaced by a copy first, so the anchor stays as it was.
yaml::NodePtr getMap(yaml::Node& m, std::string_view key);
yaml::NodePtr ensureMap(yaml::Node& m, std::string_view key, const KeyOrder& order);
// A "!!str" scalar styled so that it reads back as that text.
yaml::NodePtr newStr(std::string_view text);
void setStr(yaml::Node& m, std::string_view key, std::string_view text, const KeyOrder& order);
void setOrDrop(yaml::Node& m, std::string_view key, std::string_view text, const KeyOrder& order);
void setValue(yaml::Node& m, std::string_view text, const KeyOrder& order);
void setInt(yaml::Node& m, std::string_view key, int64_t value, const KeyOrder& order);
void setBool(yaml::Node& m, std::string_view key, bool value, const KeyOrder& order);
void setDisabled(yaml::Node& m, bool disabled, const KeyOrder& order);
// A deep copy; a copied alias still refers to its target in the tree that was copied.
yaml::NodePtr cloneNode(const yaml::Node* n);
bool sameNode(const yaml::Node* a, const yaml::Node* b);
// A copy of an alias's target to edit in the alias's place; it defines none of the target's
// anchors again, so later aliases keep reading the original.
yaml::NodePtr copyOfTarget(const yaml::Node* target);

// ---- Writing ------------------------------------------------------------------------------

// The kept text cut into one segment per top-level entry (its comment lines above it included),
// or none when the keys do not allow it.
std::optional<std::vector<std::string>> topSegments(const yaml::Node& root, std::string_view src);
// One top-level entry written by the emitter.
Result<std::string> encodeEntry(const yaml::Node& key, const yaml::Node& value);
// The document text of `root` (a copy of `kept->root` or a new mapping): entries whose key and
// value tree are unchanged come from the kept text, the others are encoded. `pairOf` gives the
// pair number in the kept root of each top-level key node of `root` that was copied from it.
// A kept entry that cannot be encoded is written as read; a new one fails the write, which
// would otherwise lose it.
Result<std::string> writeYAMLDoc(const ymlDoc* kept, const yaml::Node& root,
                                 const std::map<const yaml::Node*, int>* pairOf);

// ---- Lists and role readers/writers ---------------------------------------------------------

// The very same node at every position.
bool sameItems(const std::vector<yaml::NodePtr>& a, const std::vector<yaml::NodePtr>& b);
// Stores `items` as the list under `key`: no items removes the key; when `current` is the
// sequence stored under the key itself, it keeps its node (style, anchor, comments) and, with the
// very same items, stays untouched; otherwise a new sequence is put in.
void setList(yaml::Node& m, std::string_view key, const yaml::Node* current,
             std::vector<yaml::NodePtr> items, const KeyOrder& order);

// An environment document read into "meta", "vars" and "vars:secret" blocks; the value of a
// secret variable is not read.
void readYAMLEnvironment(File& f, const yaml::Node& top);
// The environment's blocks written onto `top`: unchanged variables keep their item nodes, and a
// secret variable is written without its value.
void applyYAMLEnvironment(yaml::Node& top, const File& f);

}  // namespace vl::bru
