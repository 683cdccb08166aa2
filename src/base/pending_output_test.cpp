// The notes of long outputs under way and the start-up sweep of what a killed run left.
#include "base/pending_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl {
namespace {

using vl::testing::TempDir;

TEST(PendingOutput, TemporaryNamesOfTheirKindsOnly) {
  for (std::string kind : {"export", "clone", "upload", "import", "secret"}) {
    std::string name = PendingOutputName("dump.sql", kind);
    EXPECT_TRUE(name.starts_with(".dump.sql.vl-" + kind + "-")) << name;
    EXPECT_TRUE(IsPendingOutputName(name)) << name;
  }
  // The 250 letters are cut to 200. With the dot, ".vl-", "export", "-" and 12 digits the name has
  // 224 bytes, and it must still be recognised after the cut.
  std::string long_name = PendingOutputName(std::string(250, 'n'), "export");
  EXPECT_LE(long_name.size(), 255u);
  EXPECT_TRUE(IsPendingOutputName(long_name));
  struct Case {
    std::string name;
    bool pending;
  } cases[] = {
      {".report.pdf.vl-upload-0123456789ab", true},
      {".repo.vl-clone-abcdefabcdef", true},
      {"report.pdf.vl-upload-0123456789ab", false},    // no leading dot
      {".report.pdf.vl-upload-0123456789a", false},    // 11 digits
      {".report.pdf.vl-upload-0123456789abc", false},  // 13 digits
      {".report.pdf.vl-upload-0123456789AB", false},
      {".report.pdf.vl-save-0123456789ab", false},
      {".vl-export-0123456789ab", false},  // no final name
      {"dump.sql", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPendingOutputName(c.name), c.pending) << c.name;
}

// Five notes cover the outcomes: a file, a folder and a link to remove, a path that must be
// refused, and an output whose writer still runs.
TEST(PendingOutput, TheSweepRemovesWhatDeadRunsNotedAndNothingElse) {
  TempDir dir("vl-pending");
  const std::string notes = dir.File("notes");
  const std::string file = dir.File(".a.sql.vl-export-0123456789ab");
  const std::string folder = dir.File(".repo.vl-clone-0123456789ab");
  const std::string outside = dir.File("keep.txt");
  const std::string linked = dir.File(".b.sql.vl-export-0123456789ab");
  const std::string foreign = dir.File("precious");
  ASSERT_TRUE(WriteFile(file, "torn"));
  ASSERT_TRUE(MkdirAll(folder + "/.git"));
  ASSERT_TRUE(WriteFile(folder + "/.git/HEAD", "ref"));
  ASSERT_TRUE(WriteFile(outside, "keep"));
  ASSERT_TRUE(MkdirAll(foreign));
  ASSERT_TRUE(WriteFile(foreign + "/x", "x"));
  // The link has a valid temporary name but leads to a folder with content, so following it would
  // destroy "precious/x".
  ASSERT_EQ(::symlink(foreign.c_str(), linked.c_str()), 0);

  // A process that has ended: its pid is free of any running process.
  pid_t gone = ::fork();
  // _exit ends the child without running the exit handlers it inherited from the test program. The
  // parent then has to reap it, because an unreaped child still answers signal 0 and would pass
  // for running.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_TRUE(MkdirAll(notes));
  // Writes the same two lines as PendingOutput, but with a pid of the test's choosing.
  auto note = [&](const std::string& name, pid_t pid, const std::string& path) {
    ASSERT_TRUE(WriteFile(JoinPath(notes, name), std::to_string(pid) + "\n" + path + "\n"));
  };
  note("1.note", gone, file);
  note("2.note", gone, folder);
  note("3.note", gone, outside);  // not a temporary name: never removed
  note("4.note", gone, linked);   // the link goes, not what it points to
  // The parent process is certain to differ from this one and is taken as running. The test's own
  // pid would not do, since the sweep treats it as left over.
  note("5.note", ::getppid(), dir.File(".c.sql.vl-export-0123456789ab"));  // a running writer
  ASSERT_TRUE(WriteFile(dir.File(".c.sql.vl-export-0123456789ab"), "being written"));

  // The file, the folder and the link count. The refused path does not, although its note is
  // removed, and the running writer's output is not touched.
  EXPECT_EQ(RemovePendingLeftovers(notes), 3);
  EXPECT_FALSE(PathExists(file));
  EXPECT_FALSE(PathExists(folder));
  struct stat st {};
  // lstat looks at the link itself, which must be gone while its target stays.
  EXPECT_NE(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(FileExists(foreign + "/x"));
  EXPECT_TRUE(FileExists(outside));
  EXPECT_TRUE(FileExists(dir.File(".c.sql.vl-export-0123456789ab")));
  EXPECT_TRUE(FileExists(JoinPath(notes, "5.note")));
  EXPECT_FALSE(FileExists(JoinPath(notes, "1.note")));
  // A refused note is deleted too, so it does not come up again at the next sweep.
  EXPECT_FALSE(FileExists(JoinPath(notes, "3.note")));
}

TEST(PendingOutput, ANoteLivesAsLongAsItsOutput) {
  // kPendingNotesDir is a relative path, so PendingOutput finds the folder made below only while
  // `dir` is the working directory.
  vl::testing::WorkDir dir("vl-pending");
  const std::string notes = dir.File(std::string(kPendingNotesDir));
  auto count = [&] {
    int n = 0;
    std::error_code ec;
    // With an error code, a missing folder gives an empty range instead of an exception, and the
    // count is 0.
    for (const auto& e : std::filesystem::directory_iterator(notes, ec)) {
      n += e.path().extension() == ".note";
    }
    return n;
  };
  {
    PendingOutput none(dir.File(".x.vl-export-0123456789ab"));
    EXPECT_FALSE(DirExists(notes)) << "no notes folder: no note, and none made";
  }
  ASSERT_TRUE(MkdirAll(notes, 0700));
  {
    PendingOutput a(dir.File(".x.vl-export-0123456789ab"));
    // After the move `b` alone owns the note. A count of 1 shows that it was neither deleted nor
    // written twice; at the end of the block `a` has nothing left to remove.
    PendingOutput b = std::move(a);
    EXPECT_EQ(count(), 1);
    // The count above proved that one note exists, so the first entry can be read without a check
    // for the end.
    auto text = ReadFile(std::filesystem::directory_iterator(notes)->path().string());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              std::to_string(::getpid()) + "\n" + dir.File(".x.vl-export-0123456789ab") + "\n");
  }
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace vl
