// For tests: a PNG data address read back with zbarimg (Debian's zbar-tools).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing/temp_dir.h"

namespace vl::testing {

struct DecodedQR {
  std::string text;  // what the symbol holds
  int width = 0, height = 0;
};

// The text of the QR code in "data:image/png;base64,...", or nullopt when the address is not a
// PNG or zbarimg finds no symbol.
inline std::optional<DecodedQR> DecodeQRDataURI(const std::string& uri) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  auto png = Base64Decode(uri.substr(kPrefix.size()));
  if (!png || png->size() < 24 || png->substr(1, 3) != "PNG") return std::nullopt;
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) |
           (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) |
           static_cast<unsigned char>((*png)[at + 3]);
  };
  DecodedQR out;
  out.width = static_cast<int>(be32(16));  // IHDR
  out.height = static_cast<int>(be32(20));
  TempDir tmp("vl-qr");
  if (!WriteFile(tmp.File("qr.png"), *png)) return std::nullopt;
  std::string cmd = "zbarimg --quiet --raw '" + tmp.File("qr.png") + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out.text += buf;
  if (::pclose(p) != 0 || !out.text.ends_with("\n")) return std::nullopt;
  out.text.pop_back();
  return out;
}

}  // namespace vl::testing
