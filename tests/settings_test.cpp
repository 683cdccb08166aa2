// The settings routes in the running panel: the sign-in shortcut switch on this platform, and a
// settings import and reset of dbclient.yaml reaching the running database client through its
// reload hook.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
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
