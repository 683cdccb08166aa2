/*
 * Seals a small credential table under a passphrase and opens it again, checking the envelope's
 * settings, its JSON form and the exact text of the failures. The refusal tests share one method:
 * seal a good envelope, spoil a copy in one respect, then see which message Open gives. The last
 * test forges an envelope with deriveKey and gcmSeal to reach a check that comes after decryption.
 */
#include "creds/portable.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/random.h"

namespace vl::creds {
namespace {

const PlainTable kTable = {{"prod", Plain{"deploy", "pw1"}}, {"git", Plain{"", "token"}}};
// Exactly 12 characters, the shortest passphrase that SealPortable accepts, so the tests that use
// it also run at the limit.
constexpr std::string_view kPass = "twelve-bytes";

TEST(Portable, SealAndOpen) {
  auto env = SealPortable(kTable, kPass);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Kdf, "argon2id");
  EXPECT_EQ(env->Time, 3u);
  EXPECT_EQ(env->Memory, 65536u);
  EXPECT_EQ(env->Threads, 4);
  EXPECT_EQ(Base64Decode(env->Salt)->size(), 16u);
  EXPECT_EQ(Base64Decode(env->Nonce)->size(), 12u);
  EXPECT_EQ(env->Count, 2);
  // The compared prefix stops at the opening quote of the salt. Up to there it fixes both the
  // field order and that the costs are written as plain numbers.
  EXPECT_TRUE(json::Marshal(*env).starts_with(
      R"({"kdf":"argon2id","time":3,"memory":65536,"threads":4,"salt":")"));

  // Through its JSON form, as a settings bundle carries it.
  auto back = json::Unmarshal<Envelope>(json::Marshal(*env));
  ASSERT_TRUE(back);
  auto opened = back->Open(kPass);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, kTable);

  // At 18 characters this passphrase is long enough, so the refusal can only come from the key not
  // matching.
  auto wrong = env->Open("another-passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "wrong passphrase for the credentials in this file");
}

TEST(Portable, PassphraseLength) {
  // 11 characters, one below the limit; the next check passes with 12 and also shows that an empty
  // table can be sealed.
  EXPECT_EQ(SealPortable(kTable, "elevenbytes").error().message(),
            "the passphrase must be at least 12 characters");
  EXPECT_TRUE(SealPortable({}, "exactly12byt"));
}

TEST(Portable, RefusesDamagedEnvelopes) {
  auto good = SealPortable(kTable, kPass);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string passphrase;
    std::string want;
  };
  const std::string pass(kPass);
  // Each change must get past the checks before the one it aims at. "short" is valid base64 but
  // decodes to 5 bytes instead of 12, so it reaches the size check. The 40 random bytes decode too
  // and fail only when GCM verifies the tag, which gives the same message as a wrong passphrase.
  const Case cases[] = {
      {"kdf", [](Envelope& e) { e.Kdf = "scrypt"; }, pass,
       R"(unsupported key derivation "scrypt" in this file)"},
      {"no passphrase", [](Envelope&) {}, "",
       "this file's credentials need the passphrase they were exported with"},
      {"salt", [](Envelope& e) { e.Salt = "%%%"; }, pass, "credential salt is not valid base64"},
      {"nonce", [](Envelope& e) { e.Nonce = "***"; }, pass, "credential nonce is not valid base64"},
      {"ciphertext", [](Envelope& e) { e.Ciphertext = "!"; }, pass,
       "credential ciphertext is not valid base64"},
      {"nonce size", [](Envelope& e) { e.Nonce = Base64Encode("short"); }, pass,
       "credential nonce is the wrong size"},
      {"tampered", [](Envelope& e) { e.Ciphertext = Base64Encode(RandomBytes(40)); }, pass,
       "wrong passphrase for the credentials in this file"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's damage does not carry over into the next.
    Envelope e = *good;
    c.change(e);
    auto r = e.Open(c.passphrase);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(OpenEnvelope(nullptr, kPass).error().message(),
            "no encrypted credentials in this file");
}

TEST(Portable, CostValuesFromTheFileAreBounded) {
  auto good = SealPortable(kTable, kPass);
  ASSERT_TRUE(good);
  struct Case {
    uint32_t time, memory;
    uint8_t threads;
  };
  const Case cases[] = {
      {0, 65536, 4},        // no pass
      {3, 65536, 0},        // no lane
      {3, 4u << 20, 4},     // 4 GiB of memory
      {3, 0xFFFFFFFFu, 4},  // the largest figure the field holds
      {1000000, 65536, 4},  // hours of work
      {3, 16, 4},           // below argon2's 8 KiB per lane
      {3, 65536, 200},      // more lanes than any machine needs
  };
  for (const auto& c : cases) {
    Envelope e = *good;
    e.Time = c.time;
    e.Memory = c.memory;
    e.Threads = c.threads;
    auto r = e.Open(kPass);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "the key derivation settings of this file are out of range"))
        << r.error().message();
  }
  // A threads figure beyond its 8 bits does not decode at all.
  EXPECT_FALSE(json::Unmarshal<Envelope>(R"({"kdf":"argon2id","threads":300})"));
}

TEST(Portable, OpenedTextMustBeATable) {
  auto good = SealPortable(kTable, kPass);
  ASSERT_TRUE(good);
  std::string salt = *Base64Decode(good->Salt);
  // The key is derived from the envelope's own salt and costs, so Open arrives at the same one.
  // The forged ciphertext then passes authentication, and the refusal has to come from the
  // decrypted JSON being an array rather than a table.
  auto key = deriveKey(kPass, salt, good->Time, good->Memory, good->Threads);
  ASSERT_TRUE(key);
  std::string nonce = RandomBytes(12);
  Envelope e = *good;
  e.Nonce = Base64Encode(nonce);
  e.Ciphertext = Base64Encode(*gcmSeal(*key, nonce, R"(["not", "a", "table"])"));
  EXPECT_EQ(e.Open(kPass).error().message(), "the credentials in this file are not readable");
}

}  // namespace
}  // namespace vl::creds
