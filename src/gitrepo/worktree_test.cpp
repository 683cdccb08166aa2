/*
 * Runs the clone operations (pull, switch, push, fetch, clone) and the repository scan against
 * real git repositories built by shell commands in a temporary folder. The fixture wires a bare
 * remote to two clones: tests call the operations on one clone and use the other to move the
 * remote, so divergence and stale tracking refs come about as they would in use. Refusals are
 * compared by their full sentence, and several tests also compare commit ids before and after to
 * prove that nothing moved. Steps within a test build on the repository state left by earlier
 * steps, so their order matters.
 */
#include "gitrepo/worktree.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "gitrepo/git_test_support.h"

namespace vl::gitrepo {
namespace {

using testing::Sh;

// A bare remote, the clone under test ("a") and a second clone ("b") that moves the remote.
class WorktreeTest : public ::testing::Test {
 protected:
  // Leaves the remote with a single commit on main, in which "file" holds "one". The folder "seed"
  // exists only to create that commit, because a bare repository has no working tree to commit
  // from. Both clones start level with origin/main.
  void SetUp() override {
    Sh(tmp_.path(),
       "git init -q --bare -b main remote.git && git clone -q remote.git seed 2>/dev/null && "
       "cd seed && echo one > file && git add file && git commit -qm one && git push -q origin "
       "main && cd .. && git clone -q remote.git a && git clone -q remote.git b");
    a_ = tmp_.File("a");
    b_ = tmp_.File("b");
  }
  std::string head(const std::string& dir) { return headCommit(ctx_, dir); }
  // Adds one commit to the remote per call. `commit -am` stages only files git already tracks, so
  // the file named must be tracked in b or there is nothing to commit. HEAD is pushed to the
  // branch of the same name, so b's current branch decides which remote branch moves.
  void pushFromB(const std::string& file = "file") {
    Sh(b_, "echo more >> " + file + " && git commit -qam more && git push -q origin HEAD");
  }

  vl::testing::TempDir tmp_{"vl-gitwt"};
  std::string a_, b_;
  Context ctx_ = Context::Background();
};

TEST_F(WorktreeTest, PullUpToDateAndForward) {
  auto same = Pull(ctx_, a_, "");
  ASSERT_TRUE(same) << same.error().message();
  // Zero commits must still succeed, and the expected JSON has no from or to entry for it.
  EXPECT_EQ(json::Marshal(*same), R"({"branch":"main","commits":0})");
  std::string before = head(a_);
  pushFromB();
  // The second commit after the one from pushFromB, so the pull below has to count 2.
  Sh(b_, "echo x > other && git add other && git commit -qm two && git push -q origin HEAD");
  Sh(a_, "echo local > untouched");  // changes the update does not touch do not stop it
  auto moved = Pull(ctx_, a_, "");
  ASSERT_TRUE(moved) << moved.error().message();
  // From and To bracket the move: the head noted before the pushes and the head a has after the
  // pull.
  EXPECT_EQ(moved->From, before);
  EXPECT_EQ(moved->To, head(a_));
  EXPECT_EQ(moved->Commits, 2);
}

TEST_F(WorktreeTest, PullRefusalsChangeNothing) {
  // Each setup runs inside a fresh clone that sits one commit behind origin/main, so there is an
  // update waiting and only the setup can be the reason for the refusal.
  struct Case {
    const char* what;
    std::string setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"detached", "git checkout -q --detach",
       "HEAD is detached — check out a branch to pull into"},
      {"no upstream", "git checkout -qb lone",
       "lone tracks no upstream branch, so there is nothing to pull from"},
      {"overwritten", "echo mine >> file",
       "uncommitted changes would be overwritten by the update — commit or stash them first; "
       "nothing was changed"},
      {"diverged", "echo mine > own && git add own && git commit -qm own",
       "main and origin/main have both moved on, so it cannot be fast-forwarded — merge or rebase "
       "it yourself; nothing was changed"},
  };
  // Has to come before the loop: the clones made there need a second commit for HEAD~1 to exist
  // and to be the state before an update to "file".
  pushFromB();
  for (const auto& c : cases) {
    // Recloned for each case so that no branch, edit or commit leaks into the next. After the
    // reset the clone is 0 ahead and 1 behind; the "diverged" setup makes that 1 ahead and 1
    // behind, and the "overwritten" setup edits the same file the waiting commit changes.
    Sh(tmp_.path(),
       "rm -rf a && git clone -q remote.git a && cd a && git reset -q --hard HEAD~1 && " + c.setup);
    std::string before = head(a_);
    auto res = Pull(ctx_, a_, "");
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().message(), c.want) << c.what;
    EXPECT_EQ(head(a_), before) << c.what;
  }
}

