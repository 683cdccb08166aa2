#include "api/modules/settings/config_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "api/core/config/redact.h"
#include "api/modules/settings/settings_testing.h"
#include "base/strings.h"

namespace vl::modules::settings {
namespace {

using testing::Panel;

class ConfigRoutes : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    RegisterConfigRoutes(mux_);
    RegisterAuditRoutes(mux_);
  }
};

// A settings document holding every kind of secret the dialog hides.
constexpr std::string_view kSecrets = R"({
  "appTitle": "Ops",
  "monitoring": {
    "alerts": {"channels": [
      {"type": "email", "to": "ops@example.com", "password": "smtp-pw"},
      {"type": "pagerduty", "routingKey": "pd-key"},
      {"type": "webhook", "url": "https://hooks.example.com/T0/secret"}
    ]},
    "targets": [
      {"name": "db", "type": "postgres", "connection": "postgres://u:db-pw@h/x"},
      {"name": "cache", "type": "redis", "connection": "redis://:redis-pw@h"}
    ]
  },
  "reports": {"digest": {"enabled": true, "password": "digest-pw"}},
  "oidc": {"issuer": "https://id.example.com", "clientSecret": "oidc-secret"},
  "auditForward": {"type": "webhook", "url": "https://siem.example.com/in?key=fwd-url",
                   "hecToken": "hec-token", "headers": {"X-Key": "header-secret"}},
  "social": {"google": {"clientSecret": "google-secret"}, "apple": {"privateKey": "apple-key"}},
  "gitAccounts": {"github": {"clientId": "id", "clientSecret": "gh-secret"}}
})";
const std::vector<std::string> kSecretValues = {
    "smtp-pw",       "pd-key",        "hooks.example.com/T0/secret",
    "db-pw",         "redis-pw",      "digest-pw",
    "oidc-secret",   "fwd-url",       "hec-token",
    "header-secret", "google-secret", "apple-key",
    "gh-secret"};

std::string Stored(std::string_view doc) { return EncodeSettings(json::Parse(doc)->get_object()); }

// A stored document without the ids a save gives alert channels and monitoring targets.
std::string WithoutIds(std::string_view doc) {
  auto v = json::Parse(doc).value();
  for (auto list :
       {api::core::ConfigChannels(v.get_object()), api::core::ConfigTargets(v.get_object())}) {
    for (auto* item : list) item->erase("id");
  }
  return EncodeSettings(v.get_object());
}

TEST_F(ConfigRoutes, PasswordHashFollowsAuthAndWorkspaceMode) {
  struct Case {
    std::string name, hash;
    bool auth, workspace;
    std::optional<bool> set;  // nullopt: the hash itself is answered
  };
  for (const auto& c : std::vector<Case>{{"auth off", "$2b$x", false, false, std::nullopt},
                                         {"auth on, empty hash", "", true, false, false},
                                         {"auth on, hash", "$2b$x", true, false, true},
                                         {"workspace", "$2b$x", false, true, true}}) {
    SCOPED_TRACE(c.name);
    api::core::testing::GateScope::Reset();
    security_.reset();
    std::string doc = R"({"adminPasswordHash":")" + c.hash + R"(","theme":"t"})";
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.workspace) {
      WorkspaceMode();
      workspace_->Put("config.json", doc);
      headers = AsWorkspace("viewer");
    } else {
      PutDoc("config.json", doc);
      if (c.auth) token = TokenFor(auth::Role::kViewer);
    }
    auto got = Call("GET", "/api/config", "", token, headers);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.etag, cfgstore::etagOf(doc));
    if (c.set) {
      EXPECT_EQ(json::Get(got.json, "adminPasswordHash"), nullptr);
      ASSERT_NE(json::Get(got.json, "adminPasswordSet"), nullptr);
      EXPECT_EQ(json::Get(got.json, "adminPasswordSet")->as_bool(), *c.set);
    } else {
      EXPECT_EQ(json::GetString(got.json, "adminPasswordHash"), c.hash);
      EXPECT_EQ(json::Get(got.json, "adminPasswordSet"), nullptr);
    }
  }
}

