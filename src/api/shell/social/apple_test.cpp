/*
 * Runs the web client secret and the phone token verifier against a local fake of Apple's
 * endpoints. Each fixture test makes its own P-256 key with the openssl command, which must be
 * installed, and hands it to the fake, so that secrets signed by Apple::clientSecret can be judged
 * from outside. Fake clocks make the expiry limits exact, and the fake's keyFetches counter shows
 * when the verifier's cache was used.
 */
#include "api/shell/social/apple.h"

#include <gtest/gtest.h>

#include "api/shell/social/social_fixture.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::shell::social {
namespace {

using testing::Fakes;
using testing::ReadAllFile;
using testing::Shell;

class AppleKeys : public ::testing::Test {
 protected:
  // The key file must exist before Fakes is built on its path.
  void SetUp() override {
    p8_ = tmp_.File("apple.p8");
    Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + p8_ + "' 2>&1");
    fakes_ = std::make_unique<Fakes>(p8_);
  }
  AppleCreds Creds() const {
    AppleCreds c;
    c.ServicesID = "app.velmora.web";
    c.TeamID = "TEAMID1234";
    c.KeyID = "KEYID56789";
    c.PrivateKey = ReadAllFile(p8_);
    return c;
  }
  // The fake's answer to a token request carrying this client secret.
  std::string TokenAnswer(const std::string& secret) {
    // The code is made up, so no request succeeds, and the kind of error tells the result:
    // invalid_grant means the secret was accepted, invalid_client that it was not. A failed
    // request gives "", which matches neither.
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = fakes_->URL("/auth/token");
    http::Values f;
    f.Set("grant_type", "authorization_code");
    f.Set("code", "none");
    f.Set("client_id", "app.velmora.web");
    f.Set("client_secret", secret);
    req.body = f.Encode();
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto r = http::Do(req);
    return r ? r->body : "";
  }

  // Declared before fakes_ and so destroyed after it: the key's folder outlives the fake that was
  // given its path.
  vl::testing::TempDir tmp_{"vl-apple"};
  std::string p8_;
  std::unique_ptr<Fakes> fakes_;
};

TEST_F(AppleKeys, ClientSecretIsRAndSInSixtyFourBytesAndVerifiesAtApple) {
  // The clock stands still, so iat and exp are the same for every secret and can be compared as
  // text.
  FakeClock clock{FromUnix(UnixSeconds(Now()))};
  Apple apple(Creds(), HTTPClient{}, fakes_->URL("/auth/authorize"), fakes_->URL("/auth/token"),
              clock);
  std::string with_zero;
  // ECDSA signatures are randomized, so equal input still gives new r and s values. About one
  // signature in 128 has a leading zero byte in either of them, so 3000 tries practically always
  // find one.
  for (int i = 0; i < 3000 && with_zero.empty(); i++) {
    auto secret = apple.clientSecret();
    ASSERT_TRUE(secret) << secret.error().message();
    auto parts = Split(*secret, ".");
    ASSERT_EQ(parts.size(), 3u);
    auto sig = Base64URLDecode(parts[2]);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    // Byte 0 is the top of r and byte 32 the top of s. A zero there is the case in which DER is
    // shorter and the padding matters.
    if ((*sig)[0] == '\0' || (*sig)[32] == '\0') with_zero = *secret;
    if (i == 0) {
      auto claims = *json::Parse(*Base64URLDecode(parts[1]));
      EXPECT_EQ(
          json::Write(claims),
          Sprintf(R"({"aud":"https://appleid.apple.com","exp":%d,"iat":%d,"iss":"TEAMID1234",)"
                  R"("sub":"app.velmora.web"})",
                  UnixSeconds(clock.Now()) + 300, UnixSeconds(clock.Now())));
      EXPECT_EQ(*Base64URLDecode(parts[0]), R"({"alg":"ES256","kid":"KEYID56789"})");
      // The fake verifies it with the key's public half; only the made-up code is refused.
      EXPECT_NE(TokenAnswer(*secret).find("invalid_grant"), std::string::npos);
    }
  }
  // Without such a signature the padding would go untested, so the test fails and does not pass
  // silently.
  ASSERT_FALSE(with_zero.empty());
  EXPECT_NE(TokenAnswer(with_zero).find("invalid_grant"), std::string::npos);
  // 64 bytes take 86 characters of unpadded base64url. An 87th still decodes, but to 65 bytes,
  // which the fake must refuse.
  EXPECT_NE(TokenAnswer(with_zero + "A").find("invalid_client"), std::string::npos);
}

// Each case stops at a different step of ReadP8: the RSA key at the type check, the text without
// PEM armour at the PEM reader, and the P-384 key at the curve check.
TEST_F(AppleKeys, PrivateKeyMustBeAnECKeyInPEM) {
  const std::string rsa = tmp_.File("rsa.pem");
  Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + rsa + "' 2>&1");
  const std::string p384 = tmp_.File("p384.pem");
  Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out '" + p384 + "' 2>&1");
  struct Case {
    std::string key, want;
  } cases[] = {
      {ReadAllFile(rsa), "apple: privateKey is not an EC key"},
      {"MIGTAgEAMBMGByqGSM49AgEGCCqGSM49", "apple: privateKey is not a PEM (.p8) key"},
      {ReadAllFile(p384), "apple: privateKey is not a P-256 key"},
  };
  for (const auto& tc : cases) {
    AppleCreds c = Creds();
    c.PrivateKey = tc.key;
    // The URLs can stay empty because clientSecret makes no request.
    Apple apple(c, HTTPClient{}, "", "");
    EXPECT_EQ(apple.clientSecret().error().message(), tc.want);
  }
}

