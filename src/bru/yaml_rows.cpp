/*
 * Turns items of YAML lists into key/value rows and back, one read and one write function per kind
 * of list, paired up in the codec constants. A read function that returns false disowns the item,
 * and writeList then carries that node over untouched. For the rest, writeList matches wanted rows
 * to old items by key and tag, then reuses, copies or creates a node. What a pair cannot hold in
 * fields of its own travels inside its value text, as in "@file(a|b) @contentType(image/png)", so
 * each reader and its writer must agree on that syntax.
 */
#include "bru/yaml_rows.h"

#include <set>

#include "base/strings.h"
#include "bru/request.h"

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

const KeyOrder kRowOrder = {"name", "value", "type", "description", "disabled"};
const KeyOrder kFormOrder = {"name", "type", "value", "contentType", "description", "disabled"};
const KeyOrder kFileOrder = {"filePath", "contentType", "selected", "description"};
const KeyOrder kAssertionOrder = {"expression", "operator", "value", "description", "disabled"};
const KeyOrder kActionOrder = {"type", "phase", "selector", "variable", "description", "disabled"};
const KeyOrder kScriptOrder = {"type", "code"};

// Operators that stand alone. splitAssertion discards whatever follows one of them, so "isEmpty x"
// gives isEmpty without a value.
const std::set<std::string_view>& unaryOperators() {
  static const std::set<std::string_view> k = {
      "isEmpty", "isNotEmpty", "isNull",   "isUndefined", "isDefined", "isTruthy",
      "isFalsy", "isJson",     "isNumber", "isString",    "isBoolean", "isArray"};
  return k;
}

// Operators followed by an operand. The lookup is case-sensitive, and a first word found in
// neither set makes the whole text the operand of "eq".
const std::set<std::string_view>& binaryOperators() {
  static const std::set<std::string_view> k = {"eq",         "neq",         "gt",       "gte",
                                               "lt",         "lte",         "in",       "notIn",
                                               "contains",   "notContains", "length",   "matches",
                                               "notMatches", "startsWith",  "endsWith", "between"};
  return k;
}

std::string text(const Node& item, std::string_view key) { return str(get(&item, {key})); }
bool flag(const Node& item, std::string_view key) { return isTrue(get(&item, {key})); }

// Also fills the first three fields for readParam. A missing "disabled" and "disabled: false" give
// the same row, so neither spelling counts as a change.
bool readHeader(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  row.Pair = {text(item, "name"), text(item, "value"), flag(item, "disabled")};
  return true;
}

void writeHeader(Node& item, const listRow& row) {
  setStr(item, "name", row.Pair.Key, kRowOrder);
  setStr(item, "value", row.Pair.Value, kRowOrder);
  setDisabled(item, row.Pair.Disabled, kRowOrder);
}

bool readParam(const Node& item, listRow& row) {
  if (!readHeader(item, row)) return false;
  // The comparison ignores ASCII case, and whatever is not "path", a missing type included,
  // becomes "query". The result takes part in matching, so it has to be one of these two
  // spellings.
  row.tag = EqualFoldASCII(text(item, "type"), "path") ? "path" : "query";
  return true;
}

void writeParam(Node& item, const listRow& row) {
  writeHeader(item, row);
  // An edited item gets the normalised type: "PATH" turns into "path", and an item without a type
  // gains one. Unedited items never reach this function.
  setStr(item, "type", row.tag, kRowOrder);
}

bool readVariable(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  row.Pair = {text(item, "name"), valueText(get(&item, {"value"})), flag(item, "disabled")};
  return true;
}

void writeVariable(Node& item, const listRow& row) {
  setStr(item, "name", row.Pair.Key, kRowOrder);
  setValue(item, row.Pair.Value, kRowOrder);
  setDisabled(item, row.Pair.Disabled, kRowOrder);
}

