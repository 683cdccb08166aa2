/*
 * Checks the accepted spellings of the master key, the exact error texts, the sealed layout and
 * the form of tokens and their ids. The key tests start from one fixed 32-byte key and write it in
 * several forms, so a decoding error shows up as different bytes. Error messages are compared in
 * full, so rewording one breaks a test.
 */
#include "controlplane/cipher.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/testing/scoped_env.h"

namespace vl::controlplane {
namespace {

const std::string kKey = std::string("0123456789abcdef0123456789ABCDEF");

TEST(MasterKey, Decodings) {
  std::string b64 = Base64Encode(kKey);  // 44 characters with one "="
  ASSERT_EQ(b64.size(), 44u);
  std::string hex = HexEncode(kKey);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {b64, true},
      {b64.substr(0, 43), true},  // without padding
      {hex, true},
      {HexEncode(kKey.substr(0, 31)) + "0", false},       // 63 digits
      {HexEncode(kKey.substr(0, 31)), false},             // 62 digits
      {Base64Encode(kKey.substr(0, 24)), false},          // 24 bytes
      {b64 + " ", false},                                 // trailing blank
      {Base64URLEncode(std::string(32, '\xfb')), false},  // URL-safe alphabet
  };
  // Accepted forms must give back the very same bytes, not merely 32 of them.
  for (const auto& c : cases) {
    auto k = decodeKey(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    if (k) {
      EXPECT_EQ(*k, kKey) << c.text;
    }
  }
  // A ciphertext sealed under one form opens under the others.
  auto a = NewCipher(*decodeKey(b64));
  auto b = NewCipher(*decodeKey(hex));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*(*b)->Open(*(*a)->Seal("same key")), "same key");
}

TEST(MasterKey, EnvErrorsWordForWord) {
  {
    vl::testing::ScopedEnv unset("VL_MASTER_KEY", nullptr);
    auto c = NewCipherFromEnv();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "VL_MASTER_KEY is not set (generate one with: openssl rand -base64 32)");
  }
  {
    // Eight base64 characters with one pad hold five bytes, so the text decodes and the length is
    // what gets it refused.
    vl::testing::ScopedEnv bad("VL_MASTER_KEY", "c2hvcnQ=");
    auto c = NewCipherFromEnv();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "VL_MASTER_KEY: must decode (base64 or hex) to exactly 32 bytes");
  }
  // Raw bytes skip decodeKey, so this reaches NewCipher's own length check.
  auto short_key = NewCipher("abc");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "key must be 32 bytes, got 3");
}

TEST(MasterKey, SealAndOpen) {
  auto c = *NewCipher(kKey);
  auto other = *NewCipher(std::string(32, 'x'));
  auto s1 = c->Seal("secret");
  auto s2 = c->Seal("secret");
  ASSERT_TRUE(s1 && s2);
  // Six bytes of text plus a 12-byte nonce and a 16-byte tag make 34.
  EXPECT_EQ(s1->size(), 6u + 28u);
  // The nonce is fresh for each call, so equal texts do not give equal sealed values.
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(*c->Open(*s1), "secret");
  auto empty = c->Seal("");
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_EQ(*c->Open(*empty), "");
  // Eleven bytes are one short of a nonce, which has its own message.
  auto short_value = c->Open(std::string(11, 'a'));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().message(), "ciphertext too short");
  EXPECT_FALSE(other->Open(*s1));
  std::string changed = *s1;
  // Byte 14 lies after the 12-byte nonce, so it is the third byte of the ciphertext; one flipped
  // bit there must fail the tag check.
  changed[14] ^= 1;
  EXPECT_FALSE(c->Open(changed));
}

TEST(Tokens, FormAndIds) {
  auto t = NewToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(
      t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(*t, *NewToken());
  std::string id = Sha256Hex(*t);
  EXPECT_EQ(*decodeTokenID(id), Sha256(*t));
  // Upper-case digits name the same digest.
  for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(decodeTokenID(id));
  // One digit too few, one too many, and the right length with a letter that is not hex.
  for (const std::string& bad : {id.substr(0, 63), id + "0", std::string(64, 'g')}) {
    auto r = decodeTokenID(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "malformed token id");
  }
}

}  // namespace
}  // namespace vl::controlplane
