/*
 * Runs whole ceremonies in memory against a RelyingParty: a begin call yields options and a
 * session, the challenge goes from the options into a Ceremony, a SoftAuthenticator turns that
 * into a response body, and the finish call checks the body against the session. Refusal tests
 * spoil one part of the Ceremony between those steps and look for the matching error text. The
 * fixture shares a fake clock, which decides expiry, and a user whose credentials Enrol replaces,
 * so a successful sign-in needs an Enrol first. The last tests call the authenticator data parser,
 * the COSE key reader and the credential's JSON and kind functions directly.
 */
#include "auth/webauthn.h"

#include <gtest/gtest.h>

#include "auth/webauthn_testing.h"
#include "base/format.h"
#include "base/hash.h"

namespace vl::auth::webauthn {
namespace {

using namespace std::chrono_literals;
using testing::Ceremony;
using testing::SoftAuthenticator;

// The port is part of the origin and is not the https default, so a test can drop it and expect a
// refusal. The RP id below is the bare host, without scheme or port.
constexpr std::string_view kOrigin = "https://panel.example.test:8443";
constexpr std::string_view kRPID = "panel.example.test";

class RelyingPartyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.RPID = std::string(kRPID);
    cfg.DisplayName = "Velmora";
    cfg.Origins = {std::string(kOrigin)};
    cfg.clock = &clock_;
    rp_ = *RelyingParty::New(cfg);
    user_.ID = RandomBytes(32);
    user_.Name = "ada";
    user_.DisplayName = "Ada";
  }

  // Stays in its base64url text form, which is also how the session stores it and how the browser
  // echoes it.
  static std::string Challenge(const Begun& b) {
    return std::string(b.Options.at("publicKey").at("challenge").as_string());
  }

  // Builds a ceremony that agrees with the relying party. Tests change it afterwards; flags, type,
  // format and user handle keep the defaults of Ceremony until a test sets them.
  Ceremony For(const Begun& b) {
    Ceremony c;
    c.challenge = Challenge(b);
    c.origin = std::string(kOrigin);
    c.rp_id = std::string(kRPID);
    return c;
  }

  // Registers the authenticator with required user verification and keeps the record.
  Credential Enrol(SoftAuthenticator& a, uint8_t flags = testing::kUP | testing::kUV) {
    auto b = rp_->BeginRegistration(user_, {.UserVerification = "required"});
    EXPECT_TRUE(b);
    Ceremony c = For(*b);
    c.flags = flags;
    auto cred = rp_->FinishRegistration(user_, b->Session, a.Register(c));
    EXPECT_TRUE(cred) << cred.error().message();
    // Replaces the list instead of adding to it, so the authenticator enrolled last is the only
    // one a following BeginLogin can allow.
    user_.Credentials = {*cred};
    return *cred;
  }

  // Verification is discouraged so that a tweak may drop the UV flag without a refusal. The tweak
  // runs last and can override every field, the user handle included. The returned record is not
  // written back to user_, so repeated calls all compare with the counter and flags of the
  // enrolment.
  Result<Credential> SignIn(SoftAuthenticator& a,
                            const std::function<void(Ceremony&)>& tweak = {}) {
    auto b = rp_->BeginLogin(user_, {.UserVerification = "discouraged"});
    EXPECT_TRUE(b);
    Ceremony c = For(*b);
    c.user_handle = user_.ID;
    if (tweak) tweak(c);
    return rp_->FinishLogin(user_, b->Session, a.Assert(c));
  }

