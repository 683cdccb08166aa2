// The GitLab client: GitLab's REST API v4 (gitlab.com or a server of one's own) behind the
// provider interface. Merge requests are the pull requests of the neutral records.
#pragma once

#include <string>
#include <string_view>

#include "gitprovider/client.h"
#include "gitprovider/provider.h"

namespace vl::gitprovider {

// Serves one project through one client. The interfaces beside Provider add calls such as branch
// creation and user search. Apart from the header hook that init() sets, the methods here store
// nothing between calls.
class gitlab final : public Provider,
                     public BranchCreator,
                     public Decliner,
                     public MyRepoLister,
                     public RepoLister,
                     public UserSearcher,
                     public Whoamier {
 public:
  // `project` is the full project path ("group/sub/name"); it travels as one escaped segment.
  gitlab(client c, std::string_view project) : c_(std::move(c)), project_(segEscape(project)) {}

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
  Result<std::vector<User>> SearchUsers(const Context& ctx, std::string_view query) override;
  Result<Identity> Whoami(const Context& ctx) override;

  // Hands out the client itself, not a copy, so changes made through it affect later requests. A
  // header hook set here before the first call is kept by init().
  client& httpClientOf() { return c_; }

 private:
  void init();
  // Relies on project_ being escaped already; escaping it again would turn %2F into %252F.
  std::string proj() const { return "/projects/" + project_; }
  // The number is the per-project one shown in GitLab's pages (iid), not the global id.
  std::string mr(int64_t number) const {
    return proj() + "/merge_requests/" + std::to_string(number);
  }
  // Expects init() to have run, as it doesn't call it.
  Result<std::vector<RemoteRepo>> projectPages(const Context& ctx, std::string path,
                                               std::string fallback);

  client c_;
  // The escaped form, for example "group%2Fsub%2Fapp". Decode it before splitting it at slashes.
  std::string project_;
};

}  // namespace vl::gitprovider