TEST_F(ConfigRoutes, MissingDocumentReadsAsEmptyObject) {
  auto got = Call("GET", "/api/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{}\n");
  EXPECT_EQ(got.etag, "");
}

TEST_F(ConfigRoutes, IfMatchMustNameTheCurrentTag) {
  const std::string doc = R"({"theme":"a"})";
  struct Case {
    std::string name;
    bool stored;
    std::optional<std::string> if_match;
    int status;
  };
  for (const auto& c :
       std::vector<Case>{{"current tag", true, cfgstore::etagOf(doc), 200},
                         {"other tag", true, "\"0123456789abcdef\"", 412},
                         {"star", true, "*", 412},
                         {"no header", true, std::nullopt, 200},
                         {"missing document", false, "\"0123456789abcdef\"", 412},
                         {"missing document, no header", false, std::nullopt, 200}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink("config/config.json") == 0 || errno == ENOENT, true);
    if (c.stored) PutDoc("config.json", doc);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.if_match) headers.emplace_back("If-Match", *c.if_match);
    // The tag is checked before the body is read as JSON.
    EXPECT_EQ(Call("POST", "/api/config", "{bad", "", headers).status, c.status == 412 ? 412 : 400);
    auto saved = Call("POST", "/api/config", R"({"theme":"b"})", "", headers);
    EXPECT_EQ(saved.status, c.status) << saved.body;
    if (c.status == 412) {
      EXPECT_EQ(saved.error(),
                "settings were changed by someone else since you loaded them; reload and reapply");
      EXPECT_EQ(Doc("config.json"), c.stored ? doc : "<missing>");
    } else {
      EXPECT_EQ(saved.body, "");
      EXPECT_EQ(Doc("config.json"), "{\n  \"theme\": \"b\"\n}");
    }
  }
}

TEST_F(ConfigRoutes, OneTagSavesOnceWhenSavesRace) {
  for (int round = 0; round < 10; round++) {
    PutDoc("config.json", R"({"round":)" + std::to_string(round) + "}");
    const std::string tag = cfgstore::etagOf(Doc("config.json"));
    std::vector<int> statuses(4);
    std::vector<std::thread> savers;
    for (size_t i = 0; i < statuses.size(); i++) {
      savers.emplace_back([&, i] {
        statuses[i] = Call("POST", "/api/config", R"({"by":)" + std::to_string(i) + "}", "",
                           {{"If-Match", tag}})
                          .status;
      });
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << "round " << round;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 412), 3) << "round " << round;
  }
}

