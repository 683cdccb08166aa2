/*
 * Checks the sizes and freshness of the random values and which token shapes the claims reader
 * refuses.
 */
#include "auth/pkce.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace vl::auth {
namespace {

TEST(PKCE, S256PairAndStateHaveTheirSizes) {
  auto p = NewPKCE();
  ASSERT_TRUE(p);
  // 32 bytes are 256 bits, at 6 bits a character 43 characters once rounded up.
  EXPECT_EQ(p->Verifier.size(), 43u);
  EXPECT_EQ(p->Challenge, Base64URLEncode(Sha256(p->Verifier)));
  EXPECT_NE(NewPKCE()->Verifier, p->Verifier);
  auto s = RandomState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  EXPECT_NE(*RandomState(), *s);
}

TEST(IDTokenClaims, DecodesOnlyAnUnpaddedMiddlePart) {
  // 28 bytes is no multiple of three, so this body would carry padding in plain base64.
  std::string body = Base64URLEncode(R"({"sub":"u1","aud":["panel"]})");
  auto claims = parseIDTokenClaims("e30." + body + ".sig");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->at("sub").as_string(), "u1");

  EXPECT_EQ(parseIDTokenClaims("a.b").error().message(), "malformed id_token");
  EXPECT_EQ(parseIDTokenClaims("a.b.c.d").error().message(), "malformed id_token");
  // {"a":1} is 7 bytes: its base64 has padding.
  EXPECT_FALSE(parseIDTokenClaims("e30." + Base64URLEncode(R"({"a":1})") + "==.sig"));
  // An array is valid JSON, so this gets as far as the object check.
  EXPECT_FALSE(parseIDTokenClaims("e30." + Base64URLEncode("[1]") + ".sig"));
}

}  // namespace
}  // namespace vl::auth
