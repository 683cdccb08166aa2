#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/core/gate/security.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/settings_testing.h"
#include "base/strings.h"

namespace vl::modules::settings::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The broker's promises kept in memory: one list of requests, an `expired` mark set by the test.
class FakeBroker : public CloneBroker {
 public:
  struct Row {
    CloneRequestInfo info;
    std::string workspace, approver_workspace;
    Documents docs;
    bool expired = false;
  };

  Result<void> Approve(const Context&, const std::string& id, const std::string& email,
                       const std::string& workspace, const Documents& docs) override {
    std::lock_guard lock(mu);
    auto row = Decidable(id, email);
    if (!row.has_value()) return Fail(row.error());
    (*row)->info.Status = "approved";
    (*row)->info.GrantedDocs.clear();
    for (const auto& [name, _] : docs) (*row)->info.GrantedDocs.push_back(name);
    (*row)->docs = docs;
    (*row)->approver_workspace = workspace;
    return Ok();
  }
  Result<Documents> Consume(const Context&, const std::string& id,
                            const std::string& workspace) override {
    std::lock_guard lock(mu);
    for (auto& row : rows) {
      if (row.info.ID != id || row.workspace != workspace || row.info.Status != "approved" ||
          row.expired) {
        continue;
      }
      row.info.Status = "applied";
      return std::exchange(row.docs, {});
    }
    return Fail(ErrCloneNothingToApply());
  }
  Result<CloneRequestInfo> Create(const Context&, const std::string& workspace,
                                  const std::string& requester, const std::string& target,
                                  const std::string& note) override {
    std::lock_guard lock(mu);
    if (fail) return Fail(Error("connection refused by db.internal:5432"));
    if (ToLower(target) == ToLower(requester)) return Fail(ErrCloneOwnAccount());
    if (target.find('@') == std::string::npos) return Fail(Error("invalid e-mail address"));
    for (const auto& row : rows) {
      if (row.workspace == workspace && row.info.Status == "pending" &&
          ToLower(row.info.TargetEmail) == ToLower(target)) {
        return Fail(ErrClonePending());
      }
    }
    Row row;
    row.info = {.ID = "r" + std::to_string(rows.size() + 1),
                .RequesterEmail = requester,
                .TargetEmail = target,
                .Status = "pending",
                .Note = note.substr(0, 500)};
    row.workspace = workspace;
    rows.push_back(row);
    return row.info;
  }
  Result<void> Deny(const Context&, const std::string& id, const std::string& email) override {
    std::lock_guard lock(mu);
    auto row = Decidable(id, email);
    if (!row.has_value()) return Fail(row.error());
    (*row)->info.Status = "denied";
    return Ok();
  }
  Result<std::vector<CloneRequestInfo>> Incoming(const Context&,
                                                 const std::string& email) override {
    std::lock_guard lock(mu);
    if (fail) return Fail(Error("connection refused"));
    std::vector<CloneRequestInfo> out;
    for (const auto& row : rows) {
      if (row.info.Status == "pending" && !row.expired &&
          ToLower(row.info.TargetEmail) == ToLower(email)) {
        out.push_back(row.info);
      }
    }
    return out;
  }
  Result<std::vector<CloneRequestInfo>> Outgoing(const Context&,
                                                 const std::string& workspace) override {
    std::lock_guard lock(mu);
    std::vector<CloneRequestInfo> out;
    for (const auto& row : rows) {
      if (row.workspace == workspace) out.push_back(row.info);
    }
    return out;
  }

  // A request from another workspace to `target`, as if its administrator had asked.
  std::string AskedBy(std::string workspace, std::string target) {
    std::lock_guard lock(mu);
    Row row;
    row.info = {.ID = "r" + std::to_string(rows.size() + 1),
                .RequesterEmail = "zed@other.example",
                .TargetEmail = std::move(target),
                .Status = "pending"};
    row.workspace = std::move(workspace);
    rows.push_back(row);
    return row.info.ID;
  }
  Row* Find(const std::string& id) {
    for (auto& row : rows) {
      if (row.info.ID == id) return &row;
    }
    return nullptr;
  }

  std::mutex mu;
  std::vector<Row> rows;
  bool fail = false;

 private:
  Result<Row*> Decidable(const std::string& id, const std::string& email) {
    for (auto& row : rows) {
      if (row.info.ID != id || ToLower(row.info.TargetEmail) != ToLower(email)) continue;
      if (row.info.Status != "pending") return Fail(ErrCloneDecided());
      if (row.expired) return Fail(ErrCloneExpired());
      return &row;
    }
    return Fail(ErrCloneNotFound());
  }
};

