// The GitHub client: GitHub's REST API (github.com or a GitHub server by its API base) behind
// the provider interface, with every optional capability but LoginKnower.
#pragma once

#include <string>
#include <string_view>

#include "gitprovider/client.h"
#include "gitprovider/provider.h"

namespace vl::gitprovider {

// Turns each call into REST requests for the one repository named by owner and name, all sent
// through the client it holds. Each optional capability is a separate base class, so code holding
// only a Provider pointer can find one with a dynamic_cast. Failures travel inside the Result,
// except in ReviewRequested, which hands back an error beside whatever it had already found.
class github final : public Provider,
                     public BranchCreator,
                     public Decliner,
                     public MyRepoLister,
                     public RepoLister,
                     public ReviewSearcher,
                     public StatusReader,
                     public UserSearcher,
                     public Whoamier {
 public:
  // Takes the client by value and copies both views into strings, so the caller's buffers need to
  // live only for this call.
  github(client c, std::string_view owner, std::string_view name)
      : c_(std::move(c)), owner_(owner), name_(name) {}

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
  Result<std::vector<RemoteRepo>> MyRepos(const Context& ctx) override;
  Result<std::vector<RemoteRepo>> SiblingRepos(const Context& ctx) override;
  std::pair<ReviewMap, std::optional<Error>> ReviewRequested(
      const Context& ctx, const std::vector<std::string>& projects) override;
  Result<PRStatus> Status(const Context& ctx, int64_t number) override;
  Result<std::vector<User>> SearchUsers(const Context& ctx, std::string_view query) override;
  Result<Identity> Whoami(const Context& ctx) override;

  // The client this provider sends through (its base, limits and hooks).
  client& httpClientOf() { return c_; }

 private:
  // Installs the authentication header hook once, before the first request.
  void init();
  std::string repo() const;
  std::string pull(int64_t number) const;
  // Has no way to report an error: when its reads fail the list is simply shorter or empty, and
  // GetPR still succeeds.
  std::vector<Check> checks(const Context& ctx, std::string_view sha);
  // With the fallback on, a 404 for an organization leads to the same listing under the user of
  // that name. Other failures, such as a 403, go back to the caller.
  Result<std::vector<RemoteRepo>> repoPages(const Context& ctx, std::string_view prefix,
                                            bool fallback_to_user);

  client c_;
  std::string owner_;
  std::string name_;
};

}  // namespace vl::gitprovider
