/*
 * Takes whole files through parsing and formatting and expects the same bytes back. A parsed file
 * keeps its tree, its text with plain line ends, its role and flags for line ends and byte-order
 * mark; the writer rebuilds the original form from these. A file that was never parsed has no such
 * document and is written as a new one.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "bru/layout.h"
#include "bru/test_fixtures.h"
#include "bru/yaml_doc.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// The writer is always handed the request role, whatever the file was read as. Folder, collection
// and environment files still come back whole because the role kept at parsing takes precedence.
std::string Written(std::string_view bytes, Role role) {
  auto f = ParseYAML(bytes, role);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  // The result must not be dereferenced when parsing failed.
  if (!f) return "";
  auto out = formatYAML(*f, RoleRequest);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

struct RoundTripCase {
  const char* fixture;
  Role role;
};

TEST(YAMLFile, UnchangedFilesComeBackByteForByte) {
  for (RoundTripCase c :
       {RoundTripCase{"request.yml", RoleRequest}, RoundTripCase{"folder.yml", RoleFolder},
        RoundTripCase{"opencollection.yml", RoleCollection},
        RoundTripCase{"environment.yml", RoleEnvironment}}) {
    SCOPED_TRACE(c.fixture);
    const std::string text = Fixture(c.fixture);
    EXPECT_EQ(Written(text, c.role), text);
    // The same file with CR LF endings, a byte-order mark and no final line end.
    std::string crlf = "\xEF\xBB\xBF" + ReplaceAll(text.substr(0, text.size() - 1), "\n", "\r\n");
    // Carriage returns and the mark are stripped on reading and put back on writing, and a missing
    // last line end must not be added.
    EXPECT_EQ(Written(crlf, c.role), crlf);
    // And through the layout, as the API client reads and saves.
    auto f = LayoutYAML.Parse(c.role, text);
    ASSERT_TRUE(f);
    auto out = LayoutYAML.Format(*f, c.role);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
  }
}

TEST(YAMLFile, KeepsTheDocument) {
  const std::string text = "\xEF\xBB\xBFinfo:\r\n  name: a\r\n  type: folder\r\n";
  auto f = ParseYAML(text, RoleFolder);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->CRLF);
  EXPECT_TRUE(f->bom);
  ASSERT_TRUE(f->yml);
  EXPECT_EQ(f->yml->role, RoleFolder);
  // The kept source has neither mark nor carriage returns, so text cut from it matches the tree;
  // the two flags above carry what was removed.
  EXPECT_EQ(f->yml->src, "info:\n  name: a\n  type: folder\n");
  EXPECT_EQ(str(get(f->yml->root.get(), {"info", "name"})), "a");
  // The kept role wins over the one the writer is given.
  auto out = formatYAML(*f, RoleEnvironment);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

// Prefixes are compared, since a syntax error goes on with details after the fixed words.
TEST(YAMLFile, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (Case c :
       {Case{"- a\n- b\n", "not an OpenCollection file: its top level is not a set of keys"},
        Case{"just text\n", "not an OpenCollection file: its top level is not a set of keys"},
        Case{"a: [1, 2\n", "not valid YAML: "}}) {
    SCOPED_TRACE(c.text);
    auto f = ParseYAML(c.text, RoleRequest);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with(c.error)) << f.error().message();
  }
}

// The tree must exist even for an empty document, so that later edits have a mapping to add keys
// to.
TEST(YAMLFile, EmptyDocumentsReadAsAnEmptyMapping) {
  for (std::string_view text : {"", "# only a comment\n", "null\n", "~\n"}) {
    SCOPED_TRACE(text);
    auto f = ParseYAML(text, RoleEnvironment);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->yml && f->yml->root);
    EXPECT_TRUE(mapping(f->yml->root.get()));
    EXPECT_TRUE(f->yml->root->children.empty());
    // Nothing was added, and the old comments are not kept.
    EXPECT_EQ(formatYAML(*f, RoleEnvironment).value_or("x"), "");
  }
}

// A default file has no kept document. Formatting it with no blocks gives empty text, not an
// error.
TEST(YAMLFile, ANewFileIsWrittenAsANewDocument) {
  File f;
  EXPECT_EQ(formatYAML(f, RoleRequest).value_or("x"), "");
  auto out = LayoutYAML.Format(f, RoleRequest);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(YAMLFile, CopiesKeepTheDocument) {
  auto f = ParseYAML(Fixture("request.yml"), RoleRequest);
  ASSERT_TRUE(f);
  File copy = *f;
  // Both files point to the same document. Writing one therefore must not modify the tree, or the
  // other would change with it.
  EXPECT_EQ(copy.yml, f->yml);
  EXPECT_EQ(Format(copy), Fixture("request.yml"));
  EXPECT_EQ(Format(copy), Fixture("request.yml"));  // a write never changes the kept tree
}

}  // namespace
}  // namespace vl::bru
