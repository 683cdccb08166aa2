/*
 * Drives the phone path end to end: a device is created or paired in a real store, its secret is
 * sent through RequireRole, and the test looks at the status, the error text and what the handler
 * saw. The tests then change one thing at a time, such as the clock, the account's role, the mode
 * or the resolver, and send the same secret again to see the effect.
 */
#include "api/core/gate/device_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/tenancy.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using auth::Role;
using testing::AuditCapture;
using testing::GateScope;

// Each test gets a gate with one deployer account, "opal", and a device store on a fake clock.
// Members are destroyed in reverse order, so `scope_` takes the security record out of the gate
// while the clock and the temporary folder used by its stores still exist.
class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(WriteFile(dir_ + "/users.json", R"({"users": [
      {"username": "opal", "passwordHash": "", "role": "deployer", "persona": "qa"}]})"));
    sec_ = std::make_shared<Security>();
    sec_->Users = *auth::LoadUserStore(dir_ + "/users.json");
    sec_->Devices = *auth::LoadDeviceStore(dir_ + "/devices.json", clock_);
    sec_->Enabled = true;
    InitSecurity(sec_);
  }

  // Runs a request through the gate; gives the status, the body and what the handler saw.
  struct Outcome {
    int status = 0;
    std::string error;
    std::string user, via, tenant;
    // A copy, because the pointer from DeviceFrom leads into the request, which is gone when Call
    // returns.
    std::optional<auth::Device> seen;
  };
  Outcome Call(const std::string& authorization, Role min = Role::kViewer) {
    Outcome out;
    auto h = RequireRole(min, [&](http::ResponseWriter& w, http::Request& r) {
      out.user = RequestUser(r).first;
      out.tenant = TenantSlug(r);
      if (const auth::Device* d = DeviceFrom(r)) out.seen = *d;
      // The audit entry is written only to learn its Via text, which names the phone behind the
      // action.
      audit::Entry e;
      e.Action = "action.restart";
      AuditLog(r, e);
      w.WriteHeader(204);
    });
    auto r = http::NewRequest("GET", "/api/x");
    r->remote_addr = "198.51.100.7:4000";
    if (!authorization.empty()) r->header.Set("Authorization", authorization);
    http::Recorder w;
    h(w, *r);
    out.status = w.code;
    // The handler's 204 has no body, so `error` stays empty on success and is filled from the JSON
    // of a refusal.
    if (!w.body.empty()) out.error = json::GetString(*json::Parse(w.body), "error");
    // Take empties the capture, so one Call never sees the entries of the one before; if there are
    // several, the last Via stays.
    for (const auto& e : capture_.Take()) out.via = e.Via;
    return out;
  }

  vl::testing::TempDir tmp_{"vl-phone"};
  std::string dir_;
  FakeClock clock_{*ParseRFC3339("2025-03-01T09:00:00Z")};
  GateScope scope_;
  AuditCapture capture_;
  std::shared_ptr<Security> sec_;
};

constexpr std::string_view kSignedOut =
    "this phone is signed out of the panel (it was removed, or not used for 90 days); pair it "
    "again";

// Pairing by code, then use: the phone has its owner's deployer role, passes a deployer route and
// is told "requires admin role" on an admin one. That refusal differs from the signed-out answer,
// as the phone itself is still accepted.
TEST_F(PhoneTest, APairedPhoneActsAsItsOwner) {
  auto pairing = sec_->Devices->StartPairing("opal", "");
  ASSERT_TRUE(pairing);
  auto paired =
      sec_->Devices->CompletePairing(pairing->code, {"Opal's Pixel", "android", "", "", ""});
  ASSERT_TRUE(paired);
  auto out = Call("Bearer " + paired->secret, Role::kDeployer);
  EXPECT_EQ(out.status, 204) << out.error;
  EXPECT_EQ(out.user, "opal");
  EXPECT_EQ(out.via, "mobile: Opal's Pixel");
  ASSERT_TRUE(out.seen);
  EXPECT_TRUE(out.seen->Hash.empty());
  EXPECT_EQ(out.seen->LastIP, "198.51.100.7");
  EXPECT_EQ(Call("Bearer " + paired->secret, Role::kAdmin).error, "requires admin role");

  // A second use of the code pairs nothing.
  EXPECT_FALSE(sec_->Devices->CompletePairing(pairing->code, {}));

  // Idle for 91 days: signed out.
  clock_.Advance(91 * 24h);
  out = Call("Bearer " + paired->secret);
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.error, kSignedOut);
}

