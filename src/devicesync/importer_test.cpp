/*
 * Runs Import and Preview from request to result against a fake phone and a temporary import root,
 * then checks the report, the files on disk and the tracker's snapshot. ImportTest registers the
 * phone and points the import root at the temporary folder; PreviewTest builds on it and also
 * clears the free-space hook. Tests that need to stop or hold a run midway do so from callbacks
 * that the fake calls while copying or listing. A last test covers only how a request is read from
 * JSON.
 */
#include "devicesync/importer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/preview.h"
#include "devicesync/test_fakes.h"

namespace vl::devicesync {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProvider;
using fakes::RegistryGuard;

// Every file under `dir`, relative, sorted.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that was never created gives an empty list; the iterator below would throw on it.
  if (!DirExists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  // Directory order is unspecified, so the result is sorted to compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh phone, registry and import root. Requests built by req() write to the
// "out" folder below that root unless the test changes the label.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = std::make_shared<FakeProvider>("adb");
    // No test adds files under "Missing", so runs that use the default roots also show that an
    // absent root is passed over.
    phone_->addDevice("S", "Pixel", {"DCIM", "Pictures", "Missing"});
    guard_ = std::make_unique<RegistryGuard>(std::vector<ProviderPtr>{phone_});
  }
  // Without paths the request falls back to the device's roots.
  ImportRequest req(std::vector<std::string> paths = {}) {
    ImportRequest r;
    r.DeviceID = "adb:S";
    r.Paths = std::move(paths);
    r.Label = "out";
    return r;
  }
  std::string dest() const { return root_.path() + "/out"; }

  // Declared before `env_`, whose initialiser reads its path. Members are destroyed in reverse
  // order, so the variable's guard goes before the folder does.
  vl::testing::TempDir root_{"vl-import"};
  vl::testing::ScopedEnv env_{"VL_DEVICE_IMPORT_DIR", root_.path()};
  std::shared_ptr<FakeProvider> phone_;
  std::unique_ptr<RegistryGuard> guard_;
};

