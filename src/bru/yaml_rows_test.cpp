/*
 * Checks the codecs and writeList on small YAML documents by comparing whole output texts, so that
 * lost comments, quotes, anchors or key order show up as failures. Read runs a codec over a list,
 * Write merges rows into a parsed document and prints it, and R builds the expected rows. Most
 * cases first write back what was read and expect the text unchanged, then change a row and expect
 * only its item to differ. The last tests cover the helpers that build rows from blocks and
 * collect file paths.
 */
#include "bru/yaml_rows.h"

#include <gtest/gtest.h>

namespace vl::bru {
namespace {

using yaml::Node;
using yaml::NodePtr;

// The rows the codec reads from the list under `key` of the document `text`.
std::vector<listRow> Read(std::string_view text, std::string_view key, const rowCodec& codec) {
  auto root = yamlRoot(text);
  EXPECT_TRUE(root.has_value());
  std::vector<listRow> out;
  // The ASSERT macros need a function returning void, so the helper records the failure with
  // EXPECT and leaves by hand.
  if (!root) return out;
  for (const Node* item : items(get(root->get(), {key}))) {
    listRow row;
    if (item != nullptr && codec.readRow(*item, row)) out.push_back(row);
  }
  return out;
}

// The document `text` with `rows` merged into its list under `key`, written as the YAML writers
// write (unchanged entries as read).
std::string Write(std::string_view text, std::string_view key, const std::vector<listRow>& rows,
                  const rowCodec& codec) {
  auto f = ParseYAML(text, RoleCollection);
  EXPECT_TRUE(f.has_value());
  if (!f) return "";
  // The merge works on a clone, leaving the parsed tree as it was for the writer to compare with.
  NodePtr copy = cloneNode(f->yml->root.get());
  std::map<const Node*, int> pairOf;
  // Children alternate between key and value, so the keys at 0, 2 and 4 belong to pairs 0, 1 and
  // 2. Each cloned key is mapped to the index of its original pair. Testing i + 1 against the size
  // also copes with an empty mapping.
  for (size_t i = 0; i + 1 < copy->children.size(); i += 2) {
    pairOf[copy->children[i].get()] = static_cast<int>(i / 2);
  }
  writeList(*copy, key, {}, rows, codec);
  // A failed write yields a text no case expects, so it surfaces as an ordinary mismatch.
  return writeYAMLDoc(f->yml.get(), *copy, &pairOf).value_or("<failed>");
}

// The tag comes last because only params, multipart and file rows need it.
listRow R(std::string key, std::string value, bool disabled = false, std::string tag = "") {
  return {Pair{std::move(key), std::move(value), disabled}, std::move(tag)};
}

// Each item has something a careless rewrite would lose: a comment and an unmodelled key on A, an
// anchor, flow style and double quotes on B, an unquoted number and an explicit "disabled: false"
// on C.
const std::string kHeaders =
    "headers:\n"
    "  # the first one\n"
    "  - name: A\n"
    "    value: '1'\n"
    "    description: kept\n"
    "  - &b {name: B, value: \"2\"}\n"
    "  - name: C\n"
    "    value: 3\n"
    "    disabled: false\n"
    "copy: *b\n";

TEST(Rows, HeaderMerges) {
  std::vector<listRow> rows = Read(kHeaders, "headers", headerCodec);
  // The number 3 reads as text, and C's "disabled: false" equals the default of R.
  ASSERT_EQ(rows, (std::vector<listRow>{R("A", "1"), R("B", "2"), R("C", "3")}));
  struct Case {
    const char* name;
    std::vector<listRow> rows;
    std::string want;
  };
  // In the case that changes B, the item is the anchored node, not an alias: its clone keeps "&b",
  // so "copy: *b" still has a target. In the last case one old C meets two rows named C, and only
  // the second is written as a new item.
  for (const Case& c : std::vector<Case>{
           {"the same rows", rows, kHeaders},
           {"disable",
            {R("A", "1", true), rows[1], rows[2]},
            "headers:\n  # the first one\n  - name: A\n    value: '1'\n    description: kept\n"
            "    disabled: true\n  - &b {name: B, value: \"2\"}\n  - name: C\n    value: 3\n"
            "    disabled: false\ncopy: *b\n"},
           {"reorder",
            {rows[2], rows[0], rows[1]},
            // the comment above the list stays above it
            "headers:\n  # the first one\n  - name: C\n    value: 3\n    disabled: false\n"
            "  - name: A\n    value: '1'\n    description: kept\n  - &b {name: B, value: \"2\"}\n"
            "copy: *b\n"},
           {"a changed alias item is a copy",
            {rows[0], R("B", "two"), rows[2]},
            "headers:\n  # the first one\n  - name: A\n    value: '1'\n    description: kept\n"
            "  - &b {name: B, value: two}\n  - name: C\n    value: 3\n    disabled: false\n"
            "copy: *b\n"},
           {"duplicates pair in order, the third is new",
            {rows[0], rows[1], rows[2], R("C", "4")},
            "headers:\n  # the first one\n  - name: A\n    value: '1'\n    description: kept\n"
            "  - &b {name: B, value: \"2\"}\n  - name: C\n    value: 3\n    disabled: false\n"
            "  - name: C\n    value: \"4\"\ncopy: *b\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(kHeaders, "headers", c.rows, headerCodec), c.want);
  }
  // Enabling again removes the "disabled" written before.
  std::string disabled = Write(kHeaders, "headers", {R("A", "1", true), rows[1]}, headerCodec);
  // Starts from the text that already says "disabled: true" and expects the key to be gone, not
  // set to false. C is missing from both calls, so it is deleted in the first.
  EXPECT_EQ(Write(disabled, "headers", {R("A", "1"), rows[1]}, headerCodec),
            "headers:\n  # the first one\n  - name: A\n    value: '1'\n    description: kept\n"
            "  - &b {name: B, value: \"2\"}\ncopy: *b\n");
}

// With no rows and no foreign items the key disappears along with the list, and its neighbours
// keep their places.
TEST(Rows, EveryRowDeletedRemovesTheList) {
  EXPECT_EQ(
      Write("a: 1\nheaders:\n  - name: A\n    value: '1'\nb: 2\n", "headers", {}, headerCodec),
      "a: 1\nb: 2\n");
}

TEST(Rows, AnAliasedItemIsEditedInACopy) {
  const std::string text = "base: &h\n  name: X\n  value: a\nheaders:\n  - *h\n";
  // An equal row keeps the alias as an alias.
  EXPECT_EQ(Write(text, "headers", {R("X", "a")}, headerCodec), text);
  // The change turns the alias into a full item without an anchor, while "base" keeps its value a.
  // Editing through the alias would have changed both.
  EXPECT_EQ(Write(text, "headers", {R("X", "b")}, headerCodec),
            "base: &h\n  name: X\n  value: a\nheaders:\n  - name: X\n    value: b\n");
  // The anchored node itself, listed and changed, keeps its anchor.
  const std::string anchored = "headers:\n  - &h {name: X, value: a}\nother: *h\n";
  EXPECT_EQ(Write(anchored, "headers", {R("X", "b")}, headerCodec),
            "headers:\n  - &h {name: X, value: b}\nother: *h\n");
}

TEST(Rows, Params) {
  // The first param has its type in capitals, the second has neither value nor type. They read as
  // "path" and "query".
  const std::string text = "params:\n  - name: id\n    value: 1\n    type: PATH\n  - name: q\n";
  std::vector<listRow> rows = Read(text, "params", paramCodec);
  ASSERT_EQ(rows, (std::vector<listRow>{R("id", "1", false, "path"), R("q", "", false, "query")}));
  EXPECT_EQ(Write(text, "params", rows, paramCodec), text);
  // Editing id also normalises PATH to path. The new value is quoted because a bare 2 would be a
  // number in YAML, and q, being unchanged, gains no keys.
  EXPECT_EQ(Write(text, "params", {R("id", "2", false, "path"), rows[1]}, paramCodec),
            "params:\n  - name: id\n    value: \"2\"\n    type: path\n  - name: q\n");
}

TEST(Rows, SplitAssertion) {
  struct Case {
    std::string_view text;
    assertionParts want;
  };
  // Covers extra blanks around an operand, a binary operator without one, unknown words kept with
  // their outer blanks, and text after a unary operator.
  for (Case c :
       {Case{"isEmpty", {"isEmpty", "", false}}, Case{"200", {"eq", "200", true}},
        Case{"gt  5 ", {"gt", "5", true}}, Case{"eq", {"eq", "", true}},
        Case{" foo bar ", {"eq", " foo bar ", true}}, Case{"isEmpty x", {"isEmpty", "", false}}}) {
    SCOPED_TRACE(c.text);
    assertionParts got = splitAssertion(c.text);
    EXPECT_EQ(got.op, c.want.op);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.hasValue, c.want.hasValue);
  }
}

TEST(Rows, Assertions) {
  // The "value: ~" of the second item must not leak into its row, which is just "isJson".
  const std::string text =
      "assertions:\n  - expression: res.status\n    operator: eq\n    value: 200\n"
      "  - expression: res.body\n    operator: isJson\n    value: ~\n";
  std::vector<listRow> rows = Read(text, "assertions", assertionCodec);
  ASSERT_EQ(rows, (std::vector<listRow>{R("res.status", "eq 200"), R("res.body", "isJson")}));
  EXPECT_EQ(Write(text, "assertions", rows, assertionCodec), text);
  // Two effects in one write: the first item loses its value with the change to a unary operator,
  // and the second is deleted because no row names it.
  EXPECT_EQ(Write(text, "assertions", {R("res.status", "isEmpty")}, assertionCodec),
            "assertions:\n  - expression: res.status\n    operator: isEmpty\n");
}

TEST(Rows, Multipart) {
  const std::string text =
      "data:\n  - name: doc\n    type: file\n    value: a.txt\n"
      "  - name: note\n    type: text\n    value: hi\n    contentType: text/plain\n";
  std::vector<listRow> rows = Read(text, "data", multipartCodec);
  ASSERT_EQ(rows, (std::vector<listRow>{R("doc", "@file(a.txt)", false, "file"),
                                        R("note", "hi @contentType(text/plain)", false, "text")}));
  // The scalar "a.txt" must not turn into a sequence of one, although its row says "@file(a.txt)".
  EXPECT_EQ(Write(text, "data", rows, multipartCodec), text);
  EXPECT_EQ(multipartCodec.tagOf(Pair{"x", "@file(a|b) @contentType(image/png)"}), "file");
  EXPECT_EQ(multipartCodec.tagOf(Pair{"x", "plain"}), "text");
  // Two paths turn the scalar into a sequence and the content type is added after it. The note's
  // content type is removed, since its new value carries none.
  EXPECT_EQ(Write(text, "data",
                  {R("doc", "@file(a.txt|b.txt) @contentType(image/png)", false, "file"),
                   R("note", "hi", false, "text")},
                  multipartCodec),
            "data:\n  - name: doc\n    type: file\n    value:\n      - a.txt\n      - b.txt\n"
            "    contentType: image/png\n  - name: note\n    type: text\n    value: hi\n");
}

TEST(Rows, FileBody) {
  // Neither item has "selected", so both read as disabled.
  const std::string text =
      "data:\n  - filePath: a.json\n    contentType: application/json\n"
      "  - filePath: b.bin\n";
  std::vector<listRow> rows = Read(text, "data", fileCodec);
  ASSERT_EQ(rows, (std::vector<listRow>{
                      R("file", "@file(a.json) @contentType(application/json)", true, "a.json"),
                      R("file", "@file(b.bin)", true, "b.bin")}));
  EXPECT_EQ(fileCodec.tagOf(Pair{"file", "@file(c.txt)"}), "c.txt");
  // Only the row tagged b.bin is given, so a.json goes. Enabling b.bin writes "selected: true",
  // and the empty content type is written too.
  EXPECT_EQ(Write(text, "data", {R("file", "@file(b.bin)", false, "b.bin")}, fileCodec),
            "data:\n  - filePath: b.bin\n    contentType: \"\"\n    selected: true\n");
}

TEST(Rows, ActionsAndScriptsKeepForeignItems) {
  // The second action is of a type the codec refuses, so it must outlive every merge below.
  const std::string actions =
      "actions:\n  - type: set-variable\n    phase: after-response\n"
      "    selector: {expression: res.body.id, method: jsonpath}\n"
      "    variable: {name: id, scope: request}\n"
      "  - type: other\n    phase: after-response\n";
  std::vector<listRow> rows = Read(actions, "actions", actionCodec);
  ASSERT_EQ(rows, (std::vector<listRow>{R("id", "res.body.id")}));
  EXPECT_EQ(Write(actions, "actions", rows, actionCodec), actions);
  // The edited action keeps its own method and scope, the new one gets the defaults, and the
  // foreign action stays behind both.
  EXPECT_EQ(Write(actions, "actions", {R("id", "res.body.x"), R("tok", "res.body.t")}, actionCodec),
            "actions:\n  - type: set-variable\n    phase: after-response\n"
            "    selector: {expression: res.body.x, method: jsonpath}\n"
            "    variable: {name: id, scope: request}\n"
            "  - type: set-variable\n    phase: after-response\n    selector:\n"
            "      expression: res.body.t\n      method: jsonq\n    variable:\n      name: tok\n"
            "      scope: runtime\n"
            "  - type: other\n    phase: after-response\n");
  EXPECT_EQ(Write(actions, "actions", {}, actionCodec),
            "actions:\n  - type: other\n    phase: after-response\n");

  const std::string scripts =
      "scripts:\n  - type: tests\n    code: a\n  - type: tests\n    code: b\n"
      "  - type: hooks\n    code: c\n";
  // Both old scripts have the key "tests". The single row takes the first and the second is
  // dropped; the code plays no part in the matching. The "hooks" script stays as foreign.
  EXPECT_EQ(Write(scripts, "scripts", {R("tests", "a")}, scriptCodec),
            "scripts:\n  - type: tests\n    code: a\n  - type: hooks\n    code: c\n");
}

TEST(Rows, RowBuilders) {
  File f;
  // The pair with the blank key must vanish from the rows, and the disabled flag of B must
  // survive.
  f.Set(NewDict("headers", {{"A", "1"}, {" ", "x"}, {"B", "2", true}}));
  // Whitespace alone counts as no script, so only the "tests" block gives a row.
  f.Set(NewText("script:pre-request", "  \n"));
  f.Set(NewText("tests", "test();\n"));
  EXPECT_EQ(rowsOf(f.Block("headers"), "t"),
            (std::vector<listRow>{R("A", "1", false, "t"), R("B", "2", true, "t")}));
  EXPECT_TRUE(rowsOf(nullptr, "").empty());
  EXPECT_EQ(scriptRows(f), (std::vector<listRow>{R("tests", "test();\n")}));
  File g;
  g.Set(NewDict("body:multipart-form", {{"a", "@file(x)"}, {"b", "y"}}));
  EXPECT_EQ(taggedRows(g.Block("body:multipart-form"), multipartCodec),
            (std::vector<listRow>{R("a", "@file(x)", false, "file"), R("b", "y", false, "text")}));
}

TEST(Rows, FilePaths) {
  // One key per shape: a scalar, a mixed sequence, a null, a mapping and an empty string. Only the
  // first two name paths; a missing key behaves like a null.
  auto root = yamlRoot("a: x\nb: [x, '', ~, {k: v}, y]\nc: ~\nd: {k: v}\ne: ''\n");
  ASSERT_TRUE(root);
  const Node* r = root->get();
  EXPECT_EQ(filePaths(get(r, {"a"})), (std::vector<std::string>{"x"}));
  EXPECT_EQ(filePaths(get(r, {"b"})), (std::vector<std::string>{"x", "y"}));
  for (std::string_view k : {"c", "d", "e", "missing"}) EXPECT_TRUE(filePaths(get(r, {k})).empty());
}

}  // namespace
}  // namespace vl::bru
