/*
 * Pins down how `.bru` text is read, edited and written back, mostly by comparing whole strings so
 * that a changed blank line or line end shows up. The usual path is text through MustParse into a
 * File, an edit with Set, Replace, Remove or addDict, then a check of what Format writes or of the
 * block order that Names gives. Larger samples come from Fixture; small ones are written inline.
 * Tables of cases run in a loop under SCOPED_TRACE, which names the failing row. Tests build their
 * own File values, so they share no state and can run in any order.
 */
#include "bru/bru.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// A parse error is recorded with EXPECT and an empty File is returned, because the fatal ASSERT
// macros need a function returning void. The calling test therefore runs on after a failure, and
// its later checks see a file without blocks.
File MustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

// Names come in file order with duplicates kept, so one comparison checks placement, removal and
// repeated blocks together.
std::vector<std::string> Names(const File& f) {
  std::vector<std::string> out;
  for (const BlockPtr& b : f.Blocks) out.push_back(b->Name);
  return out;
}

TEST(RoundTrip, FixturesComeBackByteForByte) {
  for (const char* name : {"request.bru", "crlf_bom_no_final_newline.bru", "folder.bru",
                           "environment.bru", "oauth2_browser.bru"}) {
    SCOPED_TRACE(name);
    std::string bytes = Fixture(name);
    EXPECT_EQ(Format(MustParse(bytes)), bytes);
  }
}

TEST(RoundTrip, KeepsWhatTheFixtureHolds) {
  File f = MustParse(Fixture("crlf_bom_no_final_newline.bru"));
  EXPECT_TRUE(f.CRLF);
  EXPECT_TRUE(f.bom);
  ASSERT_TRUE(f.tail.has_value());
  // A final line end would leave one empty string in the tail. Here the list is present but empty,
  // which tells Format to stop right after the last closing line.
  EXPECT_TRUE(f.tail->empty());  // no final line end
  EXPECT_EQ(Names(f), (std::vector<std::string>{"meta", "get", "headers"}));
  EXPECT_EQ(f.Block("meta")->Value("name"), "Ping");  // no CR left in values
}

TEST(RoundTrip, MixedEndingsAreWrittenCRLFThroughout) {
  std::string bytes = Fixture("mixed_endings.bru");
  // The inner call first brings every line end down to LF. Replacing LF directly would turn an
  // existing CR LF into CR CR LF.
  std::string want = ReplaceAll(ReplaceAll(bytes, "\r\n", "\n"), "\n", "\r\n");
  EXPECT_EQ(Format(MustParse(bytes)), want);
}

TEST(RoundTrip, BlankLinesBeforeTheFirstBlockAreDropped) {
  std::string bytes = Fixture("leading_blank_lines.bru");
  ASSERT_TRUE(bytes.starts_with("\n\n  \n"));
  // The asserted prefix is two empty lines (2 bytes) and a line of two spaces (3 bytes), so the
  // text from byte 5 on is what must remain.
  EXPECT_EQ(Format(MustParse(bytes)), bytes.substr(5));
}

