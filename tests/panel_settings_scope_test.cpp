// The panel-wide settings and the environments they name, with the panel as a process: an admin
// token scoped to prod and an admin account lowered to viewer on local and staging change no part
// of config.json (its sign-in, forwarding, monitoring and self-healing among them) by a save or an
// import; a token of local and prod and an account lowered to operator on staging name no
// environment beyond their reach for the monitor's checks or self-healing. After a restart the
// monitor checks, heals and forwards only what an unrestricted admin saved.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  std::string error() const {
    auto v = json::Parse(body);
    return v ? json::GetString(*v, "error") : "";
  }
};

// A loopback HTTP server that answers 200 and keeps the path of every request it gets: the
// collector of forwarded audit events and the page an environment's check fetches.
class Recorder {
 public:
  Recorder()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            paths_.push_back(r.path);
          }
          w.WriteHeader(200);
        }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~Recorder() {
    (void)server_.Shutdown(2s);
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(ln_ ? ln_->Port() : 0) + std::string(path);
  }
  size_t Count(std::string_view path) {
    std::lock_guard lock(mu_);
    return std::count(paths_.begin(), paths_.end(), path);
  }
  size_t Total() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }

 private:
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A port nothing listens on: a target there is down.
int DeadPort() {
  auto ln = http::Listener::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

constexpr std::string_view kEnvironments =
    R"([{"host": "localhost", "id": "local", "type": "linux"},
        {"host": "prod.invalid", "id": "prod", "type": "linux"},
        {"host": "staging.invalid", "id": "staging", "type": "linux"}])";

