/*
 * Splits an export document into selectable items, cuts it down to the chosen ones and removes
 * references to environments that were not chosen. KindOf sorts documents into three shapes, and
 * documentItems and filterExportDocument both branch on it, so the keys one offers are the keys
 * the other accepts. newEnvSelection works out the excluded environment ids, which
 * cascadeExcludedEnvs then clears from the documents that mention them. JSON that is written back
 * goes through ParseKeepingLiterals, so its numbers keep their spelling. nullopt stands for an
 * unusable document or, in the cascades, also for nothing to change.
 */
#include "api/modules/settings/backup/items.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/json/raw_number.h"
#include "base/strings.h"
#include "base/yaml/yaml.h"
#include "dbclient/adapter/dsn.h"

namespace vl::modules::settings::backup {
namespace {

constexpr size_t kDetailCut = 120;

// kText is YAML, kKeyed a JSON object whose member names are the item keys, kList a JSON array of
// entries.
enum class DocKind { kText, kKeyed, kList };

DocKind KindOf(std::string_view name) {
  if (name == "dbclient.yaml") return DocKind::kText;
  if (name == "services.json" || name == "toolchains.json") return DocKind::kKeyed;
  // Also the fallback for names not listed above; if such a document is no array, the callers
  // return nullopt.
  return DocKind::kList;
}

// A mark no JSON text can hold raw (a control character), standing before a number's literal
// in the marked copy of the text.
constexpr std::string_view kMark = "\x01\x02num:";
// The same mark spelled as JSON escapes, which parsing turns back into kMark. The two constants
// must change together, or TakeLiterals finds no mark.
constexpr std::string_view kMarkEscaped = "\\u0001\\u0002num:";

// The text with each number outside strings turned into a string of the mark and the literal.
std::string MarkNumbers(std::string_view text) {
  return json::MarkNumberLiterals(text, kMarkEscaped);
}

// Puts the literals of `marked` into the numbers of `plain`; the two trees have one shape, and
// only a number of `plain` takes a literal (a string that merely looks marked stays a string).
void TakeLiterals(json::Value& plain, const json::Value& marked) {
  // The type in `plain` decides, not the look of the text: a user's string that starts with the
  // mark is not a number there and is left alone.
  if (plain.is_number()) {
    if (!marked.is_string()) return;
    std::string_view s = marked.get_string();
    if (!s.starts_with(kMark)) return;
    // If the literal is not accepted, the number as first parsed stays.
    if (auto raw = json::RawNumber(s.substr(kMark.size()))) plain = *raw;
    return;
  }
  if (plain.is_array() && marked.is_array()) {
    auto& a = plain.get_array();
    const auto& b = marked.get_array();
    for (size_t i = 0; i < a.size() && i < b.size(); i++) TakeLiterals(a[i], b[i]);
    return;
  }
  if (plain.is_object() && marked.is_object()) {
    auto a = plain.get_object().begin();
    auto b = marked.get_object().begin();
    // Members are paired by position, not by key. That works because both trees come from the same
    // text, with only the numbers rewritten.
    for (; a != plain.get_object().end() && b != marked.get_object().end(); ++a, ++b) {
      TakeLiterals(a->value(), b->value());
    }
  }
}

json::Object SortedTop(const json::Object& o) {
  // Sorts pointers instead of copying members twice; `o` must not change until the copies below
  // are made. Nested objects keep their own order.
  std::vector<const json::Object::value_type*> members;
  for (const auto& kv : o) members.push_back(&kv);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::Object out;
  for (const auto* kv : members) out[kv->key()] = kv->value();
  return out;
}

std::string IndentLine(const json::Value& v) { return json::WriteIndent(v) + "\n"; }

// A field's text: strings trimmed, numbers as their literal, booleans as words, else empty.
std::string FieldText(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return "";
  if (v->is_string()) {
    // A number kept by its literal also answers is_string(), so it has to be recognised before the
    // text is treated as a real string.
    if (auto lit = json::RawNumberText(*v)) return std::string(*lit);
    return std::string(TrimSpace(v->get_string()));
  }
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_number()) return json::Write(*v);
  return "";
}

std::string FirstOf(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string t = FieldText(o, k);
    // Blank text counts as missing because FieldText trims: a name of spaces falls through to the
    // next key.
    if (!t.empty()) return t;
  }
  return "";
}

