// The second factor of workspace accounts: TOTP codes (HMAC-SHA1, six digits, 30-second steps,
// the previous, current and next step accepted, never a step at or before the last accepted
// one) and ten single-use recovery codes. The store operations over these live on Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace vl {

// RFC 4648 base32, upper case, without padding.
std::string base32Encode(std::string_view data);
// Accepts the upper-case alphabet without padding; nullopt for anything else.
std::optional<std::string> base32Decode(std::string_view text);

// 20 random bytes in base32 (32 characters).
Result<std::string> NewTOTPSecret();
// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=...".
std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret);
// The six-digit code of one time step.
std::string totpCode(std::string_view key, uint64_t step);
// The accepted step, or nullopt. Steps not greater than `last_step` are skipped.
std::optional<int64_t> VerifyTOTP(std::string_view secret, std::string_view code, Time now,
                                  int64_t last_step);

inline constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// n characters of the recovery alphabet.
Result<std::string> randomString(size_t n);
// Ten codes written "xxxxx-xxxxx".
Result<std::vector<std::string>> NewRecoveryCodes();
// Trimmed, lower case, without "-" and blanks.
std::string NormalizeRecoveryCode(std::string_view code);

}  // namespace vl
