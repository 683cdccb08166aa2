#include "loadgen/rand.h"

#include "base/random.h"

namespace vl::loadgen {

uint64_t UniformBelow(std::mt19937_64& gen, uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

uint64_t Rand::Uint64n(uint64_t n) {
  std::lock_guard lock(mu_);
  return UniformBelow(gen_, n);
}

int64_t Rand::Int64Range(int64_t lo, int64_t hi) {
  // The span is computed in unsigned arithmetic so that the extremes do not overflow.
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  std::lock_guard lock(mu_);
  uint64_t off = std::uniform_int_distribution<uint64_t>(0, span)(gen_);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + off);
}

Rand& ProcessRand() {
  static Rand r([] {
    std::string b = RandomBytes(8);
    uint64_t s = 0;
    for (unsigned char c : b) s = s << 8 | c;
    return s;
  }());
  return r;
}

}  // namespace vl::loadgen