// One line, trimmed, at most 120 bytes (never inside a character) and then "…".
std::string Shorten(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Line breaks have become spaces by now, so leading and trailing ones are trimmed away and do
  // not count toward the limit.
  text = std::string(TrimSpace(text));
  if (text.size() <= kDetailCut) return text;
  // Trimmed again, since the cut may fall just after a space.
  return std::string(TrimSpace(CutAtCharacter(text, kDetailCut))) + "…";
}

// A detail taken from a connection string or an address may hold a password: it is masked.
std::string DetailOf(const json::Object& o) {
  std::string method = FieldText(o, "method");
  std::string url = FieldText(o, "url");
  // An entry with both fields reads like a request line: method "get" gives "GET " and then the
  // masked url. This form is not shortened.
  if (!method.empty() && !url.empty()) {
    return ToUpper(method) + " " + dbclient::adapter::RedactDSN(url);
  }
  // The order is the priority: the first field with text becomes the detail.
  for (std::string_view k :
       {"description", "host", "url", "command", "dsn", "type", "method", "baseUrl"}) {
    std::string t = FieldText(o, k);
    if (t.empty()) continue;
    // Masked before Shorten, because a connection string cut in the middle might no longer be
    // recognised as one.
    if (k == "url" || k == "dsn") t = dbclient::adapter::RedactDSN(t);
    return Shorten(t);
  }
  return "";
}

// `key` repeats item.Key, so a filter can compare keys while the item is moved elsewhere.
struct ListEntry {
  std::string key;
  exportItem item;
};

// The entries of a list document with their unique keys, in order.
std::vector<ListEntry> ListEntries(const json::Array& elements) {
  std::vector<ListEntry> out;
  std::map<std::string, int> seen;
  // Stands in for elements that are not objects, so every field lookup on them simply comes back
  // empty.
  static const json::Object kEmpty;
  for (size_t i = 0; i < elements.size(); i++) {
    const auto& e = elements[i];
    const json::Object& o = e.is_object() ? e.get_object() : kEmpty;
    std::string pos = std::to_string(i + 1);
    // A plain string is its own key and label; a kept number is excluded here and is named by its
    // position.
    std::string str = e.is_string() && !json::RawNumberText(e) ? std::string(e.get_string()) : "";
    exportItem item;
    // The key prefers the id, which identifies the entry; the label below prefers the name, which
    // a person recognises.
    item.Key = !str.empty() ? str : FirstOf(o, {"id", "name", "path", "key", "title"});
    if (item.Key.empty()) item.Key = "#" + pos;
    item.Label = !str.empty() ? str : FirstOf(o, {"name", "title", "path", "key", "id"});
    if (item.Label.empty()) item.Label = "Entry " + pos;
    item.Detail = DetailOf(o);
    // Counted under the key without its suffix, so a third "a" becomes "a #3".
    int n = ++seen[item.Key];
    if (n > 1) item.Key += " #" + std::to_string(n);
    // Braced initialisers are evaluated left to right, so the key is copied before the item is
    // moved from.
    out.push_back({item.Key, std::move(item)});
  }
  return out;
}

// ---- dbclient.yaml ---------------------------------------------------------------------------

const yaml::Node* RootMapping(const yaml::Node& doc) {
  // A document node without children is empty text; callers tell that apart from a root of the
  // wrong kind.
  if (doc.children.empty()) return nullptr;
  const yaml::Node* root = yaml::Deref(doc.children[0].get());
  return root != nullptr && root->kind == yaml::Kind::kMapping ? root : nullptr;
}

// The `connections` value of the root mapping; nullptr when absent.
yaml::Node* ConnectionsOf(yaml::Node& root) {
  // A mapping's children alternate key and value, hence the step of 2 and the i + 1 bound. The
  // value is returned without following an alias.
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    if (root.children[i]->value == "connections") return root.children[i + 1].get();
  }
  return nullptr;
}

void SortAndStrip(yaml::Node& n) {
  // Comments go at each level, including any that mention a connection the filter has taken out.
  n.head_comment.clear();
  n.line_comment.clear();
  n.foot_comment.clear();
  for (auto& c : n.children) SortAndStrip(*c);
  if (n.kind != yaml::Kind::kMapping) return;
  std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    pairs.emplace_back(n.children[i], n.children[i + 1]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first->value < b.first->value; });
  // `pairs` holds its own pointers to the nodes, so they outlive the clearing.
  n.children.clear();
  for (auto& [k, v] : pairs) {
    n.children.push_back(k);
    n.children.push_back(v);
  }
}

