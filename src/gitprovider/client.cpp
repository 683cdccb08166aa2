/*
 * Sends one provider request and turns the answer into a body or an error. The exchange loop
 * rebuilds the request for each hop: it parses the current URL, picks a proxy from the
 * environment, puts the target's addresses before the dial hook, sends, and lets the redirect
 * policy decide whether to go round again. One deadline and one list of visited URLs span all
 * hops. The answer that ends the loop goes to the onResponse hook first, and only then is its
 * status judged. Repository listings use a separate page loop that knows nothing of HTTP.
 */
#include "gitprovider/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/http/async/url.h"
#include "base/http/client.h"
#include "base/strings.h"

namespace vl::gitprovider {
namespace {

using Clock = std::chrono::steady_clock;

// The upper-case spelling wins; a variable that is set but empty counts as unset, so the
// lower-case one is tried next.
std::string envEither(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// NO_PROXY entries: "*", a host or IP (optionally with port), ".domain" or "domain" matching the
// domain and its subdomains.
bool bypassProxy(const http::async::URL& u) {
  std::string list = envEither("NO_PROXY", "no_proxy");
  std::string host = ToLower(u.host);
  for (auto& raw : Split(list, ",")) {
    std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view name = entry, port;
    // Only a numeric tail counts as a port: "example.com:8443" gives the name "example.com" and
    // the port "8443", while "::1" has the tail ":1" and is kept whole. Bracketed entries are not
    // split.
    if (!entry.starts_with('[')) {
      std::string_view h, p;
      if (Cut(entry, ":", &h, &p) && IsDigits(p)) name = h, port = p;
    }
    if (!port.empty() && port != std::to_string(u.port)) continue;
    // Leading dots are dropped, so ".example.com" also matches example.com itself. The dot put
    // back for the suffix test keeps "notexample.com" from matching.
    std::string_view bare = TrimLeft(name, ".");
    if (host == bare || host.ends_with("." + std::string(bare))) return true;
  }
  return false;
}

// Gives the method as the error texts show it, "POST" as "Post". The arithmetic on the first
// character holds only for ASCII letters.
std::string verb(std::string_view method) {
  std::string v = ToLower(method);
  if (!v.empty()) v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return v;
}

// Puts every address the target host resolves to before the dial hook: behind a proxy the hook
// would otherwise only ever see the proxy.
Result<void> checkTarget(const gitrepo::DialControl& dial, const http::async::URL& u) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once per type, and the hook would be
  // asked about it several times.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string port = std::to_string(u.port);
  if (int rc = ::getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Sprintf("lookup %s: %s", u.host, ::gai_strerror(rc)));
  }
  Result<void> out = Ok();
  // The loop stops at the first refusal, which becomes the result; the list is freed either way.
  for (addrinfo* a = res; a != nullptr && out; a = a->ai_next) {
    char host[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    bool v6 = a->ai_family == AF_INET6;
    std::string addr = v6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
    out = dial(v6 ? "tcp6" : "tcp4", addr, -1);
  }
  ::freeaddrinfo(res);
  return out;
}

// Other 3xx codes, such as 304, end the exchange loop and come back as errors.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HTTPClient httpClient(bool insecure, gitrepo::DialControl dial) {
  HTTPClient c;
  c.insecure = insecure;
  c.dial = std::move(dial);
  return c;
}

std::string proxyFromEnvironment(std::string_view url) {
  auto u = http::async::ParseURL(url);
  if (!u) return "";
  std::string proxy =
      u->tls() ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || bypassProxy(*u)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<bool> sameHostRedirect(std::string_view next, const std::vector<std::string>& via) {
  // `via` must hold at least the first URL, since front() is read below; exchange adds the current
  // URL before it sends. Four entries still allow a fifth request, five refuse the sixth.
  if (via.size() >= 5) return Fail("too many redirects");
  auto first = http::async::ParseURL(via.front());
  auto to = http::async::ParseURL(next);
  if (!first || !to) return false;
  return first->scheme == to->scheme && ToLower(first->hostPort()) == ToLower(to->hostPort());
}

Result<std::string> client::exchange(const Context& ctx, std::string_view method,
                                     std::string_view url, const json::Value* send) {
  std::string payload;
  if (send != nullptr) payload = json::Write(*send);
  // Fixed once before the loop, so redirects share the total: if the first hop takes 12 of the 30
  // seconds, the next one gets 18.
  const auto deadline = Clock::now() + http.limits.total;
  auto unreachable = [](const Error& e) {
    return Error::WithCause("could not reach the provider: " + e.message(), e);
  };

  std::string current(url);
  std::string current_method(method);
  std::vector<std::string> via;
  http::ClientResponse resp;
  for (;;) {
    auto parsed = http::async::ParseURL(current);
    if (!parsed) return Fail(parsed.error());
    http::ClientRequest req;
    req.method = current_method;
    req.url = current;
    req.body = payload;
    req.ctx = ctx;
    req.user_agent = std::string(kUserAgent);
    // The loop follows redirects itself, so that each hop gets its own proxy choice, dial check
    // and host comparison.
    req.max_redirects = 0;
    req.max_body = http.limits.max_body;
    req.insecure_skip_verify = http.insecure;
    req.connect_timeout = http.limits.connect;
    req.header_timeout = http.limits.headers;
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(unreachable(Error(Sprintf("%s %q: timeout", verb(current_method), current))));
    }
    req.timeout = left;
    req.header.Set("User-Agent", kUserAgent);
    req.header.Set("Accept", "application/json");
    if (send != nullptr) req.header.Set("Content-Type", "application/json");
    // Runs after the defaults so that a provider can replace them, as GitHub does with Accept. It
    // runs again on each hop, so a redirect to another host would carry the provider's token
    // there.
    if (header) header(req.header);
    std::string proxy = proxyFromEnvironment(current);
    req.proxy = proxy;
    if (http.dial) {
      if (!proxy.empty()) {
        if (auto ok = checkTarget(http.dial, *parsed); !ok) {
          return Fail(unreachable(Error::WithCause(
              Sprintf("%s %q: %s", verb(current_method), current, ok.error().message()),
              ok.error())));
        }
      } else {
        // Without a proxy the hook becomes the request's address rule. A leading bracket marks
        // IPv6, as in "[::1]:443".
        req.address_rule = [dial = http.dial](const std::string& address) -> Result<void> {
          return dial(address.starts_with('[') ? "tcp6" : "tcp4", address, -1);
        };
      }
    }
    via.push_back(current);
    auto r = http::Do(req);
    if (!r) return Fail(unreachable(r.error()));
    resp = std::move(*r);
    if (!isRedirect(resp.status)) break;
    std::string location = resp.header.Get("Location");
    // A redirect without a usable target, or one to another host, leaves the loop as the final
    // answer and ends as an APIError with its 3xx status.
    if (location.empty()) break;
    auto next = http::async::ResolveURL(*parsed, location);
    if (!next) break;
    auto follow = sameHostRedirect(next->text, via);
    if (!follow) {
      return Fail(unreachable(Error::WithCause(
          Sprintf("%s %q: %s", verb(current_method), next->text, follow.error().message()),
          follow.error())));
    }
    if (!*follow) break;
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
    if (resp.status == 303 ||
        ((resp.status == 301 || resp.status == 302) && current_method == "POST")) {
      // HEAD stays HEAD; 307 and 308 don't come here and repeat the method and body unchanged.
      if (current_method != "HEAD") current_method = "GET";
      payload.clear();
    }
    current = next->text;
  }
  if (onResponse) onResponse(resp.header);
  if (resp.status < 300) return std::move(resp.body);
  errorBody = resp.body;
  std::string message = apiMessage(resp.body);
  if (resp.status == 401 && !hint401.empty()) {
    message = message.empty() ? hint401 : message + " — " + hint401;
  }
  return Fail(APIError(resp.status, message));
}

Result<std::vector<RemoteRepo>> collectRepos(
    const std::function<Result<bool>(std::vector<RemoteRepo>&)>& page) {
  std::vector<RemoteRepo> out;
  // The cap is tested between pages and the list is not trimmed: ten full pages of 100 reach 1000
  // and end the loop. An error on a later page discards what was gathered.
  while (out.size() < kRepoCap) {
    auto more = page(out);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  sortRemote(out);
  return out;
}

}  // namespace vl::gitprovider
