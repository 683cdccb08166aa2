/*
 * Runs whole passkey ceremonies against a loopback server, with a software authenticator in place
 * of a device and a real test database. The fixture registers only the passkey routes, so it makes
 * workspaces, accounts and sessions directly in the store. Each simulated browser holds its own
 * session and ceremony cookies, and the call helper sends and updates them, so one test can play
 * several clients at once. Registration and sign-in helpers chain begin, authenticator and finish,
 * and the tests vary the flags, the address or the stored rows to reach the refusals and the
 * second-factor rule.
 */
#include <gtest/gtest.h>

#include "api/core/config/cfg_testing.h"
#include "api/shell/controlplane/accounts.h"
#include "api/shell/passkeys/passkeys_testing.h"
#include "auth/webauthn_testing.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/testing/log_capture.h"
#include "controlplane/cp_test_db.h"

namespace vl::controlplane {
namespace {

using auth::webauthn::testing::Ceremony;
using auth::webauthn::testing::SoftAuthenticator;
namespace wt = auth::webauthn::testing;

// The "-" for a missing cookie keeps it apart from a cleared one: "vl_account=; Path=/" gives an
// empty string. The equals sign in the prefix stops vl_account from matching vl_account_webauthn.
std::string CookieOf(const http::ClientResponse& resp, std::string_view name) {
  for (const auto& line : resp.header.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) {
      std::string v = line.substr(name.size() + 1);
      return v.substr(0, v.find(';'));
    }
  }
  return "-";  // no such cookie set
}

// The passkey routes of a workspace service on a loopback server, over the real database.
class WorkspacePasskeys : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // Taken before the move, because afterwards the fixture no longer holds the store. The service
    // owns it, so the pointer is good only until TearDown closes the service.
    store_ptr_ = store_.get();
    svc_.Store = std::move(store_);
    svc_.Issuer = "Velmora";
    shell::controlplane::RegisterWebAuthnRoutes(mux_, svc_);
    server_ = std::make_unique<api::core::testutil::LiveServer>(mux_.AsHandler());
    // The authenticator signs over the page's origin, so the ceremonies must name the address this
    // server really listens on.
    origin_ = server_->URL("");
    tenant_ = NewTenant("acme");
    other_tenant_ = NewTenant("other");
  }
  void TearDown() override {
    // The server stops before the service its handlers use is closed.
    server_.reset();
    svc_.Close();
  }
  std::string NewTenant(const std::string& slug) {
    auto r = store_ptr_->Pool().Query(
        ctx_,
        "INSERT INTO tenants (slug, name, status) VALUES ($1, $1, 'active') RETURNING id::text",
        {slug});
    EXPECT_TRUE(r);
    return r ? (*r)[0].Text(0) : "";
  }
  // Writes the account straight into the tables with its address already confirmed. With totp set,
  // a confirmed row marks it as having an authenticator app, without going through enrolment.
  User NewUser(const std::string& tenant, const std::string& email, bool totp = false) {
    auto r = store_ptr_->Pool().Query(
        ctx_,
        "INSERT INTO users (tenant_id, email, password_hash, role, email_verified_at) VALUES "
        "($1::uuid, $2, 'x', 'admin', now()) RETURNING id::text",
        {tenant, email});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    auto u = store_ptr_->UserByID(ctx_, (*r)[0].Text(0));
    EXPECT_TRUE(u);
    if (totp) {
      EXPECT_TRUE(store_ptr_->Pool().Query(
          ctx_,
          "INSERT INTO totp_credentials (user_id, secret_enc, confirmed_at) VALUES ($1::uuid, "
          "'\\x00', now())",
          {u->ID}));
    }
    return *u;
  }

  struct Browser {
    std::string account;   // vl_account
    std::string ceremony;  // vl_account_webauthn
  };
  // Makes the session in the store, since no password sign-in route is registered here.
  Browser SignedIn(const User& u) {
    auto s = store_ptr_->CreateSession(ctx_, "active", u);
    EXPECT_TRUE(s);
    return Browser{s->Token, ""};
  }

  // Changes b as a browser would change its cookie jar, so the next call with the same b continues
  // its session and its ceremony.
  http::ClientResponse Call(Browser& b, std::string method, std::string path,
                            std::string body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    std::string cookie;
    if (!b.account.empty()) cookie = "vl_account=" + b.account;
    if (!b.ceremony.empty()) {
      // With both cookies set the header reads "vl_account=A; vl_account_webauthn=C"; with one of
      // them it has no separator.
      cookie += (cookie.empty() ? "" : "; ") + ("vl_account_webauthn=" + b.ceremony);
    }
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    // Only a cookie named in the reply changes b. A cleared one becomes empty and is not sent
    // again, while one that is not mentioned stays as it was.
    if (auto c = CookieOf(*resp, "vl_account_webauthn"); c != "-") b.ceremony = c;
    if (auto c = CookieOf(*resp, "vl_account"); c != "-") b.account = c;
    return *resp;
  }
  static json::Value JSON(const http::ClientResponse& resp) {
    return shell::passkeys::testing::BodyJSON(resp);
  }
  static std::string Err(const http::ClientResponse& resp) {
    return shell::passkeys::testing::ErrorText(resp);
  }
  Ceremony For(const http::ClientResponse& begun) {
    return shell::passkeys::testing::CeremonyFor(begun, origin_);
  }
  // Runs begin and finish with the same browser, because the ceremony cookie from the first reply
  // must go back with the second. The defaults describe a built-in authenticator that verifies its
  // user; a usb key needs other flags, attachment and transport.
  http::ClientResponse Register(Browser& b, SoftAuthenticator& a, std::string body,
                                uint8_t flags = wt::kUP | wt::kUV,
                                std::string attachment = "platform",
                                std::string transport = "internal") {
    auto begun = Call(b, "POST", "/api/account/webauthn/register/begin", std::move(body));
    // EXPECT and not ASSERT, since gtest's fatal checks work only in functions that return void.
    EXPECT_EQ(begun.status, 200) << begun.body;
    Ceremony c = For(begun);
    c.flags = flags;
    c.attachment = attachment;
    c.transport = transport;
    return Call(b, "POST", "/api/account/webauthn/register/finish", a.Register(c));
  }
  // With an address the server knows the account from begin. With an empty one the caller must
  // pass the handle, as that is how the account is found at finish.
  http::ClientResponse SignIn(Browser& b, SoftAuthenticator& a, std::string email,
                              std::string handle = "", uint8_t flags = wt::kUP | wt::kUV) {
    auto begun =
        Call(b, "POST", "/api/account/webauthn/login/begin", Sprintf(R"({"email": %q})", email));
    EXPECT_EQ(begun.status, 200) << begun.body;
    Ceremony c = For(begun);
    c.user_handle = handle;
    c.flags = flags;
    // Raised for each assertion, because WebAuthn treats a signature counter that does not advance
    // as a sign of a cloned authenticator.
    a.counter++;
    return Call(b, "POST", "/api/account/webauthn/login/finish", a.Assert(c));
  }
  std::string Handle(const User& u) { return *store_ptr_->ensureWebAuthnHandle(ctx_, u.ID); }

  Service svc_;
  Store* store_ptr_ = nullptr;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testutil::LiveServer> server_;
  std::string origin_, tenant_, other_tenant_;
};

