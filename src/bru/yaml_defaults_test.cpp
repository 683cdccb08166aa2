/*
 * Checks how folder and collection files read into blocks, and what text comes back once their
 * auth is changed. Read parses a text for a role, and SaveAuth passes an auth value through
 * WriteFolderAuth and the YAML layout. The write tests compare whole output strings, so blank
 * lines, key order and comments count as much as values.
 */
#include <gtest/gtest.h>

#include "bru/layout.h"
#include "bru/request.h"
#include "bru/test_fixtures.h"
#include "bru/yaml_request.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// A failed parse is recorded and an empty File returned, so the calling test runs on and later
// checks in it may fail as well.
File Read(std::string_view text, Role role) {
  auto f = ParseYAML(text, role);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

std::string SaveAuth(const File* f, std::string_view name, const Auth& auth) {
  auto out = LayoutYAML.Format(WriteFolderAuth(f, name, auth), RoleFolder);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

TEST(YAMLDefaults, FolderReads) {
  File f = Read(Fixture("folder.yml"), RoleFolder);
  EXPECT_EQ(pairs(f.Block("meta")), (std::vector<Pair>{{"name", "Users"}, {"seq", "2"}}));
  EXPECT_EQ(pairs(f.Block("headers")), (std::vector<Pair>{{"X-Team", "core"}}));
  EXPECT_EQ(f.Block("auth")->Value("mode"), "basic");
  auto [auth, note] = ReadFolderAuth(&f);
  EXPECT_EQ(auth.Type, "basic");
  EXPECT_EQ(auth.Username, "admin");
  // The collection file has no "meta" block; its defaults read like a folder's.
  File c = Read("info: {name: Shop}\nrequest:\n  headers: [{name: A, value: b}]\n", RoleCollection);
  EXPECT_EQ(c.Block("meta"), nullptr);
  EXPECT_EQ(pairs(c.Block("headers")), (std::vector<Pair>{{"A", "b"}}));
  EXPECT_EQ(c.Block("auth"), nullptr);
}

TEST(YAMLDefaults, FolderWrites) {
  const std::string text = Fixture("folder.yml");
  File f = Read(text, RoleFolder);
  auto [auth, note] = ReadFolderAuth(&f);
  // Saving the auth just as read has to reproduce the text exactly.
  EXPECT_EQ(SaveAuth(&f, "Users", auth), text);
  auth.Password = "s";
  // The new password changes the request entry, so all of it is encoded again; the header's
  // comment survives because it is held by the nodes.
  EXPECT_EQ(SaveAuth(&f, "Users", auth),
            "info:\n  name: Users\n  type: folder\n  seq: 2\n\n"
            "request:\n  headers:\n    - name: X-Team\n      value: core # the team header\n"
            "  auth:\n    type: basic\n    username: admin\n    password: s\n");
  // A folder set to no auth gets "type: none".
  Auth none;
  none.Type = "none";
  EXPECT_EQ(SaveAuth(&f, "Users", none),
            "info:\n  name: Users\n  type: folder\n  seq: 2\n\n"
            "request:\n  headers:\n    - name: X-Team\n      value: core # the team header\n"
            "  auth:\n    type: none\n");
}

TEST(YAMLDefaults, NewAndEmptyFolders) {
  Auth inherit;
  inherit.Type = "inherit";
  EXPECT_EQ(SaveAuth(nullptr, "New", inherit), "info:\n  name: New\n  type: folder\n");
  // The flow style in the result shows that info was copied as read, while the request mapping,
  // left empty, is dropped.
  File empty = Read("info: {name: A, type: folder}\nrequest: {}\n", RoleFolder);
  EXPECT_EQ(SaveAuth(&empty, "A", inherit), "info: {name: A, type: folder}\n");
  // An "info" that lacks the type gains it; the rest stays.
  File old = Read("info:\n  name: A\n  seq: 1\ndocs: x\n", RoleFolder);
  // "type" goes before "seq" by rank, and "docs" gets a blank line because the entry above it was
  // encoded.
  EXPECT_EQ(
      SaveAuth(&old, "A", inherit),
      "info:\n  name: A\n  type: folder\n  seq: 1\n\ndocs: x\n");  // a blank line by a section
}

TEST(YAMLDefaults, CollectionWrites) {
  const std::string text = Fixture("opencollection.yml");
  File c = Read(text, RoleCollection);
  EXPECT_EQ(LayoutYAML.Format(c, RoleCollection).value_or(""), text);
  Auth bearer;
  bearer.Type = "bearer";
  bearer.Token = "t";
  auto out = LayoutYAML.Format(WriteFolderAuth(&c, "", bearer), RoleCollection);
  ASSERT_TRUE(out);
  // "request" is inserted before "bundled", the first key present that ranks later.
  EXPECT_EQ(*out,
            "opencollection: \"1.0.0\"\ninfo:\n  name: Shop API\n\n"
            "request:\n  auth:\n    type: bearer\n    token: t\n"
            "bundled: false\nextensions:\n  bruno:\n    ignore:\n      - node_modules\n"
            "      - .git\n    scripts:\n      flow: sequential\n");
}

}  // namespace
}  // namespace vl::bru
