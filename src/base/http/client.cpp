/*
 * Runs each HTTP exchange on a libcurl handle of its own. Do sets the handle up from the request
 * and blocks in curl_easy_perform, during which libcurl calls back into OnOpenSocket, OnHeader,
 * OnData and OnProgress. These share one Transfer on Do's stack: they fill the response and note
 * there why they stopped. Do reads those notes afterwards to tell an intended stop from a failure
 * and to choose the error, whose cause chain lets callers classify it.
 */
#include "base/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "base/version.h"

namespace vl::http {
namespace {

// Do puts this sentinel at the bottom of its own time-out errors, and IsTimeout looks for it
// there.
const Error& TimeoutError() {
  static const Error e = Error::Sentinel("timeout");
  return e;
}

// libcurl wants its global set-up done before the first handle; call_once makes concurrent first
// callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

// Both pointers are borrowed from Do, so a Transfer is valid only during that call.
struct Transfer {
  const ClientRequest* req;
  ClientResponse* resp;
  // Set when a callback ends the transfer on purpose. libcurl reports that as a write error, which
  // Do then takes for success.
  bool stopped = false;
  // The status and Location of the response whose headers are arriving.
  long status = 0;
  bool location = false;
  std::optional<Error> refused;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Not reset for a redirect, so the header time-out covers the wait for the first answer.
  bool got_header = false;
  bool header_timed_out = false;
  bool status_told = false;
};

std::string SockaddrText(const struct sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  // The brackets keep the port apart from the colons of the address, as in "[::1]:80".
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// libcurl calls this before it connects, so returning CURL_SOCKET_BAD leaves the address
// undialled.
curl_socket_t OnOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  // Every connection, a proxy's and a redirect's included, is judged by the address dialled.
  if (auto ip = IP::FromSockaddr(&a->addr)) {
    if (auto ok = CheckDialReach(t->req->ctx, *ip); !ok) {
      // libcurl may go on to another address of the same host; the first refusal is the one
      // reported.
      if (!t->refused) {
        t->refused = Error::WithCause(
            Sprintf("dial tcp %s: %s", SockaddrText(&a->addr), ok.error().message()), ok.error());
      }
      return CURL_SOCKET_BAD;
    }
  }
  if (t->req->address_rule) {
    if (auto ok = t->req->address_rule(SockaddrText(&a->addr)); !ok) {
      if (!t->refused) t->refused = ok.error();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Returning anything but the length received makes libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t OnData(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->req->headers_only) {
    t->stopped = true;
    return 0;
  }
  if (t->req->on_body) {
    // The status goes out just ahead of the first chunk, so an answer without a body does not
    // trigger on_status. Bytes given to on_body are not counted against max_body.
    if (t->req->on_status && !t->status_told) {
      t->status_told = true;
      t->req->on_status(static_cast<int>(t->status));
    }
    if (!t->req->on_body(std::string_view(ptr, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->resp->body;
  // The stored body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10, 8
  // bytes stored and 5 arriving, 2 are kept; a body of exactly 10 is not marked as truncated.
  if (body.size() + len > t->req->max_body) {
    body.append(ptr, t->req->max_body - body.size());
    t->resp->truncated = true;
    t->stopped = true;
    return 0;
  }
  body.append(ptr, len);
  return len;
}

// libcurl passes one header line per call, line end included; trimmed, the line that closes the
// headers is empty.
size_t OnHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(ptr, size * n);
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    t->got_header = true;
    // A new response (after a redirect or 100 Continue) starts with fresh headers.
    t->resp->header = HeaderMap();
    t->resp->status_text.clear();
    t->location = false;
    t->status = 0;
    std::string_view proto, rest;
    if (Cut(line, " ", &proto, &rest)) {
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and an empty
      // text. The min() below keeps substr from throwing when fewer than three characters follow
      // the protocol.
      t->status = std::atol(std::string(rest.substr(0, 3)).c_str());
      t->resp->status_text = std::string(TrimSpace(rest.substr(std::min<size_t>(3, rest.size()))));
    }
    return size * n;
  }
  // A status below 200, such as 100 Continue, is followed by another response, so its blank line
  // ends nothing.
  if (line.empty() && t->req->headers_only && t->status >= 200) {
    // The end of a final response's headers: one that is not followed as a redirect.
    bool follows = t->req->max_redirects > 0 && t->status >= 300 && t->status < 400 && t->location;
    if (!follows) {
      t->stopped = true;
      return 0;
    }
  }
  std::string_view k, v;
  if (Cut(line, ":", &k, &v)) {
    if (EqualFoldASCII(TrimSpace(k), "Location")) t->location = true;
    t->resp->header.Add(TrimSpace(k), TrimSpace(v));
  }
  return size * n;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. As two causes share that
// code, header_timed_out marks which one it was.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->header_timeout.count() > 0 && !t->got_header &&
      std::chrono::steady_clock::now() - t->start > t->req->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  return t->req->ctx.Done() ? 1 : 0;
}

// For the error prefix: "POST" becomes "Post". The step to upper case expects a letter in front.
std::string Verb(const std::string& method) {
  if (method.empty()) return "Get";
  std::string v = ToLower(method);
  v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return v;
}

}  // namespace

bool IsTimeout(const Error& e) { return e.Is(TimeoutError()) || e.Is(Context::DeadlineExceeded()); }

const std::error_category& CurlCategory() {
  // Error codes compare their categories by address, so all of them must refer to this one
  // instance.
  static const CurlErrorCategory category;
  return category;
}

Result<ClientResponse> Do(const ClientRequest& req) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return Fail("http client: cannot create a transfer");
  ClientResponse resp;
  // The header time-out starts counting here, when `start` is initialised.
  Transfer t{&req, &resp};
  // libcurl writes into this buffer until the handle is cleaned up, so it has to live as long. It
  // stays empty when there is no detail to tell.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Without this libcurl may use signals to time out name lookups, which does not go with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both lists are needed: the first limits the request's own URL, the second where a redirect may
  // lead.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; OnProgress, and with it cancellation, depends on this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  Duration timeout = req.timeout.count() > 0 ? req.timeout : std::chrono::seconds(30);
  // The shorter of the two limits wins: with a time-out of 30 s and 5 s left in the context, 5 s.
  // A deadline already past becomes 1 ms, as 0 would mean no limit to libcurl.
  if (auto left = req.ctx.Remaining(); left && *left < timeout) {
    timeout = std::max(*left, Duration(std::chrono::milliseconds(1)));
  }
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(req.connect_timeout).count()));
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  if (req.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.unix_socket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  // libcurl reads no environment for its roots; the usual variables choose them as they do
  // for other TLS clients.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  const char* ca_dir = std::getenv("SSL_CERT_DIR");
  // An unset or empty variable leaves libcurl's own default in place.
  if (ca_file && *ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
  if (ca_dir && *ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir);
  // A proxy's answer to CONNECT is not the response whose headers end the exchange.
  if (req.headers_only) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  const std::string& ua = req.user_agent.empty() ? UserAgent() : req.user_agent;
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  // Compressed answers are decoded for the caller, unless it asked for the bytes as sent.
  if (req.raw_encoding)
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  else
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Comes after no_proxy, so an explicit proxy wins when both are set. The empty NOPROXY overrides
  // the environment's list.
  if (req.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  if (req.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

  std::string method = req.method.empty() ? "GET" : req.method;
  // Sending HEAD as a mere custom verb would leave libcurl waiting for a body that does not come.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS has made this a POST; only the verb is replaced, also for a GET that has a body.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  struct curl_slist* headers = nullptr;
  bool has_expect = false;
  for (const auto& [k, vs] : req.header.entries()) {
    if (EqualFoldASCII(k, "Expect")) has_expect = true;
    for (const auto& v : vs) {
      // libcurl reads "Name:" with nothing after it as "do not send Name"; "Name;" is its
      // spelling of a header sent with an empty value.
      std::string line = TrimSpace(v).empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  // "Name:" with nothing after it is libcurl's way of leaving out a header it adds itself.
  for (const auto& k : req.omit_headers) {
    if (!req.header.Has(k)) headers = curl_slist_append(headers, (k + ":").c_str());
  }
  // No "Expect: 100-continue" round trip unless the caller asked for it.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  // This string belongs to the handle, so it is copied before the cleanup below.
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  resp.status = static_cast<int>(status);

  // A write error with `stopped` set is an exchange ended on purpose: headers only, a reader that
  // had enough, or a full body. It falls through to the normal return.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (req.partial) *req.partial = std::move(resp);
    std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Errors reach logs, answers and alerts: the address is named without its password.
    std::string prefix = Sprintf("%s %q: ", Verb(method), HideURLPassword(req.url));
    // Checked first, since libcurl's own code for a refused socket says nothing of the reason.
    if (t.refused) return Fail(Error::WithCause(prefix + t.refused->message(), *t.refused));
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.header_timed_out) {
      std::string text = "timeout awaiting response headers";
      return Fail(Error::WithCause(prefix + text, Error::WithCause(text, TimeoutError())));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      // The context's own error is kept as the cause, so IsTimeout recognises a passed deadline
      // and a cancellation stays distinct.
      auto err = req.ctx.Err();
      return Fail(Error::WithCause(prefix + (err ? err->message() : "context canceled"),
                                   err ? *err : Context::Canceled()));
    }
    // Also reached when the context's deadline set the limit and libcurl's timer fired before
    // OnProgress saw it.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      std::string text = "timeout: " + what;
      return Fail(Error::WithCause(prefix + text, Error::WithCause(text, TimeoutError())));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) what = "too many redirects";
    // The transport's text as the cause, with the code that classifies it.
    Error cause =
        rc == CURLE_COULDNT_CONNECT && os_errno != 0
            ? Error(what, std::error_code(static_cast<int>(os_errno), std::generic_category()))
            : Error(what, std::error_code(static_cast<int>(rc), CurlCategory()));
    return Fail(Error::WithCause(prefix + what, cause));
  }
  return resp;
}

Result<ClientResponse> Get(std::string_view url, Duration timeout) {
  return Get(Context::Background(), url, timeout);
}

Result<ClientResponse> Get(const Context& ctx, std::string_view url, Duration timeout) {
  ClientRequest r;
  r.ctx = ctx;
  r.url = std::string(url);
  r.timeout = timeout;
  return Do(r);
}

}  // namespace vl::http
