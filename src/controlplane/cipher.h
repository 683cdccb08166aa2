// The master-key cipher that seals what the control plane must read back but not keep in the
// clear, and the random bearer tokens of the control plane.
//
// A sealed value is a fresh 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag; no
// additional data is bound in. A Cipher holds no mutable state: Seal and Open may run on many
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::controlplane {

class Cipher {
 public:
  Result<std::string> Seal(std::string_view plain) const;
  Result<std::string> Open(std::string_view sealed) const;

 private:
  friend Result<std::shared_ptr<Cipher>> NewCipher(std::string_view key);
  std::string key_;
};

// From VL_MASTER_KEY (base64 with or without padding, or hex; used unchanged).
Result<std::shared_ptr<Cipher>> NewCipherFromEnv();
Result<std::shared_ptr<Cipher>> NewCipher(std::string_view key);
Result<std::string> decodeKey(std::string_view text);

// 32 random bytes as unpadded URL-safe base64 (43 characters).
Result<std::string> NewToken();
// The 32-byte digest that a 64-digit hex token id names.
Result<std::string> decodeTokenID(std::string_view text);

}  // namespace vl::controlplane