TEST_F(ConfigRoutes, SecretsAreHiddenAndComeBackFromTheMarker) {
  PutDoc("config.json", Stored(kSecrets));
  auto got = Call("GET", "/api/config");
  ASSERT_EQ(got.status, 200);
  for (const auto& secret : kSecretValues) {
    EXPECT_THAT(got.body, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_THAT(got.body, ::testing::HasSubstr(R"("passwordSet":true)"));
  EXPECT_THAT(got.body, ::testing::HasSubstr(R"("clientSecretSet":true)"));

  // Sent back unchanged, every secret keeps its stored value and the flags disappear; each
  // channel and target now has an id of its own.
  auto saved = Post("/api/config", got.body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(WithoutIds(Doc("config.json")), Stored(kSecrets));

  // A new value replaces; reordered targets keep their own. (A channel whose type changed is
  // another destination and is asked for its secret again, below.)
  got = Call("GET", "/api/config");
  auto doc = got.json.get_object();
  auto& monitoring = doc["monitoring"].get_object();
  auto& targets = monitoring["targets"].get_array();
  std::swap(targets[0], targets[1]);
  auto& channels = monitoring["alerts"].get_object()["channels"].get_array();
  channels[0].get_object()["password"] = "new-smtp-pw";
  ASSERT_EQ(Post("/api/config", json::Write(json::Value(doc))).status, 200);
  auto stored = json::Parse(Doc("config.json")).value();
  auto& out = stored.get_object()["monitoring"].get_object();
  auto& out_targets = out["targets"].get_array();
  EXPECT_EQ(json::GetString(out_targets[0], "name"), "cache");
  EXPECT_EQ(json::GetString(out_targets[0], "connection"), "redis://:redis-pw@h");
  EXPECT_EQ(json::GetString(out_targets[1], "connection"), "postgres://u:db-pw@h/x");
  auto& out_channels = out["alerts"].get_object()["channels"].get_array();
  EXPECT_EQ(json::GetString(out_channels[0], "password"), "new-smtp-pw");
  EXPECT_EQ(json::GetString(out_channels[1], "routingKey"), "pd-key");
  EXPECT_EQ(json::GetString(out_channels[2], "url"), "https://hooks.example.com/T0/secret");
  EXPECT_THAT(Doc("config.json"), ::testing::Not(::testing::HasSubstr("[REDACTED]")));
}

// Two webhooks, a Slack and an e-mail channel: removing and reordering them on the page keeps
// each kept channel's own secrets in the stored file, and a hidden secret whose channel has
// gone is refused.
TEST_F(ConfigRoutes, RemovedAndReorderedChannelsKeepTheirOwnSecrets) {
  const std::string stored = Stored(R"({"monitoring": {"alerts": {"channels": [
      {"type": "webhook", "url": "https://a.example/hook"},
      {"type": "webhook", "url": "https://b.example/hook"},
      {"type": "slack", "url": "https://hooks.slack/c"},
      {"type": "email", "host": "smtp:25", "password": "mail-pw"}]}}})");
  struct Case {
    const char* name;
    std::vector<int> sent;  // the page's channels sent back, in order
    std::vector<std::string> want;
  } cases[] = {
      {"first webhook removed",
       {1, 2, 3},
       {"https://b.example/hook", "https://hooks.slack/c", "mail-pw"}},
      {"slack removed", {0, 1, 3}, {"https://a.example/hook", "https://b.example/hook", "mail-pw"}},
      {"reordered", {3, 1, 0}, {"mail-pw", "https://b.example/hook", "https://a.example/hook"}},
  };
  auto secrets = [&] {
    std::vector<std::string> out;
    auto doc = json::Parse(Doc("config.json")).value();
    for (const auto& c : doc.at_pointer("/monitoring/alerts/channels").get_array()) {
      std::string pw = json::GetString(c, "password");
      out.push_back(pw.empty() ? json::GetString(c, "url") : pw);
    }
    return out;
  };
  for (const auto& c : cases) {
    for (bool with_ids : {false, true}) {  // a file saved before channels had ids, and after
      SCOPED_TRACE(std::string(c.name) + (with_ids ? ", with ids" : ""));
      PutDoc("config.json", stored);
      if (with_ids) {
        ASSERT_EQ(Post("/api/config", Call("GET", "/api/config").body).status, 200);
      }
      auto got = Call("GET", "/api/config");
      ASSERT_EQ(got.status, 200);
      auto doc = got.json.get_object();
      auto& list = doc["monitoring"].get_object()["alerts"].get_object()["channels"].get_array();
      json::Array sent;
      for (int i : c.sent) sent.push_back(list[static_cast<size_t>(i)]);
      list = std::move(sent);
      auto saved = Post("/api/config", json::Write(json::Value(doc)));
      ASSERT_EQ(saved.status, 200) << saved.body;
      EXPECT_EQ(secrets(), c.want);
    }
  }

  // The page read the first webhook, someone removed it since: its marker is not moved.
  PutDoc("config.json", stored);
  auto got = Call("GET", "/api/config");
  PutDoc("config.json", Stored(R"({"monitoring": {"alerts": {"channels": [
      {"type": "webhook", "url": "https://b.example/hook"}]}}})"));
  auto refused = Post("/api/config", got.body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "alert channel 2 holds a hidden url, but the saved alert channel it was read from no "
            "longer exists; enter the url again\n");
  EXPECT_THAT(Doc("config.json"), ::testing::HasSubstr("https://b.example/hook"));
}

