// Account mail of workspace mode: address confirmations, address changes and invitations,
// delivered over SMTP (`SMTPMailer`, from the SMTP_ settings) or, without a mail server, written
// as links to logs/mail-links.log (`LogMailer`). Mailers are built once at start and only read
// afterwards; any number of requests may use one at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vl::controlplane {

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual bool Delivers() const = 0;
  virtual Result<void> SendEmailChange(const Context& ctx, const std::string& to,
                                       const std::string& link) = 0;
  virtual Result<void> SendInvitation(const Context& ctx, const std::string& to,
                                      const std::string& workspace, const std::string& inviter,
                                      const std::string& role, const std::string& link) = 0;
  virtual Result<void> SendVerification(const Context& ctx, const std::string& to,
                                        const std::string& link) = 0;
};

class SMTPMailer : public Mailer {
 public:
  std::string Host;
  int Port = 587;
  std::string Username, Password;
  bool UseAuth = true;
  bool StartTLS = true;
  std::string From;  // as written in the header, e.g. "Velmora <no-reply@example.org>"
  std::string Issuer;

  bool Delivers() const override { return true; }
  Result<void> SendEmailChange(const Context& ctx, const std::string& to,
                               const std::string& link) override;
  Result<void> SendInvitation(const Context& ctx, const std::string& to,
                              const std::string& workspace, const std::string& inviter,
                              const std::string& role, const std::string& link) override;
  Result<void> SendVerification(const Context& ctx, const std::string& to,
                                const std::string& link) override;

  // The envelope sender: the text inside the last "<...>" of From, else From whole.
  std::string fromAddress() const;
  // One mail; refuses a recipient that ValidEmail refuses before connecting.
  Result<void> send(const Context& ctx, const std::string& to, const std::string& subject,
                    const std::string& body);
};

// Bearer links must not reach the server log, which diagnostics bundles: the log mailer writes
// one line per mail to `links_file` (created with mode 0600) and only the kind and recipient to
// the server log.
class LogMailer : public Mailer {
 public:
  explicit LogMailer(std::string links_file = "logs/mail-links.log")
      : links_file_(std::move(links_file)) {}
  bool Delivers() const override { return false; }
  Result<void> SendEmailChange(const Context& ctx, const std::string& to,
                               const std::string& link) override;
  Result<void> SendInvitation(const Context& ctx, const std::string& to,
                              const std::string& workspace, const std::string& inviter,
                              const std::string& role, const std::string& link) override;
  Result<void> SendVerification(const Context& ctx, const std::string& to,
                                const std::string& link) override;

 private:
  Result<void> write(const std::string& kind, const std::string& to, const std::string& link);
  std::string links_file_;
};

// Nullptr when SMTP_HOST is empty.
std::unique_ptr<SMTPMailer> NewSMTPMailerFromEnv(const std::string& issuer);
std::shared_ptr<Mailer> chooseMailer(const std::string& issuer);
// Empty or unset gives `def`; "1", "true", "yes", "on" give true; anything else false.
bool envBool(const char* name, bool def);

}  // namespace vl::controlplane
