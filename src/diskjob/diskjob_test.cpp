#include "diskjob/diskjob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::diskjob {
namespace {

using namespace std::chrono_literals;

const Error kNoScope = Error::Sentinel("no such scope");
const Error kBusy = Error::Sentinel("busy");

hostscope::Scope Here(const std::string& path) {
  hostscope::Scope s;
  s.id = "here";
  s.path = path;
  return s;
}

Runner NewRunner(const std::string& path) {
  return Runner([path] { return std::vector<hostscope::Scope>{Here(path)}; }, [] { return false; },
                {kNoScope, kBusy});
}

// Waits until `pred` holds, for at most ten seconds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Runner, RunsTheJobOnItsOwnThreadAndGivesItsAnswer) {
  Runner r = NewRunner("/tmp");
  auto scope = r.Lookup("here");
  ASSERT_TRUE(scope);
  EXPECT_TRUE(r.Lookup("elsewhere").error().Is(kNoScope));
  auto caller = std::this_thread::get_id();
  auto got = r.Run(*scope, "walk", [&] {
    EXPECT_TRUE(r.Snapshot().active);
    EXPECT_EQ(r.Snapshot().stage, "walk");
    return std::this_thread::get_id() != caller;
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_FALSE(r.Snapshot().active);
}

TEST(Runner, RefusesASecondJobAndCancelsTheOneUnderWay) {
  Runner r = NewRunner("/tmp");
  auto scope = *r.Lookup("here");
  EXPECT_FALSE(r.Cancel()) << "nothing runs yet";
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&] {
    return r.Run(scope, "walk", [&] {
      started.set_value();
      while (!r.Canceled()) std::this_thread::sleep_for(1ms);
      return 7;
    });
  });
  started.get_future().wait();
  auto second = r.Run(scope, "walk", [] { return 0; });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kBusy));
  r.SetCurrent("a/b");
  EXPECT_EQ(r.Snapshot().current, "a/b");
  EXPECT_TRUE(r.Cancel());
  EXPECT_TRUE(r.Snapshot().canceling || !r.Snapshot().active);
  auto got = first.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  // The flag belongs to the job that was canceled, not to the next one.
  auto next = r.Run(scope, "walk", [&] { return r.Canceled(); });
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

TEST(Runner, ShutdownCancelsTheJobJoinsItsThreadAndRefusesNewOnes) {
  Runner r = NewRunner("/tmp");
  auto scope = *r.Lookup("here");
  std::atomic<bool> running{false}, returned{false};
  auto first = std::async(std::launch::async, [&] {
    return r.Run(scope, "walk", [&] {
      running = true;
      while (!r.Canceled()) std::this_thread::sleep_for(1ms);
      returned = true;
      return true;
    });
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_TRUE(r.Shutdown(10s));
  EXPECT_TRUE(returned);
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(r.Run(scope, "walk", [] { return true; }));
}

TEST(Runner, AJobsExceptionReachesItsCaller) {
  Runner r = NewRunner("/tmp");
  auto scope = *r.Lookup("here");
  EXPECT_THROW((void)r.Run(scope, "walk", []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(r.Snapshot().active);
  EXPECT_TRUE(r.Run(scope, "walk", [] { return 1; }));
}

TEST(Kept, KeepsOneResultPerScopeAndUpdatesInPlace) {
  Kept<int> k;
  EXPECT_FALSE(k.Get("a"));
  EXPECT_FALSE(k.Update("a", [](int& v) { v = 1; }));
  k.Put("a", 1);
  k.Put("a", 2);
  EXPECT_EQ(k.Get("a"), 2);
  EXPECT_TRUE(k.Update("a", [](int& v) { v += 1; }));
  EXPECT_EQ(k.Get("a"), 3);
  EXPECT_FALSE(k.Get("b"));
}

TEST(Bounds, EntersFoldersOfTheRootsFileSystemButNotTheSkipList) {
  vl::testing::TempDir dir("vl-diskjob");
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("node_modules").c_str(), 0755), 0);
  int fd = -1, err = 0;
  Bounds b = Bounds::Open(dir.path(), fd, err);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstatat(fd, "sub", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(b.Enters(st, "sub", "sub"));
  EXPECT_EQ(b.AbsOf("sub"), dir.File("sub"));
  EXPECT_EQ(b.AbsOf(""), dir.path());
  b.skip = {"sub"};
  EXPECT_FALSE(b.Enters(st, "sub", "sub"));
  b.skip = {};
  struct stat other = st;
  other.st_dev = st.st_dev + 1;
  EXPECT_FALSE(b.Enters(other, "sub", "sub")) << "another file system";
  b.mounts.insert(dir.File("sub"));
  EXPECT_FALSE(b.Enters(st, "sub", "sub")) << "a mount point";
  ASSERT_TRUE(WriteFile(dir.File("a-long-name-past-the-short-string-buffer"), ""));
  NameList names;
  DIR* d = ::fdopendir(fd);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(names.Read(d));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "a-long-name-past-the-short-string-buffer");
  EXPECT_EQ(names[1], "node_modules");
  EXPECT_STREQ(names.c_str(2), "sub");
  // Read again, the list holds this reading only.
  ::rewinddir(d);
  ASSERT_TRUE(names.Read(d));
  EXPECT_EQ(names.size(), 3u);
  ::closedir(d);
  Bounds missing = Bounds::Open(dir.File("nothing"), fd, err);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace vl::diskjob
