// Test support: a browser for HTTP flows across several loopback servers, keeping the cookies
// each one sets (per host and port, since they share 127.0.0.1) and following no redirect by
// itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/http/client.h"

namespace vl::api::core::testing {

// Holds one cookie jar for each host and port. Go sends and updates the jar of its URL, and Next
// gives the address for a test to pass to Go when it wants to follow a redirect.
class Browser {
 public:
  http::ClientResponse Go(std::string method, std::string url, std::string body = "",
                          std::string origin = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    // Copied, not moved, because the jar lookup and the failure message still read url.
    req.url = url;
    req.max_redirects = 0;
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!origin.empty()) req.header.Set("Origin", origin);
    auto& jar = jars_[PortOf(url)];
    std::string cookie;
    for (const auto& [k, v] : jar) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().message();
    // EXPECT_TRUE does not return, so a failed request leaves here with an empty response.
    if (!resp) return {};
    for (const auto& line : resp->header.Values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      // An empty value or Max-Age=0 is how a server deletes a cookie.
      if (value.empty() || line.find("Max-Age=0") != std::string::npos) {
        jar.erase(name);
      } else {
        jar[name] = value;
      }
    }
    return *resp;
  }
  static std::string Next(const std::string& from, const http::ClientResponse& resp) {
    std::string loc = resp.header.Get("Location");
    if (loc.starts_with("/")) {
      size_t slash = from.find('/', from.find("//") + 2);
      return from.substr(0, slash) + loc;
    }
    return loc;
  }
  std::map<std::string, std::string>& Jar(const std::string& url) { return jars_[PortOf(url)]; }

 private:
  static std::string PortOf(const std::string& url) {
    size_t start = url.find("//") + 2;
    size_t end = url.find('/', start);
    return url.substr(start, end - start);
  }
  std::map<std::string, std::map<std::string, std::string>> jars_;
};

}  // namespace vl::api::core::testing
