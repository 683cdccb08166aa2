// The settings clone between two workspaces of a real control plane: the routes, the workspace
// broker over PostgreSQL, the workspaces' own stores and the database client's redaction, joined
// as start-up joins them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/backup/backup.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/tenant_config.h"
#include "dbclient/config/config.h"
#include "saas/clone_broker.h"

namespace vl::main {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace settings = modules::settings;

struct Reply {
  int status = 0;
  std::string body;
  json::Value json;
};

class WorkspaceClone : public controlplane::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ann_ws_ = Tenant("acme");
    bob_ws_ = Tenant("bravo");
    api::core::SetTenantConfig([store = store_.get()](const std::string& id) {
      return controlplane::TenantConfig(store, id);
    });
    api::core::SetSaaSMode(true);
    api::core::InitSecurity(std::make_shared<api::core::Security>());
    // The cookie "as" names the signed-in administrator.
    api::core::SetAccountAuth(
        [this](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
          auto who = r.CookieValue("as");
          if (!who) return std::nullopt;
          std::string ws = *who == "ann@acme.example" ? ann_ws_ : bob_ws_;
          return api::core::WorkspaceAccount{*who, "admin", ws, ws, "", {}, ""};
        });
    settings::SetCloneBroker(accounts_, std::make_shared<saas::WorkspaceCloneBroker>(store_.get()));
    accounts_.redactor = dbclient::config::RedactedDocument;
    settings::SetDBClientReloader(accounts_, [this](std::shared_ptr<cfgstore::Store> store) {
      std::lock_guard lock(mu_);
      reloads_.push_back(store->Read(ctx_, "dbclient.yaml").value_or("<none>"));
    });
    modules::settings::backup::RegisterCloneRoutes(mux_, {.accounts = &accounts_});
    server_ = std::make_unique<api::core::testing::LiveServer>(
        [this](http::ResponseWriter& w, http::Request& r) { mux_.AsHandler()(w, r); });
  }
  void TearDown() override {
    server_.reset();
    api::core::SetTenantConfig(nullptr);
  }

  std::string Tenant(const std::string& slug) {
    auto r = SQL("INSERT INTO tenants (slug, name) VALUES ($1, $1) RETURNING id::text", {slug});
    return r.empty() ? "" : r[0].Text(0);
  }
  std::shared_ptr<cfgstore::Store> StoreOf(const std::string& ws) {
    return controlplane::TenantConfig(store_.get(), ws);
  }
  void Put(const std::string& ws, std::string_view name, std::string_view data) {
    ASSERT_TRUE(StoreOf(ws)->Write(ctx_, name, data));
  }
  std::string Get(const std::string& ws, std::string_view name) {
    return StoreOf(ws)->Read(ctx_, name).value_or("<missing>");
  }
  Reply As(const std::string& who, std::string method, std::string_view path,
           std::string body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    req.header.Set("Cookie", "as=" + who);
    req.header.Set("Origin", server_->URL(""));
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Reply out{resp->status, resp->body, nullptr};
    if (auto v = json::Parse(resp->body)) out.json = *v;
    return out;
  }

  const std::string ann_ = "ann@acme.example", bob_ = "bob@bravo.example";
  std::string ann_ws_, bob_ws_;
  settings::Accounts accounts_;
  http::ServeMux mux_;
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
  std::mutex mu_;
  std::vector<std::string> reloads_;
};

