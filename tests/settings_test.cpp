// The settings routes in the running panel: the sign-in shortcut switch on this platform, a
// settings import and reset of dbclient.yaml reaching the running database client through its
// reload hook, and the secrets of the settings, briefing and environment documents as a viewer
// and an administrator see and save them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using Panel = testing::PanelProcess;

struct Answer {
  int status = 0;
  std::string body;
  json::Value json;
};

Answer Call(const Panel& panel, std::string method, std::string_view path, std::string body = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = std::move(method);
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.timeout = 30s;
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  auto resp = http::Do(req);
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return {};
  Answer a{resp->status, resp->body, nullptr};
  if (auto v = json::ParseFirst(resp->body)) a.json = v->value;
  return a;
}

std::vector<std::string> ConnectionNames(const Panel& panel) {
  auto list = Call(panel, "GET", "/api/dbclient/connections");
  EXPECT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  const json::Value* arr = list.json.is_array() ? &list.json : json::Get(list.json, "connections");
  if (arr == nullptr) return names;
  if (arr->is_array()) {
    for (const auto& c : arr->get_array()) names.push_back(json::GetString(c, "name"));
  } else if (arr->is_object()) {
    for (const auto& kv : arr->get_object()) names.emplace_back(kv.key());
  }
  return names;
}

// The session cookies of a sign-in.
std::string SignIn(const Panel& panel, const std::string& name, const std::string& password) {
  return testing::SignIn(panel.URL("/api/login"), name, password);
}

Answer CallAs(const Panel& panel, const std::string& cookies, std::string method,
              std::string_view path, std::string body = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = std::move(method);
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.timeout = 30s;
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  req.header.Set("Cookie", cookies);
  auto resp = http::Do(req);
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return {};
  Answer a{resp->status, resp->body, nullptr};
  if (auto v = json::ParseFirst(resp->body)) a.json = v->value;
  return a;
}

json::Object* Channel(json::Object& settings, size_t i) {
  auto& alerts = settings["monitoring"].as_object()["alerts"].as_object();
  return &alerts["channels"].as_array()[i].as_object();
}

