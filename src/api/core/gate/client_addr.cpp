#include "api/core/gate/client_addr.h"

#include "api/core/gate/gate_state.h"
#include "api/core/gate/security.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

// Set once during start-up, read by every request afterwards.
const std::vector<IPNet>& trustedProxies() { return Gate().trusted_proxies; }

std::vector<IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<IPNet> out;
  for (const char* c : cidrs) out.push_back(*IPNet::ParseCIDR(c));
  return out;
}

bool Trusted(const IP& ip) {
  for (const auto& n : trustedProxies()) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

std::string NormaliseHop(std::string_view hop) {
  std::string_view h = TrimSpace(hop);
  if (h.empty()) return "";
  std::string out(h);
  if (auto hp = SplitHostPort(h)) out = hp->first;
  return std::string(Trim(out, "[]"));
}

// The host part of a host[:port] text, without brackets, in lower case.
std::string HostOnly(std::string_view hostport) {
  std::string h(hostport);
  if (auto hp = SplitHostPort(hostport)) h = hp->first;
  return ToLower(Trim(h, "[]"));
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct ParsedURL {
  std::string scheme, host;  // host with its port
};

// The scheme and authority of a URL, the way the usual URL parser reads them; nullopt for text
// it would refuse.
std::optional<ParsedURL> ParseURL(std::string_view u) {
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedURL out;
  size_t colon = u.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; i++) has_scheme = IsSchemeChar(u[i], i == 0);
  if (!has_scheme) {
    if (colon == 0) return std::nullopt;  // "missing protocol scheme"
    return out;
  }
  out.scheme = ToLower(u.substr(0, colon));
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
  }
  // A port must be digits.
  if (!authority.empty() && authority.front() != '[') {
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      std::string_view port = authority.substr(c + 1);
      if (!port.empty() && !IsDigits(port)) return std::nullopt;
    }
  }
  out.host = std::string(authority);
  return out;
}

}  // namespace

