/*
 * Exercises the YAML layer through its public calls: source text is parsed into a node tree, and
 * the tree is inspected, written back, or turned into JSON. Most checks reach a node by index from
 * the root, where a mapping's children alternate key and value, so even positions are keys and odd
 * ones values. The emitter is tested in rising degrees of freedom: output equal to the source,
 * output that reads back to the same data, and output that a second pass leaves alone. No test
 * shares state with another.
 */
#include "base/yaml/yaml.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace vl::yaml {
namespace {

// A parse failure is recorded but does not stop the test, and the result is then a null pointer.
// Root would dereference it, so a loop that should survive one bad case has to assert the document
// first, as SingleQuotedScalars does.
NodePtr MustParse(std::string_view text) {
  auto d = Parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d.value_or(nullptr);
}

// The reference points into the tree, so it is valid only while some handle to the document lives;
// a temporary document lasts just to the end of the full expression. A document without a root
// makes at() throw.
const Node& Root(const NodePtr& doc) { return *doc->children.at(0); }

// A failure is recorded and gives an empty string, so the comparison that follows still runs.
std::string MustEmit(const Node& n) {
  auto out = Emit(n);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

TEST(Parse, NodeAttributes) {
  NodePtr doc = MustParse(
      "name: &n !!str \"x\\ty\"\n"
      "count: 3\n"
      "flags: [true, ~, 'q']\n"
      "ref: *n\n"
      "text: |\n"
      "  line\n");
  ASSERT_EQ(doc->kind, Kind::kDocument);
  const Node& m = Root(doc);
  EXPECT_EQ(m.kind, Kind::kMapping);
  EXPECT_EQ(m.tag, "!!map");
  // Five entries give ten children: entry k, from 0, has its key at 2k and its value at 2k + 1.
  // `flags` is entry 2, so its sequence is child 5.
  ASSERT_EQ(m.children.size(), 10u);
  const Node& name = *m.children[1];
  EXPECT_EQ(name.value, "x\ty");
  EXPECT_EQ(name.anchor, "n");
  EXPECT_EQ(name.tag, "!!str");
  // Equality rather than a bit test, so a stray extra flag fails too.
  EXPECT_EQ(name.style, kTagged | kDoubleQuoted);
  EXPECT_EQ(name.line, 1);
  EXPECT_EQ(name.column, 7);  // the anchor
  EXPECT_EQ(m.children[2]->line, 2);
  EXPECT_EQ(m.children[2]->column, 1);
  EXPECT_EQ(m.children[3]->tag, "!!int");
  const Node& flags = *m.children[5];
  EXPECT_EQ(flags.kind, Kind::kSequence);
  EXPECT_EQ(flags.style, kFlow);
  EXPECT_EQ(flags.children[0]->tag, "!!bool");
  EXPECT_EQ(flags.children[1]->tag, "!!null");
  EXPECT_EQ(flags.children[2]->style, kSingleQuoted);
  // The tag is resolved even though the source wrote none; kTagged stays clear, as the exact style
  // above shows.
  EXPECT_EQ(flags.children[2]->tag, "!!str");
  const Node& ref = *m.children[7];
  EXPECT_EQ(ref.kind, Kind::kAlias);
  EXPECT_EQ(ref.value, "n");
  // The alias refers to the very node that carries the anchor, not to a copy. The link is weak, so
  // lock() yields it only because `doc` still holds the tree.
  EXPECT_EQ(ref.target.lock().get(), &name);
  EXPECT_EQ(Deref(&ref), &name);
  EXPECT_EQ(m.children[9]->style, kLiteral);
  EXPECT_EQ(m.children[9]->value, "line\n");
}

// Single-quoted scalars are unescaped and folded here: runs of escaped quotes are where the
// library cuts the text short (and, asked for it, loses a buffer, which LeakSanitizer reports
// when this binary exits).
TEST(Parse, SingleQuotedScalars) {
  const std::string many(2000, '\'');  // 1000 escaped quotes
  // Inside the outer quotes each pair gives one quote: the ten between a and b give five, and
  // `''''` is one pair within its delimiters. For `one`, two blanks, three breaks and `two`, the
  // blanks go, the first break folds away and the two empty lines leave two line feeds.
  struct Case {
    std::string src, want;
  } cases[] = {
      {"k: 'a''b'", "a'b"},
      {"k: 'a''''''''''b'", "a'''''b"},
      {"k: 'x" + many + "y'", "x" + std::string(1000, '\'') + "y"},
      {"k: ''''", "'"},
      {"k: ''", ""},
      {"k: '  lead and trail  '", "  lead and trail  "},
      {"k: 'one\n  two'", "one two"},
      {"k: 'one  \n\n\n  two'", "one\n\ntwo"},
      {"k: 'one\r\n  two'", "one two"},
      {"k: 'say ''hi''\n  ''there'''", "say 'hi' 'there'"},
      {"- 'a\\b\"c'", "a\\b\"c"},  // no other escapes
  };
  for (const Case& c : cases) {
    NodePtr doc = MustParse(c.src);
    ASSERT_TRUE(doc) << c.src;
    const Node& top = Root(doc);
    // back() on an empty vector is undefined, so this must stop the test first.
    ASSERT_GE(top.children.size(), 1u) << c.src;
    // The last child is the value in the `k:` cases and the item itself in the sequence case.
    const Node& v = *top.children.back();
    EXPECT_EQ(v.value, c.want) << c.src;
    EXPECT_EQ(v.style, kSingleQuoted) << c.src;
  }
  // Positions still come from the token: the node starts at its opening quote.
  NodePtr doc = MustParse("k: 'a''''''''''b'\nn: 1\n");
  EXPECT_EQ(Root(doc).children[1]->column, 4);
  // The entry after the quoted run must still be found and read whole.
  EXPECT_EQ(Root(doc).children[3]->value, "1");
}

TEST(Parse, EmptyDocuments) {
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    NodePtr doc = MustParse(text);
    EXPECT_TRUE(doc->children.empty()) << text;
  }
  // A written null is a scalar root, unlike the empty texts above, which give no child at all.
  EXPECT_EQ(Root(MustParse("null\n")).tag, "!!null");
  // The first document only.
  EXPECT_EQ(Root(MustParse("a: 1\n---\nb: 2\n")).children[0]->value, "a");
}

TEST(Parse, Errors) {
  struct Case {
    std::string text;
    // Some entries pin only the position and leave the reason's wording open. The U+0000 case
    // passes its length, 7, because a string built from the bare literal would end at the NUL.
    std::string start;  // the message begins with this
  } cases[] = {
      {"a: [1, 2\n", "line "},
      {"a: *missing\n", "line 1, column 5: unknown anchor"},
      {"a: b: c\n", "line 1, column 5: "},
      {"\tx: 1\n", "line 1, column 1: "},
      {"a: b\nc: \xff\n", "line 2, column 4: the text is not valid UTF-8"},
      {std::string("a: x\0y\n", 7),
       "line 1, column 5: the character U+0000 cannot stand in YAML text"},
      {"a: \x7f\n", "line 1, column 4: the character U+007F cannot stand in YAML text"},
      {"? : c:\t? d\n", "line 1, column 7: a tab cannot indent a block entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Parse(c.text);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message().starts_with(c.start)) << d.error().message();
  }
}

// Here the tabs follow a colon, follow a comma, or stand inside plain text before `-1`, whose dash
// has no blank after it and so opens no entry. In Errors the tab precedes a `?` that does.
TEST(Parse, TabsBetweenWords) {
  // Tabs that separate, not indent, are read.
  NodePtr doc = MustParse("a:\tb\nc: [1,\t2]\nd: x\t-1\n");
  EXPECT_EQ(Root(doc).children[1]->value, "b");
}

TEST(Parse, NestingIsBounded) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok)) << Parse(ok).error().message();
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto d = Parse(deep);
  ASSERT_FALSE(d);
  // The number is spelled out in the expected text, so a change to kMaxDepth needs a change here
  // as well.
  EXPECT_NE(d.error().message().find("nesting deeper than 256 levels"), std::string::npos)
      << d.error().message();
}

