// Database passwords in every form the drivers read, with the panel as a process: unnamed
// database targets named by their connections (a URL, key=value pairs with spaces around "=",
// a quoted value, a JSON object, the driver form whose password holds "@") and a tcp target
// whose address carries user information all go down at once. A viewer, a paired phone, the
// metrics, the history, the audit file, audit forwarding and every alert channel (Slack, Teams,
// PagerDuty, a webhook, the push relay) name them without the passwords; the webhook's target
// record carries the connection with its password hidden in place. The database client answers
// and logs each form of a saved connection masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor/channel_fakes.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "push/push_testing.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::WaitFor;

// Every password planted begins so; nothing any reader gets may hold it.
constexpr std::string_view kMarker = "S3CR";

struct Form {
  const char* name;
  std::string connection;
  std::string shown;  // the target's name, and the connection an event carries
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"a URL", "postgres://u:S3CR02@127.0.0.1:1/db", "postgres://u:[REDACTED]@127.0.0.1:1/db"},
      {"spaces around =", "host=127.0.0.1 port=1 user=u password = S3CR04 dbname=x",
       "host=127.0.0.1 port=1 user=u password = [REDACTED] dbname=x"},
      {"a space after =", "host=127.0.0.1 port=1 user=u password= S3CR80 dbname=y",
       "host=127.0.0.1 port=1 user=u password= [REDACTED] dbname=y"},
      {"a quoted value", "host=127.0.0.1 port=1 user=u password='S3CR05 x' dbname=z",
       "host=127.0.0.1 port=1 user=u password='[REDACTED]' dbname=z"},
      {"a JSON object", R"({"host":"127.0.0.1","port":1,"user":"u","password":"S3CR07"})",
       R"({"host":"127.0.0.1","port":1,"user":"u","password":"[REDACTED]"})"},
      {"@ in the driver form's password", "u:S3CR09@S3CR10@tcp(127.0.0.1:1)/db",
       "u:[REDACTED]@tcp(127.0.0.1:1)/db"},
  };
  return forms;
}

constexpr std::string_view kTCPURL = "tcp://u:S3CR20@127.0.0.1:1";
constexpr std::string_view kTCPShown = "tcp://u:[REDACTED]@127.0.0.1:1";

using Reply = vl::testing::PanelReply;

class ConnectionForms : public ::testing::Test {
 protected:
  // The panel starts with monitoring off, so that the phone is paired before the first cycle;
  // the settings then switch it on, and every target goes down in that cycle.
  static void SetUpTestSuite() {
    channels_ = new monitor::testing::ChannelFakes;
    push_ = new push::testing::PushFakes;
    dir_ = new vl::testing::TempDir("vl-connection-forms");
    data_ = new std::string(std::filesystem::canonical(dir_->path()).string());
    ASSERT_TRUE(MkdirAll(*data_ + "/config"));
    ASSERT_TRUE(WriteFile(*data_ + "/config/config.json", Settings(false)));
    std::map<std::string, std::string> passwords;
    for (const auto& [name, role] :
         {std::pair{"ada", "admin"}, {"vic", "viewer"}, {"bob", "operator"}}) {
      passwords[name] = vl::testing::AddUser(VL_PANEL_BINARY, *data_, name, role);
    }
    panel_ = new vl::testing::MonitorPanel(*data_, {"VL_PUSH_RELAY=" + push_->URL("/"), "TZ=UTC"});
    cookies_ = new vl::testing::PanelCookies;
    for (const auto& [name, password] : passwords) {
      (*cookies_)[name] = vl::testing::SignIn(panel_->URL("/api/login"), name, password);
    }
    auto start = Call("POST", "/api/mobile/pair/start", "vic");
    ASSERT_EQ(start.status, 200) << start.body;
    // The phone completes the pairing with the code alone.
    http::ClientRequest complete;
    complete.method = "POST";
    complete.url = panel_->URL("/api/mobile/pair/complete");
    complete.body = json::Write(json::Object{{"code", json::GetString(start.json(), "code")},
                                             {"device", json::Object{{"name", "vic's phone"}}}});
    complete.header.Set("Content-Type", "application/json");
    // The panel under test listens on this machine.
    complete.ctx = Context::SystemReach();
    auto done = http::Do(complete);
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : done.error().message());
    phone_ =
        new std::string(json::GetString(json::Parse(done->body).value_or(json::Value()), "token"));
    auto push =
        Call("POST", "/api/mobile/push", *phone_, R"({"token": "tok-vic", "enabled": true})");
    ASSERT_EQ(push.status, 200) << push.body;

