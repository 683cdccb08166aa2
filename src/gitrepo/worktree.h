// Operations that change a local clone or reach its remote (fetch, fast-forward update, switch,
// push, clone), and two services of the repository registry: reading provider and project out
// of a clone URL, and finding clones inside a folder. Every refusal is made before the changing
// git command runs, or is git's own, after which the branch and working tree are as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "gitrepo/local.h"

namespace vl::gitrepo {

inline constexpr Duration kNetworkTimeout = 120s;
inline constexpr Duration kCloneTimeout = 600s;
inline constexpr size_t kMaxFound = 500;

struct PullResult {
  std::string Branch;
  std::string From;
  std::string To;
  int64_t Commits = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("branch", &PullResult::Branch), Field("from", &PullResult::From, kOmitEmpty),
        Field("to", &PullResult::To, kOmitEmpty), Field("commits", &PullResult::Commits));
  }
};

struct PushResult {
  std::string Branch;
  std::string Upstream;
  int64_t Commits = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("branch", &PushResult::Branch),
                           Field("upstream", &PushResult::Upstream),
                           Field("commits", &PushResult::Commits));
  }
};

struct SwitchResult {
  std::string Branch;
  std::string From;
  bool Created = false;
  bool Fetched = false;
  bool Already = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("branch", &SwitchResult::Branch),
                           Field("from", &SwitchResult::From, kOmitEmpty),
                           Field("created", &SwitchResult::Created, kOmitEmpty),
                           Field("fetched", &SwitchResult::Fetched, kOmitEmpty),
                           Field("already", &SwitchResult::Already, kOmitEmpty));
  }
};

// One clone found by a folder scan.
struct Found {
  std::string Name;
  std::string Path;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Found::Name), json::Field("path", &Found::Path));
  }
};

// Fetches every remote with pruning; the header reaches git only for origin's scheme and host.
Result<std::string> Fetch(const Context& ctx, std::string_view dir, std::string_view header);
// Fast-forwards the current branch from its upstream.
Result<PullResult> Pull(const Context& ctx, std::string_view dir, std::string_view header);
Result<SwitchResult> Switch(const Context& ctx, std::string_view dir, std::string_view branch,
                            std::string_view header);
// Pushes the current branch to its upstream branch of the same name.
Result<PushResult> Push(const Context& ctx, std::string_view dir, std::string_view header);
Result<void> Clone(const Context& ctx, std::string_view url, std::string_view dest,
                   std::string_view header);

struct RemoteInfo {
  std::string Provider;
  std::string Project;
  std::string APIBase;
  bool operator==(const RemoteInfo&) const = default;
};
// Provider, project and API base of a clone URL; all empty when it is not recognised.
RemoteInfo ParseRemote(std::string_view url);

// The folder itself when it is a clone, else the clones one or two levels below it (hidden
// folders and node_modules passed over), at most 500, in walk order.
Result<std::vector<Found>> FindRepos(std::string_view dir);

}  // namespace vl::gitrepo