TEST(Parse, Comments) {
  NodePtr doc = MustParse(
      "# about the file\n"
      "\n"
      "# about a\n"
      "a: 1 # one\n"
      "b: # the map\n"
      "  # inside\n"
      "  c: \"#not a comment\" # after c\n"
      "list:\n"
      "  # first item\n"
      "  - x\n"
      "  # second\n"
      "  - y # why\n"
      "lit: | # header\n"
      "  # text, not a comment\n"
      "flow: [p, q] # flow\n"
      "# the end\n");
  const Node& m = Root(doc);
  // Both comments above the first key belong to the mapping, not to key `a`, and the blank line
  // between them is not kept.
  EXPECT_EQ(m.head_comment, "# about the file\n# about a");
  EXPECT_EQ(m.children[1]->line_comment, "# one");
  // The value starts on a later line, so the comment goes to the key `b`; for `a: 1 # one` it goes
  // to the value.
  EXPECT_EQ(m.children[2]->line_comment, "# the map");
  const Node& b = *m.children[3];
  EXPECT_EQ(b.head_comment, "# inside");
  EXPECT_EQ(b.children[1]->value, "#not a comment");
  EXPECT_EQ(b.children[1]->line_comment, "# after c");
  const Node& list = *m.children[5];
  // The comment above the first item belongs to the sequence; only those above later items belong
  // to the item.
  EXPECT_EQ(list.head_comment, "# first item");
  EXPECT_EQ(list.children[1]->head_comment, "# second");
  EXPECT_EQ(list.children[1]->line_comment, "# why");
  EXPECT_EQ(m.children[6]->line_comment, "# header");
  EXPECT_EQ(m.children[7]->value, "# text, not a comment\n");
  EXPECT_EQ(m.children[9]->line_comment, "# flow");
  EXPECT_EQ(m.foot_comment, "# the end");
}

