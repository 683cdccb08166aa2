/*
 * Changes local clones by running git and turns its failures into sentences for the user. Pull,
 * Switch and Push first read LocalStatus and refuse states they cannot handle, then run git, then
 * match its lower-cased stderr against known phrases; what matches nothing is passed on as git's
 * own error. Pull always fetches first, Switch only when the branch is unknown here. Clone works
 * in a temporary sibling folder and renames it at the end. ParseRemote only takes strings apart,
 * and FindRepos only reads folders.
 */
#include "gitrepo/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/pending_output.h"
#include "base/strings.h"

namespace vl::gitrepo {
namespace {

constexpr std::string_view kConflicts =
    "the clone has conflicted files — finish or abort that merge first";

std::string lower(std::string_view s) { return ToLower(s); }

// The whole text must be a number: "42" gives 42, while "42\n", an empty string or an overflow
// gives 0. Callers therefore trim git's output first.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// git config exits with an error for a missing key, so a key that is not set and a run that failed
// both come back as an empty string.
std::string configGet(const Context& ctx, std::string_view dir, const std::string& key) {
  auto out = runGit(ctx, dir, kReadTimeout, {"config", "--get", key});
  return out ? std::string(TrimSpace(*out)) : "";
}

// Entries of a folder sorted by name; empty when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir has no defined order; sorting makes the scan repeatable, including which clones fall
  // under the limit.
  std::sort(names.begin(), names.end());
  return names;
}

// Covers two levels: the call with top set looks at the children, and each child that is no clone
// is walked once more with top cleared. A clone is not entered, so repositories nested in it are
// not listed.
void walk(const std::string& dir, bool top, std::vector<Found>& found) {
  for (const auto& name : sortedEntries(dir)) {
    // Checked before each entry, so the list never exceeds kMaxFound. When an inner walk stops
    // here, the outer loop stops at its next entry.
    if (found.size() >= kMaxFound) return;
    if (name.starts_with(".") || name == "node_modules") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // Links are passed over, also those to folders.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (isRepoDir(path)) {
      found.push_back(Found{name, path});
    } else if (top) {
      walk(path, false, found);
    }
  }
}

}  // namespace

Result<std::string> Fetch(const Context& ctx, std::string_view dir, std::string_view header) {
  // The header is bound to origin's URL although --all contacts every remote; a different host
  // must not receive origin's token.
  auto env = authEnv(remoteURLOf(ctx, dir, "origin"), header);
  auto out = runGitEnv(ctx, dir, kNetworkTimeout, env,
                       {"fetch", "--all", "--prune", "--no-recurse-submodules"});
  if (!out) {
    if (needsCredentials(out.error().Stderr)) {
      if (!header.empty()) {
        return Fail(
            "the remote refused the repository's stored token — check it is still valid and can "
            "read this repository");
      }
      return Fail(
          "git needs credentials for this remote, and the panel cannot answer a sign-in prompt. "
          "Store an access token for this repository (Repositories → Edit) and Fetch will use it");
    }
    return Fail(out.error().ToError());
  }
  return std::string(TrimSpace(*out));
}