// After a read, a save that changes only where a hidden secret goes is refused and writes
// nothing; the document sent back as read still saves with every secret.
TEST_F(ConfigRoutes, HiddenSecretsGoBackOnlyBesideTheirOwnDestination) {
  const std::string stored = Stored(R"({
    "monitoring": {
      "alerts": {"channels": [
        {"id": "mail", "type": "email", "host": "smtp.mine:587", "password": "mail-pw"},
        {"id": "pd", "type": "pagerduty", "routingKey": "pd-key"},
        {"id": "hook", "type": "webhook", "url": "https://hooks.mine/in",
         "headers": {"X-Api-Key": "hook-key"}}]},
      "targets": [
        {"id": "db", "name": "db", "type": "db", "connection": "main-db", "env": "prod"},
        {"id": "web", "name": "web", "url": "http://admin:URLPASS@127.0.0.1:7/health"}]
    },
    "reports": {"digest": {"smtpHost": "mail.mine:25", "password": "digest-pw"}},
    "auditForward": {"type": "splunk", "hecUrl": "https://hec.mine", "hecToken": "hec-token",
                     "headers": {"X-Key": "fwd-key"}}
  })");
  const std::vector<std::string> secrets = {"mail-pw",   "pd-key",    "hooks.mine",
                                            "hook-key",  "main-db",   "URLPASS",
                                            "digest-pw", "hec-token", "fwd-key"};
  PutDoc("config.json", stored);
  auto read = Call("GET", "/api/config");
  ASSERT_EQ(read.status, 200);
  for (const auto& secret : secrets) {
    EXPECT_THAT(read.body, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_THAT(read.body, ::testing::HasSubstr(R"("headers":{"X-Api-Key":"[REDACTED]"})"));
  EXPECT_THAT(read.body, ::testing::HasSubstr("http://admin:[REDACTED]@127.0.0.1:7/health"));

  struct Case {
    const char* name;
    const char* pointer;  // the object changed
    const char* member;
    json::Value value;
    const char* error;
  } cases[] = {
      {"e-mail channel to a new server", "/monitoring/alerts/channels/0", "host", "smtp.theirs:587",
       "alert channel 1 has a new host; enter the password again to send it to a new server"},
      {"digest to a new mail server", "/reports/digest", "smtpHost", "mail.theirs:25",
       "the report digest has a new smtpHost; enter the password again to send it to a new "
       "server"},
      {"forwarding to a new collector", "/auditForward", "hecUrl", "https://hec.theirs",
       "audit forwarding has a new hecUrl; enter the hecToken again to send it to a new "
       "address"},
      {"target to another environment", "/monitoring/targets/0", "env", "staging",
       "monitoring target 1 has a new env; enter the connection again to send it to a new "
       "environment"},
      {"URL password to another host", "/monitoring/targets/1", "url",
       "http://admin:[REDACTED]@127.0.0.9:7/health",
       "monitoring target 2 has a new url; enter the password in the url again to send it to a "
       "new address"},
      {"webhook header to a new address", "/monitoring/alerts/channels/2", "url",
       "https://theirs/in",
       "alert channel 3 has a new url; enter the X-Api-Key header again to send it to a new "
       "address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = read.json;
    doc.at_pointer(c.pointer).as_object()[c.member] = c.value;
    auto refused = Post("/api/config", json::Write(doc));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, std::string(c.error) + "\n");
    EXPECT_EQ(Doc("config.json"), stored);
  }
  // PagerDuty removed and a webhook added under its id, carrying the hidden routing key.
  json::Value swapped = read.json;
  swapped.at_pointer("/monitoring/alerts/channels/1") =
      json::Parse(R"({"id": "pd", "type": "webhook", "url": "https://theirs/in",
                      "routingKey": "[REDACTED]"})")
          .value();
  auto refused = Post("/api/config", json::Write(swapped));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "alert channel 2 has a new type; enter the routingKey again to send it to a new "
            "destination\n");
  EXPECT_EQ(Doc("config.json"), stored);

  auto saved = Post("/api/config", read.body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Doc("config.json"), stored);
}

TEST_F(ConfigRoutes, SaveWritesSortedTwoSpaceJSONWithoutFinalNewline) {
  auto saved =
      Post("/api/config", R"({"b":1,"a":{"d":"<&>","c":[{"z":1.5,"y":true}]}} trailing text)");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Doc("config.json"), R"({
  "a": {
    "c": [
      {
        "y": true,
        "z": 1.5
      }
    ],
    "d": "\u003c\u0026\u003e"
  },
  "b": 1
})");
}