TEST_F(WorktreeTest, PullAndSwitchRefuseConflicts) {
  // Branches x and main each replace the only line of "file", so the merge stops with a conflict
  // and leaves unmerged entries in the index. The merge's failing exit status is swallowed by `||
  // true`, since the conflict is the state wanted here.
  Sh(a_,
     "git checkout -qb x && echo x > file && git commit -qam x && git checkout -q main && echo y > "
     "file && git commit -qam y && (git merge x >/dev/null 2>&1 || true)");
  const std::string want = "the clone has conflicted files — finish or abort that merge first";
  EXPECT_EQ(Pull(ctx_, a_, "").error().message(), want);
  EXPECT_EQ(Switch(ctx_, a_, "x", "").error().message(), want);
}

TEST_F(WorktreeTest, SwitchCases) {
  // Already on the branch: nothing runs, even with changes.
  Sh(a_, "echo dirty >> file");
  auto already = Switch(ctx_, a_, "main", "");
  ASSERT_TRUE(already);
  EXPECT_TRUE(already->Already);
  // A name starting with a dash could be read by git as an option, so it is refused as a bad ref,
  // and this comes ahead of the complaint about the uncommitted edit made above.
  EXPECT_EQ(Switch(ctx_, a_, "-x", "").error().message(), ErrBadRef().message());
  // No branch "other" exists anywhere, yet the answer is about the dirty file: local changes are
  // judged before the branch is looked for. The count of 1 is the edit to "file" made at the top.
  EXPECT_EQ(Switch(ctx_, a_, "other", "").error().message(),
            "1 uncommitted change(s) — commit or stash them before switching; nothing was changed");
  // Drops the edit, as the switches that follow need a clean tree.
  Sh(a_, "git checkout -q file");

  // A branch only on a remote other than origin: tracked without a fetch.
  Sh(tmp_.path(),
     "git clone -q remote.git fork && cd fork && git checkout -qb feat && git commit -q "
     "--allow-empty -m f && cd ../a && git remote add fork ../fork && git fetch -q fork");
  // The fetch from fork above already gave a the ref fork/feat, so the branch can be created from
  // what is known locally: Created is set and Fetched is not.
  auto created = Switch(ctx_, a_, "feat", "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->Created);
  EXPECT_FALSE(created->Fetched);
  EXPECT_EQ(created->From, "main");
  EXPECT_EQ(Sh(a_, "git rev-parse --abbrev-ref feat@{upstream}"), "fork/feat\n");

  // An existing local branch.
  auto back = Switch(ctx_, a_, "main", "");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Created);

  // A branch pushed to origin after the last fetch: found after fetching.
  Sh(b_, "git checkout -qb late && git commit -q --allow-empty -m l && git push -q origin late");
  auto late = Switch(ctx_, a_, "late", "");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->Fetched);
  EXPECT_TRUE(late->Created);

  // Nowhere: a fetch, then the sentence.
  EXPECT_EQ(Switch(ctx_, a_, "nowhere", "").error().message(),
            "there is no branch nowhere here or on the remote");

  // An untracked file in the way of the checkout.
  Sh(b_,
     "git checkout -q main && git checkout -qb blocker && echo t > blocked && git add blocked && "
     "git commit -qm b && git push -q origin blocker");
  // The fetch makes blocker known beforehand, and the untracked file shares its name with one that
  // branch tracks. An untracked file is not counted as an uncommitted change, or the earlier "1
  // uncommitted change(s)" sentence would come back instead.
  Sh(a_, "git checkout -q main && git fetch -q && echo mine > blocked");
  std::string before = head(a_);
  EXPECT_EQ(
      Switch(ctx_, a_, "blocker", "").error().message(),
      "untracked files would be overwritten by the switch — move them aside first; nothing was "
      "changed");
  EXPECT_EQ(head(a_), before);
}