  // Declared before rp_ and so destroyed after it, which keeps the pointer in the relying party's
  // config valid for the party's whole life.
  FakeClock clock_{FromUnix(1'800'000'000)};
  std::shared_ptr<const RelyingParty> rp_;
  User user_;
};

TEST_F(RelyingPartyTest, EveryAlgorithmRegistersAndSignsIn) {
  for (int64_t alg : {kES256, kEdDSA, kRS256}) {
    SCOPED_TRACE(alg);
    SoftAuthenticator a(alg);
    Credential cred = Enrol(a);
    EXPECT_EQ(cred.ID, a.id);
    EXPECT_EQ(cred.Attestation.PublicKeyAlgorithm, alg);
    EXPECT_EQ(cred.AttestationType, "none");
    EXPECT_EQ(cred.Transport, std::vector<std::string>{"usb"});
    EXPECT_EQ(cred.Authenticator.Attachment, "cross-platform");
    EXPECT_TRUE(cred.Flags.UserVerified);
    // The enrolment stored a counter of zero, so 5 is a rise and must not raise the clone warning.
    a.SetCounter(5);
    auto signed_in = SignIn(a);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->Authenticator.SignCount, 5u);
    EXPECT_FALSE(signed_in->Authenticator.CloneWarning);
  }
}

TEST_F(RelyingPartyTest, PackedAttestation) {
  // "packed-x5c" is only the test helper's name for a packed statement that carries a certificate.
  // Both variants are recorded with the format "packed", and the attestation type alone tells them
  // apart.
  for (auto [fmt, type] : {std::pair{"packed", "self"}, std::pair{"packed-x5c", "basic"}}) {
    SCOPED_TRACE(fmt);
    SoftAuthenticator a(kES256);
    auto b = rp_->BeginRegistration(user_, {});
    Ceremony c = For(*b);
    c.fmt = fmt;
    auto cred = rp_->FinishRegistration(user_, b->Session, a.Register(c));
    ASSERT_TRUE(cred) << cred.error().message();
    EXPECT_EQ(cred->AttestationFormat, "packed");
    EXPECT_EQ(cred->AttestationType, type);
  }
}

// Each case starts from an agreeing ceremony and a new challenge, and changes one thing before the
// authenticator builds its response, so the refusal is due to that change. `want` is matched as a
// part of the message. The last case sets the backup state (BS) without backup eligibility (BE), a
// contradiction: a credential that cannot be backed up cannot be backed up now.
TEST_F(RelyingPartyTest, RegistrationRefusals) {
  struct Case {
    const char* name;
    std::function<void(Ceremony&)> tweak;
    const char* want;
  } cases[] = {
      {"origin", [](Ceremony& c) { c.origin = "https://evil.example.test:8443"; },
       "the origin \"https://evil.example.test:8443\" is not allowed"},
      {"origin port", [](Ceremony& c) { c.origin = "https://panel.example.test"; }, "not allowed"},
      {"rp id", [](Ceremony& c) { c.rp_id = "example.test"; }, "the RP id hash does not match"},
      {"challenge", [](Ceremony& c) { c.challenge = Base64URLEncode(RandomBytes(32)); },
       "the challenge does not match"},
      {"type", [](Ceremony& c) { c.type = "webauthn.get"; }, "webauthn.create"},
      {"no UV", [](Ceremony& c) { c.flags = testing::kUP; }, "the user was not verified"},
      {"no UP", [](Ceremony& c) { c.flags = testing::kUV; }, "the user was not present"},
      {"BS without BE", [](Ceremony& c) { c.flags |= testing::kBS; }, "backup state"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SoftAuthenticator a(kES256);
    auto b = rp_->BeginRegistration(user_, {.UserVerification = "required"});
    Ceremony c = For(*b);
    tc.tweak(c);
    auto cred = rp_->FinishRegistration(user_, b->Session, a.Register(c));
    ASSERT_FALSE(cred);
    EXPECT_NE(cred.error().message().find(tc.want), std::string::npos) << cred.error().message();
  }
}

// The counterpart of the "no UV" refusal above: the same flags pass when verification is not
// required, and the record says that the user was not verified.
TEST_F(RelyingPartyTest, UserVerificationOnlyWhenRequired) {
  SoftAuthenticator a(kEdDSA);
  auto b = rp_->BeginRegistration(user_, {.UserVerification = "discouraged"});
  Ceremony c = For(*b);
  c.flags = testing::kUP;
  auto cred = rp_->FinishRegistration(user_, b->Session, a.Register(c));
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_FALSE(cred->Flags.UserVerified);
}

TEST_F(RelyingPartyTest, CeremonyExpiresAfterItsTimeout) {
  SoftAuthenticator a(kES256);
  auto b = rp_->BeginRegistration(user_, {});
  // The deadline itself still counts as in time: 300 seconds after the begin call passes, while
  // 301 seconds after the second one fails. The second ceremony begins at the advanced time, so
  // its own 300 seconds start there.
  clock_.Advance(300s);
  EXPECT_TRUE(rp_->FinishRegistration(user_, b->Session, a.Register(For(*b))));
  auto late = rp_->BeginRegistration(user_, {});
  clock_.Advance(301s);
  auto cred = rp_->FinishRegistration(user_, late->Session, a.Register(For(*late)));
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message(), "the ceremony has expired");
}

TEST_F(RelyingPartyTest, AlgorithmOutsideTheListIsRefused) {
  // The copied config carries the same clock pointer, so this second party also runs on clock_.
  Config cfg = rp_->config();
  cfg.Algorithms = {kES256};
  auto rp = *RelyingParty::New(cfg);
  // The authenticator signs with its own algorithm whatever the options offered, as a browser's
  // response might. The finish call therefore has to check the list itself and cannot rely on the
  // options having been followed.
  SoftAuthenticator a(kEdDSA);
  auto b = rp->BeginRegistration(user_, {});
  auto cred = rp->FinishRegistration(user_, b->Session, a.Register(For(*b)));
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message(), "algorithm -8 is not allowed");
}

