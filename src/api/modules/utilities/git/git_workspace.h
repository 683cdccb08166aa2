// Named sets of repositories, the operations on local clones (checkout, push, clone beside a
// registered one) and the routes that work across many repositories at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/utilities/git/git_internal.h"
#include "base/clock.h"
#include "base/json/json.h"
#include "gitprovider/provider.h"

namespace vl::modules::utilities::git {

inline constexpr std::string_view kWorkspacesDoc = "git-workspaces.json";
inline constexpr size_t kMaxWorkspaceRepos = 500;

// One named set of registered repositories; one element of git-workspaces.json.
struct gitWorkspace {
  std::string ID;
  std::string Name;
  std::vector<std::string> Repos;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &gitWorkspace::ID), Field("name", &gitWorkspace::Name),
                           Field("repos", &gitWorkspace::Repos));
  }
};

// Every workspace; a document that is missing, unreadable or undecodable reads as none.
std::vector<gitWorkspace> loadGitWorkspaces(const http::Request& r);
// The same for a writer: a document that exists but cannot be read or decoded is an error.
Result<std::vector<gitWorkspace>> loadGitWorkspacesForWrite(const http::Request& r);
// Sorts by lower-cased name (stable) and writes the document.
Result<void> writeGitWorkspaces(const http::Request& r, std::vector<gitWorkspace> workspaces);
// Adds one repository to one workspace; call with gitReposMu held.
Result<void> gitAddToWorkspace(const http::Request& r, std::string_view workspace,
                               std::string_view repo);
// Removes a deleted repository from every workspace; call with gitReposMu held. A document
// that cannot be read is left as it is.
void gitDropFromWorkspaces(const http::Request& r, std::string_view repo);
// A free workspace id made from a display name.
std::string gitWorkspaceID(std::string_view name, const std::vector<gitWorkspace>& existing);
bool validWorkspaceID(std::string_view id);

// A free repository id made from a name; always one the repository record accepts.
std::string gitUniqueID(std::string_view name, const std::vector<gitrepo::Repo>& records);
// Whether a clone address from the provider may be used for a clone beside `source`.
bool gitCloneURLOK(std::string_view url, const gitrepo::Repo& source);
// The lower-cased key of a project on a server.
std::string gitProjectKey(std::string_view host, std::string_view project);
// Registered records by gitProjectKey; a later record replaces an earlier one.
std::map<std::string, gitrepo::Repo> gitRegisteredByProject(
    const std::vector<gitrepo::Repo>& records);
// Whether a folder may be given this name by a new clone.
bool validFolderName(std::string_view name);

// The provider's repositories beside a registered one, by cache key, fresh for 120 s.
struct gitSiblingCache {
  struct entry {
    Time at;
    std::vector<gitprovider::RemoteRepo> repos;
  };
  std::mutex mu;
  std::map<std::string, entry> table;
};

// Answers one repository of a fan-out.
using gitEachFn = std::function<json::Value(const gitrepo::Repo&)>;
// Works on the known ids with at most six at a time and gives one entry per id; an unknown id
// gets `unknown()`. An id named twice is worked twice and keeps the entry stored last.
std::map<std::string, json::Value> gitEach(const http::Request& r,
                                           const std::vector<std::string>& ids,
                                           const gitEachFn& each,
                                           const std::function<json::Value()>& unknown);

using gitHandlerFn = void (*)(const GitDeps&, http::ResponseWriter&, http::Request&);
// Registers one route behind its role and the feature.
// Where a route works: through the hosting provider and the saved documents only, or also in
// clones and folders on this machine, which holds it to the machine rule.
enum class gitPlace { kProvider, kThisMachine };
using gitRouteFn = std::function<void(std::string_view, gitHandlerFn, auth::Role, gitPlace)>;
void registerGitMultiRoutes(const gitRouteFn& route);
void registerGitWorkspaceRoutes(const gitRouteFn& route);

}  // namespace vl::modules::utilities::git
