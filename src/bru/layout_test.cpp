/*
 * Tests layout detection, file naming, routing between the two formats and the contents of
 * markers. Detection runs against real temporary directories, since it depends on what the file
 * system reports; the rest works on strings and fixtures. Several tests run both layouts side by
 * side, because callers use them through the same methods and differences such as trimming or
 * error texts show only there.
 */
#include "bru/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

namespace fs = std::filesystem;

// A directory that lives as long as the object, so a test that stops early still cleans up.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place to get a unique name, so it needs a writable string, and
    // the result is then copied into path_.
    std::string tmpl = (fs::temp_directory_path() / "vl-layout-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The content is neither JSON nor a YAML mapping, which shows that detection goes by the file's
  // presence and does not read it.
  void Touch(const std::string& name) const { std::ofstream(path_ + "/" + name) << "x"; }

 private:
  std::string path_;
};

TEST(Layout, Names) {
  EXPECT_EQ(LayoutBru.ID(), "bru");
  EXPECT_EQ(LayoutYAML.ID(), "yml");
  EXPECT_EQ(LayoutBru.Marker(), "bruno.json");
  EXPECT_EQ(LayoutYAML.RootFile(), "opencollection.yml");
  EXPECT_EQ(LayoutBru.RootFile(), "collection.bru");
  EXPECT_EQ(LayoutYAML.FolderFile(), "folder.yml");
}

TEST(Layout, Markers) {
  {
    // The directory starts empty and gains markers one at a time, so each step shows the effect of
    // a single file.
    TempDir d;
    EXPECT_FALSE(MarkerIn(d.path()).Found);
    // Without a marker the layout is still `.bru`; only the Found flag above says that it is a
    // fallback.
    EXPECT_EQ(DetectLayout(d.path()), LayoutBru);
    d.Touch("bruno.json");
    EXPECT_TRUE(MarkerIn(d.path()).Found);
    EXPECT_EQ(DetectLayout(d.path()), LayoutBru);
    d.Touch("opencollection.yml");  // both markers: YAML
    EXPECT_EQ(DetectLayout(d.path()), LayoutYAML);
  }
  {
    TempDir d;
    // Directories bearing the marker names must not be taken for markers.
    fs::create_directory(d.path() + "/bruno.json");
    fs::create_directory(d.path() + "/opencollection.yml");
    EXPECT_FALSE(MarkerIn(d.path()).Found);
  }
  {
    TempDir d;  // a link to a marker elsewhere counts
    TempDir other;
    other.Touch("opencollection.yml");
    // The directory named other is destroyed first and leaves this link dangling. That does no
    // harm, as remove_all deletes the link itself and does not follow it.
    fs::create_symlink(other.path() + "/opencollection.yml", d.path() + "/opencollection.yml");
    EXPECT_EQ(MarkerIn(d.path()).Layout, LayoutYAML);
  }
  // A directory that does not exist is handled like one without a marker.
  EXPECT_FALSE(MarkerIn("/nonexistent/velmora-layout").Found);
}

TEST(Layout, ByID) {
  for (std::string_view id : {"yml", "yaml", "  YAML ", "Yml"})
    EXPECT_EQ(LayoutByID(id), LayoutYAML);
  // "yamlx" shows that the whole word must match. Unknown and empty ids fall back to `.bru` and
  // are not reported.
  for (std::string_view id : {"bru", "", "json", "yamlx"}) EXPECT_EQ(LayoutByID(id), LayoutBru);
}

