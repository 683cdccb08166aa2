// The panel with its social sign-in providers pointed at loopback peers, for the browser test:
// VL_TEST_OIDC_ISSUER is the oidc-provider that stands in for Google and Microsoft, and
// VL_TEST_SOCIAL_FAKES the base address of tests/services/social_fakes.mjs (Facebook, Apple and
// Apple's published keys). The real panel keeps these addresses as constants.
#include <cstdlib>
#include <string>

#include "api/routes.h"
#include "api/shell/social/settings.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  namespace social = vl::shell::social;
  const char* issuer_env = std::getenv("VL_TEST_OIDC_ISSUER");
  const char* fakes_env = std::getenv("VL_TEST_SOCIAL_FAKES");
  const std::string issuer = issuer_env ? issuer_env : "";
  const std::string fakes = fakes_env ? fakes_env : "";
  vl::main::Options opts;
  opts.module_deps = [issuer, fakes](vl::api::ModuleDeps& deps) {
    deps.social.providers = [issuer, fakes](const std::string& key, const social::socialConfig& cfg)
        -> std::unique_ptr<social::SocialProvider> {
      if (key == "google" && cfg.Google) {
        return std::make_unique<social::OIDCSocial>("google", issuer, *cfg.Google,
                                                    social::HTTPClient{});
      }
      if (key == "microsoft" && cfg.Microsoft) {
        return std::make_unique<social::OIDCSocial>("microsoft", issuer, *cfg.Microsoft,
                                                    social::HTTPClient{});
      }
      if (key == "facebook" && cfg.Facebook) {
        return std::make_unique<social::Facebook>(*cfg.Facebook, social::HTTPClient{},
                                                  fakes + "/v21.0/dialog/oauth", fakes + "/v21.0");
      }
      if (key == "apple" && cfg.Apple) {
        return std::make_unique<social::Apple>(*cfg.Apple, social::HTTPClient{},
                                               fakes + "/auth/authorize", fakes + "/auth/token");
      }
      return nullptr;
    };
    deps.social.apple_keys_url = fakes + "/auth/keys";
  };
  return vl::main::Main(argc, argv, opts);
}
