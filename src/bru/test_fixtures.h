// Test support: the fixtures under testdata/ beside this file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vl::bru::testing {

// A non-empty VL_SOURCE_DIR decides where testdata is looked for; otherwise the path comes from
// __FILE__.
inline std::string Fixture(std::string_view name) {
  std::string dir;
  if (const char* src = std::getenv("VL_SOURCE_DIR"); src != nullptr && *src != '\0') {
    dir = std::string(src) + "/src/bru/testdata";
  } else {
    std::string here = __FILE__;
    dir = here.substr(0, here.rfind('/')) + "/testdata";
  }
  // Binary mode keeps CR LF line ends as stored, which tests that compare bytes rely on.
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + std::string(name));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vl::bru::testing
