/*
 * Runs the local git functions against real repositories that shell commands build in a temporary
 * folder, then compares the parsed results and the exact error wording with what that history must
 * give. Expected names, subjects and dates rest on the commit "first" that NewRepo leaves on main.
 * Two tests swap PATH, so that git is a script that hangs or cannot be found at all. The
 * credential test needs no repository: it feeds fixed stderr texts to the classifier and to
 * hand-built GitError values.
 */
#include "gitrepo/local.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "gitrepo/git_test_support.h"

namespace vl::gitrepo {
namespace {

using testing::NewRepo;
using testing::Sh;

// GoogleTest constructs a new fixture for each test, so every test starts with its own tmp_ and
// names such as "r" can be reused without clashing.
class LocalTest : public ::testing::Test {
 protected:
  vl::testing::TempDir tmp_{"vl-gitrepo"};
  Context ctx_ = Context::Background();
};

TEST_F(LocalTest, DetachedHead) {
  auto repo = NewRepo(tmp_.path(), "r");
  // The detach goes one commit back so that HEAD and main differ: status must report "first", the
  // commit checked out, while the ref list still shows main at "second".
  Sh(repo, "echo two >> README && git commit -qam second && git checkout -q --detach HEAD~1");
  auto st = LocalStatus(ctx_, repo);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Detached);
  EXPECT_EQ(st->Branch, "");
  EXPECT_EQ(st->LastMsg, "first");
  EXPECT_EQ(st->LastBy, "Ada Tester");
  EXPECT_EQ(st->LastDate, "2026-01-02T03:04:05+00:00");
  auto refs = LocalRefs(ctx_, repo);
  ASSERT_TRUE(refs) << refs.error().message();
  // A detached HEAD has no current branch, which is reported as an empty string and not as a
  // commit id or an error.
  EXPECT_EQ(refs->Current, "");
  ASSERT_EQ(refs->Refs.size(), 1u);
  EXPECT_EQ(refs->Refs[0].Name, "main");
  EXPECT_EQ(refs->Refs[0].Subject, "second");
}

TEST_F(LocalTest, ManyChangesListTwoHundred) {
  auto repo = NewRepo(tmp_.path(), "r");
  // All 250 files are committed before they are rewritten, which makes them tracked changes; new1
  // and new2 are created last and stay untracked.
  Sh(repo,
     "for i in $(seq 1 250); do echo a > f$i; done; git add . && git commit -qm files && "
     "for i in $(seq 1 250); do echo b > f$i; done; echo n > new1; echo n > new2");
  auto st = LocalStatus(ctx_, repo);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Changed, 250);
  EXPECT_EQ(st->Untracked, 2);
  // The cap applies to the listed files alone. The counters go on past it, so 252 entries give
  // Changed 250 and Untracked 2 but 200 listed files.
  EXPECT_EQ(st->Files.size(), 200u);
  // The first letter is the index and the second the working tree, with a dot for an unchanged
  // side: the rewrite was not staged, hence ".M".
  EXPECT_EQ(st->Files[0].XY, ".M");
  EXPECT_EQ(st->Branch, "main");
}

TEST_F(LocalTest, RenameSpacesAndUntracked) {
  auto repo = NewRepo(tmp_.path(), "r");
  // The earlier path looks like a status entry of its own; it must not be read as one.
  Sh(repo,
     "echo content > '? 1 old name' && git add . && git commit -qm add && "
     "git mv '? 1 old name' 'new name with  spaces' && echo u > 'untracked file'");
  auto st = LocalStatus(ctx_, repo);
  ASSERT_TRUE(st);
  // A rename is one change although it carries two paths, and the new path is the one listed. The
  // double space in it must survive, so the path cannot be split on blanks.
  EXPECT_EQ(st->Changed, 1);
  EXPECT_EQ(st->Untracked, 1);
  ASSERT_EQ(st->Files.size(), 2u);
  EXPECT_EQ(st->Files[0].XY, "R.");
  EXPECT_EQ(st->Files[0].Path, "new name with  spaces");
  EXPECT_EQ(st->Files[1].XY, "??");
  EXPECT_EQ(st->Files[1].Path, "untracked file");
}

