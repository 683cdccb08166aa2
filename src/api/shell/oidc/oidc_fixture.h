// For tests: a real OpenID Connect provider (npm oidc-provider) on loopback through
// tests/services/oidc_provider.sh, stopped when the fixture goes away. The script names its
// client and accounts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/testing/temp_dir.h"

namespace vl::shell::oidc::testing {

class Provider {
 public:
  static vl::Result<std::unique_ptr<Provider>> Start(const std::string& redirect_uri) {
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/oidc_provider.sh";
    auto dir = vl::testing::TempDir::Make("vl-oidc", 0755);
    if (!dir) return Fail(dir.error());
    std::unique_ptr<Provider> p(new Provider());
    p->script_ = script;
    p->dir_ = std::move(*dir);
    std::string cmd =
        "'" + script + "' start '" + p->dir_->path() + "' '" + redirect_uri + "' 2>&1";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return Fail("cannot run " + script);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    int rc = ::pclose(f);
    if (rc != 0 || std::sscanf(out.c_str(), "%d", &p->port_) != 1) {
      p->port_ = 0;
      return Fail("oidc provider did not start: " + out);
    }
    return p;
  }
  ~Provider() {
    if (port_ == 0) return;
    std::string cmd = "'" + script_ + "' stop '" + dir_->path() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The provider's access log so far: one "METHOD /path" line per request.
  std::string Log() const {
    std::string text;
    if (std::FILE* f = std::fopen((dir_->path() + "/out").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  Provider() = default;
  std::string script_;
  std::unique_ptr<vl::testing::TempDir> dir_;
  int port_ = 0;
};

}  // namespace vl::shell::oidc::testing
