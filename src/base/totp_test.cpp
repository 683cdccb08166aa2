/*
 * Checks codes against published values, base32 in both directions, the provisioning URI, the step
 * window and the recovery codes. The clock is passed in as a fixed Unix time through At, so
 * results do not depend on when the tests run; only the secrets and recovery codes are random.
 */
#include "base/totp.h"

#include <gtest/gtest.h>

#include <set>

namespace vl {
namespace {

// The SHA-1 key of the published TOTP test values.
const std::string kKey = "12345678901234567890";
Time At(int64_t unix) { return FromUnix(unix); }

TEST(TOTP, PublishedSHA1ValuesCutToSixDigits) {
  // The published codes have eight digits, and the remainder by 1000000 keeps the last six:
  // 94287082 becomes 287082. Calling totpCode directly also allows 20000000000 seconds, which a
  // Time cannot hold.
  struct Case {
    int64_t unix;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    EXPECT_EQ(totpCode(kKey, static_cast<uint64_t>(c.unix / 30)), c.code) << c.unix;
  }
}

TEST(TOTP, Base32BothWays) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(c.plain), c.coded);
    EXPECT_EQ(base32Decode(c.coded), std::optional<std::string>(c.plain)) << c.coded;
  }
  EXPECT_EQ(base32Encode(kKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // In order: padding, lower case, a character outside the alphabet, then 5 and 7 bits left over,
  // which no whole number of bytes gives. "MZ" leaves two bits, but they are 01 and not zero.
  for (const char* bad : {"MZXW6=", "mzxw6", "MZXW1", "M", "MZX", "MZ"}) {
    EXPECT_FALSE(base32Decode(bad)) << bad;
  }
}

TEST(TOTP, NewSecretIsThirtyTwoBase32Characters) {
  auto s = NewTOTPSecret();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  auto raw = base32Decode(*s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  // Two equal draws of 160 random bits are too unlikely to upset the test.
  EXPECT_NE(*s, *NewTOTPSecret());
}

TEST(TOTP, ProvisioningURI) {
  EXPECT_EQ(OTPAuthURI("Velmora", "ada@example.org", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Velmora:ada@example.org?algorithm=SHA1&digits=6&issuer=Velmora&"
            "period=30&secret=JBFHX9CSUMMI2IFV");
  // The slash is escaped in both places, while "+" and "@" stay as they are in the label.
  EXPECT_EQ(OTPAuthURI("Acme Ops/EU", "a+b@x.org", "AB"),
            "otpauth://totp/Acme%20Ops%2FEU:a+b@x.org?algorithm=SHA1&digits=6&issuer=Acme+Ops%2FEU&"
            "period=30&secret=AB");
}

// Steps -1, 0 and +1 around a fixed time, each once, and never one at or before the last.
TEST(TOTP, WindowAndReplayOnAFixedClock) {
  const std::string secret = base32Encode(kKey);
  // This is the last second of its step: 37037036 * 30 is 1111111080, and 29 seconds have passed.
  const int64_t t = 1111111109;  // step 37037036
  const int64_t step = t / 30;
  auto code = [&](int64_t s) { return totpCode(kKey, static_cast<uint64_t>(s)); };
  EXPECT_EQ(VerifyTOTP(secret, code(step - 1), At(t), 0), step - 1);
  EXPECT_EQ(VerifyTOTP(secret, code(step), At(t), 0), step);
  EXPECT_EQ(VerifyTOTP(secret, code(step + 1), At(t), 0), step + 1);
  EXPECT_FALSE(VerifyTOTP(secret, code(step - 2), At(t), 0));
  EXPECT_FALSE(VerifyTOTP(secret, code(step + 2), At(t), 0));
  // Once the previous step was used, it is refused; the current one still works.
  EXPECT_FALSE(VerifyTOTP(secret, code(step - 1), At(t), step - 1));
  // last_step shuts out the steps up to and including itself, not the whole window.
  EXPECT_EQ(VerifyTOTP(secret, code(step), At(t), step - 1), step);
  EXPECT_FALSE(VerifyTOTP(secret, code(step), At(t), step));
  // After the next step was used, the current one waits for time to move on.
  EXPECT_FALSE(VerifyTOTP(secret, code(step), At(t), step + 1));
  // Sixty seconds later step + 2 is the current step, and it is greater than the last one used.
  EXPECT_EQ(VerifyTOTP(secret, code(step + 2), At(t + 60), step + 1), step + 2);
}

TEST(TOTP, CodeAndSecretSpellings) {
  const std::string secret = base32Encode(kKey);
  // Second 59 lies in step 1, the lowest step that a last_step of 0 lets through.
  const int64_t t = 59;
  std::string c = totpCode(kKey, 1);
  EXPECT_TRUE(VerifyTOTP(secret, "  " + c + " ", At(t), 0));
  EXPECT_FALSE(VerifyTOTP(secret, c.substr(0, 5), At(t), 0));
  EXPECT_FALSE(VerifyTOTP(secret, c + "0", At(t), 0));
  std::string spaced;
  for (size_t i = 0; i < secret.size(); ++i) {
    spaced += static_cast<char>(std::tolower(secret[i]));
    // Gives lower-case groups of four, with a blank after the last group too.
    if (i % 4 == 3) spaced += ' ';
  }
  EXPECT_TRUE(VerifyTOTP(spaced, c, At(t), 0));
  // The "!" survives the clean-up and fails to decode, which gives no match rather than an error.
  EXPECT_FALSE(VerifyTOTP("not base32!", c, At(t), 0));
}

TEST(RecoveryCodes, ShapeAndNormalising) {
  auto codes = NewRecoveryCodes();
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 10u);
  std::set<std::string> seen;
  for (const auto& c : *codes) {
    // Five characters, the hyphen and five more.
    ASSERT_EQ(c.size(), 11u) << c;
    EXPECT_EQ(c[5], '-');
    for (size_t i = 0; i < c.size(); ++i) {
      if (i != 5) {
        EXPECT_NE(kRecoveryAlphabet.find(c[i]), std::string_view::npos) << c;
      }
    }
    seen.insert(c);
  }
  // The set drops duplicates, so ten entries mean ten different codes.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(NormalizeRecoveryCode("  ABCDE-FGH23 "), "abcdefgh23");
  EXPECT_EQ(NormalizeRecoveryCode("abc de-fgh 23"), "abcdefgh23");
}

}  // namespace
}  // namespace vl