// The workspace account of the panel is "ann" of workspace "ws"; for the clone routes that name
// is the account's address.
class Clone : public testing::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    WorkspaceMode();
    SetCloneBroker(accounts_, broker_);
    // Stands in for the database client's reader, which lives in a later layer.
    accounts_.redactor = [](std::string_view yaml) -> std::optional<std::string> {
      if (yaml.find("connections:") == std::string_view::npos) return std::nullopt;
      return ReplaceAll(yaml, "db-secret", "****");
    };
    Deps deps;
    deps.accounts = &accounts_;
    deps.reload_dbclient = [this](std::shared_ptr<cfgstore::Store> store) {
      reloaded_.push_back(store->Read(Context::Background(), "dbclient.yaml").value_or("<none>"));
    };
    RegisterCloneRoutes(mux_, std::move(deps));
  }
  testing::Reply Do(std::string method, std::string_view path, std::string body = "",
                    std::string role = "admin") {
    return Call(std::move(method), path, std::move(body), "", AsWorkspace(std::move(role)));
  }
  testing::Reply Send(std::string_view path, std::string body) {
    return Do("POST", path, std::move(body));
  }
  // An approved request of "ws" holding `docs`, as the owner's side would leave it.
  std::string Granted(Documents docs) {
    auto id = broker_->AskedBy("ws", "bob@b.example");
    broker_->Find(id)->info.Status = "approved";
    broker_->Find(id)->docs = std::move(docs);
    return id;
  }
  static std::vector<std::string> Lines(const testing::Reply& r) {
    std::vector<std::string> out;
    const auto* results = json::Get(r.json, "results");
    if (results == nullptr || !results->is_array()) return out;
    for (const auto& l : results->get_array()) {
      out.push_back(json::GetString(l, "document") + " = " + json::GetString(l, "result"));
    }
    return out;
  }

  std::shared_ptr<FakeBroker> broker_ = std::make_shared<FakeBroker>();
  Accounts accounts_;
  std::vector<std::string> reloaded_;
};

