// For tests: Debian's nginx on loopback through tests/services/nginx.sh, in a folder of its
// own, stopped when the fixture goes away. See the script for its paths and ports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/testing/temp_dir.h"

namespace vl::monitor::testing {

class Nginx {
 public:
  static vl::Result<std::unique_ptr<Nginx>> Start() {
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/nginx.sh";
    auto dir = vl::testing::TempDir::Make("vl-nginx", 0755);
    if (!dir) return Fail(dir.error());
    std::unique_ptr<Nginx> n(new Nginx());
    n->script_ = script;
    n->dir_ = std::move(*dir);
    std::string cmd = "'" + script + "' start '" + n->dir_->path() + "' 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return Fail("cannot run " + script);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = ::pclose(p);
    std::istringstream in(out);
    if (rc != 0 || !(in >> n->http_ >> n->tls_ >> n->untrusted_)) {
      n->http_ = 0;
      return Fail("nginx did not start: " + out);
    }
    return n;
  }
  ~Nginx() {
    if (http_ == 0) return;
    std::string cmd = "'" + script_ + "' stop '" + dir_->path() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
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
  std::string CAFile() const { return dir_->File("ca.pem"); }

 private:
  Nginx() = default;
  std::string script_;
  std::unique_ptr<vl::testing::TempDir> dir_;
  int http_ = 0, tls_ = 0, untrusted_ = 0;
};

}  // namespace vl::monitor::testing
