// What the fuzz targets share: a property check that stops the run with the failing values.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A broken property is a finding like a crash: print it and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                               \
  do {                                                      \
    if (!(cond)) {                                          \
      std::fprintf(stderr, "property failed: %s\n", #cond); \
      vl::fuzz::Explain(__VA_ARGS__);                       \
      std::abort();                                         \
    }                                                       \
  } while (0)

namespace vl::fuzz {

inline void Explain() {}
template <class... Rest>
void Explain(std::string_view what, std::string_view value, Rest... rest) {
  std::fprintf(stderr, "  %.*s: \"", static_cast<int>(what.size()), what.data());
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
      std::fputc(c, stderr);
    else
      std::fprintf(stderr, "\\x%02x", c);
  }
  std::fprintf(stderr, "\"\n");
  Explain(rest...);
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace vl::fuzz