// A panel on a data folder of the test's: environments local, prod and staging; a custom action
// that writes who ran it; the settings an unrestricted admin saved (one monitored target that
// is down); ada (admin), pete (admin, viewer on local and staging), sam (admin, operator on
// staging), and ada's tokens "prod" (prod) and "ops" (local and prod).
class SettingsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::canonical(dir_.path()).string();
    ASSERT_TRUE(MkdirAll(data_ + "/config"));
    ASSERT_TRUE(WriteFile(Config("environments.json"), kEnvironments));
    ASSERT_TRUE(WriteFile(Config("custom_actions.json"),
                          Sprintf(R"([{"id": "whoami", "name": "whoami", "command": %q,
                                       "target": "env"}])",
                                  "id > " + Ran())));
    web_url_ = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/";
    admin_settings_ = Sprintf(R"({"monitoring": {"enabled": true, "intervalSeconds": 10,
                                  "failureThreshold": 1, "targets": [{"name": "web", "url": %q}]}})",
                              web_url_);
    ASSERT_TRUE(WriteFile(Config("config.json"), admin_settings_));
    for (const std::string name : {"ada", "pete", "sam"}) {
      passwords_[name] = vl::testing::AddUser(VL_PANEL_BINARY, data_, name, "admin");
    }
    vl::testing::SetEnvRoles(VL_PANEL_BINARY, data_, "pete", "local=viewer,staging=viewer");
    vl::testing::SetEnvRoles(VL_PANEL_BINARY, data_, "sam", "staging=operator");
    Start();
    prod_ = Token("prod", {"prod"});
    ops_ = Token("ops", {"local", "prod"});
    ASSERT_FALSE(prod_.empty());
    ASSERT_FALSE(ops_.empty());
  }

  void Start() {
    panel_ = std::make_unique<vl::testing::MonitorPanel>(data_);
    for (const auto& [name, password] : passwords_) {
      cookies_[name] = vl::testing::SignIn(panel_->URL("/api/login"), name, password);
    }
  }
  void Restart() {
    panel_.reset();
    Start();
  }

  // A request as the account `who` or with the bearer token `who`.
  Reply Call(const std::string& method, const std::string& path, const std::string& who,
             const std::string& body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = panel_->URL(path);
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (auto c = cookies_.find(who); c != cookies_.end()) {
      req.header.Set("Cookie", c->second);
      req.header.Set("Origin", panel_->Origin());
    } else {
      req.header.Set("Authorization", "Bearer " + who);
    }
    req.timeout = 30s;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? Reply{r->status, r->body} : Reply{};
  }

  std::string Token(const std::string& name, const std::vector<std::string>& envs) {
    json::Array scope;
    for (const auto& e : envs) scope.emplace_back(e);
    auto r = Call("POST", "/api/tokens", "ada",
                  json::Write(json::Object{
                      {"name", name}, {"role", "admin"}, {"envs", scope}, {"ttlDays", 0}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    return v ? json::GetString(*v, "secret") : "";
  }

  // The settings document as an import carries it.
  static std::string Import(std::string_view settings) {
    return R"({"documents": {"config.json": )" + std::string(settings) + "}}";
  }

  std::string Config(std::string_view name) const { return data_ + "/config/" + std::string(name); }
  std::string Doc(std::string_view name) const { return ReadFile(Config(name)).value_or(""); }
  std::string Ran() const { return data_ + "/ran.txt"; }
  size_t Denied() const { return vl::testing::AuditEntries(data_, "request.denied").size(); }
  // The monitor's results for target `name` in its history.
  size_t Results(std::string_view name) const {
    auto text = ReadFile(data_ + "/logs/monitor_history.jsonl");
    if (!text) return 0;
    size_t n = 0;
    for (const auto& line : Split(*text, "\n")) {
      auto v = json::Parse(line);
      if (v && json::GetString(*v, "target") == name) n++;
    }
    return n;
  }

  struct Change {
    std::string name, who, path, body, error;
  };
  // Each change is refused with its sentence and audited; config.json stays as it was.
  void ExpectRefused(const std::vector<Change>& changes) {
    const std::string before = Doc("config.json");
    size_t denied = Denied();
    for (const auto& c : changes) {
      auto r = Call("POST", c.path, c.who, c.body);
      EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(Doc("config.json"), before) << c.name;
    }
    ASSERT_TRUE(vl::testing::WaitFor([&] { return Denied() >= denied + changes.size(); }, 5s));
    EXPECT_EQ(Denied(), denied + changes.size());
  }

  vl::testing::TempDir dir_{"vl-settings-scope"};
  std::string data_, web_url_, admin_settings_, prod_, ops_;
  std::map<std::string, std::string> passwords_, cookies_;
  std::unique_ptr<vl::testing::MonitorPanel> panel_;
};

TEST_F(SettingsScope, CallersHeldToSomeEnvironmentsChangeNoPanelSettings) {
  const std::string oidc =
      R"({"oidc": {"issuer": "https://id.invalid", "clientId": "panel", "defaultRole": "admin"}})";
  const std::string forward =
      R"({"auditForward": {"enabled": true, "type": "webhook", "url": "https://siem.invalid/in"}})";
  auto target = [](std::string_view env) {
    return Sprintf(R"({"monitoring": {"targets": [
                     {"name": "inside", "type": "env", "env": %q, "url": "http://10.0.0.9/"}]}})",
                   env);
  };
  auto rule = [](std::string_view env) {
    return Sprintf(R"({"monitoring": {"alerts": {"selfHealing": [
                     {"endpointName": "web", "actionId": "whoami", "environmentId": %q}]}}})",
                   env);
  };
  const std::string token_here =
      "this token is not scoped to environment local (config.json belongs to the panel itself)";
  const std::string pete_here =
      "your account is restricted to viewer on environment local (config.json belongs to the "
      "panel itself)";
  std::vector<Change> changes;
  for (const auto& [who, why] :
       std::vector<std::pair<std::string, std::string>>{{prod_, token_here}, {"pete", pete_here}}) {
    for (const auto& [what, settings] : std::vector<std::pair<std::string, std::string>>{
             {"sign-in", oidc},
             {"forwarding", forward},
             {"a check inside staging", target("staging")},
             {"a check on this machine", target("local")},
             {"self-healing on staging", rule("staging")},
             {"self-healing on this machine", rule("local")}}) {
      changes.push_back({what + " saved by " + who, who, "/api/config", settings, why});
      changes.push_back(
          {what + " imported by " + who, who, "/api/settings/import", Import(settings), why});
    }
    changes.push_back({"a reset by " + who, who, "/api/settings/reset",
                       R"({"documents": ["config.json"]})", why});
  }
  // Callers who reach local name no environment beyond their reach for the monitor's work.
  const std::string inside = "the monitoring target \"inside\" checks environment staging: ";
  const std::string heals =
      "the self-healing rule for \"web\" runs action \"whoami\" on environment staging: ";
  const std::string ops_out = "this token is not scoped to environment staging";
  const std::string sam_out = "your account is restricted to operator on environment staging";
  changes.push_back(
      {"ops' check inside staging", ops_, "/api/config", target("staging"), inside + ops_out});
  changes.push_back({"ops' self-healing imported", ops_, "/api/settings/import",
                     Import(rule("staging")), heals + ops_out});
  changes.push_back({"sam's check inside staging", "sam", "/api/settings/import",
                     Import(target("staging")), inside + sam_out});
  changes.push_back(
      {"sam's self-healing on staging", "sam", "/api/config", rule("staging"), heals + sam_out});
  ExpectRefused(changes);
  EXPECT_EQ(Doc("config.json"), admin_settings_);

  // Within their reach they save: prod and this machine for ops, this machine for sam.
  auto mine = Call("POST", "/api/config", ops_, target("prod"));
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(Doc("config.json").find("\"prod\""), std::string::npos);
  auto here = Call("POST", "/api/settings/import", "sam", Import(rule("local")));
  EXPECT_EQ(here.status, 200) << here.body;
  EXPECT_NE(Doc("config.json").find("whoami"), std::string::npos);
}