// Music is not a root, so its file is left out: 3 + 4 + 5 gives 12 bytes in three files.
TEST_F(ImportTest, RootsAndSubFolders) {
  phone_->addFile("DCIM/Camera/IMG_1.jpg", 3);
  phone_->addFile("DCIM/Camera/x/deep.jpg", 4);
  phone_->addFile("Pictures/p.png", 5);
  phone_->addFile("Music/song.mp3", 6);
  auto rep = Import(Context::Background(), req());
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Copied, 3);
  EXPECT_EQ(rep->Bytes, 12);
  EXPECT_EQ(rep->Destination, dest());
  EXPECT_FALSE(rep->Cancelled);
  EXPECT_EQ(filesUnder(dest()),
            (std::vector<std::string>{"DCIM/Camera/IMG_1.jpg", "DCIM/Camera/x/deep.jpg",
                                      "Pictures/p.png"}));
  // The finished run is no longer active, but its counts stay readable.
  EXPECT_FALSE(Snapshot().Active);
  EXPECT_EQ(Snapshot().Copied, 3);

  // "DCIM/Camera" comes first, so both files go under "Camera", and the later walk of "DCIM" finds
  // them already taken. The first import put its copies under "DCIM/Camera", so no names clash.
  auto chosen = Import(Context::Background(), req({"DCIM/Camera", "DCIM"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Copied, 2);  // each file once, in the first chosen folder's place
  EXPECT_TRUE(FileExists(dest() + "/Camera/IMG_1.jpg"));
  EXPECT_TRUE(FileExists(dest() + "/Camera/x/deep.jpg"));
}

TEST_F(ImportTest, WholeDeviceWithoutRoots) {
  // With neither paths nor roots, the plan starts at the device root, which adds no sub-folder, so
  // files keep their full device paths.
  phone_->devices[0].Roots.clear();
  phone_->addFile("top.txt", 1);
  phone_->addFile("Music/song.mp3", 2);
  auto rep = Import(Context::Background(), req());
  ASSERT_TRUE(rep);
  EXPECT_EQ(filesUnder(dest()), (std::vector<std::string>{"Music/song.mp3", "top.txt"}));
}

// Each case sets the paths and filters of one request and lists either the device paths that
// should be copied or a part of the expected error.
TEST_F(ImportTest, RequestTable) {
  phone_->addFile("DCIM/a.jpg", 1);
  phone_->addFile("DCIM/b.mp4", 2);
  phone_->addFile("DCIM/doc.pdf", 3);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> categories;
    std::optional<std::vector<std::string>> include;
    std::optional<std::vector<std::string>> exclude;
    std::vector<std::string> want;  // device paths copied
    const char* err;
  };
  // The cases also fix how bad input is treated: "../bad" in the include list is simply ignored,
  // while "../x" among the chosen paths fails the import. A missing path fails it as well, even
  // beside a good one, and "Nope/x" reports the parent that could not be listed.
  const Case cases[] = {
      {"photos only", {"DCIM"}, {"photo"}, std::nullopt, std::nullopt, {"DCIM/a.jpg"}, nullptr},
      {"named file beats categories",
       {"DCIM/doc.pdf"},
       {"photo"},
       std::nullopt,
       std::nullopt,
       {"DCIM/doc.pdf"},
       nullptr},
      {"include empty takes nothing",
       {"DCIM"},
       {},
       std::vector<std::string>{},
       std::nullopt,
       {},
       nullptr},
      {"include some",
       {"DCIM"},
       {},
       std::vector<std::string>{"/DCIM/b.mp4", "../bad"},
       std::nullopt,
       {"DCIM/b.mp4"},
       nullptr},
      {"exclude a file",
       {"DCIM"},
       {},
       std::nullopt,
       std::vector<std::string>{"DCIM/a.jpg"},
       {"DCIM/b.mp4", "DCIM/doc.pdf"},
       nullptr},
      {"exclude the folder",
       {"DCIM"},
       {},
       std::nullopt,
       std::vector<std::string>{"DCIM"},
       {},
       nullptr},
      {"missing path",
       {"DCIM", "Nope"},
       {},
       std::nullopt,
       std::nullopt,
       {},
       "Nope: no such file or folder on the device"},
      {"missing parent",
       {"Nope/x"},
       {},
       std::nullopt,
       std::nullopt,
       {},
       "listing \"Nope\": no such folder Nope"},
      {"bad path", {"../x"}, {}, std::nullopt, std::nullopt, {}, "escapes the device root"},
  };
  for (const auto& c : cases) {
    // The phone is shared by the cases, so copies recorded by the previous one must go.
    phone_->copies.clear();
    auto r = req(c.paths);
    r.Categories = c.categories;
    r.Include = c.include;
    r.Exclude = c.exclude;
    // Gives each case its own destination folder, so files from one case cannot affect the next.
    r.Label = c.name;
    auto rep = Import(Context::Background(), r);
    if (c.err) {
      ASSERT_FALSE(rep) << c.name;
      EXPECT_TRUE(Contains(rep.error().message(), c.err))
          << c.name << ": " << rep.error().message();
      continue;
    }
    ASSERT_TRUE(rep) << c.name << ": " << rep.error().message();
    // Which files were copied matters here, not their order.
    std::sort(phone_->copies.begin(), phone_->copies.end());
    EXPECT_EQ(phone_->copies, c.want) << c.name;
  }
}

TEST_F(ImportTest, DepthAndListingCache) {
  std::string deep = "DCIM";
  for (int i = 1; i <= 25; ++i) {
    // Each round goes one level deeper, so this builds a single chain of 25 nested folders with
    // one file in each.
    deep += "/d" + std::to_string(i);
    phone_->addFile(deep + "/f.jpg", 1);
  }
  auto rep = Import(Context::Background(), req({"DCIM"}));
  ASSERT_TRUE(rep);
  // The walk enters DCIM at depth 0 and d24 at depth 24, which equals kMaxWalkDepth and is still
  // allowed; d25 would be depth 25.
  EXPECT_EQ(rep->Copied, 24);  // folders 1..24 below DCIM; the 25th is not entered
  // Reaching the depth limit is not reported as a failure.
  EXPECT_TRUE(rep->Errors.empty());
  for (const auto& [folder, n] : phone_->list_calls) EXPECT_EQ(n, 1) << folder;
}