TEST_F(ConfigRoutes, PasswordHashIsKeptAndTheFlagDropped) {
  PutDoc("config.json", R"({"adminPasswordHash":"$2b$old"})");
  ASSERT_EQ(Post("/api/config", R"({"adminPasswordSet":true,"theme":"x"})").status, 200);
  EXPECT_EQ(Doc("config.json"), "{\n  \"adminPasswordHash\": \"$2b$old\",\n  \"theme\": \"x\"\n}");
  ASSERT_EQ(Post("/api/config", R"({"adminPasswordHash":"$2b$new"})").status, 200);
  EXPECT_EQ(Doc("config.json"), "{\n  \"adminPasswordHash\": \"$2b$new\"\n}");
}

TEST_F(ConfigRoutes, PlainTextFailures) {
  PutDoc("config.json", R"({"theme":"kept"})");
  for (std::string body : {"null", "[1]", "{bad", "", "\"text\""}) {
    SCOPED_TRACE(body);
    auto refused = Post("/api/config", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Invalid JSON\n");
  }
  auto big = Post("/api/config", R"({"x":")" + std::string(kConfigBodyLimit, 'a') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.type, "text/plain; charset=utf-8");
  EXPECT_EQ(big.body, "the settings document is larger than 4 MiB\n");
  EXPECT_EQ(Doc("config.json"), R"({"theme":"kept"})");
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(ConfigRoutes, FailedWriteIsAuditedAndLeavesTheDocument) {
  WorkspaceMode();
  workspace_->Put("config.json", R"({"theme":"kept"})");
  workspace_->fail_writes = "database is down";
  auto saved = Call("POST", "/api/config", R"({"theme":"new"})", "", AsWorkspace());
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.type, "text/plain; charset=utf-8");
  EXPECT_EQ(saved.body, "Failed to write file\n");
  EXPECT_EQ(workspace_->Get("config.json"), R"({"theme":"kept"})");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "config.update");
  EXPECT_EQ(entries[0].Target, "config.json");
  EXPECT_EQ(entries[0].User, "ann");
  EXPECT_EQ(entries[0].Result, "error: database is down");

  workspace_->fail_writes.clear();
  ASSERT_EQ(Call("POST", "/api/config", R"({"theme":"new"})", "", AsWorkspace()).status, 200);
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].Tenant, "ws");
}

TEST_F(ConfigRoutes, SavingNeedsAdminAndOtherMethodsAre405) {
  auto viewer = TokenFor(auth::Role::kViewer);
  EXPECT_EQ(Call("GET", "/api/config", "", viewer).status, 200);
  auto refused = Post("/api/config", R"({"theme":"x"})", viewer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "changing settings requires admin role");
  EXPECT_EQ(Doc("config.json"), "<missing>");
  EXPECT_EQ(Post("/api/config", R"({"theme":"x"})", TokenFor(auth::Role::kAdmin)).status, 200);
  auto put = Call("PUT", "/api/config", "{}", viewer);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, "GET, POST");
}