TEST_F(RelyingPartyTest, CreationOptionsCarryTheDefaults) {
  RegistrationOptions opts{.Attachment = "platform",
                           .RequireResidentKey = true,
                           .ResidentKey = "required",
                           .UserVerification = "required",
                           .Hints = {"client-device"},
                           .Exclusions = {{"\x01\x02", {"internal"}}}};
  auto b = rp_->BeginRegistration(user_, opts);
  ASSERT_TRUE(b);
  // The whole document is compared, so an unexpected extra member fails as well as a missing one.
  // The user id and the challenge are random in each run and are filled in through %q. The
  // excluded id, bytes 01 02, becomes "AQI" without padding, and the timeout of 300 seconds is
  // written as 300000 milliseconds.
  auto want = json::Parse(Sprintf(
      R"({"publicKey": {"rp": {"name": "Velmora", "id": "panel.example.test"},
          "user": {"name": "ada", "displayName": "Ada", "id": %q}, "challenge": %q,
          "pubKeyCredParams": [{"type": "public-key", "alg": -7}, {"type": "public-key", "alg": -8},
                               {"type": "public-key", "alg": -257}],
          "timeout": 300000,
          "excludeCredentials": [{"type": "public-key", "id": "AQI", "transports": ["internal"]}],
          "authenticatorSelection": {"authenticatorAttachment": "platform",
            "requireResidentKey": true, "residentKey": "required", "userVerification": "required"},
          "hints": ["client-device"], "attestation": "none"}})",
      Base64URLEncode(user_.ID), Challenge(*b)));
  EXPECT_EQ(b->Options, *want);
  EXPECT_EQ(Base64URLDecode(Challenge(*b))->size(), 32u);
  EXPECT_EQ(b->Session.Expires, clock_.Now() + 300s);
}

