#include "smtp/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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

namespace vl::smtp {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One connection: a socket and, after STARTTLS, the TLS session over it.
class Conn {
 public:
  Conn(Duration reply_timeout, Context ctx)
      : reply_timeout_(reply_timeout), call_(std::move(ctx)) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<void> Dial(const std::string& host, const std::string& port, Duration connect_timeout,
                    const std::function<Result<void>(const std::string&)>& rule) {
    std::string where = JoinHostPort(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return std::unexpected(
          Error(Sprintf("dial tcp %s: lookup %s: %s", where, host, ::gai_strerror(rc))));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    auto deadline = Clock::now() + connect_timeout;
    if (auto d = call_.Deadline(); d && *d < deadline) deadline = *d;
    Error last("dial tcp " + where + ": no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      char ip[INET6_ADDRSTRLEN] = {};
      const void* a =
          ai->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
      std::string addr = JoinHostPort(ip, port);
      if (rule) {
        auto ok = rule(addr);
        if (!ok) return std::unexpected(ok.error());
      }
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last = Error(Sprintf("dial tcp %s: socket: %s", addr, ErrnoText(errno)));
        continue;
      }
      int err = 0;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        err = errno;
        if (err == EINPROGRESS) {
          pollfd p{fd, POLLOUT, 0};
          int n = 0;
          while (!call_.Done() && MillisLeft(deadline) > 0) {
            n = ::poll(&p, 1, std::min(MillisLeft(deadline), 100));
            if (n != 0) break;
          }
          if (n == 0) {
            err = ETIMEDOUT;
          } else {
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          }
        }
      }
      if (err != 0) {
        ::close(fd);
        last = err == ETIMEDOUT ? Error(Sprintf("dial tcp %s: i/o timeout", addr))
                                : Error(Sprintf("dial tcp %s: connect: %s", addr, ErrnoText(err)));
        continue;
      }
      fd_ = fd;
      return {};
    }
    return std::unexpected(last);
  }

