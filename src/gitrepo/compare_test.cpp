#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "gitrepo/git_test_support.h"
#include "gitrepo/local.h"

namespace vl::gitrepo {
namespace {

using testing::NewRepo;
using testing::Sh;

// `n` empty commits on a new branch from main, through fast-import (one process, not one per
// commit).
void manyCommits(const std::string& repo, const std::string& branch, int n) {
  Sh(repo, "for i in $(seq 1 " + std::to_string(n) + "); do printf 'commit refs/heads/" + branch +
               "\\ncommitter Ada <a@b> 1767323045 +0000\\ndata <<EOM\\nc%s\\nEOM\\n' $i; "
               "[ $i = 1 ] && printf 'from refs/heads/main^0\\n'; printf '\\n'; done | "
               "git fast-import --quiet");
}

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewRepo(tmp_.path(), "r"); }
  vl::testing::TempDir tmp_{"vl-gitcmp"};
  std::string repo_;
  Context ctx_ = Context::Background();
};

TEST_F(CompareTest, SameCommit) {
  auto c = LocalCompare(ctx_, repo_, "main", "HEAD", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Source, "local");
  EXPECT_EQ(c->Mode, "three-dot");
  EXPECT_EQ(c->Base, "main");
  EXPECT_EQ(c->Head, "HEAD");
  EXPECT_EQ(c->Ahead, 0);
  EXPECT_EQ(c->Behind, 0);
  EXPECT_TRUE(c->Commits.empty());
  EXPECT_TRUE(c->Files.empty());
  EXPECT_EQ(c->MergeBase, headCommit(ctx_, repo_));
  EXPECT_EQ(json::Marshal(*c).find("\"commits\":[]") != std::string::npos, true);
}

TEST_F(CompareTest, CommitListCut) {
  manyCommits(repo_, "many", 300);
  manyCommits(repo_, "exact", 250);
  Sh(repo_, "echo more >> README && git commit -qam behind");
  auto c = LocalCompare(ctx_, repo_, "main", "many", "three-dot");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Commits.size(), 250u);
  EXPECT_TRUE(c->Truncated);
  EXPECT_EQ(c->Ahead, 300);
  EXPECT_EQ(c->Behind, 1);
  EXPECT_EQ(c->Commits[0].Subject, "c300");  // newest first
  EXPECT_EQ(c->Commits[0].Author, "Ada");
  EXPECT_EQ(c->Commits[0].SHA.size(), 40u);
  EXPECT_FALSE(c->Commits[0].Short.empty());
  EXPECT_EQ(c->Commits[0].Date, "2026-01-02T03:04:05+00:00");
  auto exact = LocalCompare(ctx_, repo_, "main", "exact", "three-dot");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Commits.size(), 250u);
  EXPECT_FALSE(exact->Truncated);
}

TEST_F(CompareTest, ThousandFilesListedTotalsOverAll) {
  Sh(repo_,
     "git checkout -qb wide && for i in $(seq 1 1200); do printf 'a\\nb\\n' > f$i; done && "
     "git add . && git commit -qm wide");
  auto c = LocalCompare(ctx_, repo_, "main", "wide", "two-dot");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Mode, "two-dot");
  EXPECT_EQ(c->Files.size(), 1000u);
  EXPECT_TRUE(c->Truncated);
  EXPECT_EQ(c->Additions, 2400);
  EXPECT_EQ(c->Deletions, 0);
  EXPECT_EQ(c->Files[0].Status, "added");
  EXPECT_EQ(c->Files[0].Additions, 2);
}