// Status folds the different unmerged codes into the single pair "UU", so callers have one value
// to test for. A conflicted file counts in Conflicts and in Changed, which is why both are 2 for
// two files.
TEST_F(LocalTest, UnmergedPairsReadUU) {
  auto repo = NewRepo(tmp_.path(), "r");
  // both added (AA) and deleted by us (DU)
  Sh(repo,
     "echo base > gone && git add gone && git commit -qm base && "
     "git checkout -qb other && echo theirs > both && echo changed > gone && git add . && "
     "git commit -qm other && git checkout -q main && echo ours > both && git rm -q gone && "
     "git add both && git commit -qm main && (git merge other >/dev/null 2>&1 || true)");
  auto st = LocalStatus(ctx_, repo);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Conflicts, 2);
  EXPECT_EQ(st->Changed, 2);
  ASSERT_EQ(st->Files.size(), 2u);
  for (const auto& f : st->Files) EXPECT_EQ(f.XY, "UU") << f.Path;
}

// On a branch without commits, status still succeeds with the branch name and the untracked count.
// The last-commit fields and headCommit come back empty, so an empty id has to be handled by
// callers.
TEST_F(LocalTest, NoCommitsYet) {
  Sh(tmp_.path(), "git init -q -b main empty && echo x > empty/a");
  auto st = LocalStatus(ctx_, tmp_.File("empty"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Branch, "main");
  EXPECT_EQ(st->Untracked, 1);
  EXPECT_EQ(st->LastDate, "");
  EXPECT_EQ(st->LastMsg, "");
  EXPECT_EQ(headCommit(ctx_, tmp_.File("empty")), "");
}

TEST_F(LocalTest, RefsSkipOriginHeadAndNotes) {
  auto up = NewRepo(tmp_.path(), "up");
  // A plain clone does not bring notes along, so they are fetched by an explicit refspec below.
  // The clone also creates origin/HEAD, and neither may appear among the three expected refs.
  Sh(up, "git tag v1 && git notes add -m note HEAD");
  Sh(tmp_.path(),
     "git clone -q up clone && cd clone && git fetch -q origin 'refs/notes/*:refs/notes/*'");
  auto refs = LocalRefs(ctx_, tmp_.File("clone"));
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->Current, "main");
  std::vector<std::string> names;
  for (const auto& r : refs->Refs) names.push_back(r.Kind + ":" + r.Name);
  // Sorted here so that the check does not depend on the order LocalRefs returns.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"branch:main", "remote:origin/main", "tag:v1"}));
  // The branch, the remote branch and the tag all point at the same commit, so these checks hold
  // whichever ref comes first.
  EXPECT_FALSE(refs->Refs[0].SHA.empty());
  EXPECT_EQ(refs->Refs[0].Date, "2026-01-02T03:04:05+00:00");
}

TEST_F(LocalTest, ResolveRefusesBeforeRunning) {
  auto repo = NewRepo(tmp_.path(), "r");
  // A name with a leading dash could be taken for an option by git, and it is answered with
  // ErrBadRef. "nope" is well formed and fails with a different message, because it merely does
  // not exist.
  EXPECT_TRUE(resolve(ctx_, repo, "-x").error().Is(ErrBadRef()));
  EXPECT_EQ(resolve(ctx_, repo, "nope").error().message(),
            "\"nope\" is not a branch, tag or commit in this repository");
  auto id = resolve(ctx_, repo, "main");
  ASSERT_TRUE(id);
  // A branch name resolves to the full 40-digit SHA-1 id, the same form headCommit returns, so the
  // two can be compared directly.
  EXPECT_EQ(id->size(), 40u);
  EXPECT_EQ(*id, headCommit(ctx_, repo));
  EXPECT_TRUE(hasRef(ctx_, repo, "refs/heads/main"));
  EXPECT_FALSE(hasRef(ctx_, repo, "refs/heads/nope"));
}