  Result<void> StartTLS(const std::string& server_name) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return std::unexpected(Error("tls: " + SSLErrorText()));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    const char* ca_dir = std::getenv("SSL_CERT_DIR");
    if ((ca_file && *ca_file) || (ca_dir && *ca_dir)) {
      SSL_CTX_load_verify_locations(ctx_, ca_file && *ca_file ? ca_file : nullptr,
                                    ca_dir && *ca_dir ? ca_dir : nullptr);
    } else {
      SSL_CTX_set_default_verify_paths(ctx_);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (IP::Parse(server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
      SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    }
    auto deadline = Clock::now() + reply_timeout_;
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return std::unexpected(Error("tls: handshake: i/o timeout"));
        }
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return std::unexpected(Error(Sprintf("tls: certificate of %s not accepted: %s", server_name,
                                             X509_verify_cert_error_string(verify))));
      }
      return std::unexpected(Error("tls: " + SSLErrorText()));
    }
    return {};
  }

  bool Encrypted() const { return ssl_ != nullptr; }

  Result<void> Write(std::string_view data) {
    auto deadline = Clock::now() + reply_timeout_;
    while (!data.empty()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          int e = SSL_get_error(ssl_, static_cast<int>(n));
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Timeout();
            continue;
          }
          return std::unexpected(Error("write: " + SSLErrorText()));
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            if (!Wait(POLLOUT, deadline)) return Timeout();
            continue;
          }
          return std::unexpected(Error("write: " + ErrnoText(errno)));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One reply, multi-line replies joined with "\n" as their texts.
  Result<std::pair<int, std::string>> ReadReply() {
    auto deadline = Clock::now() + reply_timeout_;
    std::string text;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return std::unexpected(line.error());
      const std::string& l = *line;
      if (l.size() < 3 || !IsDigits(l.substr(0, 3)) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return std::unexpected(Error("short response: " + l));
      }
      if (!text.empty()) text += '\n';
      text += l.size() > 4 ? l.substr(4) : "";
      if (l.size() == 3 || l[3] == ' ') return std::make_pair(std::stoi(l.substr(0, 3)), text);
    }
  }

 private:
  Result<void> Timeout() { return std::unexpected(Error("i/o timeout")); }

  // Waits in slices so that the end of the caller's context closes the exchange.
  bool Wait(short events, Clock::time_point deadline) {
    if (auto d = call_.Deadline(); d && *d < deadline) deadline = *d;
    pollfd p{fd_, events, 0};
    for (;;) {
      if (call_.Done()) return false;
      int ms = std::min(MillisLeft(deadline), 100);
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return true;
      if (n == 0 && MillisLeft(deadline) == 0) return false;
    }
  }

  Result<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > 64 * 1024) return std::unexpected(Error("response line too long"));
      char chunk[4096];
      long n;
      if (ssl_) {
        n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
          int e = SSL_get_error(ssl_, static_cast<int>(n));
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
              return std::unexpected(Error("read: i/o timeout"));
            }
            continue;
          }
          if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(Error("read: EOF"));
          return std::unexpected(Error("read: " + SSLErrorText()));
        }
      } else {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            if (!Wait(POLLIN, deadline)) return std::unexpected(Error("read: i/o timeout"));
            continue;
          }
          return std::unexpected(Error("read: " + ErrnoText(errno)));
        }
        if (n == 0) return std::unexpected(Error("read: EOF"));
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  Duration reply_timeout_;
  Context call_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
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
  if (!ehlo) {
    auto helo = Cmd(c, "HELO localhost", 250, 250);
    if (!helo) return std::unexpected(helo.error());
    return ext;
  }
  auto lines = Split(*ehlo, "\n");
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
  std::string out;
  out.reserve(data.size() + 8);
  bool line_start = true;
  for (char ch : data) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string Base64(std::string_view s) {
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
  if (auto ok = CheckLine(mail.from); !ok) return ok;
  for (const auto& t : mail.to) {
    if (auto ok = CheckLine(t); !ok) return ok;
  }
  auto step = [&](std::string_view label, const Error& e) {
    return mail.step_errors ? std::unexpected(e.Wrap(label)) : std::unexpected(e);
  };
  auto hp = SplitHostPort(mail.host);
  if (!hp) return std::unexpected(hp.error().Wrap("dial tcp " + mail.host));
  const std::string server = mail.server_name.empty() ? ServerName(mail.host) : mail.server_name;

  Conn c(mail.reply_timeout, mail.ctx);
  if (auto ok = c.Dial(hp->first, hp->second, mail.connect_timeout, mail.address_rule); !ok) {
    return step("connecting to " + mail.host, ok.error());
  }
  if (mail.implicit_tls) {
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
    if (auto ok = c.StartTLS(server); !ok) return step("starttls", ok.error());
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
    std::string resp = Base64(std::string(1, '\0') + mail.username + '\0' + mail.password);
    if (auto r = Cmd(c, "AUTH PLAIN " + resp, 235, 235); !r) {
      return quit(step("smtp auth", r.error()));
    }
  }
  if (auto r = Cmd(c, "MAIL FROM:<" + mail.from + ">", 250, 250); !r) {
    return quit(step("MAIL FROM", r.error()));
  }
  for (const auto& t : mail.to) {
    if (auto r = Cmd(c, "RCPT TO:<" + t + ">", 250, 251); !r) {
      return quit(step("RCPT TO", r.error()));
    }
  }
  if (auto r = Cmd(c, "DATA", 354, 354); !r) return quit(std::unexpected(r.error()));
  if (auto w = c.Write(DotStuff(mail.data)); !w) return quit(std::unexpected(w.error()));
  auto done = c.ReadReply();
  if (!done) return quit(std::unexpected(done.error()));
  if (done->first != 250) return quit(std::unexpected(ReplyError(done->first, done->second)));
  // The message is accepted; a failing QUIT changes nothing about that.
  (void)Cmd(c, "QUIT", 221, 221);
  return {};
}

}  // namespace vl::smtp