TEST_F(WorkspacePasskeys, RegisterListSignInDelete) {
  User ann = NewUser(tenant_, "ann@acme.example");
  Browser b = SignedIn(ann);
  SoftAuthenticator key(auth::webauthn::kES256);
  // The spaces around the label are there to be trimmed: the list below must show "Laptop".
  auto done = Register(b, key, R"({"label": "  Laptop  ", "kind": "device"})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto list = JSON(done).at("passkeys").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("label").as_string(), "Laptop");
  EXPECT_EQ(list[0].at("kind").as_string(), "device");
  EXPECT_EQ(list[0].at("id").as_string(), Base64URLEncode(key.id));
  EXPECT_FALSE(list[0].as_object().contains("lastUsed"));
  // The stored record is sealed.
  auto row = store_ptr_->Pool().Query(ctx_, "SELECT credential FROM webauthn_credentials");
  ASSERT_TRUE(row);
  // A record kept as plain JSON would show the name of its key field, so both spellings are
  // searched for in the raw bytes.
  EXPECT_EQ((*row)[0].Bytes(0).find("publicKey"), std::string::npos);
  EXPECT_EQ((*row)[0].Bytes(0).find("PublicKey"), std::string::npos);

  // Named sign-in from a fresh browser.
  Browser fresh;
  // Written in another case than the stored address, which must still be found. The reply gives
  // the stored spelling.
  auto in = SignIn(fresh, key, "ANN@acme.example");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(JSON(in).at("status").as_string(), "active");
  EXPECT_EQ(JSON(in).at("email").as_string(), "ann@acme.example");
  EXPECT_EQ(JSON(in).at("tenant").as_string(), "acme");
  ASSERT_FALSE(fresh.account.empty());
  // Looks the cookie's token up in the store, to see that the session itself is active and not
  // just the status in the reply.
  auto s = store_ptr_->LookupSession(ctx_, fresh.account);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "active");
  // Discoverable sign-in with the user handle.
  Browser other;
  auto disc = SignIn(other, key, "", Handle(ann));
  ASSERT_EQ(disc.status, 200) << disc.body;
  EXPECT_EQ(JSON(disc).at("status").as_string(), "active");

  auto listed = Call(b, "GET", "/api/account/webauthn/credentials");
  ASSERT_EQ(listed.status, 200);
  // The same field was absent right after registration; the two sign-ins in between have set it.
  EXPECT_TRUE(JSON(listed).at("passkeys").as_array()[0].as_object().contains("lastUsed"));
  auto del = Call(b, "DELETE", "/api/account/webauthn/credentials?id=" + Base64URLEncode(key.id));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(JSON(del).at("passkeys").as_array().empty());
}