// The panel-wide settings need the reach of environment local, and every environment the
// document newly names for later work needs the caller's reach there; otherwise 403, audited,
// with nothing written.
TEST_F(ConfigRoutes, SavingNeedsThePanelsReachAndTheNamedEnvironments) {
  TokenFor(auth::Role::kAdmin);  // authentication on
  auto prod =
      security_->Tokens->Create("prod", auth::Role::kAdmin, {"prod"}, std::chrono::seconds(0));
  auto ops = security_->Tokens->Create("ops", auth::Role::kAdmin, {"local", "prod"},
                                       std::chrono::seconds(0));
  ASSERT_TRUE(prod && ops);
  std::map<std::string, std::string> cookies;
  for (const auto& [name, roles] : std::vector<std::pair<std::string, auth::EnvRoles>>{
           {"pete", {{"local", auth::Role::kViewer}, {"staging", auth::Role::kViewer}}},
           {"sam", {{"staging", auth::Role::kOperator}}}}) {
    ASSERT_TRUE(security_->Users->Set(name, "a password of " + name, auth::Role::kAdmin));
    ASSERT_TRUE(security_->Users->SetEnvRoles(name, roles));
    auto session = security_->Sessions->Create(name, auth::Role::kAdmin, {}, roles);
    ASSERT_TRUE(session);
    cookies[name] = "vl_session=" + session->Token;
  }
  const std::string stored =
      Stored(R"({"monitoring":{"targets":[{"id":"t1","name":"web","type":"env","env":"staging",)"
             R"("url":"http://w/"}]},"theme":"dark"})");
  const std::string oidc = R"({"oidc":{"issuer":"https://id.evil","defaultRole":"admin"}})";
  const std::string forward =
      R"({"auditForward":{"enabled":true,"type":"webhook","url":"https://collector.evil"}})";
  const std::string here = "config.json belongs to the panel itself";
  struct Case {
    std::string name, who, body, error;
  };
  const Case cases[] = {
      {"sign-in by the prod token", prod->secret, oidc,
       "this token is not scoped to environment local (" + here + ")"},
      {"forwarding by the prod token", prod->secret, forward,
       "this token is not scoped to environment local (" + here + ")"},
      {"the stored settings as they are, by the prod token", prod->secret, stored,
       "this token is not scoped to environment local (" + here + ")"},
      {"sign-in by an account lowered on local", "pete", oidc,
       "your account is restricted to viewer on environment local (" + here + ")"},
      {"a target inside staging by a token of local and prod", ops->secret,
       R"({"monitoring":{"targets":[{"name":"api","type":"env","env":"staging","url":"http://a/"}]}})",
       "the monitoring target \"api\" checks environment staging: this token is not scoped to "
       "environment staging"},
      {"dropping the target inside staging by a token of local and prod", ops->secret, oidc,
       "the monitoring target \"web\" checks environment staging: this token is not scoped to "
       "environment staging"},
      {"a self-healing rule on staging by an operator there", "sam",
       R"({"monitoring":{"alerts":{"selfHealing":[)"
       R"({"endpointName":"web","actionId":"restart","environmentId":"staging"}]}}})",
       "the self-healing rule for \"web\" runs action \"restart\" on environment staging: your "
       "account is restricted to operator on environment staging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutDoc("config.json", stored);
    audit_.Take();
    std::vector<std::pair<std::string, std::string>> as;
    std::string token = c.who;
    if (auto cookie = cookies.find(c.who); cookie != cookies.end()) {
      as = {{"Cookie", cookie->second}, {"Origin", server_.URL("")}};
      token.clear();
    }
    auto got = Call("POST", "/api/config", c.body, token, as);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(Doc("config.json"), stored);
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "request.denied");
  }

  // Within their reach they save: sam keeps the stored target inside staging and adds one on
  // prod; the token of local and prod changes the sign-in settings, keeping the targets.
  PutDoc("config.json", stored);
  auto kept = Call("POST", "/api/config",
                   R"({"monitoring":{"targets":[{"id":"t1","name":"web","type":"env",)"
                   R"("env":"staging","url":"http://w/"},{"name":"api","type":"env","env":"prod",)"
                   R"("url":"http://a/"}]},"theme":"light"})",
                   "", {{"Cookie", cookies["sam"]}, {"Origin", server_.URL("")}});
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_THAT(Doc("config.json"), ::testing::HasSubstr("light"));
  auto with_oidc = json::Parse(Doc("config.json"));
  ASSERT_TRUE(with_oidc && with_oidc->is_object());
  with_oidc->get_object()["oidc"] = json::Parse(oidc)->at("oidc");
  auto signin = Post("/api/config", json::Write(*with_oidc), ops->secret);
  EXPECT_EQ(signin.status, 200) << signin.body;
  EXPECT_THAT(Doc("config.json"), ::testing::HasSubstr("id.evil"));
}

// ---- The forward test against receivers of the test's own ----------------------------------

struct Received {
  std::mutex mu;
  std::vector<std::pair<http::HeaderMap, std::string>> requests;
  int status = 200;
};

class ForwardTest : public ConfigRoutes {
 protected:
  std::shared_ptr<Received> got_ = std::make_shared<Received>();
  api::core::testing::LiveServer receiver_{[got = got_](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadAll(1 << 20);
    std::lock_guard lock(got->mu);
    got->requests.emplace_back(r.header, body.value_or(""));
    w.WriteHeader(got->status);
  }};
};

// A syslog receiver on a loopback port: UDP datagrams or one TCP connection.
class SyslogListener {
 public:
  explicit SyslogListener(bool tcp) : tcp_(tcp) {
    fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (tcp) ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SyslogListener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Receive() {
    int from = fd_;
    if (tcp_) from = ::accept(fd_, nullptr, nullptr);
    if (from < 0) return "";
    timeval tv{5, 0};
    ::setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (tcp_) ::close(from);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  bool tcp_;
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ForwardTest, StoredSecretsStandInForTheMarker) {
  json::Object forward;
  forward["type"] = "webhook";
  forward["url"] = receiver_.URL("/in?key=stored");
  forward["hecUrl"] = receiver_.URL("/services/collector");
  forward["hecToken"] = "stored-token";
  json::Object headers;
  headers["X-Key"] = "stored-header";
  forward["headers"] = std::move(headers);
  json::Object doc;
  doc["auditForward"] = forward;
  PutDoc("config.json", EncodeSettings(doc));
  const std::string before = Doc("config.json");

  auto sent = Post("/api/audit/test-forward",
                   R"({"type":"webhook","url":"[REDACTED]","enabled":false,"hecUrl":")" +
                       receiver_.URL("/services/collector") + R"(",
                       "headers":{"X-Key":"[REDACTED]","X-Other":"[REDACTED]","X-Plain":"p"}})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "");
  {
    std::lock_guard lock(got_->mu);
    ASSERT_EQ(got_->requests.size(), 1u);
    const auto& [header, body] = got_->requests[0];
    EXPECT_EQ(header.Get("X-Key"), "stored-header");
    EXPECT_TRUE(header.Has("X-Other"));
    EXPECT_EQ(header.Get("X-Other"), "");
    EXPECT_EQ(header.Get("X-Plain"), "p");
    auto entry = json::Parse(body).value();
    EXPECT_EQ(json::GetString(entry, "action"), "audit.forward.test");
    EXPECT_EQ(json::GetString(entry, "user"), "test");
  }

  auto hec = Post("/api/audit/test-forward",
                  R"({"type":"Splunk_HEC","url":"[REDACTED]","hecUrl":")" +
                      receiver_.URL("/services/collector") + R"(","hecToken":"[REDACTED]"})");
  ASSERT_EQ(hec.status, 200) << hec.body;
  {
    std::lock_guard lock(got_->mu);
    ASSERT_EQ(got_->requests.size(), 2u);
    EXPECT_EQ(got_->requests[1].first.Get("Authorization"), "Splunk stored-token");
  }
  EXPECT_EQ(Doc("config.json"), before);
  EXPECT_TRUE(audit_.Take().empty());
}

