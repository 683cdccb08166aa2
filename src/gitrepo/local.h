// The local git driver: every operation on a clone runs the `git` program through one runner
// that fixes its options, environment, output caps and time-out, so git never prompts, never
// pages, prints untranslated messages and gets credentials only as an HTTP header for the
// remote's own host. Nothing keeps state; calls may run from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/provider.h"

namespace vl::gitrepo {

using namespace std::chrono_literals;

inline constexpr size_t kStdoutCap = 16 << 20;
inline constexpr size_t kStderrCap = 64 << 10;
inline constexpr Duration kReadTimeout = 30s;
inline constexpr int kMaxRefs = 2000;
inline constexpr size_t kMaxStatusFiles = 200;
inline constexpr size_t kMaxCommits = 250;
inline constexpr size_t kMaxFiles = 1000;
inline constexpr size_t kPatchLimit = 524288;

// A failed git run.
struct GitError {
  std::vector<std::string> Args;  // as the caller gave them, without the runner's options
  std::string Stderr;             // up to the 64 KiB cap, untrimmed
  Error Err;                      // exit status, start failure or "timed out after ..."

  // "git <first arg>: <trimmed stderr>", or the cause's message when stderr is empty.
  std::string Message() const;
  // As an Error that IsGitError recognises; its cause is Err.
  Error ToError() const;
};

// Whether the error (or one it wraps) is a failed git run.
bool IsGitError(const Error& e);

template <class T>
using GitResult = std::expected<T, GitError>;

// Runs git in `dir` with the fixed leading options, the panel's environment plus the six
// no-prompt entries and then `extra_env`, capped output and a time-out of its own (the
// process group is killed when it or `ctx` ends).
GitResult<std::string> runGitEnv(const Context& ctx, std::string_view dir, Duration timeout,
                                 const std::vector<std::string>& extra_env,
                                 const std::vector<std::string>& args);
GitResult<std::string> runGit(const Context& ctx, std::string_view dir, Duration timeout,
                              const std::vector<std::string>& args);

// The state of a clone's working tree.
struct WorkFile {
  std::string XY;
  std::string Path;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("xy", &WorkFile::XY), json::Field("path", &WorkFile::Path));
  }
};

struct WorkStatus {
  std::string Branch;
  bool Detached = false;
  std::string Upstream;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  int64_t Changed = 0;
  int64_t Untracked = 0;
  int64_t Conflicts = 0;
  std::string LastDate;
  std::string LastMsg;
  std::string LastBy;
  std::vector<WorkFile> Files;

  // Appends one entry of `n` space-separated fields (the last keeps its spaces).
  void addFile(std::string_view entry, size_t n);

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("branch", &WorkStatus::Branch), Field("detached", &WorkStatus::Detached, kOmitEmpty),
        Field("upstream", &WorkStatus::Upstream, kOmitEmpty), Field("ahead", &WorkStatus::Ahead),
        Field("behind", &WorkStatus::Behind), Field("changed", &WorkStatus::Changed),
        Field("untracked", &WorkStatus::Untracked),
        Field("conflicts", &WorkStatus::Conflicts, kOmitEmpty),
        Field("lastDate", &WorkStatus::LastDate, kOmitEmpty),
        Field("lastMsg", &WorkStatus::LastMsg, kOmitEmpty),
        Field("lastBy", &WorkStatus::LastBy, kOmitEmpty),
        Field("files", &WorkStatus::Files, kOmitEmpty));
  }
};

// The path is a readable folder in which git finds a repository.
Result<void> CheckLocal(const Context& ctx, std::string_view path);
// origin's URL; empty when there is none or git fails.
std::string RemoteURL(const Context& ctx, std::string_view path);
std::string remoteURLOf(const Context& ctx, std::string_view path, std::string_view remote);

struct LocalRefList {
  std::vector<Ref> Refs;
  std::string Current;  // empty when HEAD is detached
};
// Branches, remote branches and tags, newest commit first (at most 2000), and the current branch.
Result<LocalRefList> LocalRefs(const Context& ctx, std::string_view path);

// The full commit id of a name; ErrBadRef for a name ValidRef refuses.
Result<std::string> resolve(const Context& ctx, std::string_view path, std::string_view name);
std::string headCommit(const Context& ctx, std::string_view path);
bool hasRef(const Context& ctx, std::string_view path, std::string_view ref);
// "<remote>/<branch>" of the first remote that holds the branch, origin first; empty otherwise.
std::string remoteBranch(const Context& ctx, std::string_view path, std::string_view branch);

// The status of the clone, or of `folder` inside it only (relative to the clone, "" for the whole
// clone): a caller that looks at one folder still sees all of its changes when the clone has
// more than kMaxStatusFiles elsewhere. Paths stay relative to the repository's root.
Result<WorkStatus> LocalStatus(const Context& ctx, std::string_view path,
                               std::string_view folder = "");

// Whether the folder holds an entry named ".git".
bool isRepoDir(std::string_view dir);
bool needsCredentials(std::string_view stderr_text);
// The plain sentence for a network run that stopped for want of credentials, or nullopt.
std::optional<Error> credentialError(const GitError& e, std::string_view header);
// The environment entries that hand the header to git for the remote's scheme and host only.
std::vector<std::string> authEnv(std::string_view remote_url, std::string_view header);
// "Authorization: Basic ..." or "Authorization: Bearer ..." for a provider; empty without token.
std::string GitAuthHeader(std::string_view provider, const Auth& auth);
std::string basicAuth(std::string_view user, std::string_view secret);

// Compares two refs of a clone: merge base, counts, commits and files with line counts.
Result<Compare> LocalCompare(const Context& ctx, std::string_view path, std::string_view base,
                             std::string_view head, std::string_view mode);
// One file's patch between two refs.
Result<FileChange> LocalFileDiff(const Context& ctx, std::string_view path, std::string_view base,
                                 std::string_view head, std::string_view mode,
                                 std::string_view file, std::string_view old_path);

std::vector<FileChange> parseNameStatus(std::string_view out);
void applyNumstat(std::vector<FileChange>& files, std::string_view out);
std::string stripDiffHeader(std::string_view diff);
// Cuts the patch at 512 KiB on a line feed, and counts its added and deleted lines.
void setPatch(FileChange& fc, std::string_view patch);

}  // namespace vl::gitrepo
