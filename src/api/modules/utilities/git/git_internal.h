// The request plumbing the git handlers share: repository lookup, credentials, the clone gate,
// the registry's lock and writer, audit entries.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/utilities/git/git.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "gitprovider/provider.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/provider.h"
#include "gitrepo/worktree.h"

namespace vl::modules::utilities::git {

inline constexpr std::string_view kReposDoc = "git-repos.json";

// Around every read-modify-write of git-repos.json; the credential vault may lock inside it.
std::mutex& gitReposMu();

// The repository named by `id`, or false after answering 400 "name the repository" or 404.
std::optional<gitrepo::Repo> gitRepoByID(http::ResponseWriter& w, const http::Request& r,
                                         std::string_view id);
// The same for the query key "repo".
std::optional<gitrepo::Repo> gitRepoFromQuery(http::ResponseWriter& w, const http::Request& r);

// The registry for a writer: a missing document is no repositories; one that cannot be read or
// decoded is an error, so that nothing is written over it.
Result<std::vector<gitrepo::Repo>> loadGitReposForWrite(const http::Request& r);
// Sorts by lower-cased name (stable) when `sort`, and writes the document.
Result<void> writeGitRepos(const http::Request& r, std::vector<gitrepo::Repo> repos,
                           bool sort = true);
// 422 "git-repos.json could not be read, so it is not changed: " + the cause.
void writeRegistryUnreadable(http::ResponseWriter& w, const Error& cause);

// The repository's shared credentials: its own token, its token reference, its server's
// sign-in, else ErrNotSignedIn.
Result<gitrepo::Auth> gitAuth(const GitDeps& deps, const http::Request& r,
                              const gitrepo::Repo& repo);
// The provider client acting with the shared credentials.
Result<std::unique_ptr<gitprovider::Provider>> gitProvider(const GitDeps& deps,
                                                           const http::Request& r,
                                                           const gitrepo::Repo& repo);
// The authorization header git gets for fetch and update; empty without provider or
// credentials.
std::string gitFetchHeader(const GitDeps& deps, const http::Request& r, const gitrepo::Repo& repo);

// One audit entry: on failure the reason follows the detail after "; " and the result is
// "error"; the detail is cut at 1000 bytes.
void gitAudit(const http::Request& r, std::string_view action, std::string_view target,
              std::string_view detail, const Error* err = nullptr);

// The parent folder of a clone path for grouping; `seen` keeps the first spelling of folders
// that differ only in letter case.
std::string gitWorkFolder(std::string_view path, std::map<std::string, std::string>& seen);

// The detail text of a successful update.
std::string updateDetail(const gitrepo::PullResult& res);

// Handlers.
void handleGitRepos(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitReposScan(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitHosts(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitRefs(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitBranches(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitCompare(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitCompareFile(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitFetch(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleGitUpdate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::utilities::git