// Documents the emitter writes exactly as they stand.
TEST(Emit, CanonicalDocumentsComeBackUnchanged) {
  // Each case must already use the emitter's own layout, such as sequences indented under their
  // key. A document in another layout belongs in ReadsBackEqual. Nulls keep their source text:
  // `null:` stays empty and `tilde:` keeps its `~`.
  const char* cases[] = {
      "a: 1\nb: text\n",
      "a:\n  b:\n    c: true\n",
      "list:\n  - a\n  - b\n",
      "items:\n  - name: x\n    value: 1\n  - name: y\n",
      "nested:\n  - - a\n    - b\n",
      "q: 'single quoted'\nd: \"double \\\"quoted\\\"\\n\"\n",
      "flow: [a, b, {c: d}]\nmap: {x: 1, y: [2]}\n",
      "empty: {}\nnone: []\nnull:\ntilde: ~\n",
      "lit: |\n  one\n  two\nstrip: |-\n  x\nkeep: |+\n  y\n\nfold: >-\n  long line\n",
      "anchor: &a\n  k: v\nalias: *a\n",
      "tagged: !!str 123\nint: !!int \"7\"\ncustom: !thing x\n",
      "unicode: café ✓\n",
      "# head\na: 1 # line\n# before b\nb:\n  - x # item\n# foot\n",
      "\"quoted key\": 1\n\"123\": 2\n? [a, b]\n: 3\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    NodePtr doc = MustParse(text);
    std::string out = MustEmit(*doc);
    if (std::string_view(text).find("? [a, b]") != std::string_view::npos) {
      EXPECT_EQ(out, "\"quoted key\": 1\n\"123\": 2\n? [a, b]\n: 3\n");
    } else {
      EXPECT_EQ(out, text);
    }
  }
}

TEST(Emit, NewNodes) {
  // Nodes made in memory carry no source style, so tag and text decide the form. A "!!str" of
  // `123` would read back as an integer if plain, and is quoted; the same goes for the key `null`,
  // while the "!!null" value with empty text writes nothing.
  auto scalar = [](std::string text, std::string tag = "!!str", unsigned style = 0) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::kScalar;
    n->value = std::move(text);
    n->tag = std::move(tag);
    n->style = style;
    return n;
  };
  Node m;
  m.kind = Kind::kMapping;
  m.tag = "!!map";
  for (auto [k, v] : std::vector<std::pair<std::string, NodePtr>>{
           {"word", scalar("hello")},
           {"looks like a number", scalar("123")},
           {"a bool", scalar("true")},
           {"old bool", scalar("yes")},
           {"empty", scalar("")},
           {"colon", scalar("a: b")},
           {"lines", scalar("one\ntwo", "!!str", kLiteral)},
           {"lines unstyled", scalar("one\ntwo")},
           {"int", scalar("42", "!!int")},
           {"null", scalar("", "!!null")},
           {"key: with colon", scalar("x")},
       }) {
    // The key has to go in before its value, since position alone tells them apart.
    m.children.push_back(scalar(k));
    m.children.push_back(v);
  }
  EXPECT_EQ(MustEmit(m),
            "word: hello\n"
            "looks like a number: \"123\"\n"
            "a bool: \"true\"\n"
            "old bool: \"yes\"\n"
            "empty: \"\"\n"
            "colon: \"a: b\"\n"
            "lines: |-\n  one\n  two\n"
            "lines unstyled: \"one\\ntwo\"\n"
            "int: 42\n"
            "\"null\":\n"
            "\"key: with colon\": x\n");
}