// Claims just the set-variable actions of the after-response phase; other actions are refused and
// so survive a merge. The variable's name becomes the key and the selector's expression the value.
bool readAction(const Node& item, listRow& row) {
  if (!mapping(&item) || text(item, "type") != "set-variable" ||
      text(item, "phase") != "after-response") {
    return false;
  }
  row.Pair = {str(get(&item, {"variable", "name"})), str(get(&item, {"selector", "expression"})),
              flag(item, "disabled")};
  return true;
}

void writeAction(Node& item, const listRow& row) {
  setStr(item, "type", "set-variable", kActionOrder);
  setStr(item, "phase", "after-response", kActionOrder);
  NodePtr selector = ensureMap(item, "selector", kActionOrder);
  setStr(*selector, "expression", row.Pair.Value, {"expression", "method"});
  // The defaults fill in only what is absent. An item with method jsonpath and scope request keeps
  // both when its expression changes, while a new one gets jsonq and runtime.
  if (keyIndex(*selector, "method") < 0)
    setStr(*selector, "method", "jsonq", {"expression", "method"});
  NodePtr variable = ensureMap(item, "variable", kActionOrder);
  setStr(*variable, "name", row.Pair.Key, {"name", "scope"});
  if (keyIndex(*variable, "scope") < 0) setStr(*variable, "scope", "runtime", {"name", "scope"});
  setDisabled(item, row.Pair.Disabled, kActionOrder);
}

bool readAssertion(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  std::string value = text(item, "operator");
  const Node* v = get(&item, {"value"});
  // A null value counts as no value. Otherwise "operator: isJson" with "value: ~" would read as
  // more than "isJson", and an untouched assertion would look changed.
  if (v != nullptr && !(v->kind == yaml::Kind::kScalar && v->tag == "!!null")) {
    value += " " + str(v);
  }
  row.Pair = {text(item, "expression"), value, flag(item, "disabled")};
  return true;
}

void writeAssertion(Node& item, const listRow& row) {
  assertionParts a = splitAssertion(row.Pair.Value);
  setStr(item, "expression", row.Pair.Key, kAssertionOrder);
  setStr(item, "operator", a.op, kAssertionOrder);
  if (a.hasValue) {
    setStr(item, "value", a.value, kAssertionOrder);
  } else {
    // Going from "eq 200" to "isEmpty" has to remove the old 200, which the edited copy still
    // holds.
    drop(item, "value");
  }
  setDisabled(item, row.Pair.Disabled, kAssertionOrder);
}

// Accepts only the types listed in scriptKinds, so a script of another type, such as "hooks", is
// left to writeList as foreign. Scripts have no disabled state here: it reads as false and is not
// written.
bool readScript(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  std::string type = text(item, "type");
  for (const scriptKind& k : scriptKinds) {
    if (k.type == type) {
      row.Pair = {type, text(item, "code"), false};
      return true;
    }
  }
  return false;
}

void writeScript(Node& item, const listRow& row) {
  setStr(item, "type", row.Pair.Key, kScriptOrder);
  setStr(item, "code", row.Pair.Value, kScriptOrder);
}

// Joins value and type into one text, "hi" and "text/plain" giving "hi @contentType(text/plain)";
// the writers part them again with splitContentType. An empty type adds nothing.
std::string withContentType(std::string value, const std::string& type) {
  if (!type.empty()) value += " @contentType(" + type + ")";
  return value;
}

bool readMultipart(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  row.Pair.Key = text(item, "name");
  row.Pair.Disabled = flag(item, "disabled");
  if (EqualFoldASCII(text(item, "type"), "file")) {
    row.tag = "file";
    // Several paths share one value, separated by "|": the sequence [a, b] reads as "@file(a|b)".
    row.Pair.Value = "@file(" + Join(filePaths(get(&item, {"value"})), "|") + ")";
  } else {
    row.tag = "text";
    row.Pair.Value = text(item, "value");
  }
  row.Pair.Value = withContentType(std::move(row.Pair.Value), text(item, "contentType"));
  return true;
}

