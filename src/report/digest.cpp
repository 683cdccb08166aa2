/*
 * Reads the digest settings and turns a computed summary into a mail. SendDigest checks the
 * settings and addresses first, then builds the mail from digestSubject and digestBody and hands
 * it to the SMTP client. It does not look at Enabled or Cron, so whether and when to send is up to
 * the caller.
 */
#include "report/digest.h"

#include "base/format.h"
#include "monitor/email.h"
#include "smtp/client.h"
#include "smtp/mime.h"

namespace vl::report {

DigestConfig ParseDigestConfig(std::string_view config_json) {
  DigestConfig cfg;
  if (auto doc = json::Parse(config_json); doc && doc->is_object()) {
    const json::Value* reports = json::detail::FindMember(doc->get_object(), "reports");
    if (reports != nullptr && reports->is_object()) {
      const json::Value* digest = json::detail::FindMember(reports->get_object(), "digest");
      if (digest != nullptr && digest->is_object()) {
        // Decoding goes into a separate object, so a digest that fails part way leaves the
        // defaults and not half-filled settings.
        DigestConfig parsed;
        if (json::FromValue(*digest, parsed)) cfg = std::move(parsed);
      }
    }
  }
  if (cfg.WindowDays < 1) cfg.WindowDays = 30;
  return cfg;
}

std::string digestSubject(const Summary& s) {
  return Sprintf("[velmora] %d-day summary \xe2\x80\x94 %d deploys, %.1f%% SLA", s.WindowDays,
                 s.TotalDeploys, s.AvgUptimePct);
}

std::string digestBody(const Summary& s) {
  // TextDigest can end in several line feeds; trimming them leaves exactly one blank line before
  // the closing line.
  std::string text = s.TextDigest();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n\nSent by Velmora on " + monitor::SenderName() + ".\n";
}

Result<void> SendDigest(const DigestConfig& cfg, const Summary& s) {
  if (cfg.SMTPHost.empty() || cfg.From.empty() || cfg.To.empty()) {
    return Fail("digest needs smtpHost, from, and at least one recipient");
  }
  // The sender is checked like the recipients, as a line break in an address could start a header
  // of its own.
  std::vector<const std::string*> addresses{&cfg.From};
  for (const auto& t : cfg.To) addresses.push_back(&t);
  for (const std::string* a : addresses) {
    if (smtp::HasControlOrSeparator(*a)) {
      return Fail(Sprintf("digest address %q contains a control character or line separator", *a));
    }
  }
  smtp::Mail mail;
  // The digest is the panel's own mail, to the server its own settings name.
  mail.ctx = Context::SystemReach();
  mail.host = cfg.SMTPHost;
  mail.username = cfg.Username;
  mail.password = cfg.Password;
  mail.from = cfg.From;
  mail.to = cfg.To;
  mail.data = monitor::BuildEmail(cfg.From, cfg.To, digestSubject(s), digestBody(s), false);
  return smtp::Send(mail);
}

}  // namespace vl::report