// The cases show which names are special at any depth and which only at the root:
// "users/folder.yml" is never a request, while "users/opencollection.yml" and
// "users/environments/dev.yml" are.
TEST(Layout, IsRequestFile) {
  struct Case {
    Layout layout;
    std::string_view path;
    bool request;
  };
  for (Case c : {
           Case{LayoutBru, "api/users/get-user.bru", true},
           Case{LayoutBru, "folder.bru", false},
           Case{LayoutBru, "api/Folder.bru", false},
           Case{LayoutBru, "collection.bru", false},
           Case{LayoutBru, "api/collection.bru", true},
           Case{LayoutBru, "environments/dev.bru", false},
           Case{LayoutBru, "Environments\\dev.bru", false},
           Case{LayoutBru, "docs/readme.md", false},
           Case{LayoutBru, "get.yml", false},
           Case{LayoutBru, "a.bru", true},
           Case{LayoutYAML, "opencollection.yml", false},
           Case{LayoutYAML, "OpenCollection.yml", false},
           Case{LayoutYAML, "users/folder.yml", false},
           Case{LayoutYAML, "users\\FOLDER.YML", false},
           Case{LayoutYAML, "users/get.yml", true},
           Case{LayoutYAML, "users\\get.yml", true},
           Case{LayoutYAML, "users/opencollection.yml", true},
           Case{LayoutYAML, "environments/dev.yml", false},
           Case{LayoutYAML, "users/environments/dev.yml", true},
           Case{LayoutYAML, "get.bru", false},
           Case{LayoutYAML, "get.yaml", false},
       }) {
    // The path labels the trace, since all cases share one expectation.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.layout.IsRequestFile(c.path), c.request);
  }
}

