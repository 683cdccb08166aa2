// For tests: Debian's dovecot on loopback through tests/services/dovecot.sh, in a folder of its
// own, stopped when the fixture goes away. Messages are written straight into a user's maildir.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/testing/service_script.h"

namespace vl::briefing::testing {

class Dovecot {
 public:
  // Why the server cannot run here, or empty when it can.
  static std::string Unavailable() {
    if (::access("/usr/sbin/dovecot", X_OK) != 0) {
      return "dovecot is not installed (Debian package dovecot-imapd)";
    }
    if (::geteuid() != 0) return "dovecot's master process needs root";
    return "";
  }

  static Result<std::unique_ptr<Dovecot>> Start() {
    auto svc = vl::testing::ServiceScript::Start("dovecot.sh", "vl-dovecot", "dovecot");
    if (!svc) return std::unexpected(svc.error());
    std::unique_ptr<Dovecot> d(new Dovecot());
    d->svc_ = std::move(*svc);
    std::istringstream in(d->svc_->output());
    if (!(in >> d->imaps_ >> d->plain_)) return std::unexpected(d->svc_->Unexpected());
    return d;
  }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int imaps_port() const { return imaps_; }
  // The same server without TLS.
  int plain_port() const { return plain_; }
  std::string CAFile() const { return svc_->dir().File("ca.pem"); }
  std::string Log() const {
    auto text = ReadFile(svc_->dir().File("dovecot.log"));
    return text ? *text : "";
  }

  // Stores one message for `user`; unseen unless `seen`, received `age_seconds` ago. Messages
  // get numbers in the order they are stored.
  void Deliver(const std::string& user, const std::string& message, bool seen = false,
               int64_t age_seconds = 0) {
    ++count_;
    char name[64];
    std::snprintf(name, sizeof name, "%010lld.M%dP1.test", 1700000000LL + count_, count_);
    std::string path = svc_->dir().File("mail/" + user + "/Maildir/" + (seen ? "cur/" : "new/") +
                                        name + (seen ? ":2,S" : ""));
    (void)WriteFile(path, message, 0644);
    [[maybe_unused]] int rc = ::chown(path.c_str(), 65534, 65534);
    if (age_seconds > 0) {
      timeval now{};
      ::gettimeofday(&now, nullptr);
      timeval times[2] = {{now.tv_sec - age_seconds, 0}, {now.tv_sec - age_seconds, 0}};
      ::utimes(path.c_str(), times);
    }
  }

 private:
  Dovecot() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int imaps_ = 0, plain_ = 0, count_ = 0;
};

}  // namespace vl::briefing::testing
