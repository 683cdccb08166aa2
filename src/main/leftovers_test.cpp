#include "main/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

TEST(WriteLeftovers, OnlyThePanelsOwnTemporaryNamesMatch) {
  struct Case {
    std::string name;
    bool leftover;
  } cases[] = {
      // The document store: ".", the document, ".tmp" and 12 hex digits.
      {".environments.json.tmp0123456789ab", true},
      {".services.json.tmpffffffffffff", true},
      {".environments.json.tmp0123456789a", false},    // 11 digits
      {".environments.json.tmp0123456789abc", false},  // 13 digits: a document named so
      {".environments.json.tmp0123456789AB", false},
      {".tmp0123456789ab", false},
      {"environments.json.tmp0123456789ab", false},
      // The vault document and every other WriteFileAtomic target: ".tmp-" and 12 hex digits.
      {"credentials.json.tmp-0123456789ab", true},
      {"credentials.json.tmp-0123456789a", false},
      {"credentials.json.tmp-0123456789xy", false},
      // The vault key file.
      {"cred.key.tmp0123456789ab", true},
      {"cred.key.tmp0123456789", false},
      {"other.key.tmp0123456789ab", false},
      // The account files' fixed names.
      {"users.json.tmp", true},
      {"sessions.json.tmp", true},
      {"tokens.json.tmp", true},
      {"mobile_devices.json.tmp", true},
      {"notes.json.tmp", false},
      // Documents and files of other programs.
      {"environments.json", false},
      {"credentials.json", false},
      {"backup.tmp", false},
      {".swp.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWriteLeftover(c.name), c.leftover) << c.name;
}

TEST(WriteLeftovers, RemovesOnlyOlderRegularFilesOfThoseNames) {
  vl::testing::TempDir dir("vl-leftovers");
  auto file = [&](const std::string& name) { return dir.path() + "/" + name; };
  for (std::string name :
       {".environments.json.tmp0123456789ab", "credentials.json.tmp-0123456789ab", "users.json.tmp",
        "environments.json", "notes.tmp"}) {
    ASSERT_TRUE(WriteFile(file(name), "x"));
  }
  ASSERT_TRUE(MkdirAll(file(".services.json.tmp0123456789ab")));
  ASSERT_EQ(::symlink(file("environments.json").c_str(), file("tokens.json.tmp").c_str()), 0);

  // Written after the start: a write under way elsewhere, left alone.
  Time before_writes = Now() - 1h;
  EXPECT_EQ(removeWriteLeftovers(dir.path(), before_writes), 0);
  EXPECT_TRUE(FileExists(file("users.json.tmp")));

  EXPECT_EQ(removeWriteLeftovers(dir.path(), Now() + 1s), 3);
  EXPECT_FALSE(PathExists(file(".environments.json.tmp0123456789ab")));
  EXPECT_FALSE(PathExists(file("credentials.json.tmp-0123456789ab")));
  EXPECT_FALSE(PathExists(file("users.json.tmp")));
  EXPECT_TRUE(FileExists(file("environments.json")));
  EXPECT_TRUE(FileExists(file("notes.tmp")));
  EXPECT_TRUE(DirExists(file(".services.json.tmp0123456789ab")));
  struct stat st {};
  EXPECT_EQ(::lstat(file("tokens.json.tmp").c_str(), &st), 0);

  EXPECT_EQ(removeWriteLeftovers(file("missing"), Now()), 0);
}

}  // namespace
}  // namespace vl::main
