/*
 * These tests drive the workspace layer from outside: picture checks, clone requests, paired
 * phones, profiles, gate hooks, per-workspace database clients and monitoring. Groups that need
 * rows run on a database fixture and seed them with plain SQL; the others use in-memory stores and
 * a fake client factory that records what was built and called. Several tests install process-wide
 * hooks through `api::core` setters, so a hook that captures a fixture must be cleared before that
 * fixture goes. The monitoring loop runs beside the test and is stepped by hand, which makes each
 * sync observable without real waiting.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/settings/accounts/accounts.h"
#include "auth/device.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/tenant_config.h"
#include "saas/avatar.h"
#include "saas/clone_broker.h"
#include "saas/dbclients.h"
#include "saas/devices.h"
#include "saas/gate.h"
#include "saas/monitoring.h"
#include "saas/profiles.h"
#include "saas/saas_test_support.h"
#include "saas/wiring.h"

namespace vl::saas {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::MemStore;
namespace settings = modules::settings;

// ---- Avatars -----------------------------------------------------------------------------------

TEST(Avatar, OnlyPicturesBySignature) {
  // One text covers both kinds of refusal, a wrong signature and too many bytes, so the table
  // needs no message of its own per row.
  const std::string refused = "an avatar must be a PNG, JPEG, GIF or WebP picture of at most 1 MiB";
  // The RIFF rows pass a length of 16 because their size field holds NUL bytes, at which a plain
  // literal would be cut short. The last row has a valid PNG signature and fails on size alone: 8
  // + 1,048,576 bytes is 8 over the limit.
  struct Case {
    std::string name, bytes, want;  // want: the type, or "" for refused
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0rest", "image/jpeg"},
      {"gif87", "GIF87a....", "image/gif"},
      {"gif89", "GIF89a....", "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"riff but not webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", ""},
      {"html", "<!doctype html><script>alert(1)</script>", ""},
      {"svg after a png-looking name", "<?xml version=\"1.0\"?><svg/>", ""},
      {"short png", "\x89PN", ""},
      {"png over 1 MiB", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1 << 20, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto r = CheckAvatar(c.bytes);
    // An empty `want` selects the refusal branch, so a row that should succeed with an empty type
    // cannot be put in this table; the empty picture is checked after the loop instead.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), refused) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // Exactly 1 MiB passes; removing the picture passes with no type.
  std::string max = std::string("GIF89a") + std::string((1 << 20) - 6, 'x');
  // The 6 signature bytes plus 1,048,570 of filler make exactly 1,048,576, so the limit is
  // inclusive.
  EXPECT_TRUE(CheckAvatar(max));
  // Empty input is a success carrying an empty type, which is how a removal is told apart from a
  // refusal.
  EXPECT_EQ(*CheckAvatar(""), "");
}

// ---- Clone broker
// --------------------------------------------------------------------------------

TEST(CloneErr, StoreErrorsBecomeTheSettingsErrors) {
  // Each row holds the addresses of the two error objects, so the check compares identities of
  // errors and not just their texts.
  const std::pair<const Error*, const Error*> cases[] = {
      {&controlplane::ErrOwnAccount(), &settings::ErrCloneOwnAccount()},
      {&controlplane::ErrClonePending(), &settings::ErrClonePending()},
      {&controlplane::ErrCloneNotFound(), &settings::ErrCloneNotFound()},
      {&controlplane::ErrCloneDecided(), &settings::ErrCloneDecided()},
      {&controlplane::ErrCloneExpired(), &settings::ErrCloneExpired()},
      {&controlplane::ErrCloneNothingToApply(), &settings::ErrCloneNothingToApply()},
  };
  for (const auto& [from, to] : cases) {
    Error e = cloneErr(*from);
    EXPECT_TRUE(e.Is(*to)) << from->message();
    // The translated error no longer matches the control plane's one, so code above the broker has
    // to test for the settings error. Only the message is carried over.
    EXPECT_FALSE(e.Is(*from)) << from->message();
    EXPECT_EQ(e.message(), from->message());
  }
  // Others pass unchanged.
  EXPECT_TRUE(cloneErr(controlplane::ErrInvalidEmail()).Is(controlplane::ErrInvalidEmail()));
  // An error without a counterpart keeps its text, so an infrastructure failure is not disguised
  // as a clone error.
  EXPECT_EQ(cloneErr(Error("connection reset")).message(), "connection reset");
}

// Adds a workspace helper to the database fixture. `AccessReview` below is an alias of this class,
// so a change here reaches those tests too.
class Broker : public controlplane::testing::DBTest {
 protected:
  // The slug doubles as the name through the repeated `$1`. When the insert returns no row the
  // result is "", so a failed insert shows up later as an empty workspace id.
  std::string Tenant(const std::string& slug) {
    auto r = SQL("INSERT INTO tenants (slug, name) VALUES ($1, $1) RETURNING id::text", {slug});
    return r.empty() ? "" : r[0].Text(0);
  }
};

// Takes one request through create, approve and consume. The order matters, because each step
// relies on the state the previous one left in the database.
TEST_F(Broker, RoundTripThroughTheSettingsInterface) {
  std::string a = Tenant("a"), b = Tenant("b");
  // Held by its interface type, so the test uses only what the settings module can call. The
  // broker gets a bare pointer; the fixture keeps ownership of the store.
  std::shared_ptr<settings::CloneBroker> broker =
      std::make_shared<WorkspaceCloneBroker>(store_.get());
  // The two addresses differ only in letter case and still count as the same account.
  auto own = broker->Create(ctx_, a, "ann@a.example", "ANN@a.example", "");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(settings::ErrCloneOwnAccount()));
  auto req = broker->Create(ctx_, a, "ann@a.example", "bob@b.example", "hi");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Status, "pending");
  EXPECT_EQ(req->Note, "hi");
  // While the first request is pending, a second one from the same workspace to the same address
  // is refused, even with a different note.
  EXPECT_TRUE(broker->Create(ctx_, a, "ann@a.example", "bob@b.example", "")
                  .error()
                  .Is(settings::ErrClonePending()));
  auto in = broker->Incoming(ctx_, "Bob@B.example");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ((*in)[0].ID, req->ID);
  const settings::Documents docs = {{"briefing.json", "{}"}};
  // Someone other than the addressee gets "not found", the same answer as for an id that does not
  // exist. The attempt must also leave the request pending, or Bob's approval below would fail.
  EXPECT_TRUE(broker->Approve(ctx_, req->ID, "eve@e.example", b, docs)
                  .error()
                  .Is(settings::ErrCloneNotFound()));
  ASSERT_TRUE(broker->Approve(ctx_, req->ID, "bob@b.example", b, docs));
  // A decision is final: once approved, the request cannot be denied, not even by the person who
  // approved it.
  EXPECT_TRUE(broker->Deny(ctx_, req->ID, "bob@b.example").error().Is(settings::ErrCloneDecided()));
  // After a change of master key the grant cannot be opened and stays approved.
  auto rekeyed =
      controlplane::Store::Open(ctx_, dsn_, *controlplane::NewCipher(std::string(32, 'q')));
  ASSERT_TRUE(rekeyed);
  // This broker works on the same rows as the first one, but its cipher has a different 32-byte
  // key.
  WorkspaceCloneBroker other(rekeyed->get());
  // The failed attempt must not use up the grant. If it marked the request as applied before
  // opening the documents, the consume with the right key further down would find nothing.
  auto lost = other.Consume(ctx_, req->ID, a);
  ASSERT_FALSE(lost);
  auto out = broker->Outgoing(ctx_, a);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].Status, "approved");
  auto got = broker->Consume(ctx_, req->ID, a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, docs);
  // A grant is handed out once; the first successful consume moves the request to "applied", and a
  // repeat has nothing left to deliver.
  EXPECT_TRUE(broker->Consume(ctx_, req->ID, a).error().Is(settings::ErrCloneNothingToApply()));
  out = broker->Outgoing(ctx_, a);
  EXPECT_EQ((*out)[0].Status, "applied");
  EXPECT_TRUE((*out)[0].AppliedAt);
}

// ---- Phones of workspace members -------------------------------------------------------------

// A paired phone of a workspace calls a guarded route with its secret.
class Phones : public controlplane::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal assertion inside the base `SetUp` returns from that function only. Without this
    // check the lines below would run with no database behind them.
    if (HasFatalFailure()) return;
    tenant_ = SQL("INSERT INTO tenants (slug, name, status) VALUES ('acme', 'Acme', 'active') "
                  "RETURNING id::text")[0]
                  .Text(0);
    sec_ = std::make_shared<api::core::Security>();
    // The device store keeps its file in this test's own directory and takes its time from the
    // fake clock, so neither earlier runs nor the real date affect the outcome.
    sec_->Devices = *auth::LoadDeviceStore(tmp_.File("devices.json"), clock_);
    sec_->Enabled = true;
    api::core::InitSecurity(sec_);
    api::core::SetSaaSMode(true);
    // This account hook finds nobody, which leaves the bearer secret as the only way in. A 204
    // therefore proves that the phone path worked.
    api::core::SetAccountAuth(
        [](const http::Request&) { return std::optional<api::core::WorkspaceAccount>(); });
    // The resolver links a paired phone to a membership: given the workspace id and the owner's
    // address kept with the device, it looks up the account in this store.
    api::core::SetDeviceAccountResolver(WorkspaceDeviceAccount(store_.get()));
  }
  // Stores a user together with a membership of the given role and status. The user row always
  // says admin, so a test that sees another role knows it came from the membership.
  void Member(const std::string& email, const std::string& role, const std::string& status) {
    auto u =
        SQL("INSERT INTO users (tenant_id, email, password_hash, role) VALUES ($1::uuid, $2, 'x', "
            "'admin') RETURNING id::text",
            {tenant_, email});
    // This ends only the helper, not the calling test, which goes on with the failure recorded.
    ASSERT_FALSE(u.empty());
    // The upsert sets the wanted role and status whether or not a membership for this pair already
    // exists after the user insert.
    SQL("INSERT INTO memberships (user_id, tenant_id, role, status) VALUES ($1::uuid, $2::uuid, "
        "$3, $4) ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = $3, status = $4",
        {u[0].Text(0), tenant_, role, status});
  }
  // The names stay empty when the guard turns the call away, since only the guarded handler fills
  // them.
  struct Outcome {
    int status = 0;
    std::string user, tenant;
  };
  // Sends one request with the secret through the role guard and reports the status plus the
  // identity the handler saw. The handler answers 204, so that status means the guard let the call
  // through.
  Outcome Call(const std::string& secret) {
    Outcome out;
    auto h =
        api::core::RequireRole(auth::Role::kViewer, [&](http::ResponseWriter& w, http::Request& r) {
          out.user = api::core::RequestUser(r).first;
          out.tenant = api::core::TenantSlug(r);
          w.WriteHeader(204);
        });
    auto r = http::NewRequest("GET", "/api/x");
    r->remote_addr = "198.51.100.7:4000";
    r->header.Set("Authorization", "Bearer " + secret);
    http::Recorder w;
    h(w, *r);
    out.status = w.code;
    return out;
  }
  // Members are destroyed in reverse order of declaration, so the directory and the clock outlive
  // `scope_` and this fixture's reference to the device store that uses them.
  vl::testing::TempDir tmp_{"vl-phones"};
  FakeClock clock_{*ParseRFC3339("2026-03-01T09:00:00Z")};
  api::core::testing::GateScope scope_;
  std::shared_ptr<api::core::Security> sec_;
  std::string tenant_;
};

TEST_F(Phones, APhoneActsForItsMember) {
  Member("Opal@Acme.example", "operator", "active");
  Member("sid@acme.example", "deployer", "suspended");
  // The owner's name differs from the stored address in letter case only.
  auto opal = sec_->Devices->Create("opal@acme.example", tenant_, "pair", {});
  // A device can be created for an owner who is suspended or unknown. Membership is looked up when
  // the phone calls, so the refusals come from `Call` and not from here.
  auto sid = sec_->Devices->Create("sid@acme.example", tenant_, "pair", {});
  auto gone = sec_->Devices->Create("gone@acme.example", tenant_, "pair", {});
  // The owner is a valid member, but the device names no workspace. The address alone must not
  // lead to one.
  auto elsewhere = sec_->Devices->Create("opal@acme.example", "", "pair", {});
  ASSERT_TRUE(opal && sid && gone && elsewhere);
  auto out = Call(opal->secret);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.user, "Opal@Acme.example");  // the address as stored
  EXPECT_EQ(out.tenant, "acme");
  EXPECT_EQ(Call(sid->secret).status, 401);   // a suspended member
  EXPECT_EQ(Call(gone->secret).status, 401);  // not a member
  EXPECT_EQ(Call(elsewhere->secret).status, 401);
  // From here on the resolver is called directly, which shows the role that the guard's handler
  // does not report.
  auto resolve = WorkspaceDeviceAccount(store_.get());
  auto acct = resolve(ctx_, tenant_, "OPAL@acme.example");
  ASSERT_TRUE(acct);
  // The user row says admin; operator comes from the membership.
  EXPECT_EQ(acct->Role, "operator");
  EXPECT_EQ(acct->TenantSlug, "acme");
  // A blank address, an empty workspace id and an id that is not a UUID each give no account.
  EXPECT_FALSE(resolve(ctx_, tenant_, "   "));
  EXPECT_FALSE(resolve(ctx_, "", "opal@acme.example"));
  EXPECT_FALSE(resolve(ctx_, "not-a-uuid", "opal@acme.example"));
}

// ---- Profiles ----------------------------------------------------------------------------------

class Profiles : public controlplane::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // Taken before the move below, because `store_` is empty afterwards. The helper `Q` and the
    // tests reach the store through this pointer.
    store_ptr_ = store_.get();
    svc_.Store = std::move(store_);
    tenant_ =
        Q("INSERT INTO tenants (slug, name, status) VALUES ('acme', 'Acme', 'active') "
          "RETURNING id::text");
    // Ann's account role is admin while her membership, set next, says operator. The difference
    // lets the tests tell which of the two is reported.
    ann_ =
        Q("INSERT INTO users (tenant_id, email, password_hash, role) VALUES ($1::uuid, "
          "'ann@acme.example', 'x', 'admin') RETURNING id::text",
          {tenant_});
    Q("INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1::uuid, $2::uuid, "
      "'operator') ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = 'operator' RETURNING "
      "role",
      {ann_, tenant_});
    auto u = store_ptr_->UserByID(ctx_, ann_);
    ASSERT_TRUE(u);
    // A real session is stored so that requests are resolved through the same lookup as in
    // service, not through a stubbed account.
    auto s = store_ptr_->CreateSession(ctx_, "active", *u);
    ASSERT_TRUE(s);
    req_ = http::NewRequest("GET", "/api/profile");
    // The session travels in this cookie; a request built without it counts as having no session.
    req_->header.Set("Cookie", "vl_account=" + s->Token);
  }
  void TearDown() override { svc_.Close(); }
  // Runs one statement and returns the first column of its first row, or "" when there is no row.
  // A failing statement marks the test as failed but does not stop it. Updates passed here end in
  // RETURNING so that they yield a row.
  std::string Q(const std::string& sql, const pg::Params& p = {}) {
    auto r = store_ptr_->Pool().Query(ctx_, sql, p);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r && !r->empty() ? (*r)[0].Text(0) : "";
  }
  controlplane::Service svc_;
  // Not owned: valid only as long as `svc_` holds the store.
  controlplane::Store* store_ptr_ = nullptr;
  std::string tenant_, ann_;
  std::unique_ptr<http::Request> req_;
};

// What start-up installs into the gate and the settings module answers from this control plane.
TEST_F(Profiles, StartUpAdaptersServeTheControlPlane) {
  // Builds the adapters from the service alone; the calls below go through the returned objects,
  // without installing them anywhere.
  auto adapters = NewWorkspaceAdapters(svc_);
  ASSERT_TRUE(adapters.device_account);
  ASSERT_TRUE(adapters.clone_broker);
  ASSERT_TRUE(adapters.profile_account);
  auto p = adapters.profile_account->Profile(ctx_, *req_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Email, "ann@acme.example");
  auto in = adapters.clone_broker->Incoming(ctx_, "ann@acme.example");
  ASSERT_TRUE(in) << in.error().message();
  // Nobody has asked Ann for a clone, and that is a success with an empty list, not an error.
  EXPECT_TRUE(in->empty());
}

TEST_F(Profiles, RoleOfTheMembershipAndPicturesOnly) {
  WorkspaceProfiles profiles(&svc_);
  auto p = profiles.Profile(ctx_, *req_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Email, "ann@acme.example");
  EXPECT_EQ(p->Role, "operator");  // the account's own role is admin
  EXPECT_FALSE(p->TwoFactor);
  EXPECT_FALSE(p->HasAvatar);

  // An SVG or HTML "picture" is refused, whatever type it claims.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>";
  for (const auto& [type, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"image/svg+xml", svg}, {"image/png", svg}, {"text/html", "<script>x</script>"}}) {
    auto set = profiles.SetAvatar(ctx_, *req_, type, bytes);
    ASSERT_FALSE(set) << type;
    EXPECT_EQ(set.error().message(),
              "an avatar must be a PNG, JPEG, GIF or WebP picture of at most 1 MiB");
  }
  // None of the refused uploads left anything behind; a picture that was never set reads as "not
  // found".
  EXPECT_TRUE(profiles.Avatar(ctx_, *req_).error().Is(controlplane::ErrNotFound()));
  // A PNG is stored under the type its bytes say.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ASSERT_TRUE(profiles.SetAvatar(ctx_, *req_, "text/html", png));
  auto got = profiles.Avatar(ctx_, *req_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "image/png");
  EXPECT_EQ(got->second, png);
  // The flag in the profile follows the stored picture: false before the upload, true now.
  EXPECT_TRUE(profiles.Profile(ctx_, *req_)->HasAvatar);
  // Empty bytes remove it.
  ASSERT_TRUE(profiles.SetAvatar(ctx_, *req_, "", ""));
  auto gone = profiles.Avatar(ctx_, *req_);
  ASSERT_FALSE(gone);
  // After a removal the answer is the same as before the first upload.
  EXPECT_TRUE(gone.error().Is(controlplane::ErrNotFound()));
}

// Separates the two kinds of access: reading the profile needs an active membership, because the
// role comes from it, while changing one's own name, interests or picture needs just the session.
TEST_F(Profiles, SuspendedMemberKeepsItsOwnSettings) {
  WorkspaceProfiles profiles(&svc_);
  Q("INSERT INTO users (tenant_id, email, password_hash, username) VALUES ($1::uuid, "
    "'bob@acme.example', 'x', 'bobby') RETURNING id::text",
    {tenant_});
  // User names are unique regardless of letter case, so "BOBBY" collides with the stored "bobby".
  // The caller gets the settings module's error for it.
  auto taken = profiles.SetUsername(ctx_, *req_, "BOBBY");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(settings::ErrUsernameTaken()));
  Q("UPDATE memberships SET status = 'suspended' WHERE user_id::text = $1 RETURNING status",
    {ann_});
  auto p = profiles.Profile(ctx_, *req_);
  // The session itself is still valid; it is the suspended membership that makes this call fail.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no membership in that workspace");
  EXPECT_TRUE(profiles.SetUsername(ctx_, *req_, "ann"));
  EXPECT_TRUE(profiles.Update(ctx_, *req_, "Ann", {"postgres"}));
  // No type is claimed here, yet image/gif is stored, because the type is taken from the 6
  // signature bytes.
  EXPECT_TRUE(profiles.SetAvatar(ctx_, *req_, "", std::string("GIF89a", 6) + "x"));
  // Joining the columns checks three changes in one query. In SQL a null in any of them makes the
  // whole text null, so one missing value is enough to fail the comparison.
  EXPECT_EQ(Q("SELECT username || '|' || display_name || '|' || avatar_type FROM users WHERE "
              "id::text = $1",
              {ann_}),
            "ann|Ann|image/gif");
  // Without a session nothing is changed.
  auto bare = http::NewRequest("GET", "/api/profile");
  EXPECT_FALSE(profiles.Update(ctx_, *bare, "X", {}));
}

// ---- The gate's workspace hooks ----------------------------------------------------------------

// The hooks are built into the object start-up hands to the gate; building them installs nothing.
TEST_F(Profiles, WorkspaceGateHooksOverTheService) {
  api::core::testing::GateScope scope;
  WorkspaceGate gate;
  // Only fills the fields of `gate`, which keep working on the service passed in; the service must
  // therefore outlive them.
  InstallWorkspaceGate(gate, &svc_);
  EXPECT_FALSE(api::core::AccountAuthInstalled());
  EXPECT_EQ(api::core::WorkspaceTokens(), nullptr);
  ASSERT_TRUE(gate.account && gate.tokens && gate.token_admin);

  auto a = gate.account(*req_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Username, "ann@acme.example");
  EXPECT_EQ(a->Role, "operator");  // the membership's role, not the account's
  EXPECT_EQ(a->TenantID, tenant_);
  EXPECT_EQ(a->TenantSlug, "acme");
  // Without the session cookie there is no account, although the path is the same.
  EXPECT_FALSE(gate.account(*http::NewRequest("GET", "/api/profile")));

  // A zero duration does not make the token expire at once, as its use below shows. The result
  // pairs the secret, needed for signing in, with the stored record.
  auto made = gate.token_admin->Create(ctx_, tenant_, "ci", "viewer", {}, Duration());
  ASSERT_TRUE(made) << made.error().message();
  auto listed = gate.token_admin->List(ctx_, tenant_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "ci");
  // Resolving a secret gives the token's record and an account to act as. That account is named
  // after the token, so "ci" becomes "token:ci" and cannot be mistaken for a member's address.
  auto t = gate.tokens(ctx_, made->first);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->second.Username, "token:ci");
  EXPECT_EQ(t->second.TenantSlug, "acme");
  EXPECT_EQ(t->first.ID, made->second.ID);
  EXPECT_FALSE(gate.tokens(ctx_, "vl_not-a-token"));

  // A suspended workspace ends both its sessions and its tokens at the gate.
  Q("UPDATE tenants SET status = 'suspended' WHERE id::text = $1 RETURNING status", {tenant_});
  // The request and the token are the very ones accepted above, so the workspace's status must be
  // looked up on each call and not remembered from the first.
  EXPECT_FALSE(gate.account(*req_));
  EXPECT_FALSE(gate.tokens(ctx_, made->first));
}

// ---- Per-workspace database clients ------------------------------------------------------------

TEST(TenantDirName, Cases) {
  // Characters outside the kept set become dashes, and dashes and underscores are trimmed at the
  // ends: "../../etc" loses its leading run and "ws_1-" its last dash. If nothing is left, the
  // name is "workspace". The limit applies before the trimming: in the last row "é" takes one of
  // the 64 places and is then trimmed, leaving 63 letters rather than 64.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"acme", "acme"},
      {"a/b c", "a-b-c"},
      {"../../etc", "etc"},
      {"--__--", "workspace"},
      {"", "workspace"},
      {"été", "t"},
      {"ws_1-", "ws_1"},
      {std::string(100, 'x'), std::string(64, 'x')},
      // A multi-byte character counts once towards the 64.
      {"é" + std::string(100, 'y'), std::string(63, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(tenantDirName(c.id), c.want) << c.id;
}

TEST(TenantBackupRoot, UnderTheRootAndAbsolute) {
  {
    // The inner block ends this override before the next one starts. Blanks around the value are
    // dropped, and the workspace id passes through the same name rules as in the table above.
    vl::testing::ScopedEnv env("VL_DBCLIENT_BACKUP_ROOT", "  /srv/backups  ");
    EXPECT_EQ(tenantBackupRoot("a b"), "/srv/backups/a-b");
  }
  vl::testing::ScopedEnv env("VL_DBCLIENT_BACKUP_ROOT", "");
  auto root = tenantBackupRoot("w1");
  // With an empty variable the root falls back to a directory below the current one, returned as
  // an absolute path.
  EXPECT_EQ(root, (std::filesystem::current_path() / "data" / "dbclient-backups" / "w1").string());
}

// The access review of a workspace lists its members and API tokens from the control plane.
using AccessReview = Broker;

TEST_F(AccessReview, MembersAndTokensOfTheWorkspaceOnly) {
  std::string a = Tenant("a"), b = Tenant("b");
  // One user in each workspace, so that a listing without a workspace filter would return two rows
  // and fail the size check.
  SQL("INSERT INTO users (tenant_id, email, password_hash, role) VALUES ($1::uuid, "
      "'ann@a.example', "
      "'h', 'admin'), ($2::uuid, 'bob@b.example', 'h', 'viewer')",
      {a, b});
  ASSERT_TRUE(
      store_->CreateToken(ctx_, a, "deploy bot", "operator", {"prod"}, std::chrono::hours(24)));
  ASSERT_TRUE(store_->CreateToken(ctx_, b, "other", "viewer", {}, Duration{}));
  modules::monitoring::Wiring wiring;
  // Puts the two listing functions into `wiring`; they read from the store passed here, which must
  // stay alive while they are in use.
  InstallAccessReview(wiring, store_.get());
  ASSERT_TRUE(wiring.members && wiring.tokens);
  auto members = wiring.members(ctx_, a);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Email, "ann@a.example");
  // No membership is inserted in this test, yet Ann is listed with the role given in her user row.
  EXPECT_EQ((*members)[0].Role, "admin");
  EXPECT_FALSE((*members)[0].SecondFactor);
  auto tokens = wiring.tokens(ctx_, a);
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].Name, "deploy bot");
  EXPECT_EQ((*tokens)[0].Role, "operator");
  EXPECT_EQ((*tokens)[0].Envs, (std::vector<std::string>{"prod"}));
  // This token was created with a lifetime of 24 hours, so the listing must carry an expiry.
  EXPECT_TRUE((*tokens)[0].ExpiresAt.has_value());
}

class DBClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is process-wide and captures this fixture, which is why `TearDown` has to clear it.
    api::core::SetTenantConfig(
        [this](const std::string& id) -> std::shared_ptr<cfgstore::Store> { return Store(id); });
  }
  void TearDown() override { api::core::SetTenantConfig(nullptr); }
  // Creates a workspace's store on first use and returns the same object from then on. A test can
  // therefore write a document, or switch on read failures, in the very store the server reads.
  // The lock is needed because requests may arrive from several threads.
  std::shared_ptr<MemStore> Store(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& s = stores_[id];
    if (!s) s = std::make_shared<MemStore>(id);
    return s;
  }
  // Sends one request as the given workspace, using the same string as id and slug. An empty
  // string leaves the request without a workspace.
  http::Recorder Call(const std::string& tenant) {
    auto r = http::NewRequest("GET", "/api/dbclient/connections");
    if (!tenant.empty()) api::core::RequestWithTenant(*r, {tenant, tenant, ""});
    http::Recorder w;
    clients_.ServeHTTP(w, *r);
    return w;
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemStore>> stores_;
  // Must stay above `clients_`, whose initializer uses it; members are initialized in order of
  // declaration.
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  TenantDBClients clients_{"1.2.3", factory_};
};

TEST_F(DBClients, NoWorkspaceIsRefused) {
  auto w = Call("");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "no workspace for this request\n");
  // The refusal comes before any server is built.
  EXPECT_TRUE(factory_->built.empty());
}

TEST_F(DBClients, OneIsolatedServerPerWorkspace) {
  vl::testing::ScopedEnv env("VL_DBCLIENT_BACKUP_ROOT", "/backups");
  // A line of the fake format is a connection name, an engine and a connection string, with an
  // optional environment after them.
  ASSERT_TRUE(Store("w/1")->Write(Context::Background(), "dbclient.yaml", "pg1 postgres h1\n"));
  // w2 has no document: a client without connections.
  auto a = Call("w/1");
  auto b = Call("w 2");
  auto a2 = Call("w/1");
  EXPECT_EQ(a.code, 200);
  // The fake server answers with its backup root, a bar and its connection names, each followed by
  // a comma. The id "w/1" appears as the directory "w-1".
  EXPECT_EQ(a.body, "/backups/w-1|pg1,");
  EXPECT_EQ(b.body, "/backups/w-2|");
  EXPECT_EQ(a2.body, a.body);
  ASSERT_EQ(factory_->built.size(), 2u);  // the second request of w/1 reused its server
  // The first server built belongs to w/1, the first workspace called.
  const auto& o = factory_->built[0]->options;
  EXPECT_EQ(o.Version, "1.2.3");
  EXPECT_TRUE(o.Isolated);
  EXPECT_TRUE(o.Dial);
  EXPECT_TRUE(o.Tunnels);
  EXPECT_TRUE(o.Environments);
  EXPECT_TRUE(factory_->built[0]->guard);
  // The dial control is the workspace egress rule: the panel's loopback stays out of reach.
  api::core::SetSaaSMode(true);
  vl::testing::ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", "");
  auto refused = o.Dial("tcp", "127.0.0.1:5432", -1);
  // The mode is process-wide, so it is switched back before the assertion, which would leave the
  // test on failure and carry the mode into later tests.
  api::core::SetSaaSMode(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this address is not reachable from workspace mode");
}

TEST_F(DBClients, BackupSchedulesLiveInTheWorkspaceStore) {
  // The server, and with it the options examined below, exists only after a first request.
  EXPECT_EQ(Call("w1").code, 200);
  ASSERT_EQ(factory_->built.size(), 1u);
  const auto& o = factory_->built[0]->options;
  ASSERT_TRUE(o.ReadSchedules && o.WriteSchedules);
  auto none = o.ReadSchedules();
  ASSERT_TRUE(none);
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // there is a document. A workspace that never saved a schedule is a success without a value.
  EXPECT_FALSE(*none);  // no document yet
  ASSERT_TRUE(o.WriteSchedules("{\"version\": 1}\n"));
  // The text reaches the workspace's store unchanged, under its own document name beside
  // dbclient.yaml.
  EXPECT_EQ(Store("w1")->docs.at("schedules.json"), "{\"version\": 1}\n");
  auto back = o.ReadSchedules();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "{\"version\": 1}\n");
  // A store that cannot be read is an error, not an empty document.
  Store("w1")->fail_reads = true;
  auto down = o.ReadSchedules();
  ASSERT_FALSE(down);
  // If this came back as "no document", a later save could overwrite schedules that are merely out
  // of reach for the moment.
  EXPECT_EQ(down.error().message(), "database is down");
}

TEST_F(DBClients, FirstRequestsAtOnceBuildOneServer) {
  std::vector<std::thread> ts;
  // Eight first requests race for the same workspace. Without mutual exclusion around the build,
  // two of them could both find no server and each make one.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { Call("w1"); });
  for (auto& t : ts) t.join();
  // Read after the joins, so no other thread can still be adding to the list.
  EXPECT_EQ(factory_->built.size(), 1u);
}

TEST_F(DBClients, InvalidDocumentFailsOnlyThatWorkspaceUntilFixed) {
  ASSERT_TRUE(Store("bad")->Write(Context::Background(), "dbclient.yaml", "!oops\n"));
  vl::testing::LogCapture logs;
  // The second round shows that a failed build does not leave a half-made server behind: the next
  // request gets the same answer.
  for (int i = 0; i < 2; ++i) {
    auto w = Call("bad");
    EXPECT_EQ(w.code, 500);
    EXPECT_EQ(w.body, "could not load this workspace's database connections\n");
  }
  // The cause goes to the log only, while the response above carries a general text without
  // details of the document.
  EXPECT_NE(logs.Messages().find(
                "dbclient: building server for tenant bad: failed to parse config file: bad line"),
            std::string::npos);
  EXPECT_EQ(Call("good").code, 200);
  // An unreadable document is retried too.
  Store("down")->fail_reads = true;
  EXPECT_EQ(Call("down").code, 500);
  Store("down")->fail_reads = false;
  // Nothing was reset in between but the store itself, so the failure cannot have been remembered.
  EXPECT_EQ(Call("down").code, 200);
  // Fixed: the next request builds the server.
  ASSERT_TRUE(Store("bad")->Write(Context::Background(), "dbclient.yaml", "ok postgres h\n"));
  // Cutting at the bar drops the backup root, which depends on the current directory because this
  // test does not set the variable.
  EXPECT_EQ(Call("bad").body.substr(Call("bad").body.find('|')), "|ok,");
}

TEST_F(DBClients, ReloadTakesAnImport) {
  auto store = Store("w1");
  // Before the first request nothing is reloaded and nothing read.
  clients_.Reload(store);
  // A workspace without a server needs no reload, since its first request reads the current
  // document anyway.
  EXPECT_EQ(store->reads, 0);
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml", "old postgres h\n"));
  EXPECT_NE(Call("w1").body.find("|old,"), std::string::npos);
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml", "new postgres h\nz mysql h\n"));
  clients_.Reload(store);
  // The next request sees the new connections in place of the old one, without a restart.
  EXPECT_NE(Call("w1").body.find("|new,z,"), std::string::npos);
  // An invalid import is logged and the running connections stay.
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml", "!broken\n"));
  vl::testing::LogCapture logs;
  clients_.Reload(store);
  // `Reload` returns nothing to this test, so the log is where the failure shows.
  EXPECT_NE(logs.Messages().find("dbclient: reloading tenant w1 after a settings import: "
                                 "failed to parse config file: bad line"),
            std::string::npos);
  // The new document has to be parsed completely before the running connections are replaced;
  // otherwise a bad import would cut the workspace off from its databases.
  EXPECT_NE(Call("w1").body.find("|new,z,"), std::string::npos);
  // A store without a workspace is ignored.
  clients_.Reload(std::make_shared<MemStore>(""));
  // Still the one server from the first request: a reload changes its connections and does not
  // build another.
  EXPECT_EQ(factory_->built.size(), 1u);
}

// Saving through the client writes dbclient.yaml into the workspace's own rows, sealed.
class DBClientsSealed : public controlplane::testing::DBTest {};

TEST_F(DBClientsSealed, SaveIsSealed) {
  auto id = SQL("INSERT INTO tenants (slug, name) VALUES ('s', 'S') RETURNING id::text")[0].Text(0);
  // Here the hook hands out the database-backed store instead of the in-memory one, so that the
  // sealing itself is tested.
  api::core::SetTenantConfig(
      [this](const std::string& t) { return controlplane::TenantConfig(store_.get(), t); });
  auto factory = std::make_shared<FakeFactory>();
  TenantDBClients clients("v", factory);
  auto r = http::NewRequest("GET", "/api/dbclient/connections");
  api::core::RequestWithTenant(*r, {id, "s", ""});
  http::Recorder w;
  clients.ServeHTTP(w, *r);
  EXPECT_EQ(w.code, 200);
  ASSERT_EQ(factory->built.size(), 1u);
  DBClientConfig c;
  c.Connections["prod"] = {"postgres", "postgres://u:secret-pw@db/x", ""};
  // `Persist` is the function the server is given for saving its configuration; calling it
  // directly stands for a save made in the client.
  ASSERT_TRUE(factory->built[0]->options.Persist(c));
  // The query names no workspace, so the count of one also shows that the save wrote a single row.
  auto row = SQL("SELECT encrypted, data FROM tenant_config WHERE doc = 'dbclient.yaml'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].Bool(0));
  // The column is searched as raw bytes: the password must not appear anywhere in what is stored.
  EXPECT_EQ(row[0].Bytes(1).find("secret-pw"), std::string::npos);
  auto back = controlplane::TenantConfig(store_.get(), id)->Read(ctx_, "dbclient.yaml");
  ASSERT_TRUE(back);
  // Read through the workspace's store, the document is complete again, password included, so
  // sealing loses nothing.
  EXPECT_EQ(*back, "prod postgres postgres://u:secret-pw@db/x\n");
  // Cleared because the lambda captures this fixture.
  api::core::SetTenantConfig(nullptr);
}

// ---- Workspace monitoring ----------------------------------------------------------------------

class Monitoring : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  modules::monitoring::Wiring monitors_;
};

TEST_F(Monitoring, TargetsInByteOrder) {
  auto store = std::make_shared<MemStore>("w1");
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml",
                           "b postgres h\na postgres h\nC mysql h\n"));
  auto targets = DBClientTargetsForWorkspace(factory_.get(), store);
  ASSERT_EQ(targets.size(), 3u);
  std::vector<std::string> names;
  for (const auto& t : targets) {
    names.push_back(t.Name);
    EXPECT_EQ(t.Type, "db");
    EXPECT_EQ(t.Connection, t.Name);
    // A target carries no address. It names the saved connection, and the prober looks up the
    // connection string under that name, so passwords stay out of the target list.
    EXPECT_TRUE(t.URL.empty());
  }
  // Bytes are compared, not letters: "C" is 0x43 and sorts before "a" at 0x61, whatever the order
  // in the document.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
}

TEST_F(Monitoring, MissingOrInvalidDocument) {
  vl::testing::LogCapture logs;
  auto none = std::make_shared<MemStore>("w1");
  EXPECT_TRUE(DBClientTargetsForWorkspace(factory_.get(), none).empty());
  // A missing document is the normal state of a workspace without databases and is not logged,
  // unlike the invalid one below, which gives the same empty list.
  EXPECT_EQ(logs.Messages(), "");
  auto bad = std::make_shared<MemStore>("w2");
  ASSERT_TRUE(bad->Write(Context::Background(), "dbclient.yaml", "!x\n"));
  EXPECT_TRUE(DBClientTargetsForWorkspace(factory_.get(), bad).empty());
  EXPECT_NE(logs.Messages().find("monitor: cannot read saved DB connections for workspace \"w2\": "
                                 "failed to parse config file: bad line"),
            std::string::npos);
  // The listing has no way to return an error and logs it; the probe hands the same cause to its
  // caller.
  auto probe = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), bad, "x");
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->message(),
            "cannot read this workspace's database connections: failed to parse config file: bad "
            "line");
}

TEST_F(Monitoring, Probes) {
  auto store = std::make_shared<MemStore>("w1");
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml",
                           "direct postgres postgres://u:pw@10.0.0.5/db\n"
                           "viaenv postgres postgres://u:pw@db.internal/db env1\n"
                           "down postgres refuse-me env1\n"
                           "odd oracle x\n"));
  vl::testing::LogCapture logs;
  auto ok = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "direct");
  EXPECT_EQ(ok.engine, "postgres");
  EXPECT_FALSE(ok.error);
  // A direct connection carries the egress rule, a tunnelled one goes to the tunnel's end.
  auto via = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "viaenv");
  EXPECT_FALSE(via.error);
  auto down = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "down");
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->message(), "connection refused");
  // The log shows the order of the steps. A tunnelled probe opens the tunnel, connects to its end,
  // pings, closes the connection and only then takes the tunnel down. When the connect fails, as
  // for "down", there is nothing to ping or close, but the tunnel must still go, or each failed
  // probe would leave one open.
  EXPECT_EQ(factory_->log, (std::vector<std::string>{
                               "adapter postgres dial=true", "connect postgres://u:pw@10.0.0.5/db",
                               "ping", "close", "adapter postgres dial=false", "tunnel env1",
                               "connect tunnelled:postgres://u:pw@db.internal/db", "ping", "close",
                               "untunnel", "adapter postgres dial=false", "tunnel env1",
                               "connect tunnelled:refuse-me", "untunnel"}));
  auto gone = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "nope");
  // With no saved connection there is no engine to report; for "odd" below the engine is known
  // from the document even though no adapter exists for it.
  EXPECT_EQ(gone.engine, "");
  EXPECT_EQ(gone.error->message(), "no saved DB client connection named \"nope\"");
  auto odd = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "odd");
  EXPECT_EQ(odd.engine, "oracle");
  EXPECT_EQ(odd.error->message(), "unknown adapter: \"oracle\" (available: [postgres])");
  // Set only now, so that the earlier probes and the exact log comparison above are not affected.
  factory_->ping_error = Error("ping timed out");
  auto slow = ProbeWorkspaceDBConnection(Context::Background(), factory_.get(), store, "direct");
  EXPECT_EQ(slow.error->message(), "ping timed out");
  // Probes log nothing, connection strings least of all.
  EXPECT_EQ(logs.Messages(), "");
}

// A sync loop driven by hand: each wait blocks until the test lets one period pass.
class Ticker {
 public:
  // Stands in for the loop's sleep. It announces itself through `waiting_`, blocks, and returns
  // true for a period that passed or false to end the loop. A pending tick wins over a stop.
  // `ctx.Done()` is looked at only when `cv_` is notified, so cancelling the context does not by
  // itself wake a blocked call; `Stop` does.
  bool Wait(const Context& ctx, Duration d) {
    std::unique_lock lock(mu_);
    asked_ = d;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ticks_ > 0 || stopped_ || ctx.Done(); });
    --waiting_;
    if (ticks_ == 0) return false;
    --ticks_;
    return true;
  }
  // Lets one period pass and waits until the loop is back waiting.
  void Tick() {
    std::unique_lock lock(mu_);
    ++ticks_;
    cv_.notify_all();
    // Checking `waiting_` alone would succeed at once, because the loop has not yet woken and
    // still counts as waiting. `Wait` lowers both counters under one lock, so this condition holds
    // only after the loop has used the tick, finished its pass and come back.
    cv_.wait(lock, [&] { return ticks_ == 0 && waiting_ > 0; });
  }
  // Lets a test wait for the loop's first pass, which happens before its first wait.
  void WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  // The stop is permanent: each later `Wait` without a pending tick returns false at once.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  Duration asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0, waiting_ = 0;
  bool stopped_ = false;
  Duration asked_{};
};

TEST_F(Monitoring, SyncFollowsActiveWorkspaces) {
  // Guards the list, the failure switch and the recorded syncs, which the loop touches while the
  // test reads or changes them.
  std::mutex mu;
  std::vector<controlplane::Tenant> active = {{"t1", "one", "One", "active", ""},
                                              {"t2", "two", "Two", "active", ""}};
  bool fail_list = false;
  std::vector<std::vector<std::string>> syncs;
  bool closed = false;
  MonitorRegistryHooks hooks{
      [](const std::string&) { return std::shared_ptr<modules::monitoring::MonitorSet>(); },
      [&](const std::vector<std::string>& ids) {
        std::lock_guard lock(mu);
        syncs.push_back(ids);
      },
      [&] { closed = true; },
  };
  auto lister = [&](const Context&) -> Result<std::vector<controlplane::Tenant>> {
    std::lock_guard lock(mu);
    if (fail_list) return Fail("connection refused");
    return active;
  };
  Ticker ticker;
  vl::testing::LogCapture logs;
  // The lambdas refer to local variables of this test, so the loop has to be ended, through `Stop`
  // and `close`, before the test returns.
  auto close =
      startWorkspaceMonitoring(Context::Background(), monitors_, factory_, lister, hooks,
                               [&](const Context& ctx, Duration d) { return ticker.Wait(ctx, d); });
  ticker.WaitUntilWaiting();
  EXPECT_EQ(ticker.asked(), 120s);
  {
    // The lock lives in its own block because `Tick` waits for a pass that calls `lister`, which
    // takes the same mutex. Holding it across the tick would block both sides for good.
    std::lock_guard lock(mu);
    ASSERT_EQ(syncs.size(), 1u);  // at once
    EXPECT_EQ(syncs[0], (std::vector<std::string>{"t1", "t2"}));
    active.erase(active.begin());  // t1 left "active"
    active.push_back({"t3", "three", "Three", "active", ""});
  }
  ticker.Tick();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(syncs.size(), 2u);
    // The sync receives the full list of active workspaces, not the difference: t1 is dropped by
    // being absent, t3 is added by being present.
    EXPECT_EQ(syncs[1], (std::vector<std::string>{"t2", "t3"}));
    fail_list = true;
  }
  // A failed listing is logged and leaves the monitors as they are.
  ticker.Tick();
  {
    std::lock_guard lock(mu);
    // No sync took place. Passing an empty list on failure would instead stop the monitors of each
    // workspace whenever the database is briefly away.
    EXPECT_EQ(syncs.size(), 2u);
  }
  EXPECT_NE(logs.Messages().find("monitor: could not list workspaces: connection refused"),
            std::string::npos);
  // Comes before `close`, so that the loop is not left blocked in `Wait` when it is asked to end.
  ticker.Stop();
  close();
  EXPECT_TRUE(closed);
}

// The database hooks that the monitoring start installs read the factory it was given; without
// one a workspace has no database targets and no saved connection to probe.
TEST_F(Monitoring, DatabaseHooksUseTheGivenFactory) {
  auto store = std::make_shared<MemStore>("w1");
  ASSERT_TRUE(store->Write(Context::Background(), "dbclient.yaml",
                           "direct postgres postgres://u:pw@10.0.0.5/db\n"));
  for (bool with_factory : {true, false}) {
    SCOPED_TRACE(with_factory);
    // A fresh wiring per round, so the hooks of the first round cannot be taken for those of the
    // second.
    modules::monitoring::Wiring monitors;
    MonitorRegistryHooks hooks{
        [](const std::string&) { return std::shared_ptr<modules::monitoring::MonitorSet>(); },
        [](const std::vector<std::string>&) {}, nullptr};
    // The wait function returns false, which ends the loop at its first wait, so no ticker is
    // needed. The closing hook is empty, and `close` must cope with that.
    auto close = startWorkspaceMonitoring(
        Context::Background(), monitors, with_factory ? factory_ : nullptr,
        [](const Context&) { return Result<std::vector<controlplane::Tenant>>(); }, hooks,
        [](const Context&, Duration) { return false; });
    modules::monitoring::WorkspaceDBTargets targets;
    modules::monitoring::WorkspaceDBProber prober;
    {
      // The hooks are guarded by the wiring's mutex. They are copied under the lock and called
      // after its release, so a probe does not hold it.
      std::lock_guard lock(monitors.mu);
      targets = monitors.db_targets;
      prober = monitors.db_prober;
    }
    ASSERT_TRUE(targets && prober);
    EXPECT_EQ(targets(store).size(), with_factory ? 1u : 0u);
    auto probe = prober(Context::Background(), store, "direct");
    if (with_factory) {
      EXPECT_FALSE(probe.error);
      // Checking the first entry also shows that listing the targets opened no adapter before the
      // probe.
      EXPECT_EQ(factory_->log.front(), "adapter postgres dial=true");
    } else {
      ASSERT_TRUE(probe.error);
      // Without a factory no document can be parsed, so the answer is the same as for an unknown
      // name, although "direct" is in the store.
      EXPECT_EQ(probe.error->message(), "no saved DB client connection named \"direct\"");
    }
    close();
  }
}

TEST_F(Monitoring, RealRegistryDropsAWorkspaceLeavingActive) {
  vl::testing::TempDir dir;
  // Held by a shared pointer that the registry's lambda copies, so the map lives as long as the
  // registry can ask for a store.
  auto stores = std::make_shared<std::map<std::string, std::shared_ptr<MemStore>>>();
  for (std::string id : {"t1", "t2"}) (*stores)[id] = std::make_shared<MemStore>(id);
  // The three hooks below each hold a reference to the registry, which keeps it alive until they
  // are gone.
  auto reg = std::make_shared<modules::monitoring::MonitorRegistry>(
      monitors_, dir.File("monitors"),
      [stores](const std::string& id) -> std::shared_ptr<cfgstore::Store> {
        return (*stores)[id];
      });
  MonitorRegistryHooks hooks{[reg](const std::string& id) { return reg->Get(id); },
                             [reg](const std::vector<std::string>& ids) { reg->Sync(ids); },
                             [reg] { reg->Close(); }};
  std::mutex mu;
  std::vector<controlplane::Tenant> active = {{"t1", "", "", "active", ""},
                                              {"t2", "", "", "active", ""}};
  Ticker ticker;
  auto close = startWorkspaceMonitoring(
      Context::Background(), monitors_, factory_,
      [&](const Context&) -> Result<std::vector<controlplane::Tenant>> {
        std::lock_guard lock(mu);
        return active;
      },
      hooks, [&](const Context& ctx, Duration d) { return ticker.Wait(ctx, d); });
  ticker.WaitUntilWaiting();
  EXPECT_EQ(reg->Running(), 2u);
  {
    std::lock_guard lock(mu);
    active.pop_back();  // t2 suspended
  }
  // Changing the list does nothing by itself; a suspended workspace keeps its monitors until the
  // next period, 120 seconds at most apart from the time a sync takes.
  EXPECT_EQ(reg->Running(), 2u);  // until the next sync
  ticker.Tick();
  EXPECT_EQ(reg->Running(), 1u);
  ticker.Stop();
  close();
  // Closing ends the monitors of workspaces that are still active too, here the one for t1.
  EXPECT_EQ(reg->Running(), 0u);
}

}  // namespace
}  // namespace vl::saas