// The steps share one database and depend on their order. The 404 needs a service without
// passkeys, so it comes before the first registration, and the suspension comes last because it
// shuts ann's workspace for good.
TEST_F(WorkspacePasskeys, FailureTable) {
  User ann = NewUser(tenant_, "ann@acme.example");
  User bob = NewUser(other_tenant_, "bob@other.example");
  Browser a = SignedIn(ann);
  Browser bb = SignedIn(bob);
  Browser nobody;

  // Before any passkey exists.
  auto none = Call(nobody, "POST", "/api/account/webauthn/login/begin", "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Err(none), "No passkeys are registered.");
  // Not signed in.
  for (auto [method, path] : {std::pair{"POST", "/api/account/webauthn/register/begin"},
                              std::pair{"POST", "/api/account/webauthn/register/finish"},
                              std::pair{"GET", "/api/account/webauthn/credentials"},
                              std::pair{"DELETE", "/api/account/webauthn/credentials?id=x"}}) {
    // The finish route is called without a ceremony as well, yet must answer 401 and not 400: the
    // session is checked before the flight.
    auto r = Call(nobody, method, path, "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(Err(r), "Not signed in.") << path;
  }
  auto bad = Call(a, "POST", "/api/account/webauthn/register/begin", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "Invalid request.");
  // The bad body above failed before a flight was saved, so this signed-in browser has no ceremony
  // to finish.
  auto expired = Call(a, "POST", "/api/account/webauthn/register/finish", "{}");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(Err(expired), "That passkey setup expired — start again.");

  SoftAuthenticator key(auth::webauthn::kES256);
  ASSERT_EQ(Register(a, key, "{}").status, 200);
  SoftAuthenticator bobs(auth::webauthn::kEdDSA);
  ASSERT_EQ(Register(bb, bobs, "{}").status, 200);
  // The same authenticator twice: 409.
  auto twice = Register(a, key, "{}");
  // Register expects its begin to succeed, so the refusal comes at finish, when the store is asked
  // to add the credential.
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(Err(twice), "that device is already registered");
  // Another account's id: 404 and nothing deleted.
  auto stolen =
      Call(a, "DELETE", "/api/account/webauthn/credentials?id=" + Base64URLEncode(bobs.id));
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(Err(stolen), "That passkey was not found.");
  // Bob's own list must still hold his one passkey after ann's attempt to delete it.
  EXPECT_EQ(
      JSON(Call(bb, "GET", "/api/account/webauthn/credentials")).at("passkeys").as_array().size(),
      1u);
  // A sign-in begin body that is not JSON sets no ceremony.
  Browser fresh;
  auto notjson = Call(fresh, "POST", "/api/account/webauthn/login/begin", "{");
  EXPECT_EQ(notjson.status, 400);
  EXPECT_EQ(Err(notjson), "Invalid request.");
  // The body is decoded before anything is saved, so a refused begin sets no ceremony cookie.
  EXPECT_TRUE(fresh.ceremony.empty());
  // A finish without a ceremony.
  auto lost = Call(fresh, "POST", "/api/account/webauthn/login/finish", "{}");
  EXPECT_EQ(lost.status, 400);
  EXPECT_EQ(Err(lost), "That sign-in expired — try again.");
  // An address nobody has: options without allowed credentials, and the finish fails.
  vl::testing::LogCapture logs;
  Browser stranger;
  auto begun = Call(stranger, "POST", "/api/account/webauthn/login/begin",
                    R"({"email": "nobody@acme.example"})");
  ASSERT_EQ(begun.status, 200);
  EXPECT_FALSE(JSON(begun).at("publicKey").as_object().contains("allowCredentials"));
  Ceremony c = For(begun);
  // Everything about this answer is right: a registered key, its owner's handle and a raised
  // counter. Without the decoy mark it would pass as a discoverable sign-in, so the 401 shows that
  // the mark alone refuses it.
  c.user_handle = Handle(ann);
  key.counter++;
  auto decoy = Call(stranger, "POST", "/api/account/webauthn/login/finish", key.Assert(c));
  EXPECT_EQ(decoy.status, 401);
  EXPECT_EQ(Err(decoy), "That passkey was not accepted.");
  // An address was given, but the decoy flight has no Subject, hence named=false. The error is the
  // one verified started with.
  EXPECT_NE(logs.Messages().find("passkey sign-in rejected (named=false): no credential"),
            std::string::npos);

  // A suspended workspace: 403 on the named and on the discoverable path.
  ASSERT_TRUE(store_ptr_->Pool().Query(ctx_,
                                       "UPDATE tenants SET status = 'suspended' WHERE "
                                       "id::text = $1",
                                       {tenant_}));
  // The two paths find the suspension in different places: the named one reads the workspace's
  // status itself, and the discoverable one gets an error from the lookup by handle. Both must end
  // in the same 403.
  Browser s1, s2;
  auto named = SignIn(s1, key, "ann@acme.example");
  EXPECT_EQ(named.status, 403);
  EXPECT_EQ(Err(named), "This workspace is suspended.");
  auto disc = SignIn(s2, key, "", Handle(ann));
  EXPECT_EQ(disc.status, 403);
  EXPECT_EQ(Err(disc), "This workspace is suspended.");
  // A refused sign-in must leave the browser without an account cookie.
  EXPECT_TRUE(s1.account.empty());
  EXPECT_TRUE(s2.account.empty());
}

TEST_F(WorkspacePasskeys, RecordUnderAnotherKey) {
  User ann = NewUser(tenant_, "ann@acme.example");
  Browser a = SignedIn(ann);
  SoftAuthenticator key(auth::webauthn::kES256);
  ASSERT_EQ(Register(a, key, "{}").status, 200);
  // The row is replaced by one sealed under another master key.
  auto other = NewCipher(std::string(32, 'x'));
  auto rec = store_ptr_->WebAuthnCredentials(ctx_, ann.ID);
  ASSERT_TRUE(rec);
  // The record is sealed again with its content unchanged, so what fails afterwards is opening it,
  // not parsing it.
  auto resealed = (*other)->Seal(json::Write(auth::JsonEncode((*rec)[0].Credential)));
  // There is no WHERE clause, because the table holds just the one row registered above.
  ASSERT_TRUE(store_ptr_->Pool().Query(ctx_, "UPDATE webauthn_credentials SET credential = $1",
                                       {pg::Param::Bytes(*resealed)}));
  auto list = Call(a, "GET", "/api/account/webauthn/credentials");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(Err(list), "Could not read your passkeys.");
  Browser fresh;
  // The row still counts as a passkey, so begin gets past its 404. Ann's record can't be opened,
  // so no named ceremony starts and the decoy branch answers.
  auto begun =
      Call(fresh, "POST", "/api/account/webauthn/login/begin", R"({"email": "ann@acme.example"})");
  EXPECT_EQ(begun.status, 200);  // falls back to a ceremony that cannot succeed
}

TEST_F(WorkspacePasskeys, SecondFactorWhenTheAuthenticatorDidNotVerify) {
  User tom = NewUser(tenant_, "tom@acme.example", /*totp=*/true);
  User una = NewUser(tenant_, "una@acme.example");
  Browser t = SignedIn(tom);
  Browser u = SignedIn(una);
  // A usb security key that does not verify the user.
  SoftAuthenticator usb(auth::webauthn::kES256);
  // User presence without user verification, which is what a touch on a key without a PIN gives.
  auto reg = Register(t, usb, R"({"kind": "security-key"})", wt::kUP, "", "usb");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(JSON(reg).at("passkeys").as_array()[0].at("kind").as_string(), "security-key");
  SoftAuthenticator plain(auth::webauthn::kES256);
  ASSERT_EQ(Register(u, plain, R"({"kind": "security-key"})", wt::kUP, "", "usb").status, 200);

  Browser b1, b2, b3;
  auto pending = SignIn(b1, usb, "tom@acme.example", "", wt::kUP);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(JSON(pending).at("status").as_string(), "pending_2fa");
  // The store must say the same as the reply, since the session's own state is what holds the
  // sign-in back.
  EXPECT_EQ(store_ptr_->LookupSession(ctx_, b1.account)->State, "pending_2fa");
  // With the flag the same account signs in at once, although the app is enrolled.
  auto verified = SignIn(b2, usb, "tom@acme.example", "", wt::kUP | wt::kUV);
  // Account and key are those of the pending sign-in above; only the verification flag differs.
  EXPECT_EQ(JSON(verified).at("status").as_string(), "active");
  // Without an authenticator app no second factor is owed.
  auto no_app = SignIn(b3, plain, "una@acme.example", "", wt::kUP);
  EXPECT_EQ(JSON(no_app).at("status").as_string(), "active");
}

TEST_F(WorkspacePasskeys, HostThatCannotCarryPasskeys) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = server_->URL("/api/account/webauthn/login/begin");
  req.body = "{}";
  req.header.Set("Host", "panel.example:8080");  // plain http on a real name
  // Sent by hand because Call has no way to set the Host header, which decides whether passkeys
  // can be used.
  auto resp = http::Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(Err(*resp), "Passkeys need the panel to be served over HTTPS on a hostname.");
  auto r = http::NewRequest("GET", "/api/account/session");
  r->host = "panel.example";
  EXPECT_FALSE(shell::controlplane::WebAuthnAvailable(svc_, *r));
  r->host = "localhost";
  // Browsers treat localhost as a secure context even over plain http, so it passes where
  // panel.example without HTTPS does not.
  EXPECT_TRUE(shell::controlplane::WebAuthnAvailable(svc_, *r));
  // The host is fine here, so this false comes from the second condition, at least one registered
  // passkey.
  EXPECT_FALSE(shell::controlplane::PasskeyLoginOffered(svc_, *r));  // no passkey yet
}

}  // namespace
}  // namespace vl::controlplane