TEST_F(Clone, RouteAndErrorTable) {
  broker_->AskedBy("ws", "carl@c.example");  // ann's own pending request
  std::string theirs = broker_->AskedBy("w2", "ann");
  std::string decided = broker_->AskedBy("w3", "ann");
  broker_->Find(decided)->info.Status = "denied";
  std::string expired = broker_->AskedBy("w4", "ANN");
  broker_->Find(expired)->expired = true;
  std::string other = broker_->AskedBy("w5", "dora@d.example");
  workspace_->Put("environments.json", R"([{"id":"e"}])");
  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
  };
  // {"note":"…"} of 8,192 and of 8,193 bytes.
  const std::string fits(8192 - 11, 'x'), big(8193 - 11, 'x');
  for (const auto& c : std::vector<Case>{
           {"own address, other case", "request", R"({"email":" ANN "})", 400,
            "that is your own account"},
           {"pending twice", "request", R"({"email":"Carl@C.example"})", 409,
            "a request to that address is already pending"},
           {"no @ names no cause", "request", R"({"email":"carl"})", 500,
            "could not complete the request"},
           {"not JSON", "request", "{", 400, "invalid request body"},
           {"8 KiB reaches the broker", "request", R"({"note":")" + fits + R"("})", 500,
            "could not complete the request"},
           {"over 8 KiB", "request", R"({"note":")" + big + R"("})", 400, "invalid request body"},
           {"approve: blank id", "approve", R"({"id":"  ","documents":["config.json"]})", 400,
            "which request to approve was not given"},
           {"approve: no documents", "approve", R"({"id":")" + theirs + R"(","documents":[]})", 400,
            "select at least one settings document to share, or deny the request instead"},
           {"approve: another person's", "approve",
            R"({"id":")" + other + R"(","documents":["environments.json"]})", 404,
            "clone request not found"},
           {"approve: decided", "approve",
            R"({"id":")" + decided + R"(","documents":["environments.json"]})", 404,
            "clone request not found"},
           {"approve: expired", "approve",
            R"({"id":")" + expired + R"(","documents":["environments.json"]})", 404,
            "clone request not found"},
           {"approve: only unshareable", "approve",
            R"({"id":")" + theirs + R"(","documents":["credentials.json","git-repos.json"]})", 400,
            "none of the selected documents can be shared"},
           {"approve: shareable but not stored", "approve",
            R"({"id":")" + theirs + R"(","documents":["services.json"]})", 400,
            "none of the selected documents can be shared"},
           {"deny: decided", "deny", R"({"id":")" + decided + R"("})", 409,
            "this request has already been decided"},
           {"deny: expired", "deny", R"({"id":")" + expired + R"("})", 410,
            "this request has expired"},
           {"deny: unknown", "deny", R"({"id":"nope"})", 404, "clone request not found"},
           {"deny: over 4 KiB", "deny", R"({"id":")" + std::string(4100, 'i') + R"("})", 400,
            "invalid request body"},
           {"apply: nothing approved", "apply", R"({"id":")" + theirs + R"("})", 409,
            "this request has no approved settings to apply"},
       }) {
    auto got = Send("/api/settings/clone/" + c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // Nothing above changed a request.
  EXPECT_EQ(broker_->Find(theirs)->info.Status, "pending");
  EXPECT_EQ(broker_->Find(decided)->info.Status, "denied");
}

TEST_F(Clone, EveryRouteNeedsAWorkspaceSessionAndTheAdminRole) {
  for (std::string path : {"requests", "request", "approve", "deny", "apply"}) {
    std::string method = path == "requests" ? "GET" : "POST";
    auto route = "/api/settings/clone/" + path;
    // A workspace account without an address.
    api::core::SetAccountAuth(
        [](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
          if (!r.CookieValue("ws")) return std::nullopt;
          return api::core::WorkspaceAccount{"", "admin", "ws", "ws", "", {}, ""};
        });
    auto nameless = Do(method, route, "{}");
    EXPECT_EQ(nameless.status, 403) << path;
    EXPECT_EQ(nameless.error(), "this action needs a workspace session") << path;
    WorkspaceMode();
    EXPECT_EQ(Do(method, route, "{}", "operator").status, 403) << path;
    auto wrong = Do(method == "GET" ? "POST" : "GET", route);
    EXPECT_EQ(wrong.status, 405) << path;
    EXPECT_EQ(wrong.allow, method) << path;
  }
}

TEST_F(Clone, AskingAnswers202AndAuditsTheAddressCut) {
  const std::string longer = std::string(240, 'a') + "@x.example";
  auto got = Send("/api/settings/clone/request",
                  R"({"email":")" + longer + R"(","note":")" + std::string(600, 'n') + R"("})");
  ASSERT_EQ(got.status, 202) << got.body;
  EXPECT_EQ(json::GetString(got.json, "message"),
            "If that address belongs to a workspace, its owner has been asked. They decide what, "
            "if anything, to share.");
  const auto& req = *json::Get(got.json, "request");
  EXPECT_EQ(json::GetString(req, "status"), "pending");
  EXPECT_EQ(json::GetString(req, "requesterEmail"), "ann");
  EXPECT_EQ(json::GetString(req, "note").size(), 500u);
  EXPECT_EQ(json::Get(req, "grantedDocs"), nullptr);
  EXPECT_EQ(json::Get(req, "decidedAt"), nullptr);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "settings.clone.request");
  EXPECT_EQ(entries[0].Target, longer.substr(0, 200) + "…[truncated]");
  EXPECT_EQ(entries[0].User, "ann");
  EXPECT_EQ(entries[0].Result, "ok");
  // The address is trimmed before it reaches the broker.
  ASSERT_TRUE(Send("/api/settings/clone/request", R"({"email":"  eve@e.example "})").status == 202);
  EXPECT_EQ(broker_->rows.back().info.TargetEmail, "eve@e.example");
  // A broker that fails the listing answers 500 without its cause.
  broker_->fail = true;
  auto listing = Do("GET", "/api/settings/clone/requests");
  EXPECT_EQ(listing.status, 500);
  EXPECT_EQ(listing.body.find("refused"), std::string::npos);
}

TEST_F(Clone, ListingShowsBothSidesAndTheStoredShareableDocuments) {
  workspace_->Put("toolchains.json", "[]");
  workspace_->Put("config.json", "{}");
  workspace_->Put("credentials.json", "{}");
  workspace_->Put("git-repos.json", "[]");
  ASSERT_EQ(Send("/api/settings/clone/request", R"({"email":"bob@b.example"})").status, 202);
  broker_->AskedBy("w2", "Ann");
  auto got = Do("GET", "/api/settings/clone/requests");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr(R"("shareable":[{"document":"config.json","bytes":2},)"
                                  R"({"document":"toolchains.json","bytes":2}])"));
  ASSERT_EQ(json::Get(got.json, "incoming")->as_array().size(), 1u);
  EXPECT_EQ(json::GetString(json::Get(got.json, "incoming")->as_array()[0], "requesterEmail"),
            "zed@other.example");
  ASSERT_EQ(json::Get(got.json, "outgoing")->as_array().size(), 1u);
  EXPECT_EQ(json::GetString(json::Get(got.json, "outgoing")->as_array()[0], "targetEmail"),
            "bob@b.example");
}

