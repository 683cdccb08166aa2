/*
 * Draws random bytes from OpenSSL and derives hex strings and bounded integers from them.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/hash.h"

namespace vl {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system's random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

uint64_t RandomUint(uint64_t bound) {
  if (bound <= 1) return 0;
  // For bound 10 the limit ends in 610, a multiple of 10; the six values from there up are
  // redrawn, since they would favour remainders 0 to 5.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    std::string b = RandomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    if (v < limit) return v % bound;
  }
}

}  // namespace vl
