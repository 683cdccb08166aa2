// A small SMTP client: EHLO (HELO when refused), STARTTLS whenever the server offers it (or only
// when required) with the certificate checked against the server name, AUTH PLAIN, one message
// to its recipients. The connection starts in the clear unless `implicit_tls` asks for TLS from
// the first byte. Trusted roots are the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::smtp {

struct Mail {
  std::string host;  // "host:port"; the part before the first ":" is the server name
  // Empty sends no AUTH. PLAIN is refused on an unencrypted connection to any server other
  // than this machine ("localhost", "127.0.0.1", "::1").
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the whole message, lines ending in CR LF
  Duration connect_timeout = std::chrono::seconds(10);
  Duration reply_timeout = std::chrono::seconds(30);  // for each reply and each write
  // Given "ip:port" before each connection; an error refuses it.
  std::function<Result<void>(const std::string& address)> address_rule;

  // The name the certificate must carry; empty means ServerName(host).
  std::string server_name;
  // TLS from the first byte (port 465).
  bool implicit_tls = false;
  // Whether STARTTLS is used: kOffered when the server offers it, kRequired fails
  // ("<host> does not offer STARTTLS but SMTP_STARTTLS is on") when it does not, kNever skips it.
  enum class StartTLS { kOffered, kRequired, kNever };
  StartTLS starttls = StartTLS::kOffered;
  // Prefixes each failure with its step ("connecting to <host>: ", "smtp handshake: ",
  // "starttls: ", "smtp auth: ", "MAIL FROM: ", "RCPT TO: ") and ends every exchange with QUIT.
  bool step_errors = false;
  // Ends the exchange (closing the connection) when it is done; its deadline bounds it too.
  Context ctx = Context::Background();
};

// Delivers the message. Errors of the exchange come back as the server or the transport gave
// them (for example "535 5.7.8 Authentication credentials invalid").
Result<void> Send(const Mail& mail);

// The server name of "host:port": all of it up to the first ":".
std::string ServerName(const std::string& host);

}  // namespace vl::smtp