TEST(Emit, ReadsBackEqual) {
  // `|2` takes two columns off each line, so the first line keeps one leading space that the
  // written form must preserve.
  const char* cases[] = {
      "a: \"x\\u0001y\"\nb: '  padded  '\nc: \"tab\\there\"\n",
      "seq:\n- a\n- b: 1\n  c: 2\n",
      "s: |2\n   indented first\n  second\n",
      "f: >\n  folded\n  text\n\n  para\n",
      "k: \"\\u2028\"\n",
      "m: &m {a: 1}\nn: *m\n",
      "deep:\n  - - - x\n",
      "\"\": empty key\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    NodePtr doc = MustParse(text);
    std::string out = MustEmit(*doc);
    auto again = Parse(out);
    ASSERT_TRUE(again) << out << "\n" << again.error().message();
    auto a = ToJSON(*doc);
    auto b = ToJSON(**again);
    ASSERT_TRUE(a && b);
    // Comparing JSON text ignores style and layout but catches a changed value or type, such as a
    // string turned into a number.
    EXPECT_EQ(json::Write(*a), json::Write(*b)) << out;
  }
}

// Written, read and written again gives the same text: a top-level scalar carries its tag after
// the document marker whenever the form it is written in needs one.
TEST(Emit, WritesAFixedPoint) {
  const char* cases[] = {
      "2024-01-01 1:[x\n", "2024-01-01 {a}\n", "12, 13\n",
      "!!str 12\n",        "plain words\n",    "a: [1, 2]\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The first output may differ from the source, so the second is compared with it and not with
    // the case.
    std::string first = MustEmit(*MustParse(text));
    EXPECT_EQ(MustEmit(*MustParse(first)), first);
  }
}

TEST(Resolve, PlainTags) {
  // A "!!str" tag is not enough for `safe`: `yes` and `off` resolve to strings yet must be quoted.
  // A colon matters before a blank or at the end (`a:b` is safe, `a: b` and `x:` are not), and a
  // `#` only after a blank.
  struct Case {
    std::string text, tag;
    bool safe;  // PlainSafe
  } cases[] = {
      {"", "!!null", false},
      {"~", "!!null", false},
      {"null", "!!null", false},
      {"NULL", "!!null", false},
      {"true", "!!bool", false},
      {"False", "!!bool", false},
      {"yes", "!!str", false},
      {"off", "!!str", false},
      {"12", "!!int", false},
      {"-3", "!!int", false},
      {"0x1F", "!!int", false},
      {"0o17", "!!int", false},
      {"1_000", "!!int", false},
      {"1.5", "!!float", false},
      {".5e3", "!!float", false},
      {".inf", "!!float", false},
      {"-.Inf", "!!float", false},
      {"<<", "!!merge", false},
      {"2024-01-31", "!!timestamp", false},
      {"hello", "!!str", true},
      {"hello world", "!!str", true},
      {"a:b", "!!str", true},
      {"a: b", "!!str", false},
      {"a #b", "!!str", false},
      {"a#b", "!!str", true},
      {"-x", "!!str", true},
      {"- x", "!!str", false},
      {"-", "!!str", false},
      {"*x", "!!str", false},
      {"&x", "!!str", false},
      {"!x", "!!str", false},
      {"'q", "!!str", false},
      {"\"q", "!!str", false},
      {"@x", "!!str", false},
      {" x", "!!str", false},
      {"x ", "!!str", false},
      {"x:", "!!str", false},
      {"---x", "!!str", false},
      {"café", "!!str", true},
      {"a\tb", "!!str", false},
      {"1.2.3", "!!str", true},
      {"12abc", "!!str", true},
      {"{x", "!!str", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolvePlain(c.text), c.tag);
    EXPECT_EQ(PlainSafe(c.text), c.safe);
  }
}

