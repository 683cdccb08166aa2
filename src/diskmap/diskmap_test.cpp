// The disk usage map over real folders of a temporary directory.
#include "diskmap/diskmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::diskmap {
namespace {

using hostscope::Scope;

void Put(const std::string& p, int64_t size) {
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An ASSERT inside a helper leaves only the helper, so after a failure here the calling test
  // goes on with the file missing.
  ASSERT_GE(fd, 0) << p;
  // The length is set without writing any data, so a file of 50 MiB takes no time to make. O_TRUNC
  // above means that a second Put on the same path starts again from nothing.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The sum of the sizes that find(1) reports for the plain files below `dir`.
int64_t FindTotal(const std::string& dir, int64_t* count) {
  // -type f leaves out links and pipes, and -xdev stays on one file system, the same limits that
  // the scan is held to. Printing only sizes keeps odd file names out of the parsing.
  std::string cmd = "find '" + dir + "' -xdev -type f -printf '%s\\n'";
  FILE* f = ::popen(cmd.c_str(), "r");
  int64_t sum = 0, n = 0;
  char line[64];
  while (f && std::fgets(line, sizeof line, f)) {
    sum += std::stoll(line);
    ++n;
  }
  if (f) ::pclose(f);
  *count = n;
  return sum;
}

// Runs `fn` as the account nobody in a child process when this one is root (root reads every
// folder), and gives back what it returned.
std::string AsNobody(const std::function<std::string()>& fn) {
  // Without root there is no account to switch to, so fn runs directly in this process. With root
  // it runs in a child, where a failed EXPECT would not reach the parent's test result; that is
  // why fn reports its findings as text.
  if (::geteuid() != 0) return fn();
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // This default goes back to the parent if one of the three calls below fails, and the caller's
    // comparison then fails with a readable reason.
    std::string out = "could not become nobody";
    // The user id has to be given up last: once it is no longer root's, the process may not change
    // its groups or group id.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its own write end by now; otherwise read would never return 0 after the
  // child exits.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // The child is waited for only after the pipe is drained. In the other order, an answer larger
  // than the pipe's buffer would block the child in write and the parent in waitpid.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

class Map : public ::testing::Test {
 protected:
  // Both scopes cover the same folder, so a different answer for "admin" comes from the scope's
  // own settings and not from its files. The path is read when the list is asked for.
  Engine::ScopeList scopes() {
    return [this] {
      return std::vector<Scope>{{"t", "Test", dir_.path(), "panel", false, 0},
                                {"admin", "Admin only", dir_.path(), "volume", true, 0}};
    };
  }
  std::string F(std::string_view rel) const { return dir_.File(rel); }
  vl::testing::TempDir dir_{"vl-diskmap"};
  // Members are built in order of declaration and destroyed in reverse, so the folder exists
  // before the engine and outlives it. Keep dir_ above eng_.
  Engine eng_{scopes(), [] { return false; }};
};

TEST(ClassOfName, Table) {
  // A numeric ending gives way to the extension before it: backup.sql.1 is judged as sql and
  // disk.7z.001 as 7z. With notes.1 and a.1.2 nothing known is left, so they fall to "other".
  // Upper and lower case count the same, and a dot in a folder's name does not make an extension.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"backup.sql.1", "data"}, {"disk.7z.001", "archive"}, {"notes.1", "other"},
      {"App.EXE", "install"},   {".log", "data"},           {"README", "other"},
      {"photo.JPEG", "media"},  {"x.tar.gz", "archive"},    {"dir.d/file", "other"},
      {"libfoo.so", "build"},   {"a.1.2", "other"},         {"image.ISO", "disk"},
      {"trailing.", "other"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(classOfName(name), want) << name;
  std::vector<Class> cs = Classes();
  ASSERT_EQ(cs.size(), 8u);
  EXPECT_EQ(cs.front().id, "all");
  EXPECT_EQ(cs.back().id, "other");
}

// A folder keeps its 100 largest rows and folds the others into a count and a byte sum.
TEST(Retain, RemainderAndNameOrder) {
  auto kids = [](int n) {
    std::vector<entry> out;
    for (int i = 0; i < n; ++i) {
      entry e;
      e.name = fmt::format("f{:03}", i);
      // Sizes rise with the index, so the input arrives smallest first and the expected order can
      // only come from sorting.
      e.bytes = 1000 + i;
      out.push_back(e);
    }
    return out;
  };
  entry e100;
  retain(e100, kids(100));
  EXPECT_EQ(e100.kids.size(), 100u);
  EXPECT_FALSE(e100.capped);
  EXPECT_EQ(e100.more, 0);

  entry e101;
  // One row too many: f000 with 1000 bytes becomes the remainder, and f100 with 1100 bytes leads
  // the list.
  retain(e101, kids(101));
  EXPECT_EQ(e101.kids.size(), 100u);
  EXPECT_TRUE(e101.capped);
  EXPECT_EQ(e101.more, 1);
  EXPECT_EQ(e101.moreBytes, 1000);  // the smallest one folded
  EXPECT_EQ(e101.kids.front().name, "f100");

  // "a" and "b" have the same size, so their names decide, while "c" with 5 bytes goes ahead of
  // both.
  std::vector<entry> equal(3);
  equal[0].name = "a";
  equal[1].name = "b";
  equal[2].name = "c";
  equal[2].bytes = 5;
  entry eq;
  retain(eq, equal);
  EXPECT_EQ(eq.kids[0].name, "c");
  EXPECT_EQ(eq.kids[1].name, "a");
  EXPECT_EQ(eq.kids[2].name, "b");
}

TEST(TopHeap, FullListAndEqualSizes) {
  topHeap h;
  // Sizes run from 1000 to 1199 and fill the list exactly, so min is the smallest size held and
  // the next push has to beat it.
  for (int i = 0; i < 200; ++i) h.push({"f" + std::to_string(i), "", 1000 + i, {}});
  EXPECT_EQ(h.items.size(), 200u);
  EXPECT_EQ(h.min, 1000);
  h.push({"equal", "", 1000, {}});  // equal to the smallest: does not enter
  for (const auto& it : h.items) EXPECT_NE(it.rel, "equal");
  h.push({"big", "", 5000, {}});  // replaces the smallest
  EXPECT_EQ(h.items.size(), 200u);
  // The 1000 went out for the 5000, which leaves 1001 as the smallest. A min that was not
  // refreshed would let in files that are too small.
  EXPECT_EQ(h.min, 1001);
  auto s = h.sorted();
  EXPECT_EQ(s.front().rel, "big");
  EXPECT_EQ(s.back().bytes, 1001);

  topHeap ties;
  ties.push({"x", "", 7, {}});
  ties.push({"y", "", 7, {}});
  ties.push({"z", "", 9, {}});
  auto t = ties.sorted();
  EXPECT_EQ(t[0].rel, "z");
  EXPECT_EQ(t[1].rel, "x");
  EXPECT_EQ(t[2].rel, "y");
}

// A denial decides the message first, and the advice to relaunch appears only when not already
// elevated. Without a denial the first collected message is used and later ones are dropped; with
// no message the bare sentence remains.
TEST(RootErr, Table) {
  struct Case {
    int64_t denied;
    std::vector<std::string> msgs;
    bool elevated;
    std::string want;
  };
  std::vector<Case> cases = {
      {1, {}, true, "/x could not be read: permission denied."},
      {1,
       {"m"},
       false,
       "/x could not be read: permission denied. Relaunch the panel elevated to analyze it."},
      {0,
       {"open /x: not a directory", "b"},
       false,
       "/x could not be read: open /x: not a directory"},
      {0, {}, false, "/x could not be read"},
  };
  for (const Case& c : cases) EXPECT_EQ(rootErr("/x", c.denied, c.msgs, c.elevated), c.want);
}

// A small hand-made scan: root { big/ {a 10, b 20}, small 5, more=2 moreBytes=7 }.
Scan HandScan() {
  Scan s;
  entry r;
  r.dir = true;
  entry big;
  big.name = "big";
  big.dir = true;
  big.bytes = 30;
  big.files = 2;
  entry a, b;
  a.name = "a";
  a.bytes = 10;
  b.name = "b";
  b.bytes = 20;
  // Children are given largest first, the order that retain leaves behind.
  big.kids = {b, a};
  entry small;
  small.name = "small";
  small.bytes = 5;
  r.kids = {big, small};
  r.more = 2;
  r.moreBytes = 7;
  // The totals have to agree with the parts, since the Prune cases subtract from them: 30 + 5 + 7
  // = 42 bytes, and 2 + 1 + 2 = 5 files.
  r.bytes = 42;
  r.files = 5;
  s.tree = std::make_shared<sizeTree>(sizeTree::Of(r));
  // "Big/a" differs from "big/a" only in case, which shows whether the list is matched by exact
  // spelling.
  s.top = std::make_shared<std::vector<fileHit>>(
      std::vector<fileHit>{{"big/b", "b", 20, {}}, {"big/a", "a", 10, {}}, {"Big/a", "a", 10, {}}});
  return s;
}

// Each case removes one deleted path from the hand-made scan and then looks at rows, totals,
// remainder and largest list. The last field of the deletion tells whether the path is gone
// completely (true) or only in part (false).
TEST(Prune, Table) {
  struct Case {
    std::string name;
    deletedNode d;
    std::function<void(const Scan&, const entry&)> check;
  };
  std::vector<Case> cases = {
      {"row removed with its largest-list hits",
       {"big", 30, 2, true},
       [](const Scan& s, const entry& root) {
         ASSERT_EQ(root.kids.size(), 1u);
         EXPECT_EQ(root.kids[0].name, "small");
         // 42 - 30 = 12 bytes and 5 - 2 = 3 files. The root's totals fall along with the removed
         // row.
         EXPECT_EQ(root.bytes, 12);
         EXPECT_EQ(root.files, 3);
         ASSERT_EQ(s.top->size(), 1u);  // only the other spelling stays
         EXPECT_EQ((*s.top)[0].rel, "Big/a");
       }},
      {"file inside a row",
       {"/big/a/", 10, 1, true},
       [](const Scan& s, const entry& root) {
         // Slashes around the path do not matter. The loss is taken off the row in between as
         // well: 30 - 10 = 20 bytes and 2 - 1 = 1 file.
         EXPECT_EQ(root.kids[0].bytes, 20);
         EXPECT_EQ(root.kids[0].files, 1);
         ASSERT_EQ(root.kids[0].kids.size(), 1u);
         EXPECT_EQ(s.top->size(), 2u);
       }},
      {"remainder lowered, never below zero",
       {"folded", 9, 3, true},
       [](const Scan&, const entry& root) {
         // No row is called "folded", so the deletion is charged to the remainder: 2 - 3 files and
         // 7 - 9 bytes both stop at 0. The total still drops by the full 9 bytes, from 42 to 33.
         EXPECT_EQ(root.more, 0);
         EXPECT_EQ(root.moreBytes, 0);
         EXPECT_EQ(root.kids.size(), 2u);
         EXPECT_EQ(root.bytes, 33);
       }},
      {"partial folder capped with its remainder",
       {"big", 20, 1, false},
       [](const Scan& s, const entry& root) {
         const entry& big = root.kids[0];
         // After a partial deletion the scan can't tell which children are left, so the rows go
         // and what remains is shown as a sum: 2 - 1 = 1 file and 30 - 20 = 10 bytes.
         EXPECT_TRUE(big.kids.empty());
         EXPECT_TRUE(big.capped);
         EXPECT_EQ(big.more, 1);
         EXPECT_EQ(big.moreBytes, 10);
         EXPECT_EQ(s.top->size(), 3u);  // only the exact path would leave the list
       }},
      {"case differs: nothing in the tree matches",
       {"BIG", 30, 2, true},
       [](const Scan&, const entry& root) {
         EXPECT_EQ(root.kids.size(), 2u);
         EXPECT_EQ(root.more, 0);  // taken as part of the remainder
       }},
      {"empty path changes nothing",
       {"/", 30, 2, true},
       [](const Scan&, const entry& root) { EXPECT_EQ(root.bytes, 42); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // prune changes the scan in place, so each case needs a fresh one.
    Scan s = HandScan();
    prune(s, c.d);
    c.check(s, s.tree->ToEntry(s.tree->Root()));
  }
}

TEST_F(Map, TotalsMatchFindAndLinksAreNotFollowed) {
  Put(F("a/one.bin"), 1 << 20);
  // One byte short of 1 MiB, to pin the lower edge of the largest list.
  Put(F("a/b/two.log"), (1 << 20) - 1);
  Put(F("a/b/c/three"), 77);
  Put(F("top.iso"), 3 << 20);
  // 101 files are one more than a folder keeps as rows. The smallest, f000 with 10 bytes, has to
  // end up in the remainder.
  for (int i = 0; i < 101; ++i) Put(F(fmt::format("many/f{:03}", i)), 10 + i);
  vl::testing::TempDir outside("vl-diskmap-out");
  // Following either link would add 50 MiB to the total, far too much to miss.
  Put(outside.File("huge"), 50 << 20);
  ASSERT_EQ(::symlink(outside.path().c_str(), F("a/link-out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("huge").c_str(), F("a/file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(F("a/pipe").c_str(), 0644), 0);

  auto res = eng_.Analyze("t", false);
  ASSERT_TRUE(res.scan) << (res.err ? res.err->message() : "");
  EXPECT_FALSE(res.err);
  int64_t count = 0;
  int64_t want = FindTotal(dir_.path(), &count);
  EXPECT_EQ(res.scan->bytes, want);
  EXPECT_EQ(res.scan->files, count);
  EXPECT_EQ(res.scan->skipped, 3);  // two links and the pipe
  EXPECT_EQ(res.scan->dirs, 5);     // root, a, a/b, a/b/c, many

  auto many = eng_.Tree("t", "many", false);
  ASSERT_TRUE(many);
  ASSERT_TRUE(many->children);
  // The 100 kept rows plus one made-up row that stands for what was folded.
  ASSERT_EQ(many->children->size(), 101u);
  EXPECT_TRUE(many->capped);
  const Node& last = many->children->back();
  EXPECT_TRUE(last.remainder);
  EXPECT_EQ(last.name, "1 smaller item");
  EXPECT_EQ(last.bytes, 10);
  // The remainder is no real file and has no time of its own, so the zero time is written out as
  // year 1.
  EXPECT_EQ(json::Marshal(last).find("\"modAt\":\"0001-01-01T00:00:00Z\"") != std::string::npos,
            true);

  auto root = eng_.Tree("t", "", false);
  ASSERT_TRUE(root);
  // The 3 MiB file outranks folder "a", whose contents come to 77 bytes less one over 2 MiB.
  EXPECT_EQ((*root->children)[0].name, "top.iso");
  EXPECT_EQ((*root->children)[0].cls, "disk");

  // The largest list: exactly 1 MiB enters, one byte less does not.
  auto big = eng_.Largest("t", "", 0, false);
  ASSERT_TRUE(big);
  // A floor of 0 in the call is answered with the 1 MiB default, and the result states the floor
  // in use.
  EXPECT_EQ(big->minBytes, 1 << 20);
  ASSERT_EQ(big->files.size(), 2u);
  EXPECT_EQ(big->files[0].rel, "top.iso");
  EXPECT_EQ(big->files[1].rel, "a/one.bin");
  EXPECT_EQ(big->bytes, 4 << 20);
  EXPECT_FALSE(big->truncated);
  auto disk = eng_.Largest("t", "disk", 0, false);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->files.size(), 1u);
  auto none = eng_.Largest("t", "nonsense", 0, false);
  ASSERT_TRUE(none);
  // An unknown class gives an empty result and not an error. In JSON it has to be an empty array,
  // not null.
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(json::Marshal(*none).find("\"files\":[]") != std::string::npos, true);
  auto floor = eng_.Largest("t", "all", 2 << 20, false);
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->files.size(), 1u);
}

// A plain depth-first walk by paths, one folder after another, by the rules the engine follows:
// what the engine's walk must give whatever its threads.
struct ReferenceWalk {
  std::string root;
  // Has to be set to the root's device before Walk; otherwise subfolders count as other file
  // systems and are skipped.
  dev_t dev = 0;
  int64_t dirs = 0, denied = 0, skipped = 0;
  bool depthCapped = false;
  topHeap heap;

  static std::string Join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }
  std::string Abs(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  // The sorted names of a folder, or nothing (counted) when it cannot be read.
  std::optional<std::vector<std::string>> List(const std::string& rel) {
    DIR* d = ::opendir(Abs(rel).c_str());
    if (d == nullptr) {
      // A denied folder and one that has vanished are counted apart. Neither raises dirs, which
      // grows only after a complete listing.
      if (errno == EACCES || errno == EPERM) ++denied;
      if (errno == ENOENT) ++skipped;
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir gives names in no fixed order. Sorting them makes the order in which equal sizes
    // reach the heap repeatable.
    std::sort(names.begin(), names.end());
    ++dirs;
    return names;
  }
  // A folder's entry: listed with its children above depth 16, from there on only summed.
  entry Walk(const std::string& rel, int depth) {
    entry e;
    e.dir = true;
    const bool summed = depth >= 16;
    // The mark is set at exactly 16: deeper folders have no row of their own that could carry it.
    if (depth == 16) {
      depthCapped = true;
      e.capped = true;
    }
    auto names = List(rel);
    if (!names) {
      // An unreadable folder stays in the tree as a row with zero bytes, marked as incomplete.
      e.capped = true;
      return e;
    }
    std::vector<entry> kids;
    for (const std::string& n : *names) {
      std::string crel = Join(rel, n);
      struct stat st;
      // lstat looks at the entry itself, so a link is counted as skipped and its target is never
      // visited. An entry that can't be examined counts the same way.
      if (::lstat(Abs(crel).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        ++skipped;
      } else if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev) {
          ++skipped;
          continue;
        }
        // Folders below level 64 are passed over without being counted anywhere, not even as
        // skipped.
        if (depth + 1 > 64) continue;
        entry c = Walk(crel, depth + 1);
        e.bytes += c.bytes;
        e.files += c.files;
        // The child's totals are already added at this point; only its row is dropped. Moving this
        // check up would lose the bytes of deep folders.
        if (summed) continue;
        c.name = n;
        c.mod = diskjob::ModTime(st);
        kids.push_back(std::move(c));
      } else if (!S_ISREG(st.st_mode)) {
        ++skipped;
      } else {
        // Size is added per name and no inode is remembered, so a file with three hard links
        // counts three times.
        e.bytes += st.st_size;
        ++e.files;
        // Comes before the check for summed folders, so a large file deep down still reaches the
        // largest list although it has no row.
        if (st.st_size >= (1 << 20)) heap.push({crel, n, st.st_size, diskjob::ModTime(st)});
        if (summed) continue;
        entry f;
        f.name = n;
        f.bytes = st.st_size;
        f.mod = diskjob::ModTime(st);
        kids.push_back(std::move(f));
      }
    }
    if (!summed) retain(e, std::move(kids));
    return e;
  }
};

// The first difference between two trees, as a path and the field; empty when they agree.
std::string TreeDiff(const entry& a, const entry& b, const std::string& at) {
  if (a.name != b.name) return at + ": name " + a.name + " / " + b.name;
  if (a.dir != b.dir || a.bytes != b.bytes || a.files != b.files || a.mod != b.mod ||
      a.more != b.more || a.moreBytes != b.moreBytes || a.capped != b.capped) {
    return fmt::format(
        "{}: dir {}/{} bytes {}/{} files {}/{} more {}/{} moreBytes {}/{} "
        "capped {}/{} mod equal {}",
        at, a.dir, b.dir, a.bytes, b.bytes, a.files, b.files, a.more, b.more, a.moreBytes,
        b.moreBytes, a.capped, b.capped, a.mod == b.mod);
  }
  if (a.kids.size() != b.kids.size()) {
    return fmt::format("{}: {} / {} children", at, a.kids.size(), b.kids.size());
  }
  // Children are compared by position, so the same rows in another order count as a difference
  // too. The walk stops at the first one found.
  for (size_t i = 0; i < a.kids.size(); ++i) {
    std::string d = TreeDiff(a.kids[i], b.kids[i], at + "/" + a.kids[i].name);
    if (!d.empty()) return d;
  }
  return "";
}

// Folders in and out of the listing depth, links, hard links, a pipe, empty and unreadable
// folders, a folder past the 100-row cut with equal sizes, and more large files than the list
// keeps, many of one size, spread over folders: the engine on one thread and on eight gives
// what one plain walk gives, down to the order of equal sizes.
TEST_F(Map, ThreadsGiveWhatOnePlainWalkGives) {
  // Lets the account nobody enter and list the root folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Put(F("a/b/c/small"), 3);
  Put(F("a/b/mid"), 4000);
  Put(F("a/top"), 1 << 20);
  ASSERT_EQ(::link(F("a/top").c_str(), F("a/b/top-again").c_str()), 0);
  ASSERT_EQ(::link(F("a/top").c_str(), F("hard").c_str()), 0);
  ASSERT_EQ(::symlink(F("a").c_str(), F("a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink(F("a/top").c_str(), F("file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(F("a/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(F("empty")).has_value());
  ASSERT_TRUE(MkdirAll(F("e1/e2/e3")).has_value());
  Put(F("closed/inside/secret"), 100);
  Put(F("a/b/c/closed-too/x"), 5);
  // Nine sizes over 150 files put the cut inside a group of equals: 99 files have 103 bytes or
  // more, so the 100th row is one of the seventeen with 102, and name order has to pick it.
  for (int i = 0; i < 150; ++i) Put(F(fmt::format("wide/w{:03}", i)), 100 + i % 9);
  for (int i = 0; i < 260; ++i) {
    // Again the cut falls among equals. With the four large files under "deep", 189 files are
    // larger than 1 MiB + 3, so only 11 of the 37 files of exactly that size fit into the 200.
    Put(F(fmt::format("big{}/part{}/f{:03}", i % 13, i % 3, i)), (int64_t{1} << 20) + (i % 7) * 3);
  }
  std::string deep = "deep";
  // "deep" is at depth 1 and l15 at depth 16, where listing ends. The large files in l15 and l20
  // therefore lie in folders that are only summed.
  for (int i = 1; i <= 22; ++i) {
    deep += "/l" + std::to_string(i);
    Put(F(deep + "/f"), i);
    if (i % 5 == 0) Put(F(deep + "/big"), (int64_t{1} << 20) + i);
    if (i == 18) Put(F(deep + "/side/s"), 9);
  }
  // The modes change only after the files are in place, since an ordinary account could not create
  // anything in a closed folder.
  ASSERT_EQ(::chmod(F("closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(F("a/b/c/closed-too").c_str(), 0), 0);

  std::string out = AsNobody([&] {
    // The reference walk runs under the same account as the engine, so both meet the same closed
    // folders.
    ReferenceWalk ref;
    ref.root = dir_.path();
    struct stat st;
    if (::stat(ref.root.c_str(), &st) != 0) return std::string("no root");
    ref.dev = st.st_dev;
    ref.heap.limit = 200;
    entry want = ref.Walk("", 0);
    // Walk gives the root no name, while the engine's tree names it after the last part of its
    // path.
    want.name = BaseName(ref.root);
    std::vector<fileHit> top = ref.heap.sorted();
    std::string got;
    for (int threads : {1, 8}) {
      // A new engine for each thread count, so that nothing carries over from the run before.
      Engine e(scopes(), [] { return false; });
      e.walkThreads = threads;
      auto res = e.Analyze("t", false);
      if (!res.scan) return std::string("failed: ") + res.err->message();
      const Scan& s = *res.scan;
      std::string d = TreeDiff(want, s.tree->ToEntry(s.tree->Root()), "");
      if (!d.empty()) got += fmt::format("{} threads: tree {}\n", threads, d);
      if (s.bytes != want.bytes || s.files != want.files || s.dirs != ref.dirs ||
          s.denied != ref.denied || s.skipped != ref.skipped || s.depthCapped != ref.depthCapped ||
          !s.errors.empty() || s.partial) {
        got += fmt::format("{} threads: counts {} {} {} {} {} {}\n", threads, s.bytes, s.files,
                           s.dirs, s.denied, s.skipped, s.depthCapped);
      }
      if (s.top->size() != top.size()) {
        got += fmt::format("{} threads: {} largest, want {}\n", threads, s.top->size(), top.size());
      } else {
        for (size_t i = 0; i < top.size(); ++i) {
          const fileHit& h = (*s.top)[i];
          if (h.rel != top[i].rel || h.name != top[i].name || h.bytes != top[i].bytes ||
              h.mod != top[i].mod) {
            got += fmt::format("{} threads: largest {} is {}, want {}\n", threads, i, h.rel,
                               top[i].rel);
            break;
          }
        }
      }
    }
    // The fixture holds what it is meant to.
    if (ref.denied != 2 || !ref.depthCapped || top.size() != 200 || ref.skipped != 3) {
      got += fmt::format("fixture: denied {} skipped {} largest {}\n", ref.denied, ref.skipped,
                         top.size());
    }
    return got;
  });
  ::chmod(F("closed").c_str(), 0755);
  ::chmod(F("a/b/c/closed-too").c_str(), 0755);
  EXPECT_EQ(out, "");
}

TEST_F(Map, LargestListHoldsTwoHundred) {
  // Sparse files: sizes without the disk space.
  for (int i = 0; i < 200; ++i) Put(F(fmt::format("big/f{:03}", i)), (int64_t{1} << 20) + i);
  ASSERT_TRUE(eng_.Analyze("t", false).scan);
  auto l = eng_.Largest("t", "", 0, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->files.size(), 200u);
  EXPECT_TRUE(l->truncated);  // already at exactly 200
  Put(F("big/g"), (int64_t{1} << 20) + 500);
  // Largest answers from the stored scan, so the new file shows up only after another analysis.
  ASSERT_TRUE(eng_.Analyze("t", false).scan);
  l = eng_.Largest("t", "", 0, false);
  ASSERT_EQ(l->files.size(), 200u);
  EXPECT_EQ(l->files.front().rel, "big/g");
  EXPECT_EQ(l->files.back().rel, "big/f001");  // the smallest, f000, was left out
}

TEST_F(Map, TreeErrors) {
  // An unknown scope and a known one without a scan give different errors.
  EXPECT_TRUE(eng_.Tree("t", "", false).error().Is(ErrNotAnalyzed));
  EXPECT_TRUE(eng_.Tree("nope", "", false).error().Is(ErrNoScope));
  Put(F("d/file"), 5);
  ASSERT_TRUE(eng_.Analyze("t", false).scan);
  auto climb = eng_.Tree("t", "../x", false);
  ASSERT_FALSE(climb);
  EXPECT_TRUE(climb.error().Is(ErrPath));
  EXPECT_EQ(climb.error().message(), "path ../x must not climb above the scope");
  EXPECT_TRUE(eng_.Tree("t", "d/file", false).error().Is(ErrNotAnalyzed));  // a file
  EXPECT_TRUE(eng_.Tree("t", "D", false).error().Is(ErrNotAnalyzed));       // exact names
  // Blanks and slashes around the path are trimmed, while case has to match, as the line above
  // shows.
  EXPECT_TRUE(eng_.Tree("t", " /d/ ", false).has_value());
  EXPECT_TRUE(eng_.Analyze("admin", false).err->Is(ErrAdminOnly));
  ASSERT_TRUE(eng_.Analyze("admin", true).scan);
  // A stored scan made with elevation is not open to callers without it: the check is repeated on
  // each read.
  EXPECT_TRUE(eng_.Tree("admin", "", false).error().Is(ErrAdminOnly));
  EXPECT_TRUE(eng_.Largest("admin", "", 0, false).error().Is(ErrAdminOnly));
}

TEST_F(Map, DepthCaps) {
  // 70 levels: 0..15 listed, 16 summed, files below level 64 not counted at all.
  std::string p = dir_.path();
  for (int i = 1; i <= 70; ++i) {
    p += "/d" + std::to_string(i);
    Put(p + "/f", 1);
  }
  auto res = eng_.Analyze("t", false);
  ASSERT_TRUE(res.scan);
  EXPECT_TRUE(res.scan->depthCapped);
  EXPECT_EQ(res.scan->files, 64);  // folders at depths 1..64 hold one file each
  std::string rel = "d1";
  for (int i = 2; i <= 15; ++i) rel += "/d" + std::to_string(i);
  auto l15 = eng_.Tree("t", rel, false);
  ASSERT_TRUE(l15);
  // The folder d16 and the file f. The folder comes first with its 49 bytes against 1.
  ASSERT_EQ(l15->children->size(), 2u);
  const Node& d16 = (*l15->children)[0];
  EXPECT_EQ(d16.name, "d16");
  EXPECT_TRUE(d16.capped);
  // The summed row still carries everything counted below it: levels 16 to 64 hold one file each,
  // which makes 49.
  EXPECT_EQ(d16.files, 64 - 15);
  EXPECT_FALSE(eng_.Tree("t", rel + "/d16", false)->children);  // summed, not listed
  EXPECT_EQ(res.scan->dirs, 65);                                // depth 0 .. 64
}

TEST_F(Map, UnreadableFolderAndRoot) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Put(F("open/f"), 100);
  Put(F("closed/secret"), 100);
  ASSERT_EQ(::chmod(F("closed").c_str(), 0), 0);
  std::string out = AsNobody([&] {
    Engine e(scopes(), [] { return false; });
    // A closed folder below the root does not fail the analysis; it only lowers what can be
    // counted and sets needsElevation.
    auto res = e.Analyze("t", false);
    if (!res.scan) return std::string("failed: ") + res.err->message();
    auto l = e.Tree("t", "", false);
    std::string closed;
    for (const Node& n : *l->children) {
      if (n.name == "closed") closed = fmt::format("{}:{}", n.bytes, n.capped);
    }
    return fmt::format("denied={} needs={} bytes={} closed={}", res.scan->denied,
                       res.scan->needsElevation, res.scan->bytes, closed);
  });
  EXPECT_EQ(out, "denied=1 needs=true bytes=100 closed=0:true");

  // For accounts other than the owner, 0711 allows passing through the folder but not listing its
  // names. A root that can't be listed is an error, unlike a closed subfolder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // the root: not listable
  out = AsNobody([&] {
    Engine e(scopes(), [] { return false; });
    auto res = e.Analyze("t", false);
    return res.err ? res.err->message() : "no error";
  });
  EXPECT_EQ(out, dir_.path() +
                     " could not be read: permission denied. Relaunch the panel elevated to "
                     "analyze it.");
  ::chmod(F("closed").c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0700);
}

TEST_F(Map, CancelMidWalkCachesAPartialScan) {
  for (int i = 0; i < 5; ++i) Put(F(fmt::format("d{}/f", i)), 10);
  EXPECT_FALSE(eng_.Cancel());  // nothing runs
  // The hook runs during the walk, so the cancel arrives while a job is surely under way. It acts
  // on d1 alone and therefore cancels once.
  eng_.onListDir = [this](const std::string& rel) {
    if (rel == "d1") {
      Progress p = eng_.Snapshot();
      EXPECT_TRUE(p.active);
      EXPECT_EQ(p.op, "analyze");
      EXPECT_TRUE(p.current.starts_with("d")) << p.current;  // d1 or one listed beside it
      EXPECT_TRUE(eng_.Cancel());
      EXPECT_TRUE(eng_.Snapshot().canceling);
    }
  };
  auto res = eng_.Analyze("t", false);
  // A canceled analysis returns both a scan and an error, so a caller can't take the one as proof
  // that the other is absent.
  ASSERT_TRUE(res.scan);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Is(ErrCanceled));
  EXPECT_TRUE(res.scan->partial);
  EXPECT_LT(res.scan->files, 5);
  auto cached = eng_.Cached("t");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->partial);
  // The root row is marked as incomplete, so a partial result can be told from a full one in the
  // tree as well.
  EXPECT_TRUE(eng_.Tree("t", "", false)->capped);
  EXPECT_FALSE(eng_.Snapshot().active);
  EXPECT_FALSE(eng_.Cancel());
}

TEST_F(Map, OneJobAtATime) {
  Put(F("d/f"), 10);
  eng_.onListDir = [this](const std::string&) {
    // Called from inside the running walk, these have to refuse at once. Waiting for the job to
    // finish would hang, because the job is waiting for this hook.
    EXPECT_TRUE(eng_.Analyze("t", false).err->Is(ErrBusy));
    EXPECT_TRUE(eng_.Delete("t", {"d/f"}, true).error().Is(ErrBusy));
  };
  ASSERT_TRUE(eng_.Analyze("t", false).scan);
}

// The walk runs on the engine's own thread, so that a shutdown can end it and join it while the
// caller still gets the partial scan.
TEST_F(Map, ShutdownEndsAWalkUnderWayAndRefusesTheNext) {
  for (int i = 0; i < 5; ++i) Put(F(fmt::format("d{}/f", i)), 10);
  const auto caller = std::this_thread::get_id();
  std::thread::id walker;
  std::thread stopper;
  eng_.onListDir = [&](const std::string& rel) {
    if (rel == "d1") {
      walker = std::this_thread::get_id();
      // Shutdown needs a thread of its own: it waits for the walk to end, and the hook is part of
      // that walk. The loop below holds the walk in d1 until the cancel is visible, so the scan
      // can't complete first.
      stopper = std::thread([this] { EXPECT_TRUE(eng_.Shutdown(std::chrono::seconds(30))); });
      while (!eng_.Snapshot().canceling) std::this_thread::yield();
    }
  };
  auto res = eng_.Analyze("t", false);
  stopper.join();
  EXPECT_NE(walker, caller);
  ASSERT_TRUE(res.scan);
  EXPECT_TRUE(res.scan->partial);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Is(ErrCanceled));
  // After a shutdown neither kind of job starts, and the refused delete leaves its file in place.
  EXPECT_FALSE(eng_.Analyze("t", false).scan);
  EXPECT_FALSE(eng_.Delete("t", {"d0/f"}, true));
  EXPECT_TRUE(FileExists(F("d0/f")));
}

TEST_F(Map, DeleteUpdatesTheTreeInPlace) {
  Put(F("keep/k"), 5);
  Put(F("gone/a.bin"), 2 << 20);
  Put(F("gone/sub/b"), 3);
  Put(F("file.iso"), 1 << 20);
  ASSERT_TRUE(eng_.Analyze("t", false).scan);
  EXPECT_TRUE(eng_.Delete("t", {"file.iso"}, false).error().Is(ErrAdminOnly));

  // Paths are handled one by one, and a bad one does not stop the rest. The last three are refused
  // with one message each: two name the scope itself and one climbs out of it.
  auto r = eng_.Delete("t", {"gone", "file.iso", "file.iso", "", ".", "../x"}, true);
  ASSERT_TRUE(r);
  // a.bin, sub/b and file.iso; the two folders are gone and gone/sub.
  EXPECT_EQ(r->files, 3);
  EXPECT_EQ(r->dirs, 2);
  EXPECT_EQ(r->bytes, (2 << 20) + 3 + (1 << 20));
  EXPECT_EQ(r->missing, 1);  // the same path twice
  EXPECT_EQ(r->refused, 3);
  ASSERT_EQ(r->errors.size(), 3u);
  EXPECT_EQ(r->errors[0], "refusing to delete the analyzed location itself");
  EXPECT_EQ(r->errors[2], "path ../x must not climb above the scope");
  // What the stored scan holds after the deletion: only keep/k with its 5 bytes.
  EXPECT_EQ(r->scanBytes, 5);
  EXPECT_EQ(r->scanFiles, 1);
  EXPECT_FALSE(FileExists(F("gone/a.bin")));

  auto l = eng_.Tree("t", "", false);
  ASSERT_TRUE(l);
  // The stored tree was adjusted and not scanned again, and the flag tells the reader so.
  EXPECT_TRUE(l->stale);
  ASSERT_EQ(l->children->size(), 1u);
  EXPECT_EQ((*l->children)[0].name, "keep");
  EXPECT_TRUE(eng_.Largest("t", "", 0, false)->files.empty());
}

TEST_F(Map, DeleteWithoutAnAnalysisAndThroughLinks) {
  vl::testing::TempDir outside("vl-diskmap-out");
  Put(outside.File("canary"), 7);
  Put(F("holder/own"), 1);
  ASSERT_EQ(::symlink(outside.path().c_str(), F("holder/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), F("last").c_str()), 0);
  // "last" is a link to the outside folder and "last/canary" leads through it, while "holder" is a
  // real folder with such a link inside.
  auto r = eng_.Delete("t", {"last", "last/canary", "holder"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 2);  // the link itself and the way through it
  // Only "own" counts as a file. The link inside holder goes with its folder, but is neither
  // followed nor counted.
  EXPECT_EQ(r->files, 1);
  EXPECT_EQ(r->dirs, 1);
  // With no stored scan there are no totals to report, so the field stays empty and does not read
  // 0.
  EXPECT_FALSE(r->scanBytes.has_value());
  EXPECT_TRUE(FileExists(outside.File("canary")));
  EXPECT_FALSE(PathExists(F("holder")));
}

}  // namespace
}  // namespace vl::diskmap
