// The briefing's one way to read from the web. It has its own libcurl set-up: no proxy (the
// address guard must see the target, not a proxy), no cookies, two request headers, and a
// socket control that sees the resolved address of every attempt, redirects included.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The text for too many redirects in causeOf spells out this number, so the two must change
// together.
constexpr long kMaxRedirects = 4;
// 4 << 20 is 4,194,304 bytes. A longer body is cut there and still counts as a success.
constexpr size_t kMaxBody = 4 << 20;
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; Velmora-Briefing/1.0)";
constexpr const char* kAccept =
    "Accept: text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8";
// get looks for this text inside a refusal's message and, when found, gives a short answer without
// the URL.
constexpr std::string_view kUnreachable = "not reachable from workspace mode";

// Guards dialControl. Each fetch takes its own copy at the start, so a later SetDialControl does
// not affect a fetch under way.
std::mutex controlMu;
DialControl dialControl;

// The state of one fetch. It lives on the stack of get and libcurl's callbacks hold a pointer to
// it, so the handle must be cleaned up before get returns.
struct Transfer {
  Context reach = Context::Background();  // what the fetch may reach of this machine
  DialControl control;
  std::string body;
  // libcurl only learns that no socket was opened; the real reason is kept here for get to report.
  std::optional<Error> refused;
  bool stopped = false;  // we ended the transfer on purpose (limit or bad status)
  bool bad_status = false;
  std::optional<Steady::time_point> awaiting_headers;  // since the request was written
  CURL* handle = nullptr;
};

// libcurl calls this with the resolved address before it connects, so a refusal here means nothing
// is sent to that address. The reach check comes first, then the optional control. Each refusal
// closes the descriptor itself, because libcurl never receives it.
curl_socket_t openSocket(void* ud, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto ip = IP::FromSockaddr(&addr->addr); !ip) {
    ::close(fd);
    t->refused = Error("unsupported address family");
    return CURL_SOCKET_BAD;
  } else if (auto ok = CheckDialReach(t->reach, *ip); !ok) {
    ::close(fd);
    t->refused = ok.error();
    return CURL_SOCKET_BAD;
  }
  if (t->control) {
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    std::string network, address;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr->addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
      network = "tcp4";
      address = std::string(ip) + ":" + std::to_string(port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
      network = "tcp6";
      address = "[" + std::string(ip) + "]:" + std::to_string(port);
    } else {
      ::close(fd);
      t->refused = Error("unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (auto ok = t->control(network, address, fd); !ok) {
      ::close(fd);
      t->refused = ok.error();
      return CURL_SOCKET_BAD;
    }
  }
  return fd;
}

// Returning fewer bytes than were offered makes libcurl end with CURLE_WRITE_ERROR. The stopped
// flag lets get tell that deliberate end from a real failure.
size_t onData(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // The body of a failed answer is not read.
    t->bad_status = true;
    t->stopped = true;
    return 0;
  }
  // The buffer stays below the limit while data is still accepted, so the subtraction cannot wrap.
  // A body of exactly the limit also ends here, with all its bytes kept.
  if (t->body.size() + len >= kMaxBody) {
    t->body.append(ptr, kMaxBody - t->body.size());
    t->stopped = true;
    return 0;
  }
  t->body.append(ptr, len);
  return len;
}

size_t onHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(ptr, size * n);
  // Each response begins with a status line, so the wait ends with the first line of an answer.
  // After a redirect, onDebug starts it again for the next request.
  if (line.starts_with("HTTP/")) t->awaiting_headers.reset();
  return size * n;
}

// Told when the request headers went out: the header time-out runs from there.
int onDebug(CURL*, curl_infotype type, char*, size_t, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (type == CURLINFO_HEADER_OUT) t->awaiting_headers = Steady::now();
  return 0;
}

void globalInit() {
  // Global set-up must run once, even when several threads start their first fetch together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string failure(const std::string& url, std::string_view cause) {
  // The query is cut before quoting because it can carry a key: /quote?token=abc is reported as
  // /quote.
  return "Get " + vl::Quote(HideURLPassword(withoutQuery(url))) + ": " + std::string(cause);
}

