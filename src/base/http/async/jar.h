// A small in-memory cookie jar for one caller (a virtual user), without a public-suffix list:
// Set-Cookie lines are kept by name, domain and path with their expiry, and handed back for the
// URLs they match. It stands alone so that a fuller jar of the tree can take its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/async/url.h"
#include "base/timefmt.h"

namespace vl::http::async {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, without a leading dot
  std::string path;
  bool hostOnly = true;
  bool secure = false;
  bool persistent = false;
  Time expires{};
  uint64_t seq = 0;  // creation order, for the order of the Cookie header
};

class CookieJar {
 public:
  // Takes one Set-Cookie header received from `from`; a malformed or foreign one is ignored.
  void SetCookie(const URL& from, std::string_view line, Time now);
  // The cookies to send to u, longest path first, then oldest first.
  std::vector<Cookie> Cookies(const URL& u, Time now) const;
  // The Cookie header for u; empty when there is none.
  std::string Header(const URL& u, Time now) const;
  void Clear() { cookies_.clear(); }
  size_t size() const { return cookies_.size(); }

 private:
  std::vector<Cookie> cookies_;
  uint64_t seq_ = 0;
};

}  // namespace vl::http::async
