// The relying party on what Chromium's virtual authenticators really sent (recorded by the
// sign-in browser test into testdata/chromium_ceremonies.json): a built-in authenticator with
// user verification, then a USB key without, and a discoverable sign-in with the first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/webauthn.h"
#include "base/files.h"
#include "base/hash.h"

namespace vl::auth::webauthn {
namespace {

using namespace std::chrono_literals;

class Recorded : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without VL_SOURCE_DIR the path is relative to the working directory, so the test then has to
    // run from the source root.
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/src/auth/testdata/chromium_ceremonies.json";
    auto text = ReadFile(path);
    // A fatal failure in SetUp makes gtest skip the test body, so nothing reads an empty
    // recording.
    ASSERT_TRUE(text) << text.error().message();
    rec_ = json::Parse(*text)->as_object();
    origin_ = Str(rec_, "origin");
    rp_id_ = Str(rec_, "rpId");
    // The options carry the handle as base64url while User.ID holds bytes. It has to be the
    // recorded handle, because the sign-in lookup in FinishSignIn compares the recorded
    // assertion's handle with it.
    user_.ID = *Base64URLDecode(Str(Options("register_begin", 0).at("user").as_object(), "id"));
    user_.Name = "ada";
  }

  static std::string Str(const json::Object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
  }
  const json::Object& Step(std::string_view name, size_t i) const {
    return rec_.at(name).as_array().at(i).as_object();
  }
  // The recorded answer is JSON text stored inside a JSON string, hence the second parse. The
  // object is returned by value because the parsed document dies with this statement; Step can
  // return a reference because rec_ lives as long as the fixture.
  json::Object Options(std::string_view name, size_t i) const {
    return json::Parse(Str(Step(name, i), "answer"))->at("publicKey").as_object();
  }
  std::string Body(std::string_view name, size_t i) const { return Str(Step(name, i), "request"); }

  // An empty argument stands for the recorded value, so a test names just the part that should
  // disagree with the recording. The party keeps a pointer to clock_ and must not outlive the
  // fixture.
  std::shared_ptr<const RelyingParty> Party(std::string origin = "", std::string rp_id = "") {
    Config cfg;
    cfg.RPID = rp_id.empty() ? rp_id_ : rp_id;
    cfg.DisplayName = "Velmora";
    cfg.Origins = {origin.empty() ? origin_ : origin};
    cfg.clock = &clock_;
    return *RelyingParty::New(cfg);
  }

  // Rebuilds the session from the recorded options, since a fresh BeginRegistration would draw a
  // challenge the recorded response does not answer. Expires keeps its default, and the replays
  // rely on that not counting as expired. A non-empty `uv` replaces the recorded verification
  // requirement.
  SessionData Registration(size_t i, std::string uv = "") const {
    auto opts = Options("register_begin", i);
    SessionData s;
    s.Challenge = Str(opts, "challenge");
    s.RPID = rp_id_;
    s.UserID = user_.ID;
    s.UserVerification =
        uv.empty() ? Str(opts.at("authenticatorSelection").as_object(), "userVerification") : uv;
    return s;
  }

  // UserID and AllowedIDs stay empty, as in a discoverable sign-in. Verification is discouraged
  // because the recorded assertion was made without it; "required" would refuse the replay.
  SessionData SignIn() const {
    SessionData s;
    s.Challenge = Str(Options("login_begin", 0), "challenge");
    s.RPID = rp_id_;
    s.UserVerification = "discouraged";
    return s;
  }

  // Both recorded registrations, as the store would keep them.
  std::vector<Credential> Enrolled() {
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed registration
    // is reported and left out. Callers therefore assert that there are two records before they
    // index them.
    std::vector<Credential> out;
    for (size_t i = 0; i < 2; ++i) {
      auto c = Party()->FinishRegistration(user_, Registration(i), Body("register_finish", i));
      EXPECT_TRUE(c) << c.error().message();
      if (c) out.push_back(*c);
    }
    return out;
  }

  // Takes the credentials apart from user_, so a test can replay the one recorded assertion
  // against altered stored records.
  Result<std::pair<User, Credential>> FinishSignIn(const RelyingParty& rp, const SessionData& s,
                                                   const std::vector<Credential>& creds) {
    User u = user_;
    u.Credentials = creds;
    return rp.FinishDiscoverableLogin(
        [&](std::string_view, std::string_view handle) -> Result<User> {
          if (handle != u.ID) return Fail("no account for that passkey");
          return u;
        },
        s, Body("login_finish", 0));
  }

