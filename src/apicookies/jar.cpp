/*
 * Parses Set-Cookie lines, stores the cookies in a map keyed by domain, path and name, and picks
 * those that fit a URL. A received line goes from Request::SetCookieLines through ParseSetCookie
 * to Jar::set, which checks it against the URL; page edits reach set through Apply. For sending,
 * Request::Cookies calls Jar::cookies and notes the first result. One mutex guards the map, so
 * code that holds it may call only helpers that do not lock, such as trimLocked.
 */
#include "apicookies/jar.h"

#include <algorithm>
#include <limits>

#include "base/net.h"
#include "base/strings.h"

namespace vl::apicookies {
namespace {

// The URL's host without port and brackets, lower-cased, one trailing dot dropped.
std::string canonicalHost(const URL& url) {
  std::string h = ToLower(url.host);
  if (h.ends_with(".")) h.pop_back();
  return h;
}

bool isIP(const std::string& host) { return IP::Parse(host).has_value(); }

// (domain, host-only), or nullopt when the Domain attribute does not fit the host.
std::optional<std::pair<std::string, bool>> cookieDomain(const std::string& host,
                                                         std::string_view attr) {
  std::string d = ToLower(TrimSpace(attr));
  if (d.starts_with(".")) d.erase(0, 1);
  if (d.empty()) return std::pair{host, true};
  if (isIP(host)) {
    if (d == host) return std::pair{host, true};
    return std::nullopt;
  }
  if (d == host) return std::pair{host, false};
  // The added dot ends the match at a label: for a.example.com, example.com fits and ple.com does
  // not. A parent without an inner dot, such as com, is refused.
  if (host.ends_with("." + d) && d.find('.') != std::string::npos) return std::pair{d, false};
  return std::nullopt;
}

// A prefix counts only up to a segment end: /shop matches /shop/cart, where the next byte is a
// slash, but not /shops.
bool pathMatch(std::string_view req, std::string_view cookie) {
  if (req == cookie) return true;
  if (!req.starts_with(cookie)) return false;
  return cookie.ends_with("/") || (req.size() > cookie.size() && req[cookie.size()] == '/');
}

// The directory of the request path, for cookies without an absolute Path: /shop/cart/items gives
// /shop/cart, and /login gives /.
std::string defaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool isLocal(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = IP::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

// The expiry of a max-age from now. A huge max-age would overflow the clock's range, so the
// sum is bounded by the latest time the clock can hold.
Time maxAgeExpiry(Time now, int64_t secs) {
  int64_t base = UnixSeconds(now);
  int64_t room = std::numeric_limits<int64_t>::max() - base;
  return FromUnix(base + std::min(secs, room));
}

// Takes unsigned char because std::isalnum is undefined for the negative values a plain char can
// hold.
bool validTokenByte(unsigned char c) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips one enclosing pair of quotes if allowed, before the scan that would reject them. Spaces
// and commas pass, as Expires dates need both; control bytes, non-ASCII bytes, inner quotes,
// semicolons and backslashes give nullopt.
std::optional<std::string> parseCookieValue(std::string_view raw, bool allow_quotes) {
  if (allow_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"')
    raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return std::string(raw);
}

std::optional<Time> parseCookieDate(std::string_view v) {
  std::string s(TrimSpace(v));
  // "Mon, 02-Jan-2006 15:04:05 GMT" is read like the fixed form with spaces.
  if (s.size() == 29 && s[7] == '-' && s[11] == '-') s[7] = s[11] = ' ';
  if (s.ends_with(" UTC")) s.replace(s.size() - 3, 3, "GMT");
  auto t = ParseHTTPDate(s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// A bad name or value rejects the whole line; a bad attribute never does. Domain and Path stay as
// written, because only set() knows the URL to check them against.
std::optional<Record> ParseSetCookie(std::string_view line) {
  auto parts = Split(TrimSpace(line), ";");
  std::string_view first = TrimSpace(parts[0]);
  std::string_view name, value;
  if (!Cut(first, "=", &name, &value)) return std::nullopt;
  name = TrimSpace(name);
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return validTokenByte(c); }))
    return std::nullopt;
  auto v = parseCookieValue(value, true);
  if (!v) return std::nullopt;
  Record r;
  r.name = std::string(name);
  r.value = *v;
  for (size_t i = 1; i < parts.size(); i++) {
    std::string_view p = TrimSpace(parts[i]);
    if (p.empty()) continue;
    std::string_view attr = p, val;
    Cut(p, "=", &attr, &val);
    std::string lower = ToLower(TrimSpace(attr));
    auto pv = parseCookieValue(TrimSpace(val), false);
    if (!pv) continue;
    if (lower == "secure") {
      r.secure = true;
    } else if (lower == "httponly") {
      r.http_only = true;
    } else if (lower == "domain") {
      r.domain = *pv;
    } else if (lower == "path") {
      r.path = *pv;
    } else if (lower == "max-age") {
      std::string_view digits = *pv;
      bool neg = digits.starts_with("-");
      if (neg) digits.remove_prefix(1);
      if (digits.empty() || !IsDigits(digits)) continue;
      if (digits.size() > 1 && digits[0] == '0') continue;
      int64_t secs = 0;
      // The limit leaves room for one more digit: 922337203685477579 still passes and becomes at
      // most 9223372036854775799, which fits.
      for (char c : digits) {
        // Saturates instead of overflowing: the expiry is bounded later anyway.
        if (secs > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          secs = std::numeric_limits<int64_t>::max();
          break;
        }
        secs = secs * 10 + (c - '0');
      }
      if (neg) secs = -secs;
      // Zero in a Record means no Max-Age was given, so an explicit 0 becomes -1, which deletes.
      r.max_age = secs <= 0 ? -1 : secs;
    } else if (lower == "expires") {
      auto t = parseCookieDate(*pv);
      r.expires = t ? *t : Time{};
    }
  }
  return r;
}

Jar::Jar(std::function<Time()> now) : now_(now ? std::move(now) : [] { return vl::Now(); }) {}

// Returns the names it stored or deleted, for Request::Kept; a deletion counts even if nothing was
// there. A skipped record leaves any stored cookie of that name untouched.
std::vector<std::string> Jar::set(const URL& url, const std::vector<Record>& records) {
  std::string host = canonicalHost(url);
  if (host.empty()) return {};
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  // One reading serves the whole batch. The clock runs under mu_, so it must not call back into
  // the jar.
  Time now = now_();
  for (const auto& rec : records) {
    if (rec.name.empty() || rec.name.size() + rec.value.size() > kMaxNameValue) continue;
    auto dom = cookieDomain(host, rec.domain);
    if (!dom) continue;
    std::string path = rec.path.starts_with("/") ? rec.path : defaultPath(url.path);
    // Host-only is not part of the key, so a cookie with Domain=h.test replaces a host-only one on
    // h.test with equal path and name.
    Key key{dom->first, path, rec.name};
    if (rec.max_age < 0) {
      entries_.erase(key);
      names.push_back(rec.name);
      continue;
    }
    Time expires{};
    // Max-Age is tested first, so a positive one wins even over an Expires in the past.
    if (rec.max_age > 0) {
      expires = maxAgeExpiry(now, rec.max_age);
    } else if (!IsZero(rec.expires) && rec.expires <= now) {
      entries_.erase(key);
      names.push_back(rec.name);
      continue;
    } else {
      expires = rec.expires;
    }
    // A replaced cookie keeps its created number, and with it its place among paths of equal
    // length in cookies().
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      Entry e;
      e.created = ++seq_;
      it = entries_.emplace(key, std::move(e)).first;
    }
    Entry& e = it->second;
    e.name = rec.name;
    e.value = rec.value;
    e.domain = dom->first;
    e.path = path;
    e.hostOnly = dom->second;
    e.secure = rec.secure;
    e.httpOnly = rec.http_only;
    e.expires = expires;
    e.used = now;
    names.push_back(rec.name);
  }
  trimLocked(now);
  return names;
}

// The caller must hold mu_. Live cookies go only if removing expired ones is not enough: with 1003
// live ones, the three with the oldest used time go, ties by lowest created.
void Jar::trimLocked(Time now) {
  if (entries_.size() <= kMaxCookies) return;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expired(now); });
  if (entries_.size() <= kMaxCookies) return;
  // Erasing from a std::map leaves iterators to its other elements valid, so this sorted list
  // survives the erasing below.
  std::vector<std::map<Key, Entry>::iterator> order;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a->second.used != b->second.used) return a->second.used < b->second.used;
    return a->second.created < b->second.created;
  });
  size_t excess = entries_.size() - kMaxCookies;
  for (size_t i = 0; i < excess; i++) entries_.erase(order[i]);
}