TEST(Layout, ParseAndFormatRoute) {
  const std::string bru = testing::Fixture("request.bru");
  auto b = LayoutBru.Parse(RoleRequest, bru);
  ASSERT_TRUE(b);
  // The `.bru` parser leaves yml unset. Format relies on this to tell where a file came from.
  EXPECT_FALSE(b->yml);
  EXPECT_FALSE(b->Blocks.empty());
  // Parsing and formatting with no edit between must return the fixture byte for byte.
  EXPECT_EQ(LayoutBru.Format(*b, RoleRequest).value_or(""), bru);

  const std::string yml = testing::Fixture("request.yml");
  auto y = LayoutYAML.Parse(RoleRequest, yml);
  ASSERT_TRUE(y);
  ASSERT_TRUE(y->yml);
  // A file carrying a YAML document is written as YAML whatever layout is asked.
  EXPECT_EQ(LayoutBru.Format(*y, RoleRequest).value_or(""), yml);

  // Errors pass through unchanged.
  auto bad = LayoutYAML.Parse(RoleRequest, "- a\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "not an OpenCollection file: its top level is not a set of keys");
  // Compared with the parser's own message, so the test does not depend on its wording.
  auto badBru = LayoutBru.Parse(RoleRequest, "x\n");
  ASSERT_FALSE(badBru);
  EXPECT_EQ(badBru.error().message(), bru::Parse("x\n").error().message());
}

TEST(Layout, NameEnvironment) {
  auto b = LayoutBru.Parse(RoleEnvironment, testing::Fixture("environment.bru"));
  ASSERT_TRUE(b);
  // A copy is taken because NameEnvironment edits the file in place.
  File before = *b;
  LayoutBru.NameEnvironment(*b, "staging");
  // The `.bru` layout does not keep the environment's name inside the file, so the call must leave
  // the text as it was.
  EXPECT_EQ(Format(*b), Format(before));

  // An empty file has no meta block yet, so the call has to create one.
  File y;
  LayoutYAML.NameEnvironment(y, "Staging");
  ASSERT_NE(y.Block("meta"), nullptr);
  EXPECT_EQ(y.Block("meta")->Value("name"), "Staging");
  const Block* meta = y.Block("meta");
  LayoutYAML.NameEnvironment(y, "Staging");  // the same name keeps the block
  // This compares the block's address, not its text.
  EXPECT_EQ(y.Block("meta"), meta);
}

TEST(Layout, Config) {
  // The blanks around the name go, but those in " a " stay: the JSON side trims only the name.
  auto c = LayoutBru.Config(R"({"name": "  Shop  ", "ignore": [" a ", "b"], "version": "1"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "Shop");
  EXPECT_EQ(c->Ignore, (std::vector<std::string>{" a ", "b"}));
  // A marker that is not valid JSON is an error, unlike "{}" below, which is valid and merely
  // empty.
  EXPECT_FALSE(LayoutBru.Config("{"));
  auto empty = LayoutBru.Config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_TRUE(empty->Ignore.empty());

  auto y = LayoutYAML.Config(testing::Fixture("opencollection.yml"));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Name, "Shop API");
  EXPECT_EQ(y->Ignore, (std::vector<std::string>{"node_modules", ".git"}));

  auto odd = LayoutYAML.Config(
      "info:\n  name: ~\nextensions:\n  bruno:\n    ignore:\n      - ''\n      - null\n"
      "      - {a: b}\n      - &x ' dist '\n      - *x\n");
  ASSERT_TRUE(odd);
  // The null name reads as empty text, not as "~" or "null".
  EXPECT_EQ(odd->Name, "");
  // The alias *x is followed to ' dist ', so the entry appears twice. Duplicates are kept, and the
  // empty, null and mapping entries are gone.
  EXPECT_EQ(odd->Ignore, (std::vector<std::string>{"dist", "dist"}));

  // An empty YAML text counts as a marker with no settings, while the list in the next case is
  // refused because its top level is not a mapping.
  auto none = LayoutYAML.Config("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Ignore.empty());
  auto bad = LayoutYAML.Config("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "not an OpenCollection file: its top level is not a set of keys");
  bad = LayoutYAML.Config("a: 'x\n");
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest of the message carries the detail of the
  // particular syntax error.
  EXPECT_TRUE(bad.error().message().starts_with("not valid YAML: ")) << bad.error().message();
}

TEST(Layout, ScriptFlow) {
  struct Case {
    Layout layout;
    std::string_view marker;
    std::string_view flow;
  };
  // Only the word itself, in any case and with blanks around it, gives "sequential". The other
  // cases take the different ways to miss it: another word, no key, the wrong type at "scripts", a
  // null value and text that does not parse.
  for (Case c : {
           Case{LayoutBru, R"({"scripts": {"flow": "  SeQuential "}})", "sequential"},
           Case{LayoutBru, R"({"scripts": {"flow": "sandwich"}})", "sandwich"},
           Case{LayoutBru, R"({"scripts": {"flow": "other"}})", "sandwich"},
           Case{LayoutBru, R"({"name": "x"})", "sandwich"},
           Case{LayoutBru, R"({"scripts": "sequential"})", "sandwich"},
           Case{LayoutBru, "not json", "sandwich"},
           Case{LayoutYAML, "extensions:\n  bruno:\n    scripts:\n      flow: Sequential\n",
                "sequential"},
           Case{LayoutYAML, "extensions:\n  bruno:\n    scripts:\n      flow: ~\n", "sandwich"},
           Case{LayoutYAML, "- x\n", "sandwich"},
       }) {
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(c.layout.ScriptFlow(c.marker), c.flow);
  }
  EXPECT_EQ(LayoutYAML.ScriptFlow(testing::Fixture("opencollection.yml")), "sequential");
}

TEST(Layout, NewMarker) {
  EXPECT_EQ(LayoutBru.NewMarker("Shop <API> & co"),
            "{\n"
            "  \"ignore\": [\n"
            "    \"node_modules\",\n"
            "    \".git\"\n"
            "  ],\n"
            "  \"name\": \"Shop \\u003cAPI\\u003e \\u0026 co\",\n"
            "  \"type\": \"collection\",\n"
            "  \"version\": \"1\"\n"
            "}\n");
  // The expected text fixes the order of the keys and shows "false" without quotes, as a boolean
  // and not a string.
  EXPECT_EQ(LayoutYAML.NewMarker("Shop API"),
            "opencollection: 1.0.0\n"
            "\n"
            "info:\n"
            "  name: Shop API\n"
            "bundled: false\n"
            "extensions:\n"
            "  bruno:\n"
            "    ignore:\n"
            "      - node_modules\n"
            "      - .git\n");
  // The name reads back, whatever it holds.
  for (std::string_view name : {"true", "a: b", "it's \"x\"", "123", "#1"}) {
    SCOPED_TRACE(name);
    // Written without quotes, "true" and "123" would be a boolean and a number, "a: b" a mapping
    // and "#1" a comment. Reading the name back through Config proves each was written as text.
    auto c = LayoutYAML.Config(LayoutYAML.NewMarker(name));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name, name);
    EXPECT_EQ(c->Ignore, (std::vector<std::string>{"node_modules", ".git"}));
  }
}

}  // namespace
}  // namespace vl::bru
