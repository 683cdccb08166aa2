/*
 * Checks the deletion guard's verdicts, its path comparison rules and its removals against real
 * files, links, pipes and mounts in temporary folders. GuardTest lays out a working folder and
 * clears or redirects the environment variables the guard reads, so the expected refusal texts can
 * be spelled out exactly. RemoveTest builds on it with a tree that holds links to an outside
 * folder, whose canary files must survive the removals. Races are staged through
 * testHookAfterCheck and the onDir hook, which swap entries between a check and the removal. Cases
 * that need another account or a private mount namespace run in a forked child, so the test
 * process keeps its own rights and mounts.
 */
#include "hostclean/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::hostclean {
namespace {

using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using vl::testing::WorkDir;

// The ASSERT macros return from this helper alone, so after a failure here the calling test is
// marked failed but still runs on.
void Write(const std::string& p, std::string_view data = "x") {
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
}

// Runs fn in a child process, as the nobody account when the tests run as root; true when fn
// returned true.
bool InChild(const std::function<bool()>& fn, bool as_nobody) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user, because once setuid has given up root the process may
    // no longer change its group. A failed drop exits with 3, which the parent reports as false,
    // so fn never runs with root rights by mistake.
    if (as_nobody && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so WIFEXITED is asked first and a crash counts as
  // false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fixture of a working folder with one entry of each kind the guard tells apart: plain file,
// folder, link, pipe, protected config folder and a home folder. Members are built in the order
// they are declared, so wd has to stay first: home is derived from it, and home_env from home.
class GuardTest : public ::testing::Test {
 protected:
  WorkDir wd{"vl-guard"};
  std::string home = wd.File("users/me");
  ScopedEnv home_env{"HOME", home};
  // A null value stands for an unset variable. The Windows variables of the machine running the
  // tests would otherwise add folders to the guard's lists and change which reason comes first.
  ScopedEnv sysroot{"SystemRoot", nullptr};
  ScopedEnv windir{"windir", nullptr};
  ScopedEnv pf{"ProgramFiles", nullptr};
  ScopedEnv pf86{"ProgramFiles(x86)", nullptr};
  ScopedEnv pd{"ProgramData", nullptr};
  ScopedEnv up{"USERPROFILE", nullptr};

  void SetUp() override {
    Write(wd.File("config/a.json"));
    Write(wd.File("file"));
    ASSERT_TRUE(MkdirAll(wd.File("dir")).has_value());
    // Documents is itself protected, while notes below it may be deleted; DirReasonsInOrder relies
    // on both.
    ASSERT_TRUE(MkdirAll(home + "/Documents/notes").has_value());
    ASSERT_EQ(::symlink(wd.File("file").c_str(), wd.File("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(wd.File("fifo").c_str(), 0600), 0);
  }
};

// Where several rules fit one path, the expected text pins which of them is named. The working
// folder, for example, is a protected directory, is an ancestor of config and is a directory
// rather than a file, and the first of these is the answer.
TEST_F(GuardTest, FileReasonsInOrder) {
  std::string w = wd.path();
  struct Case {
    std::string path, shown, reason;
    // Set for the vanished path alone, so callers can tell "already gone" from a real refusal.
    bool not_exist = false;
  };
  std::vector<Case> cases = {
      {"", "", "not an absolute path"},
      {"rel/./x", "rel/./x", "not an absolute path"},
      {"/", "/", "it is a volume root"},
      {"/etc//passwd", "/etc/passwd", "it is inside the protected directory /etc"},
      {"/usr/bin/env", "/usr/bin/env", "it is inside the protected directory /usr"},
      {w + "/config/a.json", w + "/config/a.json",
       "it is inside the protected directory " + w + "/config"},
      {w + "/config", w + "/config", "it is inside the protected directory " + w + "/config"},
      {w, w, "it is a protected directory"},
      {home + "/Documents", home + "/Documents", "it is a protected directory"},
      {w + "/users", w + "/users", "it contains the protected directory " + home},
      {w + "/gone", w + "/gone", "it no longer exists", true},
      {w + "/link", w + "/link", "it is a link, and its target has not been checked"},
      {w + "/dir/", w + "/dir", "it is a directory, and only files may be deleted here"},
      {w + "/fifo", w + "/fifo", "it is not a plain file"},
  };
  // One rule set made once judges many paths as DeletableFile judges each.
  FileRules rules;
  for (const Case& c : cases) {
    // Each path goes through the single call and the prepared rule set, so the two ways of judging
    // cannot drift apart unnoticed.
    for (const auto& r : {DeletableFile(c.path), rules.Deletable(c.path)}) {
      ASSERT_TRUE(r.has_value()) << c.path;
      // The shown path is the cleaned one, /etc/passwd for /etc//passwd, but a relative path is
      // handed back as it was given.
      EXPECT_EQ(r->Path, c.shown) << c.path;
      EXPECT_EQ(r->Reason, c.reason) << c.path;
      EXPECT_EQ(r->NotExist, c.not_exist) << c.path;
    }
  }
  EXPECT_FALSE(DeletableFile(w + "/file").has_value());
  EXPECT_FALSE(rules.Deletable(w + "/file").has_value());
  EXPECT_EQ(DeletableFile("x")->Text(), "refusing x: not an absolute path");
}

// The folder rules word and order their reasons differently from the file rules: /usr is "the
// protected directory /usr" here, and /var is refused for holding /var/lib although it is not
// named itself. The /tmp case expects the temporary working folder to lie below /tmp.
TEST_F(GuardTest, DirReasonsInOrder) {
  std::string w = wd.path();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"relative", "not an absolute path"},
      {"/", "it is a volume root"},
      {"/usr", "it is the protected directory /usr"},
      {"/usr/share", "it is inside the protected directory /usr"},
      {"/var", "it contains the protected directory /var/lib"},
      {w + "/config", "it is the protected directory " + w + "/config"},
      // The working folder holds its hard-protected config folder, which is named first.
      {w, "it contains the protected directory " + w + "/config"},
      {home + "/Documents", "it is a protected directory"},
      {w + "/users", "it contains the protected directory " + home},
      {"/tmp", "it contains the protected directory " + w + "/config"},
      {w + "/gone", "it no longer exists"},
      {w + "/link", "it is a link, and its target has not been checked"},
      {w + "/file", "it is not a directory"},
      {w + "/fifo", "it is not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto r = DeletableDir(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->Reason, reason) << path;
  }
  EXPECT_TRUE(DeletableDir(w + "/gone")->NotExist);
  // Inside a protected folder that is not hard-protected, folders may go.
  EXPECT_FALSE(DeletableDir(home + "/Documents/notes").has_value());
  EXPECT_FALSE(DeletableDir(w + "/dir").has_value());
}

// SystemRoot holds an absolute path of this platform and so joins the protected folders, while the
// drive-letter value of ProgramData must leave no trace in the list.
TEST_F(GuardTest, WindowsEntriesCountOnlyAsAbsolutePaths) {
  TempDir win("vl-win");
  ScopedEnv sr("SystemRoot", win.path());
  ScopedEnv data("ProgramData", "C:\\ProgramData");
  auto hard = hardProtected();
  EXPECT_NE(std::find(hard.begin(), hard.end(), win.path() + "/System32"), hard.end());
  for (const auto& h : hard) EXPECT_EQ(h.find("C:"), std::string::npos) << h;
  // System32 is listed on its own too, yet the reason names the folder around it, so the outer
  // entry is the one that has to match first.
  EXPECT_EQ(DeletableDir(win.path() + "/System32")->Reason,
            "it is inside the protected directory " + win.path());
}

TEST(WindowsRules, ComparisonsAsText) {
  for (const char* root :
       {"C:\\", "c:", "D:/", "\\", "/", "\\\\host\\share", "\\\\host\\share\\"}) {
    // A share root counts with and without its trailing backslash, and a bare drive letter counts
    // like the drive's root.
    EXPECT_TRUE(winIsVolumeRoot(root)) << root;
  }
  for (const char* not_root : {"C:\\x", "\\\\host\\share\\x", "x", "\\x"}) {
    EXPECT_FALSE(winIsVolumeRoot(not_root)) << not_root;
  }
  // Cleaning drops the "." and cancels x against "..", which leaves C:\Program Files; slash
  // direction and letter case are then ignored.
  EXPECT_TRUE(winSameDir("C:\\Program Files\\.\\x\\..", "c:/program files"));
  EXPECT_TRUE(winIsAncestor("C:\\Program Files", "c:\\PROGRAM FILES\\app"));
  EXPECT_TRUE(winIsAncestor("C:\\", "C:\\Windows"));
  // An ancestor has to end at a separator, so a shared beginning of the name is not enough.
  EXPECT_FALSE(winIsAncestor("C:\\Program", "C:\\Program Files"));
  EXPECT_FALSE(winIsAncestor("C:\\Windows", "c:\\windows"));
  EXPECT_EQ(winClean("C:/a//b/../c/"), "C:\\a\\c");
}

TEST(PosixRules, ExactCaseSensitive) {
  EXPECT_TRUE(sameDir("/a/./b/", "/a/b"));
  EXPECT_FALSE(sameDir("/A", "/a"));
  EXPECT_TRUE(isAncestor("/a", "/a/b"));
  // The root already ends in the separator, so this case breaks if the comparison simply appends
  // another slash to the ancestor.
  EXPECT_TRUE(isAncestor("/", "/a"));
  EXPECT_FALSE(isAncestor("/a", "/ab"));
  EXPECT_FALSE(isAncestor("/a", "/a"));
  EXPECT_TRUE(isVolumeRoot("/"));
  EXPECT_TRUE(isVolumeRoot("/proc"));  // a mount point counts as a volume root
}

// Adds a tree of four plain names and two links, next to an outside folder the links point to.
// ExpectOutsideIntact reads the canary files back, which shows a followed link as lost or changed
// content.
class RemoveTest : public GuardTest {
 protected:
  TempDir outside{"vl-outside"};
  std::string tree = wd.File("tree");

  void SetUp() override {
    GuardTest::SetUp();
    Write(outside.File("keep/canary"), "canary");
    Write(outside.File("file-canary"), "canary");
    Write(tree + "/a/one", "12345");
    Write(tree + "/a/b/two", "123");
    ASSERT_EQ(::symlink(outside.File("keep").c_str(), (tree + "/a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.File("file-canary").c_str(), (tree + "/filelink").c_str()), 0);
    // A hard link shares its data with the outside file. Removing this name must leave the other
    // one readable, so the guard may neither empty nor overwrite a file before unlinking it.
    ASSERT_EQ(::link(outside.File("file-canary").c_str(), (tree + "/hard").c_str()), 0);
    Write(tree + "/ro", "ro");
    ASSERT_EQ(::chmod((tree + "/ro").c_str(), 0400), 0);
  }
  // The hook is a global whose lambdas capture the fixture by reference; left set, it would run in
  // the next test with dangling references.
  void TearDown() override { testHookAfterCheck = nullptr; }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadFile(outside.File("keep/canary")).value_or(""), "canary");
    EXPECT_EQ(ReadFile(outside.File("file-canary")).value_or(""), "canary");
  }
};

TEST_F(RemoveTest, TreeRemovesLinksAsLinksAndNeverFollows) {
  std::vector<std::string> dirs;
  int64_t seen = 0;
  TreeHooks hooks{nullptr, [&](const std::string& d) { dirs.push_back(d); },
                  [&](int64_t n) { seen += n; }};
  std::optional<GuardError> refused;
  TreeRemoval tr = RemoveTree(tree, hooks, &refused);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(tr.Complete);
  EXPECT_EQ(tr.Files, 4);  // one, two, hard and ro; the links are not counted
  // The sizes of one, two, hard and ro add up to 16 bytes; the hard link counts in full although
  // its data lives on under the outside name.
  EXPECT_EQ(tr.Bytes, 5 + 3 + 6 + 2);
  EXPECT_EQ(seen, tr.Bytes);
  // The three folders are the tree itself, a and a/b. The root is announced first, before its
  // contents.
  EXPECT_EQ(tr.Dirs, 3);
  EXPECT_EQ(dirs.front(), tree);
  EXPECT_FALSE(PathExists(tree));
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, FifoKeepsItsFoldersAndTreeIsIncomplete) {
  ASSERT_EQ(::mkfifo((tree + "/a/b/pipe").c_str(), 0600), 0);
  // A pipe is neither file, folder nor link, so it stays and keeps b, a and the tree in place,
  // while its neighbours still go. Leaving it is a decision and not a failure, hence the empty
  // error list.
  TreeRemoval tr = RemoveTree(tree, {}, nullptr);
  EXPECT_FALSE(tr.Complete);
  EXPECT_TRUE(PathExists(tree + "/a/b/pipe"));
  EXPECT_FALSE(PathExists(tree + "/a/one"));
  EXPECT_TRUE(tr.Errors.empty());
}

TEST_F(RemoveTest, CancelBeforeFirstEntryRemovesNothing) {
  TreeRemoval tr = RemoveTree(tree, {[] { return true; }, nullptr, nullptr}, nullptr);
  EXPECT_TRUE(tr.Canceled);
  EXPECT_FALSE(tr.Complete);
  EXPECT_TRUE(FileExists(tree + "/a/one"));
}

TEST_F(RemoveTest, FolderSwappedForLinkAfterCheckIsNotFollowed) {
  // The hook replaces the tree's own root with a link once the guard has allowed it. Removing
  // nothing at all is the required result, because the checked folder now lies under another name.
  testHookAfterCheck = [&](const std::string& p) {
    ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.File("keep").c_str(), p.c_str()), 0);
  };
  TreeRemoval tr = RemoveTree(tree, {}, nullptr);
  EXPECT_FALSE(tr.Complete);
  EXPECT_EQ(tr.Files, 0);
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, FolderSwappedDuringWalkIsRemovedAsALink) {
  // Between reading the tree's root and judging its entries, a/ becomes a link outside.
  TreeHooks hooks;
  hooks.onDir = [&](const std::string& d) {
    // The hook is called for each folder, and only the root's call may swap; later calls would
    // find a/ already moved.
    if (d != tree) return;
    ASSERT_EQ(::rename((tree + "/a").c_str(), wd.File("a.moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.File("keep").c_str(), (tree + "/a").c_str()), 0);
  };
  TreeRemoval tr = RemoveTree(tree, hooks, nullptr);
  // The link is removed as an entry of the tree, so the tree ends up complete, while the folder
  // moved aside keeps its files.
  EXPECT_TRUE(tr.Complete);
  ExpectOutsideIntact();
  EXPECT_TRUE(FileExists(wd.File("a.moved/one")));
}

TEST_F(RemoveTest, FileSwappedAfterCheck) {
  // The file for a link to an outside file, then its folder for a link to an outside folder.
  testHookAfterCheck = [&](const std::string& p) {
    ASSERT_EQ(::unlink(p.c_str()), 0);
    ASSERT_EQ(::symlink(outside.File("file-canary").c_str(), p.c_str()), 0);
  };
  RemoveOutcome r = RemoveFile(tree + "/a/one");
  // The file is judged again after the hook, so the swap surfaces as a refusal and not as a failed
  // removal.
  ASSERT_TRUE(r.refused.has_value());
  EXPECT_EQ(r.refused->Reason, "it is a link, and its target has not been checked");

  Write(outside.File("b/two"), "canary");
  testHookAfterCheck = [&](const std::string&) {
    ASSERT_EQ(::rename((tree + "/a/b").c_str(), wd.File("b.moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.File("b").c_str(), (tree + "/a/b").c_str()), 0);
  };
  r = RemoveFile(tree + "/a/b/two");
  // Here the way to the file changes instead of the file. The test asks only that the removal does
  // not succeed and that the outside file of the same name survives.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(outside.File("b/two")).value_or(""), "canary");
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, RemoveFileAndReadOnly) {
  RemoveOutcome r = RemoveFile(tree + "/ro");
  // Unlinking needs write permission on the folder, not on the file, so mode 0400 is no obstacle.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 2);
  EXPECT_FALSE(PathExists(tree + "/ro"));
  RemoveOutcome gone = RemoveFile(tree + "/ro");
  ASSERT_TRUE(gone.refused.has_value());
  EXPECT_TRUE(gone.refused->NotExist);
}

TEST_F(RemoveTest, DeniedIsCountedNotFatal) {
  // Without write permission on a/ its entries cannot be unlinked. The two calls below open the
  // way for the nobody account, so that a/ is what denies it and not a folder above.
  ASSERT_EQ(::chmod((tree + "/a").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(wd.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.c_str(), 0777), 0);
  bool ok = InChild(
      [&] {
        TreeRemoval tr = RemoveTree(tree, {}, nullptr);
        // Denied entries show up in the counter and stay out of Errors, which is kept for other
        // failures.
        return tr.Denied >= 1 && !tr.Complete && tr.Errors.empty();
      },
      true);
  ::chmod((tree + "/a").c_str(), 0755);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(FileExists(tree + "/a/one"));
}

TEST_F(RemoveTest, BindMountInsideTreeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  ASSERT_TRUE(MkdirAll(tree + "/mnt").has_value());
  bool ok = InChild(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return true;  // no namespaces here: nothing to show
        // Mounts are made private first, since a shared mount would pass the bind mount on to the
        // host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (::mount(outside.File("keep").c_str(), (tree + "/mnt").c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
          return false;
        }
        TreeRemoval tr = RemoveTree(tree, {}, nullptr);
        // The check has to run in the child, because the bind mount exists in its namespace only
        // and disappears with it.
        return !tr.Complete && FileExists(tree + "/mnt/canary");
      },
      false);
  EXPECT_TRUE(ok);
  ExpectOutsideIntact();
}

// Below a root, every element is opened without following links; the root's own are followed.
TEST(OpenBelowNoFollow, ALinkAnywhereBelowTheRootIsRefused) {
  TempDir dir("vl-nofollow");
  TempDir outside("vl-nofollow-out");
  Write(dir.File("real/run/report/index.html"));
  Write(outside.File("canary.txt"));
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.File("real/run/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("canary.txt").c_str(), dir.File("real/run/c.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("root-link").c_str()), 0);
  struct Case {
    std::string root, rel;
    int flags;
    int err;  // 0: opens
  };
  const std::vector<Case> cases = {
      {dir.File("real"), "run/report/index.html", O_RDONLY, 0},
      {dir.File("real"), "/run//./report/", O_RDONLY | O_DIRECTORY, 0},
      {dir.File("real"), "", O_RDONLY | O_DIRECTORY, 0},
      {dir.File("root-link"), "run/report/index.html", O_RDONLY, 0},  // the root's own link
      {dir.File("real"), "run/out/canary.txt", O_RDONLY, ELOOP},
      {dir.File("real"), "run/out", O_RDONLY | O_DIRECTORY, ELOOP},
      {dir.File("real"), "run/c.txt", O_RDONLY, ELOOP},
      {dir.File("real"), "run/../../x", O_RDONLY, EACCES},
      {dir.File("real"), "run/missing.txt", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    // Cleared so that the text printed for a failed case cannot stem from an earlier call.
    errno = 0;
    int fd = openBelowNoFollow(c.root, c.rel, c.flags);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << c.rel << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(fd, -1) << c.rel;
      EXPECT_EQ(errno, c.err) << c.rel;
    }
    if (fd >= 0) ::close(fd);
  }
  // The walk from "/" refuses a link on the way as before.
  EXPECT_EQ(openDirNoFollow(dir.File("root-link/run")), -1);
  int fd = openDirNoFollow(dir.File("real/run"));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace vl::hostclean
