/*
 * Puts together the handler chain every request passes through, and gives start-up the address
 * helpers it needs to find a panel that is already running. A request crosses the optional
 * metrics, compression, security headers and the optional guard before the route table, where "/"
 * takes whatever no other route matches. Ping and pingRunningPanel are two ends of one exchange,
 * so the app name one writes and the other compares must change together.
 */
#include "main/http_chain.h"

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/fileserver.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/version.h"
#include "httpx/httpx.h"
#include "main/assets.h"
#include "main/compression.h"
#include "main/embedded.h"

namespace vl::main {
namespace {

constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; media-src 'self' blob:; connect-src 'self' ws: wss:; frame-ancestors "
    "'self'; "
    "base-uri 'self'; form-action 'self'";
// default-src 'none' leaves the page no network fetches, and sandbox without allow-same-origin
// gives it an opaque origin, so its evaluated scripts cannot reach the panel's cookies or storage.
constexpr const char* kSandboxPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; "
    "frame-ancestors 'self'; sandbox allow-scripts";
constexpr const char* kSandboxPage = "/static/modules/api-client/sandbox.html";

void NoCache(http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
}

void PageFallback(http::ResponseWriter& w, http::Request& r) {
  // The trailing slash counts: /api/nothing gets the JSON 404, while /api gets the index page.
  if (r.path.starts_with("/api/")) {
    // Content-Type alone: this answer's headers are fixed.
    json::Object o;
    o["error"] = "no such endpoint: " + r.path;
    httpx::WriteJSONAs(w, "application/json", 404, o);
    return;
  }
  // Set before serveIndex writes the answer. The chain test expects "no-cache, must-revalidate",
  // so serveIndex has the last word on Cache-Control.
  NoCache(w);
  serveIndex(w, r);
}

void DBClientPage(http::ResponseWriter& w, http::Request& r) {
  NoCache(w);
  const std::string disk = "web/static/modules/db-client/index.html";
  // A copy on disk, relative to the working directory, wins over the embedded one, which is read
  // under the same path.
  if (fileExists(disk)) {
    http::ServeFile(w, r, disk);
    return;
  }
  auto data = embedded::web().Read(disk);
  if (!data) {
    http::PlainError(w, "dbclient index not found", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

void Ping(http::ResponseWriter& w, http::Request&) {
  // Another copy of the panel recognises a running one by exactly this answer.
  json::Object o;
  o["app"] = "velmora";
  o["version"] = Version();
  httpx::WriteJSONAs(w, "application/json", 200, o);
}

}  // namespace

bool isLoopbackAddr(std::string_view addr) {
  std::string host;
  // An address without a port fails to split and is taken whole as the host, so plain "localhost"
  // still counts.
  if (auto hp = SplitHostPort(addr))
    host = hp->first;
  else
    host = std::string(addr);
  if (host.empty()) return false;
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = IP::Parse(host);
  return ip && ip->IsLoopback();
}

std::string browserHost(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::string(addr);
  std::string host = hp->first;
  // A wildcard listen address is no destination for a browser: "[::]:8099" becomes
  // "localhost:8099".
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  // The split took the brackets off an IPv6 host; "::1" needs them back to give "[::1]:8099".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + hp->second;
  return host + ":" + hp->second;
}

bool pingRunningPanel(const std::string& base_url) {
  http::ClientRequest req;
  req.ctx = Context::SystemReach();  // the panel already running on this machine
  req.url = base_url + "/api/ping";
  req.timeout = std::chrono::seconds(2);
  req.max_body = 4096;
  req.max_redirects = 10;
  // A local panel may use a self-signed certificate.
  std::string_view rest = base_url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  std::string_view hostport = rest.substr(0, rest.find('/'));
  if (isLoopbackAddr(hostport)) req.insecure_skip_verify = true;
  auto resp = http::Do(req);
  if (!resp) return false;
  auto v = json::ParseFirst(resp->body);
  if (!v || !v->value.is_object()) return false;
  return json::GetString(v->value, "app") == "velmora";
}

http::Handler securityHeaders(bool tls, http::Handler next) {
  return [tls, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "SAMEORIGIN");
    h.Set("Referrer-Policy", "same-origin");
    // r.path carries no query, so sandbox.html?x=1 matches too.
    bool sandbox = r.path == kSandboxPage;
    h.Set("Content-Security-Policy", sandbox ? kSandboxPolicy : kPagePolicy);
    // Headers must be in place before next runs, since next may send them.
    if (tls && !sandbox) h.Set("Strict-Transport-Security", "max-age=31536000");
    next(w, r);
  };
}

void RegisterOwnRoutes(http::ServeMux& mux) {
  mux.Handle("/", PageFallback);
  mux.Handle("/dbclient/", DBClientPage);
  mux.Handle("/api/ping", Ping);
}

http::Handler BuildChain(const http::ServeMux& mux, bool tls, const http::Middleware& metrics,
                         const http::Middleware& guard) {
  // Wrapped from the inside out, so the last wrapper sees the request first. A refusal by the
  // guard therefore still gets the security headers and is counted by metrics.
  http::Handler routes = mux.AsHandler();
  if (guard) routes = guard(std::move(routes));
  http::Handler h = securityHeaders(tls, std::move(routes));
  h = gzipMiddleware(std::move(h));
  if (metrics) h = metrics(std::move(h));
  return h;
}

}  // namespace vl::main
