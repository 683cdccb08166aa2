// For tests: Debian's nginx on loopback through tests/services/nginx.sh, in a folder of its
// own, stopped when the fixture goes away. See the script for its paths and ports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/testing/service_script.h"

namespace vl::monitor::testing {

class Nginx {
 public:
  static vl::Result<std::unique_ptr<Nginx>> Start() {
    auto svc = vl::testing::ServiceScript::Start("nginx.sh", "vl-nginx", "nginx");
    if (!svc) return std::unexpected(svc.error());
    std::unique_ptr<Nginx> n(new Nginx());
    n->svc_ = std::move(*svc);
    std::istringstream in(n->svc_->output());
    if (!(in >> n->http_ >> n->tls_ >> n->untrusted_))
      return std::unexpected(n->svc_->Unexpected());
    return n;
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
  }
  std::string TLSURL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_) + path;
  }
  std::string UntrustedURL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(untrusted_) + path;
  }
  int port() const { return http_; }
  int tls_port() const { return tls_; }
  // The test CA that signed the certificate of the TLS port.
  std::string CAFile() const { return svc_->dir().File("ca.pem"); }

 private:
  Nginx() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int http_ = 0, tls_ = 0, untrusted_ = 0;
};

}  // namespace vl::monitor::testing
