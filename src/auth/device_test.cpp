/*
 * Exercises the device store from the outside: pairing codes, secrets, the saved last use, push
 * tokens and the text helpers. Each fixture test gets its own temporary directory and a fake
 * clock, so expiry and idle limits are reached by advancing time and not by waiting. Where it
 * matters what was saved, the tests read the JSON file itself or open a second store on the same
 * path.
 */
#include "auth/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/config/mobile_devices.json";
  }
  // Loads a fresh store from the same path on each call, so a second call within a test acts as a
  // restart.
  std::shared_ptr<DeviceStore> Open() {
    auto s = LoadDeviceStore(path_, clock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  vl::testing::TempDir tmp_{"vl-dev"};
  std::string dir_, path_;
  // Stores keep a reference to this clock. They are locals of the test body and so are gone before
  // the fixture is.
  FakeClock clock_{*ParseRFC3339("2025-03-01T09:00:00Z")};
};

TEST_F(DeviceTest, ACodeWorksOnceWithinFiveMinutes) {
  auto s = Open();
  auto p = s->StartPairing("alice", "");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->code.size(), 8u);
  EXPECT_EQ(p->code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789"), std::string::npos);
  EXPECT_EQ(p->expires, clock_.Now() + 5min);

  std::string typed = FormatPairingCode(p->code);
  // Lower case with the hyphen left in, as a person might type it; CompletePairing has to
  // normalise it.
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  auto done = s->CompletePairing(typed, {"  My\x01 phone ", " iOS ", "", "", ""});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->secret.starts_with("pgoxj_"));
  // Six characters of prefix and 48 hex digits from 24 random bytes.
  EXPECT_EQ(done->secret.size(), 54u);
  EXPECT_EQ(done->device.User, "alice");
  EXPECT_EQ(done->device.Method, "pair");
  EXPECT_EQ(done->device.Info.Name, "My phone");
  EXPECT_EQ(done->device.Info.Platform, "ios");
  EXPECT_TRUE(done->device.Hash.empty());

  auto again = s->CompletePairing(p->code, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPairingCodeInvalid()));
  EXPECT_EQ(again.error().message(), "that pairing code is not valid or has expired");

  auto late = s->StartPairing("bob", "");
  clock_.Advance(5min + 1s);
  EXPECT_TRUE(s->CompletePairing(late->code, {}).error().Is(ErrPairingCodeInvalid()));
  // Back inside the code's lifetime, so only the earlier late attempt can explain the refusal: it
  // used the code up.
  clock_.Advance(-(5min + 1s));
  EXPECT_TRUE(s->CompletePairing(late->code, {}).error().Is(ErrPairingCodeInvalid()));  // spent
}

TEST_F(DeviceTest, ANewCodeReplacesTheUsersOldOneInThatWorkspaceOnly) {
  auto s = Open();
  auto first = s->StartPairing("alice", "");
  // Same user, other workspace: this code must survive both the replacement and the cancellation
  // in the "" workspace.
  auto other_ws = s->StartPairing("alice", "ws1");
  auto second = s->StartPairing("alice", "");
  EXPECT_FALSE(s->CompletePairing(first->code, {}));
  auto ws = s->CompletePairing(other_ws->code, {});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->device.TenantID, "ws1");
  s->CancelPairing("alice", "");
  EXPECT_FALSE(s->CompletePairing(second->code, {}));
  EXPECT_EQ(s->StartPairing("  ", "").error().message(), "pairing needs a signed-in user");
}

TEST_F(DeviceTest, PendingCodesAreCapped) {
  auto s = Open();
  // Each user name is different, because a repeated one would replace its own code and the count
  // would never reach 1000.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(s->StartPairing("u" + std::to_string(i), ""));
  EXPECT_EQ(s->StartPairing("one-more", "").error().message(),
            "too many pairings in progress; try again in a few minutes");
  // The extra second is needed: at exactly five minutes the codes are still valid and would fill
  // the table.
  clock_.Advance(5min + 1s);  // expired codes do not count
  EXPECT_TRUE(s->StartPairing("one-more", ""));
}

TEST_F(DeviceTest, SecretsAuthenticateUntilNinetyIdleDays) {
  auto s = Open();
  auto c = s->Create("alice", "", "password", {"", "android", "", "", ""});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device.Info.Name, "Android phone");
  // Real digits behind another prefix of the same length, so only the prefix can cause the
  // refusal.
  EXPECT_FALSE(s->Verify("vldev_" + c->secret.substr(6), ""));
  EXPECT_FALSE(s->Verify("pgoxj_" + std::string(48, 'a'), ""));

  auto v = s->Verify(c->secret, "203.0.113.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->User, "alice");
  EXPECT_EQ(v->LastIP, "203.0.113.9");
  EXPECT_TRUE(v->Hash.empty());

  clock_.Advance(90 * 24h);
  EXPECT_TRUE(s->Verify(c->secret, ""));  // exactly 90 days: accepted
  // The accepted call above reset the idle time, so the full limit has to pass again, plus one
  // second.
  clock_.Advance(90 * 24h + 1s);
  EXPECT_FALSE(s->Verify(c->secret, ""));
  EXPECT_EQ(s->List("alice", "").size(), 1u);  // still listed, can be revoked
  ASSERT_TRUE(s->Revoke(c->device.ID, "alice", ""));
  EXPECT_TRUE(s->Revoke(c->device.ID, "alice", "").error().Is(ErrDeviceNotFound()));
}

