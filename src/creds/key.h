// The vault key: VL_CRED_KEY, else the key file, which is created when missing and never
// replaced once it exists (credentials sealed under it would be lost for good).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::creds {

// The 32-byte key, worked out afresh on every call.
Result<std::string> vaultKey(const std::string& key_path);

// Whether `name` is the temporary file through which the key file named `key_name` (no folder)
// is created: that name, ".tmp" and 12 lower-case hex digits.
bool IsKeyFileTemporary(std::string_view name, std::string_view key_name);

// Seals a password: base64 of a fresh 12-byte nonce, the ciphertext and the tag.
Result<std::string> encrypt(const std::string& key_path, std::string_view password);
// Opens a sealed password.
Result<std::string> decrypt(const std::string& key_path, std::string_view sealed);

}  // namespace vl::creds
