/*
 * Runs the git program against a clone on disk and turns its output into refs, working-tree
 * status, comparisons and patches. The git calls pass through runGitEnv, mostly by way of runGit,
 * and come back as either stdout or a GitError; callers then convert that error with ToError,
 * replace it with a message of their own, or settle for an empty answer. Names to be compared go
 * through resolve first, so the later runs work on full commit ids. Output is mostly requested
 * with NUL separators and cut by splitOn and splitN into views of the output string, which must
 * stay alive while the pieces are read. LocalCompare runs its git processes on several threads,
 * and each thread writes only its own results until they are joined.
 */
#include "gitrepo/local.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/host_commands.h"

namespace vl::gitrepo {
namespace {

// The one sentinel that marks an error as a failed git run: ToError puts it at the bottom of the
// cause chain and IsGitError looks for it there. Both must use this same object.
const Error& gitRunKind() {
  static const Error e = Error::Sentinel("git run failed");
  return e;
}

// The environment every run gets after the panel's own: no terminal prompt, no password helper,
// no credential-manager dialog, no pager, untranslated messages.
const std::vector<std::string>& noPromptEnv() {
  static const std::vector<std::string> env = {
      "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=",  "SSH_ASKPASS=",
      "GCM_INTERACTIVE=never", "GIT_PAGER=cat", "LC_ALL=C",
  };
  return env;
}

// Reads a whole decimal number and gives 0 for anything else: "12" is 12, while "", "12a", "+5"
// and a value too large for int64_t are 0. A caller cannot tell a real 0 from unreadable text.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Splits on one byte, keeping empty pieces.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  // The pieces are views into `s`, so `s` must outlive them. Text that ends in the separator
  // yields one more, empty piece: "a;b;" cut at ';' gives "a", "b" and "". Empty input gives a
  // single empty piece, so the result is never empty.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Splits on `sep` into at most n pieces; the last keeps the rest.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  // Stops after n - 1 cuts, which leaves later separators inside the last piece: "1 .M x a b" cut
  // at spaces with n = 4 gives "1", ".M", "x" and "a b". This is how paths keep their spaces and
  // tabs. Fewer than n pieces come back when separators run out, so callers check the size.
  while (out.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// The two range arguments of a mode: two ids for two-dot, "base...head" for three-dot.
std::vector<std::string> rangeSpec(bool two_dot, const std::string& base, const std::string& head) {
  // For git diff, two ids compare the two trees directly, while "base...head" compares the merge
  // base with head and so leaves out what only base has changed since they parted.
  if (two_dot) return {base, head};
  return {base + "..." + head};
}

}  // namespace

std::string GitError::Message() const {
  std::string first = Args.empty() ? "" : Args[0];
  auto err = TrimSpace(Stderr);
  if (!err.empty()) return "git " + first + ": " + std::string(err);
  return "git " + first + ": " + Err.message();
}

Error GitError::ToError() const {
  // Builds a chain of three: the full message, then the bare cause, then the sentinel. The
  // sentinel has to stay in the chain, or IsGitError would no longer recognise the error.
  return Error::WithCause(Message(), Error::WithCause(Err.message(), gitRunKind()));
}

bool IsGitError(const Error& e) { return e.Is(gitRunKind()); }

GitResult<std::string> runGitEnv(const Context& ctx, std::string_view dir, Duration timeout,
                                 const std::vector<std::string>& extra_env,
                                 const std::vector<std::string>& args) {
  platform::Command cmd;
  ProcessSpec& spec = cmd.spec;
  // These options stand before the caller's arguments because git accepts them only ahead of the
  // subcommand. With core.quotepath off, git does not turn non-ASCII bytes in paths into octal
  // escapes, and without colour no escape sequences get into the text the parsers read.
  spec.argv = {"git", "-C", std::string(dir), "-c", "core.quotepath=off", "-c", "color.ui=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = noPromptEnv();
  spec.env_set.insert(spec.env_set.end(), extra_env.begin(), extra_env.end());
  spec.timeout = timeout;
  spec.stdout_limit = kStdoutCap;
  spec.stderr_limit = kStderrCap;
  platform::HideWindow(cmd);
  auto res = RunProcess(cmd.spec, ctx);
  // A run that yields no result has no stderr either, so Message falls back to the text of this
  // error.
  if (!res) return std::unexpected(GitError{args, "", res.error()});
  if (res->Success()) return std::move(res->out);
  Error cause(res->StatusText());
  // A time-out replaces the status text, so the error names the limit that was reached and not
  // just how the process ended.
  if (res->timed_out) cause = Error("timed out after " + FormatDuration(timeout));
  return std::unexpected(GitError{args, std::move(res->err), cause});
}

GitResult<std::string> runGit(const Context& ctx, std::string_view dir, Duration timeout,
                              const std::vector<std::string>& args) {
  return runGitEnv(ctx, dir, timeout, {}, args);
}

Result<void> CheckLocal(const Context& ctx, std::string_view path) {
  struct stat st {};
  std::string p(path);
  // stat follows symbolic links, so a link to a folder is accepted. errno is read straight after
  // the failure, before another call can change it.
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(Error::FromErrno("the path cannot be read: stat " + p, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("the path is not a directory");
  // git also searches the parent folders, so a subfolder of a repository passes this check too.
  auto out = runGit(ctx, path, kReadTimeout, {"rev-parse", "--git-dir"});
  if (!out) return Fail(out.error().ToError());
  return Ok();
}

std::string RemoteURL(const Context& ctx, std::string_view path) {
  auto out = runGit(ctx, path, kReadTimeout, {"remote", "get-url", "origin"});
  return out ? trimmed(*out) : "";
}

std::string remoteURLOf(const Context& ctx, std::string_view path, std::string_view remote) {
  auto out = runGit(ctx, path, kReadTimeout,
                    {"config", "--get", "remote." + std::string(remote) + ".url"});
  return out ? trimmed(*out) : "";
}

Result<LocalRefList> LocalRefs(const Context& ctx, std::string_view path) {
  auto out = runGit(ctx, path, kReadTimeout,
                    {"for-each-ref", "--sort=-committerdate", "--count=" + std::to_string(kMaxRefs),
                     "--format=%(refname)%00%(objectname:short)%00%(committerdate:iso-strict)%00%("
                     "subject)",
                     "refs/heads", "refs/remotes", "refs/tags"});
  if (!out) return Fail(out.error().ToError());
  LocalRefList list;
  for (auto line : splitOn(*out, '\n')) {
    auto p = splitOn(line, '\0');
    // The newline after the last ref leaves an empty piece with one field, which is dropped here.
    if (p.size() < 4) continue;
    Ref ref;
    std::string_view full = p[0];
    if (full.starts_with("refs/heads/")) {
      ref.Name = full.substr(11);
      ref.Kind = "branch";
    } else if (full.starts_with("refs/remotes/")) {
      ref.Name = full.substr(13);
      ref.Kind = "remote";
      // "<remote>/HEAD" is only a pointer to the remote's default branch, which is listed under
      // its own name. Since git has already applied its count limit, skipping it can leave the
      // list shorter than kMaxRefs.
      if (ref.Name.ends_with("/HEAD")) continue;
    } else if (full.starts_with("refs/tags/")) {
      ref.Name = full.substr(10);
      ref.Kind = "tag";
    } else {
      continue;
    }
    ref.SHA = p[1];
    ref.Date = p[2];
    ref.Subject = p[3];
    list.Refs.push_back(std::move(ref));
  }
  // HEAD is no symbolic ref when detached; the run then fails and Current stays empty, which is
  // not an error. In a repository without commits this still names the branch, though Refs has no
  // such entry.
  auto cur = runGit(ctx, path, kReadTimeout, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (cur) list.Current = trimmed(*cur);
  return list;
}

Result<std::string> resolve(const Context& ctx, std::string_view path, std::string_view name) {
  if (!ValidRef(name)) return Fail(ErrBadRef());
  // "^{commit}" follows an annotated tag to its commit and refuses names of trees or blobs.
  // --end-of-options stops git from reading a name that begins with "-" as an option, and --verify
  // insists on exactly one object.
  auto out = runGit(
      ctx, path, kReadTimeout,
      {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(name) + "^{commit}"});
  if (!out) return Fail(Sprintf("%q is not a branch, tag or commit in this repository", name));
  return trimmed(*out);
}

std::string headCommit(const Context& ctx, std::string_view path) {
  // Fails in a repository that has no commit yet, which gives the empty string.
  auto out = runGit(ctx, path, kReadTimeout, {"rev-parse", "--verify", "--quiet", "HEAD"});
  return out ? trimmed(*out) : "";
}

bool hasRef(const Context& ctx, std::string_view path, std::string_view ref) {
  return runGit(ctx, path, kReadTimeout, {"rev-parse", "--verify", "--quiet", std::string(ref)})
      .has_value();
}

std::string remoteBranch(const Context& ctx, std::string_view path, std::string_view branch) {
  auto out = runGit(ctx, path, kReadTimeout, {"remote"});
  if (!out) return "";
  auto names = Fields(*out);
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == "origin") {
      // Swaps origin to the front so that it is tried first. The remote it displaces takes its old
      // place: "a b origin" is tried as origin, b, a.
      std::swap(names[0], names[i]);
      break;
    }
  }
  for (const auto& name : names) {
    if (hasRef(ctx, path, "refs/remotes/" + name + "/" + std::string(branch))) {
      return name + "/" + std::string(branch);
    }
  }
  return "";
}

void WorkStatus::addFile(std::string_view entry, size_t n) {
  // Only the list is capped. LocalStatus raises its counters before it calls this, so they stay
  // exact beyond kMaxStatusFiles.
  if (Files.size() >= kMaxStatusFiles) return;
  auto p = splitN(entry, ' ', n);
  if (p.size() < n) return;
  // A conflict is listed as "UU" whatever its actual two-letter code; other entries keep the code
  // from their second field. The path is the last of the n fields.
  Files.push_back(WorkFile{p[0] == "u" ? "UU" : std::string(p[1]), std::string(p.back())});
}

Result<WorkStatus> LocalStatus(const Context& ctx, std::string_view path, std::string_view folder) {
  // The first three arguments are options of git itself and must precede "status".
  // --no-optional-locks keeps this read from taking the index lock just to store refreshed file
  // times, which could get in the way of another git command. Turning off core.fsmonitor keeps git
  // from calling a file-system monitor that the repository's settings may name.
  std::vector<std::string> args = {"--no-optional-locks",
                                   "-c",
                                   "core.fsmonitor=false",
                                   "status",
                                   "--porcelain=v2",
                                   "--branch",
                                   "-z"};
  if (!folder.empty()) {
    // ":(literal)" keeps git from reading wildcards in a folder name.
    args.push_back("--");
    args.push_back(":(literal)" + std::string(folder));
  }
  auto out = runGit(ctx, path, kReadTimeout, args);
  if (!out) return Fail(out.error().ToError());
  WorkStatus st;
  auto tokens = splitOn(*out, '\0');
  for (size_t i = 0; i < tokens.size(); i++) {
    std::string_view t = tokens[i];
    if (t.starts_with("# branch.head ")) {
      auto name = t.substr(14);
      if (name == "(detached)") {
        st.Branch.clear();
        st.Detached = true;
      } else {
        st.Branch = name;
      }
    } else if (t.starts_with("# branch.upstream ")) {
      st.Upstream = t.substr(18);
    } else if (t.starts_with("# branch.ab ")) {
      auto f = Fields(t.substr(12));
      if (f.size() == 2) {
        std::string_view a = f[0], b = f[1];
        // The signs must go before toInt: it reads "+2" as 0 and "-1" as -1. "# branch.ab +2 -1"
        // thus gives Ahead 2 and Behind 1. The line is absent when there is no upstream commit to
        // compare with, and both counts stay 0.
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        st.Ahead = toInt(a);
        st.Behind = toInt(b);
      }
    } else if (t.starts_with("1 ")) {
      st.Changed++;
      // The number is the count of fields in this kind of entry, path included: 9 for an ordinary
      // change, 10 for a rename or copy, which adds a similarity score, and 11 for a conflict,
      // which has three stages. A wrong count would cut the path at a space or join it to the
      // field before.
      st.addFile(t, 9);
    } else if (t.starts_with("2 ")) {
      st.Changed++;
      st.addFile(t, 10);
      // With -z the earlier path is a token of its own. If it were not skipped, an old file named
      // "1 a" would be counted as another change.
      i++;  // the entry's earlier path
    } else if (t.starts_with("u ")) {
      st.Changed++;
      st.Conflicts++;
      st.addFile(t, 11);
    } else if (t.starts_with("? ")) {
      st.Untracked++;
      if (st.Files.size() < kMaxStatusFiles) {
        st.Files.push_back(WorkFile{"??", std::string(t.substr(2))});
      }
    }
  }
  // Without any commit this run fails, and the three Last fields stay empty while the rest of the
  // status is still returned.
  auto last = runGit(ctx, path, kReadTimeout, {"log", "-1", "--format=%cI%x00%an%x00%s"});
  if (last) {
    auto p = splitN(TrimSpace(*last), '\0', 3);
    if (p.size() == 3) {
      st.LastDate = p[0];
      st.LastBy = p[1];
      st.LastMsg = p[2];
    }
  }
  return st;
}

bool isRepoDir(std::string_view dir) {
  struct stat st {};
  std::string p = std::string(dir) + "/.git";
  // A regular file counts as well as a folder, because linked worktrees and submodules have a
  // ".git" file that points to the real directory. lstat does not follow links, so a symbolic link
  // named ".git" does not count. No git process is started.
  return ::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

bool needsCredentials(std::string_view stderr_text) {
  // The phrases are in lower case and English, so this relies on the text being lowered here and
  // on the LC_ALL=C that runGitEnv sets.
  std::string s = ToLower(stderr_text);
  for (std::string_view w : {"could not read username", "cannot prompt", "authentication failed",
                             "terminal prompts disabled"}) {
    if (Contains(s, w)) return true;
  }
  return false;
}

std::optional<Error> credentialError(const GitError& e, std::string_view header) {
  if (!needsCredentials(e.Stderr)) return std::nullopt;
  // `header` should be the one the failed run was given: it decides whether the sentence says that
  // a sign-in was refused or that none was saved.
  if (!header.empty()) {
    return Error(
        "the remote refused the saved sign-in — check it is still valid and can reach this "
        "repository");
  }
  return Error(
      "git needs credentials for this remote, and the panel cannot answer a sign-in prompt — "
      "save a sign-in for the server under Repositories");
}

std::vector<std::string> authEnv(std::string_view remote_url, std::string_view header) {
  if (header.empty()) return {};
  std::string_view u = TrimSpace(remote_url);
  auto at = u.find("://");
  // Remotes such as "git@host:path" and plain folder paths have no "://". They do not use HTTP, so
  // there is no header to send.
  if (at == std::string_view::npos || at == 0) return {};
  std::string scheme = ToLower(u.substr(0, at));
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return {};
    }
  }
  if (scheme != "https" && scheme != "http") return {};
  std::string_view rest = u.substr(at + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops a user name or password written into the URL, up to the last '@', and keeps the port:
  // "me@Host:8443" becomes "Host:8443", then "host:8443" in the key.
  if (auto cred = authority.rfind('@'); cred != std::string_view::npos) {
    authority.remove_prefix(cred + 1);
  }
  if (authority.empty()) return {};
  // Git matches the key's host without regard to case; the lower-case form is the URL's own.
  std::string host = ToLower(authority);
  // Git reads these variables as one extra setting for this run. Because the header travels in the
  // environment, it is absent from the command line and from GitError's Args. The scheme and host
  // in the key keep git from sending it to a different server.
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + scheme + "://" + host + "/.extraHeader",
          "GIT_CONFIG_VALUE_0=" + std::string(header)};
}

std::string basicAuth(std::string_view user, std::string_view secret) {
  // User "u" and secret "t" are joined as "u:t" and give "Basic dTp0". The receiver splits at the
  // first colon, so a secret may contain one but a user name may not.
  return "Basic " + Base64Encode(std::string(user) + ":" + std::string(secret));
}

std::string GitAuthHeader(std::string_view provider, const Auth& auth) {
  if (auth.Token.empty()) return "";
  std::string user;
  if (provider == "github") {
    // For the providers that use Basic, a token saved without a user name still needs something in
    // the user part, so a fixed name is filled in.
    user = auth.Username.empty() ? "x-access-token" : auth.Username;
  } else if (provider == "gitlab") {
    user = auth.Username.empty() ? "oauth2" : auth.Username;
  } else if (provider == "bitbucket") {
    if (auth.Username.empty()) {
      user = "x-token-auth";
    } else if (IsEmail(auth.Username)) {
      // With an e-mail address as the saved name, this fixed user name is sent in its place.
      user = "x-bitbucket-api-token-auth";
    } else {
      user = auth.Username;
    }
  } else if (provider == "bitbucket-server") {
    if (auth.Username.empty()) return "Authorization: Bearer " + auth.Token;
    user = auth.Username;
  } else {
    return "";
  }
  return "Authorization: " + basicAuth(user, auth.Token);
}

std::vector<FileChange> parseNameStatus(std::string_view out) {
  std::vector<FileChange> files;
  auto tokens = splitOn(out, '\0');
  // The input is a status token followed by one path, or by two for a rename or copy. "M",
  // "a.txt", "R100", "old", "new" gives a modified a.txt and then a rename from old to new; the
  // index moves over the paths so they are not read as statuses. Only the first letter counts,
  // which ignores the score in "R100".
  for (size_t i = 0; i < tokens.size(); i++) {
    std::string_view t = tokens[i];
    if (t.empty()) continue;
    FileChange fc;
    char k = t[0];
    switch (k) {
      case 'A':
        fc.Status = "added";
        break;
      case 'C':
        fc.Status = "copied";
        break;
      case 'D':
        fc.Status = "deleted";
        break;
      case 'R':
        fc.Status = "renamed";
        break;
      case 'T':
        fc.Status = "type changed";
        break;
      default:
        fc.Status = "modified";
    }
    if ((k == 'R' || k == 'C') && i + 2 < tokens.size()) {
      fc.OldPath = tokens[i + 1];
      fc.Path = tokens[i + 2];
      i += 2;
    } else {
      if (i + 1 < tokens.size()) fc.Path = tokens[i + 1];
      i += 1;
    }
    files.push_back(std::move(fc));
  }
  return files;
}

void applyNumstat(std::vector<FileChange>& files, std::string_view out) {
  // Keyed by views of the paths `files` holds; a path listed twice takes the later entry.
  std::unordered_map<std::string_view, FileChange*> byPath;
  byPath.reserve(files.size());
  // The keys and pointers refer into `files`, so the vector must not grow, shrink or have its
  // paths changed while the map is in use.
  for (auto& f : files) byPath.insert_or_assign(std::string_view(f.Path), &f);
  auto tokens = splitOn(out, '\0');
  for (size_t i = 0; i < tokens.size(); i++) {
    auto p = splitN(tokens[i], '\t', 3);
    if (p.size() != 3) continue;
    std::string_view path = p[2];
    // With -z a rename has an empty third field, and its old and new paths follow as two tokens:
    // "3\t1\t", "old", "new". The new path, two tokens on, is the one parseNameStatus stored in
    // Path.
    if (path.empty() && i + 2 < tokens.size()) {
      path = tokens[i + 2];
      i += 2;
    }
    auto it = byPath.find(path);
    if (it == byPath.end()) continue;
    // git prints "-" for both counts of a binary file, so only the flag is set and the counts are
    // left as they are.
    if (p[0] == "-") {
      it->second->Binary = true;
      continue;
    }
    // git prints only whole numbers of zero or more here; anything else counts nothing.
    it->second->Additions = std::max<int64_t>(toInt(p[0]), 0);
    it->second->Deletions = std::max<int64_t>(toInt(p[1]), 0);
  }
}

std::string stripDiffHeader(std::string_view diff) {
  // Keeps the text from the first hunk on, dropping the line feed found before it. A diff without
  // hunks, such as a pure rename, a mode change or a binary file, gives an empty string.
  if (auto at = diff.find("\n@@"); at != std::string_view::npos) {
    return std::string(diff.substr(at + 1));
  }
  if (diff.starts_with("@@")) return std::string(diff);
  return "";
}

void setPatch(FileChange& fc, std::string_view patch) {
  // Expects text already passed through stripDiffHeader, since the "---" and "+++" header lines
  // would otherwise count as a deletion and an addition. The counts are added to what `fc` holds
  // and cover only the part kept, so a truncated patch can show fewer lines than numstat reports.
  std::string_view kept = patch;
  if (patch.size() > kPatchLimit) {
    auto head = patch.substr(0, kPatchLimit);
    auto lf = head.rfind('\n');
    // Keeps whole lines, including the last line feed. If the first kPatchLimit bytes hold no
    // usable line feed, the text is cut at exactly that size.
    kept = (lf != std::string_view::npos && lf > 0) ? patch.substr(0, lf + 1) : head;
    fc.PatchTruncated = true;
  }
  fc.Patch = std::string(kept);
  for (auto line : splitOn(kept, '\n')) {
    if (line.starts_with('+')) fc.Additions++;
    if (line.starts_with('-')) fc.Deletions++;
  }
}

namespace {

// Runs the calls at the same time and returns once all have: each but the last on a thread of
// its own, started in the order given, the last on the calling thread once the others are under
// way. The git processes of one comparison read the same repository and wait on nothing but it.
void together(std::initializer_list<std::function<void()>> calls) {
  // Needs at least one call, as the last is run unconditionally. The calls may capture the
  // caller's locals by reference because nothing is still running when this returns. They must not
  // let an exception escape, which on one of these threads would end the program.
  std::vector<std::jthread> others;
  others.reserve(calls.size());
  for (auto it = calls.begin(); it + 1 != calls.end(); ++it) others.emplace_back(*it);
  (*(calls.end() - 1))();
}  // the others are joined here

// The log's lines ("%H%x00%h%x00%an%x00%aI%x00%s", newest first) as commits, at most
// kMaxCommits of them; true when there were more.
bool parseCommits(std::string_view out, std::vector<Commit>& commits) {
  std::string_view text = TrimRight(out, "\n");
  if (text.empty()) return false;
  for (auto line : splitOn(text, '\n')) {
    auto p = splitOn(line, '\0');
    if (p.size() < 5) continue;
    // Tested before the append, so kMaxCommits entries fit and only a further valid line reports
    // that there were more.
    if (commits.size() >= kMaxCommits) return true;
    commits.push_back(Commit{std::string(p[0]), std::string(p[1]), std::string(p[2]),
                             std::string(p[3]), std::string(p[4]), ""});
  }
  return false;
}

}  // namespace

Result<Compare> LocalCompare(const Context& ctx, std::string_view path, std::string_view base,
                             std::string_view head, std::string_view mode) {
  // Any mode other than "two-dot" is treated as three-dot.
  bool two_dot = mode == "two-dot";
  // The two names are looked up at once; the base's error still comes first.
  std::optional<Result<std::string>> b, h;
  together({[&] { b = resolve(ctx, path, base); }, [&] { h = resolve(ctx, path, head); }});
  if (!*b) return Fail(b->error());
  if (!*h) return Fail(h->error());
  // From here on the ids are used, not the names, so a branch that moves in the meantime cannot
  // make the five runs describe different commits.
  const std::string& base_id = **b;
  const std::string& head_id = **h;
  Compare c;
  c.Source = "local";
  c.Base = base;
  c.Head = head;
  c.Mode = two_dot ? "two-dot" : "three-dot";

  // Shared by the name and the count runs on purpose: applyNumstat matches their results by path,
  // so both need the same rename detection and the same NUL format. --no-ext-diff and
  // --no-textconv keep git from starting diff or conversion programs set up in its configuration.
  std::vector<std::string> diff = {"diff",          "--no-color", "--no-ext-diff",
                                   "--no-textconv", "-M",         "-z"};
  auto range = rangeSpec(two_dot, base_id, head_id);
  auto names_args = diff;
  names_args.push_back("--name-status");
  names_args.insert(names_args.end(), range.begin(), range.end());
  auto num_args = diff;
  num_args.push_back("--numstat");
  num_args.insert(num_args.end(), range.begin(), range.end());

  // Once both ids are known the five runs need nothing from each other: they run at once, the
  // slowest (the line counts) started first, and each output is read on the thread that waited
  // for it. The answers are taken in the order the comparison is built, so the first failure in
  // that order is the one returned, as when they ran one after another.
  std::optional<GitResult<std::string>> mb, counts, log, names, nums;
  std::vector<Commit> commits;
  bool commits_cut = false;
  std::vector<FileChange> files;
  together({
      [&] { nums = runGit(ctx, path, kReadTimeout, num_args); },
      [&] {
        names = runGit(ctx, path, kReadTimeout, names_args);
        if (*names) files = parseNameStatus(**names);
      },
      [&] {
        log = runGit(ctx, path, kReadTimeout,
                     {"log", "--no-color", "--max-count=" + std::to_string(kMaxCommits + 1),
                      "--format=%H%x00%h%x00%an%x00%aI%x00%s", base_id + ".." + head_id});
        if (*log) commits_cut = parseCommits(**log, commits);
      },
      [&] {
        counts = runGit(ctx, path, kReadTimeout,
                        {"rev-list", "--left-right", "--count", base_id + "..." + head_id});
      },
      [&] {
        mb = runGit(ctx, path, kReadTimeout, {"merge-base", base_id, head_id});
      },
  });

  // Unrelated histories have no merge base and make this run fail; the field then stays empty and
  // the comparison goes on.
  if (*mb) c.MergeBase = trimmed(**mb);

  if (!*counts) return Fail(counts->error().ToError());
  if (auto f = Fields(**counts); f.size() == 2) {
    // git prints the left side first, the commits found only in base. "3\t5" therefore means head
    // is 3 behind and 5 ahead.
    c.Behind = toInt(f[0]);
    c.Ahead = toInt(f[1]);
  }

  if (!*log) return Fail(log->error().ToError());
  c.Commits = std::move(commits);
  c.Truncated = commits_cut;

  if (!*names) return Fail(names->error().ToError());
  c.Files = std::move(files);

  if (!*nums) return Fail(nums->error().ToError());
  // Must follow the move into c.Files, since it fills in the counts of the entries that are
  // already there.
  applyNumstat(c.Files, **nums);

  // Summed before the list is cut, so the totals cover the files beyond kMaxFiles too.
  for (const auto& f : c.Files) {
    c.Additions += f.Additions;
    c.Deletions += f.Deletions;
  }
  if (c.Files.size() > kMaxFiles) {
    c.Files.resize(kMaxFiles);
    // The same flag is set by a cut commit list, so it does not tell which of the two lists is
    // incomplete.
    c.Truncated = true;
  }
  return c;
}

Result<FileChange> LocalFileDiff(const Context& ctx, std::string_view path, std::string_view base,
                                 std::string_view head, std::string_view mode,
                                 std::string_view file, std::string_view old_path) {
  if (TrimSpace(file).empty()) return Fail("name the file");
  auto b = resolve(ctx, path, base);
  if (!b) return Fail(b.error());
  auto h = resolve(ctx, path, head);
  if (!h) return Fail(h.error());
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M"};
  auto range = rangeSpec(mode == "two-dot", *b, *h);
  args.insert(args.end(), range.begin(), range.end());
  args.push_back("--");
  args.emplace_back(file);
  // git limits a diff to the given paths before it looks for renames. Without the old path, a
  // renamed file would appear as newly added, with its whole content as the patch.
  if (!old_path.empty() && old_path != file) args.emplace_back(old_path);
  // The page's path names one file: git must not read "*" or ":(exclude)" in it as a pattern.
  auto out = runGitEnv(ctx, path, kReadTimeout, {"GIT_LITERAL_PATHSPECS=1"}, args);
  if (!out) return Fail(out.error().ToError());
  FileChange fc;
  fc.Path = file;
  fc.OldPath = old_path;
  fc.Status = "modified";
  setPatch(fc, stripDiffHeader(*out));
  // Looks at the raw output because stripDiffHeader discards this line. Text inside a hunk cannot
  // match, since its lines begin with a space, "+", "-" or a backslash.
  fc.Binary =
      out->starts_with("Binary files ") || out->find("\nBinary files ") != std::string::npos;
  return fc;
}

}  // namespace vl::gitrepo
