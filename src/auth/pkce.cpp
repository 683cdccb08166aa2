/*
 * Makes the random values that start a sign-in and reads the claims out of the ID token that ends
 * it; the functions share no state, and a malformed token comes back as a failed Result.
 */
#include "auth/pkce.h"

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::auth {

Result<PKCE> NewPKCE() {
  PKCE p;
  p.Verifier = Base64URLEncode(RandomBytes(32));
  // The hash is taken over the encoded text, as PKCE's S256 method does, not over the 32 raw
  // bytes.
  p.Challenge = Base64URLEncode(Sha256(p.Verifier));
  return p;
}

Result<std::string> RandomState() { return Base64URLEncode(RandomBytes(24)); }

Result<json::Object> parseIDTokenClaims(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return Fail("malformed id_token");
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail("malformed id_token");
  }
  // For "e30.abc.sig" the dots are at 3 and 7, giving 3 characters from position 4.
  std::string_view payload = token.substr(first + 1, second - first - 1);
  // Unpadded base64url only: a padded part is refused.
  if (payload.find('=') != std::string_view::npos) {
    return Fail("decoding id_token payload: illegal base64 data");
  }
  auto raw = Base64URLDecode(payload);
  if (!raw) return Fail("decoding id_token payload: illegal base64 data");
  auto v = json::Parse(*raw);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("id_token payload is not a JSON object");
  return v->as_object();
}

}  // namespace vl::auth
