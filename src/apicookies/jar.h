// A cookie jar of the API client: the cookies one caller's sends to one target keep, with the
// browser's domain, path, secure and expiry rules, at most 1000 cookies (least recently used
// evicted) and the page's edits. A Request is the view of a jar for one send: it records which
// cookies the first request carried and which names the answers stored.
//
// A Jar is safe for concurrent use; every operation holds its lock for its whole run. Requests
// keep a pointer to their jar, which must outlive them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "apicookies/url.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::apicookies {

inline constexpr size_t kMaxCookies = 1000;
inline constexpr size_t kMaxNameValue = 4096;

// A cookie as an answer's Set-Cookie gives it.
struct Record {
  std::string name, value, domain, path;
  Time expires{};       // zero: none given
  int64_t max_age = 0;  // <0 deletes now, 0 none given
  bool secure = false, http_only = false;
};

// One Set-Cookie header value read by the usual rules; nullopt when it does not parse.
std::optional<Record> ParseSetCookie(std::string_view line);

// A cookie as listed to the page.
struct Cookie {
  std::string Domain;
  bool HostOnly = false;
  std::string Path, Name, Value;
  std::string Expires;  // RFC 3339 in UTC; empty for a session cookie
  bool Secure = false, HTTPOnly = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("domain", &Cookie::Domain),
                           json::Field("hostOnly", &Cookie::HostOnly, json::kOmitEmpty),
                           json::Field("path", &Cookie::Path), json::Field("name", &Cookie::Name),
                           json::Field("value", &Cookie::Value),
                           json::Field("expires", &Cookie::Expires, json::kOmitEmpty),
                           json::Field("secure", &Cookie::Secure, json::kOmitEmpty),
                           json::Field("httpOnly", &Cookie::HTTPOnly, json::kOmitEmpty));
  }
};

// One edit from the page.
struct Change {
  std::string Op;  // "set", "delete" or "clear"
  std::string URL, Name, Value, Domain, Path, Expires;
  std::optional<int64_t> MaxAge;  // absent is not 0
  bool Secure = false, HTTPOnly = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("op", &Change::Op),
                           json::Field("url", &Change::URL, json::kOmitEmpty),
                           json::Field("name", &Change::Name, json::kOmitEmpty),
                           json::Field("value", &Change::Value, json::kOmitEmpty),
                           json::Field("domain", &Change::Domain, json::kOmitEmpty),
                           json::Field("path", &Change::Path, json::kOmitEmpty),
                           json::Field("expires", &Change::Expires, json::kOmitEmpty),
                           json::Field("maxAge", &Change::MaxAge, json::kOmitEmpty),
                           json::Field("secure", &Change::Secure, json::kOmitEmpty),
                           json::Field("httpOnly", &Change::HTTPOnly, json::kOmitEmpty));
  }
};

class Request;

class Jar {
 public:
  // An empty jar on the system clock, or on `now` when given.
  explicit Jar(std::function<Time()> now = nullptr);
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;

  // Stores cookies received from `url`.
  void SetCookies(const URL& url, const std::vector<Record>& records);
  // The cookies to send to `url`, longest path first, then oldest first.
  std::vector<std::pair<std::string, std::string>> Cookies(const URL& url);
  // Every cookie (expired ones removed first) by domain, path and name.
  std::vector<Cookie> All();
  size_t Len();
  bool Delete(const std::string& domain, const std::string& path, const std::string& name);
  void Clear();
  // Removes the cookies of that name (every name when empty) that the URL's host and path
  // match; returns how many.
  int DeleteMatching(const URL& url, const std::string& name);
  // Applies page edits in order; an edit that does not fit is ignored.
  void Apply(const std::vector<Change>& changes);
  // The view for one send whose own headers are `cookie_headers` (its Cookie header values).
  Request For(const std::vector<std::string>& cookie_headers);

 private:
  friend class Request;
  struct Key {
    std::string domain, path, name;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::string name, value, domain, path;
    bool hostOnly = false, secure = false, httpOnly = false;
    Time expires{};
    uint64_t created = 0;
    Time used{};
    bool expired(Time now) const { return !IsZero(expires) && expires <= now; }
  };
  std::vector<std::string> set(const URL& url, const std::vector<Record>& records);
  std::vector<std::pair<std::string, std::string>> cookies(const URL& url,
                                                           const std::set<std::string>& excluded);
  void trimLocked(Time now);

  std::mutex mu_;
  std::map<Key, Entry> entries_;
  uint64_t seq_ = 0;
  std::function<Time()> now_;
};

// The view of a jar for one send; the HTTP client calls Cookies before each request and
// SetCookies after each answer, redirect hops included. Safe for concurrent use.
class Request {
 public:
  Request(Jar* jar, std::set<std::string> own) : jar_(jar), own_(std::move(own)) {}
  Request(const Request&) = delete;
  Request(Request&& o) noexcept : jar_(o.jar_), own_(std::move(o.own_)) {}

  std::vector<std::pair<std::string, std::string>> Cookies(const URL& url);
  void SetCookies(const URL& url, const std::vector<Record>& records);
  // Each line is one Set-Cookie header value; lines that do not parse are skipped.
  void SetCookieLines(const URL& url, const std::vector<std::string>& lines);
  // The cookies the first request carried, as one Cookie header value.
  std::string Sent();
  // Names the answers stored or removed, each once, in first-seen order.
  std::vector<std::string> Kept();

 private:
  Jar* jar_;
  std::set<std::string> own_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  bool done_ = false;
  std::vector<std::string> kept_;
};

}  // namespace vl::apicookies