TEST(RoundTrip, SmallTexts) {
  struct Case {
    const char* name;
    std::string in;
    // Since empty stands for "same as the input", a row can't ask for empty output from non-empty
    // input. Blank lines in a file without blocks come back, as the "only blank lines" row shows;
    // they are dropped only where a block follows them.
    std::string want;  // empty: the input itself
  } cases[] = {
      {"empty", "", ""},
      {"only blank lines", "\n\n", ""},
      {"white-space-only lines", " \n\t\n\xC2\xA0\n", ""},
      {"no final line end", "meta {\n}", ""},
      {"blanks after the bracket", "meta {  \t\n  a: 1\n}\t \n", ""},
      {"no blank between blocks", "meta {\n}\nget {\n}\n", ""},
      {"several blank lines between", "meta {\n}\n\n \n\nget {\n}\n\n\n", ""},
      {"BOM only", "\xEF\xBB\xBF", ""},
      {"BOM and CRLF", "\xEF\xBB\xBFmeta {\r\n}\r\n", ""},
      {"header without blank", "meta{\n}\n", ""},
      {"lone CR stays", "docs {\n  a\rb\n}\n", ""},
      {"leading blank before BOM file", "\xEF\xBB\xBF\nmeta {\n}\n", "\xEF\xBB\xBFmeta {\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(MustParse(c.in)), c.want.empty() ? c.in : c.want);
  }
}

TEST(Parse, EmptyInputHasOneEmptyTrailingLine) {
  File f = MustParse("");
  EXPECT_TRUE(f.Blocks.empty());
  // Splitting empty text on line ends still yields one empty line, and with no block before it
  // that line lands in the tail.
  EXPECT_EQ(f.tail, std::vector<std::string>{""});
  EXPECT_FALSE(f.CRLF);
  EXPECT_FALSE(f.bom);
}

TEST(Parse, ReadsBlocksOfEachKind) {
  File f = MustParse(Fixture("request.bru"));
  EXPECT_EQ(Names(f),
            (std::vector<std::string>{"meta", "post", "params:query", "headers", "auth:bearer",
                                      "body:json", "x-custom", "vars:pre-request", "assert",
                                      "script:pre-request", "tests", "settings", "docs"}));
  const Block* headers = f.Block("headers");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->Kind, KindDict);
  // The disabled entry is read with its "~" taken off the key and turned into the flag, so keys
  // compare the same whether or not they are enabled.
  EXPECT_EQ(headers->Pairs, (std::vector<Pair>{{"Content-Type", "application/json", false},
                                               {"X Trace", "abc", false},
                                               {"X-Debug", "1", true}}));
  // Blank lines are kept as read, here with their two spaces, since a mere count could not give
  // the bytes back.
  EXPECT_EQ(headers->gap, std::vector<std::string>{"  "});
  EXPECT_EQ(f.Block("body:json")->Kind, KindText);
  EXPECT_EQ(f.Block("body:json")->Text, "{\n  \"item\": \"book\",\n  \"count\": 2\n}");
  EXPECT_EQ(f.Block("docs")->Text, "Creates an order.\n\nTwo lines of docs.");
  EXPECT_EQ(f.Block("x-custom")->Kind, KindUnknown);
  EXPECT_TRUE(f.Block("x-custom")->Pairs.empty());
  EXPECT_EQ(f.Block("x-custom")->gap, (std::vector<std::string>{"", ""}));
  // The first block has a gap that is present and empty. An absent gap would compare unequal here,
  // and would mean a block made in memory.
  EXPECT_EQ(f.Block("meta")->gap, std::vector<std::string>{});
  EXPECT_EQ(f.Block("post")->Value("url"), "{{base}}/orders?draft=1");

  File env = MustParse(Fixture("environment.bru"));
  const Block* secret = env.Block("vars:secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->Kind, KindList);
  EXPECT_EQ(secret->Pairs, (std::vector<Pair>{{"token", "", false}, {"oldToken", "", true}}));
}

TEST(Parse, Headers) {
  struct Case {
    std::string line;
    std::string name;  // empty: no header, an error
    Kind kind;
  } cases[] = {
      {"meta {", "meta", KindDict},
      {"meta{", "meta", KindDict},
      {"meta  \t{ \t", "meta", KindDict},
      {"headers [", "headers", KindList},  // a dictionary name written with "[" is a list
      {"vars:secret [", "vars:secret", KindList},
      {"body:json {", "body:json", KindText},
      {"get {", "get", KindDict},
      {"GET {", "GET", KindUnknown},  // method names are lower case only
      {"x-my_block.v2 {", "x-my_block.v2", KindUnknown},
      {" meta {", "", KindDict},
      {"\tmeta {", "", KindDict},
      {"me ta {", "", KindDict},
      {"meta", "", KindDict},
      {"{", "", KindDict},
      {"caf\xC3\xA9 {", "", KindDict},
      {"meta { x", "", KindDict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The closing line follows the bracket in the header, so that a rejected row fails because of
    // its header and not because the block stays open.
    auto f = Parse(c.line + (Contains(c.line, "[") ? "\n]\n" : "\n}\n"));
    if (c.name.empty()) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->Blocks.empty());
    EXPECT_EQ(f->Blocks[0]->Name, c.name);
    EXPECT_EQ(f->Blocks[0]->Kind, c.kind);
  }
}

// Keys and values are trimmed, and the first colon outside a quoted key splits them. In a '''
// value up to four leading spaces come off each line: six spaces before "two" leave two, three
// before "three" leave none, and a tab stays.
TEST(Parse, DictionaryLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Pair> want;
  } cases[] = {
      {"plain", "  a: 1\n  b:2\n", {{"a", "1"}, {"b", "2"}}},
      {"value keeps later colons", "  url: http://x:8080/a\n", {{"url", "http://x:8080/a"}}},
      {"trimmed key and value", "  \t key \t:  v  \n", {{"key", "v"}}},
      {"disabled", "  ~ a: 1\n  ~b: 2\n", {{"a", "1", true}, {"b", "2", true}}},
      {"quoted key", "  \"a: b\" : c\n  \"~x\": y\n", {{"a: b", "c"}, {"~x", "y"}}},
      {"empty value", "  a:\n  b: \n", {{"a", ""}, {"b", ""}}},
      {"empty key", "  : v\n", {{"", "v"}}},
      {"duplicates kept", "  a: 1\n  a: 2\n", {{"a", "1"}, {"a", "2"}}},
      {"blank lines skipped", "\n  a: 1\n   \n", {{"a", "1"}}},
      {"multi-line",
       "  a: '''\n    one\n      two\n\n   three\n  '''\n  b: 2\n",
       {{"a", "one\n  two\n\nthree"}, {"b", "2"}}},
      {"multi-line tabs kept", "  a: '''\n\tx\n  '''\n", {{"a", "\tx"}}},
      {"unicode spaces trimmed", "  a:\xC2\xA0v\xE2\x80\x83\n", {{"a", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content rows end in LF, which puts the closing "}" at the start of its own line, the one
    // place where it closes the block.
    File f = MustParse("vars {\n" + c.content + "}\n");
    ASSERT_EQ(f.Blocks.size(), 1u);
    EXPECT_EQ(f.Blocks[0]->Pairs, c.want);
  }
}

TEST(Parse, ListsAndText) {
  File f = MustParse("vars:secret [\n  a, ~b,, c\n  ~ d\n]\ndocs {\n    four\n two\n}\n");
  // Commas and line ends both separate items, and the empty item between the two commas is
  // dropped. Blanks after "~" are trimmed too, so "~ d" gives a disabled "d".
  EXPECT_EQ(f.Block("vars:secret")->Pairs,
            (std::vector<Pair>{{"a"}, {"b", "", true}, {"c"}, {"d", "", true}}));
  // Text lines lose at most two leading spaces: "    four" keeps two of its four, and " two" loses
  // its single one.
  EXPECT_EQ(f.Block("docs")->Text, "  four\ntwo");
  File empty = MustParse("docs {\n}\n");
  EXPECT_EQ(empty.Block("docs")->Text, "");
}

TEST(Parse, Errors) {
  std::string long_line(70, 'x');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"meta {\n}\nstray\n",
       "line 3: expected the start of a block (like \"meta {\"), found \"stray\""},
      {"  indented {\n}\n",
       "line 1: expected the start of a block (like \"meta {\"), found \"  indented {\""},
      {long_line + "\n", "line 1: expected the start of a block (like \"meta {\"), found \"" +
                             std::string(60, 'x') + "\u2026\""},
      {"\n\nmeta {\n  a: 1\n  }\n",
       "line 3: the meta block is never closed (no \"}\" at the start of a line)"},
      {"vars:secret [\n  a\n}\n",
       "line 1: the vars:secret block is never closed (no \"]\" at the start of a line)"},
      {"meta {\n}\nheaders {\n  \"open: 1\n}\n",
       "the headers block (line 3): unclosed quote in \"\\\"open: 1\""},
      {"meta {\n  ~ no colon here\n}\n",
       "the meta block (line 1): expected \"key: value\", found \"no colon here\""},
      {"meta {\n  \"k\" v\n}\n",
       "the meta block (line 1): expected \"key: value\", found \"\\\"k\\\" v\""},
      {"meta {\n  a: '''\n  text\n}\n",
       "the meta block (line 1): the value of a opens ''' and never closes it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto f = Parse(c.in);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Text, list and unknown blocks never fail on their content.
  EXPECT_TRUE(Parse("docs {\n  \"x\n}\nvars:secret [\n  ::\n]\nx {\n no colon\n}\n"));
}

TEST(Clip, CountsBytes) {
  EXPECT_EQ(clip(std::string(60, 'a')), std::string(60, 'a'));
  // The limit covers the quoted text alone; the ellipsis is added on top of the 60 bytes.
  EXPECT_EQ(clip(std::string(61, 'a')), std::string(60, 'a') + "\u2026");
  // A cut inside a character keeps its first bytes.
  std::string s = std::string(59, 'a') + "\xC3\xA9";
  EXPECT_EQ(clip(s + "b"), std::string(59, 'a') + "\xC3" + "\u2026");
}

// The two forms differ only in white space inside the key. A colon would end the key early and a
// leading "~" would read as disabled, so both forms quote them. Double quotes inside a quoted key
// become single quotes, so such a key does not read back unchanged; a quote in the middle of an
// otherwise plain key needs no quoting.
TEST(Keys, Quoting) {
  struct Case {
    std::string key;
    std::string dict;
    std::string assert_;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "\"\"", "\"\""},
      {"a:b", "\"a:b\"", "\"a:b\""},
      {"res.body total", "\"res.body total\"", "res.body total"},
      {"a\tb", "\"a\tb\"", "a\tb"},
      {"~x", "\"~x\"", "\"~x\""},
      {"\"q\" x", "\"'q' x\"", "\"'q' x\""},
      {"mid\"quote", "mid\"quote", "mid\"quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(formatKey(c.key), c.dict);
    EXPECT_EQ(assertKey(c.key), c.assert_);
  }
}

TEST(Text, GeneratedBlocks) {
  // The "~" that disables an entry stands outside the quotes, and the one that belongs to the key
  // stands inside, so the reader can tell them apart. An empty value still leaves the space after
  // the colon.
  EXPECT_EQ(NewDict("headers", {{"a", "1"}, {"x y", ""}, {"~z", "2", true}})->text(),
            "headers {\n  a: 1\n  \"x y\": \n  ~\"~z\": 2\n}");
  EXPECT_EQ(NewDict("assert", {{"res.body a", "eq 1"}, {"a:b", "x"}})->text(),
            "assert {\n  res.body a: eq 1\n  \"a:b\": x\n}");
  // A value with a line break is written between ''' marks, indented by four spaces, and the CR
  // before its LF is dropped.
  EXPECT_EQ(NewDict("vars", {{"two", "one\r\ntwo"}})->text(),
            "vars {\n  two: '''\n    one\n    two\n  '''\n}");
  EXPECT_EQ(NewDict("meta", {})->text(), "meta {\n}");
  EXPECT_EQ(NewText("docs", "")->text(), "docs {\n  \n}");
  // The indent is what keeps a "}" in the content from closing the block. The final LF of the text
  // becomes a last line holding just the indent, so it isn't lost on reading.
  EXPECT_EQ(NewText("docs", "a\r\n}\n")->text(), "docs {\n  a\n  }\n  \n}");
  EXPECT_EQ(NewList("vars:secret", {{"a"}, {"b", "", true}})->text(),
            "vars:secret [\n  a,\n  ~b\n]");
}

TEST(Text, GeneratedBlocksReadBackEqual) {
  File f;
  f.Set(NewDict("meta", {{"name", "x"}}));
  // The key with quotes around it is the one entry that changes on the way: it is written with
  // single quotes inside, hence the separate expectation for "headers" below.
  f.Set(NewDict("headers", {{"a:b", "1"}, {"~t", "v"}, {"\"q\"", "w", true}, {"e", ""}}));
  f.Set(NewDict("vars", {{"m", "line one\n\n  indented\nlast"}}));
  f.Set(NewDict("assert", {{"res.body a", "eq 1"}}));
  f.Set(NewText("script:pre-request", "if (a) {\n}\n  two\n"));
  f.Set(NewList("vars:secret", {{"a"}, {"b", "", true}}));
  File back = MustParse(Format(f));
  // The sizes must match before the loop indexes both lists by the same number.
  ASSERT_EQ(back.Blocks.size(), f.Blocks.size());
  for (size_t i = 0; i < f.Blocks.size(); ++i) {
    SCOPED_TRACE(f.Blocks[i]->Name);
    EXPECT_EQ(back.Blocks[i]->Name, f.Blocks[i]->Name);
    EXPECT_EQ(back.Blocks[i]->Kind, f.Blocks[i]->Kind);
    EXPECT_EQ(back.Blocks[i]->Text, f.Blocks[i]->Text);
    EXPECT_EQ(back.Blocks[i]->Pairs,
              (f.Blocks[i]->Name == "headers"
                   ? std::vector<Pair>{{"a:b", "1"}, {"~t", "v"}, {"'q'", "w", true}, {"e", ""}}
                   : f.Blocks[i]->Pairs));
  }
}

TEST(Lookup, GetSkipsDisabledPairs) {
  File f = MustParse("meta {\n  ~name: old\n  name: new\n  name: later\n}\n");
  const Block* meta = f.Block("meta");
  // The disabled "old" is passed over, and of the two enabled entries the earlier one wins.
  EXPECT_EQ(meta->Get("name"), "new");
  EXPECT_EQ(meta->Get("Name"), std::nullopt);
  EXPECT_EQ(Value(nullptr, "name"), "");
  EXPECT_EQ(Get(nullptr, "name"), std::nullopt);
  EXPECT_TRUE(pairs(nullptr).empty());
  EXPECT_EQ(f.Block("nothing"), nullptr);
}

TEST(Set, BlocksSetInAnyOrderTakeTheRequestLayout) {
  // Request files hold their blocks in the editor's order; setting a request's blocks one by one
  // into an empty file, last first, gives that order back. (The fixture's unknown block keeps
  // the place it was given, so it is left out here.)
  for (const char* name : {"request.bru", "oauth2_browser.bru"}) {
    SCOPED_TRACE(name);
    File want = MustParse(Fixture(name));
    std::erase_if(want.Blocks, [](const BlockPtr& b) { return b->Name == "x-custom"; });
    File f;
    // Going backwards means that plain appending would give the reversed order, so the result
    // matches only if Set ranks the blocks by name.
    for (auto it = want.Blocks.rbegin(); it != want.Blocks.rend(); ++it) f.Set(*it);
    EXPECT_EQ(Names(f), Names(want));
  }
}

// A block with a known name goes before the first block that ranks higher or has an unknown name,
// else to the end. In the "x-old" row "auth" passes "meta" and stops at "x-old", although it would
// otherwise belong after "headers". Blocks of equal rank are passed, so "put" lands after "get"
// and "post".
TEST(Set, Placement) {
  struct Case {
    const char* name;
    std::string file;
    std::string block;
    std::vector<std::string> want;
  } cases[] = {
      {"meta goes first", "get {\n}\nheaders {\n}\n", "meta", {"meta", "get", "headers"}},
      {"any method ranks as one",
       "meta {\n}\nheaders {\n}\n",
       "trace",
       {"meta", "trace", "headers"}},
      {"secret vars between vars and pre-request",
       "vars {\n}\nvars:pre-request {\n}\n",
       "vars:secret",
       {"vars", "vars:secret", "vars:pre-request"}},
      {"docs after settings", "settings {\n}\n", "docs", {"settings", "docs"}},
      {"unknown name appended", "docs {\n}\nmeta {\n}\n", "x-new", {"docs", "meta", "x-new"}},
      {"query ranks after all", "meta {\n}\ndocs {\n}\n", "query", {"meta", "docs", "query"}},
      {"an unknown block stops the search",
       "meta {\n}\nx-old {\n}\nheaders {\n}\n",
       "auth",
       {"meta", "auth", "x-old", "headers"}},
      {"equal ranks keep their order",
       "get {\n}\npost {\n}\ndocs {\n}\n",
       "put",
       {"get", "post", "put", "docs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MustParse(c.file);
    // Placement goes by the name alone, so an empty dictionary serves even for names that are
    // normally lists or text.
    f.Set(NewDict(c.block, {}));
    EXPECT_EQ(Names(f), c.want);
  }
}

TEST(Set, BlankLinesOfNewBlocks) {
  File empty;
  empty.Set(NewDict("meta", {{"name", "x"}}));
  EXPECT_EQ(Format(empty), "meta {\n  name: x\n}\n");
  File f = MustParse("meta {\n}");
  f.Set(NewDict("headers", {{"a", "1"}}));
  // The new block is set off by one blank line, while the file's missing final line end stays
  // missing and now applies to the new last block.
  EXPECT_EQ(Format(f), "meta {\n}\n\nheaders {\n  a: 1\n}");
}

TEST(Set, EqualBlockKeepsItsText) {
  std::string text = "meta {\n}\n\n\nheaders {   \n  \"a\"  :   1\n    ~b:2\n}\n";
  File f = MustParse(text);
  const Block* before = f.Block("headers");
  f.Set(NewDict("headers", {{"a", "1"}, {"b", "2", true}}));
  // Equality is judged on the content, not the spelling. The block already in the file stays, down
  // to the same pointer, and with it the odd spacing and quotes of its text.
  EXPECT_EQ(f.Block("headers"), before);
  EXPECT_EQ(Format(f), text);
}

TEST(Set, ChangedBlockTakesTheOldBlankLines) {
  File f = MustParse("meta {\n}\n\n\nheaders {\n  a: 1\n}\n\ndocs {\n  d\n}\n");
  f.Set(NewDict("headers", {{"a", "2"}}));
  EXPECT_EQ(Format(f), "meta {\n}\n\n\nheaders {\n  a: 2\n}\n\ndocs {\n  d\n}\n");
  // A block that brings its own blank lines keeps them.
  auto own = std::make_shared<Block>(*NewText("docs", "e"));
  // This makes the gap present but empty, so Set does not fill in the old block's blank line and
  // "docs" is written directly under "headers".
  own->gap.emplace();
  f.Set(own);
  EXPECT_EQ(Format(f), "meta {\n}\n\n\nheaders {\n  a: 2\n}\ndocs {\n  e\n}\n");
}

TEST(Set, UnknownBlocksAreKeptVerbatimAndReplacedBySet) {
  std::string text = "x-tool {\n  free  { text\n}\n\ndocs {\n  d\n}\n";
  File f = MustParse(text);
  f.Set(NewDict("meta", {}));
  // The old first block was read with no blank line before it, and keeps that.
  EXPECT_EQ(Format(f), "meta {\n}\nx-tool {\n  free  { text\n}\n\ndocs {\n  d\n}\n");
  f.Set(NewDict("x-tool", {}));  // never equal to an unknown block, even empty
  EXPECT_EQ(f.Block("x-tool")->Kind, KindDict);
  EXPECT_EQ(Format(f), "meta {\n}\nx-tool {\n}\n\ndocs {\n  d\n}\n");
}

TEST(Set, SecondBlockOfTheNameIsRemoved) {
  File f = MustParse("headers {\n  a: 1\n}\n\nget {\n}\n\nheaders {\n  b: 2\n}\n");
  // The first "headers" equals the new block and keeps its text, yet the later one must still go,
  // along with the blank line before it.
  f.Set(NewDict("headers", {{"a", "1"}}));
  EXPECT_EQ(Format(f), "headers {\n  a: 1\n}\n\nget {\n}\n");
}

TEST(Replace, ChangesOnlyThatBlock) {
  File f = MustParse("headers {\n  a: 1\n}\n\nget {\n}\n\nheaders {\n  b: 2\n}\n");
  // The block is picked by its pointer, so the first "headers" stays although it has the same
  // name.
  f.Replace(f.Blocks[2].get(), NewDict("headers", {{"b", "3"}}));
  EXPECT_EQ(Format(f), "headers {\n  a: 1\n}\n\nget {\n}\n\nheaders {\n  b: 3\n}\n");
  // A new name stays in the old place.
  f.Replace(f.Block("get"), NewDict("post", {}));
  EXPECT_EQ(Names(f), (std::vector<std::string>{"headers", "post", "headers"}));
  // A block that is not in the file is set by name.
  File other = MustParse("meta {\n}\n");
  // The pointer belongs to another File, so identity finds nothing, and the new "meta" is placed
  // by rank at the front.
  f.Replace(other.Block("meta"), NewDict("meta", {}));
  EXPECT_EQ(Names(f), (std::vector<std::string>{"meta", "headers", "post", "headers"}));
  f.Replace(nullptr, NewDict("docs", {}));
  EXPECT_EQ(Names(f).back(), "docs");
}

TEST(Remove, DropsEveryBlockOfTheName) {
  File f = MustParse("headers {\n}\nget {\n}\nheaders {\n}\ndocs {\n}\n");
  f.Remove("headers");
  EXPECT_EQ(Names(f), (std::vector<std::string>{"get", "docs"}));
  f.addDict("vars", {});
  EXPECT_EQ(Names(f), (std::vector<std::string>{"get", "docs"}));
  // addDict appends without ranking, so "meta" ends up after "docs", where Set would have put it
  // first.
  f.addDict("meta", {{"a", "b"}});
  EXPECT_EQ(Names(f), (std::vector<std::string>{"get", "docs", "meta"}));
}

TEST(Sharing, CopiesShareBlocksAndEditsStayApart) {
  File f = MustParse(Fixture("request.bru"));
  File copy = f;
  copy.Set(NewDict("headers", {{"x", "y"}}));
  EXPECT_EQ(Format(f), Fixture("request.bru"));
  // Copying a File copies pointers, so untouched blocks are the same objects in both. Set on the
  // copy swaps a pointer in its own list and leaves the original's text as it was.
  EXPECT_EQ(copy.Block("meta"), f.Block("meta"));
  EXPECT_NE(copy.Block("headers"), f.Block("headers"));
}

}  // namespace
}  // namespace vl::bru
