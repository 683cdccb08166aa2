// The duplicate finder over real files of a temporary directory.
#include "dupfind/dupfind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::dupfind {
namespace {

using hostscope::Scope;

// `size` bytes of a pattern chosen by `seed`.
std::string Bytes(int64_t size, int seed) {
  // The same size and seed give the same bytes each time, and a shorter string is the start of a
  // longer one with the same seed. Tests therefore make copies by repeating a seed and strangers
  // by changing it.
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x = x * 16777619u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The default time is fixed so that files put without one tie on age, and which copy is kept then
// can't depend on how fast the test ran. A failed ASSERT here only leaves this helper; the calling
// test goes on.
void Put(const std::string& p, std::string_view data, int64_t mtime = 1000000000) {
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
  // Access and modification time, set after the write because writing would move the modification
  // time again.
  timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Both scopes cover the same folder and differ in whether they demand the admin role, so role
// checks can be tested without other files. The engine's scope list reads dir_, which is declared
// first and so outlives eng_. The second function reports the process as not elevated.
class Finder : public ::testing::Test {
 protected:
  std::string F(std::string_view rel) const { return dir_.File(rel); }
  vl::testing::TempDir dir_{"vl-dupfind"};
  Engine eng_{[this] {
                return std::vector<Scope>{{"t", "Test", dir_.path(), "panel", false, 0},
                                          {"admin", "Admin", dir_.path(), "volume", true, 0}};
              },
              [] { return false; }};
};

TEST_F(Finder, GroupsByContentAndNotBySamples) {
  const int64_t mib = 1 << 20;
  std::string same = Bytes(10 * mib, 1);
  Put(F("old/copy.bin"), same, 1000);
  Put(F("new/copy.bin"), same, 2000);
  // Equal size, equal first and last 4 KiB, different middles: no group.
  std::string a = Bytes(2 * mib, 2), b = a;
  // Byte 1,048,576 of 2,097,152 lies far outside the first and last 4,096, so only the full digest
  // can tell a from b.
  b[mib] ^= 0x55;
  Put(F("decoy/a"), a);
  Put(F("decoy/b"), b);
  // One byte apart in size.
  Put(F("size/x"), Bytes(mib + 1, 3));
  Put(F("size/y"), Bytes(mib, 3));
  Put(F("small/1"), "tiny");
  Put(F("small/2"), "tiny");

  // A minimum of 0 selects the default, which the result reports as 1 MiB.
  auto res = eng_.Search("t", 0, false);
  ASSERT_TRUE(res.result);
  EXPECT_FALSE(res.err);
  const Result& r = *res.result;
  EXPECT_EQ(r.minBytes, mib);
  // Two copies, two decoys, two files under size/ and two small ones: all eight are counted as
  // scanned, even those below the minimum or alone in their size.
  EXPECT_EQ(r.scanned, 8);
  EXPECT_EQ(r.compared, 4);  // the two copies and the two decoys
  ASSERT_TRUE(r.groups);
  ASSERT_EQ(r.groups->size(), 1u);
  const Group& g = (*r.groups)[0];
  EXPECT_EQ(g.bytes, 10 * mib);
  // Wasted space leaves out the copy that stays: two copies of 10 MiB waste 10 MiB.
  EXPECT_EQ(g.wasted, 10 * mib);
  EXPECT_EQ(g.digest.size(), 12u);
  EXPECT_EQ(g.fullDigest.size(), 64u);
  EXPECT_EQ(g.digest, g.fullDigest.substr(0, 12));
  ASSERT_EQ(g.members.size(), 2u);
  // The older file leads and is kept. By name new/copy.bin would come first, so this order can
  // only come from the modification times 1000 and 2000.
  EXPECT_EQ(g.members[0].rel, "old/copy.bin");
  EXPECT_EQ(g.members[0].dir, "old");
  EXPECT_EQ(g.members[0].name, "copy.bin");
  EXPECT_TRUE(g.members[0].keep);
  EXPECT_FALSE(g.members[1].keep);
  EXPECT_EQ(r.files, 1);
  // JsonFields leaves the whole digest out, so clients see just the 12 digits.
  EXPECT_EQ(json::Marshal(g).find("fullDigest"), std::string::npos);

  // Small files are found with an explicit smaller minimum, hashed whole.
  auto small = eng_.Search("t", 1, false);
  ASSERT_TRUE(small.result);
  // The 10 MiB pair and the "tiny" pair. The decoys still form no group.
  EXPECT_EQ(small.result->groups->size(), 2u);
}

TEST_F(Finder, ManyFilesOfOneSizeReadTogether) {
  // 200 files of one size, more than a bucket that one worker reads alone: 20 sets of three
  // copies, 20 pairs that share their first and last 4 KiB but not their middles, 100 others.
  const int64_t size = 10000;
  std::map<std::string, std::vector<std::string>> want;  // first member -> the set, walk order
  int n = 0;
  // Zero padding makes name order equal number order, which the expected sets rely on, as all
  // these files share one modification time.
  auto name = [](int i) { return fmt::format("b/f{:03}", i); };
  for (int k = 0; k < 20; ++k) {
    std::string data = Bytes(size, 100 + k);
    std::vector<std::string> set;
    for (int c = 0; c < 3; ++c) {
      set.push_back(name(n));
      Put(F(set.back()), data);
      ++n;
    }
    want[set.front()] = set;
  }
  for (int k = 0; k < 20; ++k) {
    std::string a = Bytes(size, 200 + k), b = a;
    // Offset 5,000 falls between the samples, which cover 0 to 4,095 and 5,904 to 9,999, so both
    // files of a pair have the same sample key.
    b[size / 2] ^= 0x5a;
    Put(F(name(n++)), a);
    Put(F(name(n++)), b);
  }
  while (n < 200) Put(F(name(n)), Bytes(size, 1000 + n)), ++n;

  int refined = 0;
  eng_.onRefine = [&] { ++refined; };
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  EXPECT_FALSE(res.err);
  const Result& r = *res.result;
  EXPECT_EQ(r.compared, 200);
  // One size means one bucket, however many threads read it, and the hook runs once per bucket.
  EXPECT_EQ(refined, 1);
  ASSERT_TRUE(r.groups);
  std::map<std::string, std::vector<std::string>> got;
  for (const Group& g : *r.groups) {
    EXPECT_EQ(g.wasted, 2 * size);
    std::vector<std::string> set;
    for (const Member& m : g.members) set.push_back(m.rel);
    EXPECT_TRUE(g.members.front().keep);
    got[set.front()] = set;
  }
  // Comparing whole maps also proves that no decoy pair or single file slipped in as a group, and
  // that the members stand in name order.
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.wasted, 20 * 2 * size);
  EXPECT_EQ(eng_.Snapshot().active, false);

  // Small files, read whole, are shared out only in a far larger bucket: 1,200 of 100 bytes,
  // 100 sets of three copies among them.
  for (int i = 0; i < 1200; ++i) {
    // Integer division gives three neighbours one seed: 3, 4 and 5 all get 5001. From 300 on each
    // file has its own seed, and 6300 upwards can't meet 5000 to 5099.
    Put(F(fmt::format("s/g{:04}", i)), Bytes(100, i < 300 ? 5000 + i / 3 : 6000 + i));
  }
  auto small = eng_.Search("t", 1, false);
  ASSERT_TRUE(small.result);
  // The 200 files under b/ are still there and are compared again beside the 1,200 new ones.
  EXPECT_EQ(small.result->compared, 1400);
  size_t sets = 0;
  for (const Group& g : *small.result->groups) {
    // Passes over the 20 sets of 10,000-byte files from the first half of the test.
    if (g.bytes != 100) continue;
    ++sets;
    ASSERT_EQ(g.members.size(), 3u);
    EXPECT_EQ(g.members[0].rel.substr(0, 3), "s/g");
    // First and last member must come from the same triple, for example 0003 and 0005, which both
    // give 1.
    EXPECT_EQ(std::stoi(g.members[0].rel.substr(3)) / 3, std::stoi(g.members[2].rel.substr(3)) / 3);
  }
  EXPECT_EQ(sets, 100u);
}

TEST_F(Finder, NoGroupGivesNullAnswerAndEmptyCache) {
  Put(F("only"), Bytes(5000, 1));
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  // The search's own answer says null, while the cached copy of the same result says an empty
  // list. Clients may depend on either form, so both are pinned.
  EXPECT_NE(json::Marshal(*res.result).find("\"groups\":null"), std::string::npos);
  auto cached = eng_.Cached("t");
  ASSERT_TRUE(cached);
  EXPECT_NE(json::Marshal(*cached).find("\"groups\":[]"), std::string::npos);
  EXPECT_TRUE(eng_.Cached("nope").error().Is(ErrNoScope));
  EXPECT_TRUE(eng_.Search("admin", 1, false).err->Is(ErrAdminOnly));
  // Deleting needs the admin role even in a scope that anyone may search.
  EXPECT_TRUE(eng_.Delete("t", {"only"}, false).error().Is(ErrAdminOnly));
  // Results are held per engine, so a new one knows the scope but has nothing to show or delete
  // from until it has searched.
  Engine fresh([this] { return std::vector<Scope>{{"t", "T", dir_.path(), "panel", false, 0}}; });
  EXPECT_TRUE(fresh.Cached("t").error().Is(ErrNotSearched));
  EXPECT_TRUE(fresh.Delete("t", {"only"}, true).error().Is(ErrNotSearched));
}

TEST_F(Finder, SixtyCopiesListFifty) {
  std::string data = Bytes(3000, 9);
  for (int i = 0; i < 60; ++i) Put(F(fmt::format("c{:02}", i)), data, 1000 + i);
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  const Group& g = (*res.result->groups)[0];
  EXPECT_EQ(g.members.size(), 50u);
  // Wasted space follows the 50 listed members, not the 60 files found: 49 surplus copies of 3,000
  // bytes make 147,000.
  EXPECT_EQ(g.wasted, 49 * 3000);
  EXPECT_EQ(g.members.front().rel, "c00");
}

TEST(BuildGroup, KeepLinkedProtected) {
  vl::testing::TempDir dir("vl-dupfind-bg");
  std::string data = "same content";
  Put(dir.File("a"), data, 100);
  Put(dir.File("b"), data, 200);
  Put(dir.File("c"), data, 300);
  ASSERT_EQ(::link(dir.File("a").c_str(), dir.File("a-link").c_str()), 0);  // same mtime as a
  // 12 is the length of "same content". Device and inode stay 0, so the file's identity has to be
  // looked up on disk, which is why these files must really exist.
  auto cand = [&](std::string rel, int64_t mtime) {
    return candidate{dir.File(rel), rel, 12, Time(std::chrono::seconds(mtime))};
  };
  // A protected copy: the working folder's config/ is inside a protected folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  vl::testing::TempDir wd("vl-dupfind-wd");
  ASSERT_EQ(::chdir(wd.path().c_str()), 0);
  Put(wd.File("config/p"), data, 50);
  // Time 50 makes this the oldest copy, which would be kept if it were not protected.
  candidate prot{wd.File("config/p"), "config/p", 12, Time(std::chrono::seconds(50))};

  struct Case {
    std::string name;
    std::vector<candidate> cands;
    bool group;
    std::string keep;
    std::vector<std::string> linked, isProtected;
    int64_t wasted;
  };
  // In the second case a and a-link are one file with one time; "a" is kept although a-link is
  // listed first, and only b frees space, hence 12. In the third the keep mark passes over the
  // protected copy to b, and three separate files of 12 bytes waste 24.
  std::vector<Case> cases = {
      {"two hard links alone", {cand("a", 100), cand("a-link", 100)}, false, "", {}, {}, 0},
      {"links plus a copy",
       {cand("a-link", 100), cand("b", 200), cand("a", 100)},
       true,
       "a",
       {"a-link"},
       {},
       12},
      {"oldest protected: next one kept",
       {prot, cand("b", 200), cand("c", 300)},
       true,
       "b",
       {},
       {"config/p"},
       24},
      {"one file listed twice counts once", {prot, prot}, false, "", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is made up and matches none of the files: the group is built on the caller's word
    // that the candidates are equal.
    auto g = buildGroup(std::string(64, 'a'), c.cands);
    ASSERT_EQ(g.has_value(), c.group);
    if (!g) continue;
    EXPECT_EQ(g->wasted, c.wasted);
    std::vector<std::string> keep, linked, prots;
    for (const Member& m : g->members) {
      if (m.keep) keep.push_back(m.rel);
      if (m.linked) linked.push_back(m.rel);
      if (m.isProtected) prots.push_back(m.rel);
    }
    // Comparing with a list of one name also checks that exactly one member carries the mark.
    EXPECT_EQ(keep, std::vector<std::string>{c.keep});
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(prots, c.isProtected);
  }
  // Every member protected: the oldest unlinked one carries keep.
  Put(wd.File("config/q"), data, 60);
  auto g =
      buildGroup(std::string(64, 'b'),
                 {prot, {wd.File("config/q"), "config/q", 12, Time(std::chrono::seconds(60))}});
  ASSERT_TRUE(g);
  // With nobody else to take it, the mark goes to config/p, as 50 is older than 60, so a group
  // still has a kept member.
  EXPECT_TRUE(g->members[0].keep);
  EXPECT_TRUE(g->members[0].isProtected);
  // The working folder belongs to the whole process, so it is put back before later tests run and
  // before wd is removed.
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(Finder, DeletionKeepsTheLastCopyAndChecksContent) {
  std::string data = Bytes(20000, 4);
  Put(F("one"), data, 100);
  Put(F("two"), data, 200);
  Put(F("three"), data, 300);
  std::string other = Bytes(20000, 5);
  Put(F("p/x"), other, 100);
  Put(F("p/y"), other, 200);
  Put(F("A.bin"), Bytes(9000, 6), 100);
  Put(F("B.bin"), Bytes(9000, 6), 200);
  Put(F("a.bin"), Bytes(9000, 7), 300);  // same size, other content: never offered
  // Deletion works from the cached result, so this search must come first. It offers three groups:
  // one/two/three, p/x with p/y, and A.bin with B.bin.
  ASSERT_TRUE(eng_.Search("t", 1, false).result);

  // Three copies deleted together: one stays.
  auto r = eng_.Delete("t", {"one", "two", "three", " /two/ "}, true);
  ASSERT_TRUE(r);
  // " /two/ " is normalised to "two" and counts once, so two files of 20,000 bytes go.
  EXPECT_EQ(r->files, 2);
  EXPECT_EQ(r->bytes, 40000);
  EXPECT_EQ(r->keptLast, 1);
  // The copies are taken in the order asked for, so the newest survives here. The keep mark is
  // only a proposal; what holds is that one copy remains.
  EXPECT_TRUE(FileExists(F("three")));

  // A copy rewritten with other bytes of the same size since the search is refused.
  Put(F("p/y"), Bytes(20000, 8), 200);
  // The rewritten p/y has its old size and time, so only reading it again can show the change.
  // With p/y no longer equal, p/x is the last copy of its content and must stay.
  r = eng_.Delete("t", {"p/x"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 0);
  EXPECT_EQ(r->refused, 1);
  // The message names the copy that changed, not the one whose deletion was asked for.
  EXPECT_EQ(r->errors, std::vector<std::string>{"changed since the last search: p/y"});
  r = eng_.Delete("t", {"p/y"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors, std::vector<std::string>{"changed since the last search: p/y"});
  EXPECT_TRUE(FileExists(F("p/x")));
  EXPECT_TRUE(FileExists(F("p/y")));

  // Case counts: "a.bin" was never offered, and "A.bin" stays too.
  r = eng_.Delete("t", {"a.bin"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 1);
  EXPECT_EQ(r->errors,
            std::vector<std::string>{"not offered as a duplicate by the last search: a.bin"});
  EXPECT_TRUE(FileExists(F("a.bin")));
  EXPECT_TRUE(FileExists(F("A.bin")));

  // The cached result lost the emptied group and is stale.
  auto c = eng_.Cached("t");
  ASSERT_TRUE(c);
  // Stale tells clients that the list has been edited since the search and no longer shows a fresh
  // view of the disk.
  EXPECT_TRUE(c->stale);
  bool has_three = false;
  for (const Group& g : *c->groups) {
    for (const Member& m : g.members) has_three = has_three || m.rel == "three";
  }
  // After one and two went, the group had a single member left, and a group of one is no
  // duplicate, so it was dropped whole.
  EXPECT_FALSE(has_three);

  // A copy removed outside the panel counts as missing, not as a live copy.
  ASSERT_TRUE(RemoveFile(F("B.bin")).has_value());
  // B.bin is asked for first but is already gone. It must not count as the surviving copy, or
  // A.bin, the only one left, would be deleted too.
  r = eng_.Delete("t", {"B.bin", "A.bin"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->missing, 1);
  EXPECT_EQ(r->keptLast, 1);
  EXPECT_TRUE(FileExists(F("A.bin")));
}

TEST_F(Finder, LinkedCopyAndUnofferedPathAreRefused) {
  std::string data = Bytes(10000, 1);
  Put(F("a"), data, 100);
  Put(F("b"), data, 200);
  ASSERT_EQ(::link(F("a").c_str(), F("c").c_str()), 0);
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  // a and c are one file under two names. a is kept, so c is the linked one, and b is what makes
  // this a group at all.
  EXPECT_EQ(res.result->linked, 1);
  auto r = eng_.Delete("t", {"c", "nowhere"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 2);
  // Errors come in the order of the request: c first, then nowhere.
  EXPECT_EQ(r->errors[0], "shares storage with another copy, so removing it frees nothing: c");
  EXPECT_EQ(r->errors[1], "not offered as a duplicate by the last search: nowhere");
}

TEST_F(Finder, CancelDuringWalkAndDuringHashing) {
  // Five sizes result: one bucket of the four x files and one pair of y and z for each folder, so
  // there is more hashing left after the first bucket.
  std::string data = Bytes(10000, 1);
  for (int i = 0; i < 4; ++i) {
    Put(F(fmt::format("d{}/x", i)), data);
    Put(F(fmt::format("d{}/y", i)), Bytes(20000 + i, i));
    Put(F(fmt::format("d{}/z", i)), Bytes(20000 + i, i));
  }
  // With no search under way there is nothing to cancel, which the answer false reports.
  EXPECT_FALSE(eng_.Cancel());
  eng_.onReadDir = [this](const std::string& rel) {
    if (rel == "d1") {
      EXPECT_EQ(eng_.Snapshot().stage, "walk");
      EXPECT_TRUE(eng_.Cancel());
    }
  };
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Is(ErrCanceled));
  EXPECT_TRUE(res.result->partial);
  // Canceled during the walk, the search never reached hashing, so there are no groups, yet the
  // partial result is still given and cached.
  EXPECT_FALSE(res.result->groups);
  EXPECT_TRUE(eng_.Cached("t")->partial);

  // Without this the second search would be canceled in the walk again and never reach hashing.
  eng_.onReadDir = nullptr;
  // Atomic, so the count also holds if buckets finish on different hashing threads.
  std::atomic<int> refined{0};
  eng_.onRefine = [&] {
    if (refined++ == 0) eng_.Cancel();  // after the first bucket's groups are in
  };
  res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.result->partial);
  ASSERT_TRUE(res.result->groups);
  // Only a lower bound: other buckets may already have been in work when the cancel came, but the
  // first bucket's groups must not be lost.
  EXPECT_GE(res.result->groups->size(), 1u);
  EXPECT_FALSE(eng_.Snapshot().active);
}

TEST_F(Finder, ThreeHundredGroupsAtMostAndUnreadableRoot) {
  // The contents are 9, 10 or 11 bytes long, so 301 different pairs share just three sizes and
  // must be told apart by content.
  for (int i = 0; i < 301; ++i) {
    std::string data = "content " + std::to_string(i);
    Put(F(fmt::format("g{}/a", i)), data);
    Put(F(fmt::format("g{}/b", i)), data);
  }
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  EXPECT_EQ(res.result->groups->size(), 300u);
  EXPECT_TRUE(res.result->truncated);

  Engine gone([this] {
    return std::vector<Scope>{{"x", "Gone", dir_.File("no-such-folder"), "user", false, 0}};
  });
  auto empty = gone.Search("x", 1, false);
  ASSERT_TRUE(empty.result);
  EXPECT_FALSE(empty.err);
  // A scope folder that doesn't exist is an empty answer, neither an error nor a denial.
  EXPECT_EQ(empty.result->denied, 0);
  EXPECT_TRUE(empty.result->errors.empty());
  EXPECT_FALSE(empty.result->groups);
}

TEST_F(Finder, UnreadableFolderIsCountedAsDenied) {
  // Another user must be able to enter the scope's folder when the search runs as nobody; its mode
  // is set to 0700 again at the end.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Put(F("open/a"), "same bytes");
  Put(F("open/b"), "same bytes");
  Put(F("closed/c"), "same bytes");
  ASSERT_EQ(::chmod(F("closed").c_str(), 0), 0);
  std::string out = "not run";
  // Permission bits don't stop root, so as root the search has to run under another user. That
  // happens in a child, because the test process could not take its own rights back.
  if (::geteuid() != 0) {
    auto res = eng_.Search("t", 1, false);
    out = fmt::format("{} {} {}", res.result->denied, res.result->needsElevation,
                      res.result->groups->at(0).members.size());
  } else {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string r = "could not become nobody";
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto res = eng_.Search("t", 1, false);
        // A missing group list gives 0 members, so a failure comes back as readable text instead
        // of a crash in the child.
        r = fmt::format("{} {} {}", res.result->denied, res.result->needsElevation,
                        res.result->groups ? res.result->groups->at(0).members.size() : 0);
      }
      (void)!::write(p[1], r.data(), r.size());
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[256];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
  }
  // One denied folder, elevation advised because the engine reports itself as not elevated, and
  // the group from open/ found all the same.
  EXPECT_EQ(out, "1 true 2");
  ::chmod(F("closed").c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0700);
}

// Runs `f` in a child process and gives the text it returns.
std::string InChild(const std::function<std::string()>& f) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  // The child works on a copy of the test's memory, so whatever f changes there, limits included,
  // never reaches the parent. Only the returned text comes back.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string r = f();
    (void)!::write(p[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only because the parent closed its own write end. Reading
  // before waiting also lets the child write more than the pipe holds.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Members and lines are sorted, so two searches compare equal when they found the same groups,
// whatever order they came in.
std::string GroupsText(const Engine::SearchResult& res) {
  if (!res.result) return "no result";
  std::string out;
  for (const Group& g : res.result->groups.value_or(std::vector<Group>{})) {
    std::vector<std::string> rels;
    for (const Member& m : g.members) rels.push_back(m.rel);
    std::sort(rels.begin(), rels.end());
    out += fmt::format("{} {}:", g.bytes, g.digest);
    for (const std::string& r : rels) out += " " + r;
    out += "\n";
  }
  std::vector<std::string> lines = Split(out, "\n");
  std::sort(lines.begin(), lines.end());
  return Join(lines, "\n");
}

TEST_F(Finder, LowDescriptorLimitFindsTheSameGroupsThroughPaths) {
  // Under a low limit the search keeps no folder open and opens each file by its path from the
  // scope's folder.
  for (int i = 0; i < 3; ++i) {
    Put(F(fmt::format("deep/er/d{}/big", i)), Bytes(20000, 7));
    Put(F(fmt::format("d{}/small", i)), Bytes(300, 8));
    Put(F(fmt::format("d{}/other", i)), Bytes(20000, 10 + i));
  }
  std::string want = GroupsText(eng_.Search("t", 1, false));
  // Guards against two empty answers passing as equal.
  ASSERT_NE(Split(want, "\n").size(), 1u) << want;
  std::string got = InChild([this] {
    // The hard limit is lowered too, and an ordinary process can't raise that again, so this is
    // done in the child only.
    struct rlimit rl {
      1024, 1024
    };
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("no limit");
    return GroupsText(eng_.Search("t", 1, false));
  });
  EXPECT_EQ(got, want);
}

TEST_F(Finder, FileShortenedAfterTheWalkIsNamedInTheErrors) {
  Put(F("a/x"), Bytes(20000, 1));
  Put(F("a/y"), Bytes(20000, 1));
  Put(F("a/z"), Bytes(20000, 1));
  // By the time the walk reads b it has already listed a/x with 20,000 bytes. Cutting the file now
  // puts the change between listing and hashing.
  eng_.onReadDir = [this](const std::string& rel) {
    if (rel == "b") {
      ASSERT_EQ(::truncate(F("a/x").c_str(), 100), 0);
    }
  };
  Put(F("b/keep"), "the walk reads this folder after a");
  auto res = eng_.Search("t", 1, false);
  ASSERT_TRUE(res.result);
  EXPECT_EQ(res.result->errors,
            std::vector<std::string>{"read " + F("a/x") + ": shorter than its listed size"});
  ASSERT_TRUE(res.result->groups);
  ASSERT_EQ(res.result->groups->size(), 1u);
  // The file that failed is left out, and the other two still form their group.
  ASSERT_EQ(res.result->groups->at(0).members.size(), 2u);
  EXPECT_EQ(res.result->groups->at(0).members[0].rel, "a/y");
}

TEST(Digests, SampleKeyAndFullDigest) {
  vl::testing::TempDir dir("vl-dupfind-d");
  Put(dir.File("f"), "abc");
  auto d = fileDigest(dir.File("f"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two whole 4 KiB samples can't be taken from 3 bytes, so this is an error rather than a key.
  EXPECT_FALSE(sampleKey(dir.File("f"), 3));  // shorter than one block
  std::string big = Bytes(10000, 3);
  Put(dir.File("g"), big);
  auto k = sampleKey(dir.File("g"), 10000);
  ASSERT_TRUE(k);
  // The key covers bytes 0 to 4,095, bytes 5,904 to 9,999 and the size as eight little-endian
  // bytes: 10,000 is 0x2710, so 0x10 comes before 0x27. The explicit length 8 keeps the zero bytes
  // in the string.
  std::string want =
      big.substr(0, 4096) + big.substr(10000 - 4096) + std::string("\x10\x27\0\0\0\0\0\0", 8);
  EXPECT_EQ(*k, Sha256Hex(want));
  EXPECT_FALSE(fileDigest(dir.File("missing")));
}

}  // namespace
}  // namespace vl::dupfind
