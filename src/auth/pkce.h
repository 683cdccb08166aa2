// Pieces shared by every authorisation-code sign-in of the panel: the S256 PKCE pair, the
// random state and the payload of a compact ID token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::auth {

struct PKCE {
  std::string Verifier;   // 32 random bytes, unpadded base64url (43 characters)
  std::string Challenge;  // unpadded base64url of SHA-256 of the verifier (43 characters)
};

Result<PKCE> NewPKCE();
// 24 random bytes, unpadded base64url (32 characters).
Result<std::string> RandomState();
// The claims of a compact JWT's payload. The signature is not checked here.
Result<json::Object> parseIDTokenClaims(std::string_view token);

}  // namespace vl::auth
