/*
 * Builds the three account mails as plain text and hands them to an SMTP server or, where none is
 * set, to a local file of links. chooseMailer picks the mailer from the environment and returns it
 * behind the Mailer interface. On the SMTP side the public Send methods compose a subject and a
 * CRLF body and pass both to send(), which checks the addresses, builds the headers and talks to
 * the server under a deadline. On the log side they go through write().
 */
#include "controlplane/mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "controlplane/store.h"
#include "smtp/client.h"
#include "smtp/mime.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

// getenv gives null for an unset variable, from which no std::string can be built; here unset and
// empty both become an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ends every line, the last one included, with CRLF, the line ending SMTP requires, so a body can
// follow the headers as it is.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// A plain mail header holds ASCII, so other subjects become encoded words of at most 75
// characters, the limit of RFC 2047, with a space between them.
std::string EncodeSubject(const std::string& subject) {
  if (!smtp::NeedsEncodedWords(subject)) return subject;
  return Join(smtp::QEncodedWords(subject, 75), " ");
}

}  // namespace

bool envBool(const char* name, bool def) {
  std::string v = ToLower(TrimSpace(Env(name)));
  if (v.empty()) return def;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::unique_ptr<SMTPMailer> NewSMTPMailerFromEnv(const std::string& issuer) {
  std::string host(TrimSpace(Env("SMTP_HOST")));
  if (host.empty()) return nullptr;
  auto m = std::make_unique<SMTPMailer>();
  m->Host = host;
  std::string port(TrimSpace(Env("SMTP_PORT")));
  m->Port = 587;
  // The length test comes before stoi, which throws on a number too big for an int. "0", "-25" and
  // "99999999" each fail a part of this condition and leave 587 in place.
  if (!port.empty() && IsDigits(port) && port.size() < 6 && std::stoi(port) >= 1) {
    m->Port = std::stoi(port);
  }
  m->Username = std::string(TrimSpace(Env("SMTP_USERNAME")));
  // Unlike the other text settings the password is not trimmed, since spaces may be part of it.
  m->Password = Env("SMTP_PASSWORD");
  m->From = std::string(TrimSpace(Env("SMTP_FROM")));
  if (m->From.empty()) m->From = m->Username;
  m->UseAuth = envBool("SMTP_AUTH", true);
  m->StartTLS = envBool("SMTP_STARTTLS", true);
  m->Issuer = issuer;
  return m;
}

std::shared_ptr<Mailer> chooseMailer(const std::string& issuer) {
  if (auto m = NewSMTPMailerFromEnv(issuer)) {
    log::Printf("Control plane: sending email via %s:%d as %s", m->Host, m->Port, m->From);
    return std::shared_ptr<Mailer>(std::move(m));
  }
  log::Print(
      "Control plane: SMTP_HOST not set — verification links go to logs/mail-links.log, not to "
      "email");
  return std::make_shared<LogMailer>();
}

std::string SMTPMailer::fromAddress() const {
  auto lt = From.rfind('<');
  if (lt != std::string::npos) {
    auto gt = From.find('>', lt);
    if (gt != std::string::npos) return From.substr(lt + 1, gt - lt - 1);
  }
  return From;
}

Result<void> SMTPMailer::send(const Context& ctx, const std::string& to, const std::string& subject,
                              const std::string& body) {
  if (From.empty()) return Fail("SMTP_FROM or SMTP_USERNAME must be set");
  // The recipient reaches RCPT TO and the To header as it is: nothing that could add a
  // recipient, a command or a header may pass.
  if (!ValidEmail(to)) return Fail(ErrInvalidEmail());
  std::string envelope_from = fromAddress();
  // An IPv6 address has colons of its own, so it needs brackets to set off the port: "::1" and 1
  // give "[::1]:1".
  std::string addr = Host.find(':') != std::string::npos ? Sprintf("[%s]:%d", Host, Port)
                                                         : Sprintf("%s:%d", Host, Port);
  smtp::Mail m;
  m.host = addr;
  m.server_name = Host;
  m.implicit_tls = Port == 465;
  // Port 465 speaks TLS from the first byte, so STARTTLS is off there whatever the setting. On
  // other ports the setting means required: a server that doesn't offer it makes the mail fail
  // instead of going out in the clear.
  m.starttls = Port == 465 ? smtp::Mail::StartTLS::kNever
               : StartTLS  ? smtp::Mail::StartTLS::kRequired
                           : smtp::Mail::StartTLS::kNever;
  if (UseAuth) {
    m.username = Username;
    m.password = Password;
  }
  m.from = envelope_from;
  m.to = {std::string(TrimSpace(to))};
  m.connect_timeout = 15s;
  m.reply_timeout = 60s;
  m.step_errors = true;
  // The control plane's own mail server (SMTP_HOST), whoever asked for the mail.
  auto [deadline_ctx, cancel] = Context::WithTimeout(Context::WithReach(ctx, true), 60s);
  m.ctx = deadline_ctx;
  // The From header keeps the display name, while the envelope has the bare address. The empty
  // line ends the headers.
  m.data = "From: " + From + "\r\nTo: " + m.to[0] + "\r\nSubject: " + EncodeSubject(subject) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  auto r = smtp::Send(m);
  cancel();
  return r;
}

Result<void> SMTPMailer::SendVerification(const Context& ctx, const std::string& to,
                                          const std::string& link) {
  // The lifetime named here is only text; nothing in this method sets or checks it, so it has to
  // agree with the code that issues the link.
  return send(ctx, to, Issuer + ": confirm your email address",
              Lines({"Welcome to " + Issuer + ".", "",
                     "Confirm your email address to activate your workspace:", "", link, "",
                     "This link works once and expires in 24 hours.",
                     "If you didn't create an account, you can ignore this message."}));
}

Result<void> SMTPMailer::SendEmailChange(const Context& ctx, const std::string& to,
                                         const std::string& link) {
  return send(
      ctx, to, Issuer + ": confirm your new email address",
      Lines({"A " + Issuer + " account asked to change its sign-in address to this one.", "",
             "Confirm the change:", "", link, "", "This link works once and expires in 2 hours.",
             "If you didn't request this, ignore this message -- nothing changes until "
             "the link is followed."}));
}

Result<void> SMTPMailer::SendInvitation(const Context& ctx, const std::string& to,
                                        const std::string& workspace, const std::string& inviter,
                                        const std::string& role, const std::string& link) {
  std::string who = inviter.empty() ? "An administrator" : inviter;
  return send(ctx, to, who + " invited you to " + workspace + " on " + Issuer,
              Lines({who + " has invited you to join the " + workspace + " workspace on " + Issuer +
                         " as " + role + ".",
                     "", "Accept the invitation:", "", link, "",
                     "This link works once and expires in 7 days.",
                     "If you weren't expecting this, you can ignore this message -- nothing "
                     "happens until the link is followed."}));
}

Result<void> LogMailer::write(const std::string& kind, const std::string& to,
                              const std::string& link) {
  // One mutex for all LogMailer objects, so two that share a file also write one at a time.
  static std::mutex mu;
  std::string line = Sprintf("%s [mail] %s for %s: %s\n", FormatRFC3339(Now()), kind, to, link);
  {
    std::lock_guard lock(mu);
    if (auto dir = DirName(links_file_); !dir.empty()) (void)MkdirAll(dir);
    // The mode applies only when open creates the file; the fchmod after it tightens one that
    // already existed with wider permissions.
    int fd = ::open(links_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno("open " + links_file_, errno));
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Saved at once, because close may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) return Fail(Error::FromErrno("write " + links_file_, err));
  }
  log::Printf("[mail] %s for %s: link written to %s", kind, to, links_file_);
  return {};
}

Result<void> LogMailer::SendVerification(const Context&, const std::string& to,
                                         const std::string& link) {
  return write("verification", to, link);
}
Result<void> LogMailer::SendEmailChange(const Context&, const std::string& to,
                                        const std::string& link) {
  return write("email change", to, link);
}
Result<void> LogMailer::SendInvitation(const Context&, const std::string& to,
                                       const std::string& workspace, const std::string&,
                                       const std::string&, const std::string& link) {
  // Inviter and role are left out of the line; the workspace becomes part of the kind.
  return write("invitation to " + workspace, to, link);
}

}  // namespace vl::controlplane
