// For tests: a real OpenID Connect provider (npm oidc-provider) on loopback through
// tests/services/oidc_provider.sh, stopped when the fixture goes away. The script names its
// client and accounts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/testing/service_script.h"

namespace vl::shell::oidc::testing {

class Provider {
 public:
  static vl::Result<std::unique_ptr<Provider>> Start(const std::string& redirect_uri) {
    auto svc = vl::testing::ServiceScript::Start("oidc_provider.sh", "vl-oidc", "oidc provider",
                                                 {redirect_uri});
    if (!svc) return Fail(svc.error());
    std::unique_ptr<Provider> p(new Provider());
    p->svc_ = std::move(*svc);
    if (std::sscanf(p->svc_->output().c_str(), "%d", &p->port_) != 1) {
      return Fail(p->svc_->Unexpected());
    }
    return p;
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The provider's access log so far: one "METHOD /path" line per request.
  std::string Log() const {
    std::string text;
    if (std::FILE* f = std::fopen(svc_->dir().File("out").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  Provider() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
};

}  // namespace vl::shell::oidc::testing
