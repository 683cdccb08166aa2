// Absolute http(s) URLs taken apart and relative references resolved, through libcurl's URL
// API so that every part of the engine reads URLs in the same normal form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::http::async {

struct URL {
  std::string scheme;     // "http" or "https", lower case
  std::string host;       // without brackets for IPv6
  int port = 0;           // the scheme's default when not written
  std::string target;     // path and query as sent, at least "/"
  std::string text;       // the whole URL in normal form
  std::string authority;  // host and port as written ("h", "h:8080", "[::1]:80")
  std::string path;       // the path alone, at least "/"

  bool tls() const { return scheme == "https"; }
  // "host:port", with brackets for IPv6.
  std::string hostPort() const;
  // The Host header's value: the port only when it is not the scheme's default.
  std::string hostHeader() const;
};

// An absolute http or https URL; other schemes fail with `unsupported protocol scheme "x"`.
Result<URL> ParseURL(std::string_view text);
// The reference resolved against base (a Location header, say).
Result<URL> ResolveURL(const URL& base, std::string_view ref);

}  // namespace vl::http::async
