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
#include "base/testing/service_script.h"

namespace vl::smtp::testing {

class Smtpd {
 public:
  // `smtps` also asks for the server on port 465 of 127.0.0.3 (see smtps_host).
  static vl::Result<std::unique_ptr<Smtpd>> Start(bool smtps = false) {
    auto svc = vl::testing::ServiceScript::Start(
        "smtpd.sh", "vl-smtpd", "smtpd",
        smtps ? std::vector<std::string>{"smtps"} : std::vector<std::string>{});
    if (!svc) return std::unexpected(svc.error());
    std::unique_ptr<Smtpd> s(new Smtpd());
    s->svc_ = std::move(*svc);
    std::istringstream in(s->svc_->output());
    if (!(in >> s->starttls_ >> s->plain_ >> s->tlsfirst_))
      return std::unexpected(s->svc_->Unexpected());
    if (in >> s->smtps_host_ && s->smtps_host_ == "-") s->smtps_host_.clear();
    return s;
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
  std::string CAFile() const { return svc_->dir().File("ca.pem"); }

  // The raw messages received so far, in order.
  std::vector<std::string> Mails() const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      std::ifstream f(svc_->dir().File("mail/" + std::to_string(n) + ".eml"), std::ios::binary);
      if (!f) break;
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }
  // "MAIL FROM\nRCPT TO ..." of message n (1-based).
  std::string Envelope(int n) const {
    std::ifstream f(svc_->dir().File("mail/" + std::to_string(n) + ".eml.env"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every AUTH attempt as "<server> <login>" lines.
  std::string AuthLog() const {
    std::ifstream f(svc_->dir().File("auth.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  Smtpd() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int starttls_ = 0, plain_ = 0, tlsfirst_ = 0;
  std::string smtps_host_;
};

}  // namespace vl::smtp::testing
