// Secure random numbers from the system's generator.
#pragma once

#include <cstdint>
#include <string>

namespace vl {

// n random bytes. Aborts the process if the generator fails (nothing secure can go on).
std::string RandomBytes(size_t n);
// Lower-case hex of n random bytes (2n characters).
std::string RandomHex(size_t n);
// A uniformly random number in [0, bound).
uint64_t RandomUint(uint64_t bound);

}  // namespace vl