// One enrolment serves all cases because SignIn leaves the stored record alone. Enrol registered
// with UP and UV only, so BE in an assertion contradicts the stored eligibility, and BS without BE
// is refused as in a registration.
TEST_F(RelyingPartyTest, AssertionRefusals) {
  SoftAuthenticator a(kES256);
  Enrol(a);
  struct Case {
    const char* name;
    std::function<void(Ceremony&)> tweak;
    const char* want;
  } cases[] = {
      {"origin", [](Ceremony& c) { c.origin = "http://panel.example.test:8443"; }, "not allowed"},
      {"rp id", [](Ceremony& c) { c.rp_id = "other.example.test"; }, "RP id hash"},
      {"challenge", [](Ceremony& c) { c.challenge = "AAAA"; }, "the challenge does not match"},
      {"type", [](Ceremony& c) { c.type = "webauthn.create"; }, "webauthn.get"},
      {"backup eligible now", [](Ceremony& c) { c.flags |= testing::kBE; }, "backup eligibility"},
      {"backup state alone", [](Ceremony& c) { c.flags |= testing::kBS; }, "backup state"},
      {"user handle", [](Ceremony& c) { c.user_handle = "someone else"; }, "user handle"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = SignIn(a, tc.tweak);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(tc.want), std::string::npos) << got.error().message();
  }
}

TEST_F(RelyingPartyTest, ForgedSignatureFails) {
  SoftAuthenticator a(kRS256);
  Enrol(a);
  SoftAuthenticator impostor(kRS256);
  // The impostor takes over the enrolled id but keeps its own key. With its own id it would be
  // stopped earlier, as a credential not allowed for the sign-in, and the signature check would
  // not be reached.
  impostor.id = a.id;
  auto b = rp_->BeginLogin(user_, {});
  auto got = rp_->FinishLogin(user_, b->Session, impostor.Assert(For(*b)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the signature does not verify");
}

TEST_F(RelyingPartyTest, CounterThatDoesNotRiseWarnsOfAClone) {
  SoftAuthenticator a(kES256);
  a.SetCounter(7);
  Enrol(a);
  EXPECT_EQ(user_.Credentials[0].Authenticator.SignCount, 7u);
  // The stored counter is 7 and the assertion sends 7 again. That is no rise, so the sign-in
  // succeeds with a warning and leaves the decision to the caller.
  auto same = SignIn(a);  // still 7
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Authenticator.CloneWarning);
  EXPECT_EQ(same->Authenticator.SignCount, 7u);
  // A counter of 3 is below the stored 7, and the record keeps 7. Taking over the lower value
  // would let a copy that next sends 4 pass as a normal rise.
  a.SetCounter(3);
  auto lower = SignIn(a);
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->Authenticator.CloneWarning);
  EXPECT_EQ(lower->Authenticator.SignCount, 7u);

  // Authenticators without a counter send zero every time; that is no clone.
  SoftAuthenticator zero(kEdDSA);
  Enrol(zero);
  auto z = SignIn(zero);
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->Authenticator.CloneWarning);
}

TEST_F(RelyingPartyTest, UserVerifiedStaysSetAndFlagsFollowTheAssertion) {
  SoftAuthenticator a(kES256);
  Enrol(a, testing::kUP | testing::kUV | testing::kBE);
  // The assertion drops UV and adds BS. UV in the record means that the credential has verified
  // its user at some time, so it stays set, while BS follows the latest assertion. BE has to be
  // sent again, because the enrolment had it and a change is refused.
  auto got = SignIn(a, [](Ceremony& c) { c.flags = testing::kUP | testing::kBE | testing::kBS; });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Flags.UserVerified);
  EXPECT_TRUE(got->Flags.BackupState);
}

