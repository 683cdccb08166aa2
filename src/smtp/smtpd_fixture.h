// For tests: Debian's aiosmtpd on loopback through tests/services/smtpd.sh, in a folder of its
// own, stopped when the fixture goes away. See the script for its servers and files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/temp_dir.h"

namespace vl::smtp::testing {

class Smtpd {
 public:
  // `smtps` also asks for the server on port 465 of 127.0.0.3 (see smtps_host).
  static vl::Result<std::unique_ptr<Smtpd>> Start(bool smtps = false) {
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/smtpd.sh";
    auto dir = vl::testing::TempDir::Make("vl-smtpd", 0755);
    if (!dir) return std::unexpected(dir.error());
    std::unique_ptr<Smtpd> s(new Smtpd());
    s->script_ = script;
    s->dir_ = std::move(*dir);
    std::string cmd =
        "'" + script + "' start '" + s->dir_->path() + "'" + (smtps ? " smtps" : "") + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::unexpected(vl::Error("cannot run " + script));
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = ::pclose(p);
    std::istringstream in(out);
    if (rc != 0 || !(in >> s->starttls_ >> s->plain_ >> s->tlsfirst_)) {
      s->starttls_ = 0;
      return std::unexpected(vl::Error("smtpd did not start: " + out));
    }
    if (in >> s->smtps_host_ && s->smtps_host_ == "-") s->smtps_host_.clear();
    return s;
  }
  ~Smtpd() {
    if (starttls_ == 0) return;
    std::string cmd = "'" + script_ + "' stop '" + dir_->path() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  Smtpd(const Smtpd&) = delete;
  Smtpd& operator=(const Smtpd&) = delete;

  // Offers STARTTLS; AUTH (user any, password "secret") only over TLS, and requires TLS.
  int starttls_port() const { return starttls_; }
  // No STARTTLS; AUTH in the clear.
  int plain_port() const { return plain_; }
  // TLS from the first byte.
  int tlsfirst_port() const { return tlsfirst_; }
  // The address whose port 465 speaks TLS from the first byte; empty when the port could not
  // be had (not root, or in use by another test program).
  const std::string& smtps_host() const { return smtps_host_; }
  std::string CAFile() const { return dir_->File("ca.pem"); }

  // The raw messages received so far, in order.
  std::vector<std::string> Mails() const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      std::ifstream f(dir_->File("mail/" + std::to_string(n) + ".eml"), std::ios::binary);
      if (!f) break;
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }
  // "MAIL FROM\nRCPT TO ..." of message n (1-based).
  std::string Envelope(int n) const {
    std::ifstream f(dir_->File("mail/" + std::to_string(n) + ".eml.env"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every AUTH attempt as "<server> <login>" lines.
  std::string AuthLog() const {
    std::ifstream f(dir_->File("auth.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  Smtpd() = default;
  std::string script_;
  std::unique_ptr<vl::testing::TempDir> dir_;
  int starttls_ = 0, plain_ = 0, tlsfirst_ = 0;
  std::string smtps_host_;
};

}  // namespace vl::smtp::testing
