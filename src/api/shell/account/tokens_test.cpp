/*
 * Drives the token routes over real HTTP: a fixture serves them from a live server above a user
 * store, a session store and a file-backed token store in a temporary directory. A test sends
 * requests as a session user or with a token's secret, then checks the answer, the captured audit
 * entries and often the store or its file. The fixture's fake clock stamps the tokens, so creation
 * and expiry times can be compared exactly. Audit entries pile up until they are taken, so tests
 * drain them before the step whose entries they count. The later tests replace the installed
 * security state or install an in-memory workspace token administration, to exercise the routes
 * without a store and in workspace form.
 */
#include "api/shell/account/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/token_admin.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "httpx/httpx.h"

namespace vl::shell::account {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// A default Reply, with status 0, is what Send gives back when the exchange itself failed, so a
// later status check fails instead of reading a missing response.
struct Reply {
  int status = 0;
  std::string body;
  http::HeaderMap header;
  json::Value doc;  // the parsed body, null when it is not JSON
};

// Members are destroyed in reverse order of declaration: clock_ stands before tokens_ because the
// store is loaded with that clock, and server_ stands last, after the mux it serves.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The password hashes are empty because nobody logs in here: the sessions are created directly
    // below. The roles must match those given to the sessions, since the expectations depend on
    // both agreeing.
    ASSERT_TRUE(WriteFile(dir_ + "/users.json", R"({"users": [
      {"username": "ada", "passwordHash": "", "role": "admin"},
      {"username": "bob", "passwordHash": "", "role": "operator"},
      {"username": "pete", "passwordHash": "", "role": "admin",
       "envRoles": {"local": "viewer", "qa": "deployer"}}]})"));
    auto users = auth::LoadUserStore(dir_ + "/users.json");
    ASSERT_TRUE(users);
    // No tokens.json exists yet at this point, and loading must still succeed with an empty store;
    // the file appears with the first token created.
    auto tokens = auth::LoadTokenStore(dir_ + "/tokens.json", clock_);
    ASSERT_TRUE(tokens);
    tokens_ = *tokens;
    sec_ = std::make_shared<api::core::Security>();
    sec_->Users = *users;
    sec_->Sessions = std::make_shared<auth::SessionStore>(0s, 0s);
    sec_->Tokens = tokens_;
    sec_->Enabled = true;
    api::core::InitSecurity(sec_);
    ada_ = sec_->Sessions->Create("ada", auth::Role::kAdmin, {}, {})->Token;
    bob_ = sec_->Sessions->Create("bob", auth::Role::kOperator, {}, {})->Token;
    // pete is an admin in general, but a viewer on local and a deployer on qa. He is the caller
    // with lowered roles in the tests of inherited limits and of reach.
    pete_ = sec_->Sessions
                ->Create("pete", auth::Role::kAdmin, {},
                         {{"local", auth::Role::kViewer}, {"qa", auth::Role::kDeployer}})
                ->Token;

    // Registered with the default Deps, so the routes look up the current security state when a
    // request comes in. WithoutATokenStore relies on this: it installs another state after
    // registration and the same routes follow it.
    RegisterTokenRoutes(mux_);
    // An operator route acting on the environment named in the query.
    mux_.Handle("/api/probe",
                api::core::RequireRole(
                    auth::Role::kOperator, [](http::ResponseWriter& w, http::Request& r) {
                      // On false the refusal has already been written, so the handler must return
                      // without adding a body of its own. A request without env passes an empty
                      // name, which is let through even for a token with lowered roles or a scope.
                      if (!api::core::EnsureEnvAllowed(w, r, r.Query().Get("env"))) {
                        return;
                      }
                      // Echoes the identity the gate settled on; for a token the user is "token:"
                      // followed by its name, so a token named ci with the operator role yields
                      // "token:ci operator".
                      auto [user, role] = api::core::RequestUser(r);
                      httpx::WriteJSON(w, 200, user + " " + role);
                    }));
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  // Stops the server while the mux, the stores and the clock that its handlers use still exist.
  void TearDown() override { server_.reset(); }

  // `auth` is a session token, or "Bearer <secret>".
  Reply Send(std::string method, std::string_view path, std::string body = "",
             const std::string& auth = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    // The prefix picks the credential: "Bearer x" goes out as the Authorization header, another
    // non-empty value as the session cookie, and an empty one leaves the request anonymous.
    if (auth.starts_with("Bearer ")) {
      req.header.Set("Authorization", auth);
    } else if (!auth.empty()) {
      req.header.Set("Cookie", "vl_session=" + auth);
    }
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Reply out{resp->status, resp->body, resp->header, nullptr};
    // A body that does not parse, such as the empty one of a successful revocation, leaves doc
    // null; that is not a failure here.
    if (auto v = json::Parse(resp->body)) out.doc = *v;
    return out;
  }
  Reply Create(const std::string& body) { return Send("POST", "/api/tokens", body, ada_); }

  // Gives "" when the body is not a JSON object, so comparing it with an expected message fails
  // with a readable mismatch.
  static std::string Error(const Reply& r) {
    return r.doc.is_object() ? std::string(r.doc.at("error").as_string()) : "";
  }

  vl::testing::TempDir tmp_{"vl-tokens"};
  std::string dir_;
  // Stands still until a test advances it. Tokens created without an Advance between them
  // therefore share one creation time, which matters wherever their order is checked.
  FakeClock clock_{FromUnix(1'700'000'000)};
  std::shared_ptr<auth::TokenStore> tokens_;
  std::shared_ptr<api::core::Security> sec_;
  std::string ada_, bob_, pete_;
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

// Matches an entry for an action that succeeded, as Result must be "ok", sent over the loopback
// connection of the live server. Refused or failed actions are checked field by field in the tests
// instead.
auto Entry(std::string user, std::string role, std::string action, std::string target,
           std::string detail) {
  return ::testing::AllOf(Field(&audit::Entry::User, user), Field(&audit::Entry::Role, role),
                          Field(&audit::Entry::Action, action),
                          Field(&audit::Entry::Target, target),
                          Field(&audit::Entry::Detail, detail), Field(&audit::Entry::Result, "ok"),
                          Field(&audit::Entry::Remote, "127.0.0.1"));
}

TEST_F(Tokens, CreateShowsTheSecretOnce) {
  // The role is sent as "Operator" and comes back as "operator", so role names are accepted in
  // mixed case and stored in lower case. One ttlDay puts expiresAt exactly 24h after createdAt.
  auto made = Create(R"({"name":"ci deploy","role":"Operator","envs":["staging"],"ttlDays":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.header.Get("Content-Type"), "application/json; charset=utf-8");
  std::string secret(made.doc.at("secret").as_string());
  EXPECT_EQ(secret.size(), auth::kTokenPrefix.size() + 48);
  EXPECT_TRUE(secret.starts_with(auth::kTokenPrefix));

  const json::Object& token = made.doc.at("token").as_object();
  std::string id(token.at("id").as_string());
  EXPECT_EQ(id.size(), 12u);
  std::string created(token.at("createdAt").as_string());
  EXPECT_EQ(created, FormatRFC3339Nano(clock_.Now()));
  // Compares the serialized text, so the order of the keys counts as well as their values. The
  // hash is the SHA-256 of the complete secret, prefix included, in hex.
  EXPECT_EQ(json::Write(token),
            Sprintf(R"({"id":"%s","name":"ci deploy","hash":"%s","role":"operator",)"
                    R"("envs":["staging"],"createdAt":"%s","expiresAt":"%s"})",
                    id, Sha256Hex(secret), created, FormatRFC3339Nano(clock_.Now() + 24h)));
  // A creation is audited under the token's name with the id in the detail; a revocation, by
  // contrast, has the id as its target.
  EXPECT_THAT(audit_.Take(), ElementsAre(Entry("ada", "admin", "token.create", "ci deploy",
                                               "id=" + id + " role=operator")));

  // Neither the list nor the file can show it again.
  auto list = Send("GET", "/api/tokens", "", ada_);
  ASSERT_EQ(list.status, 200);
  // The same record as in the creation answer, except that the hash is blanked: the list gives
  // away neither the secret nor its digest.
  EXPECT_EQ(json::Write(list.doc),
            Sprintf(R"({"tokens":[{"id":"%s","name":"ci deploy","hash":"","role":"operator",)"
                    R"("envs":["staging"],"createdAt":"%s","expiresAt":"%s"}]})",
                    id, created, FormatRFC3339Nano(clock_.Now() + 24h)));
  auto file = ReadFile(dir_ + "/tokens.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(secret), std::string::npos);
}

// Follows one scoped token through its life: accepted in its environment, refused in another and
// on an admin route, then revoked and no longer recognized.
TEST_F(Tokens, SecretActsWithTheTokensRoleAndScope) {
  auto made = Create(R"({"name":"ci","role":"operator","envs":["staging"]})");
  ASSERT_EQ(made.status, 200);
  std::string bearer = "Bearer " + std::string(made.doc.at("secret").as_string());
  std::string id(made.doc.at("token").at("id").as_string());
  (void)audit_.Take();

  auto ok = Send("GET", "/api/probe?env=staging", "", bearer);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"token:ci operator\"\n");
  // The role would suffice here; the scope alone causes this 403. The next request is the opposite
  // case, where the role is too low and no environment is named.
  auto other_env = Send("GET", "/api/probe?env=prod", "", bearer);
  EXPECT_EQ(other_env.status, 403);
  EXPECT_EQ(Error(other_env), "this token is not scoped to environment prod");
  auto admin_route = Send("GET", "/api/tokens", "", bearer);
  EXPECT_EQ(admin_route.status, 403);
  EXPECT_EQ(Error(admin_route), "requires admin role");
  (void)audit_.Take();

  // Revocation ends it at once.
  auto revoked = Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", id), ada_);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "");
  EXPECT_THAT(audit_.Take(), ElementsAre(Entry("ada", "admin", "token.revoke", id, "")));
  // The answer turns from 200 into 401, not 403: the secret no longer identifies anybody, so there
  // is no caller whose rights could be judged. No restart or delay comes between.
  auto after = Send("GET", "/api/probe?env=staging", "", bearer);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(Error(after), "authentication required");

  auto again = Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", id), ada_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Error(again), Sprintf("token %q not found", id));
  // Revoking an id that is gone changes nothing and leaves no audit entry, unlike a refusal for
  // lack of rights or a failed write, which are both recorded.
  EXPECT_THAT(audit_.Take(), IsEmpty());
}

// A revocation whose file cannot be written did not happen: the caller learns that the token
// still works, and it does, here and in the file a restart reads.
TEST_F(Tokens, ARevocationThatCouldNotBeWrittenLeavesTheTokenWorking) {
  auto made = Create(R"({"name":"ci","role":"operator"})");
  ASSERT_EQ(made.status, 200);
  std::string bearer = "Bearer " + std::string(made.doc.at("secret").as_string());
  std::string id(made.doc.at("token").at("id").as_string());
  (void)audit_.Take();
  const std::string tmp = dir_ + "/tokens.json.tmp";
  // A directory in the place of the temporary file makes opening it for writing fail whoever runs
  // the test; taking away write permission would not stop root.
  ASSERT_TRUE(MkdirAll(tmp));  // the write's temporary file cannot be made

  auto refused = Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", id), ada_);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Error(refused), Sprintf("could not revoke the token: open %s: is a directory; it "
                                    "still works",
                                    tmp));
  // Audited as a revocation, with the failure as its result.
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "token.revoke");
  EXPECT_EQ(entries[0].User, "ada");
  EXPECT_EQ(entries[0].Target, id);
  EXPECT_EQ(entries[0].Result, Sprintf("error: open %s: is a directory", tmp));
  // Checks the running store first and the file next: a failed write must leave both with the
  // token, or a restart would bring a different answer than the running panel.
  EXPECT_EQ(Send("GET", "/api/probe", "", bearer).status, 200);
  auto reread = auth::LoadTokenStore(dir_ + "/tokens.json");
  ASSERT_TRUE(reread);
  ASSERT_EQ((*reread)->List().size(), 1u);
  EXPECT_EQ((*reread)->List()[0].ID, id);

  // With the obstacle gone the same request succeeds, which shows that the failed attempt left the
  // token in a state from which it can still be revoked.
  ASSERT_EQ(::rmdir(tmp.c_str()), 0);
  EXPECT_EQ(Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", id), ada_).status, 200);
  EXPECT_EQ(Send("GET", "/api/probe", "", bearer).status, 401);
}

TEST_F(Tokens, AnAdminTokenAdministersTokens) {
  auto made = Create(R"({"name":"root","role":"admin"})");
  std::string bearer = "Bearer " + std::string(made.doc.at("secret").as_string());
  auto second = Send("POST", "/api/tokens", R"({"name":"child","role":"viewer"})", bearer);
  EXPECT_EQ(second.status, 200);
  auto entries = audit_.Take();
  // The audit was not drained after the first creation, so entries[0] is ada's and entries[1] is
  // the one made by the token itself.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].User, "token:root");
  EXPECT_EQ(entries[1].Role, "admin");
  // A viewer token passes nothing that needs an operator.
  std::string child = "Bearer " + std::string(second.doc.at("secret").as_string());
  auto probe = Send("GET", "/api/probe", "", child);
  EXPECT_EQ(probe.status, 403);
  EXPECT_EQ(Error(probe), "requires operator role");
}

// A token holds no more than the caller who made it: an admin whose role is lowered on some
// environments hands those limits on, and a scoped token hands on only its own environments.
TEST_F(Tokens, NeverMoreThanTheirCreator) {
  auto admin = Send("POST", "/api/tokens", R"({"name":"pete-admin","role":"admin"})", pete_);
  ASSERT_EQ(admin.status, 200) << admin.body;
  // An admin token would exceed pete on both environments, viewer on local and deployer on qa, so
  // both limits are copied onto it.
  EXPECT_EQ(json::Write(admin.doc.at("token").at("envRoles")),
            R"({"local":"viewer","qa":"deployer"})");
  // A viewer token is not lowered anywhere, so it carries nothing.
  auto viewer = Send("POST", "/api/tokens", R"({"name":"pete-viewer","role":"viewer"})", pete_);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_FALSE(viewer.doc.at("token").as_object().contains("envRoles"));
  // Loading the file again checks that a store holding lowered roles can be read back.
  auto stored = auth::LoadTokenStore(dir_ + "/tokens.json");
  ASSERT_TRUE(stored);
  (void)audit_.Take();

  // The token acts as its creator would on each environment.
  std::string bearer = "Bearer " + std::string(admin.doc.at("secret").as_string());
  auto local = Send("GET", "/api/probe?env=local", "", bearer);
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(Error(local), "requires operator role");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].User, "token:pete-admin");
  // The entry records the role in force on the environment, viewer, and not the token's own admin
  // role; the detail explains the difference.
  EXPECT_EQ(entries[0].Role, "viewer");
  EXPECT_EQ(entries[0].Detail, "requires role operator (restricted to viewer on this environment)");
  // On qa the token acts as deployer, which ranks above the operator the probe asks for. prod is
  // not among its lowered roles, so there it remains admin.
  EXPECT_EQ(Send("GET", "/api/probe?env=qa", "", bearer).status, 200);
  EXPECT_EQ(Send("GET", "/api/probe?env=prod", "", bearer).status, 200);
  EXPECT_EQ(Send("GET", "/api/tokens", "", bearer).status, 200);  // names no environment
  // Its own tokens inherit the same limits.
  auto grandchild = Send("POST", "/api/tokens", R"({"name":"gc","role":"operator"})", bearer);
  ASSERT_EQ(grandchild.status, 200);
  // The limits are cut to the new token's role: on local, viewer is below operator and stays; on
  // qa, deployer is not below operator, so that entry is dropped as it would lower nothing.
  EXPECT_EQ(json::Write(grandchild.doc.at("token").at("envRoles")), R"({"local":"viewer"})");
  // An unrestricted admin's tokens carry nothing.
  auto plain = Create(R"({"name":"ada-admin","role":"admin"})");
  EXPECT_FALSE(plain.doc.at("token").as_object().contains("envRoles"));

  auto scoped = Create(R"({"name":"qa-admin","role":"admin","envs":["qa"]})");
  std::string scoped_bearer = "Bearer " + std::string(scoped.doc.at("secret").as_string());
  (void)audit_.Take();
  struct Row {
    std::string body;
    int status;
    std::string error, detail;  // of a refusal
  };
  // Leaving out envs means every environment, which is wider than qa, so the first row is refused
  // although its role is lower than the caller's. Adding prod beside qa fails as well; qa alone is
  // within the caller's scope.
  const Row rows[] = {
      {R"({"name":"wide","role":"viewer"})", 403,
       "a token scoped to environments can only create tokens scoped to some of them",
       "a token scoped to environments can only create tokens scoped to some of them"},
      {R"({"name":"other","role":"viewer","envs":["qa","prod"]})", 403,
       "this token is not scoped to environment prod", "this token not scoped to environment prod"},
      {R"({"name":"narrow","role":"viewer","envs":["qa"]})", 200, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = Send("POST", "/api/tokens", row.body, scoped_bearer);
    EXPECT_EQ(r.status, row.status) << r.body;
    auto got = audit_.Take();
    ASSERT_EQ(got.size(), 1u);
    // A refusal leaves exactly one entry as well, under request.denied in place of token.create.
    EXPECT_EQ(got[0].Action, row.status == 200 ? "token.create" : "request.denied");
    if (row.status != 200) {
      EXPECT_EQ(Error(r), row.error);
      EXPECT_EQ(got[0].Detail, row.detail);
    }
  }
}

