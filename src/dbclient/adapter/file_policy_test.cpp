#include "dbclient/adapter/file_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::adapter {
namespace {

TEST(FilePolicy, AllowedRootsJudgeTheResolvedPath) {
  testing::TempDir dir("vl-policy");
  ASSERT_TRUE(MkdirAll(dir.File("data/sub")));
  ASSERT_TRUE(MkdirAll(dir.File("data2")));
  ASSERT_TRUE(WriteFile(dir.File("data2/x.db"), ""));
  ASSERT_EQ(::symlink(dir.File("data2").c_str(), dir.File("data/out").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("data/sub").c_str(), dir.File("data/in").c_str()), 0);
  // The roots themselves may be reached through links.
  ASSERT_EQ(::symlink(dir.File("data").c_str(), dir.File("rootlink").c_str()), 0);
  const FilePolicy policy = AllowedRootsPolicy({dir.File("rootlink"), dir.File("missing")});
  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {dir.File("data/a.db"), true},
           {dir.File("data/sub/a.db"), true},
           {dir.File("data/in/a.db"), true},
           {dir.File("data/sub/../a.db"), true},
           {dir.File("data"), true},
           {dir.File("data2/x.db"), false},  // a sibling that shares the root's prefix
           {dir.File("data/out/x.db"), false},
           {dir.File("data/../data2/x.db"), false},
           {dir.File("missing/a.db"), false},
           {dir.File("data/nodir/a.db"), false},
           {dir.File("data/.."), false},
           {"/", false},
           {"", false},
       }) {
    auto r = CheckDatabaseFile(c.path, policy);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path << ": " << (r ? *r : r.error().message());
  }
  auto r = CheckDatabaseFile(dir.File("data/in/a.db"), policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ResolveDatabasePath(dir.File("data/sub/a.db")).value());
  // Without a policy no file opens.
  EXPECT_FALSE(CheckDatabaseFile(dir.File("data/a.db"), FilePolicy()));
}

}  // namespace
}  // namespace vl::dbclient::adapter