std::vector<std::pair<std::string, std::string>> Jar::cookies(
    const URL& url, const std::set<std::string>& excluded) {
  std::string host = canonicalHost(url);
  if (host.empty()) return {};
  std::string scheme = ToLower(url.scheme);
  bool secureOK = scheme == "https" || scheme == "wss" || isLocal(host);
  std::string path = url.path.empty() ? "/" : url.path;
  bool hostIsIP = isIP(host);
  std::lock_guard lock(mu_);
  Time now = now_();
  std::vector<Entry*> picked;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (e.expired(now)) {
      it = entries_.erase(it);
      continue;
    }
    // Addresses have no subdomains, so a host that is one matches by equality only.
    bool domainOK =
        host == e.domain || (!e.hostOnly && !hostIsIP && host.ends_with("." + e.domain));
    if (!excluded.contains(e.name) && (!e.secure || secureOK) && domainOK &&
        pathMatch(path, e.path))
      picked.push_back(&e);
    ++it;
  }
  std::sort(picked.begin(), picked.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::vector<std::pair<std::string, std::string>> out;
  for (Entry* e : picked) {
    // Being sent counts as use and moves the cookie back in trimLocked's eviction order.
    e->used = now;
    out.emplace_back(e->name, e->value);
  }
  return out;
}