// A caller held to some environments administers only the tokens it could have made itself:
// it neither sees nor revokes a token that reaches further, or higher, than it does.
TEST_F(Tokens, ACallerAdministersOnlyTokensWithinItsReach) {
  std::map<std::string, std::string> ids;  // name -> id
  // Creates tokens straight in the store, past the route's limits and its audit, so that tokens no
  // single caller here could make exist side by side. Returns the bearer value for Send, or "" on
  // failure.
  auto make = [&](std::string name, auth::Role role, std::vector<std::string> envs,
                  auth::EnvRoles lowered = {}) {
    auto made = tokens_->Create(name, role, envs, 0s, lowered);
    EXPECT_TRUE(made);
    // Gives every token its own creation time, so the newest-first order expected from the lists
    // below is determined.
    clock_.Advance(1min);
    ids[name] = made ? made->token.ID : "";
    return made ? "Bearer " + made->secret : "";
  };
  const std::string prod = make("prod-admin", auth::Role::kAdmin, {"prod"});
  make("everywhere", auth::Role::kAdmin, {});
  make("staging", auth::Role::kAdmin, {"staging"});
  make("both", auth::Role::kViewer, {"prod", "staging"});
  make("qa-admin", auth::Role::kAdmin, {"qa"});
  make("pete-made", auth::Role::kAdmin, {},
       {{"local", auth::Role::kViewer}, {"qa", auth::Role::kDeployer}});
  make("prod-lowered", auth::Role::kAdmin, {"prod"}, {{"prod", auth::Role::kViewer}});
  make("prod-viewer", auth::Role::kViewer, {"prod"});
  make("prod-viewer-2", auth::Role::kViewer, {"prod"});

  auto listed = [&](const std::string& who) {
    std::vector<std::string> names;
    auto list = Send("GET", "/api/tokens", "", who);
    EXPECT_EQ(list.status, 200) << list.body;
    if (list.status != 200) return names;
    for (const auto& t : list.doc.at("tokens").as_array()) {
      names.emplace_back(t.at("name").as_string());
    }
    return names;
  };
  // Left out are tokens reaching past prod: everywhere and pete-made, which have no scope, staging
  // and qa-admin, and both, which includes prod but staging too. The caller's own token is within
  // its reach and is listed.
  EXPECT_THAT(listed(prod),
              ElementsAre("prod-viewer-2", "prod-viewer", "prod-lowered", "prod-admin"));
  // pete has no scope, so what counts is the role held on local and qa. The everywhere token is
  // admin on both and qa-admin is admin on qa, so these two are missing; pete-made carries his own
  // limits and stays.
  EXPECT_THAT(listed(pete_), ElementsAre("prod-viewer-2", "prod-viewer", "prod-lowered",
                                         "pete-made", "both", "staging", "prod-admin"));
  EXPECT_EQ(listed(ada_).size(), ids.size());

  struct Row {
    std::string caller, target;
    std::string refusal;  // empty: revoked
  };
  // The %s is left in place for the token's id, which is known only at run time and filled in when
  // the row is checked.
  const std::string by_token = R"(this token cannot revoke token "%s": )";
  const std::string by_pete = R"(your account cannot revoke token "%s": )";
  // The rows share one store and run in order, so a target that gets revoked can serve only one
  // row. That is why there are two prod-viewer tokens, one for each caller.
  const Row rows[] = {
      {"prod", "everywhere",
       by_token + "it is not limited to environments, and this token is scoped to prod"},
      {"prod", "staging",
       by_token + "it reaches environment staging, outside the scope of this token"},
      {"prod", "both",
       by_token + "it reaches environment staging, outside the scope of this token"},
      {"prod", "prod-viewer", ""},
      {"pete", "everywhere",
       by_pete + "it holds admin on environment local, where your account holds viewer"},
      {"pete", "qa-admin",
       by_pete + "it holds admin on environment qa, where your account holds deployer"},
      {"pete", "prod-viewer-2", ""},
      {"pete", "pete-made", ""},
  };
  (void)audit_.Take();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caller + " revokes " + row.target);
    const std::string& id = ids[row.target];
    auto r = Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", id),
                  row.caller == "prod" ? prod : pete_);
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    // Looks in the store itself, not in the caller's list, which would hide a token out of reach
    // whether or not it still exists.
    const bool kept = std::ranges::any_of(tokens_->List(), [&](auto& t) { return t.ID == id; });
    if (row.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(entries[0].Action, "token.revoke");
      EXPECT_FALSE(kept);
      continue;
    }
    const std::string message = Sprintf(row.refusal, id);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Error(r), message);
    EXPECT_EQ(entries[0].Action, "request.denied");
    EXPECT_EQ(entries[0].User, row.caller == "prod" ? "token:prod-admin" : "pete");
    EXPECT_EQ(entries[0].Detail, message);
    EXPECT_EQ(entries[0].Result, "denied");
    EXPECT_TRUE(kept);
  }
  // An unrestricted admin still revokes anything; an unknown id is still not found.
  EXPECT_EQ(
      Send("POST", "/api/tokens/revoke", Sprintf(R"({"id":%q})", ids["everywhere"]), ada_).status,
      200);
  // The scoped caller gets 404 here, not 403: there is no token whose reach could be compared with
  // its own.
  EXPECT_EQ(Send("POST", "/api/tokens/revoke", R"({"id":"abc"})", prod).status, 404);
}