TEST_F(WorkspaceClone, RequestApproveApplyAcrossTwoWorkspaces) {
  // The owner's workspace: secrets everywhere, a sign-on issuer of its own.
  Put(bob_ws_, "config.json",
      R"({"adminPasswordHash":"$2a$10$bobshash","theme":"bravo",)"
      R"("oidc":{"enabled":true,"issuer":"https://id.bravo.example","clientSecret":"bob-oidc"},)"
      R"("monitoring":{"alerts":{"channels":[)"
      R"({"type":"email","host":"smtp.shared.example","password":"bob-mail"},)"
      R"({"type":"slack","url":"https://hooks.bravo.example/bob"}]}}})");
  Put(bob_ws_, "dbclient.yaml",
      "connections:\n  orders:\n    type: postgres\n"
      "    dsn: postgres://app:bob-db-pw@db.bravo.example:5432/orders\n");
  Put(bob_ws_, "environments.json", R"([{"id":"prod","name":"Prod","host":"prod.bravo.example"}])");
  Put(bob_ws_, "credentials.json", R"({"prod":"bob-saved"})");
  // The requester's own secrets, the same mail server and another issuer.
  Put(ann_ws_, "config.json",
      R"({"adminPasswordHash":"$2a$10$annshash",)"
      R"("oidc":{"enabled":true,"issuer":"https://id.acme.example","clientSecret":"ann-oidc"},)"
      R"("monitoring":{"alerts":{"channels":[)"
      R"({"type":"email","host":"smtp.shared.example","password":"ann-mail"},)"
      R"({"type":"slack","url":"https://hooks.acme.example/ann"}]}}})");

  auto asked = As(ann_, "POST", "/api/settings/clone/request",
                  R"({"email":" BOB@bravo.example ","note":"please"})");
  ASSERT_EQ(asked.status, 202) << asked.body;
  std::string id = json::GetString(*json::Get(asked.json, "request"), "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(
      As(ann_, "POST", "/api/settings/clone/request", R"({"email":"bob@BRAVO.example"})").status,
      409);
  EXPECT_EQ(
      As(ann_, "POST", "/api/settings/clone/request", R"({"email":"ANN@acme.example"})").status,
      400);

  auto listed = As(bob_, "GET", "/api/settings/clone/requests");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(json::Get(listed.json, "incoming")->as_array().size(), 1u);
  EXPECT_EQ(json::GetString(json::Get(listed.json, "incoming")->as_array()[0], "id"), id);
  EXPECT_THAT(json::Write(*json::Get(listed.json, "shareable")),
              HasSubstr(R"({"document":"environments.json","bytes":57})"));
  EXPECT_THAT(json::Write(*json::Get(listed.json, "shareable")),
              Not(HasSubstr("credentials.json")));

  auto approved = As(bob_, "POST", "/api/settings/clone/approve",
                     R"({"id":")" + id +
                         R"(","documents":["environments.json","credentials.json",)"
                         R"("dbclient.yaml","config.json"]})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(json::Get(approved.json, "shared")->as_int64(), 3);
  EXPECT_EQ(json::Write(*json::Get(approved.json, "skipped")), R"(["credentials.json"])");

  auto outgoing = As(ann_, "GET", "/api/settings/clone/requests");
  ASSERT_EQ(outgoing.status, 200) << outgoing.body;
  const auto& mine = json::Get(outgoing.json, "outgoing")->as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(json::GetString(mine[0], "status"), "approved");
  EXPECT_EQ(json::Write(*json::Get(mine[0], "grantedDocs")),
            R"(["config.json","dbclient.yaml","environments.json"])");

  auto applied = As(ann_, "POST", "/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::Write(*json::Get(applied.json, "results")),
            R"([{"document":"config.json","result":"ok: secrets not carried over for changed )"
            R"(destinations"},{"document":"dbclient.yaml","result":"ok"},)"
            R"({"document":"environments.json","result":"ok"}])");

  std::string config = Get(ann_ws_, "config.json");
  for (std::string owner : {"bob-oidc", "bob-mail", "hooks.bravo.example/bob", "bobshash",
                            "adminPasswordHash", "[REDACTED]"}) {
    EXPECT_THAT(config, Not(HasSubstr(owner))) << config;
  }
  EXPECT_THAT(config, HasSubstr(R"("theme":"bravo")"));
  EXPECT_THAT(config, HasSubstr(R"("password":"ann-mail")"));                   // same mail server
  EXPECT_THAT(config, HasSubstr(R"("url":"https://hooks.acme.example/ann")"));  // own webhook
  // The owner's issuer would have received the requester's sign-on secret.
  EXPECT_THAT(config, Not(HasSubstr("ann-oidc")));
  EXPECT_THAT(config, HasSubstr(R"("issuer":"https://id.bravo.example","clientSecret":"")"));
  std::string db = Get(ann_ws_, "dbclient.yaml");
  EXPECT_THAT(db, Not(HasSubstr("bob-db-pw")));
  EXPECT_THAT(db, HasSubstr("postgres://app:****@db.bravo.example:5432/orders"));
  EXPECT_EQ(Get(ann_ws_, "environments.json"),
            R"([{"id":"prod","name":"Prod","host":"prod.bravo.example"}])");
  EXPECT_EQ(Get(ann_ws_, "credentials.json"), "<missing>");
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(reloads_, ElementsAre(db));
  }
  // The owner's documents are as they were.
  EXPECT_THAT(Get(bob_ws_, "config.json"), HasSubstr("bob-oidc"));

  auto twice = As(ann_, "POST", "/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::GetString(twice.json, "error"), "this request has no approved settings to apply");
  // Bob cannot apply Ann's grant, nor decide it again.
  EXPECT_EQ(As(bob_, "POST", "/api/settings/clone/deny", R"({"id":")" + id + R"("})").status, 409);
}

// The API client's variables marked secret are the owner's secrets: they arrive by name only.
TEST_F(WorkspaceClone, SecretVariablesArriveWithoutTheirValues) {
  Put(bob_ws_, "api_envs.json",
      R"([{"id":"e1","name":"staging","vars":[)"
      R"({"key":"apiKey","value":"bob-api-key","enabled":true,"secret":true},)"
      R"({"key":"base","value":"https://api.bravo.example","enabled":true,"secret":false}]}])");
  auto asked = As(ann_, "POST", "/api/settings/clone/request", R"({"email":"bob@bravo.example"})");
  ASSERT_EQ(asked.status, 202) << asked.body;
  std::string id = json::GetString(*json::Get(asked.json, "request"), "id");
  auto approved = As(bob_, "POST", "/api/settings/clone/approve",
                     R"({"id":")" + id + R"(","documents":["api_envs.json"]})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto applied = As(ann_, "POST", "/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  std::string vars = Get(ann_ws_, "api_envs.json");
  EXPECT_THAT(vars, Not(HasSubstr("bob-api-key")));
  auto v = json::Parse(vars);
  ASSERT_TRUE(v) << vars;
  const auto& got = v->as_array()[0].as_object().at("vars").as_array();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::GetString(got[0], "key"), "apiKey");
  EXPECT_EQ(json::GetString(got[0], "value"), "");
  EXPECT_EQ(json::GetString(got[1], "value"), "https://api.bravo.example");
  EXPECT_THAT(Get(bob_ws_, "api_envs.json"), HasSubstr("bob-api-key"));
}

TEST_F(WorkspaceClone, SingleHostModeHasNoCloneRoutes) {
  api::core::SetSaaSMode(false);
  http::ServeMux mux;
  modules::settings::backup::RegisterCloneRoutes(mux, {.accounts = &accounts_});
  for (std::string path : {"requests", "request", "approve", "deny", "apply"}) {
    EXPECT_FALSE(mux.Has("/api/settings/clone/" + path)) << path;
  }
}

}  // namespace
}  // namespace vl::main
