// The port of a panel that the tests start on port 0, read from its start-up line ("Velmora
// <version> starting on http://127.0.0.1:<port>"), so that no test guesses a free port that
// another test may take first.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace vl::testing {

// The announced port, or 0 while the output does not hold the start-up line yet.
inline int AnnouncedPort(std::string_view out) {
  constexpr std::string_view kMark = " starting on http";
  size_t at = out.find(kMark);
  if (at == std::string_view::npos) return 0;
  size_t end = out.find('\n', at);
  if (end == std::string_view::npos) return 0;
  std::string_view url = out.substr(at, end - at);
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return std::atoi(std::string(url.substr(colon + 1)).c_str());
}

}  // namespace vl::testing
