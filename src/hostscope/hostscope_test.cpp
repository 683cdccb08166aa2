/*
 * Pins down the path rules and the scope list, partly on plain text and partly on a real disk. The
 * Resolve, RelOf, file-system type and Windows tests need no files. The ThroughLink fixture builds
 * folders and a link in temporary directories, and the scope list tests run against temporary
 * folders and the machine's own mount table.
 */
#include "hostscope/hostscope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::hostscope {
namespace {

using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using vl::testing::WorkDir;

// An empty reason marks a case that must succeed, where out is compared; otherwise the refusal's
// Rel and Reason are. Rel is the trimmed input, so " ../x/ " is reported as ../x.
TEST(Resolve, Table) {
  Scope s{"panel", "P", "/srv/panel", "panel", false, 0};
  struct Case {
    std::string in, out, rel, reason;
  };
  std::vector<Case> cases = {
      {"", "/srv/panel", "", ""},
      {".", "/srv/panel", "", ""},
      {"/", "/srv/panel", "", ""},
      {"  a/b  ", "/srv/panel/a/b", "", ""},
      {"/a/b/", "/srv/panel/a/b", "", ""},
      {"//a//b", "/srv/panel/a/b", "", ""},
      {"a/./b", "/srv/panel/a/b", "", ""},
      {"a\\b", "/srv/panel/a\\b", "", ""},  // a backslash is a name character here
      {"a/../b", "", "a/../b", "must not climb above the scope"},
      {" ../x/ ", "", "../x", "must not climb above the scope"},
      {"..", "", "..", "must not climb above the scope"},
  };
  for (const Case& c : cases) {
    auto r = Resolve(c.in, s);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Rel, c.rel) << c.in;
      EXPECT_EQ(r.error().Reason, c.reason) << c.in;
    }
  }
  // A scope at / already ends in a slash, so joining must not double it: etc gives /etc.
  Scope root{"volume-root", "Volume /", "/", "volume", true, 0};
  EXPECT_EQ(Resolve("etc", root).value_or(""), "/etc");
  EXPECT_EQ(Resolve("..", root).error().Text(), "path .. must not climb above the scope");
}

TEST(RelOf, Table) {
  Scope s{"home", "H", "/home/me", "user", false, 0};
  EXPECT_EQ(RelOf("/home/me", s), "");
  EXPECT_EQ(RelOf("/home/me/a/b", s), "a/b");
  EXPECT_EQ(RelOf("/home/me/a/../c", s), "c");
  EXPECT_EQ(RelOf("/home/other", s), "../other");
  EXPECT_EQ(RelOf("/home/Me/x", s), "../Me/x");  // exact, case-sensitive
  // A relative path has no form under an absolute root, and RelOf turns that into an empty string.
  EXPECT_EQ(RelOf("relative", s), "");
}

// The members are initialised in the order they are declared, so dir has to stand before s, which
// takes its path.
class ThroughLinkTest : public ::testing::Test {
 protected:
  TempDir dir{"vl-scope"};
  TempDir outside{"vl-scope-out"};
  Scope s{"panel", "P", dir.path(), "panel", false, 0};
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(dir.File("a/b")).has_value());
    ASSERT_TRUE(MkdirAll(outside.File("t")).has_value());
    // The link sits inside the scope and leads to a real folder outside it, so following it would
    // succeed on disk and only the walk can refuse it.
    ASSERT_EQ(::symlink(outside.File("t").c_str(), dir.File("a/link").c_str()), 0);
    ASSERT_TRUE(WriteFile(dir.File("a/file"), "x").has_value());
  }
};

