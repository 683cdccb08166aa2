// Links planted below the import root: the destination, its sub-folders and de-duplication
// never go through one, and a copy reaches its final name only whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/importer.h"
#include "devicesync/paths.h"
#include "devicesync/preview.h"
#include "devicesync/test_fakes.h"

namespace vl::devicesync {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProvider;
using fakes::RegistryGuard;

// Every entry under `dir` (links as themselves), relative, sorted, with file contents.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_regular_file()) {
      out.push_back(rel + " = " + ReadFile(e.path().string()).value_or("?"));
    } else {
      out.push_back(rel + "/");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ImportLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(root() + "/lbl"));
    ASSERT_TRUE(MkdirAll(top_.path() + "/outside"));
    ASSERT_TRUE(WriteFile(top_.path() + "/outside/notes.txt", "notes"));
    ASSERT_EQ(::symlink("../outside", (root() + "/planted").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside", (root() + "/lbl/Download").c_str()), 0);
    phone_ = std::make_shared<FakeProvider>("adb");
    phone_->addDevice("S", "Pixel");
    phone_->addFile("Download/notes.txt", 5);
    phone_->contents["Download/notes.txt"] = "notes";
    guard_ = std::make_unique<RegistryGuard>(std::vector<ProviderPtr>{phone_});
  }
  std::string root() const { return top_.path() + "/imports"; }

  vl::testing::TempDir top_{"vl-import-links"};
  vl::testing::ScopedEnv env_{"VL_DEVICE_IMPORT_DIR", top_.path() + "/imports"};
  std::shared_ptr<FakeProvider> phone_;
  std::unique_ptr<RegistryGuard> guard_;
};

TEST_F(ImportLinksTest, ImportAndPreviewRefuseALinkNamingIt) {
  struct Case {
    std::string label;
    std::string link;  // the path the refusal names
  };
  const Case cases[] = {{"planted", root() + "/planted"}, {"lbl", root() + "/lbl/Download"}};
  auto before = treeOf(top_.path() + "/outside");
  for (const auto& c : cases) {
    for (bool dedupe : {false, true}) {
      ImportRequest req;
      req.DeviceID = "adb:S";
      req.Paths = {"Download"};
      req.Label = c.label;
      req.Deduplicate = dedupe;
      auto rep = Import(Context::Background(), req);
      ASSERT_FALSE(rep) << c.label;
      EXPECT_TRUE(rep.error().Is(ErrLinkBelowRoot())) << rep.error().message();
      EXPECT_EQ(rep.error().message(), linkRefused(c.link).message());
      EXPECT_TRUE(rep.error().message().starts_with(c.link + " is a link")) << c.label;
      auto pre = Preview(Context::Background(), req);
      ASSERT_FALSE(pre) << c.label;
      EXPECT_TRUE(pre.error().Is(ErrLinkBelowRoot())) << pre.error().message();
    }
  }
  EXPECT_TRUE(phone_->copies.empty());
  EXPECT_EQ(treeOf(top_.path() + "/outside"), before);
}

TEST_F(ImportLinksTest, OpenBelowCreatesRealFoldersAndStopsAtLinks) {
  auto rootFolder = openImportRoot(true);
  ASSERT_TRUE(rootFolder) << rootFolder.error().message();
  auto made = openBelow(*rootFolder, "new/a/b", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), root() + "/new/a/b");
  EXPECT_TRUE(DirExists(root() + "/new/a/b"));
  // The handle names the very folder, even after it is renamed.
  ASSERT_EQ(::rename((root() + "/new").c_str(), (root() + "/moved").c_str()), 0);
  ASSERT_TRUE(WriteFile(made->handle() + "/x", "x"));
  EXPECT_TRUE(FileExists(root() + "/moved/a/b/x"));

  auto missing = openBelow(*rootFolder, "absent", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(PathExists(root() + "/absent"));
  for (const char* rel : {"planted", "planted/x", "lbl/Download/deeper"}) {
    auto l = openBelow(*rootFolder, rel, true);
    ASSERT_FALSE(l) << rel;
    EXPECT_TRUE(l.error().Is(ErrLinkBelowRoot())) << rel << ": " << l.error().message();
  }
  EXPECT_FALSE(PathExists(top_.path() + "/outside/x"));
  EXPECT_FALSE(PathExists(top_.path() + "/outside/deeper"));
  EXPECT_FALSE(openBelow(*rootFolder, "../outside", true));
}

TEST_F(ImportLinksTest, DeduplicationNeverReachesThroughALink) {
  // Inside the destination: a duplicate of a file outside, and a link to the outside folder.
  ASSERT_TRUE(MkdirAll(root() + "/real"));
  ASSERT_TRUE(WriteFile(root() + "/real/notes.txt", "notes"));
  ASSERT_EQ(::symlink("../../outside", (root() + "/real/Download").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/notes.txt", (root() + "/real/n.txt").c_str()), 0);
  auto before = treeOf(top_.path() + "/outside");
  auto d = DeduplicateFolder(root() + "/real");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->removed, 0);
  EXPECT_EQ(treeOf(top_.path() + "/outside"), before);
  EXPECT_TRUE(FileExists(root() + "/real/notes.txt"));
}

TEST_F(ImportLinksTest, ACopyReachesItsNameOnlyWhole) {
  std::string seen;
  phone_->addFile("DCIM/a.jpg", 3);
  phone_->addFile("DCIM/bad.jpg", 3);
  phone_->fail_copy["DCIM/bad.jpg"] =
      "failed to copy '/sdcard/DCIM/bad.jpg' to '{dest}': remote read failed";
  phone_->on_copy = [&](const std::string& path) {
    if (path != "DCIM/a.jpg") return;
    // While the provider writes, the final name is free and only a temporary one is there.
    for (auto& e : fs::directory_iterator(root() + "/trip/DCIM")) {
      std::string n = e.path().filename().string();
      if (n == "a.jpg") continue;  // there before the import
      EXPECT_TRUE(IsPendingOutputName(n)) << n;
      seen = n;
    }
  };
  ASSERT_TRUE(MkdirAll(root() + "/trip/DCIM"));
  ASSERT_TRUE(WriteFile(root() + "/trip/DCIM/a.jpg", "older"));
  ImportRequest req;
  req.DeviceID = "adb:S";
  req.Paths = {"DCIM"};
  req.Label = "trip";
  auto rep = Import(Context::Background(), req);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Copied, 1);
  EXPECT_EQ(rep->Failed, 1);
  EXPECT_TRUE(seen.starts_with(".")) << seen;
  // The existing file is kept, the copy takes the next number, the failed one leaves nothing.
  EXPECT_EQ(treeOf(root() + "/trip"),
            (std::vector<std::string>{"DCIM/", "DCIM/a (2).jpg = xxx", "DCIM/a.jpg = older"}));
  ASSERT_EQ(rep->Errors.size(), 1u);
  // The error names the file the user chose, not the temporary one it was written under.
  EXPECT_EQ(rep->Errors[0], "DCIM/bad.jpg: failed to copy '/sdcard/DCIM/bad.jpg' to '" + root() +
                                "/trip/DCIM/bad.jpg': remote read failed");
}

}  // namespace
}  // namespace vl::devicesync
