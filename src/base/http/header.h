// HTTP header maps, query values, URL escaping and cookies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vl::http {

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// A header map: keys compared without regard to case (kept canonical), several values per
// key, order of first appearance kept.
class HeaderMap {
 public:
  // First value, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool empty() const { return entries_.empty(); }

  // (canonical key, values) in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>>::iterator Find(
      std::string_view key);
  std::vector<std::pair<std::string, std::vector<std::string>>>::const_iterator Find(
      std::string_view key) const;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Query or form values: several values per key, keys compared exactly.
class Values {
 public:
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=2", keys sorted.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=x%20y"; malformed escapes are skipped (the rest still parses) and the first
// error is reported through `err` when given.
Values ParseQuery(std::string_view query, std::string* err = nullptr);
// Percent-decoding; `plus_is_space` for query text.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Cookies of a request's Cookie header, in order.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header);

struct Cookie {
  std::string name, value, path, domain;
  int max_age = 0;      // >0 Max-Age; <0 deletes (Max-Age=0)
  std::string expires;  // preformatted HTTP date, optional
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
  // The Set-Cookie header value.
  std::string String() const;
};

// Reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);

}  // namespace vl::http