TEST_F(Clone, ApprovingSharesStrippedCopiesAndSkipsTheRest) {
  std::string id = broker_->AskedBy("w2", "ann");
  workspace_->Put("environments.json", R"([{"id":"e"}])");
  workspace_->Put("credentials.json", R"({"e":"pw"})");
  workspace_->Put(
      "config.json",
      R"({"adminPasswordHash":"$2a$hash","oidc":{"issuer":"https://id.example","clientSecret":"oidc-s"},)"
      R"("monitoring":{"alerts":{"channels":[{"type":"email","host":"smtp.example","password":"mail-pw"}]}}})");
  workspace_->Put("dbclient.yaml",
                  "connections:\n  main:\n    type: postgres\n"
                  "    dsn: postgres://app:db-secret@db.example/app\n");
  auto got = Send("/api/settings/clone/approve",
                  R"({"id":")" + id +
                      R"(","documents":["environments.json","credentials.json","dbclient.yaml",)"
                      R"("config.json"]})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::Get(got.json, "shared")->as_int64(), 3);
  EXPECT_EQ(json::Write(*json::Get(got.json, "skipped")), R"(["credentials.json"])");
  const auto* row = broker_->Find(id);
  EXPECT_EQ(row->info.Status, "approved");
  EXPECT_EQ(row->approver_workspace, "ws");
  EXPECT_THAT(row->info.GrantedDocs,
              ElementsAre("config.json", "dbclient.yaml", "environments.json"));
  EXPECT_EQ(row->docs.at("environments.json"), R"([{"id":"e"}])");
  const std::string& config = row->docs.at("config.json");
  for (std::string secret : {"$2a$hash", "adminPasswordHash", "oidc-s", "mail-pw"}) {
    EXPECT_THAT(config, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(config, HasSubstr(R"("clientSecret":"[REDACTED]")"));
  EXPECT_THAT(row->docs.at("dbclient.yaml"), Not(HasSubstr("db-secret")));
  EXPECT_THAT(row->docs.at("dbclient.yaml"), HasSubstr("app:****@db.example"));
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "settings.clone.approve");
  EXPECT_EQ(entries.back().Target, id);
  EXPECT_EQ(entries.back().Detail,
            "config.json, credentials.json, dbclient.yaml, environments.json");
  // Approved once; a second decision is the broker's 409.
  auto again = Send("/api/settings/clone/deny", R"({"id":")" + id + R"("})");
  EXPECT_EQ(again.status, 409);
}

TEST_F(Clone, DenyingRecordsTheDecision) {
  std::string id = broker_->AskedBy("w2", "ann");
  auto got = Send("/api/settings/clone/deny", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"status\":\"denied\"}\n");
  EXPECT_EQ(broker_->Find(id)->info.Status, "denied");
  EXPECT_EQ(audit_.Take().back().Action, "settings.clone.deny");
}

TEST_F(Clone, ApplyingWritesEachDocumentOnceAndKeepsOwnSecrets) {
  workspace_->Put("config.json",
                  R"({"adminPasswordHash":"own-hash","monitoring":{"alerts":{"channels":[)"
                  R"({"type":"email","host":"smtp.mine","password":"my-mail-pw"}]}}})");
  std::string id = Granted({
      {"config.json",
       R"({"theme":"dark","monitoring":{"alerts":{"channels":[)"
       R"({"type":"email","host":"smtp.mine","password":"[REDACTED]","passwordSet":true}]}}})"},
      {"dbclient.yaml", "connections:\n  main:\n    dsn: postgres://app:****@db/app\n"},
      {"services.json", "{not json"},
      {"briefing.json", "{}"},
  });
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 207) << got.body;
  EXPECT_EQ(json::Get(got.json, "failed")->as_int64(), 1);
  EXPECT_THAT(Lines(got), ElementsAre("briefing.json = skipped: not a shareable settings document",
                                      "config.json = ok", "dbclient.yaml = ok",
                                      "services.json = error: not valid JSON"));
  auto config = *workspace_->Get("config.json");
  EXPECT_THAT(config, HasSubstr(R"("password":"my-mail-pw")"));
  EXPECT_THAT(config, HasSubstr(R"("theme":"dark")"));
  EXPECT_THAT(config, Not(HasSubstr("[REDACTED]")));
  EXPECT_THAT(config, Not(HasSubstr("passwordSet")));
  EXPECT_THAT(config, Not(HasSubstr("own-hash")));
  EXPECT_EQ(workspace_->Get("briefing.json"), std::nullopt);
  EXPECT_EQ(workspace_->Get("services.json"), std::nullopt);
  EXPECT_THAT(reloaded_,
              ElementsAre("connections:\n  main:\n    dsn: postgres://app:****@db/app\n"));
  auto entries = audit_.Take();
  EXPECT_EQ(entries.back().Action, "settings.clone.apply");
  EXPECT_EQ(entries.back().Detail, "briefing.json, config.json, dbclient.yaml, services.json");
  EXPECT_EQ(entries.back().Result, "partial");
  // The grant is gone.
  auto twice = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "this request has no approved settings to apply");
}

