/*
 * Tests reading and writing of folder settings and environment files, mostly by comparing whole
 * file texts. The usual path is to parse a text, read it into plain structures, write those back
 * over the parsed file and format the result. Two promises recur: a save that changes nothing
 * gives back the same bytes, and a secret's value does not reach the file.
 */
#include <gtest/gtest.h>

#include "bru/request.h"
#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// Reports a parse failure but still returns an empty File. An ASSERT cannot be used in a function
// that returns a value, so the calling test runs on.
File MustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

// A mode that is missing, disabled with "~" or empty is read as "inherit", while an explicit
// "none" stays "none". The two must not be confused, since one defers to the parent and the other
// turns auth off.
TEST(ReadFolderAuth, Modes) {
  struct Case {
    const char* name;
    std::string file;
    Auth want;
    std::string note;
  } cases[] = {
      {"no auth block", "meta {\n  name: f\n}\n", {.Type = "inherit"}, ""},
      {"disabled mode", "auth {\n  ~mode: basic\n}\n", {.Type = "inherit"}, ""},
      {"empty mode", "auth {\n  mode: \n}\n", {.Type = "inherit"}, ""},
      {"none", "auth {\n  mode: none\n}\n", {.Type = "none"}, ""},
      {"bearer",
       "auth {\n  mode: bearer\n}\nauth:bearer {\n  token: t\n}\n",
       {.Type = "bearer", .Token = "t"},
       ""},
      // A folder's note is not followed by the sentence request reading adds.
      {"digest",
       Fixture("folder.bru"),
       {.Type = "none"},
       "It uses Digest auth, which the panel cannot send, so it is sent without credentials."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MustParse(c.file);
    auto [auth, note] = ReadFolderAuth(&f);
    EXPECT_EQ(auth, c.want);
    EXPECT_EQ(note, c.note);
  }
  // No file at all is treated like a file without an auth block.
  auto [auth, note] = ReadFolderAuth(nullptr);
  EXPECT_EQ(auth.Type, "inherit");
  EXPECT_EQ(note, "");
}

TEST(FolderRowsAndScripts, Read) {
  // The fixture is extended with a tests block so that all three script texts can be told apart.
  File f = MustParse(Fixture("folder.bru") + "\ntests {\n  t\n}\n");
  FolderRowLists rows = FolderRows(&f);
  EXPECT_EQ(rows.headers, (std::vector<Row>{{.Key = "X-Team", .Value = "orders"}}));
  EXPECT_TRUE(rows.preVars.empty());
  FolderScriptTexts scripts = FolderScripts(&f);
  EXPECT_EQ(scripts.preScript, "console.log(\"folder\");");
  EXPECT_EQ(scripts.postScript, "");  // tests are never the post-response script here
  EXPECT_EQ(scripts.tests, "t");
  // A null file gives empty lists and texts, so callers need no check of their own before reading.
  EXPECT_TRUE(FolderRows(nullptr).headers.empty());
  EXPECT_EQ(FolderScripts(nullptr).tests, "");
}

TEST(WriteFolderAuth, AnUnchangedSaveKeepsASchemeThePanelCannotSend) {
  std::string bytes = Fixture("folder.bru");
  File f = MustParse(bytes);
  // The digest scheme is read as "none" plus a note. Writing that "none" back matches kFolderKeep,
  // which is how the writer knows the mode in the file was not replaced by choice.
  auto [auth, note] = ReadFolderAuth(&f);
  EXPECT_EQ(Format(WriteFolderAuth(&f, "Orders", auth)), bytes);
  // An empty name skips the meta block altogether, so the name already in the file stays.
  EXPECT_EQ(Format(WriteFolderAuth(&f, "", auth)), bytes);
  // An explicit choice replaces it; the digest settings stay, unreferenced.
  File inherit = WriteFolderAuth(&f, "Orders", {.Type = "inherit"});
  // "inherit" differs from kFolderKeep, so it counts as a choice and overwrites the digest mode.
  EXPECT_EQ(inherit.Block("auth")->Value("mode"), "inherit");
  EXPECT_NE(inherit.Block("auth:digest"), nullptr);
  EXPECT_EQ(Format(f), bytes);  // the given file is not changed
}

TEST(WriteFolderAuth, NewFileAndRewrites) {
  Auth basic = {.Type = "basic", .Username = "u", .Password = "p"};
  File made = WriteFolderAuth(nullptr, "Team", basic);
  std::string bytes = Format(made);
  // Blocks appear in the order they are set: meta, then auth, then the block holding the
  // credentials.
  EXPECT_EQ(bytes,
            "meta {\n  name: Team\n}\n\nauth {\n  mode: basic\n}\n\n"
            "auth:basic {\n  username: u\n  password: p\n}\n");
  // Writing the same again changes nothing.
  File back = MustParse(bytes);
  File again = WriteFolderAuth(&back, "Team", basic);
  // Blocks are compared by position, so a rewrite that only changed their order would fail too.
  for (size_t i = 0; i < back.Blocks.size(); ++i) EXPECT_EQ(again.Blocks[i], back.Blocks[i]);
  EXPECT_EQ(Format(again), bytes);
  // No name: no meta block is made.
  File nameless = WriteFolderAuth(nullptr, "", {.Type = "inherit"});
  EXPECT_EQ(Format(nameless), "auth {\n  mode: inherit\n}\n");
  // Other auth pairs are kept.
  File extra = MustParse("auth {\n  mode: none\n  note: keep\n}\n");
  // Only the mode pair is replaced, in its place; the note beside it stays and the new credentials
  // block is added at the end.
  EXPECT_EQ(Format(WriteFolderAuth(&extra, "", {.Type = "bearer", .Token = "t"})),
            "auth {\n  mode: bearer\n  note: keep\n}\n\nauth:bearer {\n  token: t\n}\n");
}

TEST(Environment, Read) {
  File f = MustParse(Fixture("environment.bru"));
  // Plain variables come first and secrets after them, each group in file order. A "~" in the file
  // becomes enabled = false, and secrets have an empty value because the file holds none.
  EXPECT_EQ(ReadEnvironment(f),
            (std::vector<Variable>{{"base", "https://api.example.test", true, false},
                                   {"legacy", "http://old.example.test", false, false},
                                   {"token", "", true, true},
                                   {"oldToken", "", false, true}}));
  // Missing blocks mean no variables, not an error.
  EXPECT_TRUE(ReadEnvironment(MustParse("")).empty());
}

TEST(Environment, AnUnchangedSaveKeepsTheBytes) {
  std::string bytes = Fixture("environment.bru");
  File f = MustParse(bytes);
  std::vector<Variable> vars = ReadEnvironment(f);
  // Index 2 is the secret "token". Its value is filled in as a caller would do after reading, and
  // the bytes must still match because the writer drops it.
  vars[2].Value = "from the credential store";
  EXPECT_EQ(Format(WriteEnvironment(&f, vars)), bytes);
}

TEST(Environment, SecretValuesAreNeverWritten) {
  std::vector<Variable> vars = {{" base ", "http://x", true, false},
                                {"token", "s3cret-value", false, true}};
  std::string bytes = Format(WriteEnvironment(nullptr, vars));
  // The name " base " is trimmed on writing. The disabled secret keeps its "~", and the secret
  // list follows the variables without a blank line.
  EXPECT_EQ(bytes, "vars {\n  base: http://x\n}\nvars:secret [\n  ~token\n]\n");
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);

  // Turning a plain variable secret in an existing file drops its value from the file.
  std::string file = Fixture("environment.bru");
  File f = MustParse(file);
  std::vector<Variable> edited = ReadEnvironment(f);
  // Index 0 is "base", a plain variable with a URL as its value.
  edited[0].Secret = true;
  std::string out = Format(WriteEnvironment(&f, edited));
  EXPECT_EQ(out.find("https://api.example.test"), std::string::npos) << out;
  // The writer splits the list by the secret flag and keeps the order within each part, so "base"
  // now heads the secret list, ahead of "token".
  EXPECT_EQ(out,
            "vars {\n  ~legacy: http://old.example.test\n}\n"
            "vars:secret [\n  base,\n  token,\n  ~oldToken\n]\n");

  File back = MustParse(out);
  // After the round trip "base" stands behind "legacy", because reading lists plain variables
  // before secrets.
  EXPECT_EQ(ReadEnvironment(back),
            (std::vector<Variable>{{"legacy", "http://old.example.test", false, false},
                                   {"base", "", true, true},
                                   {"token", "", true, true},
                                   {"oldToken", "", false, true}}));
}