TEST_F(LocalTest, RemoteBranchPrefersOrigin) {
  auto src = NewRepo(tmp_.path(), "src");
  // The remotes are added with origin last, so origin winning shows a preference and not the order
  // of creation. upstream is never fetched and has no tracking refs, so it cannot be the answer.
  Sh(src, "git branch feature");
  Sh(tmp_.path(),
     "git init -q -b main c && cd c && for r in upstream fork origin; do git remote add $r ../src; "
     "done && git fetch -q fork && git fetch -q origin");
  EXPECT_EQ(remoteBranch(ctx_, tmp_.File("c"), "feature"), "origin/feature");
  EXPECT_EQ(remoteBranch(ctx_, tmp_.File("c"), "nowhere"), "");
  // Removing a remote also deletes its tracking refs, which leaves fork as the only remote that
  // has the branch.
  Sh(tmp_.File("c"), "git remote remove origin");
  EXPECT_EQ(remoteBranch(ctx_, tmp_.File("c"), "feature"), "fork/feature");
}

TEST_F(LocalTest, CheckLocalAndRemoteURL) {
  auto repo = NewRepo(tmp_.path(), "r");
  Sh(repo, "mkdir sub && git remote add origin https://example.com/o/n.git");
  // CheckLocal accepts a folder anywhere inside a working tree, whereas isRepoDir at the end of
  // this test accepts only the top of one.
  EXPECT_TRUE(CheckLocal(ctx_, repo + "/sub"));
  EXPECT_EQ(RemoteURL(ctx_, repo), "https://example.com/o/n.git");
  EXPECT_EQ(remoteURLOf(ctx_, repo, "nope"), "");
  EXPECT_EQ(
      CheckLocal(ctx_, tmp_.File("missing")).error().message(),
      "the path cannot be read: stat " + tmp_.File("missing") + ": no such file or directory");
  EXPECT_EQ(CheckLocal(ctx_, repo + "/README").error().message(), "the path is not a directory");
  // This needs a temporary folder that is not itself inside a git working tree, since git searches
  // the parent folders too.
  auto outside = CheckLocal(ctx_, tmp_.path());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(IsGitError(outside.error()));
  EXPECT_TRUE(outside.error().message().starts_with("git rev-parse: fatal: not a git repository"))
      << outside.error().message();
  EXPECT_TRUE(isRepoDir(repo));
  EXPECT_FALSE(isRepoDir(repo + "/sub"));
}

// The message names the first argument of the run. Status passes a global option ahead of its
// subcommand, so that option shows up where other runs show the subcommand.
TEST_F(LocalTest, StatusErrorNamesFirstArgument) {
  auto st = LocalStatus(ctx_, tmp_.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("git --no-optional-locks: "))
      << st.error().message();
}

TEST_F(LocalTest, OutputCutAtSixteenMiB) {
  auto repo = NewRepo(tmp_.path(), "r");
  // 20971520 bytes are 20 MiB, which is above the cap. The run still counts as a success and
  // returns exactly kStdoutCap bytes, so a caller cannot tell from the result alone that the
  // output was cut.
  Sh(repo, "head -c 20971520 /dev/zero | tr '\\0' 'x' > big && git add big && git commit -qm big");
  auto out = runGit(ctx_, repo, kReadTimeout, {"show", "HEAD:big"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), kStdoutCap);
}

