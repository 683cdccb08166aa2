#include "platform/proxy.h"

#include <cstdlib>
#include <vector>

#include "base/net.h"
#include "base/strings.h"

namespace vl::platform {
namespace {

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // the URL's port, or the scheme's default
};

std::optional<Target> ParseTarget(std::string_view url) {
  std::string_view scheme, rest;
  if (!Cut(url, "://", &scheme, &rest) || scheme.empty()) return std::nullopt;
  Target t;
  t.scheme = ToLower(scheme);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  if (auto hp = SplitHostPort(authority)) {
    host = hp->first;
    t.port = hp->second;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = ToLower(host);
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : t.scheme == "http" ? "80" : "";
  return t;
}

// Whether one NO_PROXY entry sends the target direct.
bool Excludes(std::string_view raw, const Target& t, const std::optional<IP>& ip) {
  std::string entry = ToLower(TrimSpace(raw));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (auto net = IPNet::ParseCIDR(entry)) return ip && net->Contains(*ip);
  std::string host = entry, port;
  if (auto hp = SplitHostPort(entry)) {
    if (hp->first.empty()) return false;  // malformed entry
    host = hp->first;
    port = hp->second;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto want = IP::Parse(host)) return ip && *want == *ip && (port.empty() || port == t.port);
  if (host.empty()) return false;
  if (host.starts_with("*.")) host = host.substr(1);
  bool match_host = host.front() != '.';
  if (match_host) host = "." + host;
  bool hit = t.host.ends_with(host) || (match_host && t.host == host.substr(1));
  return hit && (port.empty() || port == t.port);
}

std::optional<std::string> ProxyURL(std::string_view value) {
  std::string v(TrimSpace(value));
  if (v.empty()) return std::nullopt;
  if (v.find("://") == std::string::npos) v = "http://" + v;
  return v;
}

}  // namespace

ProxyEnv ProxyEnvFromProcess() {
  return {EnvAny("HTTPS_PROXY", "https_proxy"), EnvAny("HTTP_PROXY", "http_proxy"),
          EnvAny("NO_PROXY", "no_proxy")};
}

std::optional<std::string> ProxyFromEnv(const ProxyEnv& env, std::string_view url) {
  auto t = ParseTarget(url);
  if (!t) return std::nullopt;
  std::string_view proxy;
  if (t->scheme == "https") proxy = env.https_proxy;
  if (t->scheme == "http") proxy = env.http_proxy;
  if (TrimSpace(proxy).empty()) return std::nullopt;
  if (t->host == "localhost") return std::nullopt;
  auto ip = IP::Parse(t->host);
  if (ip && ip->IsLoopback()) return std::nullopt;
  for (const auto& entry : Split(env.no_proxy, ",")) {
    if (Excludes(entry, *t, ip)) return std::nullopt;
  }
  return ProxyURL(proxy);
}

Result<std::optional<std::string>> SystemProxy(std::string_view url) {
  static const ProxyEnv env = ProxyEnvFromProcess();
  return ProxyFromEnv(env, url);
}

std::string DescribeProxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (const char* v = std::getenv(name); v && *v)
      return "from the environment (HTTPS_PROXY / HTTP_PROXY)";
  }
  return "none configured (direct connection)";
}

}  // namespace vl::platform