void writeMultipart(Node& item, const listRow& row) {
  auto [value, type] = splitContentType(row.Pair.Value);
  setStr(item, "name", row.Pair.Key, kFormOrder);
  setStr(item, "type", row.tag, kFormOrder);
  std::optional<std::string> ref = fileRef(value);
  // The tag decides together with the syntax: a text row whose value happens to look like
  // "@file(x)" is stored as that plain string.
  if (ref && row.tag == "file") {
    std::vector<std::string> paths;
    for (std::string_view p : Split(*ref, "|")) {
      if (!p.empty()) paths.emplace_back(p);
    }
    // Paths are compared, not nodes, so "value: a.txt" stays a scalar when only the row's disabled
    // flag changed. It becomes a sequence once the paths differ.
    if (filePaths(get(&item, {"value"})) != paths) {
      NodePtr seq = newSeq();
      for (const std::string& p : paths) seq->children.push_back(newStr(p));
      put(item, "value", std::move(seq), kFormOrder);
    }
  } else {
    setStr(item, "value", value, kFormOrder);
  }
  setOrDrop(item, "contentType", type, kFormOrder);
  setDisabled(item, row.Pair.Disabled, kFormOrder);
}

// The content type is split off first, so that only the value itself is tested for a file
// reference.
std::string multipartTag(const Pair& p) {
  return fileRef(splitContentType(p.Value).first) ? "file" : "text";
}

// All rows share the key "file", which leaves the path in the tag as the only way to tell them
// apart. Disabled is the inverse of "selected", so an item without that key reads as disabled.
bool readFile(const Node& item, listRow& row) {
  if (!mapping(&item)) return false;
  std::string path = text(item, "filePath");
  row.Pair = {"file", withContentType("@file(" + path + ")", text(item, "contentType")),
              !flag(item, "selected")};
  row.tag = path;
  return true;
}

void writeFile(Node& item, const listRow& row) {
  auto [value, type] = splitContentType(row.Pair.Value);
  // A value that is no file reference falls back to the path in the tag. Unlike a multipart item,
  // an empty content type is written as an empty string instead of being dropped.
  setStr(item, "filePath", fileRef(value).value_or(row.tag), kFileOrder);
  setStr(item, "contentType", type, kFileOrder);
  setBool(item, "selected", !row.Pair.Disabled, kFileOrder);
}

std::string fileTag(const Pair& p) { return fileRef(p.Value).value_or(""); }

}  // namespace

// A codec without tagOf yields empty tags in taggedRows. Param rows are matched by "query" or
// "path", so their tags have to come from elsewhere, such as the argument of rowsOf.
const rowCodec headerCodec{readHeader, writeHeader};
const rowCodec paramCodec{readParam, writeParam};
const rowCodec variableCodec{readVariable, writeVariable};
const rowCodec actionCodec{readAction, writeAction};
const rowCodec assertionCodec{readAssertion, writeAssertion};
const rowCodec scriptCodec{readScript, writeScript};
const rowCodec multipartCodec{readMultipart, writeMultipart, multipartTag};
const rowCodec fileCodec{readFile, writeFile, fileTag};

const std::vector<scriptKind> scriptKinds = {{"before-request", "script:pre-request"},
                                             {"after-response", "script:post-response"},
                                             {"tests", "tests"}};

std::vector<listRow> rowsOf(const Block* b, std::string_view tag) {
  std::vector<listRow> out;
  for (const Pair& p : pairs(b)) {
    if (!TrimSpace(p.Key).empty()) out.push_back({p, std::string(tag)});
  }
  return out;
}

std::vector<listRow> taggedRows(const Block* b, const rowCodec& codec) {
  std::vector<listRow> out;
  for (const Pair& p : pairs(b)) {
    if (!TrimSpace(p.Key).empty()) out.push_back({p, codec.tagOf ? codec.tagOf(p) : ""});
  }
  return out;
}

