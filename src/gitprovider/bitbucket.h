// The Bitbucket Cloud client: Bitbucket's REST API 2.0 behind the provider interface, for one
// repository named by its workspace and slug.
#pragma once

#include <string>
#include <string_view>

#include "gitprovider/client.h"
#include "gitprovider/provider.h"

namespace vl::gitprovider {

// Provider is the common base, and the other bases are separate abilities. Code that holds a
// Provider pointer reaches the concrete class through dynamic_cast, as the tests do.
class bitbucket final : public Provider,
                        public BranchCreator,
                        public Decliner,
                        public MyRepoLister,
                        public RepoLister,
                        public Whoamier {
 public:
  // The workspace and slug are copied into strings, so the views passed in need to live only until
  // the constructor returns.
  bitbucket(client c, std::string_view workspace, std::string_view slug)
      : c_(std::move(c)), workspace_(workspace), slug_(slug) {}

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
  Result<Identity> Whoami(const Context& ctx) override;

  // Hands out the member itself, so the reference is valid only while this object lives, and a
  // change made through it affects the requests that follow.
  client& httpClientOf() { return c_; }

 private:
  void init();
  // Workspace "acme" and slug "app" give "/repositories/acme/app". The two names are joined as
  // they stand, without escaping.
  std::string repo() const { return "/repositories/" + workspace_ + "/" + slug_; }
  // Builds on repo(), so pull request 9 of acme/app becomes
  // "/repositories/acme/app/pullrequests/9".
  std::string pr(int64_t number) const {
    return repo() + "/pullrequests/" + std::to_string(number);
  }
  // The changed files of a diffstat page with their patches from the raw diff, and whether the
  // diffstat has more pages.
  Result<std::pair<std::vector<gitrepo::FileChange>, bool>> files(const Context& ctx,
                                                                  std::string_view stat_path,
                                                                  std::string_view diff_path);
  // The url is taken by value, so it can be replaced by the link to the next page without touching
  // the caller's string.
  Result<std::vector<RemoteRepo>> repoPages(const Context& ctx, std::string url);

  client c_;
  std::string workspace_;
  std::string slug_;
};

}  // namespace vl::gitprovider