TEST_F(ImportTest, SameNamesFromTwoCameraFolders) {
  phone_->addFile("DCIM/Camera/IMG_1.jpg", 3);
  phone_->addFile("Pictures/Camera/IMG_1.jpg", 4);
  // Both chosen folders end in "Camera" and so share one destination sub-folder.
  auto rep = Import(Context::Background(), req({"DCIM/Camera", "Pictures/Camera"}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(filesUnder(dest()),
            (std::vector<std::string>{"Camera/IMG_1 (2).jpg", "Camera/IMG_1.jpg"}));
  // The size tells the two apart: the 4-byte file from Pictures was copied second and got the
  // number.
  EXPECT_EQ(fs::file_size(dest() + "/Camera/IMG_1 (2).jpg"), 4u);
}

TEST_F(ImportTest, SkipExisting) {
  phone_->addFile("DCIM/same.jpg", 3);
  phone_->addFile("DCIM/other.jpg", 5);
  ASSERT_TRUE(MkdirAll(dest() + "/DCIM"));
  // Three bytes, the size on the device, is enough for a skip; the content is not compared.
  ASSERT_TRUE(WriteFile(dest() + "/DCIM/same.jpg", "abc"));
  // Two bytes against five on the device: the existing file stays and the new one is placed beside
  // it as "other (2).jpg".
  ASSERT_TRUE(WriteFile(dest() + "/DCIM/other.jpg", "ab"));
  auto r = req({"DCIM"});
  r.SkipExisting = true;
  auto rep = Import(Context::Background(), r);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Skipped, 1);
  EXPECT_EQ(rep->Copied, 1);
  EXPECT_EQ(phone_->copies, std::vector<std::string>{"DCIM/other.jpg"});
  EXPECT_TRUE(FileExists(dest() + "/DCIM/other (2).jpg"));
}

TEST_F(ImportTest, LabelPrefixAndRenames) {
  phone_->addFile("DCIM/IMG_1.jpg", 1);
  phone_->addFile("DCIM/IMG_2.jpg", 1);
  // Files named directly go straight into the label's folder, without a DCIM sub-folder.
  auto r = req({"DCIM/IMG_1.jpg", "DCIM/IMG_2.jpg"});
  r.Label = "Trip";
  r.RenameFiles = true;
  // The first entry needs its path and its name cleaned, the second has no usable path, and the
  // third has a blank name. IMG_1.jpg therefore falls back to the label prefix.
  r.Renames = {{"/DCIM/IMG_2.jpg", " Beach.jpg "}, {"..", "x"}, {"DCIM/IMG_1.jpg ", "  "}};
  auto rep = Import(Context::Background(), r);
  ASSERT_TRUE(rep);
  EXPECT_EQ(filesUnder(root_.path() + "/Trip"),
            (std::vector<std::string>{"Beach.jpg", "Trip - IMG_1.jpg"}));
  // Only "b" is left of this label, both as the folder and as the prefix.
  r.Label = "a/b";
  r.Renames.clear();
  ASSERT_TRUE(Import(Context::Background(), r));
  EXPECT_TRUE(FileExists(root_.path() + "/b/b - IMG_1.jpg"));
}

TEST_F(ImportTest, SixtyFailuresFiftyLines) {
  for (int i = 0; i < 60; ++i) {
    std::string p = "DCIM/f" + std::to_string(i) + ".jpg";
    phone_->addFile(p, 1);
    phone_->fail_copy[p] = "cable pulled";
  }
  // One good file among the failures shows that a failed copy does not end the run.
  phone_->addFile("DCIM/ok.jpg", 1);
  auto rep = Import(Context::Background(), req({"DCIM"}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Failed, 60);
  EXPECT_EQ(rep->Copied, 1);
  // The list stops at kMaxErrorLines while Failed goes on counting.
  ASSERT_EQ(rep->Errors.size(), 50u);
  EXPECT_EQ(rep->Errors[0], "DCIM/f0.jpg: cable pulled");
  EXPECT_EQ(filesUnder(dest()), std::vector<std::string>{"DCIM/ok.jpg"});  // no partial files
}

// Three files share the content "same", two are empty, and diff.jpg has the same size as the first
// three but other content, so it is hashed and kept.
TEST_F(ImportTest, DeduplicateAfterCopying) {
  phone_->addFile("DCIM/a.jpg", 4);
  phone_->contents["DCIM/a.jpg"] = "same";
  phone_->addFile("DCIM/b/a.jpg", 4);
  phone_->contents["DCIM/b/a.jpg"] = "same";
  phone_->addFile("DCIM/a (2).jpg", 4);
  phone_->contents["DCIM/a (2).jpg"] = "same";
  phone_->addFile("DCIM/e1.txt", 0);
  phone_->addFile("DCIM/e22.txt", 0);
  phone_->addFile("DCIM/diff.jpg", 4);
  phone_->contents["DCIM/diff.jpg"] = "diff";
  auto r = req({"DCIM"});
  r.Deduplicate = true;
  auto rep = Import(Context::Background(), r);
  ASSERT_TRUE(rep);
  // "a (2).jpg", "b/a.jpg" and "e22.txt" go, which frees 4 + 4 + 0 = 8 bytes.
  EXPECT_EQ(rep->DedupeFilesRemoved, 3);
  EXPECT_EQ(rep->DedupeBytesFreed, 8);
  EXPECT_EQ(filesUnder(dest()),
            (std::vector<std::string>{"DCIM/a.jpg", "DCIM/diff.jpg", "DCIM/e1.txt"}));
  EXPECT_EQ(*hashFile(dest() + "/DCIM/a.jpg"),
            "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5");
}

TEST_F(ImportTest, BusyAcrossDevicesAndSnapshotWhileCopying) {
  auto other = std::make_shared<FakeProvider>("wpd");
  other->addDevice("K", "Camera");
  // Reset first so that the old guard is gone before the new one is built. A plain assignment
  // would build the new guard and only then destroy the old one.
  guard_.reset();
  guard_ = std::make_unique<RegistryGuard>(std::vector<ProviderPtr>{phone_, other});
  for (int i = 0; i < 40; ++i) phone_->addFile("DCIM/f" + std::to_string(i) + ".jpg", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  // Holds the copying thread inside f10.jpg, so the snapshot below is taken at a known point.
  phone_->on_copy = [&](const std::string& path) {
    if (path != "DCIM/f10.jpg") return;
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    // The predicate covers both a spurious wake-up and a release that came before the wait.
    cv.wait(lock, [&] { return release; });
  };
  // Starts as a failure so that a run that never assigned it would be noticed. It is read only
  // after the join.
  Result<ImportReport> rep = Fail("not run");
  std::thread run([&] { rep = Import(Context::Background(), req({"DCIM"})); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  Progress p = Snapshot();
  EXPECT_TRUE(p.Active);
  EXPECT_EQ(p.Phase, "copying");
  EXPECT_EQ(p.Total, 40);
  // f0 to f9 are finished; f10, the one being held, does not count yet.
  EXPECT_EQ(p.Done, 10);
  EXPECT_EQ(p.Device, "Pixel");
  EXPECT_FALSE(p.Elapsed.empty());
  ImportRequest second;
  // Another provider and another device, and a preview instead of an import: it is refused all the
  // same, so one run at a time holds for the whole module.
  second.DeviceID = "wpd:K";
  auto busy = Preview(Context::Background(), second);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrImportBusy()));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // The copying thread must be let go before the join, which would otherwise wait forever.
  cv.notify_all();
  run.join();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Copied, 40);
  p = Snapshot();
  EXPECT_FALSE(p.Active);
  // The counts outlive the run, the elapsed time does not, and there is nothing left to cancel.
  EXPECT_EQ(p.Done, 40);
  EXPECT_EQ(p.Elapsed, "");
  EXPECT_FALSE(Cancel());
}

// The plan stops before its first start path and returns no jobs. That is still a successful
// report, not an error.
TEST_F(ImportTest, CancelBeforeAnythingIsGathered) {
  phone_->addFile("DCIM/a.jpg", 1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto rep = Import(ctx, req({"DCIM"}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Copied, 0);
  EXPECT_TRUE(rep->Cancelled);  // a stop is reported as one
}

TEST_F(ImportTest, CancelDuringCopyFinishesTheFile) {
  for (int i = 0; i < 5; ++i) phone_->addFile("DCIM/f" + std::to_string(i) + ".jpg", 1);
  phone_->on_copy = [&](const std::string& path) {
    if (path == "DCIM/f1.jpg") {
      // Called from inside the second copy. The run looks for a stop only between files, so f1 is
      // finished and f2 is never started, which gives two copies.
      EXPECT_TRUE(Cancel());
    }
  };
  auto r = req({"DCIM"});
  r.Deduplicate = true;
  auto rep = Import(Context::Background(), r);
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->Cancelled);
  EXPECT_EQ(rep->Copied, 2);
  // Deduplication was requested, but a cancelled run leaves it out.
  EXPECT_EQ(rep->DedupeFilesRemoved, 0);
}

class PreviewTest : public ImportTest {
 protected:
  // The hook is set through a free function and not on the fixture, so without this a fake
  // free-space value could reach later tests.
  void TearDown() override { setFreeSpaceForTest(nullptr); }
};

TEST_F(PreviewTest, ManyFilesListedUpTo500) {
  Time t1 = Time(std::chrono::seconds(1700000000)), t2 = Time(std::chrono::seconds(1710000000));
  for (int i = 0; i < 1200; ++i) {
    // Every third file is a video, which makes 400 videos and 800 photos.
    std::string ext = i % 3 == 0 ? ".mp4" : ".jpg";
    // Only two files carry a date, so 1201 - 2 = 1199 are undated and these two must be the oldest
    // and the newest.
    phone_->addFile("DCIM/f" + std::to_string(i) + ext, 10, i == 5 ? t1 : i == 7 ? t2 : Time{});
  }
  phone_->addFile("Documents/a.pdf", 1);
  auto r = req({"DCIM", "Documents"});
  auto rep = Preview(Context::Background(), r);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Count, 1201);
  // Only the file list is capped; the count and the bytes cover the whole plan, here 1200 * 10 + 1
  // = 12001.
  EXPECT_EQ(rep->Listed, 500);
  EXPECT_EQ(rep->Files.size(), 500u);
  EXPECT_EQ(rep->Bytes, 12001);
  ASSERT_EQ(rep->ByCategory.size(), 3u);
  EXPECT_EQ(rep->ByCategory[0].category, "photo");
  EXPECT_EQ(rep->ByCategory[0].count, 800);
  EXPECT_EQ(rep->ByCategory[1].category, "video");
  EXPECT_EQ(rep->ByCategory[2].category, "document");
  EXPECT_EQ(*rep->Oldest, t1);
  EXPECT_EQ(*rep->Newest, t2);
  EXPECT_EQ(rep->Undated, 1199);
  EXPECT_EQ(rep->Files[0].dest, "DCIM");
  EXPECT_FALSE(DirExists(dest()));  // the preview creates nothing
  EXPECT_FALSE(Snapshot().Active);
  // A preview never reaches the copying phase.
  EXPECT_EQ(Snapshot().Phase, "scanning");
}

// The same file is at the destination both times, but it is reported as existing only when the
// request would skip it.
TEST_F(PreviewTest, ExistingOnlyWithSkipExisting) {
  phone_->addFile("DCIM/a.jpg", 3);
  ASSERT_TRUE(MkdirAll(dest() + "/DCIM"));
  ASSERT_TRUE(WriteFile(dest() + "/DCIM/a.jpg", "abc"));
  auto r = req({"DCIM"});
  auto off = Preview(Context::Background(), r);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Existing, 0);
  r.SkipExisting = true;
  auto on = Preview(Context::Background(), r);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Existing, 1);
  EXPECT_EQ(on->ExistingBytes, 3);
  EXPECT_TRUE(on->Files[0].existing);
  auto missing = Preview(Context::Background(), req({"Nope"}));
  ASSERT_FALSE(missing);
  // A preview that fails must also end its run, or the next one would be refused as busy.
  EXPECT_FALSE(Snapshot().Active);
}