    ASSERT_TRUE(WriteFile(*data_ + "/config/config.json", Settings(true)));
    const size_t targets = Forms().size() + 1;
    ASSERT_TRUE(WaitFor(
        [&] {
          return channels_->PostsTo("/slack/").size() >= targets &&
                 channels_->PostsTo("/teams/").size() >= targets &&
                 channels_->PostsTo("/v2/").size() >= targets &&
                 channels_->PostsTo("/hook").size() >= targets &&
                 RelayMessages().size() >= targets && AuditForwarded().size() >= targets;
        },
        60s))
        << panel_->Output();
  }
  static void TearDownTestSuite() {
    delete panel_;
    delete cookies_;
    delete phone_;
    delete data_;
    delete dir_;
    delete push_;
    delete channels_;
  }

  static std::string Settings(bool monitoring) {
    json::Array targets;
    for (const auto& f : Forms()) {
      targets.emplace_back(json::Object{{"type", "db"}, {"connection", f.connection}});
    }
    targets.emplace_back(json::Object{{"type", "tcp"}, {"url", kTCPURL}});
    json::Array channels{
        json::Object{{"type", "slack"}, {"url", channels_->URL("/slack/T0/B0/tok")}},
        json::Object{{"type", "teams"}, {"url", channels_->URL("/teams/hook")}},
        json::Object{{"type", "webhook"}, {"url", channels_->URL("/hook")}},
        json::Object{{"type", "pagerduty"},
                     {"routingKey", "R0UT1NG"},
                     {"url", channels_->URL("/v2/enqueue")}}};
    return json::Write(json::Object{
        {"monitoring", json::Object{{"enabled", monitoring},
                                    {"intervalSeconds", 10},
                                    {"failureThreshold", 1},
                                    {"targets", targets},
                                    {"alerts", json::Object{{"enabled", true},
                                                            {"digestSeconds", -1},
                                                            {"channels", channels}}}}},
        {"auditForward",
         json::Object{{"enabled", true}, {"type", "webhook"}, {"url", channels_->URL("/audit")}}}});
  }

  // A request as the account `who` or with the bearer token `who`.
  static Reply Call(const std::string& method, const std::string& path, const std::string& who,
                    const std::string& body = "") {
    return vl::testing::CallPanel(panel_->URL(path), *cookies_, method, who, body);
  }
  static json::Array RelayMessages() {
    auto stats = push_->Stats();
    const json::Value* m = json::Get(stats, "relayMessages");
    return m && m->is_array() ? m->as_array() : json::Array();
  }
  // What audit forwarding sent of the monitor's down entries.
  static std::vector<monitor::testing::Post> AuditForwarded() {
    std::vector<monitor::testing::Post> out;
    for (auto& p : channels_->PostsTo("/audit")) {
      if (p.body.find("monitor.down") != std::string::npos) out.push_back(std::move(p));
    }
    return out;
  }
  static std::string Log(std::string_view file) {
    return ReadFile(*data_ + "/" + std::string(file)).value_or("");
  }

  static inline monitor::testing::ChannelFakes* channels_ = nullptr;
  static inline push::testing::PushFakes* push_ = nullptr;
  static inline vl::testing::TempDir* dir_ = nullptr;
  static inline std::string* data_ = nullptr;
  static inline vl::testing::MonitorPanel* panel_ = nullptr;
  static inline vl::testing::PanelCookies* cookies_ = nullptr;
  static inline std::string* phone_ = nullptr;
};

// The viewer and the phone read every page that names the targets; the metrics, the history
// and the audit file name them too. Each shows the hidden names and no password.
TEST_F(ConnectionForms, NoReaderOfTheTargetsGetsAPassword) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const std::string& who : {std::string("vic"), *phone_}) {
    const bool phone = who != "vic";
    for (const char* path : {"/api/monitor/status", "/api/status/overview", "/api/report/summary",
                             "/api/report/summary.csv", "/metrics"}) {
      if (phone && std::string_view(path) == "/metrics") continue;
      auto r = Call("GET", path, who);
      ASSERT_EQ(r.status, 200) << path << (phone ? " (phone)" : "") << ": " << r.body;
      seen.emplace_back(std::string(path) + (phone ? " (phone)" : ""), r.body);
    }
  }
  seen.emplace_back("history", Log("logs/monitor_history.jsonl"));
  seen.emplace_back("audit", Log("logs/audit.log"));
  seen.emplace_back("output", panel_->Output());
  for (const auto& [where, text] : seen) {
    EXPECT_EQ(text.find(kMarker), std::string::npos) << where << ": " << text;
  }

  auto status = Call("GET", "/api/monitor/status", "vic");
  for (const auto& f : Forms()) {
    EXPECT_NE(status.body.find(json::Write(json::Value(f.shown))), std::string::npos)
        << f.name << ": " << status.body;
  }
  // The tcp target's error quotes its address with the password hidden.
  EXPECT_NE(status.body.find("dial tcp u:[REDACTED]@127.0.0.1:1"), std::string::npos)
      << status.body;
  const std::string metrics = Call("GET", "/metrics", "vic").body;
  EXPECT_NE(metrics.find(R"(target="u:[REDACTED]@tcp(127.0.0.1:1)/db")"), std::string::npos)
      << metrics;
  size_t downs = 0;
  for (const auto& line : Split(Log("logs/audit.log"), "\n")) {
    if (line.find("\"monitor.down\"") != std::string::npos) downs++;
  }
  EXPECT_EQ(downs, Forms().size() + 1);
}