TEST_F(Tokens, Lifetimes) {
  struct Row {
    std::string ttl;
    std::optional<Duration> lifetime;  // nullopt: no expiry
  };
  // Zero and negative values both mean no expiry and are not errors; expiresAt is then absent, not
  // empty or zero.
  const Row rows[] = {
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1", Duration(24h)},
      {"365", Duration(365 * 24h)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ttl);
    auto made = Create(R"({"name":"t","role":"viewer","ttlDays":)" + row.ttl + "}");
    ASSERT_EQ(made.status, 200) << made.body;
    const json::Object& token = made.doc.at("token").as_object();
    if (!row.lifetime) {
      EXPECT_FALSE(token.contains("expiresAt"));
      continue;
    }
    auto created = ParseRFC3339(token.at("createdAt").as_string());
    auto expires = ParseRFC3339(token.at("expiresAt").as_string());
    ASSERT_TRUE(created && expires);
    // The difference of the two timestamps is checked, so the result does not depend on the
    // clock's starting value.
    EXPECT_EQ(*expires - *created, *row.lifetime);
  }
}

TEST_F(Tokens, LifetimeBeyondTheTimeRangeIsRefused) {
  // 106752 days no longer fit in nanoseconds; 90000 days from now lie beyond the last
  // representable instant.
  for (std::string ttl : {"90000", "106752", "9223372036854775807"}) {
    SCOPED_TRACE(ttl);
    auto made = Create(R"({"name":"forever","role":"admin","ttlDays":)" + ttl + "}");
    EXPECT_EQ(made.status, 400);
    EXPECT_EQ(Error(made), "ttlDays " + ttl + " is too large: the expiry cannot be represented");
  }
  // The refusal comes before anything is stored or audited. A wrapped expiry would otherwise leave
  // a token behind with a lifetime nobody asked for.
  EXPECT_THAT(tokens_->List(), IsEmpty());
  EXPECT_THAT(audit_.Take(), IsEmpty());
}

