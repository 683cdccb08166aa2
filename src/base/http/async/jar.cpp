/*
 * Parses Set-Cookie lines into cookies held in memory and picks those that match a request's URL.
 * SetCookie starts from defaults taken from the URL, lets the attributes override them, then
 * replaces, adds or erases one entry; Cookies filters and sorts copies, and Header joins them into
 * one line. The caller passes the time in, so no clock is read here. Nothing locks the shared
 * list, so calls from several threads need ordering from outside.
 */
#include "base/http/async/jar.h"

#include <algorithm>
#include <cctype>

namespace vl::http::async {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A loose test: a colon anywhere, or nothing but digits and dots, counts as an address.
bool isIP(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
         });
}

// A suffix counts only at a label boundary: for a.example.com and example.com the character at 13
// - 11 - 1 = 1 is a dot, while badexample.com has a 'd' at 2. Addresses match only when equal.
bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIP(host);
}

// Drops the query and the last segment: /a/b?x=1 gives /a, and /a gives /.
std::string defaultPath(const URL& u) {
  std::string p = u.target.substr(0, u.target.find('?'));
  if (p.empty() || p[0] != '/') return "/";
  auto slash = p.rfind('/');
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Needs a non-empty cookiePath; SetCookie stores only paths that begin with a slash. In the last
// line reqPath is the longer one, so the index is in range: /foo matches /foo/x but not /foobar.
bool pathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (!reqPath.starts_with(cookiePath)) return false;
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

}  // namespace

void CookieJar::SetCookie(const URL& from, std::string_view line, Time now) {
  auto semi = line.find(';');
  std::string_view pair = trim(line.substr(0, semi));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty()) return;
  if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"')
    c.value = c.value.substr(1, c.value.size() - 2);
  std::string host = lower(from.host);
  c.domain = host;
  c.path = defaultPath(from);
  bool expired = false, haveMaxAge = false;
  std::string_view rest = semi == std::string_view::npos ? "" : line.substr(semi + 1);
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view attr = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    auto aeq = attr.find('=');
    std::string key = lower(trim(attr.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? "" : trim(attr.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = lower(val);
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      if (d.empty()) continue;
      if (!domainMatch(host, d)) return;  // a cookie for another site
      c.domain = d;
      // Even a Domain equal to the host opens the cookie to subdomains.
      c.hostOnly = false;
    } else if (key == "path" && !val.empty() && val.front() == '/') {
      c.path = std::string(val);
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "max-age") {
      // stoll throws before a field is touched, so an unreadable Max-Age leaves the cookie as it
      // was.
      try {
        long long secs = std::stoll(std::string(val));
        haveMaxAge = true;
        c.persistent = true;
        if (secs <= 0)
          expired = true;
        else
          c.expires = now + std::chrono::seconds(secs);
      } catch (...) {
      }
    } else if (key == "expires" && !haveMaxAge) {
      if (auto t = ParseHTTPDate(val)) {
        c.persistent = true;
        c.expires = *t;
        if (*t <= now) expired = true;
      }
    }
  }
  auto same = [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  };
  auto it = std::find_if(cookies_.begin(), cookies_.end(), same);
  if (expired) {
    if (it != cookies_.end()) cookies_.erase(it);
    return;
  }
  if (it != cookies_.end()) {
    // A replaced cookie keeps its place in the creation order.
    c.seq = it->seq;
    *it = std::move(c);
  } else {
    c.seq = ++seq_;
    cookies_.push_back(std::move(c));
  }
}

std::vector<Cookie> CookieJar::Cookies(const URL& u, Time now) const {
  std::vector<Cookie> out;
  std::string host = lower(u.host);
  std::string path = u.target.substr(0, u.target.find('?'));
  for (const auto& c : cookies_) {
    // Expired entries are skipped, not removed, so size() still counts them.
    if (c.persistent && c.expires <= now) continue;
    if (c.secure && !u.tls()) continue;
    if (c.hostOnly ? host != c.domain : !domainMatch(host, c.domain)) continue;
    if (!pathMatch(path, c.path)) continue;
    out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.seq < b.seq;
  });
  return out;
}

std::string CookieJar::Header(const URL& u, Time now) const {
  std::string h;
  for (const auto& c : Cookies(u, now)) {
    if (!h.empty()) h += "; ";
    h += c.name + "=" + c.value;
  }
  return h;
}

}  // namespace vl::http::async