// The fetch updates the upstream's tracking ref, and the merge then works from that ref, so it
// needs no header. With --ff-only, git refuses instead of creating a merge commit.
Result<PullResult> Pull(const Context& ctx, std::string_view dir, std::string_view header) {
  auto st = LocalStatus(ctx, dir);
  if (!st) return Fail(st.error());
  if (st->Detached) return Fail("HEAD is detached — check out a branch to pull into");
  if (st->Conflicts > 0) return Fail(std::string(kConflicts));
  if (st->Upstream.empty()) {
    return Fail(
        Sprintf("%s tracks no upstream branch, so there is nothing to pull from", st->Branch));
  }
  if (auto f = Fetch(ctx, dir, header); !f) return Fail(f.error());
  std::string before = headCommit(ctx, dir);
  auto merged = runGit(ctx, dir, kNetworkTimeout, {"merge", "--ff-only", "@{upstream}"});
  if (!merged) {
    // Git capitalises some of these messages, so the text is lower-cased before matching; "diverg"
    // catches both "diverging" and "diverged".
    std::string err = lower(merged.error().Stderr);
    if (Contains(err, "would be overwritten")) {
      return Fail(
          "uncommitted changes would be overwritten by the update — commit or stash them first; "
          "nothing was changed");
    }
    if (Contains(err, "not possible to fast-forward") || Contains(err, "diverg")) {
      return Fail(Sprintf(
          "%s and %s have both moved on, so it cannot be fast-forwarded — merge or rebase it "
          "yourself; nothing was changed",
          st->Branch, st->Upstream));
    }
    return Fail(merged.error().ToError());
  }
  PullResult res;
  res.Branch = st->Branch;
  std::string after = headCommit(ctx, dir);
  // When nothing moved, From and To stay empty and Commits stays 0. Otherwise the range counts
  // what was added: two new commits print "2\n", which is trimmed to 2. A failed count leaves 0
  // but does not fail a pull that has already happened.
  if (!before.empty() && !after.empty() && before != after) {
    res.From = before;
    res.To = after;
    auto n = runGit(ctx, dir, kReadTimeout, {"rev-list", "--count", before + ".." + after});
    if (n) res.Commits = toInt(TrimSpace(*n));
  }
  return res;
}

Result<SwitchResult> Switch(const Context& ctx, std::string_view dir, std::string_view branch,
                            std::string_view header) {
  // The name becomes part of git arguments below, so its form is checked before any command runs.
  if (!ValidRef(branch)) return Fail(ErrBadRef());
  auto st = LocalStatus(ctx, dir);
  if (!st) return Fail(st.error());
  SwitchResult res;
  res.Branch = branch;
  res.From = st->Branch;
  if (st->Conflicts > 0) return Fail(std::string(kConflicts));
  // Tested before the check for changes, so asking for the current branch succeeds even with
  // uncommitted work.
  if (!st->Detached && st->Branch == branch) {
    res.Already = true;
    return res;
  }
  // Changed does not include untracked files. Those block a switch only if the target branch has
  // the same paths, which git finds out itself and which is reported further down.
  if (st->Changed > 0) {
    return Fail(Sprintf(
        "%d uncommitted change(s) — commit or stash them before switching; nothing was changed",
        st->Changed));
  }
  std::vector<std::string> cmd;
  std::string name(branch);
  if (hasRef(ctx, dir, "refs/heads/" + name)) {
    // --no-guess stops git from creating a tracking branch on its own; which remote to use is
    // decided by remoteBranch below.
    cmd = {"switch", "--no-guess", name};
  } else {
    std::string remote = remoteBranch(ctx, dir, name);
    // A remote branch that is already known is used as last fetched, without network access. Only
    // an unknown name costs a fetch, followed by one second look.
    if (remote.empty()) {
      if (auto f = Fetch(ctx, dir, header); !f) return Fail(f.error());
      res.Fetched = true;
      remote = remoteBranch(ctx, dir, name);
    }
    if (remote.empty()) {
      return Fail(Sprintf("there is no branch %s here or on the remote", name));
    }
    // For "feature" found as "origin/feature", this creates the local branch feature and sets its
    // upstream in the same step.
    cmd = {"switch", "--no-guess", "-c", name, "--track", remote};
    res.Created = true;
  }
  auto out = runGit(ctx, dir, kReadTimeout, cmd);
  if (!out) {
    if (Contains(lower(out.error().Stderr), "would be overwritten")) {
      return Fail(
          "untracked files would be overwritten by the switch — move them aside first; nothing "
          "was changed");
    }
    return Fail(out.error().ToError());
  }
  return res;
}