std::optional<std::vector<exportItem>> TextItems(std::string_view content) {
  auto doc = yaml::Parse(content);
  if (!doc) return std::nullopt;
  std::vector<exportItem> out;
  const yaml::Node* root = RootMapping(**doc);
  if (root == nullptr) {
    // An empty file is a valid document with no connections; a root that is no mapping is
    // unusable.
    if ((*doc)->children.empty()) return out;
    return std::nullopt;
  }
  // The cast only serves the shared lookup, which does not modify the node.
  const yaml::Node* conns = ConnectionsOf(const_cast<yaml::Node&>(*root));
  if (conns == nullptr) return out;
  conns = yaml::Deref(conns);
  // "connections:" with nothing after it parses as a null scalar and counts as an empty list.
  if (conns->kind == yaml::Kind::kScalar && conns->tag == "!!null") return out;
  if (conns->kind != yaml::Kind::kMapping) return std::nullopt;
  for (size_t i = 0; i + 1 < conns->children.size(); i += 2) {
    exportItem item;
    item.Key = item.Label = conns->children[i]->value;
    const yaml::Node* conn = yaml::Deref(conns->children[i + 1].get());
    if (conn != nullptr && conn->kind == yaml::Kind::kMapping) {
      for (size_t j = 0; j + 1 < conn->children.size(); j += 2) {
        const auto* v = yaml::Deref(conn->children[j + 1].get());
        // Only a string scalar is shown as the detail; a connection without one is still listed,
        // with an empty detail.
        if (conn->children[j]->value == "type" && v->kind == yaml::Kind::kScalar &&
            v->tag == "!!str") {
          item.Detail = std::string(TrimSpace(v->value));
        }
      }
    }
    out.push_back(std::move(item));
  }
  // Items are shown by name and not in file order, matching the sorted mapping that FilterText
  // writes.
  std::sort(out.begin(), out.end(),
            [](const exportItem& a, const exportItem& b) { return a.Key < b.Key; });
  return out;
}

std::optional<std::string> FilterText(std::string_view content,
                                      const std::vector<std::string>& keys) {
  auto doc = yaml::Parse(content);
  if (!doc || (*doc)->children.empty()) return std::nullopt;
  yaml::Node* root = (*doc)->children[0].get();
  if (root->kind != yaml::Kind::kMapping) return std::nullopt;
  yaml::Node* conns = ConnectionsOf(*root);
  // The mapping is edited in place, so `connections` must be one itself; a null value, which
  // TextItems lists as empty, gives nullopt here.
  if (conns == nullptr || conns->kind != yaml::Kind::kMapping) return std::nullopt;
  std::vector<yaml::NodePtr> kept;
  for (size_t i = 0; i + 1 < conns->children.size(); i += 2) {
    if (std::find(keys.begin(), keys.end(), conns->children[i]->value) == keys.end()) continue;
    kept.push_back(conns->children[i]);
    kept.push_back(conns->children[i + 1]);
  }
  // Only this mapping shrinks; the other members of the root stay in the document.
  conns->children = std::move(kept);
  // An emptied mapping is written in flow style: "connections: {}".
  if (conns->children.empty()) conns->style |= yaml::kFlow;
  SortAndStrip(**doc);
  auto out = yaml::Emit(**doc);
  if (!out) return std::nullopt;
  return *out;
}

// ---- Cascades ----------------------------------------------------------------------------------

bool Excluded(const std::set<std::string>& excluded, const json::Value& v) {
  return v.is_string() && excluded.contains(std::string(v.get_string()));
}

// Removes the excluded ids from an array of strings; false (and no change) when it is not one
// or nothing was removed.
bool DropIds(json::Value& v, const std::set<std::string>& excluded) {
  if (!v.is_array()) return false;
  // All elements are checked before anything is built, so a mixed array stays whole instead of
  // being half filtered.
  for (const auto& e : v.get_array()) {
    if (!e.is_string() || json::RawNumberText(e)) return false;  // a kept number is no id
  }
  json::Array kept;
  for (const auto& e : v.get_array()) {
    if (!Excluded(excluded, e)) kept.push_back(e);
  }
  if (kept.size() == v.get_array().size()) return false;
  v = std::move(kept);
  return true;
}

// Removes the members named after excluded environments; whether any was.
bool DropKeys(json::Object& o, const std::set<std::string>& excluded) {
  bool changed = false;
  // The erase stands first in the expression so that it runs for each id, even after `changed` is
  // true.
  for (const auto& id : excluded) changed = o.erase(id) > 0 || changed;
  return changed;
}