TEST_F(Tokens, Refusals) {
  struct Row {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string caller;  // "ada", "bob" or none
    int status;
    std::string error;
    // Empty for answers without an Allow header; the two 405 rows must name the methods their path
    // does accept.
    std::string allow = "";
  };
  // The %q quotes the role as sent, so a missing role is reported as "" and takes the same path as
  // an unknown one.
  const std::string unknown_role = R"(unknown role %q (valid: viewer, operator, deployer, admin))";
  const Row rows[] = {
      {"not JSON", "POST", "/api/tokens", "name=x", "ada", 400, "invalid request body"},
      {"name not a string", "POST", "/api/tokens", R"({"name":1,"role":"admin"})", "ada", 400,
       "invalid request body"},
      {"unknown role", "POST", "/api/tokens", R"({"name":"x","role":"boss"})", "ada", 400,
       Sprintf(unknown_role, "boss")},
      {"no role", "POST", "/api/tokens", R"({"name":"x"})", "ada", 400, Sprintf(unknown_role, "")},
      {"blank name", "POST", "/api/tokens", R"({"name":"  ","role":"admin"})", "ada", 400,
       "token name must not be empty"},
      {"other method", "PUT", "/api/tokens", "{}", "ada", 405, "method PUT not allowed",
       "GET, POST"},
      {"revoke by GET", "GET", "/api/tokens/revoke", "", "ada", 405, "method GET not allowed",
       "POST"},
      {"revoke not JSON", "POST", "/api/tokens/revoke", "[", "ada", 400, "invalid request body"},
      {"revoke unknown", "POST", "/api/tokens/revoke", R"({"id":"abc"})", "ada", 404,
       R"(token "abc" not found)"},
      {"operator", "POST", "/api/tokens", R"({"name":"x","role":"viewer"})", "bob", 403,
       "requires admin role"},
      {"operator lists", "GET", "/api/tokens", "", "bob", 403, "requires admin role"},
      {"nobody", "GET", "/api/tokens", "", "", 401, "authentication required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A caller that is neither ada nor bob becomes "", which Send turns into a request without
    // credentials. That gives 401, whereas bob, known but not an admin, gets 403.
    std::string who = row.caller == "ada" ? ada_ : row.caller == "bob" ? bob_ : "";
    auto r = Send(row.method, row.path, row.body, who);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(Error(r), row.error);
    EXPECT_EQ(r.header.Get("Allow"), row.allow);
  }
  // A single check after the loop covers all rows: no refused request may have left a token
  // behind.
  EXPECT_THAT(tokens_->List(), IsEmpty());
}

TEST_F(Tokens, ListIsNewestFirst) {
  auto empty = Send("GET", "/api/tokens", "", ada_);
  // Without tokens the list is an empty array, not null, so scripts can iterate over it without a
  // special case.
  EXPECT_EQ(empty.body, "{\"tokens\":[]}\n");
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_EQ(Create(Sprintf(R"({"name":%q,"role":"viewer"})", name)).status, 200);
    clock_.Advance(1min);
  }
  auto list = Send("GET", "/api/tokens", "", ada_);
  std::vector<std::string> names;
  for (const auto& t : list.doc.at("tokens").as_array()) {
    names.emplace_back(t.at("name").as_string());
  }
  EXPECT_THAT(names, ElementsAre("third", "second", "first"));
}