TEST_F(LocalTest, RunnerEnvironmentAndOptions) {
  auto repo = NewRepo(tmp_.path(), "r");
  // The extra entries come last and win over the fixed ones.
  auto env =
      runGitEnv(ctx_, repo, kReadTimeout, {"LC_ALL=POSIX", "VL_EXTRA=1"}, {"var", "GIT_PAGER"});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "cat\n");
  Sh(repo, "echo x > 'ünï' && git add . && git commit -qm u");
  auto names = runGit(ctx_, repo, kReadTimeout, {"show", "--name-only", "--format=", "HEAD"});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, "ünï\n");  // core.quotepath=off: no octal escapes
  auto prompt = runGit(ctx_, repo, kReadTimeout, {"var", "GIT_TERMINAL_PROMPT"});
  // GIT_TERMINAL_PROMPT is no git var: the failure is a GitError naming the subcommand.
  ASSERT_FALSE(prompt);
  // Args keeps the full argument list, while the message shows only its first element.
  EXPECT_EQ(prompt.error().Args, (std::vector<std::string>{"var", "GIT_TERMINAL_PROMPT"}));
  EXPECT_TRUE(prompt.error().Message().starts_with("git var: ")) << prompt.error().Message();
}

TEST_F(LocalTest, HangingGitEndsWithItsOwnLimit) {
  // A git that never answers, found first on the search path.
  Sh(tmp_.path(),
     "mkdir bin && printf '#!/bin/sh\\nexec sleep 60\\n' > bin/git && chmod +x bin/git");
  const char* path = std::getenv("PATH");
  // The old search path stays behind the new folder, because the script itself still has to find
  // sleep.
  vl::testing::ScopedEnv env("PATH", tmp_.File("bin") + ":" + (path ? path : ""));
  // The caller's limit ends first; the message still names the run's own 30 s.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto refs = LocalRefs(ctx, tmp_.path());
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().message(), "git for-each-ref: timed out after 30s");
  EXPECT_TRUE(IsGitError(refs.error()));
  // A run's own limit in the other forms.
  auto own = runGit(Context::Background(), tmp_.path(), std::chrono::milliseconds(200), {"fetch"});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "git fetch: timed out after 200ms");
  cancel();
}

TEST_F(LocalTest, MissingGitIsAStartFailure) {
  // The folder contains no git, so the process cannot start and there is no stderr. The message
  // then takes its text from the underlying error.
  vl::testing::ScopedEnv env("PATH", tmp_.path());
  auto out = runGit(ctx_, tmp_.path(), kReadTimeout, {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("git status: ")) << out.error().Message();
  EXPECT_TRUE(out.error().Stderr.empty());
}

TEST(Credentials, Sentences) {
  // The phrases cover several wordings and both capitalisations of the disabled-prompt text, and
  // one sits on the second line of its output.
  for (std::string s : {"fatal: could not read Username for 'https://h': terminal prompts disabled",
                        "remote: HTTP Basic: Access denied\nfatal: Authentication failed for x",
                        "error: cannot prompt", "Terminal prompts disabled"}) {
    EXPECT_TRUE(needsCredentials(s)) << s;
  }
  EXPECT_FALSE(needsCredentials("fatal: repository not found"));
  GitError e{{"push"}, "fatal: Authentication failed for 'https://h/'", Error("exit status 128")};
  // The sentence depends on whether a header was sent: with one, the saved sign-in was refused;
  // with an empty one, there was none to try.
  EXPECT_EQ(credentialError(e, "Authorization: Basic x")->message(),
            "the remote refused the saved sign-in — check it is still valid and can reach this "
            "repository");
  EXPECT_EQ(credentialError(e, "")->message(),
            "git needs credentials for this remote, and the panel cannot answer a sign-in prompt — "
            "save a sign-in for the server under Repositories");
  GitError other{{"push"}, "fatal: rejected", Error("exit status 1")};
  // A failure that has nothing to do with credentials gives no value, which lets callers go on to
  // their other checks.
  EXPECT_FALSE(credentialError(other, ""));
  EXPECT_EQ(other.Message(), "git push: fatal: rejected");
  // Stderr made of whitespace alone counts as empty, so the message falls back to the exit status.
  GitError quiet{{"push"}, " \n", Error("exit status 1")};
  EXPECT_EQ(quiet.Message(), "git push: exit status 1");
}

}  // namespace
}  // namespace vl::gitrepo