TEST_F(PhoneTest, RevokedPhonesAndChangedAccounts) {
  auto c = sec_->Devices->Create("opal", "", "password", {});
  ASSERT_TRUE(c);
  EXPECT_EQ(Call("Bearer " + c->secret, Role::kDeployer).status, 204);
  // The secret stays the same while the account drops from deployer to viewer. The next request is
  // already refused, since the role is read from the user store on every call and not kept with
  // the device.
  ASSERT_TRUE(sec_->Users->Set("opal", "pw", Role::kViewer));
  EXPECT_EQ(Call("Bearer " + c->secret, Role::kDeployer).error, "requires deployer role");
  ASSERT_TRUE(sec_->Devices->Revoke(c->device.ID, "", ""));
  EXPECT_EQ(Call("Bearer " + c->secret).error, kSignedOut);
}

TEST_F(PhoneTest, PhonesBelongToTheirMode) {
  auto desktop_phone = sec_->Devices->Create("opal", "", "pair", {});
  auto ws_phone = sec_->Devices->Create("opal@acme.io", "t1", "pair", {});
  EXPECT_EQ(Call("Bearer " + ws_phone->secret).error, kSignedOut);  // single-host server

  // From here the gate works with workspace accounts, so the two phones change places: the one
  // without a tenant is refused and the one of "t1" is accepted.
  SetAccountAuth([](const http::Request&) { return std::optional<WorkspaceAccount>(); });
  SetDeviceAccountResolver([](const Context&, std::string_view tenant,
                              std::string_view user) -> std::optional<WorkspaceAccount> {
    if (user != "opal@acme.io") return std::nullopt;
    return WorkspaceAccount{"opal@acme.io", "operator", std::string(tenant), "acme", "", {},
                            "/d/t1"};
  });
  EXPECT_EQ(Call("Bearer " + desktop_phone->secret).error, kSignedOut);
  auto out = Call("Bearer " + ws_phone->secret, Role::kOperator);
  EXPECT_EQ(out.status, 204) << out.error;
  EXPECT_EQ(out.user, "opal@acme.io");
  EXPECT_EQ(out.tenant, "acme");

  // A resolver that answers for another workspace does not count.
  SetDeviceAccountResolver([](const Context&, std::string_view, std::string_view user) {
    return std::optional<WorkspaceAccount>(
        WorkspaceAccount{std::string(user), "admin", "t2", "other", "", {}, ""});
  });
  // The device belongs to "t1" and the answer names "t2", so even the admin role it carries gives
  // nothing.
  EXPECT_EQ(Call("Bearer " + ws_phone->secret).error, kSignedOut);
}

TEST_F(PhoneTest, OnlyTheExactBearerSpellingPresentsASecret) {
  auto r = http::NewRequest("GET", "/");
  EXPECT_FALSE(presentedDeviceSecret(*r));
  r->header.Set("Authorization", "Bearer  pgoxj_abc ");
  EXPECT_EQ(presentedDeviceSecret(*r), "pgoxj_abc");
  r->header.Set("Authorization", "bearer pgoxj_abc");
  EXPECT_FALSE(presentedDeviceSecret(*r));
  r->header.Set("Authorization", "Bearer roppx_abc");
  EXPECT_FALSE(presentedDeviceSecret(*r));
  // This request never went through the gate, so no device was put on it.
  EXPECT_EQ(DeviceFrom(*r), nullptr);

  // With authentication off a phone secret is refused, while a bare request passes.
  auto off = std::make_shared<Security>(*sec_);
  off->Enabled = false;
  InitSecurity(off);
  auto c = sec_->Devices->Create("opal", "", "pair", {});
  EXPECT_EQ(Call("Bearer " + c->secret).status, 401);
  EXPECT_EQ(Call("").status, 204);
  EXPECT_TRUE(MobileSocialInfo(*r).first.empty());
}

}  // namespace
}  // namespace vl::api::core