TEST_F(Tokens, WithoutATokenStore) {
  // Works on a copy and installs that, leaving the fixture's own sec_ unchanged. Authentication is
  // switched off so that requests without credentials get past the role gate and reach the missing
  // store.
  auto sec = std::make_shared<api::core::Security>(*sec_);
  sec->Tokens = nullptr;
  sec->Enabled = false;
  api::core::InitSecurity(sec);
  const std::string first = "token store is not initialized (enable authentication first)";
  EXPECT_EQ(Error(Send("GET", "/api/tokens")), first);
  EXPECT_EQ(Error(Send("POST", "/api/tokens", R"({"name":"x","role":"admin"})")), first);
  // PUT is not a method of this route, yet the answer is 503 and not 405: the store is checked
  // before the method.
  auto put = Send("PUT", "/api/tokens");
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(Error(put), first);
  auto revoke = Send("POST", "/api/tokens/revoke", R"({"id":"x"})");
  EXPECT_EQ(revoke.status, 503);
  EXPECT_EQ(Error(revoke), "token store is not initialized");

  // With authentication off the panel's own user administers the store.
  sec->Tokens = tokens_;
  api::core::InitSecurity(sec);
  ASSERT_EQ(Send("POST", "/api/tokens", R"({"name":"x","role":"admin"})").status, 200);
  EXPECT_THAT(audit_.Take(), ElementsAre(Field(&audit::Entry::User, "local")));
}

