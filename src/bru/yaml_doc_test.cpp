/*
 * Checks the tree helpers and the document writer that YAML files are read and saved with. Most
 * tests parse a small text into a mapping, edit a clone through the setters, and compare either
 * the nodes or the written bytes. The write tests keep the parsed tree and source text beside the
 * edited clone, because the writer copies an untouched top-level entry from the source and emits a
 * changed one anew. Key nodes tie the two trees together: a map from key pointer to old entry
 * index tells the writer where an entry came from.
 */
#include "bru/yaml_doc.h"

#include <gtest/gtest.h>

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// A parse failure is recorded as a test failure and an empty mapping is returned, so callers can
// use the result without a null check.
NodePtr Root(std::string_view text) {
  auto r = yamlRoot(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(newMap());
}

// Writes `edit`ed copy of the document read from `text`, as the YAML writers do.
template <class Edit>
std::string Rewrite(std::string_view text, Edit edit) {
  // The kept document owns the tree as parsed together with its text. The edit works on a clone,
  // so the writer can still compare against the old state.
  ymlDoc kept{RoleRequest, Root(text), std::string(text)};
  NodePtr copy = cloneNode(kept.root.get());
  std::map<const Node*, int> pairOf;
  // Children alternate key and value, so entry 1 has its key at index 2 and 2 / 2 gives 1. The map
  // must be filled before the edit runs: after a drop, positions in the copy no longer match the
  // source, while the key pointers still do. A key the edit adds has no entry here.
  for (size_t i = 0; i + 1 < copy->children.size(); i += 2) {
    pairOf[copy->children[i].get()] = static_cast<int>(i / 2);
  }
  edit(*copy);
  auto out = writeYAMLDoc(&kept, *copy, &pairOf);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

// The style follows from the text. Words that would read back as another type (true, 123, null,
// the empty string) need quotes, and so does {{token}}, since a plain brace opens a flow mapping.
// Double quotes are the default; text holding double quotes but no single ones takes single
// quotes, which saves escaping. The tag stays a string in each case.
TEST(NewStr, Styles) {
  struct Case {
    std::string text;
    unsigned style;
  } cases[] = {
      {"word", 0},
      {"two words", 0},
      {"true", yaml::kDoubleQuoted},
      {"123", yaml::kDoubleQuoted},
      {"null", yaml::kDoubleQuoted},
      {"", yaml::kDoubleQuoted},
      {"\"quoted\" start", yaml::kSingleQuoted},
      {"a: b 'c'", yaml::kDoubleQuoted},
      {"a: \"b\"", yaml::kSingleQuoted},
      {"line\nbreak", yaml::kLiteral},
      {"{{token}}", yaml::kDoubleQuoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NodePtr n = newStr(c.text);
    EXPECT_EQ(n->style, c.style);
    EXPECT_EQ(n->tag, "!!str");
    EXPECT_EQ(n->value, c.text);
  }
}

TEST(Primitives, LeaveMatchingValuesAlone) {
  // The order ranks keys for a setter that has to insert one; the setInt cases pass an empty order
  // because their key is already there.
  const KeyOrder order = {"name", "value", "disabled"};
  // The flag says whether the edit must leave the tree equal to the parsed one. Setters compare
  // meaning, not spelling: 'x' already is x, and a quoted 3 already is the number 3. A boolean is
  // stricter, so a quoted 'true' is a string and gets replaced.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Node&)> edit;
    bool unchanged;
  } cases[] = {
      {"setStr keeps single quotes", "name: 'x'\n", [&](Node& m) { setStr(m, "name", "x", order); },
       true},
      {"setStr on null with empty text", "name:\n", [&](Node& m) { setStr(m, "name", "", order); },
       true},
      {"setStr changes", "name: x\n", [&](Node& m) { setStr(m, "name", "y", order); }, false},
      {"setBool keeps capitals", "disabled: TRUE\n",
       [&](Node& m) { setBool(m, "disabled", true, order); }, true},
      {"setBool of a quoted true", "disabled: 'true'\n",
       [&](Node& m) { setBool(m, "disabled", true, order); }, false},
      {"setInt keeps a quoted 3", "seq: \"3\"\n", [&](Node& m) { setInt(m, "seq", 3, {}); }, true},
      {"setInt changes", "seq: 4\n", [&](Node& m) { setInt(m, "seq", 3, {}); }, false},
      {"setDisabled off leaves a false", "disabled: false\n",
       [&](Node& m) { setDisabled(m, false, order); }, true},
      {"setDisabled off removes a true", "disabled: true\n",
       [&](Node& m) { setDisabled(m, false, order); }, false},
      {"setDisabled on keeps a yes-true", "disabled: True\n",
       [&](Node& m) { setDisabled(m, true, order); }, true},
      {"setOrDrop empty drops", "name: x\n", [&](Node& m) { setOrDrop(m, "name", "", order); },
       false},
      {"setValue into a typed value", "value:\n  type: text\n  data: d\n",
       [&](Node& m) { setValue(m, "d", order); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodePtr before = Root(c.text);
    // The edit runs on a clone, leaving the parsed tree as the reference for the comparison.
    NodePtr after = cloneNode(before.get());
    c.edit(*after);
    EXPECT_EQ(sameNode(before.get(), after.get()), c.unchanged);
  }
  NodePtr m = Root("disabled: true\nname: x\n");
  setDisabled(*m, false, order);
  // An index of -1 means the key is absent: turning the flag off removes the entry instead of
  // writing false.
  EXPECT_EQ(keyIndex(*m, "disabled"), -1);
  NodePtr typed = Root("value:\n  type: text\n  data: d\n");
  // A value given as a mapping with type and data takes the new text in its data, and valueText
  // reads it from there.
  setValue(*typed, "e", order);
  EXPECT_EQ(valueText(get(typed.get(), {"value"})), "e");
}

// A new key goes before the first existing key that ranks after it, even when the existing keys
// are out of order. With d, c in the file, a lands before d; with a, b in the file, c finds no
// later key and goes to the end.
TEST(Primitives, PutPlacesNewKeysByTheOrder) {
  const KeyOrder order = {"a", "b", "c", "d"};
  struct Case {
    std::string text, key;
    std::vector<std::string> want;
  } cases[] = {
      {"a: 1\nc: 1\n", "b", {"a", "b", "c"}},
      {"x: 1\nd: 1\n", "b", {"x", "b", "d"}},  // keys outside the order are passed over
      {"a: 1\nb: 1\n", "c", {"a", "b", "c"}},
      {"c: 1\na: 1\n", "zz", {"c", "a", "zz"}},  // not in the order: appended
      {"d: 1\nc: 1\n", "a", {"a", "d", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    NodePtr m = Root(c.text);
    put(*m, c.key, newStr("v"), order);
    std::vector<std::string> keys;
    // Stepping by two visits the keys and skips the values.
    for (size_t i = 0; i < m->children.size(); i += 2) keys.push_back(m->children[i]->value);
    EXPECT_EQ(keys, c.want);
  }
  // A replaced value keeps its comments.
  NodePtr m = Root("a: 1 # one\n");
  put(*m, "a", newStr("2"), order);
  // The comment hangs on the value node, index 1, which put replaces, so it has to be carried over
  // to the new node.
  EXPECT_EQ(m->children[1]->line_comment, "# one");
}

// An alias shares its target with the anchor, so editing through it in place would change base as
// well. getMap swaps the alias for a mapping of its own first, and the output shows x: 1 under
// base and x: "2" under use.
TEST(Primitives, GetMapThroughAnAliasEditsACopy) {
  std::string text = "base: &b\n  x: 1\nuse: *b\n";
  std::string out = Rewrite(text, [](Node& root) {
    NodePtr m = getMap(root, "use");
    ASSERT_NE(m, nullptr);
    setStr(*m, "x", "2", {});
  });
  EXPECT_EQ(out, "base: &b\n  x: 1\nuse:\n  x: \"2\"\n");
  // A later alias still reads the anchored map, not the edited copy.
  text = "base: &b\n  x: 1\nuse: *b\nlater: *b\n";
  out = Rewrite(text, [](Node& root) { setStr(*getMap(root, "use"), "x", "2", {}); });
  EXPECT_EQ(out, "base: &b\n  x: 1\nuse:\n  x: \"2\"\nlater: *b\n");
}

// Reading looks through aliases, for a single value and for list items alike. An unquoted True
// counts as true, while a quoted 'true' or a missing key does not.
TEST(Queries, AliasChains) {
  NodePtr m = Root("v: &a hello\nt: True\nq: 'true'\nlist: [*a, x]\n");
  EXPECT_EQ(str(get(m.get(), {"v"})), "hello");
  EXPECT_TRUE(isTrue(get(m.get(), {"t"})));
  EXPECT_FALSE(isTrue(get(m.get(), {"q"})));
  EXPECT_FALSE(isTrue(get(m.get(), {"missing"})));
  auto list = items(get(m.get(), {"list"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->value, "hello");
  // Past 16 steps an alias reads as empty.
  auto target = newStr("end");
  std::vector<NodePtr> chain = {target};
  // chain[0] is the target itself and chain[n] is n aliases away from it. Seventeen rounds
  // therefore give one chain of exactly 16 steps, which still resolves, and one of 17, which does
  // not.
  for (int i = 0; i < 17; ++i) {
    auto a = std::make_shared<Node>();
    a->kind = yaml::Kind::kAlias;
    a->target = chain.back();
    chain.push_back(a);
  }
  EXPECT_EQ(str(chain[16].get()), "end");
  EXPECT_EQ(str(chain[17].get()), "");
  EXPECT_FALSE(mapping(deref(chain[17].get())));
}

// A document with no content reads as an empty mapping, so a blank file can be edited like any
// other. A sequence or plain text at the top level is an error, with a different message from the
// one for broken syntax.
TEST(Read, TopLevel) {
  for (std::string_view text : {"", "# only comments\n", "null\n", "---\n"}) {
    SCOPED_TRACE(text);
    NodePtr m = Root(text);
    EXPECT_TRUE(m->children.empty());
    EXPECT_EQ(m->kind, yaml::Kind::kMapping);
  }
  for (std::string_view text : {"- a\n", "just text\n"}) {
    auto r = yamlRoot(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "not an OpenCollection file: its top level is not a set of keys");
  }
  auto bad = yamlRoot("a: [1\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not valid YAML: line ")) << bad.error().message();
}

// Recognition goes by top-level keys: opencollection, http, graphql, or a type key inside info,
// which counts even when its value is null. A name inside info is not enough, as unrelated files
// may have one. Text that does not parse gives false, not an error.
TEST(Read, IsCollectionYAML) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"info:\n  name: f\n  type: folder\n", true},
      {"info:\n  type:\n", true},
      {"opencollection: 1.0.0\ninfo:\n  name: c\n", true},
      {"http:\n  method: GET\n", true},
      {"graphql: {}\n", true},
      {"info:\n  name: x\n", false},
      {"services:\n  web: {}\n", false},
      {"", false},
      {"- http\n", false},
      {"a: [\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCollectionYAML(c.text), c.want);
  }
}

// Segments joined in order give the source text back, so nothing between entries is lost. A
// comment directly above a key belongs to that key, whereas one followed by a blank line stays
// with the entry before it.
TEST(Segments, Cut) {
  std::string text =
      "# file comment\n"
      "info:\n  name: x\n"
      "\n"
      "# about http\n"
      "http:\n  url: u\n"
      "# trailing, separated\n"
      "\n"
      "docs: d\n";
  NodePtr root = Root(text);
  auto segs = topSegments(*root, text);
  ASSERT_TRUE(segs);
  EXPECT_EQ(*segs, (std::vector<std::string>{
                       "# file comment\ninfo:\n  name: x\n\n",
                       "# about http\nhttp:\n  url: u\n# trailing, separated\n\n", "docs: d\n"}));
  std::string indented = " a: 1\n b: 2\n";
  // Keys that do not start in the first column give no segments.
  EXPECT_FALSE(topSegments(*Root(indented), indented));
}

// Without edits the bytes come back as they were. With one header changed, the http entry is
// emitted anew and set off by blank lines, while info keeps its single quotes and the three spaces
// before its comment.
TEST(WriteDoc, UnchangedAndOneChangedEntry) {
  std::string text =
      "# request\n"
      "info:\n"
      "  name: 'Get user'   # kept as written\n"
      "  type: http\n"
      "http:\n"
      "  method: GET\n"
      "  headers:\n"
      "    - name: a\n"
      "      value: \"1\"\n"
      "settings:\n"
      "  encodeUrl: true\n";
  EXPECT_EQ(Rewrite(text, [](Node&) {}), text);
  std::string out = Rewrite(text, [](Node& root) {
    NodePtr http = getMap(root, "http");
    const Node* headers = get(http.get(), {"headers"});
    NodePtr first = headers->children[0];
    setStr(*first, "value", "2", {"name", "value"});
  });
  EXPECT_EQ(out,
            "# request\n"
            "info:\n"
            "  name: 'Get user'   # kept as written\n"
            "  type: http\n"
            "\n"
            "http:\n"
            "  method: GET\n"
            "  headers:\n"
            "    - name: a\n"
            "      value: \"2\"\n"
            "\n"
            "settings:\n"
            "  encodeUrl: true\n");
}

TEST(WriteDoc, RemovedAndAddedEntries) {
  std::string text = "a: 1\n# about b\nb: 2\n\n# about c, apart\n\nc: 3";
  // An entry goes with the comments directly above it; a comment block set apart by a blank
  // line is the previous entry's.
  EXPECT_EQ(Rewrite(text, [](Node& root) { drop(root, "b"); }), "a: 1\nc: 3");
  // Removing the last entry leaves the text before it whole, including the comment block and the
  // blank line after it.
  EXPECT_EQ(Rewrite(text, [](Node& root) { drop(root, "c"); }),
            "a: 1\n# about b\nb: 2\n\n# about c, apart\n\n");
  // A new entry after a last line without LF.
  EXPECT_EQ(Rewrite(text, [](Node& root) { put(root, "d", newStr("4"), {}); }),
            text + "\nd: \"4\"\n");
  // Unchanged, the missing final LF stays missing.
  EXPECT_EQ(Rewrite(text, [](Node&) {}), text);
}

// With no kept document, each entry is emitted. A blank line separates a mapping entry from the
// one before it, while the scalar other follows http directly.
TEST(WriteDoc, NewDocument) {
  NodePtr root = newMap();
  put(*root, "info", newMap(), {});
  setStr(*getMap(*root, "info"), "name", "Ping", {});
  put(*root, "http", newMap(), {});
  setStr(*getMap(*root, "http"), "method", "GET", {});
  put(*root, "other", newStr("x"), {});
  put(*root, "settings", newMap(), {});
  setBool(*getMap(*root, "settings"), "encodeUrl", true, {});
  auto out = writeYAMLDoc(nullptr, *root, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      "info:\n  name: Ping\n\nhttp:\n  method: GET\nother: x\n\nsettings:\n  encodeUrl: true\n");
}

// A mapping needs an even number of children. The lone key breaks that rule one level down, and
// the error names the top-level entry that holds it.
TEST(WriteDoc, ANewEntryThatCannotBeWrittenFailsTheWrite) {
  NodePtr root = newMap();
  NodePtr broken = newMap();
  broken->children.push_back(newStr("key without value"));
  put(*root, "x", broken, {});
  auto out = writeYAMLDoc(nullptr, *root, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cannot write the x entry: a mapping with a key and no value");
}

}  // namespace
}  // namespace vl::bru
