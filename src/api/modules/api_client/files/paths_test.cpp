// Path and name rules, state moves and the link-safe file access of file collections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/modules/api_client/files/internal.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::modules::api_client::files {
namespace {

// An empty result is a success and stands for the collection root, so "" and blanks pass while "/"
// is refused rather than cleaned down to it.
TEST(ApiFileRel, RefusalsAndCleaning) {
  struct Case {
    std::string in;
    std::string want;  // "!" for the refusal
  };
  std::vector<Case> cases = {
      {"api/../secrets", "!"},
      {"/etc", "!"},
      {"/", "!"},
      {"C:/x", "!"},
      {"a//b", "!"},
      {"a/./b", "!"},
      {std::string("a/b\0c", 5), "!"},
      {"x:stream", "!"},
      {"  api\\tests\\ ", "api/tests"},
      {"", ""},
      {"   ", ""},
      {"api/", "api"},
      {"a b/c.bru", "a b/c.bru"},
  };
  for (const auto& c : cases) {
    auto got = apiFileRel(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "that path is outside the collection");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Unlike apiFileRel, this repairs a name and never refuses one here. Windows device names get a
// trailing dash, after the extension if there is one; com10 is no device name and stays.
TEST(ApiFileName, SafeNames) {
  std::string two(150, ' ');
  two.clear();
  // 75 letters of two bytes make 150 bytes. The expected first 100 bytes are 50 whole letters, so
  // the limit counts bytes, not characters.
  for (int i = 0; i < 75; i++) two += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CON", "CON-"},           {"lpt1.json", "lpt1.json-"},
      {"com10", "com10"},        {"  .hidden.  ", "hidden"},
      {"a<b>c", "a-b-c"},        {"...", "untitled"},
      {"", "untitled"},          {"a/b\\c:d|e?f*g\"h\x01i", "a-b-c-d-e-f-g-h-i"},
      {two, two.substr(0, 100)},
  };
  for (const auto& c : cases) EXPECT_EQ(apiFileName(c.in), c.want) << c.in;
}

// The folder itself gives "." and a path outside gives "". "/a/bc" begins with the text "/a/b" but
// is no child of it, so a bare prefix comparison would be wrong.
TEST(RelOf, Forms) {
  EXPECT_EQ(relOf("/a/b", "/a/b"), ".");
  EXPECT_EQ(relOf("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relOf("/a/b", "/a/bc"), "");
}

class Coll : public ::testing::Test {
 protected:
  vl::testing::TempDir tmp_{"vl-apifiles"};
  // Built from tmp_.path(), so it must stay declared below tmp_: members are initialised in
  // declaration order.
  CollRoot root_{tmp_.path(), "coll", tmp_.path() + "/coll"};
  void SetUp() override { ASSERT_TRUE(MkdirAll(root_.abs)); }
  // A failed ASSERT here returns from Put only; the calling test is marked failed but runs on.
  void Put(const std::string& rel, const std::string& data = "x") {
    ASSERT_TRUE(MkdirAll(DirName(root_.abs + "/" + rel)));
    ASSERT_TRUE(WriteFile(root_.abs + "/" + rel, data));
  }
};

// Counting starts at 2 and takes the first free number: with the plain name and " 2" taken, the
// answer is " 3".
TEST_F(Coll, FreeNamesCountUp) {
  Put("Get users.bru");
  auto a = apiFileFree(root_, "", "Get users", ".bru");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "Get users 2.bru");
  Put("Get users 2.bru");
  EXPECT_EQ(*apiFileFree(root_, "", "Get users", ".bru"), "Get users 3.bru");
  EXPECT_EQ(*apiFileFree(root_, "", "Other", ".bru"), "Other.bru");
}

TEST_F(Coll, FreeNamesStopWhenACandidateCannotBeExamined) {
  // A name the file system refuses fails every candidate the same way; the search ends.
  auto got = apiFileFree(root_, "", std::string(300, 'a'), ".bru");
  // 300 letters exceed the 255 bytes Linux file systems commonly allow for one name. Treating that
  // error as "taken" would make the search count on without end.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("too long"), std::string::npos) << got.error().message();
}

TEST_F(Coll, LinksOnTheWayAreRefused) {
  ASSERT_TRUE(MkdirAll(tmp_.path() + "/outside"));
  // The link's target lies beside the collection but inside tmp_, so a write that followed it
  // would show up there.
  ASSERT_EQ(::symlink((tmp_.path() + "/outside").c_str(), (root_.abs + "/api").c_str()), 0);
  auto joined = apiFileJoin(root_.abs, "api/x.bru");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "api is a symbolic link, which the panel does not follow");
  // Past the check, the descriptor walk refuses the link as well: nothing lands outside.
  auto wrote = writeApiFile(root_, "api/x.bru", "get {\n}\n");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "api is a symbolic link, which the panel does not follow");
  EXPECT_FALSE(FileExists(tmp_.path() + "/outside/x.bru"));
  EXPECT_FALSE(readApiFile(root_, "api/x.bru"));
  EXPECT_FALSE(mkdirApiFile(root_, "api/sub", true));
  EXPECT_FALSE(renameApiFile(root_, "api", "api2/x"));
}

TEST_F(Coll, ReadRefusesWhatIsNoPlainFile) {
  Put("big.bru", std::string(3'000'000, 'a'));
  ASSERT_TRUE(MkdirAll(root_.abs + "/dir.bru"));
  ASSERT_EQ(::symlink("big.bru", (root_.abs + "/l.bru").c_str()), 0);
  EXPECT_EQ(readApiFile(root_, "big.bru").error().message(),
            "big.bru is 3000000 bytes, too big to be a request file");
  EXPECT_EQ(readApiFile(root_, "dir.bru").error().message(), "dir.bru is not a plain file");
  // The link points at the oversized file, yet the message is not about size: the link itself is
  // judged, not its target.
  EXPECT_EQ(readApiFile(root_, "l.bru").error().message(), "l.bru is not a plain file");
  auto missing = readApiFile(root_, "none.bru");
  ASSERT_FALSE(missing);
  // A missing file stays distinguishable from a refused one, which lets a caller answer "gone"
  // instead of "not allowed".
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_F(Coll, AtomicWriteKeepsTheModeAndLeavesNoTemporary) {
  Put("a.bru", "old");
  // 0600 differs from the 0644 a new file gets, so a replacement that forgot to carry the mode
  // over would fail below.
  ASSERT_EQ(::chmod((root_.abs + "/a.bru").c_str(), 0600), 0);
  ASSERT_TRUE(writeApiFile(root_, "a.bru", "new"));
  ASSERT_TRUE(writeApiFile(root_, "b.bru", "fresh"));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((root_.abs + "/a.bru").c_str(), &a), 0);
  ASSERT_EQ(::stat((root_.abs + "/b.bru").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 0777, 0600u);
  EXPECT_EQ(b.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(root_.abs + "/a.bru"), "new");
  for (const auto& e : std::filesystem::directory_iterator(root_.abs))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vl-save-")) << e.path();
  // The tag is 16 characters and depends on the content alone; no path or time goes in.
  EXPECT_EQ(apiFileETag("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace vl::modules::api_client::files
