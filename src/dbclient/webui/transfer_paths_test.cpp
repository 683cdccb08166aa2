/*
 * Checks the path functions against a real folder tree that has a sibling folder with a similar
 * name, a folder beside it and a link that leads out. The table of names asks for the exact path
 * or the exact error and status. Another test changes the tree between the approval of a path and
 * its opening, to show that the open functions notice. SetUp builds the tree anew for each
 * TransferPaths test, so such changes do not carry over.
 */
#include "dbclient/webui/transfer_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::webui {
namespace {

namespace fs = std::filesystem;

class TransferPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. It is resolved first, as the
    // expected paths below would otherwise differ from the resolved ones.
    root_ = *resolveDir(tmp_.path());
    dumps_ = root_ + "/dumps";
    fs::create_directories(dumps_ + "/sub");
    fs::create_directories(root_ + "/dumps2");
    fs::create_directories(root_ + "/elsewhere");
    ASSERT_TRUE(WriteFile(dumps_ + "/a.sql", "x"));
    ASSERT_TRUE(WriteFile(root_ + "/elsewhere/secret.sql", "s"));
    // A name inside dumps whose target lies outside, so that following the link is what reveals
    // it.
    fs::create_symlink(root_ + "/elsewhere/secret.sql", dumps_ + "/link.sql");
  }
  testing::TempDir tmp_{"vl-tpaths"};
  std::string root_, dumps_;
};

TEST_F(TransferPaths, Within) {
  EXPECT_TRUE(within("/data/dumps", "/data/dumps"));
  EXPECT_TRUE(within("/data/dumps", "/data/dumps/x.sql"));
  EXPECT_TRUE(within("/data/dumps/", "/data/dumps/x.sql"));
  EXPECT_FALSE(within("/data/dumps", "/data/DUMPS"));
  EXPECT_FALSE(within("/data/dumps", "/data/dumps2"));
  EXPECT_FALSE(within("/data/dumps", "/data/dumps2/x.sql"));
}

TEST_F(TransferPaths, Resolve) {
  struct Case {
    std::string name;
    bool mustExist;
    std::string want;  // a path, or "error:" and the message
    int status = 0;
  };
  std::string outside = ErrOutsideTransferDir().message();
  std::vector<Case> cases = {
      {"a.sql", true, dumps_ + "/a.sql"},
      {"new.sql", false, dumps_ + "/new.sql"},
      {"sub/../new.sql", false, dumps_ + "/new.sql"},
      {".", false, dumps_},
      {"../dumps2/x.sql", false, "error:" + outside, 403},
      {root_ + "/elsewhere/x.sql", false, "error:" + outside, 403},
      {"link.sql", true, "error:" + outside, 403},
      {"missing/x.sql", false, "error:no such directory: " + dumps_ + "/missing", 400},
      {"nope.sql", true, "error:no such file: nope.sql", 400},
      {"/", false, "error:that path does not name a file", 400},
      {" ", false, "error:no file name was given", 400},
      {std::string("a\0b", 3), false, "error:that file name contains an invalid character", 400},
  };
  for (const auto& c : cases) {
    auto r = resolveTransferPath(dumps_, c.name, c.mustExist);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(r) << c.name << " gave " << *r;
      // substr(6) drops the prefix "error:", which is six characters long.
      EXPECT_EQ(r.error().message(), c.want.substr(6)) << c.name;
      EXPECT_EQ(statusForPathError(r.error()), c.status) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // An empty folder means that none is configured, which has a status of its own.
  auto none = resolveTransferPath("", "a.sql", true);
  EXPECT_EQ(statusForPathError(none.error()), 501);
}

TEST_F(TransferPaths, EffectiveFolder) {
  EXPECT_EQ(effectiveTransferDir("", root_), std::make_pair(std::string(), true));
  EXPECT_EQ(effectiveTransferDir(" " + dumps_ + " ", ""), std::make_pair(dumps_, true));
  // With a backup root the folder comes back resolved, so the detour through sub/.. is gone;
  // without one, as above, only the blanks around it are trimmed.
  EXPECT_EQ(effectiveTransferDir(dumps_ + "/sub/..", root_ + "/dumps"),
            std::make_pair(dumps_, true));
  EXPECT_EQ(effectiveTransferDir(root_ + "/elsewhere", dumps_),
            std::make_pair(std::string(), false));
}

TEST_F(TransferPaths, OpenWhatWasApproved) {
  auto path = resolveTransferPath(dumps_, "sub/new.sql", false);
  ASSERT_TRUE(path);
  // The approved folder is swapped for a link out of the transfer folder before the open.
  fs::rename(dumps_ + "/sub", dumps_ + "/sub-old");
  fs::create_directory_symlink(root_ + "/elsewhere", dumps_ + "/sub");
  // The parent is opened with O_NOFOLLOW, so the link now standing at sub makes the open fail
  // before any file is created.
  auto fd = openNewTransferFile(dumps_, *path);
  ASSERT_FALSE(fd);
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/new.sql"));

  auto ok = resolveTransferPath(dumps_, "fresh.sql", false);
  auto made = openNewTransferFile(dumps_, *ok);
  ASSERT_TRUE(made) << made.error().message();
  ::close(*made);
  struct stat st {};
  ASSERT_EQ(::stat(ok->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(openNewTransferFile(dumps_, *ok));  // never over an existing file

  auto read = resolveTransferPath(dumps_, "a.sql", true);
  ASSERT_TRUE(read);
  // The approved file gives way to a link of the same name that leads outside; O_NOFOLLOW refuses
  // it.
  fs::remove(*read);
  fs::create_symlink(root_ + "/elsewhere/secret.sql", *read);
  EXPECT_FALSE(openTransferFileForRead(dumps_, *read));
}

TEST(SafeDumpFilename, Cases) {
  // The colon and the space each become a hyphen, hence two in a row.
  EXPECT_EQ(safeDumpFilename("shop: orders", ".sql"), "shop--orders.sql");
  EXPECT_EQ(safeDumpFilename("---", ".sql"), "dump.sql");
  EXPECT_EQ(safeDumpFilename("  ", ".jsonl"), "dump.jsonl");
  // The last two bytes are one code point and give one hyphen, which is then trimmed from the end.
  EXPECT_EQ(safeDumpFilename("caf\xc3\xa9", ".sql"), "caf.sql");
  EXPECT_EQ(safeDumpFilename(std::string(100, 'a'), ".sql"), std::string(60, 'a') + ".sql");
}

}  // namespace
}  // namespace vl::dbclient::webui
