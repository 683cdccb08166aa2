// HTTP header maps, query values, URL escaping and cookies.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vl::http {

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);
// The same, written over `out` (whose room is reused).
void CanonicalHeaderKeyInto(std::string_view key, std::string& out);

// A header map: keys compared without regard to case (kept canonical), several values per
// key, order of first appearance kept.
//
// Clear keeps the room of the entries it removes: a map that is cleared and filled again for
// every request (the server's request and reply headers) takes no memory from the allocator
// once it has held as many headers as the requests bring.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  HeaderMap() = default;
  // Copies hold the entries only, not the kept room.
  HeaderMap(const HeaderMap& o)
      : entries_(o.entries_.begin(), o.entries_.begin() + o.n_), n_(o.n_) {}
  HeaderMap& operator=(const HeaderMap& o) {
    if (this != &o) {
      entries_.assign(o.entries_.begin(), o.entries_.begin() + o.n_);
      n_ = o.n_;
    }
    return *this;
  }
  HeaderMap(HeaderMap&& o) noexcept : entries_(std::move(o.entries_)), n_(o.n_) {
    o.entries_.clear();
    o.n_ = 0;
  }
  HeaderMap& operator=(HeaderMap&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      n_ = o.n_;
      o.entries_.clear();
      o.n_ = 0;
    }
    return *this;
  }

  // First value, or "" when absent.
  std::string Get(std::string_view key) const;
  // First value as a view into the map, valid until the map changes; "" when absent.
  std::string_view GetView(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  // Values as a view into the map, valid until the map changes; empty when absent.
  std::span<const std::string> ValuesView(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Removes every entry, keeping their room for the entries added next.
  void Clear();
  bool empty() const { return n_ == 0; }

  // (canonical key, values) in order.
  std::span<const Entry> entries() const { return {entries_.data(), n_}; }

 private:
  std::vector<Entry>::iterator Find(std::string_view key);
  std::vector<Entry>::const_iterator Find(std::string_view key) const;
  void AddEntry(std::string_view key, std::string_view value);
  // The first n_ entries are the map's; those after them were removed and keep their room.
  std::vector<Entry> entries_;
  size_t n_ = 0;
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
// The value ParseCookies gives the first cookie named `name`, as a view into `header`, without
// parsing the others into strings.
std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name);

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
