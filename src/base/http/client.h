// Outgoing HTTP(S) requests on libcurl: explicit time-outs, the product user agent, the proxy
// variables of the environment (http_proxy, https_proxy, no_proxy), cancellation through a
// Context. Answers are decoded from gzip unless the caller asks for the bytes as sent.
// Certificates are verified against the system's trusted roots, or the file named by SSL_CERT_FILE
// (and the folder SSL_CERT_DIR) when set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/header.h"

namespace vl::http {

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap header;
  // Headers the client would add by itself (a form Content-Type for a body, Accept) that this
  // request sends without; a header of `header` with an empty value is sent empty instead.
  std::vector<std::string> omit_headers;
  std::string body;
  // Whole exchange, connection included; zero means 30 s.
  Duration timeout = std::chrono::seconds(30);
  Duration connect_timeout = std::chrono::seconds(10);
  // From the start of the exchange to the first line of an answer's headers; zero for no limit
  // of its own. Checked about once a second.
  Duration header_timeout{0};
  // Redirects followed; 0 returns the redirect itself. One more fails with "too many
  // redirects".
  int max_redirects = 10;
  // Bodies beyond this are cut and `truncated` is set.
  size_t max_body = 64 << 20;
  bool insecure_skip_verify = false;
  // Empty sends the product user agent.
  std::string user_agent;
  // A unix-domain socket to connect through instead of TCP (for local daemons).
  std::string unix_socket;
  // Cancellation, deadline and reach: a connection to an address of this machine (the request's,
  // a redirect's or a proxy's) is refused unless the context reaches it
  // (Context::ReachesThisMachine), so the default refuses this machine; nothing is dialled then,
  // and the error is told apart with IsThisMachineRefusal.
  Context ctx = Context::Background();
  // When set, body bytes go here as they arrive instead of into the response; returning false
  // stops the transfer.
  std::function<bool(std::string_view)> on_body;
  // With on_body: told the final response's status once, before its first body bytes, so a
  // streaming reader can tell an error answer from the stream it expected.
  std::function<void(int status)> on_status;
  // Given "ip:port" of every connection about to be opened, those of redirects included; an
  // error refuses the connection and ends the request with that error.
  std::function<Result<void>(const std::string& address)> address_rule;
  // Ends the exchange once the final response's headers are in; the body is not read.
  bool headers_only = false;
  // Ignores the proxy variables of the environment: every connection goes straight out.
  bool no_proxy = false;
  // When set, the proxy of this request ("" for none) in place of the environment's choice;
  // the environment's no_proxy list is then not consulted either.
  std::optional<std::string> proxy;
  // Speaks HTTP/1.1 only, also over TLS.
  bool http1_only = false;
  // Keeps a compressed answer as sent instead of decoding it (for callers that set their own
  // Accept-Encoding and show what came over the wire).
  bool raw_encoding = false;
  // When set and the exchange fails after a response began, receives what had arrived of it
  // (status, status text, headers).
  struct ClientResponse* partial = nullptr;
};

struct ClientResponse {
  int status = 0;
  // The reason phrase of the status line ("OK"); may be empty.
  std::string status_text;
  HeaderMap header;
  std::string body;
  bool truncated = false;
  std::string effective_url;
};

// Performs the request. Transport failures (refused connection, time-out, TLS) are errors; any
// HTTP status is a response. Errors read like `Get "http://x/": connection refused`.
Result<ClientResponse> Do(const ClientRequest& req);

// Convenience wrapper for a GET with default settings (a context without a reach).
Result<ClientResponse> Get(std::string_view url, Duration timeout = std::chrono::seconds(30));
// The same under `ctx`: its cancellation, deadline and reach.
Result<ClientResponse> Get(const Context& ctx, std::string_view url,
                           Duration timeout = std::chrono::seconds(30));

// True when the error of Do was a time-out.
bool IsTimeout(const Error& e);

// The category of the libcurl result codes (CURLE_...) that Do attaches to its transport
// errors. A connection that failed with an operating-system error carries that error number
// (generic category) instead. The innermost cause of such an error is the transport's text
// without the method and URL.
const std::error_category& CurlCategory();

}  // namespace vl::http