// The tokens of one workspace, in memory.
class MemWorkspaceTokens : public api::core::TokenAdmin {
 public:
  Result<std::vector<api::core::TokenInfo>> List(const Context&, const std::string&) override {
    return tokens;
  }
  Result<std::pair<std::string, api::core::TokenInfo>> Create(const Context&, const std::string&,
                                                              const std::string& name,
                                                              const std::string& role,
                                                              const std::vector<std::string>& envs,
                                                              Duration) override {
    // The id comes from the current count: with three tokens preset, the next is "w3". Ids stay
    // distinct as long as nothing is revoked before a creation, which is the order the test below
    // keeps.
    api::core::TokenInfo t{"w" + std::to_string(tokens.size()), name, role, envs};
    tokens.push_back(t);
    return std::pair{std::string("secret"), t};
  }
  Result<void> Revoke(const Context&, const std::string&, const std::string& id) override {
    // erase_if returns how many elements it removed; zero means the id was unknown and becomes an
    // error.
    if (std::erase_if(tokens, [&](const auto& t) { return t.ID == id; }) == 0) {
      return Fail("no such token");
    }
    return {};
  }
  std::vector<api::core::TokenInfo> tokens;
};

// In workspace mode as well a caller administers only tokens within its reach, and since a
// workspace token cannot carry lowered roles, one that would reach beyond its creator is refused.
TEST_F(Tokens, AWorkspaceCallerAdministersOnlyTokensWithinItsReach) {
  auto mem = std::make_shared<MemWorkspaceTokens>();
  mem->tokens = {{"w-all", "everywhere", "admin", {}},
                 {"w-staging", "staging", "admin", {"staging"}},
                 {"w-prod", "prod", "viewer", {"prod"}}};
  // The routes were registered in SetUp, before this call, and still serve this object, so the
  // workspace administration is looked up while a request is handled.
  api::core::SetWorkspaceTokens(mem);
  // Takes the administration out again on leaving the test, however it ends, so later tests do not
  // find it installed.
  struct Unset {
    ~Unset() { api::core::SetWorkspaceTokens(nullptr); }
  } unset;
  api::core::SetAccountTokens(
      [](const Context&, std::string_view secret)
          -> std::optional<std::pair<auth::Token, api::core::WorkspaceAccount>> {
        // The secret arrives without its "Bearer " scheme, which is why this compares with the
        // bare value while the request header carries both.
        if (secret != "ws-prod-admin") return std::nullopt;
        auth::Token t;
        t.ID = "w-caller";
        t.Name = "prod-admin";
        t.Role = "admin";
        t.Envs = {"prod"};
        return std::pair{t, api::core::WorkspaceAccount{"token:prod-admin", "admin", "ws", "ws"}};
      });
  api::core::SetAccountAuth(
      [](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
        // The mere presence of the ws cookie makes the caller ann, an admin held to viewer on
        // staging. She is the account counterpart of the token that is scoped to prod.
        if (!r.CookieValue("ws")) return std::nullopt;
        return api::core::WorkspaceAccount{"ann", "admin", "ws", "ws", "", {{"staging", "viewer"}}};
      });
  // Like Send, but with the credentials of this test: the workspace bearer secret, or ann's cookie
  // together with the server's own origin, as a browser would send it from the same site.
  auto call = [&](std::string method, std::string_view path, std::string body, bool token) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    if (token) {
      req.header.Set("Authorization", "Bearer ws-prod-admin");
    } else {
      req.header.Set("Cookie", "ws=1");
      req.header.Set("Origin", server_->URL(""));
    }
    auto resp = http::Do(req);
    EXPECT_TRUE(resp);
    Reply out{resp ? resp->status : 0, resp ? resp->body : ""};
    if (auto v = json::Parse(out.body)) out.doc = *v;
    return out;
  };
  auto names = [&](bool token) {
    std::vector<std::string> out;
    auto list = call("GET", "/api/tokens", "", token);
    EXPECT_EQ(list.status, 200) << list.body;
    if (list.status != 200) return out;
    for (const auto& t : list.doc.at("tokens").as_array())
      out.emplace_back(t.at("name").as_string());
    return out;
  };
  // Both callers see the same single token for different reasons: the token caller is scoped to
  // prod, while ann has no scope but is only a viewer on staging, where the other two tokens hold
  // admin.
  EXPECT_THAT(names(true), ElementsAre("prod"));
  EXPECT_THAT(names(false), ElementsAre("prod"));

  auto beyond = call("POST", "/api/tokens/revoke", R"({"id":"w-staging"})", true);
  EXPECT_EQ(beyond.status, 403);
  EXPECT_EQ(Error(beyond), R"(this token cannot revoke token "w-staging": it reaches environment )"
                           "staging, outside the scope of this token");
  beyond = call("POST", "/api/tokens/revoke", R"({"id":"w-all"})", false);
  EXPECT_EQ(beyond.status, 403);
  EXPECT_EQ(Error(beyond), R"(your account cannot revoke token "w-all": it holds admin on )"
                           "environment staging, where your account holds viewer");
  EXPECT_EQ(mem->tokens.size(), 3u);

  struct Row {
    std::string body;
    bool token;
    std::string refusal;  // empty: created
  };
  // ann's unscoped operator token is refused where pete's was created with lowered roles in the
  // single-host store. Scoped to prod it may even be admin, and unscoped it may be a viewer, since
  // neither exceeds her role on staging.
  const Row rows[] = {
      {R"({"name":"n","role":"viewer"})", true,
       "this token cannot create this token: it is not limited to environments, and this token "
       "is scoped to prod"},
      {R"({"name":"n","role":"viewer","envs":["prod","qa"]})", true,
       "this token cannot create this token: it reaches environment qa, outside the scope of "
       "this token"},
      {R"({"name":"n","role":"admin","envs":["prod"]})", true, ""},
      {R"({"name":"n","role":"operator"})", false,
       "your account cannot create this token: it holds operator on environment staging, where "
       "your account holds viewer"},
      {R"({"name":"n","role":"admin","envs":["prod"]})", false, ""},
      {R"({"name":"n","role":"viewer"})", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    size_t before = mem->tokens.size();
    auto r = call("POST", "/api/tokens", row.body, row.token);
    EXPECT_EQ(r.status, row.refusal.empty() ? 200 : 403) << r.body;
    if (!row.refusal.empty()) {
      EXPECT_EQ(Error(r), row.refusal);
    }
    // Counts in the administration itself, so a refusal that had created the token anyway would be
    // noticed.
    EXPECT_EQ(mem->tokens.size(), before + (row.refusal.empty() ? 1 : 0));
  }
  (void)audit_.Take();
  // Comes last because the id scheme above needs the creations to be over; the target is within
  // the scope of the prod token.
  EXPECT_EQ(call("POST", "/api/tokens/revoke", R"({"id":"w-prod"})", true).status, 200);
  EXPECT_THAT(audit_.Take(), ElementsAre(Field(&audit::Entry::Action, "token.revoke")));
}

TEST(TokenRoutes, WorkspaceModeRegistersNothing) {
  api::core::testing::GateScope gate;
  // The mode must be set before RegisterTokenRoutes, which decides at registration whether to add
  // routes. No workspace administration is installed here, so none are.
  api::core::SetSaaSMode(true);
  http::ServeMux mux;
  RegisterTokenRoutes(mux);
  EXPECT_THAT(mux.Patterns(), IsEmpty());
  // The same mux then takes both patterns in single-host mode, which shows that the first call had
  // left nothing on it.
  api::core::SetSaaSMode(false);
  RegisterTokenRoutes(mux);
  EXPECT_THAT(mux.Patterns(), ElementsAre("/api/tokens", "/api/tokens/revoke"));
}

}  // namespace
}  // namespace vl::shell::account