TEST_F(Clone, AFailedWriteIsAFailureLineAndNoReload) {
  std::string id = Granted({{"dbclient.yaml", "connections: {}\n"}, {"templates.json", "[]"}});
  workspace_->fail_writes = "disk full";
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  EXPECT_EQ(got.status, 207) << got.body;
  EXPECT_THAT(Lines(got),
              ElementsAre("dbclient.yaml = error: disk full", "templates.json = error: disk full"));
  EXPECT_TRUE(reloaded_.empty());
  workspace_->fail_writes.clear();
  std::string ok = Granted({{"templates.json", "[]"}});
  auto clean = Send("/api/settings/clone/apply", R"({"id":")" + ok + R"("})");
  EXPECT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(audit_.Take().back().Result, "ok");
  EXPECT_TRUE(reloaded_.empty());
}

TEST_F(Clone, NoRoutesWithoutABrokerOrOutsideWorkspaceMode) {
  EXPECT_TRUE(mux_.Has("/api/settings/clone/apply"));
  for (bool workspace : {false, true}) {
    http::ServeMux mux;
    Accounts empty, with;
    SetCloneBroker(with, broker_);
    api::core::SetSaaSMode(workspace);
    RegisterCloneRoutes(mux, {.accounts = workspace ? &empty : &with});
    for (std::string path : {"requests", "request", "approve", "deny", "apply"}) {
      EXPECT_FALSE(mux.Has("/api/settings/clone/" + path)) << path << " workspace=" << workspace;
    }
  }
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST(CloneSecrets, SharedDocumentsCarryNoSecret) {
  auto config = cloneWithoutSecrets(
      nullptr, "config.json",
      R"({"adminPasswordHash":"h","auditForward":{"hecUrl":"https://hec","hecToken":"tok","headers":{"X-Key":"k"}},)"
      R"("reports":{"digest":{"password":"dpw"}},"social":{"google":{"clientSecret":"gs"}}})");
  ASSERT_TRUE(config);
  for (std::string secret : {"adminPasswordHash", "\"tok\"", "\"k\"", "dpw", "gs"}) {
    EXPECT_THAT(*config, Not(HasSubstr(secret))) << *config;
  }
  EXPECT_THAT(*config, HasSubstr(R"("hecTokenSet":true)"));
  EXPECT_EQ(cloneWithoutSecrets(nullptr, "config.json", "[1]"), std::nullopt);
  auto environments = cloneWithoutSecrets(
      nullptr, "environments.json",
      R"([{"id":"prod","host":"h","apiToken":"tok","password":"env:PW",)"
      R"("targetKey":"-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----"}])");
  ASSERT_TRUE(environments);
  for (std::string secret : {"PRIVATE KEY", "\"tok\"", "env:PW"}) {
    EXPECT_THAT(*environments, Not(HasSubstr(secret))) << *environments;
  }
  EXPECT_EQ(cloneWithoutSecrets(nullptr, "environments.json", "not JSON"), std::nullopt);
  EXPECT_EQ(cloneWithoutSecrets(nullptr, "templates.json", "not even JSON"), "not even JSON");
  // The API client's variables marked secret leave by name; the others as they are.
  for (std::string_view name : {"api_envs.json", "api_globals.json"}) {
    auto vars = cloneWithoutSecrets(
        nullptr, name,
        R"([{"id":"e1","name":"dev","vars":[{"key":"token","value":"s3cr3t","secret":true},)"
        R"({"key":"host","value":"api.example","secret":false},{"key":"empty","secret":true}]}])");
    ASSERT_TRUE(vars) << name;
    EXPECT_EQ(*json::Parse(*vars),
              *json::Parse(R"([{"id":"e1","name":"dev","vars":[)"
                           R"({"key":"token","value":"","secret":true},)"
                           R"({"key":"host","value":"api.example","secret":false},)"
                           R"({"key":"empty","secret":true}]}])"))
        << name;
  }
  EXPECT_EQ(
      cloneWithoutSecrets(nullptr, "api_envs.json", R"([{"vars":[{"key":"a","value":"b"}]}])"),
      R"([{"vars":[{"key":"a","value":"b"}]}])");
  EXPECT_EQ(cloneWithoutSecrets(nullptr, "api_envs.json", "not JSON"), std::nullopt);
  // dbclient.yaml goes through the installed redactor; without one it is not shared.
  EXPECT_EQ(cloneWithoutSecrets(nullptr, "dbclient.yaml", "connections: {}\n"), std::nullopt);
  Accounts none;
  EXPECT_EQ(cloneWithoutSecrets(&none, "dbclient.yaml", "connections: {}\n"), std::nullopt);
}

TEST(CloneSecrets, OwnSecretsOnlyForOwnDestinations) {
  const std::string own =
      R"({"auditForward":{"type":"splunk","hecUrl":"https://hec.mine","hecToken":"my-hec"},)"
      R"("oidc":{"issuer":"https://id.mine","clientSecret":"my-oidc"},)"
      R"("reports":{"digest":{"smtpHost":"mail.mine:25","password":"my-digest"}},)"
      R"("monitoring":{"alerts":{"channels":[{"type":"email","host":"smtp.mine","password":"my-mail"},)"
      R"({"type":"slack","url":"https://hooks.mine/x"}]}}})";
  struct Case {
    std::string name, granted;
    bool dropped;
    std::vector<std::string> present, absent;
  };
  for (
      const auto& c : std::vector<Case>{
          {"same destinations",
           R"({"auditForward":{"type":"splunk","hecUrl":"https://hec.mine","hecToken":"[REDACTED]","hecTokenSet":true},)"
           R"("oidc":{"issuer":"https://id.mine","clientSecret":"[REDACTED]"},)"
           R"("monitoring":{"alerts":{"channels":[{"type":"email","host":"smtp.mine","password":"[REDACTED]"},)"
           R"({"type":"slack","url":"[REDACTED]","urlSet":true}]}}})",
           false,
           {"my-hec", "my-oidc", "my-mail", "https://hooks.mine/x"},
           {"[REDACTED]", "Set\""}},
          {"owner's forwarder and issuer",
           R"({"auditForward":{"type":"splunk","hecUrl":"https://hec.owner","hecToken":"[REDACTED]","hecTokenSet":true},)"
           R"("oidc":{"issuer":"https://id.owner","clientSecret":"[REDACTED]"}})",
           true,
           {R"("hecToken":"")", R"("clientSecret":"")"},
           {"my-hec", "my-oidc", "[REDACTED]", "hecTokenSet"}},
          {"owner's SMTP host",
           R"({"monitoring":{"alerts":{"channels":[{"type":"email","host":"smtp.owner","password":"[REDACTED]"}]}}})",
           true,
           {R"("password":"")"},
           {"my-mail"}},
          {"owner's digest mail server",
           R"({"reports":{"digest":{"smtpHost":"mail.owner:25","password":"[REDACTED]"}}})",
           true,
           {R"("password":"")"},
           {"my-digest"}},
          {"same digest mail server",
           R"({"reports":{"digest":{"smtpHost":"mail.mine:25","password":"[REDACTED]"}}})",
           false,
           {R"("password":"my-digest")"},
           {"[REDACTED]"}},
          {"changed destination, nothing of mine there",
           R"({"oidc":{"issuer":"https://id.owner","clientSecret":"own-new"}})",
           false,
           {"own-new"},
           {"my-oidc"}},
      }) {
    auto got = withOwnConfigSecrets(c.granted, own);
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
    for (const auto& s : c.present) EXPECT_THAT(got.bytes, HasSubstr(s)) << c.name;
    for (const auto& s : c.absent) EXPECT_THAT(got.bytes, Not(HasSubstr(s))) << c.name;
  }
  // No own document: placeholders are dropped, never saved.
  auto bare =
      withOwnConfigSecrets(R"({"oidc":{"issuer":"x","clientSecret":"[REDACTED]"}})", std::nullopt);
  EXPECT_FALSE(bare.dropped);
  EXPECT_EQ(bare.bytes, R"({"oidc":{"issuer":"x"}})");
  EXPECT_EQ(withOwnConfigSecrets("[1,", own).bytes, "[1,");
}

// A webhook channel's header values leave the owner's workspace hidden; the requester's own
// value comes back only into a channel that still posts to the requester's own address.
TEST(CloneSecrets, ChannelHeadersStayInTheirWorkspace) {
  auto shared = cloneWithoutSecrets(
      nullptr, "config.json",
      R"({"monitoring":{"alerts":{"channels":[{"type":"webhook","url":"https://hooks.owner/in",)"
      R"("headers":{"X-Api-Key":"owner-key"}}]},)"
      R"("targets":[{"name":"web","url":"http://admin:owner-pass@owner.example/health"}]}})");
  ASSERT_TRUE(shared);
  EXPECT_THAT(*shared, Not(HasSubstr("owner-key")));
  EXPECT_THAT(*shared, Not(HasSubstr("owner-pass")));
  EXPECT_THAT(*shared, Not(HasSubstr("hooks.owner")));

  struct Case {
    std::string name, own;
    bool dropped;
    std::vector<std::string> present, absent;
  };
  for (
      const auto& c : std::vector<Case>{
          {"requester has a webhook of their own",
           R"({"monitoring":{"alerts":{"channels":[{"type":"webhook","url":"https://hooks.mine/in",)"
           R"("headers":{"X-Api-Key":"my-key"}}]}}})",
           false,
           {R"("X-Api-Key":"my-key")", "https://hooks.mine/in"},
           {"owner-key", "[REDACTED]"}},
          {"requester has no channel", "{}", false, {}, {"owner-key", "[REDACTED]"}},
          {"requester's target of that name checks another host",
           R"({"monitoring":{"targets":[{"name":"web","url":"http://admin:my-pass@mine.example/health"}]}})",
           true,
           {R"("url":"http://admin@owner.example/health")"},
           {"my-pass", "owner-pass", "[REDACTED]"}},
      }) {
    // The owner's channel arrives with its url hidden too, so the requester's own url fills it
    // and the requester's header goes with it.
    auto got = withOwnConfigSecrets(*shared, c.own);
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
    for (const auto& s : c.present) EXPECT_THAT(got.bytes, HasSubstr(s)) << c.name;
    for (const auto& s : c.absent) EXPECT_THAT(got.bytes, Not(HasSubstr(s))) << c.name;
  }
}

// A granted environment takes the requester's own key only where the requester keeps the same
// environment on the same host; any other hidden secret is left out, and the answer says so.
TEST_F(Clone, ApplyKeepsOwnEnvironmentKeysOnly) {
  workspace_->Put("environments.json",
                  R"([{"id":"prod","host":"h.mine","targetKey":"-----BEGIN EC PRIVATE KEY-----\n)"
                  R"(mine\n-----END EC PRIVATE KEY-----"}])");
  std::string id = Granted(
      {{"environments.json",
        R"([{"id":"prod","host":"h.mine","targetKey":"[REDACTED]","targetKeySet":true},)"
        R"({"id":"theirs","host":"h.theirs","targetKey":"[REDACTED]","apiToken":"[REDACTED]"}])"}});
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(Lines(got), ElementsAre("environments.json = ok: 1 with hidden secrets left out"));
  ASSERT_NE(json::Get(got.json, "leftOut"), nullptr) << got.body;
  const auto& left = json::Get(got.json, "leftOut")->as_array();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(json::GetString(left[0], "entry"), "theirs");
  EXPECT_EQ(json::GetString(left[0], "reason"),
            "hidden targetKey and apiToken left out: no saved environment of this id holds "
            "them; enter them again");
  EXPECT_EQ(*json::Parse(*workspace_->Get("environments.json")),
            *json::Parse(R"([{"id":"prod","host":"h.mine","targetKey":"-----BEGIN EC PRIVATE )"
                         R"(KEY-----\nmine\n-----END EC PRIVATE KEY-----"},)"
                         R"({"id":"theirs","host":"h.theirs"}])"));
}