  FakeClock clock_{FromUnix(1'800'000'000)};
  json::Object rec_;
  std::string origin_, rp_id_;
  User user_;
};

TEST_F(Recorded, RegistrationsOfBothAuthenticators) {
  auto creds = Enrolled();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(CredentialKind(creds[0]), "device");
  EXPECT_TRUE(creds[0].Flags.UserVerified);
  EXPECT_EQ(CredentialKind(creds[1]), "security-key");
  EXPECT_FALSE(creds[1].Flags.UserVerified);
  for (const auto& c : creds) {
    EXPECT_EQ(c.AttestationFormat, "none");
    EXPECT_EQ(c.Attestation.PublicKeyAlgorithm, kES256);
  }
  // The USB key did not verify the user: refused where the options required it.
  auto strict =
      Party()->FinishRegistration(user_, Registration(1, "required"), Body("register_finish", 1));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "the user was not verified");
}

TEST_F(Recorded, RegistrationRefusesAnotherOriginRPIDOrChallenge) {
  auto other_port = Party("http://localhost:1");
  auto r = other_port->FinishRegistration(user_, Registration(0), Body("register_finish", 0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not allowed"), std::string::npos);

  // The session and the party both get the other RP id, so they agree with each other, and the
  // origin is still the recorded one. That leaves the hash inside the authenticator data as the
  // part that disagrees.
  SessionData s = Registration(0);
  s.RPID = "example.test";
  r = Party("", "example.test")->FinishRegistration(user_, s, Body("register_finish", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the RP id hash does not match");

  s = Registration(0);
  // The second registration's challenge is a genuine one, so the refusal comes from the comparison
  // and not from a malformed value.
  s.Challenge = Str(Options("register_begin", 1), "challenge");
  r = Party()->FinishRegistration(user_, s, Body("register_finish", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the challenge does not match");

  s = Registration(0);
  s.Expires = clock_.Now() - 1s;
  EXPECT_EQ(Party()->FinishRegistration(user_, s, Body("register_finish", 0)).error().message(),
            "the ceremony has expired");
}

TEST_F(Recorded, DiscoverableSignInCounterAndBackupFlags) {
  auto creds = Enrolled();
  ASSERT_EQ(creds.size(), 2u);
  auto got = FinishSignIn(*Party(), SignIn(), creds);
  ASSERT_TRUE(got) << got.error().message();
  const Credential& used = got->second;
  EXPECT_EQ(used.ID, creds[0].ID);
  // Signed in without verification, but the record keeps the verification of its registration.
  EXPECT_TRUE(used.Flags.UserVerified);
  EXPECT_FALSE(used.Authenticator.CloneWarning);

  // The same assertion against a record that already holds its counter: a clone warning.
  std::vector<Credential> seen = creds;
  // The counter has to rise above the stored one. Here both are equal, which sets the warning on
  // the returned record but does not fail the sign-in.
  seen[0].Authenticator.SignCount = used.Authenticator.SignCount;
  // Two zero counters give no warning, so the replay below proves something only if the recorded
  // counter is above zero.
  ASSERT_GT(used.Authenticator.SignCount, 0u);
  auto again = FinishSignIn(*Party(), SignIn(), seen);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.Authenticator.CloneWarning);

  std::vector<Credential> flipped = creds;
  // Backup eligibility is fixed when a credential is created. Flipping the stored bit makes the
  // unchanged assertion look like a change.
  flipped[0].Flags.BackupEligible = !flipped[0].Flags.BackupEligible;
  auto changed = FinishSignIn(*Party(), SignIn(), flipped);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the backup eligibility changed");

  EXPECT_FALSE(FinishSignIn(*Party("http://127.0.0.1:1"), SignIn(), creds));
  SessionData wrong = SignIn();
  wrong.Challenge = Registration(0).Challenge;
  EXPECT_EQ(FinishSignIn(*Party(), wrong, creds).error().message(), "the challenge does not match");
}

}  // namespace
}  // namespace vl::auth::webauthn