TEST_F(RelyingPartyTest, SignInExpiresAndAllowsOnlyItsCredentials) {
  SoftAuthenticator a(kES256);
  Enrol(a);
  auto b = rp_->BeginLogin(user_, {});
  clock_.Advance(301s);
  auto got = rp_->FinishLogin(user_, b->Session, a.Assert(For(*b)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the ceremony has expired");

  // This authenticator was never enrolled, so its id is not among those the session allows. The
  // earlier clock advance does not matter here, since the new session counts from its own begin
  // call.
  SoftAuthenticator other(kES256);
  auto b2 = rp_->BeginLogin(user_, {});
  got = rp_->FinishLogin(user_, b2->Session, other.Assert(For(*b2)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the credential was not allowed for this sign-in");
}

TEST_F(RelyingPartyTest, DiscoverableSignIn) {
  SoftAuthenticator a(kEdDSA);
  Enrol(a);
  auto b = rp_->BeginDiscoverableLogin({});
  ASSERT_TRUE(b);
  // The account is not known yet, so there are no ids to list, and the authenticator offers the
  // passkeys it holds for this RP id.
  EXPECT_FALSE(b->Options.at("publicKey").as_object().contains("allowCredentials"));
  Ceremony c = For(*b);
  // The handler finds the account by this handle, so a discoverable sign-in cannot do without it.
  c.user_handle = user_.ID;
  auto handler = [&](std::string_view raw_id, std::string_view handle) -> Result<User> {
    EXPECT_EQ(raw_id, a.id);
    if (handle != user_.ID) return Fail("no account for that passkey");
    return user_;
  };
  auto got = rp_->FinishDiscoverableLogin(handler, b->Session, a.Assert(c));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.Name, "ada");

  auto b2 = rp_->BeginDiscoverableLogin({});
  Ceremony c2 = For(*b2);
  c2.user_handle = "stranger";
  auto refused = rp_->FinishDiscoverableLogin(handler, b2->Session, a.Assert(c2));
  ASSERT_FALSE(refused);
  // The handler's own message is kept one level down, as the cause of the refusal. The null check
  // must be fatal, because the next line dereferences the cause.
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(), "no account for that passkey");
}

// Authenticator data with extensions: 37 bytes of header with the ED flag, then the CBOR.
std::string WithExtensions(std::string_view cbor) {
  // The 37 bytes are 32 of RP id hash, one of flags and four of counter. The hash can be filler
  // because ParseAuthData only splits the data and compares nothing. The flag for attested
  // credential data is not set, so the extensions follow the counter directly.
  std::string d(32, 'h');
  d += static_cast<char>(0x01 | 0x80);  // UP, ED
  d += std::string(4, '\0');
  return d + std::string(cbor);
}

// Declared counts are checked against the bytes received before libcbor sees them: a header
// claiming millions of items is refused at once, whatever its nesting, and honest CBOR of every
// major type still reads.
TEST(AuthData, CborIsBoundedByTheBytesReceived) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain C string would end at the first one. The
  // first literal is split because "c" is a hex digit and would otherwise join the \x6b escape;
  // 0x6b announces a text of 11 bytes, the length of "credProtect". The nesting bound is 16:
  // sixteen one-item arrays around a zero pass, seventeen fail. In the case with three inner
  // arrays, each claims 0x100000, or 1048576, items with at most ten bytes left after its header.
  struct Case {
    std::string cbor;
    bool ok;
  } cases[] = {
      {"\xa1\x6b"
       "credProtect\x02"s,
       true},
      {"\x9f\x01\x20\xff"s, true},                             // indefinite array
      {"\x5f\x41x\x42yz\xff"s, true},                          // indefinite byte string in chunks
      {"\xc1\x1a\x00\x00\x00\x00"s, true},                     // a tag
      {"\x82\xf9\x3c\x00\xfb"s + std::string(8, '\0'), true},  // half and double floats
      {std::string(16, '\x81') + '\0', true},                  // nesting at the bound
      {"\x9a\x01\x00\x00\x00"s, false},                        // 2^24 items in five bytes
      {"\x9a\xff\xff\xff\xff"s, false},                        // 2^32 - 1
      {"\x9b\x00\x00\x00\x01\x00\x00\x00\x00"s, false},        // 2^32, in eight bytes
      {"\x83\x9a\x00\x10\x00\x00\x9a\x00\x10\x00\x00\x9a\x00\x10\x00\x00"s, false},
      {"\xba\x00\x01\x00\x00"s, false},         // a map of 65536 pairs
      {"\x82\x01"s, false},                     // one item short
      {"\xa1\x01"s, false},                     // a key without its value
      {"\x5a\xff\xff\xff\xff"s, false},         // a byte string past the end
      {"\x9f\x01\x02"s, false},                 // no break
      {"\x5f\x41x\x61y\xff"s, false},           // a text chunk in a byte string
      {std::string(17, '\x81') + '\0', false},  // nested too deep
      {"\x1c"s, false},                         // reserved additional information
      {"\xff"s, false},                         // a break outside any item
  };
  for (const Case& c : cases) {
    auto a = ParseAuthData(WithExtensions(c.cbor), false);
    EXPECT_EQ(a.has_value(), c.ok) << HexEncode(c.cbor) << (a ? "" : " " + a.error().message());
    // The message is read only when parsing failed, since a wrongly accepted case has no error to
    // read. All malformed inputs share one message, whatever the reason.
    if (!c.ok && !a) {
      EXPECT_EQ(a.error().message(), "malformed extensions");
    }
  }
  // A COSE key takes the same walk.
  EXPECT_FALSE(COSEAlgorithm("\xba\xff\xff\xff\xff"s));
  // The first pair is complete and names algorithm -7 (key 3, value 0x26), but the second value is
  // an array claiming 2^24 items. The call must still fail: the whole key is checked before its
  // algorithm is given out.
  EXPECT_FALSE(COSEAlgorithm("\xa2\x03\x26\x01\x9a\x01\x00\x00\x00"s));
  // Trailing bytes after a whole item still fail as before.
  EXPECT_EQ(ParseAuthData(WithExtensions("\xa0\x00"s), false).error().message(),
            "trailing bytes in authenticator data");
}

TEST(CredentialJSON, RoundTripsAndOmitsEmptyMembers) {
  Credential c;
  c.ID = "\x01\x02\x03";
  c.PublicKey = "key";
  c.Flags.UserPresent = true;
  c.Authenticator.SignCount = 9;
  c.Authenticator.Attachment = "platform";
  c.Attestation.PublicKeyAlgorithm = -7;
  json::Value v = JsonEncode(c);
  // Comparing the text pins the member order and the encoding of bytes: 01 02 03 is written as
  // "AQID" and "key" as "a2V5". The four flags appear even when false, while empty strings, an
  // empty transport list and an unset clone warning are left out.
  EXPECT_EQ(json::Write(v),
            R"({"id":"AQID","publicKey":"a2V5","flags":{"userPresent":true,"userVerified":false,)"
            R"("backupEligible":false,"backupState":false},"authenticator":{"signCount":9,)"
            R"("attachment":"platform"},"attestation":{"publicKeyAlgorithm":-7}})");
  // Starts from defaults, so equality also shows that the omitted members read back as their
  // default values.
  Credential back;
  ASSERT_TRUE(JsonDecode(v, back));
  EXPECT_EQ(back, c);
}

// The attachment decides whenever it is set, even against the transports: "platform" with "usb" is
// still a device. With no attachment, "internal" among the transports makes it a device although
// "hybrid" comes first, and "nfc" alone makes it a security key. With neither, the kind is empty.
TEST(CredentialKind, FromAttachmentThenTransports) {
  struct Case {
    std::string attachment;
    std::vector<std::string> transports;
    std::string want;
  } cases[] = {{"platform", {"usb"}, "device"},
               {"cross-platform", {"internal"}, "security-key"},
               {"", {"hybrid", "internal"}, "device"},
               {"", {"nfc"}, "security-key"},
               {"", {}, ""}};
  for (const auto& tc : cases) {
    Credential c;
    c.Authenticator.Attachment = tc.attachment;
    c.Transport = tc.transports;
    EXPECT_EQ(CredentialKind(c), tc.want) << tc.attachment;
  }
}

}  // namespace
}  // namespace vl::auth::webauthn