void Jar::SetCookies(const URL& url, const std::vector<Record>& records) { set(url, records); }

std::vector<std::pair<std::string, std::string>> Jar::Cookies(const URL& url) {
  return cookies(url, {});
}

std::vector<Cookie> Jar::All() {
  std::lock_guard lock(mu_);
  Time now = now_();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expired(now); });
  // The map's order is domain, path, name already.
  std::vector<Cookie> out;
  for (const auto& [k, e] : entries_) {
    Cookie c;
    c.Domain = e.domain;
    c.HostOnly = e.hostOnly;
    c.Path = e.path;
    c.Name = e.name;
    c.Value = e.value;
    if (!IsZero(e.expires))
      c.Expires = FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(e.expires));
    c.Secure = e.secure;
    c.HTTPOnly = e.httpOnly;
    out.push_back(std::move(c));
  }
  return out;
}

size_t Jar::Len() { return All().size(); }

bool Jar::Delete(const std::string& domain, const std::string& path, const std::string& name) {
  std::lock_guard lock(mu_);
  return entries_.erase(Key{domain, path, name}) > 0;
}

void Jar::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Matches host and path as cookies() does but looks at neither Secure nor expiry, so expired
// cookies still in the map are removed and counted too.
int Jar::DeleteMatching(const URL& url, const std::string& name) {
  std::string host = canonicalHost(url);
  if (host.empty()) return 0;
  std::string path = url.path.empty() ? "/" : url.path;
  bool hostIsIP = isIP(host);
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    bool domainOK =
        host == e.domain || (!e.hostOnly && !hostIsIP && host.ends_with("." + e.domain));
    if (domainOK && pathMatch(path, e.path) && (name.empty() || e.name == name)) {
      it = entries_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

// Takes no lock itself, because Clear, set and DeleteMatching each lock mu_, which is not
// recursive.
void Jar::Apply(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    if (c.Op == "clear") {
      Clear();
      continue;
    }
    auto url = ParseURL(c.URL);
    if (!url || canonicalHost(*url).empty()) continue;
    if (c.Op == "set") {
      if (c.Name.empty()) continue;
      Record r;
      r.name = c.Name;
      r.value = c.Value;
      r.domain = c.Domain;
      r.path = c.Path;
      r.secure = c.Secure;
      r.http_only = c.HTTPOnly;
      if (c.MaxAge) {
        r.max_age = *c.MaxAge <= 0 ? -1 : *c.MaxAge;
      } else if (!c.Expires.empty()) {
        if (auto t = ParseRFC3339(c.Expires)) r.expires = *t;
      }
      set(*url, {r});
    } else if (c.Op == "delete") {
      DeleteMatching(*url, c.Name);
    }
  }
}

// Collects the names the caller already sends, so the jar leaves them out: "a=1; b=2" gives a and
// b.
Request Jar::For(const std::vector<std::string>& cookie_headers) {
  std::set<std::string> own;
  for (const auto& h : cookie_headers) {
    for (const auto& piece : Split(h, ";")) {
      std::string_view name = piece, rest;
      Cut(piece, "=", &name, &rest);
      name = TrimSpace(name);
      if (!name.empty()) own.insert(std::string(name));
    }
  }
  return Request(this, std::move(own));
}

// The jar's lock is released before mu_ is taken, so the two are not held together here. done_ is
// set even when nothing was picked, so a first request without cookies leaves Sent() empty
// whatever later hops carry.
std::vector<std::pair<std::string, std::string>> Request::Cookies(const URL& url) {
  auto picked = jar_->cookies(url, own_);
  std::lock_guard lock(mu_);
  if (!done_) {
    done_ = true;
    for (const auto& [n, v] : picked) sent_.push_back(n + "=" + v);
  }
  return picked;
}

void Request::SetCookies(const URL& url, const std::vector<Record>& records) {
  auto names = jar_->set(url, records);
  std::lock_guard lock(mu_);
  for (auto& n : names)
    if (std::find(kept_.begin(), kept_.end(), n) == kept_.end()) kept_.push_back(std::move(n));
}

// Hands all parsed lines on as one batch, stored under one lock and one clock reading.
void Request::SetCookieLines(const URL& url, const std::vector<std::string>& lines) {
  std::vector<Record> records;
  for (const auto& l : lines)
    if (auto r = ParseSetCookie(l)) records.push_back(std::move(*r));
  if (!records.empty()) SetCookies(url, records);
}

std::string Request::Sent() {
  std::lock_guard lock(mu_);
  return Join(sent_, "; ");
}

std::vector<std::string> Request::Kept() {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace vl::apicookies