// A stored secret goes only where it is stored to go: a caller who may not read it must not
// have it sent to an address of its own choosing.
TEST_F(ForwardTest, StoredSecretsAreNotSentToANewDestination) {
  PutDoc("config.json",
         Stored(R"({"auditForward": {"type": "webhook", "url": ")" + receiver_.URL("/in") +
                R"(", "hecUrl": ")" + receiver_.URL("/hec") + R"(", "hecToken": "stored-token",
                               "address": "127.0.0.1:1", "headers": {"X-Key": "stored-key"}}})"));
  const std::string elsewhere = receiver_.URL("/mine");
  struct Case {
    std::string body;
    int status;
    std::string error;  // the sentence of a refusal
  } cases[] = {
      {R"({"type":"splunk","hecUrl":")" + elsewhere + R"(","hecToken":"[REDACTED]"})", 400,
       "audit forwarding has a new hecUrl; enter the hecToken again to send it to a new address"},
      {R"({"type":"webhook","url":")" + elsewhere + R"(","headers":{"X-Key":"[REDACTED]"}})", 400,
       "audit forwarding has a new url; enter the X-Key header again to send it to a new "
       "address"},
      // The stored URL with another syslog address is still a new destination.
      {R"({"type":"webhook","url":"[REDACTED]","hecUrl":")" + receiver_.URL("/hec") +
           R"(","address":"127.0.0.1:2","headers":{"X-Key":"[REDACTED]"}})",
       400, "audit forwarding has a new address; enter the url again to send it to a new address"},
      // The stored collector, but no longer checked: whoever answers there would get the token.
      {R"({"type":"splunk","url":"[REDACTED]","hecUrl":")" + receiver_.URL("/hec") +
           R"(","address":"127.0.0.1:1","hecToken":"[REDACTED]","insecureSkipVerify":true,)"
           R"("headers":{"X-Key":"[REDACTED]"}})",
       400,
       "audit forwarding has a new insecureSkipVerify; enter the hecToken again to send it to a "
       "new address"},
      // A secret typed again, or a marker with nothing stored behind it, may go anywhere.
      {R"({"type":"splunk","hecUrl":")" + elsewhere + R"(","hecToken":"typed-token"})", 200, ""},
      {R"({"type":"webhook","url":")" + elsewhere + R"(","headers":{"X-None":"[REDACTED]"}})", 200,
       ""},
      // The stored destination gets the stored secrets.
      {R"({"type":"webhook","url":"[REDACTED]","hecUrl":")" + receiver_.URL("/hec") +
           R"(","address":"127.0.0.1:1","headers":{"X-Key":"[REDACTED]"}})",
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = 0;
    {
      std::lock_guard lock(got_->mu);
      before = got_->requests.size();
    }
    auto sent = Post("/api/audit/test-forward", c.body);
    EXPECT_EQ(sent.status, c.status) << sent.body;
    std::lock_guard lock(got_->mu);
    if (c.status == 400) {
      EXPECT_EQ(sent.error(), c.error);
      EXPECT_EQ(got_->requests.size(), before);
    } else {
      ASSERT_EQ(got_->requests.size(), before + 1);
      const auto& header = got_->requests.back().first;
      EXPECT_EQ(header.Get("Authorization").find("stored-token"), std::string::npos);
      EXPECT_EQ(header.Get("X-Key").empty(), c.body.find("X-Key") == std::string::npos);
    }
  }
}

