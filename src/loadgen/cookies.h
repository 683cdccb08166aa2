// A virtual user's cookies: the API client's jar (domain, path, secure and expiry rules, at
// most 1000 cookies) behind the async client's store interface, on the run's clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apicookies/jar.h"
#include "base/clock.h"
#include "base/http/async/cookies.h"

namespace vl::loadgen {

class UserJar final : public http::async::CookieStore {
 public:
  explicit UserJar(const Clock* clock);

  std::string Header(const http::async::URL& url) override;
  void Store(const http::async::URL& url, const std::vector<std::string>& lines) override;
  // The value of the cookie of that name the jar would send to url, if any.
  std::optional<std::string> Value(const http::async::URL& url, std::string_view name);
  void Clear() {
    jar_.Clear();
    stored_ = false;
  }

 private:
  apicookies::Jar jar_;
  // Whether anything was ever stored since the last Clear: a jar that never took a cookie
  // answers every request without a look-up.
  bool stored_ = false;
};

// The jar's view of an engine URL.
apicookies::URL CookieURL(const http::async::URL& url);

}  // namespace vl::loadgen
