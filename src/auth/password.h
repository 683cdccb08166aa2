// Password hashing (bcrypt, "$2a$" at cost 10) and generated passwords.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; longer passwords are refused rather than cut.
inline constexpr size_t kBcryptMaxPassword = 72;

// A "$2a$10$..." hash of the password. Fails for passwords over 72 bytes and for passwords
// holding a NUL byte (the hash would silently stop there).
Result<std::string> HashPassword(std::string_view password);
// Whether the password matches the hash; an empty or malformed hash never matches.
bool CheckPassword(std::string_view hash, std::string_view password);

// 24 characters from a secure random source, drawn uniformly from letters and digits without
// the look-alikes l, o, I, O, 0 and 1.
Result<std::string> GeneratePassword();

}  // namespace vl::auth