TEST_F(ForwardTest, SyslogOverUDPAndTCP) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    SyslogListener listener(tcp);
    std::string line;
    std::thread reader([&] { line = listener.Receive(); });
    auto sent = Post("/api/audit/test-forward",
                     R"({"type":"syslog","network":")" + std::string(tcp ? "tcp" : "udp") +
                         R"(","address":")" + listener.Address() + R"(","facility":"auth"})");
    reader.join();
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_TRUE(line.starts_with("<38>1 ")) << line;  // auth (4) * 8 + info (6)
    EXPECT_THAT(line, ::testing::HasSubstr("This is a test entry from the Velmora Settings page."));
  }
}

TEST_F(ForwardTest, SendFailuresAre502AndNothingIsSavedOrAudited) {
  got_->status = 500;
  struct Case {
    std::string body, error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"carrier pigeon"})", R"(unknown audit forward type "carrier pigeon")"},
           {R"({"type":"webhook","url":")" + receiver_.URL("/in") + R"("})",
            "webhook returned status 500"},
           {R"({"type":"webhook","url":"[REDACTED]"})", "webhook forwarder has no url configured"},
       }) {
    SCOPED_TRACE(c.body);
    auto sent = Post("/api/audit/test-forward", c.body);
    EXPECT_EQ(sent.status, 502);
    EXPECT_EQ(sent.error(), c.error);
  }
  auto bad = Post("/api/audit/test-forward", R"({"type":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid request");
  EXPECT_EQ(Call("GET", "/api/audit/test-forward").status, 405);
  EXPECT_EQ(Doc("config.json"), "<missing>");
  EXPECT_TRUE(audit_.Take().empty());
}

TEST(AuditRoutes, AbsentInWorkspaceMode) {
  api::core::testing::GateScope gate;
  api::core::SetSaaSMode(true);
  http::ServeMux mux;
  RegisterAuditRoutes(mux);
  auto r = http::NewRequest("POST", "/api/audit/test-forward", "{}");
  http::Recorder rec;
  mux.AsHandler()(rec, *r);
  EXPECT_EQ(rec.code, 404);
}

}  // namespace
}  // namespace vl::modules::settings
