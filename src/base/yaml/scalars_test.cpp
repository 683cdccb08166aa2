// Scalar values are read from the source text (scalars.cpp): every style, its folding, escapes,
// chomping and indentation, and the cases where libfyaml's own text was wrong.
#include <gtest/gtest.h>

#include "base/yaml/yaml.h"

namespace vl::yaml {
namespace {

// The value of `key` in the top-level mapping of `doc`.
std::string ValueOf(std::string_view doc, std::string_view key = "a") {
  auto d = Parse(doc);
  if (!d) return "error: " + d.error().message();
  const Node& m = *(*d)->children.at(0);
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i]->value == key) return m.children[i + 1]->value;
  }
  return "<no such key>";
}

struct Case {
  std::string doc;
  std::string want;
};

TEST(ScalarValue, Plain) {
  const Case cases[] = {
      {"a: word\n", "word"},
      {"a: two words  \n", "two words"},
      {"a: one\n  two\n", "one two"},
      {"a: one\n\n  two\n\n\n  three\n", "one\ntwo\n\nthree"},
      {"a: one  \t\n \t two\n", "one two"},
      {"a: one\r  two\r\r  three", "one two\nthree"},
      {"a: x # comment\n", "x"},
      {"a: 'q' \nb: c:d\n", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(c.doc), c.want) << c.doc;
  EXPECT_EQ(ValueOf("b: c:d\n", "b"), "c:d");
}

TEST(ScalarValue, SingleQuoted) {
  const Case cases[] = {
      {"a: 'it''s'\n", "it's"},
      {"a: 'a''''b'\n", "a''b"},
      {"a: ' lead and trail '\n", " lead and trail "},
      {"a: 'one\n  two'\n", "one two"},
      {"a: 'x\n\n  y  \n  z'\n", "x\ny z"},
      {"a: 'x\r\n\r\n  y'\n", "x\ny"},
      {"a: '\\n'\n", "\\n"},
      {"a: ''\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(c.doc), c.want) << c.doc;
}

TEST(ScalarValue, DoubleQuoted) {
  const Case cases[] = {
      {R"(a: "tab\there")", "tab\there"},
      {R"(a: "\0\a\b\t\n\v\f\r\e\ \"\/\\")", std::string("\0\a\b\t\n\v\f\r\x1b \"/\\", 13)},
      {R"(a: "\x41\u00e9\U0001F600")", "A\xc3\xa9\xf0\x9f\x98\x80"},
      {R"(a: "\N\_\L\P")", "\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9"},
      {R"(a: "\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"a: \"one\n  two\"\n", "one two"},
      {"a: \"one  \n\n  two\"\n", "one\ntwo"},
      // An escaped break joins the lines; blanks before it stay, empty lines after it count.
      {"a: \"one \\\n    two\"\n", "one two"},
      {"a: \"one\\\n\n  two\"\n", "one\ntwo"},
      {"a: \"x\\\n  \"\n", "x"},
      // An escaped blank before a break is text (libfyaml gave "ab" and two NUL bytes).
      {"a: \"a\\ \n  b\"\n", "a  b"},
      {"a: \"a\\\t\n  b\"\n", "a\t b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(c.doc), c.want) << c.doc;
}

TEST(ScalarValue, Literal) {
  const Case cases[] = {
      {"a: |\n  x\n  y\n", "x\ny\n"},
      {"a: |\n  x\n   indented\n\n  y\n", "x\n indented\n\ny\n"},
      {"a: |-\n  x\n\n", "x"},
      {"a: |+\n  x\n\n\nb: 1\n", "x\n\n\n"},
      {"a: |\n  x\n\n\nb: 1\n", "x\n"},
      {"a: |\n  x", "x"},
      {"a: |\n  x\n   \n  \n", "x\n \n"},
      {"a: |+\n  x\n   \n  \n ", "x\n \n\n"},
      {"a: |\n\n  x\n", "\nx\n"},
      {"a: |\n  \tx\n", "\tx\n"},
      {"a: |\nb: 1\n", ""},
      {"a: |+\n\n\n", "\n\n"},
      {"a: | # a comment | with bars\n  x\n", "x\n"},
      {"a: !!str &n |\n  x\n", "x\n"},
      {"a: |\r\n  x\r\n  y\r\n", "x\ny\n"},
      {"a: |\r  x\r\r  y\r", "x\n\ny\n"},
      // An indentation indicator counts from the collection's column.
      {"a: |1\n  x\n", " x\n"},
      {"a: |2-\n    x\n  y\n", "  x\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(c.doc), c.want) << c.doc;
  EXPECT_EQ(ValueOf("\"|q>\": |\n  x\n", "|q>"), "x\n");
  auto nested = Parse("k:\n  a: |1\n     x\n");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ((*nested)->children[0]->children[1]->children[1]->value, "  x\n");
  auto deep = Parse("- - a: |2\n        x\n");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ((*deep)->children[0]->children[0]->children[0]->children[1]->value, "  x\n");
}

TEST(ScalarValue, Folded) {
  const Case cases[] = {
      {"a: >\n  one\n  two\n", "one two\n"},
      {"a: >\n  one\n\n  two\n", "one\ntwo\n"},
      {"a: >-\n  one\n  two\n\n", "one two"},
      {"a: >+\n  one\n\n", "one\n\n"},
      {"a: >\n\n  x\n", "\nx\n"},
      // A more-indented line keeps its breaks (libfyaml lost one and added a NUL byte).
      {"a: >\n a\n b\n\n  c\n d\n\n\n e\n", "a b\n\n c\nd\n\ne\n"},
      {"a: >2-\n    x\n   y\n  z\n", "  x\n y\nz"},
      {"a: >\n  x\n  \ty\n  z\n", "x\n\ty\nz\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(c.doc), c.want) << c.doc;
}

// A top-level block with lone CR line breaks: libfyaml 0.7.12 lost 512 bytes for each such
// scalar whose text it was asked for (the ASan build of this test reports any leak).
TEST(ScalarValue, BlockWithCarriageReturnsReadsAndLeaksNothing) {
  const std::string doc = " |\n +\n\r  \r   \r  ";  // IHwKICsKDSAgDSAgIA0gIA== in base64
  for (int i = 0; i < 100; ++i) {
    auto d = Parse(doc);
    ASSERT_TRUE(d) << d.error().message();
    const Node& root = *(*d)->children.at(0);
    EXPECT_EQ(root.style, kLiteral);
    EXPECT_EQ(root.value, "+\n\n \n  \n ");
  }
}

TEST(ScalarValue, TagsAnchorsAndAliases) {
  auto d = Parse(
      "%TAG !e! tag:example.com,2000:\n"
      "---\n"
      "a: !!str 1\n"
      "b: !local x\n"
      "c: !e!thing%21 y\n"
      "d: !<tag:v,1:z%20w> z\n"
      "e: ! 5\n"
      "f: &anchor-1 v\n"
      "g: *anchor-1\n");
  ASSERT_TRUE(d) << d.error().message();
  const Node& m = *(*d)->children.at(0);
  const std::string tags[] = {"!!str", "!local", "tag:example.com,2000:thing!", "tag:v,1:z w",
                              "!!str"};
  for (size_t i = 0; i < std::size(tags); ++i) {
    EXPECT_EQ(m.children[2 * i + 1]->tag, tags[i]) << i;
    EXPECT_TRUE(m.children[2 * i + 1]->style & kTagged);
  }
  EXPECT_EQ(m.children[11]->anchor, "anchor-1");
  EXPECT_EQ(m.children[13]->kind, Kind::kAlias);
  EXPECT_EQ(m.children[13]->value, "anchor-1");
  EXPECT_EQ(Deref(m.children[13].get()), m.children[11].get());
  auto empty = Parse("c: !<> x\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "line 1, column 4: this tag cannot be read");
  auto redefined = Parse("%TAG !! tag:other:\n---\na: !!x 1\n");
  ASSERT_TRUE(redefined) << redefined.error().message();
  EXPECT_EQ((*redefined)->children[0]->children[1]->tag, "tag:other:x");
}

// What is read is written and read back the same, whatever the style it came in.
TEST(ScalarValue, EveryStyleReadsBackFromWhatIsWritten) {
  const char* docs[] = {
      "a: \"a\\ \n  b\"\n",
      "a: >\n a\n b\n\n  c\n d\n",
      "a: |-\n  x\n\n  y\n",
      "a: 'it''s\n\n  x'\n",
      "a: \"\\x01\\u2028\\t\"\n",
      "a: plain\n  folded\n\n  text\n",
      "a: |+\n  kept\n\n\n",
      " |\n +\n\r  \r   \r  ",
      // A timestamp whose text cannot stand plain is written quoted with its tag.
      "6666-6-62\n6:\xef\xbb\xbf \r*t. ea",
  };
  for (const char* doc : docs) {
    auto d = Parse(doc);
    ASSERT_TRUE(d) << doc << ": " << d.error().message();
    auto out = Emit(**d);
    ASSERT_TRUE(out) << out.error().message();
    auto back = Parse(*out);
    ASSERT_TRUE(back) << *out << ": " << back.error().message();
    const Node& a = *(*d)->children[0];
    const Node& b = *(*back)->children[0];
    ASSERT_EQ(a.children.size(), b.children.size()) << *out;
    EXPECT_EQ(a.value, b.value) << *out;
    EXPECT_EQ(a.tag, b.tag) << *out;
    for (size_t i = 0; i < a.children.size(); ++i) {
      EXPECT_EQ(a.children[i]->value, b.children[i]->value) << doc << " -> " << *out;
      EXPECT_EQ(a.children[i]->tag, b.children[i]->tag) << doc << " -> " << *out;
    }
  }
}

}  // namespace
}  // namespace vl::yaml