Result<PushResult> Push(const Context& ctx, std::string_view dir, std::string_view header) {
  auto st = LocalStatus(ctx, dir);
  if (!st) return Fail(st.error());
  if (st->Detached) return Fail("HEAD is detached — there is no branch to push");
  if (st->Upstream.empty()) {
    return Fail(Sprintf(
        "%s tracks no upstream branch — push it once with -u to choose where it goes", st->Branch));
  }
  PushResult res{st->Branch, st->Upstream, 0};
  // Ahead comes from the local tracking ref, so with nothing to send the remote is not contacted
  // and Commits stays 0.
  if (st->Ahead == 0) return res;
  std::string remote = configGet(ctx, dir, "branch." + st->Branch + ".remote");
  std::string merge = configGet(ctx, dir, "branch." + st->Branch + ".merge");
  // A remote of "." is git's notation for an upstream that is a branch of this same clone.
  if (remote.empty() || merge.empty() || remote == ".") {
    return Fail(Sprintf("%s does not track a branch on a remote, so there is nowhere to push it",
                        st->Branch));
  }
  // 11 is the length of "refs/heads/", so "refs/heads/main" becomes "main" for the comparison with
  // the local name.
  std::string merge_name = merge.starts_with("refs/heads/") ? merge.substr(11) : merge;
  if (merge_name != st->Branch) {
    return Fail(Sprintf(
        "%s tracks %s, a branch with another name, so pushing to it would put %s's commits on %s; "
        "nothing was pushed. To give it a branch of its own, push it once from a terminal: git "
        "push -u %s %s",
        st->Branch, st->Upstream, st->Branch, merge_name, remote, st->Branch));
  }
  // The URL is that of the branch's own remote, which need not be origin.
  auto env = authEnv(remoteURLOf(ctx, dir, remote), header);
  // The full refspec names the source and the target, so the user's push.default setting has no
  // say in where the commits go.
  auto out = runGitEnv(ctx, dir, kNetworkTimeout, env, {"push", remote, "HEAD:" + merge});
  if (!out) {
    if (auto c = credentialError(out.error(), header)) return Fail(*c);
    std::string err = lower(out.error().Stderr);
    // "[remote rejected]", as printed when the server declines a ref, does not contain
    // "[rejected]" and keeps git's own text, since pulling would not help there.
    if (Contains(err, "non-fast-forward") || Contains(err, "fetch first") ||
        Contains(err, "[rejected]")) {
      return Fail(Sprintf("%s has commits this clone does not — pull first; nothing was pushed",
                          st->Upstream));
    }
    return Fail(out.error().ToError());
  }
  res.Commits = st->Ahead;
  return res;
}

Result<void> Clone(const Context& ctx, std::string_view url, std::string_view dest,
                   std::string_view header) {
  // Trailing slashes would leave an empty last component: "/srv/app/" has to give the parent
  // "/srv" and the name "app". A lone "/" is kept.
  std::string d(dest);
  while (d.size() > 1 && d.ends_with('/')) d.pop_back();
  auto slash = d.rfind('/');
  // "app" has the parent ".", "/app" has "/", and "/srv/app" has "/srv".
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Sprintf("the folder %s does not exist", parent));
  }
  // lstat does not follow links, so a dangling link under this name also counts as existing.
  if (::lstat(d.c_str(), &st) == 0) {
    return Fail(Sprintf("%s already exists — nothing was cloned over it", dest));
  }
  auto env = authEnv(url, header);
  // Cloned beside its place and renamed into it when whole: a clone cut off half-way leaves no
  // folder under the name (which would refuse the next try), and the next start removes it.
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  std::string temp = JoinPath(parent, PendingOutputName(name, "clone"));
  PendingOutput note(temp);
  auto drop = [&] {
    // The error_code overload does not throw, so a failed cleanup cannot replace the error being
    // reported.
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
  };
  auto out = runGitEnv(ctx, parent, kCloneTimeout, env,
                       {"clone", "--no-recurse-submodules", "--", std::string(url), temp});
  if (!out) {
    drop();
    if (auto c = credentialError(out.error(), header)) return Fail(*c);
    return Fail(out.error().ToError());
  }
  // The name may have been taken since the check above, as a clone can run for minutes.
  // RENAME_NOREPLACE makes the kernel refuse, where a plain rename would replace an empty folder.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, d.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because the calls made by drop can overwrite errno.
    int err = errno;
    drop();
    if (err == EEXIST) return Fail(Sprintf("%s already exists — nothing was cloned over it", dest));
    return Fail(Error::FromErrno("rename " + temp + " " + d, err));
  }
  return Ok();
}