TEST_F(CompareTest, RenameBinaryModeOnly) {
  Sh(repo_,
     "seq 1 50 > moved && printf 'x\\0y' > blob && echo s > script && git add . && "
     "git commit -qm base && git checkout -qb feat && git mv moved renamed && echo 51 >> renamed "
     "&& printf 'z\\0w' > blob && chmod +x script && git commit -qam change");
  auto c = LocalCompare(ctx_, repo_, "main", "feat", "");
  ASSERT_TRUE(c);
  std::map<std::string, FileChange> by;
  for (const auto& f : c->Files) by[f.Path] = f;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["renamed"].Status, "renamed");
  EXPECT_EQ(by["renamed"].OldPath, "moved");
  EXPECT_EQ(by["renamed"].Additions, 1);
  EXPECT_TRUE(by["blob"].Binary);
  EXPECT_EQ(by["blob"].Additions, 0);
  EXPECT_EQ(by["script"].Status, "modified");
  EXPECT_FALSE(by["script"].Binary);

  auto bin = LocalFileDiff(ctx_, repo_, "main", "feat", "", "blob", "");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->Binary);
  EXPECT_EQ(bin->Patch, "");
  auto mode = LocalFileDiff(ctx_, repo_, "main", "feat", "", "script", "");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Patch, "");
  EXPECT_EQ(mode->Additions + mode->Deletions, 0);
  EXPECT_FALSE(mode->Binary);
  auto ren = LocalFileDiff(ctx_, repo_, "main", "feat", "", "renamed", "moved");
  ASSERT_TRUE(ren);
  EXPECT_EQ(ren->OldPath, "moved");
  EXPECT_EQ(ren->Status, "modified");
  EXPECT_TRUE(ren->Patch.starts_with("@@")) << ren->Patch;
  EXPECT_EQ(ren->Additions, 1);
  EXPECT_EQ(ren->Deletions, 0);
}

TEST_F(CompareTest, UnrelatedHistories) {
  Sh(repo_,
     "git checkout -q --orphan alone && echo o > other && git add other && git commit -qm o");
  auto three = LocalCompare(ctx_, repo_, "main", "alone", "three-dot");
  ASSERT_FALSE(three);
  EXPECT_TRUE(IsGitError(three.error())) << three.error().message();
  // The counts and the log of unrelated histories succeed; the three-dot diffs fail, and the
  // failure told is the diff's, as when the runs went one after another.
  EXPECT_TRUE(three.error().message().starts_with("git diff: ")) << three.error().message();
  EXPECT_NE(three.error().message().find("no merge base"), std::string::npos);
  auto two = LocalCompare(ctx_, repo_, "main", "alone", "two-dot");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->MergeBase, "");
  EXPECT_EQ(two->Ahead, 1);
  EXPECT_EQ(two->Behind, 1);
}

TEST_F(CompareTest, NamesRefusedAndUnknown) {
  EXPECT_TRUE(LocalCompare(ctx_, repo_, "-main", "main", "").error().Is(ErrBadRef()));
  EXPECT_EQ(LocalCompare(ctx_, repo_, "main", "gone", "").error().message(),
            "\"gone\" is not a branch, tag or commit in this repository");
  // Both names are looked up together; the base's failure is the one told.
  EXPECT_EQ(LocalCompare(ctx_, repo_, "lost", "gone", "").error().message(),
            "\"lost\" is not a branch, tag or commit in this repository");
  EXPECT_TRUE(LocalCompare(ctx_, repo_, "main", "-x", "").error().Is(ErrBadRef()));
  EXPECT_EQ(LocalFileDiff(ctx_, repo_, "-x", "main", "", "  ", "").error().message(),
            "name the file");
}

