// The pseudo-random source of the load engine's draws (think times, data rows, scenarios,
// random built-in functions), safe for concurrent use. Seeded explicitly so that tests repeat.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace vl::loadgen {

class Rand {
 public:
  explicit Rand(uint64_t seed) : gen_(seed) {}
  Rand(const Rand&) = delete;
  Rand& operator=(const Rand&) = delete;

  // Uniform in [0, n); n must be above 0.
  uint64_t Uint64n(uint64_t n);
  // Uniform in [lo, hi], both included, over the whole 64-bit range; lo <= hi.
  int64_t Int64Range(int64_t lo, int64_t hi);

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The process's generator, seeded once from the secure source.
Rand& ProcessRand();

// Uniform in [0, n) from a generator that its owner guards; n must be above 0.
uint64_t UniformBelow(std::mt19937_64& gen, uint64_t n);

}  // namespace vl::loadgen
