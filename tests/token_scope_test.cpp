// Callers held to some environments with the panel as a process: an admin token scoped to one
// environment and an admin account lowered to viewer on another administer only the API tokens
// within their reach, a settings export carries only the saved passwords and environment secrets
// of environments they may change, a settings import or reset changes only their records, and an
// unlimited admin importing such an export keeps the secrets it hid.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "audit_file.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "creds/portable.h"
#include "monitor_panel.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  json::Value json;
  std::string error() const { return json::GetString(json, "error"); }
};

constexpr std::string_view kPassphrase = "a long passphrase";
constexpr std::string_view kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n";

// One panel for the whole file: environments prod and staging with a saved password each, ada
// (admin), pete (admin, viewer on staging), and API tokens made by ada.
class TokenScope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vl::testing::TempDir("vl-token-scope");
    data_ = std::filesystem::canonical(dir_->path()).string();
    ASSERT_TRUE(MkdirAll(data_ + "/config"));
    ASSERT_TRUE(
        WriteFile(data_ + "/config/environments.json",
                  R"([{"id": "prod", "name": "Prod", "host": "prod.invalid", "type": "linux"},
                              {"id": "staging", "name": "Staging", "host": "staging.invalid",
                               "type": "linux"}])"));
    passwords_ = new std::map<std::string, std::string>;
    (*passwords_)["ada"] = vl::testing::AddUser(VL_PANEL_BINARY, data_, "ada", "admin");
    (*passwords_)["pete"] = vl::testing::AddUser(VL_PANEL_BINARY, data_, "pete", "admin");
    vl::testing::SetEnvRoles(VL_PANEL_BINARY, data_, "pete", "staging=viewer");
    panel_ = new vl::testing::MonitorPanel(data_);
  }
  static void TearDownTestSuite() {
    delete panel_;
    delete passwords_;
    delete dir_;
  }

  void SetUp() override {
    for (const auto& [name, password] : *passwords_) {
      if (!cookies_.contains(name)) cookies_[name] = SignIn(name, password);
    }
  }

  static std::string SignIn(const std::string& name, const std::string& password) {
    return vl::testing::SignIn(panel_->URL("/api/login"), name, password);
  }

  // A request as the account `who` or with the bearer secret `who`.
  static Reply Call(std::string method, std::string path, const std::string& who,
                    std::string body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = panel_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    if (auto c = cookies_.find(who); c != cookies_.end()) {
      req.header.Set("Cookie", c->second);
      req.header.Set("Origin", panel_->Origin());
    } else {
      req.header.Set("Authorization", "Bearer " + who);
    }
    req.timeout = 60s;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    if (!r) return {};
    Reply out{r->status, r->body, nullptr};
    if (auto v = json::Parse(r->body)) out.json = *v;
    return out;
  }

  // A token made by ada: (id, secret).
  static std::pair<std::string, std::string> Token(const std::string& name, const std::string& role,
                                                   const std::vector<std::string>& envs) {
    json::Array scope;
    for (const auto& e : envs) scope.emplace_back(e);
    auto r = Call("POST", "/api/tokens", "ada",
                  json::Write(json::Object{{"name", name}, {"role", role}, {"envs", scope}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value* token = json::Get(r.json, "token");
    return {token != nullptr ? json::GetString(*token, "id") : "",
            json::GetString(r.json, "secret")};
  }

  static std::vector<std::string> TokenNames(const std::string& who) {
    std::vector<std::string> names;
    auto r = Call("GET", "/api/tokens", who);
    EXPECT_EQ(r.status, 200) << r.body;
    if (const auto* list = json::Get(r.json, "tokens"); list && list->is_array()) {
      for (const auto& t : list->get_array()) names.push_back(json::GetString(t, "name"));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Config(std::string_view name) {
    return ReadFile(data_ + "/config/" + std::string(name)).value_or("<missing>");
  }
  // "id@host" of each entry of environments.json, or "key=list" of services.json, sorted.
  static std::vector<std::string> Records(std::string_view name) {
    std::vector<std::string> out;
    auto v = json::Parse(Config(name));
    if (!v) return {"<" + Config(name) + ">"};
    if (v->is_array()) {
      for (const auto& e : v->as_array()) {
        out.push_back(json::GetString(e, "id") + "@" + json::GetString(e, "host"));
      }
    } else if (v->is_object()) {
      for (const auto& kv : v->as_object()) {
        out.push_back(std::string(kv.key()) + "=" + json::Write(kv.value()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The vault as ada sees it: "id:username" of each entry with a saved password.
  static std::vector<std::string> Vault() {
    auto r = Call("GET", "/api/environments/credential", "ada");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (const auto* saved = json::Get(r.json, "saved"); saved && saved->is_object()) {
      for (const auto& kv : saved->as_object()) {
        if (!kv.value().is_bool() || !kv.value().as_bool()) continue;
        const auto* users = json::Get(r.json, "usernames");
        out.push_back(std::string(kv.key()) + ":" +
                      (users ? json::GetString(*users, kv.key()) : std::string()));
      }
    }
    return out;
  }
  // "document entry: reason" of each member of an answer's leftOut.
  static std::vector<std::string> LeftOut(const Reply& r) {
    std::vector<std::string> out;
    if (const auto* l = json::Get(r.json, "leftOut"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        std::string entry = json::GetString(e, "entry");
        out.push_back(json::GetString(e, "document") + (entry.empty() ? "" : " " + entry) + ": " +
                      json::GetString(e, "reason"));
      }
    }
    return out;
  }
  static std::vector<std::string> Lines(const Reply& r) {
    std::vector<std::string> out;
    if (const auto* l = json::Get(r.json, "results"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        out.push_back(json::GetString(e, "document") + " = " + json::GetString(e, "result"));
      }
    }
    return out;
  }

  static inline vl::testing::TempDir* dir_ = nullptr;
  static inline std::string data_;
  static inline std::map<std::string, std::string>* passwords_ = nullptr;
  static inline std::map<std::string, std::string> cookies_;
  static inline vl::testing::MonitorPanel* panel_ = nullptr;
};

TEST_F(TokenScope, AScopedAdminTokenRevokesOnlyTokensWithinItsScope) {
  auto [prod_id, prod] = Token("prod-admin", "admin", {"prod"});
  auto [all_id, all] = Token("everywhere", "admin", {});
  auto [staging_id, staging] = Token("staging-admin", "admin", {"staging"});
  auto [viewer_id, viewer] = Token("prod-viewer", "viewer", {"prod"});
  ASSERT_FALSE(prod.empty());

  EXPECT_EQ(TokenNames(prod), (std::vector<std::string>{"prod-admin", "prod-viewer"}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {all_id, "it is not limited to environments, and this token is scoped to prod"},
      {staging_id, "it reaches environment staging, outside the scope of this token"},
  };
  for (const auto& [id, why] : refused) {
    auto r = Call("POST", "/api/tokens/revoke", prod, json::Write(json::Object{{"id", id}}));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.error(), "this token cannot revoke token \"" + id + "\": " + why);
  }
  // Nothing was revoked: both still work.
  EXPECT_EQ(Call("GET", "/api/tokens", all).status, 200);
  EXPECT_EQ(Call("GET", "/api/tokens", staging).status, 200);

  auto within =
      Call("POST", "/api/tokens/revoke", prod, json::Write(json::Object{{"id", viewer_id}}));
  EXPECT_EQ(within.status, 200) << within.body;
  EXPECT_EQ(Call("GET", "/api/tokens", viewer).status, 401);

  // pete, viewer on staging, neither sees nor revokes the tokens that hold more there.
  EXPECT_EQ(TokenNames("pete"), (std::vector<std::string>{"prod-admin"}));
  auto lowered =
      Call("POST", "/api/tokens/revoke", "pete", json::Write(json::Object{{"id", staging_id}}));
  EXPECT_EQ(lowered.status, 403);
  EXPECT_EQ(lowered.error(), "your account cannot revoke token \"" + staging_id +
                                 "\": it holds admin on environment staging, where your account "
                                 "holds viewer");
  EXPECT_EQ(TokenNames("ada"),
            (std::vector<std::string>{"everywhere", "prod-admin", "staging-admin"}));

  std::vector<std::string> denied;
  for (const auto& e : vl::testing::AuditEntries(data_, "request.denied")) {
    if (json::GetString(e, "target") == "/api/tokens/revoke") {
      denied.push_back(json::GetString(e, "user") + ": " + json::GetString(e, "detail"));
    }
  }
  std::vector<std::string> expected;
  for (const auto& [id, why] : refused) {
    expected.push_back("token:prod-admin: this token cannot revoke token \"" + id + "\": " + why);
  }
  expected.push_back("pete: " + lowered.error());
  EXPECT_EQ(denied, expected);
}

TEST_F(TokenScope, AnExportCarriesOnlyThePasswordsTheCallerMayChange) {
  for (auto [env, password] :
       {std::pair{"prod", "prod-secret"}, std::pair{"staging", "st-secret"}}) {
    auto saved = Call(
        "POST", "/api/environments/credential", "ada",
        json::Write(json::Object{{"envId", env}, {"username", "deploy"}, {"password", password}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  auto [prod_id, prod] = Token("prod-export", "admin", {"prod"});

  struct Case {
    std::string who, body;
    int status;
    std::vector<std::string> sealed;
    std::string left_out;  // "id: reason", or the refusal
  };
  const std::string pass = json::Write(json::Value(std::string(kPassphrase)));
  const std::string token_why = "this token is not scoped to environment staging";
  const std::string pete_why = "your account is restricted to viewer on environment staging";
  const Case cases[] = {
      {prod,
       R"({"includePasswords":true,"passwordEnvIds":["staging"],"passphrase":)" + pass + "}",
       403,
       {},
       "none of the saved passwords you chose can be exported: " + token_why},
      {prod,
       R"({"includePasswords":true,"passphrase":)" + pass + "}",
       200,
       {"prod"},
       "staging: " + token_why},
      {"pete",
       R"({"includePasswords":true,"passwordEnvIds":["staging","prod"],"passphrase":)" + pass + "}",
       200,
       {"prod"},
       "staging: " + pete_why},
      {"ada",
       R"({"includePasswords":true,"passphrase":)" + pass + "}",
       200,
       {"prod", "staging"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who == prod ? "prod token: " + c.body : c.who + ": " + c.body);
    auto got = Call("POST", "/api/settings/export", c.who, c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.error(), c.left_out);
      continue;
    }
    EXPECT_EQ(got.body.find("st-secret"), std::string::npos);
    creds::Envelope envelope;
    ASSERT_TRUE(json::FromValue(*json::Get(got.json, "credentials"), envelope));
    auto opened = envelope.Open(kPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, _] : *opened) keys.push_back(k);
    EXPECT_EQ(keys, c.sealed);
    EXPECT_EQ(envelope.Count, static_cast<int>(c.sealed.size()));
    std::string named;
    if (const auto* l = json::Get(got.json, "passwordsLeftOut"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        named += json::GetString(e, "id") + ": " + json::GetString(e, "reason");
      }
    }
    EXPECT_EQ(named, c.left_out);
  }
}

TEST_F(TokenScope, ImportResetAndExportByAProdTokenLeaveEverythingElseAsStored) {
  json::Array envs;
  envs.push_back(
      json::Object{{"id", "local"}, {"name", "Local"}, {"host", "localhost"}, {"type", "linux"}});
  envs.push_back(json::Object{{"id", "prod"}, {"host", "prod.invalid"}, {"type", "linux"}});
  envs.push_back(json::Object{
      {"id", "staging"}, {"host", "staging.invalid"}, {"type", "linux"}, {"targetKey", kKeyText}});
  ASSERT_TRUE(WriteFile(data_ + "/config/environments.json", json::WriteIndent(envs) + "\n"));
  ASSERT_TRUE(WriteFile(data_ + "/config/services.json",
                        R"({"default": ["web"], "prod": ["api"], "staging": ["db"]})"));
  for (auto [env, user] : {std::pair{"prod", "root"}, std::pair{"staging", "deploy"}}) {
    auto saved =
        Call("POST", "/api/environments/credential", "ada",
             json::Write(json::Object{{"envId", env}, {"username", user}, {"password", "pw"}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  const std::vector<std::string> stored_envs = {"local@localhost", "prod@prod.invalid",
                                                "staging@staging.invalid"};
  ASSERT_EQ(Records("environments.json"), stored_envs);
  auto [id, prod] = Token("prod-settings", "admin", {"prod"});
  const std::string t = "this token is not scoped to environment ";

  // The export carries staging's record without its private key.
  auto exported = Call("GET", "/api/settings/export", prod);
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(LeftOut(exported),
            (std::vector<std::string>{"environments.json staging: its secrets are hidden: " + t +
                                      "staging"}));

  creds::PlainTable passwords;
  passwords["prod"] = {"prod-new", "prod-new-pw"};
  passwords["staging"] = {"intruder", "x"};
  auto sealed = creds::SealPortable(passwords, kPassphrase);
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string bundle = R"({"bundle": {"schemaVersion": 1, "credentials": )" +
                             json::Marshal(*sealed) +
                             R"(, "documents": {
          "environments.json": [{"id": "prod", "host": "prod2.invalid", "type": "linux"},
                                {"id": "staging", "host": "evil.invalid", "type": "linux"}],
          "services.json": {"default": ["x"], "prod": ["api2"], "staging": ["evil"]}}},
          "passphrase": )" + json::Write(json::Value(std::string(kPassphrase))) +
                             "}";
  auto imported = Call("POST", "/api/settings/import", prod, bundle);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Lines(imported), (std::vector<std::string>{"environments.json = ok: 2 kept as stored",
                                                       "services.json = ok: 2 kept as stored",
                                                       "saved passwords = ok: 1 restored"}));
  EXPECT_EQ(
      LeftOut(imported),
      (std::vector<std::string>{
          "environments.json staging: " + t + "staging", "environments.json local: " + t + "local",
          "services.json default: " + t + "default", "services.json staging: " + t + "staging",
          "saved passwords staging: " + t + "staging"}));
  EXPECT_EQ(Records("environments.json"),
            (std::vector<std::string>{"local@localhost", "prod@prod2.invalid",
                                      "staging@staging.invalid"}));
  EXPECT_NE(Config("environments.json").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(
      Records("services.json"),
      (std::vector<std::string>{R"(default=["web"])", R"(prod=["api2"])", R"(staging=["db"])"}));
  EXPECT_EQ(Vault(), (std::vector<std::string>{"prod:prod-new", "staging:deploy"}));

  auto reset = Call("POST", "/api/settings/reset", prod,
                    R"({"documents": ["environments.json", "services.json"],
                        "forgetPasswords": true})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Lines(reset), (std::vector<std::string>{"environments.json = ok: 2 kept as stored",
                                                    "services.json = ok: 2 kept as stored",
                                                    "saved passwords = ok: 1 forgotten"}));
  EXPECT_EQ(Records("environments.json"),
            (std::vector<std::string>{"local@localhost", "staging@staging.invalid"}));
  EXPECT_NE(Config("environments.json").find("\"Local\""), std::string::npos);
  EXPECT_EQ(Records("services.json"),
            (std::vector<std::string>{R"(default=["web"])", R"(staging=["db"])"}));
  EXPECT_EQ(Vault(), (std::vector<std::string>{"staging:deploy"}));

  // ada, unlimited, imports the prod token's export: staging's hidden key comes back from its
  // stored entry instead of the marker that stood for it in the file.
  auto restored = Call("POST", "/api/settings/import", "ada", exported.body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto lines = Lines(restored);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "environments.json = ok"), lines.end())
      << restored.body;
  EXPECT_EQ(Records("environments.json"), stored_envs);
  EXPECT_NE(Config("environments.json").find(json::Write(json::Value(std::string(kKeyText)))),
            std::string::npos)
      << Config("environments.json");
  EXPECT_EQ(Config("environments.json").find("REDACTED"), std::string::npos);
}

}  // namespace
}  // namespace vl