// Each channel got one message per target, naming it without its password; the webhook's
// record carries the connection and the address with the password hidden in place.
TEST_F(ConnectionForms, EveryAlertChannelNamesTheTargetsWithoutPasswords) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& p : channels_->Posts()) seen.emplace_back(p.path, p.body);
  for (const auto& m : RelayMessages()) seen.emplace_back("relay", json::Write(m));
  for (const auto& [where, text] : seen) {
    EXPECT_EQ(text.find(kMarker), std::string::npos) << where << ": " << text;
  }

  std::map<std::string, json::Value> hooked;  // by target name
  for (const auto& h : channels_->PostsTo("/hook")) {
    hooked[json::GetString(h.json().at("target"), "name")] = h.json().at("target");
  }
  for (const auto& f : Forms()) {
    ASSERT_TRUE(hooked.contains(f.shown)) << f.name;
    EXPECT_EQ(json::GetString(hooked[f.shown], "connection"), f.shown) << f.name;
  }
  ASSERT_TRUE(hooked.contains("127.0.0.1:1"));
  EXPECT_EQ(json::GetString(hooked["127.0.0.1:1"], "url"), kTCPShown);

  std::vector<std::string> titles;
  for (const auto& m : RelayMessages()) titles.push_back(json::GetString(m, "title"));
  for (const auto& f : Forms()) {
    EXPECT_NE(std::find(titles.begin(), titles.end(), f.shown + " is down"), titles.end())
        << f.name << ": " << Join(titles, " | ");
  }
  const std::string slack = [&] {
    std::string all;
    for (const auto& p : channels_->PostsTo("/slack/")) all += p.body;
    return all;
  }();
  EXPECT_NE(slack.find("DOWN: u:[REDACTED]@tcp(127.0.0.1:1)/db ("), std::string::npos) << slack;
}

// The database client's saved connections in each form: the save's answer, the list for an
// operator and the client's audit log show every password masked.
TEST_F(ConnectionForms, TheDatabaseClientMasksEveryForm) {
  const struct {
    const char* name;
    const char* type;
    std::string dsn, shown;
  } saves[] = {
      {"c5", "postgres", "host=127.0.0.1 port=1 user=u password = S3CR76",
       "host=127.0.0.1 port=1 user=u password = ****"},
      {"c6", "postgres", "host=127.0.0.1 port=1 user=u password= S3CR79",
       "host=127.0.0.1 port=1 user=u password= ****"},
      {"c7", "postgres", "host=127.0.0.1 port=1 user=u password='S3CR 81'",
       "host=127.0.0.1 port=1 user=u password='****'"},
      {"c8", "postgres", "postgres://u:S3CR82@127.0.0.1:1/db", "postgres://u:****@127.0.0.1:1/db"},
      {"c9", "mysql", "u:S3CR83@S3CR84@tcp(127.0.0.1:1)/db", "u:****@tcp(127.0.0.1:1)/db"},
  };
  for (const auto& s : saves) {
    auto r = Call("POST", "/api/dbclient/connections", "ada",
                  json::Write(json::Object{{"name", s.name}, {"type", s.type}, {"dsn", s.dsn}}));
    ASSERT_EQ(r.status, 200) << s.name << ": " << r.body;
    EXPECT_EQ(r.body.find(kMarker), std::string::npos) << s.name << ": " << r.body;
    EXPECT_NE(r.body.find(json::Write(json::Value(s.shown))), std::string::npos)
        << s.name << ": " << r.body;
  }
  auto list = Call("GET", "/api/dbclient/connections", "bob");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find(kMarker), std::string::npos) << list.body;
  for (const auto& s : saves) {
    EXPECT_NE(list.body.find(json::Write(json::Value(s.shown))), std::string::npos)
        << s.name << ": " << list.body;
  }
  const std::string audit = Log("config/dbclient-audit.log");
  EXPECT_NE(audit.find("c9"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(kMarker), std::string::npos) << audit;
}

}  // namespace
}  // namespace vl