TEST_F(PreviewTest, FitTable) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    Result<int64_t> free;
    int64_t needed;
    int64_t want_free;
    bool fits;
  };
  // A free value of 0 and a failed query both come out as 0 free and "fits", so unknown space does
  // not count against an import. The largest int64 as the need must come out as not fitting, which
  // an overflowing sum could get wrong.
  const Case cases[] = {
      {1024 * MiB, 900 * MiB, 1024 * MiB, false},
      {1024 * MiB, 768 * MiB, 1024 * MiB, true},
      {0, 900 * MiB, 0, true},
      {Fail("statfs failed"), 1, 0, true},
      {1024 * MiB, std::numeric_limits<int64_t>::max(), 1024 * MiB, false},
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop's `c`, so it has to be replaced before that case goes out of
    // scope, as the next round and the call after the loop do.
    setFreeSpaceForTest([&](std::string_view) { return c.free; });
    auto a = spaceFor(dest(), c.needed);
    EXPECT_EQ(a.free, c.want_free);
    EXPECT_EQ(a.fits, c.fits) << c.needed;
  }
  // Repeats the first case through a whole preview: 900 MiB needed against 1024 MiB free does not
  // fit.
  phone_->addFile("DCIM/a.jpg", 900 * MiB);
  setFreeSpaceForTest([](std::string_view) -> Result<int64_t> { return 1024 * MiB; });
  auto rep = Preview(Context::Background(), req({"DCIM"}));
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->Fits);
  EXPECT_EQ(rep->DestFree, 1024 * MiB);
}

