// Picture uploads as the logo and profile picture route tests send them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace vl::modules::settings::testing {

// A PNG signature padded to `size` bytes: content sniffing takes it for a PNG.
inline std::string pngOfSize(size_t size) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out.resize(size, 'x');
  return out;
}

// The upload body of `bytes` with the extension `ext` (with its dot).
inline std::string uploadBody(std::string_view bytes, std::string_view ext) {
  return R"({"content":")" + Base64Encode(bytes) + R"(","ext":")" + std::string(ext) + R"("})";
}

}  // namespace vl::modules::settings::testing