// The answer is the one the commands give when run one after another from a shell: the merge
// base, the counts, the commits in order, each file's status, paths and line counts.
TEST_F(CompareTest, AnswerIsTheCommandsOneAfterAnother) {
  Sh(repo_,
     "seq 1 40 > keep && seq 1 30 > moving && echo a > gone && git add . && git commit -qm base && "
     "git checkout -qb topic && for i in $(seq 1 12); do echo $i >> keep; git commit -qam k$i; "
     "done && git mv moving moved && echo 31 >> moved && git rm -q gone && printf 'n\\0b' > bin && "
     "git add . && git commit -qm mix && git checkout -q main && echo m >> README && "
     "git commit -qam side");
  for (std::string mode : {"three-dot", "two-dot"}) {
    SCOPED_TRACE(mode);
    std::string range = mode == "two-dot" ? "main topic" : "main...topic";
    auto c = LocalCompare(ctx_, repo_, "main", "topic", mode);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->MergeBase, std::string(TrimSpace(Sh(repo_, "git merge-base main topic"))));
    auto counts = Fields(Sh(repo_, "git rev-list --left-right --count main...topic"));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(std::to_string(c->Behind), counts[0]);
    EXPECT_EQ(std::to_string(c->Ahead), counts[1]);
    std::string shas;
    for (const auto& commit : c->Commits) shas += commit.SHA + "\n";
    EXPECT_EQ(shas, Sh(repo_, "git log --format=%H main..topic"));
    std::string files;
    for (const auto& f : c->Files) {
      files += f.Status + " " + f.OldPath + ">" + f.Path + " " + std::to_string(f.Additions) + " " +
               std::to_string(f.Deletions) + (f.Binary ? " binary" : "") + "\n";
    }
    EXPECT_EQ(files, mode == "two-dot" ? "modified >README 0 1\n"
                                         "added >bin 0 0 binary\n"
                                         "deleted >gone 0 1\n"
                                         "modified >keep 12 0\n"
                                         "renamed moving>moved 1 0\n"
                                       : "added >bin 0 0 binary\n"
                                         "deleted >gone 0 1\n"
                                         "modified >keep 12 0\n"
                                         "renamed moving>moved 1 0\n");
    EXPECT_EQ(c->Additions, 13);
    EXPECT_EQ(c->Deletions, mode == "two-dot" ? 2 : 1);
  }
}

TEST_F(CompareTest, LargePatchesCut) {
  // 600 KiB of 100-byte lines, and one line longer than the limit.
  Sh(repo_,
     "git checkout -qb big && awk 'BEGIN{for(i=0;i<6144;i++) printf \"%099d\\n\", i}' > lines && "
     "head -c 600000 /dev/zero | tr '\\0' 'q' > oneline && git add . && git commit -qm big");
  auto lines = LocalFileDiff(ctx_, repo_, "main", "big", "", "lines", "");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->PatchTruncated);
  EXPECT_LE(lines->Patch.size(), kPatchLimit);
  EXPECT_EQ(lines->Patch.back(), '\n');
  EXPECT_GT(lines->Patch.size(), kPatchLimit - 101);
  // Counts come from the kept lines only.
  int64_t plus = 0;
  for (size_t at = lines->Patch.find("\n+"); at != std::string::npos;
       at = lines->Patch.find("\n+", at + 1)) {
    plus++;
  }
  EXPECT_EQ(lines->Additions, plus);
  EXPECT_LT(lines->Additions, 6144);

  // The hunk header's line feed is the last one inside the limit: the cut keeps only it.
  auto one = LocalFileDiff(ctx_, repo_, "main", "big", "", "oneline", "");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->PatchTruncated);
  EXPECT_EQ(one->Patch, "@@ -0,0 +1 @@\n");
  EXPECT_EQ(one->Additions, 0);
}

TEST_F(CompareTest, FilePathIsNeverAPattern) {
  Sh(repo_,
     "git checkout -qb pat && echo 1 > x1 && echo 2 > x2 && echo star > 'x*' && git add . && "
     "git commit -qm pat");
  auto star = LocalFileDiff(ctx_, repo_, "main", "pat", "", "x*", "");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Additions, 1);
  EXPECT_NE(star->Patch.find("+star"), std::string::npos);
  EXPECT_EQ(star->Patch.find("\n+1\n"), std::string::npos);
  auto all = LocalFileDiff(ctx_, repo_, "main", "pat", "", "*", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Patch, "");
  auto exclude = LocalFileDiff(ctx_, repo_, "main", "pat", "", ":(exclude)x1", "");
  ASSERT_TRUE(exclude);
  EXPECT_EQ(exclude->Patch, "");
}