// A viewer reads no secret, a URL's password and a private key's text included, in the settings,
// the briefing and the environments; an administrator's save of each document as read keeps
// every secret, and a save or a forwarding test that points a hidden secret at a new
// destination (or stops checking its certificate) is refused with the file left as it was.
TEST(SettingsProcess, HiddenSecretsStayBesideTheirDestinations) {
  vl::testing::TempDir dir("vl-secrets");
  const std::string data = std::filesystem::canonical(dir.path()).string();
  ASSERT_TRUE(MkdirAll(data + "/config"));
  const std::string stored = R"({"monitoring": {"enabled": false, "targets": [
      {"id": "web", "name": "web", "url": "http://admin:URLPASS@127.0.0.1:7/health"}],
    "alerts": {"channels": [
      {"id": "mail", "type": "email", "host": "127.0.0.1:25", "username": "u",
       "password": "MAILPASS", "from": "a@example.org", "to": ["b@example.org"]},
      {"id": "hook", "type": "webhook", "url": "https://hooks.example/in",
       "headers": {"X-Api-Key": "HOOKKEY"}}]}},
    "healthCheckUrls": ["http://hc:HCPASS@127.0.0.1:7/up"],
    "hostServices": {"ciUrl": "https://ci:CIPASS@ci.example/", "ciJob": "build"},
    "auditForward": {"type": "splunk", "hecUrl": "http://127.0.0.1:9/services/collector",
                     "hecToken": "HECTOKEN"},
    "reports": {"digest": {"smtpHost": "127.0.0.1:25", "password": "DIGESTPASS"}}})";
  ASSERT_TRUE(WriteFile(data + "/config/config.json", stored));
  ASSERT_TRUE(WriteFile(data + "/config/briefing.json", R"js({"watches": [
      {"name": "price", "url": "http://w:WATCHPASS@127.0.0.1:9/price", "regex": "([0-9]+)"}],
    "feeds": [{"name": "news", "url": "http://f:FEEDPASS@127.0.0.1:9/rss"}]})js"));
  ASSERT_TRUE(WriteFile(data + "/config/environments.json", R"([{"id": "app", "name": "app",
      "type": "linux", "host": "10.0.0.9", "targetUser": "deploy", "targetKey":
      "-----BEGIN OPENSSH PRIVATE KEY-----\nKEYTEXT\n-----END OPENSSH PRIVATE KEY-----\n"}])"));
  const std::string vera = testing::AddUser(VL_PANEL_BINARY, data, "vera", "viewer");
  const std::string ada = testing::AddUser(VL_PANEL_BINARY, data, "ada", "admin");
  Panel panel(VL_PANEL_BINARY, {}, nullptr, 120s, data);
  const std::string viewer = SignIn(panel, "vera", vera);
  const std::string admin = SignIn(panel, "ada", ada);
  const std::vector<std::string> secrets = {"URLPASS", "MAILPASS", "HOOKKEY",  "DIGESTPASS",
                                            "HCPASS",  "CIPASS",   "HECTOKEN", "hooks.example"};

  // What a viewer reads of every document, the briefing built from its settings included.
  auto seen = CallAs(panel, viewer, "GET", "/api/config");
  ASSERT_EQ(seen.status, 200) << seen.body;
  for (const auto& secret : secrets) {
    EXPECT_EQ(seen.body.find(secret), std::string::npos) << secret << " in " << seen.body;
  }
  for (const char* shown : {"http://admin:[REDACTED]@127.0.0.1:7/health",
                            R"("X-Api-Key":"[REDACTED]")", "http://hc:[REDACTED]@127.0.0.1:7/up",
                            "https://ci:[REDACTED]@ci.example/", R"("hecTokenSet":true)"}) {
    EXPECT_NE(seen.body.find(shown), std::string::npos) << shown << " not in " << seen.body;
  }
  for (const char* path : {"/api/briefing/config", "/api/briefing", "/api/environments"}) {
    auto read = CallAs(panel, viewer, "GET", path);
    ASSERT_EQ(read.status, 200) << path << ": " << read.body;
    for (const char* secret : {"WATCHPASS", "FEEDPASS", "KEYTEXT", "PRIVATE KEY"}) {
      EXPECT_EQ(read.body.find(secret), std::string::npos) << secret << " in " << read.body;
    }
  }
  EXPECT_NE(CallAs(panel, viewer, "GET", "/api/briefing/config")
                .body.find("http://w:[REDACTED]@127.0.0.1:9/price"),
            std::string::npos);
  auto environments = CallAs(panel, viewer, "GET", "/api/environments");
  EXPECT_NE(environments.body.find(R"("targetKey":"[REDACTED]")"), std::string::npos);
  EXPECT_NE(environments.body.find(R"("targetKeySet":true)"), std::string::npos);

  // An administrator saves each document as read: every secret stays, no marker is stored.
  auto read = CallAs(panel, admin, "GET", "/api/config");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_TRUE(read.json.is_object());
  auto saved = CallAs(panel, admin, "POST", "/api/config", json::Write(read.json));
  ASSERT_EQ(saved.status, 200) << saved.body;
  for (const char* path : {"/api/briefing/config", "/api/environments"}) {
    auto doc = CallAs(panel, admin, "GET", path);
    ASSERT_EQ(doc.status, 200) << doc.body;
    auto back = CallAs(panel, admin, "POST", path, doc.body);
    EXPECT_EQ(back.status, 200) << path << ": " << back.body;
  }
  const std::string kept = *ReadFile(data + "/config/config.json");
  for (const auto& secret : secrets) EXPECT_NE(kept.find(secret), std::string::npos) << secret;
  EXPECT_NE(kept.find("http://admin:URLPASS@127.0.0.1:7/health"), std::string::npos);
  EXPECT_NE(kept.find("http://hc:HCPASS@127.0.0.1:7/up"), std::string::npos);
  EXPECT_EQ(kept.find("[REDACTED]"), std::string::npos);
  const std::string briefing = *ReadFile(data + "/config/briefing.json");
  EXPECT_NE(briefing.find("http://w:WATCHPASS@127.0.0.1:9/price"), std::string::npos) << briefing;
  EXPECT_NE(briefing.find("http://f:FEEDPASS@127.0.0.1:9/rss"), std::string::npos) << briefing;
  const std::string envs = *ReadFile(data + "/config/environments.json");
  EXPECT_NE(envs.find("KEYTEXT"), std::string::npos) << envs;
  EXPECT_EQ(envs.find("REDACTED"), std::string::npos) << envs;
  EXPECT_EQ(envs.find("targetKeySet"), std::string::npos) << envs;

  // Each edit keeps the marker but changes where the secret would go.
  auto again = CallAs(panel, admin, "GET", "/api/config");
  ASSERT_EQ(again.status, 200);
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
    const char* error;
  } cases[] = {
      {"mail server", [](json::Object& o) { (*Channel(o, 0))["host"] = "127.0.0.1:2525"; },
       "alert channel 1 has a new host; enter the password again to send it to a new server"},
      {"webhook address",
       [](json::Object& o) { (*Channel(o, 1))["url"] = "https://other.example/in"; },
       "alert channel 2 has a new url; enter the X-Api-Key header again to send it to a new "
       "address"},
      {"URL host",
       [](json::Object& o) {
         o["monitoring"].as_object()["targets"].as_array()[0].as_object()["url"] =
             "http://admin:[REDACTED]@127.0.0.2:7/health";
       },
       "monitoring target 1 has a new url; enter the password in the url again to send it to a "
       "new address"},
      {"forwarding certificate no longer checked",
       [](json::Object& o) { o["auditForward"].as_object()["insecureSkipVerify"] = true; },
       "audit forwarding has a new insecureSkipVerify; enter the hecToken again to send it to a "
       "new address"},
  };
  for (const auto& c : cases) {
    json::Object doc = again.json.as_object();
    c.edit(doc);
    auto refused = CallAs(panel, admin, "POST", "/api/config", json::Write(json::Value(doc)));
    EXPECT_EQ(refused.status, 400) << c.name << ": " << refused.body;
    EXPECT_EQ(TrimSpace(refused.body), c.error) << c.name;
    EXPECT_EQ(*ReadFile(data + "/config/config.json"), kept) << c.name;
  }
  // The forwarding test of the section as read, the certificate check switched off: refused
  // before anything is sent, and the token stays stored.
  json::Object forward = again.json.as_object()["auditForward"].as_object();
  forward["insecureSkipVerify"] = true;
  auto test =
      CallAs(panel, admin, "POST", "/api/audit/test-forward", json::Write(json::Value(forward)));
  EXPECT_EQ(test.status, 400) << test.body;
  EXPECT_EQ(json::GetString(test.json, "error"),
            "audit forwarding has a new insecureSkipVerify; enter the hecToken again to send it to "
            "a new address");
  EXPECT_EQ(*ReadFile(data + "/config/config.json"), kept);
}