std::optional<std::string> CascadeConfig(json::Value doc, const std::set<std::string>& excluded) {
  if (!doc.is_object()) return std::nullopt;
  auto& o = doc.get_object();
  bool changed = false;
  // The startup choice falls back to "__last__" while lastEnvironment is emptied: with "stg"
  // excluded, neither field names it any more.
  if (auto* v = o.if_contains("startupEnv"); v && Excluded(excluded, *v)) {
    *v = "__last__";
    changed = true;
  }
  if (auto* v = o.if_contains("lastEnvironment"); v && Excluded(excluded, *v)) {
    *v = "";
    changed = true;
  }
  if (auto* v = o.if_contains("dashboardHiddenEnvs"); v && v->is_object()) {
    // The member names are environment ids here. The object is sorted only when one was removed,
    // so untouched settings keep their order.
    if (DropKeys(v->get_object(), excluded)) {
      *v = SortedTop(v->get_object());
      changed = true;
    }
  }
  if (auto* v = o.if_contains("metricsDash"); v && v->is_object()) {
    // `order` points into the object that the next assignment replaces, so it must not be used
    // after that.
    if (auto* order = v->get_object().if_contains("envOrder"); order && DropIds(*order, excluded)) {
      *v = SortedTop(v->get_object());
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return IndentSortedTop(doc);
}

std::optional<std::string> CascadeKeyed(json::Value doc, const std::set<std::string>& excluded) {
  if (!doc.is_object() || !DropKeys(doc.get_object(), excluded)) return std::nullopt;
  return IndentSortedTop(doc);
}

std::optional<std::string> CascadeActions(json::Value doc, const std::set<std::string>& excluded) {
  if (!doc.is_array()) return std::nullopt;
  bool any = false;
  for (auto& e : doc.get_array()) {
    if (!e.is_object()) continue;
    auto& o = e.get_object();
    bool changed = false;
    // The action itself survives; it only loses its target and the excluded schedule entries. A
    // scheduleEnvs of ["stg"] becomes [] when "stg" is excluded.
    if (auto* t = o.if_contains("target"); t && Excluded(excluded, *t)) {
      *t = "";
      changed = true;
    }
    if (auto* s = o.if_contains("scheduleEnvs")) changed = DropIds(*s, excluded) || changed;
    // This replaces the object `o` refers to, so it has to come after both edits.
    if (changed) e = SortedTop(o);
    any = any || changed;
  }
  if (!any) return std::nullopt;
  return IndentLine(doc);
}

}  // namespace

Result<json::Value> ParseKeepingLiterals(std::string_view text) {
  auto plain = json::Parse(text);
  // The unmarked text decides validity and supplies the error; the marked copy only adds literals.
  if (!plain) return Fail(plain.error());
  auto marked = json::Parse(MarkNumbers(text));
  // 1.50 is read as a number in one tree and as the mark plus "1.50" in the other, and the literal
  // replaces the number. If the marked copy does not parse, the plain numbers remain.
  if (marked) TakeLiterals(*plain, *marked);
  return std::move(*plain);
}

std::string IndentSortedTop(const json::Value& v) {
  // Arrays have no member names to sort, so they are written in their own order.
  if (!v.is_object()) return IndentLine(v);
  return IndentLine(SortedTop(v.get_object()));
}

std::string_view ItemLabel(std::string_view document) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"environments.json", "environments"},
      {"services.json", "environments"},
      {"custom_actions.json", "actions"},
      {"api_collections.json", "saved requests"},
      {"api_envs.json", "API environments"},
      {"api_globals.json", "variables"},
      {"api_bodies.json", "saved bodies"},
      {"api_folders.json", "folders"},
      {"jmeter-templates.json", "templates"},
      {"loadtest-suites.json", "suites"},
      {"templates.json", "templates"},
      {"dbclient.yaml", "connections"},
      {"git-repos.json", "repositories"},
      {"git-workspaces.json", "workspaces"},
      {"api_file_collections.json", "file collections"},
      {"api_file_state.json", "file request settings"},
      {"toolchains.json", "environments"},
  };
  auto it = kLabels.find(document);
  // The views point at string literals and stay valid after the call; a document without a label
  // gives an empty view.
  return it == kLabels.end() ? std::string_view() : it->second;
}