TEST_F(DeviceTest, LastUseReachesTheFileEveryFiveMinutes) {
  auto s = Open();
  auto c = s->Create("alice", "", "pair", {});
  // Reads the value from the file and not from the store. The key is absent until a use has been
  // saved, which gives an empty string here.
  auto lastUsed = [&] {
    auto doc = json::Parse(*ReadFile(path_));
    const auto* d = doc->at("devices").at(0).as_object().if_contains("lastUsed");
    return d ? std::string(d->as_string()) : std::string();
  };
  EXPECT_EQ(lastUsed(), "");
  ASSERT_TRUE(s->Verify(c->secret, ""));
  EXPECT_EQ(lastUsed(), "2025-03-01T09:00:00Z");
  // Four minutes after the saved use: accepted, but not written.
  clock_.Advance(4min);
  ASSERT_TRUE(s->Verify(c->secret, ""));
  EXPECT_EQ(lastUsed(), "2025-03-01T09:00:00Z");
  // Five minutes after the last saved use, though only one since the last use. The interval runs
  // from the save, so this call writes.
  clock_.Advance(1min);
  ASSERT_TRUE(s->Verify(c->secret, ""));
  EXPECT_EQ(lastUsed(), "2025-03-01T09:05:00Z");
  // A restart keeps the phone.
  EXPECT_TRUE(Open()->Verify(c->secret, ""));
}

TEST_F(DeviceTest, PushTokensBelongToOnePhone) {
  auto s = Open();
  auto a = s->Create("alice", "", "pair", {});
  auto b = s->Create("bob", "", "pair", {});
  // Neither this call nor an earlier one supplied a token, so there is nothing to enable.
  EXPECT_TRUE(s->SetPush(a->device.ID, "", "", true).error().Is(ErrPushNotRegistered()));
  EXPECT_EQ(s->SetPush(a->device.ID, "", std::string(4097, 't'), true).error().message(),
            "push token is too long");
  EXPECT_TRUE(s->SetPush("nope", "", "tok", true).error().Is(ErrDeviceNotFound()));

  auto set = s->SetPush(a->device.ID, "", " tok ", true);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Push->Token.empty());  // never handed out
  EXPECT_EQ(s->PushTargets("").at(0).Push->Token, "tok");
  // Bob's phone takes over the token, which must leave Alice's without one.
  ASSERT_TRUE(s->SetPush(b->device.ID, "", "tok", true));
  auto targets = s->PushTargets("");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].User, "bob");
  EXPECT_FALSE(s->PushTarget(a->device.ID, ""));

  ASSERT_TRUE(s->SetPush(b->device.ID, "", "", false));  // off, token kept
  EXPECT_TRUE(s->PushTargets("").empty());
  EXPECT_EQ(s->PushTarget(b->device.ID, "")->Push->Token, "tok");
  // The file text is compared before and after, to show that forgetting an unknown token changes
  // nothing on disk.
  auto before = ReadFile(path_);
  EXPECT_EQ(s->ForgetPushToken("nobody-has-it"), 0);
  EXPECT_EQ(*ReadFile(path_), *before);
  EXPECT_EQ(s->ForgetPushToken("tok"), 1);
  EXPECT_FALSE(s->PushTarget(b->device.ID, ""));
  // With an empty user List covers both phones, so the check on hashes and tokens includes each of
  // them.
  for (const auto& d : s->List("", "")) {
    EXPECT_TRUE(d.Hash.empty());
    if (d.Push) {
      EXPECT_TRUE(d.Push->Token.empty());
    }
  }
}

TEST(DeviceInfoText, SanitizingAndCodes) {
  auto ipad = SanitizeDeviceInfo({"", "ipados", "", "", ""});
  EXPECT_EQ(ipad.Platform, "other");
  EXPECT_EQ(ipad.Name, "Phone");
  std::string long_name;
  for (int i = 0; i < 100; i++) long_name += "\xc3\xa9";  // é, two bytes each
  // The limit is 60 characters, and é takes two bytes, so 120 bytes remain. A limit in bytes would
  // give 60.
  EXPECT_EQ(SanitizeDeviceInfo({long_name, "ios", "", "", ""}).Name.size(), 120u);
  EXPECT_EQ(NormalizePairingCode("abcd efgh"), "ABCDEFGH");
  EXPECT_EQ(NormalizePairingCode("ABCD-EFGH"), "ABCDEFGH");
  // I, L, 0, O and 1 are not in the code alphabet and are dropped, not mapped to similar
  // characters.
  EXPECT_EQ(NormalizePairingCode("IL0O1x"), "X");
  EXPECT_EQ(FormatPairingCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(FormatPairingCode("ABC"), "ABC");
}

}  // namespace
}  // namespace vl::auth