TEST(Parsers, NameStatusAndNumstat) {
  using namespace std::string_literals;
  std::string ns = "M\0a b\0R087\0old\0new\0A\0add\0D\0del\0T\0link\0C100\0src\0dst\0U\0u\0"s;
  auto files = parseNameStatus(ns);
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0].Status, "modified");
  EXPECT_EQ(files[0].Path, "a b");
  EXPECT_EQ(files[1].Status, "renamed");
  EXPECT_EQ(files[1].OldPath, "old");
  EXPECT_EQ(files[1].Path, "new");
  EXPECT_EQ(files[4].Status, "type changed");
  EXPECT_EQ(files[5].Status, "copied");
  EXPECT_EQ(files[6].Status, "modified");
  std::string num =
      "3\t1\ta b\0"
      "2\t0\t\0old\0new\0-\t-\tadd\0x\t1\tdel\0-3\t-1\tlink\0bad\0"s;
  applyNumstat(files, num);
  EXPECT_EQ(files[0].Additions, 3);
  EXPECT_EQ(files[0].Deletions, 1);
  EXPECT_EQ(files[1].Additions, 2);
  EXPECT_TRUE(files[2].Binary);
  EXPECT_EQ(files[3].Additions, 0);
  EXPECT_EQ(files[3].Deletions, 1);
  EXPECT_EQ(files[4].Additions, 0);  // git never prints a negative count
  EXPECT_EQ(files[4].Deletions, 0);

  EXPECT_EQ(stripDiffHeader("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"),
            "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(stripDiffHeader("@@ -1 +1 @@\n"), "@@ -1 +1 @@\n");
  EXPECT_EQ(stripDiffHeader("diff --git a/x b/x\nold mode 100644\n"), "");

  // The counts find their files by path, whatever order the two lists come in; counts for a
  // path the name list lacks are dropped.
  struct OrderCase {
    std::string numstat;
    std::vector<std::pair<int64_t, int64_t>> want;  // additions, deletions of x, y, z
  };
  for (const auto& tc : std::vector<OrderCase>{
           {"1\t2\tx\0003\t4\ty\0005\t6\tz\0"s, {{1, 2}, {3, 4}, {5, 6}}},
           {"5\t6\tz\0003\t4\ty\0001\t2\tx\0"s, {{1, 2}, {3, 4}, {5, 6}}},
           {"7\t7\tw\0003\t4\ty\0"s, {{0, 0}, {3, 4}, {0, 0}}},
       }) {
    SCOPED_TRACE(tc.numstat);
    auto three = parseNameStatus("M\0x\0M\0y\0M\0z\0"s);
    applyNumstat(three, tc.numstat);
    ASSERT_EQ(three.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(three[i].Additions, tc.want[i].first) << three[i].Path;
      EXPECT_EQ(three[i].Deletions, tc.want[i].second) << three[i].Path;
    }
  }

  FileChange fc;
  fc.Additions = 5;
  setPatch(fc, "@@ -1 +1 @@\n-a\n+b\n+c\n");
  EXPECT_EQ(fc.Additions, 7);
  EXPECT_EQ(fc.Deletions, 1);
  EXPECT_FALSE(fc.PatchTruncated);
  FileChange line;
  setPatch(line, "+" + std::string(600 << 10, 'q'));  // one line, longer than the limit
  EXPECT_EQ(line.Patch.size(), kPatchLimit);
  EXPECT_TRUE(line.PatchTruncated);
  EXPECT_EQ(line.Additions, 1);
  FileChange lf;
  setPatch(lf, "\n" + std::string(kPatchLimit + 10, '+'));  // a line feed only at the first byte
  EXPECT_EQ(lf.Patch.size(), kPatchLimit);
  FileChange exact;
  setPatch(exact, std::string(kPatchLimit - 1, '+') + "\n");  // exactly at the limit: kept whole
  EXPECT_FALSE(exact.PatchTruncated);
}

}  // namespace
}  // namespace vl::gitrepo
