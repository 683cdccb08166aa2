// Passkey authenticator data, the bytes a browser sends before anyone has signed in: any bytes
// split or fail cleanly, and the CBOR inside (the public key, the extensions) costs no more than
// the bytes received, whatever counts its headers declare. What splits keeps its parts within
// the input, and a public key found in it reads as a key or fails cleanly.
#include <cstdint>
#include <string>

#include "auth/webauthn.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::auth::webauthn;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool want : {false, true}) {
    auto a = ParseAuthData(bytes, want);
    if (!a) continue;
    FUZZ_CHECK(a->rp_id_hash.size() == 32, "bytes", bytes);
    FUZZ_CHECK(a->credential_id.size() + a->public_key.size() + 37 <= size, "bytes", bytes);
    if (!a->public_key.empty()) {
      (void)COSEAlgorithm(a->public_key);
      (void)VerifyCOSESignature(a->public_key, bytes, bytes.substr(0, 64));
    }
  }
  // The same bytes as a COSE key alone.
  (void)COSEAlgorithm(bytes);
  return 0;
}