TEST_F(AppleKeys, PhoneTokensAreCheckedAgainstThePublishedKeys) {
  const int64_t now = UnixSeconds(Now());
  FakeClock clock{FromUnix(now)};
  AppleTokenVerifier v(fakes_->URL("/auth/keys"), std::nullopt, &clock);
  const std::vector<std::string> apps{"app.velmora.ios"};
  // The defaults cover the looser forms: the wanted audience is second in an array, and
  // email_verified is a string in capitals.
  auto claims = [&](int64_t exp) {
    return json::Object{{"iss", "https://appleid.apple.com"},
                        {"aud", json::Array{"other", "app.velmora.ios"}},
                        {"sub", "001.zed"},
                        {"email", "zed@relay.test"},
                        {"email_verified", "TRUE"},
                        {"exp", exp},
                        {"nonce", Sha256Hex("n-1")}};
  };
  const Context ctx = Context::SystemReach();  // the fake key server runs on this machine
  // Not RS256: refused before any key is fetched.
  auto es = v.Verify(ctx, fakes_->Mint(claims(now + 60), "k1", "ES256"), apps, "n-1");
  EXPECT_EQ(es.error().message(), "apple: identity token is not RS256");
  EXPECT_EQ(fakes_->Stat("keyFetches"), 0);

  // Expiry equal to the current second passes.
  auto id = v.Verify(ctx, fakes_->Mint(claims(now)), apps, "n-1");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Subject, "001.zed");
  EXPECT_TRUE(id->EmailVerified);
  EXPECT_EQ(fakes_->Stat("keyFetches"), 1);
  struct Case {
    std::string token, nonce, want;
  } cases[] = {
      {fakes_->Mint(claims(now - 1)), "n-1", "apple: identity token has expired"},
      {fakes_->Mint(claims(now + 60)), "n-2", "apple: identity token nonce does not match"},
      {fakes_->Mint(claims(now + 60)), "", "apple: identity token nonce does not match"},
      {"a.b", "n-1", "apple: malformed identity token"},
  };
  // Each token has one defect, so the message shows which check refused it. In Verify the expiry
  // check runs before the nonce check.
  for (const auto& tc : cases) {
    EXPECT_EQ(v.Verify(ctx, tc.token, apps, tc.nonce).error().message(), tc.want);
  }
  std::string tampered = fakes_->Mint(claims(now + 60));
  // Changes a character near the end but not the last one, whose low bits may be unused, so that
  // changing it might leave the decoded signature the same.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(v.Verify(ctx, tampered, apps, "n-1").error().message(),
            "apple: identity token signature does not verify");
  EXPECT_EQ(v.Verify(ctx, fakes_->Mint(claims(now + 60)), {"app.other"}, "n-1").error().message(),
            "apple: identity token was issued to another app");
  // The verifications since the first success were all served from the cached set.
  EXPECT_EQ(fakes_->Stat("keyFetches"), 1);

  // A new key at Apple costs one fetch, then it is cached.
  EXPECT_EQ(v.Verify(ctx, fakes_->Mint(claims(now + 60), "k2"), apps, "n-1").error().message(),
            "apple: identity token signed with an unknown key");
  EXPECT_EQ(fakes_->Stat("keyFetches"), 2);
  // The earlier miss was not remembered: the first k2 token after the rotation fetches again and
  // the second uses the cache, which makes three fetches in all.
  fakes_->Post("/test/rotate", "{}");
  EXPECT_TRUE(v.Verify(ctx, fakes_->Mint(claims(now + 60), "k2"), apps, "n-1"));
  EXPECT_TRUE(v.Verify(ctx, fakes_->Mint(claims(now + 60), "k2"), apps, "n-1"));
  EXPECT_EQ(fakes_->Stat("keyFetches"), 3);
  // After six hours the set is fetched again.
  clock.Advance(std::chrono::hours(6));
  // An age of exactly six hours already counts as stale. The token has expired by now too, but the
  // key lookup comes before the expiry check, so the fetch is still counted.
  EXPECT_FALSE(v.Verify(ctx, fakes_->Mint(claims(now + 60), "k2"), apps, "n-1"));
  EXPECT_EQ(fakes_->Stat("keyFetches"), 4);
}

// A blank email marked as verified must come out as no email and not verified.
TEST(AppleIdentity, ClaimsAndBundles) {
  auto id = appleIdentity(json::Object{{"sub", "s"}, {"email", " "}, {"email_verified", true}});
  EXPECT_EQ(id.Email, "");
  EXPECT_FALSE(id.EmailVerified);
  AppleCreds c;
  EXPECT_EQ(c.Bundles(), std::vector<std::string>{std::string(kCompanionAppID)});
  c.AppBundleIDs = {"a", "b"};
  EXPECT_EQ(c.Bundles(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vl::shell::social