TEST_F(WorktreeTest, PushCases) {
  // Nothing ahead: no push runs, even with an unreachable remote.
  Sh(a_, "git remote set-url --push origin /nonexistent/remote.git");
  auto none = Push(ctx_, a_, "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(json::Marshal(*none), R"({"branch":"main","upstream":"origin/main","commits":0})");
  Sh(a_, "git remote set-url --push origin ../remote.git");

  // The comma operator runs the shell command first and yields the message of the Push after it,
  // so each setup stays beside its expectation.
  EXPECT_EQ((Sh(a_, "git checkout -q --detach"), Push(ctx_, a_, "").error().message()),
            "HEAD is detached — there is no branch to push");
  EXPECT_EQ((Sh(a_, "git checkout -qb lone"), Push(ctx_, a_, "").error().message()),
            "lone tracks no upstream branch — push it once with -u to choose where it goes");
  // Tracks the local branch main, so an upstream is configured but it belongs to no remote. The
  // empty commit puts the branch one ahead, which keeps the "nothing to push" answer out of the
  // way.
  Sh(a_, "git checkout -qb local-up --track main && git commit -q --allow-empty -m l");
  EXPECT_EQ(Push(ctx_, a_, "").error().message(),
            "local-up does not track a branch on a remote, so there is nowhere to push it");
  Sh(a_, "git checkout -qb renamed --track origin/main && git commit -q --allow-empty -m r");
  EXPECT_EQ(
      Push(ctx_, a_, "").error().message(),
      "renamed tracks origin/main, a branch with another name, so pushing to it would put "
      "renamed's commits on main; nothing was pushed. To give it a branch of its own, push it "
      "once from a terminal: git push -u origin renamed");

  // Rejected: the remote moved on.
  std::string remote_before = Sh(tmp_.File("remote.git"), "git rev-parse main");
  // Commits in a without fetching b's push, so a's origin/main is out of date: by that ref a is
  // simply one ahead, while the remote really holds a commit that a lacks.
  Sh(a_, "git checkout -q main && git commit -q --allow-empty -m mine");
  pushFromB();
  std::string remote_moved = Sh(tmp_.File("remote.git"), "git rev-parse main");
  EXPECT_EQ(Push(ctx_, a_, "").error().message(),
            "origin/main has commits this clone does not — pull first; nothing was pushed");
  // The remote must still stand where b left it. The inequality after this shows that b's push
  // really moved it, without which the equality would prove little.
  EXPECT_EQ(Sh(tmp_.File("remote.git"), "git rev-parse main"), remote_moved);
  EXPECT_NE(remote_moved, remote_before);

  // Ahead by one after catching up: pushed.
  Sh(a_, "git pull -q --rebase");
  auto pushed = Push(ctx_, a_, "");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->Commits, 1);
  EXPECT_EQ(Sh(tmp_.File("remote.git"), "git rev-parse main"), Sh(a_, "git rev-parse HEAD"));
}

