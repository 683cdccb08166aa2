// The parts of an absolute URL that cookie rules and the request runner read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::apicookies {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets; may be empty
  std::string port;    // empty when not given
  std::string path;    // as written (escaped), may be empty
  std::string query;   // without "?"
  std::string user, password;
  // The whole URL as the parser writes it back.
  std::string text;
};

// Parses an absolute URL of any scheme; the error is the parser's reason. "http://" parses with
// an empty host.
Result<URL> ParseURL(std::string_view text);
// `ref` (absolute, or relative such as a Location header) resolved against `base`.
std::optional<URL> ResolveURL(const URL& base, std::string_view ref);

}  // namespace vl::apicookies
