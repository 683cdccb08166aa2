// The report digest mail: the plain-text report sent over SMTP to the digest's recipients.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "report/report.h"

namespace vl::report {

// The "digest" object of config.json's "reports".
struct DigestConfig {
  bool Enabled = false;
  std::string Cron;
  int WindowDays = 0;
  std::string SMTPHost;  // host:port
  std::string From;
  std::vector<std::string> To;
  std::string Username;
  std::string Password;

  static constexpr auto JsonFields() {
    using json::Field;
    using D = DigestConfig;
    return std::make_tuple(Field("enabled", &D::Enabled), Field("cron", &D::Cron),
                           Field("windowDays", &D::WindowDays), Field("smtpHost", &D::SMTPHost),
                           Field("from", &D::From), Field("to", &D::To),
                           Field("username", &D::Username), Field("password", &D::Password));
  }
};

// The digest settings of config.json's bytes; unreadable or missing parts stay empty and
// `windowDays` below 1 becomes 30.
DigestConfig ParseDigestConfig(std::string_view config_json);

// "[velmora] 7-day summary — 12 deploys, 99.9% SLA"
std::string digestSubject(const Summary& s);
// The digest text followed by the "Sent by" line.
std::string digestBody(const Summary& s);

// Checks the settings and addresses, then sends the digest mail.
Result<void> SendDigest(const DigestConfig& cfg, const Summary& s);

}  // namespace vl::report