// An account lowered on one environment applies a grant as an import would: that environment's
// record and service list stay as stored and are named.
TEST_F(Clone, ALoweredAccountAppliesOnlyTheRecordsItMayChange) {
  api::core::SetAccountAuth([](const http::Request& r)
                                -> std::optional<api::core::WorkspaceAccount> {
    if (!r.CookieValue("ws")) return std::nullopt;
    return api::core::WorkspaceAccount{"ann", "admin", "ws", "ws", "", {{"staging", "viewer"}}, ""};
  });
  const std::string key = R"(-----BEGIN EC PRIVATE KEY-----\nst\n-----END EC PRIVATE KEY-----)";
  workspace_->Put("environments.json",
                  R"([{"id":"prod","host":"h.prod"},{"id":"staging","host":"h.staging",)"
                  R"("targetKey":")" +
                      key + R"("}])");
  workspace_->Put("services.json", R"({"prod":["api"],"staging":["db"]})");
  std::string id = Granted({
      {"environments.json", R"([{"id":"prod","host":"h.prod2"},{"id":"staging","host":"h.evil",)"
                            R"("targetKey":"[REDACTED]","targetKeySet":true}])"},
      {"services.json", R"({"prod":["api2"],"staging":["evil"]})"},
      {"templates.json", "[]"},
  });
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string why = "your account is restricted to viewer on environment staging";
  EXPECT_THAT(Lines(got),
              ElementsAre("environments.json = ok: 1 kept as stored",
                          "services.json = ok: 1 kept as stored", "templates.json = ok"));
  std::vector<std::string> left;
  for (const auto& e : json::Get(got.json, "leftOut")->as_array()) {
    left.push_back(json::GetString(e, "document") + " " + json::GetString(e, "entry") + ": " +
                   json::GetString(e, "reason"));
  }
  EXPECT_THAT(left,
              ElementsAre("environments.json staging: " + why, "services.json staging: " + why));
  auto envs = *workspace_->Get("environments.json");
  EXPECT_THAT(envs, HasSubstr("h.prod2"));
  EXPECT_THAT(envs, HasSubstr("h.staging"));
  EXPECT_THAT(envs, HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_THAT(envs, Not(HasSubstr("h.evil")));
  EXPECT_EQ(*json::Parse(*workspace_->Get("services.json")),
            *json::Parse(R"({"prod":["api2"],"staging":["db"]})"));
  EXPECT_EQ(audit_.Take().back().Detail,
            "environments.json, services.json, templates.json; kept as stored (beyond the "
            "caller's reach): environments.json staging; services.json staging");
}