// Gives short, stable wording for common failures. A socket refused by openSocket can also end as
// a connect failure, which is why get looks at refused before it comes here.
std::string causeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no such host";
    case CURLE_COULDNT_CONNECT:
      return "connection refused";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 4 redirects: too many redirects";
    case CURLE_OPERATION_TIMEDOUT:
      return "request timed out (Client.Timeout exceeded)";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return std::string("tls: ") + curl_easy_strerror(rc);
    default:
      return ToLower(curl_easy_strerror(rc));
  }
}

}  // namespace

DialControl currentControl() {
  std::lock_guard lock(controlMu);
  return dialControl;
}

void SetDialControl(DialControl control) {
  std::lock_guard lock(controlMu);
  dialControl = std::move(control);
}

Result<void> checkScheme(std::string_view url) {
  std::string u = ToLower(TrimSpace(url));
  if (u.starts_with("http://") || u.starts_with("https://")) return Ok();
  return Fail("only http and https URLs can be watched");
}

std::string hostOf(std::string_view url) {
  std::string_view s = url;
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  s = s.substr(0, s.find_first_of("/?#"));
  // The user information is no part of the source shown, and may hold a password.
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // With no host left, the whole address is shown instead, with its password hidden.
  return s.empty() ? HideURLPassword(url) : std::string(s);
}

// An empty result means the address must not become a link: "javascript:alert(1)" gives an empty
// string.
std::string safeHTTPURL(std::string_view url) {
  if (!checkScheme(url)) return "";
  return std::string(TrimSpace(url));
}

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Returns the body of a 2xx answer. Failures are judged in order: a stop by this function's own
// loop, a refused address, libcurl's error, then the HTTP status.
Result<std::string> get(const Context& ctx, const std::string& url, const FetchLimits& limits) {
  if (auto ok = checkScheme(url); !ok) return Fail(ok.error());
  globalInit();
  CURLU* parsed = curl_url();
  // The parsed form is used only to reject bad syntax before a transfer is set up.
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK)
    return Fail("parse " + vl::Quote(HideURLPassword(withoutQuery(url))) + ": invalid URL");

  CURL* h = curl_easy_init();
  if (!h) return Fail("cannot start a fetch");
  Transfer t;
  t.reach = ctx;
  t.control = currentControl();
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list, so an answer cannot lead the fetch to another scheme.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy turns off the environment's proxy settings too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A reused connection would not pass through openSocket again, so these two options ask for a
  // new one and close it after use.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect / 1ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request / 1ms));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  // libcurl calls the debug function only in verbose mode. Without this line onDebug would not run
  // and the header time-out would never start.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // libcurl keeps a pointer to this list and does not copy it, so it is freed only after the
  // handle.
  struct curl_slist* headers = curl_slist_append(nullptr, kAccept);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // Driven through a multi handle so that cancellation and the header time-out are checked
  // often, not only when libcurl calls back.
  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, h);
  // Set only when the loop below ends the transfer itself; libcurl then has no result to read.
  std::optional<std::string> ours;
  int running = 1;
  while (running) {
    curl_multi_perform(m, &running);
    if (!running) break;
    if (ctx.Done()) {
      auto err = ctx.Err();
      ours = err ? err->message() : "context canceled";
      break;
    }
    // The limit applies to each request separately, so every redirect hop gets the full time.
    if (t.awaiting_headers && Steady::now() - *t.awaiting_headers > limits.headers) {
      ours = "timeout awaiting response headers";
      break;
    }
    // Waits at most 50 ms, which bounds how late a cancellation or header time-out is noticed.
    curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  CURLcode rc = CURLE_OK;
  if (!ours) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  // The status must be read while the handle still exists. The clean-up then detaches the handle
  // from the multi handle before either is freed.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (ours) return Fail(failure(url, *ours));
  // A deliberate stop is let through: a body cut at the limit is returned below, and a bad status
  // is reported by the status check.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (t.refused) {
      if (t.refused->message().find(kUnreachable) != std::string::npos) {
        return Fail("this address is not reachable from workspace mode");
      }
      return Fail(failure(url, t.refused->message()));
    }
    return Fail(failure(url, causeOf(rc)));
  }
  if (status < 200 || status > 299)
    return Fail(Sprintf("%s returned HTTP %d", hostOf(url), status));
  return std::move(t.body);
}

}  // namespace vl::briefing
