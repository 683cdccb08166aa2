/*
 * Hashes and checks passwords with bcrypt through the system's crypt functions, and generates
 * random passwords. HashPassword puts salt and cost into the string it returns, so CheckPassword
 * needs nothing but that string.
 */
#include "auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/hash.h"
#include "base/random.h"

namespace vl::auth {
namespace {

constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  // Bcrypt ignores input beyond 72 bytes, so longer passwords sharing that beginning would all
  // match.
  if (password.size() > kBcryptMaxPassword) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  // crypt_r takes a C string and would stop at the NUL, hashing only the part before it.
  if (password.find('\0') != std::string_view::npos) {
    return Fail("bcrypt: password must not contain a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  std::string salt_bytes = RandomBytes(16);
  if (crypt_gensalt_rn("$2a$", kBcryptCost, salt_bytes.data(), static_cast<int>(salt_bytes.size()),
                       setting, sizeof setting) == nullptr) {
    return Fail(Error::FromErrno("bcrypt: generating salt", errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  // Depending on the library, crypt_r reports failure as null or as a string starting with '*'.
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.size() > kBcryptMaxPassword || password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting: its salt and cost are reused, so the right password
  // reproduces it exactly.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

Result<std::string> GeneratePassword() {
  std::string out;
  out.reserve(24);
  for (int i = 0; i < 24; i++)
    out.push_back(kPasswordAlphabet[RandomUint(kPasswordAlphabet.size())]);
  return out;
}

}  // namespace vl::auth