TEST_F(WorktreeTest, CloneRefusals) {
  EXPECT_EQ(Clone(ctx_, tmp_.File("remote.git"), a_, "").error().message(),
            a_ + " already exists — nothing was cloned over it");
  // A link to a missing target looks absent to a check that follows links, so this pins down that
  // the link itself counts as existing.
  Sh(tmp_.path(), "ln -s nowhere dangling");
  EXPECT_EQ(Clone(ctx_, tmp_.File("remote.git"), tmp_.File("dangling"), "").error().message(),
            tmp_.File("dangling") + " already exists — nothing was cloned over it");
  // The parent folder "no" is missing: the clone reports it and does not create the path.
  EXPECT_EQ(Clone(ctx_, tmp_.File("remote.git"), tmp_.File("no/c"), "").error().message(),
            "the folder " + tmp_.File("no") + " does not exist");
  ASSERT_TRUE(Clone(ctx_, tmp_.File("remote.git"), tmp_.File("c"), ""));
  EXPECT_EQ(RemoteURL(ctx_, tmp_.File("c")), tmp_.File("remote.git"));
}

TEST_F(WorktreeTest, HTTPRemoteGetsTheHeaderOnlyForItsHost) {
  // Two servers: origin's, which demands the credentials, and another host (another port).
  Sh(tmp_.path(),
     "mkdir srv && git clone -q --bare remote.git srv/r.git && "
     "mkdir srv2 && git clone -q --bare remote.git srv2/r.git");
  // Both servers accept the same credentials, so a header sent to the wrong host would show up in
  // that server's log as auth=yes.
  testing::GitHTTPServer origin(tmp_.File("st1"), tmp_.File("srv"), "ada:s3cret-token");
  testing::GitHTTPServer other(tmp_.File("st2"), tmp_.File("srv2"), "ada:s3cret-token");
  // Cloned from the local path first and only then pointed at the servers, so the setup itself
  // needs no credentials.
  Sh(tmp_.path(), "git clone -q remote.git h && cd h && git remote set-url origin " +
                      origin.URL("r.git") + " && git remote add other " + other.URL("r.git"));
  std::string dir = tmp_.File("h");

  // A git that records its arguments before running the real one.
  Sh(tmp_.path(), "mkdir bin && printf '#!/bin/sh\\necho \"$@\" >> " + tmp_.File("argv.log") +
                      "\\nexec /usr/bin/git \"$@\"\\n' > bin/git && chmod +x bin/git");
  const char* path = std::getenv("PATH");
  // Puts the recording script ahead of the real git in the search path. The script calls the real
  // one by its full path, since looking it up by name would find the script again.
  vl::testing::ScopedEnv env("PATH", tmp_.File("bin") + ":" + (path ? path : ""));

  auto bare = Fetch(ctx_, dir, "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(
      bare.error().message(),
      "git needs credentials for this remote, and the panel cannot answer a sign-in prompt. "
      "Store an access token for this repository (Repositories → Edit) and Fetch will use it");
  auto wrong = Fetch(ctx_, dir, "Authorization: " + basicAuth("ada", "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "the remote refused the repository's stored token — check it is still valid and can "
            "read this repository");

  // The two failed fetches above logged requests without accepted credentials. The logs are
  // cleared so that the auth=no check below covers only the fetch that carries the header.
  Sh(tmp_.path(), "rm -f st1/requests.log st2/requests.log");
  const std::string header = "Authorization: " + basicAuth("ada", "s3cret-token");
  // fetch --all reaches both remotes; only origin's host is given the header, so "other" fails.
  auto both = Fetch(ctx_, dir, header);
  ASSERT_FALSE(both);
  EXPECT_EQ(origin.Requests().find("auth=no"), std::string::npos) << origin.Requests();
  EXPECT_NE(origin.Requests().find("auth=yes"), std::string::npos) << origin.Requests();
  EXPECT_EQ(other.Requests().find("auth=yes"), std::string::npos) << other.Requests();

  // With the remote that refuses the fetch gone, fetching from all remotes can succeed.
  Sh(dir, "git remote remove other");
  pushFromB();
  // The served repository is a separate bare copy, so the push to remote.git in pushFromB does not
  // reach it. The same commit is sent there by path, which gives the clone exactly one commit to
  // pull.
  Sh(tmp_.path(), "cd b && git push -q " + tmp_.File("srv/r.git") + " HEAD:main");
  auto fetched = Fetch(ctx_, dir, header);
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto pulled = Pull(ctx_, dir, header);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->Commits, 1);

  // The secret is in neither the command lines nor the clone's configuration.
  std::string argv = Sh(tmp_.path(), "cat argv.log");
  // Shows that the recording script was really used; with an empty log the two searches for the
  // secret after it would pass for nothing.
  EXPECT_NE(argv.find("fetch --all --prune"), std::string::npos);
  EXPECT_EQ(argv.find("s3cret"), std::string::npos);
  // Dropping the first 6 characters, "Basic " with its blank, leaves the encoded pair, so the
  // secret is searched for in its encoded form as well as in plain text.
  EXPECT_EQ(argv.find(basicAuth("ada", "s3cret-token").substr(6)), std::string::npos);
  auto config = ReadFile(dir + "/.git/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->find(basicAuth("ada", "s3cret-token").substr(6)), std::string::npos);
  EXPECT_EQ(config->find("extraHeader"), std::string::npos);

  // Clone and push with the header, and their own credential sentences.
  EXPECT_EQ(Clone(ctx_, origin.URL("r.git"), tmp_.File("c1"), "").error().message(),
            "git needs credentials for this remote, and the panel cannot answer a sign-in prompt — "
            "save a sign-in for the server under Repositories");
  ASSERT_TRUE(Clone(ctx_, origin.URL("r.git"), tmp_.File("c2"), header));
  Sh(dir, "git commit -q --allow-empty -m pushed");
  // The commit just made is needed for this refusal, since a push with nothing ahead would not
  // contact the server. It stays unpushed and is the one counted below.
  EXPECT_EQ(Push(ctx_, dir, "Authorization: " + basicAuth("ada", "nope")).error().message(),
            "the remote refused the saved sign-in — check it is still valid and can reach this "
            "repository");
  auto pushed = Push(ctx_, dir, header);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->Commits, 1);
}

