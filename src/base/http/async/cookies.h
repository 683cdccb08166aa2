// Where the client keeps a caller's cookies between hops and requests. The client only hands
// over what it sends and receives; the rules of which cookie goes where belong to the jar behind
// this interface (the load engine gives each virtual user the API client's jar).
#pragma once

#include <string>
#include <vector>

#include "base/http/async/url.h"

namespace vl::http::async {

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // The Cookie header value to send to url; empty when there is none.
  virtual std::string Header(const URL& url) = 0;
  // The Set-Cookie header values of one answer from url.
  virtual void Store(const URL& url, const std::vector<std::string>& lines) = 0;
};

}  // namespace vl::http::async