// What a refused caller tried to save would have the monitor check this machine, run an action
// here as the panel's own user and forward the audit log: after a restart none of it happens.
// The same document saved by ada does all of it after the next restart.
TEST_F(SettingsScope, AfterARestartNothingRunsBeyondTheirReach) {
  Recorder recorder;
  const std::string tried = Sprintf(
      R"({"monitoring": {"enabled": true, "intervalSeconds": 10, "failureThreshold": 1,
          "targets": [{"name": "web", "url": %q},
                      {"name": "gone", "url": %q},
                      {"name": "probe", "type": "env", "env": "local", "url": %q}],
          "alerts": {"selfHealing": [
            {"endpointName": "gone", "actionId": "whoami", "environmentId": "local"}]}},
          "auditForward": {"enabled": true, "type": "webhook", "url": %q}})",
      web_url_, "http://127.0.0.1:" + std::to_string(DeadPort()) + "/", recorder.URL("/probe"),
      recorder.URL("/collector"));
  for (const std::string& who : std::vector<std::string>{prod_, "pete"}) {
    EXPECT_EQ(Call("POST", "/api/config", who, tried).status, 403);
    EXPECT_EQ(Call("POST", "/api/settings/import", who, Import(tried)).status, 403);
  }
  EXPECT_EQ(Doc("config.json"), admin_settings_);

  const size_t before = Results("web");
  Restart();
  // An audited refusal, which a forwarder would send on.
  EXPECT_EQ(Call("POST", "/api/config", prod_, tried).status, 403);
  ASSERT_TRUE(vl::testing::WaitFor([&] { return Results("web") >= before + 2; }, 60s))
      << panel_->Output();
  EXPECT_EQ(Results("gone"), 0u);
  EXPECT_EQ(Results("probe"), 0u);
  EXPECT_EQ(recorder.Total(), 0u);
  EXPECT_TRUE(vl::testing::AuditEntries(data_, "self_healing.trigger").empty());
  EXPECT_FALSE(FileExists(Ran()));

  // The control: an unrestricted admin's save of the same document.
  auto saved = Call("POST", "/api/config", "ada", tried);
  ASSERT_EQ(saved.status, 200) << saved.body;
  Restart();
  EXPECT_TRUE(vl::testing::WaitFor(
      [&] { return ReadFile(Ran()).value_or("").find("uid=") != std::string::npos; }, 60s))
      << panel_->Output();
  EXPECT_TRUE(vl::testing::WaitFor([&] { return recorder.Count("/probe") > 0; }, 30s));
  EXPECT_TRUE(vl::testing::WaitFor([&] { return recorder.Count("/collector") > 0; }, 30s));
  EXPECT_FALSE(vl::testing::AuditEntries(data_, "self_healing.trigger").empty());
}

}  // namespace
}  // namespace vl
