// Digests and encodings used across the panel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Raw SHA-256 digest (32 bytes).
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// Sha256Hex written into `out` (64 lower-case hex digits, no terminator): for a lookup on every
// request that allocates nothing.
void Sha256HexInto(std::string_view data, char (&out)[64]);
// Raw HMAC-SHA256 (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
// Constant-time equality of two byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);  // without padding
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace vl
