// Environment files of the YAML layout, and the list store the YAML writers share.
#include <string>

#include "base/strings.h"
#include "bru/yaml_doc.h"

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// Rank of keys the writer inserts; existing keys are not moved to fit it.
const KeyOrder kEnvironmentOrder = {"name", "extends", "color", "variables", "externalSecrets"};
const KeyOrder kEnvVarOrder = {"secret", "name", "value", "type", "disabled", "description"};

// One variable wanted in the file. Plain and secret ones come from different blocks, so the flag
// records which.
struct envRow {
  bru::Pair Pair;
  bool secret = false;
};

void writeEnvVar(Node& item, const envRow& row) {
  setStr(item, "name", row.Pair.Key, kEnvVarOrder);
  if (row.secret) {
    setBool(item, "secret", true, kEnvVarOrder);
    drop(item, "value");  // a secret's value never goes into the file
  } else {
    int i = keyIndex(item, "secret");
    // Only a true flag is removed. An explicit secret: false already says the right thing and
    // stays as written.
    if (i >= 0 && isTrue(item.children[static_cast<size_t>(i) + 1].get())) drop(item, "secret");
    setValue(item, row.Pair.Value, kEnvVarOrder);
  }
  setDisabled(item, row.Pair.Disabled, kEnvVarOrder);
}

// Tells whether an item can stay untouched. The caller has already paired the two by name, so the
// name is not compared; a secret row carries no value, so its flags decide alone.
bool matches(const Node& item, const envRow& row) {
  if (isTrue(get(&item, {"secret"})) != row.secret) return false;
  if (isTrue(get(&item, {"disabled"})) != row.Pair.Disabled) return false;
  return row.secret || valueText(get(&item, {"value"})) == row.Pair.Value;
}

}  // namespace

// Compares by pointer, not content: an item that was cloned for an edit counts as different.
bool sameItems(const std::vector<NodePtr>& a, const std::vector<NodePtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// An empty list removes the key altogether. Otherwise the sequence under the key is updated in
// place, which keeps the node and what hangs on it.
void setList(Node& m, std::string_view key, const Node* current, std::vector<NodePtr> items,
             const KeyOrder& order) {
  if (items.empty()) {
    drop(m, key);
    return;
  }
  int i = keyIndex(m, key);
  if (i >= 0 && current != nullptr) {
    NodePtr& slot = m.children[static_cast<size_t>(i) + 1];
    // An alias in this slot fails the test and is replaced below by a new sequence, so the
    // anchored list is not edited.
    if (slot.get() == current && slot->kind == yaml::Kind::kSequence) {
      if (!sameItems(slot->children, items)) slot->children = std::move(items);
      return;
    }
  }
  NodePtr seq = newSeq();
  seq->children = std::move(items);
  put(m, key, std::move(seq), order);
}

void readYAMLEnvironment(File& f, const Node& top) {
  std::string name = str(get(&top, {"name"}));
  if (!name.empty()) f.addDict("meta", {{"name", name}});
  std::vector<Pair> plain;
  std::vector<Pair> secret;
  for (const Node* item : items(get(&top, {"variables"}))) {
    Pair p{str(get(item, {"name"})), "", isTrue(get(item, {"disabled"}))};
    // A secret's value is not read even when the file has one; its pair keeps an empty value.
    if (isTrue(get(item, {"secret"}))) {
      secret.push_back(std::move(p));
    } else {
      p.Value = valueText(get(item, {"value"}));
      plain.push_back(std::move(p));
    }
  }
  f.addDict("vars", std::move(plain));
  if (!secret.empty()) f.Blocks.push_back(NewList("vars:secret", std::move(secret)));
}

// Existing items are walked in file order and each takes the first free row of the same name, so
// duplicates pair up in order. With three items k and two rows k, the third item finds no row and
// is left out.
void applyYAMLEnvironment(Node& top, const File& f) {
  std::string name = Value(f.Block("meta"), "name");
  if (!name.empty()) setStr(top, "name", name, kEnvironmentOrder);

  std::vector<envRow> rows;
  for (const Pair& p : pairs(f.Block("vars"))) rows.push_back({p, false});
  for (const Pair& p : pairs(f.Block("vars:secret"))) {
    rows.push_back({Pair{p.Key, "", p.Disabled}, true});
  }
  std::vector<bool> taken(rows.size(), false);

  const Node* old = get(&top, {"variables"});
  std::vector<NodePtr> out;
  if (old != nullptr && old->kind == yaml::Kind::kSequence) {
    for (const NodePtr& child : old->children) {
      // Checks look through an alias, but an unchanged item is pushed back as the original child,
      // so the alias itself survives. A changed one is cloned from what it points to.
      const Node* item = deref(child.get());
      if (!mapping(item)) {
        out.push_back(child);  // not a variable: kept where it stands
        continue;
      }
      std::string itemName = str(get(item, {"name"}));
      size_t r = 0;
      while (r < rows.size() && (taken[r] || rows[r].Pair.Key != itemName)) ++r;
      if (r == rows.size()) continue;  // the variable was deleted
      taken[r] = true;
      if (matches(*item, rows[r])) {
        out.push_back(child);
        continue;
      }
      NodePtr copy = cloneNode(item);
      writeEnvVar(*copy, rows[r]);
      out.push_back(std::move(copy));
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    // An item that is not a mapping reads as a nameless pair. Without the name test that pair
    // would be added as a new variable on saving.
    if (taken[r] || TrimSpace(rows[r].Pair.Key).empty()) continue;
    NodePtr item = newMap();
    writeEnvVar(*item, rows[r]);
    out.push_back(std::move(item));
  }
  setList(top, "variables", old, std::move(out), kEnvironmentOrder);
}

}  // namespace vl::bru
