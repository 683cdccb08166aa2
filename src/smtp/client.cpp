/*
 * Delivers one mail over one connection, in a strict sequence of commands and replies. Send checks
 * the addresses, dials, reads the greeting, says hello, upgrades to TLS where asked,
 * authenticates, and then passes the envelope and the message. Conn hides whether bytes travel in
 * the clear or through the TLS session, and Cmd pairs each command line with exactly one reply, so
 * the two sides stay in step. Each wait is bounded by a deadline and also gets the caller's
 * context. Errors come back as values, and Send decides whether to prefix them with the step and
 * whether to say QUIT.
 */
#include "smtp/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "tlsdial/tlsdial.h"

namespace vl::smtp {
namespace {

using Clock = std::chrono::steady_clock;

using tlsdial::ErrnoText;

// One connection: a socket and, after STARTTLS (or from the start), the TLS session over it.
class Conn {
 public:
  Conn(Duration reply_timeout, Context ctx)
      : reply_timeout_(reply_timeout), call_(std::move(ctx)) {}
  // The session works over the socket, so it is destroyed before the descriptor is closed.
  ~Conn() {
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<void> Dial(const std::string& host, const std::string& port, Duration connect_timeout,
                    const std::function<Result<void>(const std::string&)>& rule) {
    tlsdial::AddressCheck check;
    // Without a rule the check stays empty. The lambda holds the rule by reference, which is
    // enough because it is used only for the DialTCP call below.
    if (rule) {
      check = [&rule](std::string_view, const std::string& addr, int) { return rule(addr); };
    }
    auto fd = tlsdial::DialTCP(host, port, Clock::now() + connect_timeout, check, &call_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    return {};
  }

  // Used both for the upgrade after STARTTLS and for TLS from the first byte. The session is
  // stored before the handshake, so after a failure Encrypted() is true although no session was
  // set up; the caller has to give up the connection then, as Send does.
  Result<void> StartTLS(const std::string& server_name) {
    tls_ = std::make_unique<tlsdial::Session>();
    auto ok = tls_->Handshake(fd_, server_name, Clock::now() + reply_timeout_, &call_);
    if (ok) return {};
    using F = tlsdial::Session::Failure;
    switch (ok.error().kind) {
      case F::kTimeout:
        return std::unexpected(Error("tls: handshake: i/o timeout"));
      case F::kCertificate:
        return std::unexpected(Error(
            Sprintf("tls: certificate of %s not accepted: %s", server_name, ok.error().text)));
      case F::kClosed:
        return std::unexpected(Error("tls: handshake failed"));
      case F::kOther:
        break;
    }
    return std::unexpected(
        Error("tls: " + (ok.error().text.empty() ? "handshake failed" : ok.error().text)));
  }

  bool Encrypted() const { return tls_ != nullptr; }

  Result<void> Write(std::string_view data) {
    // One deadline covers the whole call, so a peer that takes the data in small pieces can't
    // stretch it.
    auto deadline = Clock::now() + reply_timeout_;
    if (tls_) {
      auto w = tls_->Write(data, deadline, &call_);
      if (!w)
        return tlsdial::IsTimeout(w.error()) ? Timeout() : Fail("write: " + w.error().message());
      return {};
    }
    while (!data.empty()) {
      // May take only part of the data; the loop sends the rest. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error here instead of a SIGPIPE that would end the process.
      long n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          if (!tlsdial::WaitFor(fd_, POLLOUT, deadline, &call_)) return Timeout();
          continue;
        }
        return std::unexpected(Error("write: " + ErrnoText(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One reply, multi-line replies joined with "\n" as their texts.
  Result<std::pair<int, std::string>> ReadReply() {
    // Shared by all lines of the reply; a further line doesn't extend the time.
    auto deadline = Clock::now() + reply_timeout_;
    std::string text;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return std::unexpected(line.error());
      const std::string& l = *line;
      // A line is three digits, alone or followed by a space or "-". The digit test also means
      // std::stoi below can't throw.
      if (l.size() < 3 || !IsDigits(l.substr(0, 3)) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return std::unexpected(Error("short response: " + l));
      }
      if (!text.empty()) text += '\n';
      text += l.size() > 4 ? l.substr(4) : "";
      // A space or nothing after the code marks the last line, while "-" announces another.
      // "250-localhost", "250-AUTH PLAIN", "250 STARTTLS" gives 250 and the three texts joined by
      // line breaks. The code is taken from the last line.
      if (l.size() == 3 || l[3] == ' ') return std::make_pair(std::stoi(l.substr(0, 3)), text);
    }
  }

 private:
  Result<void> Timeout() { return std::unexpected(Error("i/o timeout")); }

  Result<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      // One read can bring several lines or half of one, so whatever follows the line break stays
      // in buf_ for the next call.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only while no line break has been found; this bounds the memory a server can use
      // up by never ending its line.
      if (buf_.size() > 64 * 1024) return std::unexpected(Error("response line too long"));
      char chunk[4096];
      size_t n = 0;
      if (tls_) {
        auto r = tls_->Read(chunk, sizeof chunk, deadline, &call_);
        if (!r) return std::unexpected(Error("read: " + r.error().message()));
        n = *r;
      } else {
        long got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0) {
          // Nothing has arrived yet or a signal interrupted the call: wait until the socket is
          // readable, then try again.
          if (errno == EAGAIN || errno == EINTR) {
            if (!tlsdial::WaitFor(fd_, POLLIN, deadline, &call_)) {
              return std::unexpected(Error("read: i/o timeout"));
            }
            continue;
          }
          return std::unexpected(Error("read: " + ErrnoText(errno)));
        }
        n = static_cast<size_t>(got);
      }
      // Zero bytes means the peer closed the connection; an unfinished line in the buffer is
      // dropped.
      if (n == 0) return std::unexpected(Error("read: EOF"));
      buf_.append(chunk, n);
    }
  }

  Duration reply_timeout_;
  Context call_;
  int fd_ = -1;
  std::unique_ptr<tlsdial::Session> tls_;
  std::string buf_;
};

Error ReplyError(int code, const std::string& text) { return Error(Sprintf("%d %s", code, text)); }

// Sends one command and expects a reply code in [lo, hi].
Result<std::string> Cmd(Conn& c, const std::string& line, int lo, int hi) {
  if (auto w = c.Write(line + "\r\n"); !w) return std::unexpected(w.error());
  auto r = c.ReadReply();
  if (!r) return std::unexpected(r.error());
  if (r->first < lo || r->first > hi) return std::unexpected(ReplyError(r->first, r->second));
  return r->second;
}

// EHLO, or HELO when the server refuses it; the extensions offered, keys in upper case.
Result<std::map<std::string, std::string>> Hello(Conn& c) {
  std::map<std::string, std::string> ext;
  auto ehlo = Cmd(c, "EHLO localhost", 250, 250);
  // A failed EHLO of whatever kind leads to HELO. On a broken connection HELO fails too, and its
  // error is the one returned. After HELO the map is empty, so Send sees neither STARTTLS nor AUTH
  // as offered.
  if (!ehlo) {
    auto helo = Cmd(c, "HELO localhost", 250, 250);
    if (!helo) return std::unexpected(helo.error());
    return ext;
  }
  auto lines = Split(*ehlo, "\n");
  // Starts at 1 because the first line is the server's greeting text, not an extension. "AUTH
  // PLAIN" is stored as AUTH with the value "PLAIN", and "STARTTLS" with an empty value.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view k, v;
    if (!Cut(lines[i], " ", &k, &v)) k = lines[i];
    ext[ToUpper(k)] = std::string(v);
  }
  return ext;
}

bool IsLocalServer(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// Lines must not smuggle further commands.
Result<void> CheckLine(const std::string& s) {
  if (s.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(Error("smtp: A line must not contain CR or LF"));
  }
  return {};
}

// DATA transparency: a line that begins with "." gets another one.
std::string DotStuff(std::string_view data) {
  // A lone "." line ends the message in SMTP, so "a\r\n.b" goes out as "a\r\n..b\r\n.\r\n". The
  // server takes the extra dot off again.
  std::string out;
  out.reserve(data.size() + 8);
  bool line_start = true;
  for (char ch : data) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  // The closing dot must stand on a line of its own, so a message that doesn't end in CR LF gets
  // one first.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string Base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Its result doesn't count the NUL, and the resize cuts it off: 5 bytes
  // need room for 9 and leave 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string ServerName(const std::string& host) {
  auto colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

Result<void> Send(const Mail& mail) {
  // Done before dialling, so a bad address never causes a connection. The addresses are placed in
  // command lines as they are, and a line break would start a new command.
  if (auto ok = CheckLine(mail.from); !ok) return ok;
  for (const auto& t : mail.to) {
    if (auto ok = CheckLine(t); !ok) return ok;
  }
  auto step = [&](std::string_view label, const Error& e) {
    return mail.step_errors ? std::unexpected(e.Wrap(label)) : std::unexpected(e);
  };
  auto hp = SplitHostPort(mail.host);
  if (!hp) return std::unexpected(hp.error().Wrap("dial tcp " + mail.host));
  // Used for the certificate check and also to decide whether PLAIN may go out unencrypted.
  const std::string server = mail.server_name.empty() ? ServerName(mail.host) : mail.server_name;

  Conn c(mail.reply_timeout, mail.ctx);
  if (auto ok = c.Dial(hp->first, hp->second, mail.connect_timeout, mail.address_rule); !ok) {
    return step("connecting to " + mail.host, ok.error());
  }
  if (mail.implicit_tls) {
    // With implicit TLS the server sends its greeting inside the session, so the handshake has to
    // come before the first read.
    if (auto ok = c.StartTLS(server); !ok) return step("smtp handshake", ok.error());
  }
  auto greeting = c.ReadReply();
  if (!greeting) return step("smtp handshake", greeting.error());
  if (greeting->first != 220) {
    return step("smtp handshake", ReplyError(greeting->first, greeting->second));
  }
  auto ext = Hello(c);
  if (!ext) return step("smtp handshake", ext.error());
  // From here on a failure still says goodbye when the caller asked for the step-wise form.
  auto quit = [&](std::unexpected<Error> e) -> Result<void> {
    if (mail.step_errors) (void)Cmd(c, "QUIT", 221, 221);
    return e;
  };
  bool offered = ext->contains("STARTTLS");
  if (!mail.implicit_tls && mail.starttls == Mail::StartTLS::kRequired && !offered) {
    return quit(std::unexpected(
        Error(Sprintf("%s does not offer STARTTLS but SMTP_STARTTLS is on", mail.host))));
  }
  if (!mail.implicit_tls && offered && mail.starttls != Mail::StartTLS::kNever) {
    if (auto r = Cmd(c, "STARTTLS", 220, 220); !r) return quit(step("starttls", r.error()));
    // Returns without QUIT: the server has already switched to TLS and no session was set up, so
    // there is no channel left to send it over.
    if (auto ok = c.StartTLS(server); !ok) return step("starttls", ok.error());
    // The extensions offered in the clear no longer count after the upgrade, and a server may
    // offer AUTH only now, so the old list is replaced.
    ext = Hello(c);
    if (!ext) return quit(step("starttls", ext.error()));
  }
  if (!mail.username.empty()) {
    if (!ext->contains("AUTH")) {
      return quit(step("smtp auth", Error("smtp: server doesn't support AUTH")));
    }
    // PLAIN sends the password as it is: only over TLS or to this machine.
    if (!c.Encrypted() && !IsLocalServer(server)) {
      return quit(step("smtp auth", Error("unencrypted connection")));
    }
    // PLAIN is an empty identity, the user name and the password, separated by NUL bytes. "alerts"
    // with "secret" makes 14 bytes, which become 20 characters.
    std::string resp = Base64(std::string(1, '\0') + mail.username + '\0' + mail.password);
    if (auto r = Cmd(c, "AUTH PLAIN " + resp, 235, 235); !r) {
      return quit(step("smtp auth", r.error()));
    }
  }
  if (auto r = Cmd(c, "MAIL FROM:<" + mail.from + ">", 250, 250); !r) {
    return quit(step("MAIL FROM", r.error()));
  }
  for (const auto& t : mail.to) {
    // 251 also accepts the recipient, with the server forwarding the mail. One refused recipient
    // ends the whole delivery before DATA, so nobody gets the message.
    if (auto r = Cmd(c, "RCPT TO:<" + t + ">", 250, 251); !r) {
      return quit(step("RCPT TO", r.error()));
    }
  }
  if (auto r = Cmd(c, "DATA", 354, 354); !r) return quit(std::unexpected(r.error()));
  if (auto w = c.Write(DotStuff(mail.data)); !w) return quit(std::unexpected(w.error()));
  auto done = c.ReadReply();
  if (!done) return quit(std::unexpected(done.error()));
  // The 354 before only invited the data; this reply decides whether the message was accepted.
  if (done->first != 250) return quit(std::unexpected(ReplyError(done->first, done->second)));
  // The message is accepted; a failing QUIT changes nothing about that.
  (void)Cmd(c, "QUIT", 221, 221);
  return {};
}

}  // namespace vl::smtp