Result<std::vector<IPNet>> parseProxySpecs(const std::vector<std::string>& specs) {
  std::vector<IPNet> out;
  for (const auto& raw : specs) {
    std::string_view s = TrimSpace(raw);
    if (s.empty()) continue;
    if (EqualFold(s, "private")) {
      auto n = Nets(
          {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
      out.insert(out.end(), n.begin(), n.end());
    } else if (EqualFold(s, "loopback")) {
      auto n = Nets({"127.0.0.0/8", "::1/128"});
      out.insert(out.end(), n.begin(), n.end());
    } else if (auto cidr = IPNet::ParseCIDR(s)) {
      out.push_back(*cidr);
    } else if (auto ip = IP::Parse(s)) {
      out.push_back(IPNet::Single(ip->Unmap()));
    } else {
      return Fail(Errorf(
          "trusted proxy %q is not an IP address, CIDR block, or the keyword loopback/private", s));
    }
  }
  return out;
}

void InitTrustedProxies(std::vector<IPNet> nets) { Gate().trusted_proxies = std::move(nets); }
size_t TrustedProxyCount() { return trustedProxies().size(); }

bool PeerIsTrustedProxy(const http::Request& r) {
  if (trustedProxies().empty()) return false;
  std::string peer = r.remote_addr;
  if (auto hp = SplitHostPort(r.remote_addr)) peer = hp->first;
  auto peer_ip = IP::Parse(peer);
  return peer_ip && Trusted(*peer_ip);
}

std::string ClientIP(const http::Request& r) {
  std::string peer = r.remote_addr;
  if (auto hp = SplitHostPort(r.remote_addr)) peer = hp->first;
  if (trustedProxies().empty()) return peer;
  auto peer_ip = IP::Parse(peer);
  if (!peer_ip || !Trusted(*peer_ip)) return peer;

  // Repeated lines are one list in order: a proxy that appends a line of its own rather than
  // extending the client's puts the hop it saw last, so the walk from the right starts there.
  std::vector<std::string> chain;
  std::vector<std::string> lines = r.header.Values("X-Forwarded-For");
  std::erase(lines, "");
  if (!lines.empty()) {
    auto hops = Split(Join(lines, ","), ",");
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      std::string h = NormaliseHop(*it);
      if (!h.empty()) chain.push_back(std::move(h));
    }
  } else {
    std::string real = NormaliseHop(r.header.Get("X-Real-IP"));
    if (!real.empty()) chain.push_back(std::move(real));
  }
  for (const auto& hop : chain) {
    auto ip = IP::Parse(hop);
    if (!ip || Trusted(*ip)) continue;
    return ip->Unmap().String();
  }
  return peer;
}

std::string ClientPath(std::string_view path) { return std::string(path); }

bool hostsEquivalent(std::string_view a, std::string_view b) {
  auto canon = [](std::string_view x) {
    std::string host(x), port;
    if (auto hp = SplitHostPort(x)) {
      host = hp->first;
      port = hp->second;
    }
    if (host == "127.0.0.1" || host == "::1") host = "localhost";
    return ToLower(host + ":" + port);
  };
  return canon(a) == canon(b);
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
  auto u = ParseURL(origin);
  if (!u || u->host.empty()) return false;
  if (EqualFold(u->host, host) || hostsEquivalent(u->host, host)) return true;
  auto sec = CurrentSecurity();
  if (!sec) return false;
  std::string self = u->scheme + "://" + u->host;
  for (const auto& extra : sec->ExtraOrigins) {
    if (EqualFold(TrimRight(extra, "/"), self)) return true;
  }
  return false;
}

bool CheckOrigin(const http::Request& r) {
  // Routes that accept any method act on a body whatever the method, so a safe method is
  // exempt only without one.
  bool safe = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
  if (safe && r.content_length == 0) return true;
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) origin = r.header.Get("Referer");
  if (origin.empty()) return true;
  if (origin == "null") return false;
  return originMatchesHost(origin, r.host);
}

HostGuard HostGuardFor(std::string_view listen_addr, bool loopback_bound,
                       const std::vector<std::string>& trusted_origins) {
  HostGuard g;
  g.On = loopback_bound;
  if (std::string h = HostOnly(listen_addr); !h.empty()) g.Hosts.push_back(h);
  for (const auto& o : trusted_origins) {
    auto u = ParseURL(TrimSpace(o));
    if (u && !u->host.empty()) g.Hosts.push_back(HostOnly(u->host));
  }
  return g;
}

bool HostAllowed(const http::Request& r) {
  const Security* sec = CurrentSecurityView();
  if (!sec || !sec->Hosts.On || r.host.empty()) return true;
  // Every guarded call asks, and a thread's callers nearly always name the same host: the last
  // answer is kept per thread for the security record it was given under, which the memo holds
  // a share of, so that no later record takes its address unnoticed.
  struct Memo {
    std::shared_ptr<const Security> sec;
    std::string host;
    bool allowed = false;
  };
  thread_local Memo memo;
  if (memo.sec.get() == sec && memo.host == r.host) return memo.allowed;
  // The share is taken before the answer is made, and the answer made from that very record: a
  // record swapped in between would otherwise be kept with the answer of the one before.
  memo.sec = CurrentSecurity();
  if (!memo.sec || !memo.sec->Hosts.On) {
    memo.host = r.host;
    memo.allowed = true;
    return true;
  }
  const std::vector<std::string>& hosts = memo.sec->Hosts.Hosts;
  std::string host = HostOnly(r.host);
  bool allowed = host == "localhost";
  if (!allowed) {
    auto ip = IP::Parse(host);
    allowed =
        (ip && ip->IsLoopback()) || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  }
  memo.host = r.host;
  memo.allowed = allowed;
  return allowed;
}

}  // namespace vl::api::core