std::optional<std::vector<exportItem>> documentItems(std::string_view name,
                                                     std::string_view content) {
  switch (KindOf(name)) {
    case DocKind::kText:
      return TextItems(content);
    case DocKind::kKeyed: {
      // Only names and array sizes are read here, so ordinary parsing is enough.
      auto doc = json::Parse(content);
      if (!doc || !doc->is_object()) return std::nullopt;
      std::vector<exportItem> out;
      for (const auto& kv : doc->get_object()) {
        exportItem item{std::string(kv.key()), std::string(kv.key()), ""};
        if (kv.value().is_array()) {
          size_t n = kv.value().get_array().size();
          // One element reads "1 service", while none and several take the plural: "0 services".
          item.Detail = std::to_string(n) + (n == 1 ? " service" : " services");
        }
        out.push_back(std::move(item));
      }
      std::sort(out.begin(), out.end(),
                [](const exportItem& a, const exportItem& b) { return a.Key < b.Key; });
      return out;
    }
    case DocKind::kList: {
      auto doc = ParseKeepingLiterals(content);
      if (!doc || !doc->is_array()) return std::nullopt;
      std::vector<exportItem> out;
      // Lists keep document order, on which the "#2" suffixes and position keys depend.
      for (auto& e : ListEntries(doc->get_array())) out.push_back(std::move(e.item));
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> filterExportDocument(std::string_view name, std::string_view content,
                                                const std::vector<std::string>& keys) {
  auto chosen = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  switch (KindOf(name)) {
    case DocKind::kText:
      return FilterText(content, keys);
    case DocKind::kKeyed: {
      auto doc = ParseKeepingLiterals(content);
      if (!doc || !doc->is_object()) return std::nullopt;
      // Choosing nothing gives an empty object, not nullopt; the list branch likewise gives an
      // empty array.
      json::Object kept;
      for (const auto& kv : doc->get_object()) {
        if (chosen(std::string(kv.key()))) kept[kv.key()] = kv.value();
      }
      return IndentSortedTop(kept);
    }
    case DocKind::kList: {
      auto doc = ParseKeepingLiterals(content);
      if (!doc || !doc->is_array()) return std::nullopt;
      const auto& elements = doc->get_array();
      // Keys are computed over the full list before filtering, so "a #2" means the same entry as
      // in documentItems. entries[i] belongs to elements[i] because ListEntries adds one entry per
      // element.
      auto entries = ListEntries(elements);
      json::Array kept;
      for (size_t i = 0; i < elements.size(); i++) {
        if (chosen(entries[i].key)) kept.push_back(elements[i]);
      }
      return IndentLine(kept);
    }
  }
  return std::nullopt;
}

std::set<std::string> newEnvSelection(std::string_view environments,
                                      const std::vector<std::string>& chosen) {
  std::set<std::string> excluded;
  auto doc = json::Parse(environments);
  // An unreadable list excludes nothing, so the cascades then leave the other documents alone.
  if (!doc || !doc->is_array()) return excluded;
  std::vector<std::string> ids;
  for (const auto& e : doc->get_array()) {
    if (e.is_null()) continue;
    // One malformed element abandons the whole selection, whereas null elements and missing or
    // null ids are just skipped.
    if (!e.is_object()) return {};
    const auto* id = e.get_object().if_contains("id");
    if (id == nullptr || id->is_null()) continue;
    if (!id->is_string()) return {};
    // Trimmed as in FieldText, so an id compares equal to the item key that was offered for it.
    std::string trimmed(TrimSpace(id->get_string()));
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  for (auto& id : ids) {
    // With ids dev and stg and only dev chosen, the result is {stg}.
    if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) excluded.insert(id);
  }
  return excluded;
}

std::optional<std::string> cascadeExcludedEnvs(std::string_view name, std::string_view content,
                                               const std::set<std::string>& excluded) {
  // Both early returns come before parsing, so documents without environment references cost
  // nothing.
  if (excluded.empty()) return std::nullopt;
  bool known = name == "config.json" || name == "services.json" || name == "toolchains.json" ||
               name == "custom_actions.json";
  if (!known) return std::nullopt;
  auto doc = ParseKeepingLiterals(content);
  if (!doc) return std::nullopt;
  if (name == "config.json") return CascadeConfig(std::move(*doc), excluded);
  if (name == "custom_actions.json") return CascadeActions(std::move(*doc), excluded);
  // Leaves services.json and toolchains.json, whose top-level members are named by environment id.
  return CascadeKeyed(std::move(*doc), excluded);
}

}  // namespace vl::modules::settings::backup