std::vector<listRow> scriptRows(const File& f) {
  std::vector<listRow> out;
  for (const scriptKind& k : scriptKinds) {
    const Block* b = f.Block(k.block);
    // A block holding only whitespace gives no row, so merging these rows deletes the item of that
    // script type. Other text is passed on untrimmed.
    if (b != nullptr && !TrimSpace(b->Text).empty()) {
      out.push_back({Pair{std::string(k.type), b->Text, false}, ""});
    }
  }
  return out;
}

// The rows dictate the order of the result. Old items that no row claims are dropped, and with
// nothing left the key itself goes.
void writeList(Node& m, std::string_view key, const KeyOrder& order,
               const std::vector<listRow>& rows, const rowCodec& codec) {
  struct oldEntry {
    NodePtr node;
    listRow row;
    bool used = false;
  };
  const Node* current = get(&m, {key});
  std::vector<oldEntry> old;
  std::vector<NodePtr> foreign;
  if (current != nullptr && current->kind == yaml::Kind::kSequence) {
    for (const NodePtr& child : current->children) {
      const Node* item = deref(child.get());
      listRow row;
      // The codec sees the target of an alias, but the child stored is the alias node itself, so
      // an unchanged "*h" is written as "*h" again.
      if (item != nullptr && codec.readRow(*item, row)) {
        old.push_back({child, std::move(row)});
      } else {
        foreign.push_back(child);
      }
    }
  }
  std::vector<NodePtr> out;
  for (const listRow& row : rows) {
    oldEntry* found = nullptr;
    for (oldEntry& e : old) {
      // Each old item is used once, so duplicate keys pair up in order: with one old C and rows
      // C=3 and C=4, the first takes the old item and the second becomes new.
      if (!e.used && e.row.Pair.Key == row.Pair.Key && e.row.tag == row.tag) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) {
      NodePtr item = newMap();
      codec.writeRow(*item, row);
      out.push_back(std::move(item));
      continue;
    }
    found->used = true;
    if (found->row == row) {
      out.push_back(found->node);
      continue;
    }
    const Node* item = found->node.get();
    // An alias item is edited in a copy, so the anchored node is never edited.
    NodePtr copy = item->kind == yaml::Kind::kAlias ? copyOfTarget(deref(item)) : cloneNode(item);
    // The writer sets only the keys it knows, so others, such as a header's description, survive
    // in the copy.
    codec.writeRow(*copy, row);
    out.push_back(std::move(copy));
  }
  // Foreign items end up behind the rows, in their own order: [other, A] becomes [A, other].
  out.insert(out.end(), foreign.begin(), foreign.end());
  // Nothing in m has been modified up to here, which keeps current valid for this call.
  setList(m, key, current, std::move(out), order);
}

// For "gt  5 " the trimmed text splits at its first blank into "gt" and " 5", and the operand is
// trimmed to "5". Only a space separates; a tab after the operator leaves one unknown word.
assertionParts splitAssertion(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t blank = t.find(' ');
  std::string_view first = blank == std::string_view::npos ? t : t.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? "" : t.substr(blank + 1);
  if (unaryOperators().contains(first)) return {std::string(first), "", false};
  if (binaryOperators().contains(first)) {
    return {std::string(first), std::string(TrimSpace(rest)), true};
  }
  // The untrimmed text is kept as the operand: " foo bar " compares with exactly that, outer
  // blanks included.
  return {"eq", std::string(text), true};
}

// Empty and non-scalar entries are skipped, so [x, '', {k: v}, y] gives x and y. A null node or a
// mapping gives no paths.
std::vector<std::string> filePaths(const Node* n) {
  std::vector<std::string> out;
  const Node* d = deref(n);
  if (d == nullptr) return out;
  if (d->kind == yaml::Kind::kScalar) {
    if (std::string s = str(d); !s.empty()) out.push_back(std::move(s));
  } else if (d->kind == yaml::Kind::kSequence) {
    for (const Node* item : items(d)) {
      if (item != nullptr && item->kind == yaml::Kind::kScalar) {
        if (std::string s = str(item); !s.empty()) out.push_back(std::move(s));
      }
    }
  }
  return out;
}

}  // namespace vl::bru
