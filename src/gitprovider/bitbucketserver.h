// The Bitbucket Server client: a self-hosted server's REST API 1.0 (with its branch-utils and
// build-status APIs beside it) behind the provider interface. The token's owner is learned from
// the "X-AUSERNAME" header of the server's answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gitprovider/client.h"
#include "gitprovider/provider.h"

namespace vl::gitprovider {

class bitbucketServer final : public Provider,
                              public BranchCreator,
                              public Decliner,
                              public LoginKnower,
                              public MyRepoLister,
                              public RepoLister,
                              public StatusReader,
                              public UserSearcher,
                              public Whoamier {
 public:
  // Rewrites the client's base to the REST API and installs both hooks; cannot fail.
  bitbucketServer(client c, std::string_view project);
  bitbucketServer(const bitbucketServer&) = delete;
  bitbucketServer& operator=(const bitbucketServer&) = delete;

  Result<void> Approve(const Context& ctx, int64_t number, std::string_view text) override;
  Result<std::vector<gitrepo::Ref>> Branches(const Context& ctx) override;
  Result<void> Comment(const Context& ctx, int64_t number, std::string_view text) override;
  Result<gitrepo::Compare> Compare(const Context& ctx, std::string_view base,
                                   std::string_view head) override;
  Result<PR> CreatePR(const Context& ctx, const NewPR& pr) override;
  Result<PRDetail> GetPR(const Context& ctx, int64_t number) override;
  Result<std::vector<PR>> ListPRs(const Context& ctx, std::string_view state) override;
  Result<void> Merge(const Context& ctx, int64_t number, std::string_view method,
                     std::string_view message) override;

  Result<gitrepo::Ref> CreateBranch(const Context& ctx, std::string_view name,
                                    std::string_view from) override;
  Result<void> Decline(const Context& ctx, int64_t number) override;
  std::string KnownLogin() override { return whoami_; }
  Result<std::vector<RemoteRepo>> MyRepos(const Context& ctx) override;
  Result<std::vector<RemoteRepo>> SiblingRepos(const Context& ctx) override;
  Result<PRStatus> Status(const Context& ctx, int64_t number) override;
  Result<std::vector<User>> SearchUsers(const Context& ctx, std::string_view query) override;
  Result<Identity> Whoami(const Context& ctx) override;

  client& httpClientOf() { return c_; }
  const std::string& key() const { return key_; }
  const std::string& slug() const { return slug_; }
  const std::string& root() const { return root_; }

 private:
  std::string repo() const;
  std::string pr(int64_t number) const {
    return repo() + "/pull-requests/" + std::to_string(number);
  }
  Result<std::pair<std::vector<gitrepo::FileChange>, bool>> files(const Context& ctx,
                                                                  std::string_view changes_path,
                                                                  std::string_view diff_path);
  std::pair<std::string, std::vector<Check>> mergeState(const Context& ctx, int64_t number);
  std::vector<Check> buildChecks(const Context& ctx, std::string_view sha);
  Result<std::vector<RemoteRepo>> repoPages(const Context& ctx, std::string_view prefix,
                                            std::string_view fallback_key);

  client c_;
  std::string key_;
  std::string slug_;
  std::string root_;
  std::string buildBase_;
  std::string whoami_;
};

// A millisecond count as RFC 3339 UTC with whole seconds; "" for 0 or less.
std::string msTime(int64_t ms);

// The structured diff as hunk text per path, with each path's binary and truncated flags.
struct unifiedDiff {
  std::map<std::string, std::string> patch;
  std::map<std::string, bool> binary;
  std::map<std::string, bool> truncated;
};
// Parses a diff answer and rewrites it; an answer that does not decode gives empty maps.
unifiedDiff unifiedFromJSON(std::string_view body);

}  // namespace vl::gitprovider