TEST(SettingsProcess, SignInShortcutIsUnsupportedHere) {
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1", "APPDATA="});
  auto state = Call(panel, "GET", "/api/startup");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"supported\":false,\"enabled\":false}\n");
  auto set = Call(panel, "POST", "/api/startup", R"({"enabled":true})");
  EXPECT_EQ(set.status, 501);
  EXPECT_EQ(json::GetString(set.json, "error"),
            "opening the panel at sign-in is only implemented on Windows");
  EXPECT_EQ(Call(panel, "DELETE", "/api/config").status, 405);
}

TEST(SettingsProcess, ImportAndResetReloadTheDatabaseClient) {
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"});
  EXPECT_TRUE(ConnectionNames(panel).empty());
  auto imported = Call(panel, "POST", "/api/settings/import",
                       R"({"schemaVersion":1,"documents":{"dbclient.yaml":)"
                       R"("connections:\n  notes:\n    type: sqlite\n    dsn: notes.db\n"}})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(ConnectionNames(panel), std::vector<std::string>{"notes"});

  auto reset = Call(panel, "POST", "/api/settings/reset", R"({"documents":["dbclient.yaml"]})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_TRUE(ConnectionNames(panel).empty());
}

// A bundle naming 40,000 documents is answered name by name, and the one real document among
// them is written as the file holds it.
TEST(SettingsProcess, ImportOfFortyThousandNames) {
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"});
  constexpr int kNames = 40000;
  std::string body = R"({"schemaVersion":1,"documents":{)";
  for (int i = 0; i < kNames; i++) body += "\"notes-" + std::to_string(i) + ".json\":{},";
  body += R"("templates.json":[ {"name": "t", "n": 1.50} ]}})";
  auto imported = Call(panel, "POST", "/api/settings/import", body);
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  const auto& results = imported.json.at("results").as_array();
  ASSERT_EQ(results.size(), static_cast<size_t>(kNames + 1));
  int skipped = 0;
  for (const auto& r : results) {
    std::string result = json::GetString(r, "result");
    if (json::GetString(r, "document") == "templates.json") {
      EXPECT_EQ(result, "ok");
    } else if (result == "skipped: not a recognised settings document") {
      skipped++;
    }
  }
  EXPECT_EQ(skipped, kNames);
  EXPECT_EQ(*ReadFile(panel.data() + "/config/templates.json"), R"([ {"name": "t", "n": 1.50} ])");
}

}  // namespace
}  // namespace vl