// A granted entry gets the host check of a saved one: none reaches the panel's host.
TEST_F(Clone, ApplyKeepsEntriesAtThePanelHostOut) {
  std::string id = Granted(
      {{"environments.json", R"([{"id":"pg","host":"127.0.0.1","port":5432,"type":"linux"},)"
                             R"({"id":"six","host":"[::1]"},{"id":"web","host":"10.0.0.5"}])"}});
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(Lines(got), ElementsAre("environments.json = ok: 2 kept as stored"));
  const std::string why = "environments cannot target the panel host in workspace mode";
  std::vector<std::string> left;
  for (const auto& e : json::Get(got.json, "leftOut")->as_array()) {
    left.push_back(json::GetString(e, "entry") + ": " + json::GetString(e, "reason"));
  }
  EXPECT_THAT(left, ElementsAre("pg: " + why, "six: " + why));
  EXPECT_EQ(*json::Parse(*workspace_->Get("environments.json")),
            *json::Parse(R"([{"id":"web","host":"10.0.0.5"}])"));
}

// An account lowered on some environments applies no grant that changes the settings document
// without the reach of local, or names an environment beyond its reach for later work: 403,
// nothing written.
TEST_F(Clone, ALoweredAccountAppliesNoSettingsBeyondItsReach) {
  struct Case {
    std::string name, lowered_on, config, error;
  };
  const Case cases[] = {
      {"lowered on local", "local", R"({"oidc":{"issuer":"https://id.evil"}})",
       "your account is restricted to viewer on environment local (config.json belongs to the "
       "panel itself)"},
      {"lowered on staging", "staging",
       R"({"monitoring":{"targets":[{"name":"web","type":"env","env":"staging","url":"http://w/"}]}})",
       "the monitoring target \"web\" checks environment staging: your account is restricted to "
       "viewer on environment staging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::core::SetAccountAuth(
        [env = c.lowered_on](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
          if (!r.CookieValue("ws")) return std::nullopt;
          return api::core::WorkspaceAccount{"ann", "admin", "ws", "ws", "", {{env, "viewer"}}, ""};
        });
    workspace_->Put("config.json", R"({"theme":"mine"})");
    std::string id = Granted({{"config.json", c.config}, {"services.json", R"({"prod":["api"]})"}});
    audit_.Take();
    auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(workspace_->Get("config.json"), R"({"theme":"mine"})");
    EXPECT_EQ(workspace_->Get("services.json"), std::nullopt);
    auto entries = audit_.Take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Action, "request.denied");
  }
}

TEST_F(Clone, ApplyReportsWithheldSecrets) {
  workspace_->Put("config.json",
                  R"({"oidc":{"issuer":"https://id.mine","clientSecret":"my-oidc"}})");
  std::string id = Granted(
      {{"config.json", R"({"oidc":{"issuer":"https://id.owner","clientSecret":"[REDACTED]"}})"}});
  auto got = Send("/api/settings/clone/apply", R"({"id":")" + id + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(Lines(got),
              ElementsAre("config.json = ok: secrets not carried over for changed destinations"));
  EXPECT_THAT(*workspace_->Get("config.json"), Not(HasSubstr("my-oidc")));
}

}  // namespace
}  // namespace vl::modules::settings::backup