TEST(Environment, WhichBlocksRemain) {
  // The leading meta block makes the blank lines between blocks visible in the expected texts.
  File f = MustParse("meta {\n  name: staging\n}\n\n" + Fixture("environment.bru"));
  // Only secrets: "vars" goes and the secret list stays, with the blank lines it was read with.
  File secrets = WriteEnvironment(&f, {{"a", "", true, true}});
  EXPECT_EQ(Format(secrets), "meta {\n  name: staging\n}\nvars:secret [\n  a\n]\n");
  // None at all: an empty "vars" stays and the secret list goes.
  File none = WriteEnvironment(&f, {{"  ", "dropped", true, false}});
  // The only row has a blank name and is skipped, leaving both lists empty. An empty "vars" is
  // written then, so the file still has a variables block.
  EXPECT_EQ(Format(none), "meta {\n  name: staging\n}\n\nvars {\n}\n");
  // Only secrets in a file without a secret list: it goes directly under what comes before.
  File fresh = MustParse("meta {\n  name: staging\n}\n");
  EXPECT_EQ(Format(WriteEnvironment(&fresh, {{"a", "", true, true}})),
            "meta {\n  name: staging\n}\nvars:secret [\n  a\n]\n");
}

TEST(Environment, MultiLineValuesReadBack) {
  // Includes a value with line breaks and the same name twice, since neither may be folded or
  // merged.
  std::vector<Variable> vars = {{"pem", "-----BEGIN-----\nabc\n-----END-----", true, false},
                                {"dup", "1", true, false},
                                {"dup", "2", true, false}};
  File written = WriteEnvironment(nullptr, vars);
  std::string bytes = Format(written);
  // The multi-line value is put between ''' marks and indented by four spaces; that indentation
  // must be removed again on reading.
  EXPECT_EQ(bytes,
            "vars {\n  pem: '''\n    -----BEGIN-----\n    abc\n    -----END-----\n  '''\n"
            "  dup: 1\n  dup: 2\n}\n");
  // Comparing the whole list covers order, both "dup" entries and the exact line breaks.
  EXPECT_EQ(ReadEnvironment(MustParse(bytes)), vars);
}

}  // namespace
}  // namespace vl::bru