TEST(Deref, LongChainsStayAliases) {
  auto target = std::make_shared<Node>();
  target->kind = Kind::kScalar;
  target->value = "end";
  // The vector owns the nodes, because an alias holds its target only weakly. chain[k] lies k
  // steps from the target at chain[0].
  std::vector<NodePtr> chain = {target};
  for (int i = 0; i < 17; ++i) {
    auto a = std::make_shared<Node>();
    a->kind = Kind::kAlias;
    a->value = "a";
    a->target = chain.back();
    chain.push_back(a);
  }
  EXPECT_EQ(Deref(chain[16].get()), target.get());  // 16 steps
  // Sixteen steps from chain[17] end at chain[1], which is still an alias.
  EXPECT_EQ(Deref(chain[17].get())->kind, Kind::kAlias);
  EXPECT_EQ(Deref(nullptr), nullptr);
}

TEST(ToJSON, Values) {
  NodePtr doc = MustParse(
      "base: &b {x: 1}\n"
      "copy: *b\n"
      "n: ~\n"
      "t: True\n"
      "i: -12\n"
      "h: 0x10\n"
      "big: 99999999999999999999\n"
      "f: 1.5\n"
      "s: '12'\n"
      "list: [a, 2]\n");
  auto v = ToJSON(*doc);
  ASSERT_TRUE(v) << v.error().message();
  // The alias is expanded into a full value, hexadecimal 0x10 becomes 16, and the quoted '12'
  // stays a string. `big` does not fit in 64 bits and comes out as the nearest double, 1e20.
  EXPECT_EQ(json::Write(*v),
            "{\"base\":{\"x\":1},\"copy\":{\"x\":1},\"n\":null,\"t\":true,\"i\":-12,\"h\":16,"
            "\"big\":100000000000000000000,\"f\":1.5,\"s\":\"12\",\"list\":[\"a\",2]}");
}

TEST(ToJSON, AliasExpansionIsBudgeted) {
  // Each level doubles the values an expansion makes.
  std::string text = "a0: &a0 [x, x]\n";
  // a0 holds 2 strings and every level doubles that, so a20 alone would expand to 2^21 = 2097152
  // from a source of 21 short lines.
  for (int i = 1; i <= 20; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  NodePtr doc = MustParse(text);
  auto v = ToJSON(*doc, 10000);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "the document holds more than 10000 values");
  // Aliases as such are no error: this expands to one object, two arrays and two numbers, within
  // the budget of 10.
  EXPECT_TRUE(ToJSON(*MustParse("a: &a [1]\nb: *a\n"), 10));
}

}  // namespace
}  // namespace vl::yaml

namespace vl::yaml {
namespace {

TEST(Emit, TagsAShortFormCannotHold) {
  NodePtr doc = MustParse("a: !%0e x\nb: !foo y\n");
  std::string out = MustEmit(*doc);
  EXPECT_EQ(out, "a: !<!%0E> x\nb: !foo y\n");
  NodePtr back = MustParse(out);
  EXPECT_EQ(Root(back).children[1]->tag, Root(doc).children[1]->tag);
  // Pins the decoded byte itself; the comparison above would also pass if both reads were wrong in
  // the same way.
  EXPECT_EQ(Root(back).children[1]->tag, "!\x0e");
  // A full tag and one with a "!" past its handle go verbatim too, and read back the same.
  doc = MustParse(
      "%TAG !e! tag:example.com-2000:\n---\na: !e!x%21 v\nb: !<tag:a-b:c> w\nc: !<!x!y> z\n"
      "d: !seq%23n v\n");
  out = MustEmit(*doc);
  // `%21` decodes to `!`, which is written bare inside the verbatim form, while the `#` decoded
  // from `%23` is escaped again.
  EXPECT_EQ(out,
            "a: !<tag:example.com-2000:x!> v\nb: !<tag:a-b:c> w\nc: !<!x!y> z\nd: !<!seq%23n> v\n");
  back = MustParse(out);
  // Odd positions only: the tags under test are on the four values.
  for (size_t i = 1; i < 8; i += 2) {
    EXPECT_EQ(Root(back).children[i]->tag, Root(doc).children[i]->tag) << i;
  }
}

}  // namespace
}  // namespace vl::yaml
