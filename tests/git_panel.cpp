// The panel with the git providers' OAuth endpoints pointed at loopback peers, for the browser
// test of provider sign-in: VL_TEST_GITHUB_OAUTH, VL_TEST_GITLAB_OAUTH and
// VL_TEST_BITBUCKET_OAUTH are the roots ("http://127.0.0.1:<port>") of fakes of those providers
// (tests/services/git_fakes.mjs), whose host then stands for the provider's public host. The
// real panel keeps the public addresses as constants.
#include <cstdlib>
#include <string>

#include "api/modules/utilities/git/git.h"
#include "api/routes.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  namespace git = vl::modules::utilities::git;
  auto table = std::make_shared<git::gitOAuthTable>(git::gitOAuthEndpoints());
  for (auto [provider, var] :
       {std::pair{"github", "VL_TEST_GITHUB_OAUTH"}, std::pair{"gitlab", "VL_TEST_GITLAB_OAUTH"},
        std::pair{"bitbucket", "VL_TEST_BITBUCKET_OAUTH"}}) {
    const char* root = std::getenv(var);
    if (root == nullptr || *root == '\0') continue;
    std::string r = root;
    auto& row = (*table)[provider];
    // The public address is "https://" + host + path; the fake keeps the path.
    auto moved = [&](const std::string& address) {
      return address.empty() ? "" : r + address.substr(8 + row.host.size());
    };
    row.authorize = moved(row.authorize);
    row.token = moved(row.token);
    row.device = moved(row.device);
    row.host = r.substr(r.find("://") + 3);
  }
  vl::main::Options opts;
  opts.module_deps = [table](vl::api::ModuleDeps& deps) { deps.git.oauth_endpoints = table; };
  return vl::main::Main(argc, argv, opts);
}