RemoteInfo ParseRemote(std::string_view url) {
  std::string_view s = TrimSpace(url);
  // The slash goes before the suffix, so "o/n.git/" also ends up as "o/n".
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(".git")) s.remove_suffix(4);
  std::string scheme;
  std::string_view host_part, path;
  bool ssh_form = false;
  bool url_form = false;
  if (auto at = s.find("://"); at != std::string_view::npos) {
    url_form = true;
    scheme = ToLower(s.substr(0, at));
    std::string_view rest = s.substr(at + 3);
    auto first_slash = rest.find('/');
    // User information ends at the last "@" before the first slash, so a password containing "@"
    // is dropped whole while an "@" in the path is left alone.
    auto last_at = rest.rfind('@');
    if (last_at != std::string_view::npos &&
        (first_slash == std::string_view::npos || last_at < first_slash)) {
      rest.remove_prefix(last_at + 1);
      // The prefix was cut off, so the earlier position no longer fits.
      first_slash = rest.find('/');
    }
    if (first_slash == std::string_view::npos) return {};
    host_part = rest.substr(0, first_slash);
    path = rest.substr(first_slash + 1);
    ssh_form = scheme == "ssh" || scheme == "git";
  } else {
    // The short form "user@host:o/n" splits at its first colon into host and "o/n". Text without a
    // colon, such as a local path, is not recognised.
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return {};
    host_part = s.substr(0, colon);
    if (auto at = host_part.find('@'); at != std::string_view::npos)
      host_part.remove_prefix(at + 1);
    path = s.substr(colon + 1);
    ssh_form = true;
  }
  std::string_view host_written = host_part.substr(0, host_part.find(':'));
  std::string host = ToLower(host_written);
  // For the public hosts APIBase stays empty; a path that validateProject turns down gives an
  // entirely empty result.
  auto known = [&](std::string_view provider) -> RemoteInfo {
    if (validateProject(provider, path)) return {std::string(provider), std::string(path), ""};
    return {};
  };
  if (host == kGitHubHost) return known("github");
  if (host == kGitLabHost) return known("gitlab");
  if (host == kBitbucketHost) return known("bitbucket");
  if (url_form && !ssh_form) {
    // The added slash lets "/scm/" match when scm is the first segment. Path "ctx/scm/PRJ/repo" is
    // found at 4, giving project "PRJ/repo" and context "/ctx"; the base keeps the port as
    // written, because the API is reached through it.
    std::string full = "/" + std::string(path);
    auto at = full.rfind("/scm/");
    if (at == std::string::npos) return {};
    std::string project = full.substr(at + 5);
    if (!validateProject("bitbucket-server", project)) return {};
    std::string context = full.substr(0, at);
    if (context.ends_with('/')) context.pop_back();
    return {"bitbucket-server", project, scheme + "://" + std::string(host_part) + context};
  }
  // Only the URL form gets here with a port, since the short form cuts the host at its colon. The
  // base drops 7999, which serves SSH and not HTTPS.
  if (ssh_form && host_part.ends_with(":7999") && validateProject("bitbucket-server", path)) {
    return {"bitbucket-server", std::string(path), "https://" + std::string(host_written)};
  }
  return {};
}

Result<std::vector<Found>> FindRepos(std::string_view dir) {
  std::string d(dir);
  struct stat st {};
  // stat follows links, so the starting folder itself may be a link, unlike the entries below it.
  if (::stat(d.c_str(), &st) != 0) {
    return Fail(Error::FromErrno("the folder cannot be read: stat " + d, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("the path is not a folder");
  std::vector<Found> found;
  if (isRepoDir(d)) {
    // The slash is trimmed for the name only: "/srv/app/" is listed as "app" with its path as
    // given.
    std::string_view trimmed = TrimRight(d, "/");
    auto slash = trimmed.rfind('/');
    std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    found.push_back(Found{name, d});
    return found;
  }
  std::string root(TrimRight(d, "/"));
  walk(root, true, found);
  return found;
}

}  // namespace vl::gitrepo