TEST_F(ThroughLinkTest, Table) {
  EXPECT_FALSE(ThroughLink(dir.File("x"), s).has_value());         // parent is the root
  EXPECT_FALSE(ThroughLink(dir.File("a/b/c"), s).has_value());     // plain folders
  // Only the parents are walked, so a path that ends at the link passes, while one that goes on
  // below it is refused further down.
  EXPECT_FALSE(ThroughLink(dir.File("a/link"), s).has_value());    // the last element is left
  EXPECT_FALSE(ThroughLink(dir.File("gone/x/y"), s).has_value());  // unreadable ends the walk
  auto e = ThroughLink(dir.File("a/link/x"), s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Rel, "a/link/x");
  EXPECT_EQ(e->Reason,
            "passes through a/link, which is a link or not a folder, and its target has not "
            "been checked");
  // A plain file in the middle is refused like a link. The first 23 characters are exactly the
  // text up to and including the space after the comma.
  EXPECT_EQ(ThroughLink(dir.File("a/file/x"), s)->Reason.substr(0, 23), "passes through a/file, ");
  auto out = ThroughLink(outside.File("t/x"), s);
  ASSERT_TRUE(out.has_value());
  // A path outside the scope is reported as it was given, in absolute form.
  EXPECT_EQ(out->Rel, outside.File("t/x"));
  EXPECT_EQ(out->Reason, "is not inside the scope");
}

// The working folder and HOME are set before the list is built, because Scopes reads both at the
// time of the call.
TEST(Scopes, PanelHomeAndVolumes) {
  WorkDir wd("vl-scopes");
  TempDir home("vl-home");
  ScopedEnv h("HOME", home.path());
  std::vector<Scope> list = Scopes();
  // Stops the test here on a short list, since the next lines index the first two entries.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].id, "panel");
  EXPECT_EQ(list[0].label, "Velmora directory");
  EXPECT_EQ(list[0].path, wd.path());
  EXPECT_FALSE(list[0].adminOnly);
  EXPECT_EQ(list[1].id, "home");
  EXPECT_EQ(list[1].path, home.path());
  // Stays false when no volume-root entry turns up, so the test needs a machine whose / is on a
  // file system that localFileSystem accepts.
  bool root = false;
  for (const Scope& s : list) {
    EXPECT_NE(s.id, "volume-proc");
    if (s.group == "volume") {
      EXPECT_TRUE(s.adminOnly) << s.id;
    }
    if (s.id == "volume-root") root = s.path == "/" && s.label == "Volume /";
  }
  EXPECT_TRUE(root);
  EXPECT_EQ(Lookup("panel")->path, wd.path());
  EXPECT_FALSE(Lookup("PANEL").has_value());
}

// Of the four candidates, the missing folder and the empty path fall out, and the panel entry
// cleans to the volume's own path. The volume stays although panel ranks higher, because
// duplicates are dropped before the sort.
TEST(Scopes, BuildDropsMissingAndDuplicatesAndSortsByGroup) {
  TempDir d("vl-build");
  std::vector<Scope> got = buildScopes({
      {"volume-x", "Volume x", d.path(), "volume", true, 0},
      {"home", "H", d.path() + "/missing", "user", false, 0},
      {"panel", "P", d.path() + "/.", "panel", false, 0},  // same folder as the volume
      {"home2", "H2", "", "user", false, 0},
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "volume-x");  // the first one stays
  EXPECT_EQ(got[0].path, d.path());
  EXPECT_GT(got[0].freeBytes, 0);
}

TEST(Scopes, LocalFileSystems) {
  for (const char* fs : {"ext4", "xfs", "btrfs", "overlay", "vfat"})
    EXPECT_TRUE(localFileSystem(fs));
  // fuse.sshfs is refused by its prefix and the empty type by its own check; the others are list
  // entries.
  for (const char* fs : {"proc", "sysfs", "tmpfs", "cgroup2", "fuse.sshfs", "nfs4", ""}) {
    EXPECT_FALSE(localFileSystem(fs)) << fs;
  }
}

TEST(WindowsForms, DrivesAsText) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which a plain literal turned into a string would be cut at.
  // The two closing zeros leave only empty pieces, which are dropped.
  EXPECT_EQ(splitNulList("C:\\\0D:\\\0\0"s), (std::vector<std::string>{"C:\\", "D:\\"}));
  EXPECT_TRUE(splitNulList(""s).empty());
  Scope d = windowsDriveScope("D:\\", "");
  EXPECT_EQ(d.id, "volume-d");
  EXPECT_EQ(d.label, "Drive D:");
  EXPECT_EQ(d.path, "D:\\");
  EXPECT_TRUE(d.adminOnly);
  EXPECT_EQ(windowsDriveScope("C:\\", "Data").label, "Drive C: (Data)");
}

}  // namespace
}  // namespace vl::hostscope