TEST(FindRepos, LayoutAndCap) {
  vl::testing::TempDir tmp("vl-gitscan");
  // Each folder stands for one rule of the scan: d lies inside repository c, z is three levels
  // down, .hidden and node_modules are passed over, link points at a, and gitfile has a .git file
  // in place of a folder. Only a, b/c and gitfile are expected back.
  Sh(tmp.path(),
     "mkdir -p a/.git b/c/.git b/c/d/.git x/y/z/.git .hidden/r/.git node_modules/m/.git && "
     "touch file && ln -s a link && mkdir -p gitfile && echo 'gitdir: ../a/.git' > gitfile/.git");
  auto found = FindRepos(tmp.path());
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  // The temporary folder's own path is cut off, so b/c reads "c=/b/c" wherever the test runs.
  for (const auto& f : *found) names.push_back(f.Name + "=" + f.Path.substr(tmp.path().size()));
  EXPECT_EQ(names, (std::vector<std::string>{"a=/a", "c=/b/c", "gitfile=/gitfile"}));

  // A root that is itself a repository is returned as the single result.
  auto self = FindRepos(tmp.File("a"));
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ((*self)[0].Name, "a");
  EXPECT_EQ((*self)[0].Path, tmp.File("a"));
  EXPECT_EQ(FindRepos(tmp.File("file")).error().message(), "the path is not a folder");
  EXPECT_EQ(FindRepos(tmp.File("gone")).error().message(),
            "the folder cannot be read: stat " + tmp.File("gone") + ": no such file or directory");

  vl::testing::TempDir many("vl-gitscan600");
  // `seq -w` pads the numbers to r001 through r600, so text order equals number order. With the
  // cap at 500 the last name has to be r500, which shows the cap keeps the first names in sorted
  // order and not an arbitrary 500.
  Sh(many.path(), "mkdir -p $(for i in $(seq -w 1 600); do echo r$i/.git; done)");
  auto capped = FindRepos(many.path());
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 500u);
  EXPECT_EQ(capped->front().Name, "r001");
  EXPECT_EQ(capped->back().Name, "r500");
}

}  // namespace
}  // namespace vl::gitrepo