TEST_F(PreviewTest, FileLimitThroughAGeneratingProvider) {
  phone_->addDir("Big");
  phone_->generate_folder = "Big";
  phone_->generate = [] {
    std::vector<Entry> v;
    v.reserve(kMaxGathered + 1);
    // The `<=` gives one entry more than kMaxGathered. Truncation is noticed only when another
    // entry follows the last one allowed, so exactly the limit would not set it.
    for (int i = 0; i <= kMaxGathered; ++i) {
      Entry e;
      e.Name = std::to_string(i) + ".jpg";
      e.Path = "Big/" + e.Name;
      e.Size = 1;
      v.push_back(std::move(e));
    }
    return v;
  };
  auto rep = Preview(Context::Background(), req({"Big"}));
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->Truncated);
  EXPECT_EQ(rep->Count, kMaxGathered);
}

TEST_F(PreviewTest, CancelDuringThePreview) {
  phone_->addFile("DCIM/x/a.jpg", 1);
  phone_->addFile("DCIM/y/b.jpg", 1);
  int calls = 0;
  phone_->generate_folder = "DCIM/y";
  phone_->generate = [&] {
    ++calls;
    // The stop comes while DCIM/y is being listed. The listing still returns its entry, but the
    // walk checks for a stop before taking it, so only a.jpg from DCIM/x is counted.
    EXPECT_TRUE(Cancel());
    return phone_->tree["DCIM/y"];
  };
  auto rep = Preview(Context::Background(), req({"DCIM"}));
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->Cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rep->Count, 1);
}

}  // namespace
}  // namespace vl::devicesync

namespace vl::devicesync {
namespace {

// Absent and null both mean no filter, while an empty list stays present and would let no file
// through, so the reader must not merge them.
TEST(ImportRequestJSON, IncludeNullAbsentAndEmpty) {
  ImportRequest absent, null_list, empty;
  ASSERT_TRUE(json::Unmarshal(R"({"deviceId":"adb:S"})", absent));
  ASSERT_TRUE(json::Unmarshal(R"({"deviceId":"adb:S","include":null})", null_list));
  // The upper-case key also shows that field names match regardless of case.
  ASSERT_TRUE(json::Unmarshal(R"({"DEVICEID":"adb:S","include":[],"renames":{"a":"b"}})", empty));
  EXPECT_FALSE(absent.Include.has_value());
  EXPECT_FALSE(null_list.Include.has_value());
  ASSERT_TRUE(empty.Include.has_value());
  EXPECT_TRUE(empty.Include->empty());
  EXPECT_EQ(empty.DeviceID, "adb:S");
  EXPECT_EQ(empty.Renames.at("a"), "b");
}

}  // namespace
}  // namespace vl::devicesync
