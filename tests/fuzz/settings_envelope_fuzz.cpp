// The credentials envelope of a settings import: any envelope opens or gives a sentence, costs
// past the bounds are refused before any work, and whatever decrypts is read as a table or
// refused as unreadable. The first byte picks the input's part: even, the envelope's JSON
// (derivations dearer than a few KiB and passes are left out to keep the run fast); odd, the
// decrypted text, sealed here under cheap settings so that the reading after the decryption is
// reached.
#include <cstdint>
#include <string>

#include "base/hash.h"
#include "base/strings.h"
#include "creds/portable.h"
#include "fuzz_check.h"

using namespace vl;
using namespace vl::creds;

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  Envelope env;
  if ((data[0] & 1) == 0) {
    if (!json::Unmarshal(rest, env)) return 0;
    bool in_bounds = env.Time >= 1 && env.Time <= kArgonMaxTime && env.Threads >= 1 &&
                     env.Threads <= kArgonMaxThreads && env.Memory >= 8u * env.Threads &&
                     env.Memory <= kArgonMaxMemoryKiB;
    if (in_bounds && (env.Time > 2 || env.Memory > 256 || env.Threads > 2)) return 0;
  } else {
    const std::string salt = "0123456789abcdef";
    const std::string nonce = "nonce-twelve";
    auto key = deriveKey(kPassphrase, salt, 1, 8, 1);
    FUZZ_CHECK(key.has_value(), "error", key ? "" : key.error().message());
    auto sealed = gcmSeal(*key, nonce, rest);
    FUZZ_CHECK(sealed.has_value(), "plain", rest);
    env.Time = 1;
    env.Memory = 8;
    env.Threads = 1;
    env.Salt = Base64Encode(salt);
    env.Nonce = Base64Encode(nonce);
    env.Ciphertext = Base64Encode(*sealed);
  }
  auto table = env.Open(kPassphrase);
  if (data[0] & 1) {
    FUZZ_CHECK(table.has_value() ||
                   table.error().message() == "the credentials in this file are not readable",
               "plain", rest, "error", table ? "" : table.error().message());
  } else if (!table) {
    FUZZ_CHECK(!table.error().message().empty(), "envelope", rest);
  }
  return 0;
}
