// Alert delivery of the panel as a process: two targets fail in one check cycle and reach every
// channel once as a digest (mail over STARTTLS with AUTH PLAIN on aiosmtpd, Slack, Teams, a
// webhook, PagerDuty on loopback stand-ins); a lone recovery then comes as single messages. A
// target whose address holds a password is named without it by every message, mail, log and
// file. A test alert fills a hidden mail password only for the mail server it is stored for.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor/channel_fakes.h"
#include "monitor/nginx_fixture.h"
#include "monitor_panel.h"
#include "smtp/smtpd_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

using Panel = vl::testing::MonitorPanel;
using vl::testing::WaitFor;

TEST(Alerts, DigestOnEveryChannelThenALoneRecovery) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  auto smtpd = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(smtpd) << smtpd.error().message();
  monitor::testing::ChannelFakes fakes;   // Slack, Teams, PagerDuty
  monitor::testing::ChannelFakes hook;    // the generic webhook
  monitor::testing::ChannelFakes target;  // a target whose health the test switches
  TempDir data("vl-alerts");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  std::string cfg = R"({"monitoring": {"enabled": true, "intervalSeconds": 10,
      "failureThreshold": 1, "targets": [
        {"name": "api-b", "url": ")" +
                    target.URL("/health") + R"("},
        {"name": "api-a", "url": ")" +
                    (*nginx)->URL("/200") + R"("}],
      "alerts": {"enabled": true, "digestSeconds": 2, "channels": [
        {"type": "email", "host": "localhost:)" +
                    std::to_string((*smtpd)->starttls_port()) +
                    R"(", "from": "panel@example.org", "to": ["ops@example.org"],
         "username": "alerts", "password": "secret", "templateId": "concise"},
        {"type": "slack", "url": ")" +
                    fakes.URL("/slack/T0/B0/tok") + R"("},
        {"type": "teams", "url": ")" +
                    fakes.URL("/teams/hook") + R"("},
        {"type": "webhook", "url": ")" +
                    hook.URL("/hook") + R"("},
        {"type": "pagerduty", "routingKey": "R0UT1NG", "url": ")" +
                    fakes.URL("/v2/enqueue") + R"("}]}}})";
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json", cfg));
  Panel panel(data.path(), {"SSL_CERT_FILE=" + (*smtpd)->CAFile(), "VL_INSTANCE_NAME=ops-box",
                            "VL_BASE_URL=https://panel.example/", "TZ=UTC"});
  // The first cycle sees both up; then both fail before the next one.
  ASSERT_TRUE(WaitFor([&] { return target.Posts().size() >= 1; }, 20s)) << panel.Output();
  target.SetGenericStatus(503);
  nginx->reset();
  ASSERT_TRUE(WaitFor(
      [&] {
        return fakes.Posts().size() >= 4 && hook.Posts().size() >= 1 &&
               (*smtpd)->Mails().size() >= 1;
      },
      40s))
      << panel.Output();
  std::this_thread::sleep_for(500ms);  // nothing more may follow the digest

  auto mails = (*smtpd)->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("\r\nSubject: [velmora] 2 down\r\n"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("\r\nX-Velmora-Sender: ops-box (https://panel.example)\r\n"),
            std::string::npos);
  EXPECT_NE((*smtpd)->AuthLog().find("starttls alerts"), std::string::npos);
  auto slack = fakes.PostsTo("/slack/");
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].status, 200);
  EXPECT_TRUE(std::string(slack[0].json().at("text").as_string()).starts_with("2 down\n"));
  auto teams = fakes.PostsTo("/teams/");
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].status, 200);
  EXPECT_EQ(teams[0].json().at("attachments").at(0).at("content").at("body").at(0).at("text"),
            "Monitoring digest \xE2\x80\x94 2 down");
  auto hooks = hook.Posts();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].json().at("type"), "digest");
  EXPECT_EQ(hooks[0].json().at("summary"), "2 down");
  auto pd = fakes.PostsTo("/v2/enqueue");
  ASSERT_EQ(pd.size(), 2u);
  std::string key_b;
  for (const auto& p : pd) {
    EXPECT_EQ(p.status, 202);
    EXPECT_EQ(p.json().at("event_action"), "trigger");
    std::string key(p.json().at("dedup_key").as_string());
    if (key.starts_with("velmora:api-b:")) key_b = key;
  }
  ASSERT_FALSE(key_b.empty());

  // api-b recovers alone: one message per channel, and PagerDuty resolves the same incident.
  target.SetGenericStatus(200);
  ASSERT_TRUE(WaitFor(
      [&] {
        return fakes.PostsTo("/v2/enqueue").size() >= 3 && (*smtpd)->Mails().size() >= 2 &&
               hook.Posts().size() >= 2;
      },
      40s))
      << panel.Output();
  pd = fakes.PostsTo("/v2/enqueue");
  EXPECT_EQ(pd[2].json().at("event_action"), "resolve");
  EXPECT_EQ(pd[2].json().at("dedup_key"), key_b.c_str());
  auto slack2 = fakes.PostsTo("/slack/");
  ASSERT_EQ(slack2.size(), 2u);
  EXPECT_FALSE(std::string(slack2[1].json().at("text").as_string()).starts_with("1 recovered"));
  EXPECT_EQ(hook.Posts()[1].json().at("type"), "recovery");
  EXPECT_NE((*smtpd)->Mails()[1].find("\r\nSubject: [RECOVERY] api-b\r\n"), std::string::npos);
}

// A target the test switches: up answers 200; down closes each connection without an answer,
// so the check fails with the HTTP client's error, which names the URL it asked.
class SwitchedTarget {
 public:
  SwitchedTarget()
      : server_([this](http::ResponseWriter& w, http::Request&) {
          if (down_) {
            if (auto conn = w.Hijack()) (*conn)->Close();
            return;
          }
          w.WriteHeader(200);
        }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~SwitchedTarget() {
    (void)server_.Shutdown(2s);
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ln_ ? ln_->Port() : 0); }
  void SetDown(bool down) { down_ = down; }

 private:
  std::atomic<bool> down_{true};
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

// A mail's body as its reader sees it: quoted-printable soft breaks joined, "=3D" read back.
std::string MailText(const std::string& mail) {
  return ReplaceAll(ReplaceAll(mail, "=\r\n", ""), "=3D", "=");
}

// One target whose URL carries a password goes down and recovers, each event sent at once to
// every channel. No message, mail, log line, history record or answer holds the password; the
// messages name the address with it hidden.
TEST(Alerts, ATargetsPasswordReachesNoAlert) {
  SwitchedTarget target;
  auto smtpd = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(smtpd) << smtpd.error().message();
  monitor::testing::ChannelFakes fakes;  // Slack, Teams, PagerDuty and the generic webhook
  TempDir data("vl-alert-url");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  const std::string url = "http://mon:S3CR3T@" + target.Address() + "/health";
  const std::string shown = "http://mon:[REDACTED]@" + target.Address() + "/health";
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"monitoring": {"enabled": true, "intervalSeconds": 10,
      "failureThreshold": 1, "targets": [{"name": "web", "url": ")" +
                            url + R"("}],
      "alerts": {"enabled": true, "digestSeconds": -1, "channels": [
        {"type": "email", "host": "127.0.0.1:)" +
                            std::to_string((*smtpd)->plain_port()) +
                            R"(", "from": "panel@example.org", "to": ["ops@example.org"],
         "templateId": "detailed"},
        {"type": "slack", "url": ")" +
                            fakes.URL("/slack/T0/B0/tok") +
                            R"("},
        {"type": "teams", "url": ")" +
                            fakes.URL("/teams/hook") +
                            R"("},
        {"type": "webhook", "url": ")" +
                            fakes.URL("/hook") +
                            R"("},
        {"type": "pagerduty", "routingKey": "R0UT1NG", "url": ")" +
                            fakes.URL("/v2/enqueue") + R"("}]}}})"));
  Panel panel(data.path(), {"TZ=UTC"});
  auto delivered = [&](size_t each) {
    return fakes.PostsTo("/slack/").size() >= each && fakes.PostsTo("/teams/").size() >= each &&
           fakes.PostsTo("/hook").size() >= each && fakes.PostsTo("/v2/").size() >= each &&
           (*smtpd)->Mails().size() >= each;
  };
  // The first cycle runs at start and finds the target down.
  ASSERT_TRUE(WaitFor([&] { return delivered(1); }, 30s)) << panel.Output();
  auto status = http::Get(vl::Context::SystemReach(), panel.URL("/api/monitor/status"), 10s);
  ASSERT_TRUE(status && status->status == 200) << (status ? status->body : "");
  target.SetDown(false);
  ASSERT_TRUE(WaitFor([&] { return delivered(2); }, 30s)) << panel.Output();

  const std::string down_line = "DOWN: web (" + shown +
                                ") \xE2\x80\x94 1 consecutive failed checks. "
                                "Last error: service error \xE2\x80\x94 Get \"" +
                                shown + "\": ";
  auto slack = fakes.PostsTo("/slack/");
  EXPECT_TRUE(json::GetString(slack[0].json(), "text").starts_with(down_line)) << slack[0].body;
  EXPECT_TRUE(json::GetString(slack[1].json(), "text")
                  .starts_with("RECOVERED: web (" + shown + ") \xE2\x80\x94 down for "))
      << slack[1].body;
  auto hooks = fakes.PostsTo("/hook");
  for (const auto& h : hooks) {
    EXPECT_EQ(h.json().at("target").at("url"), shown.c_str()) << h.body;
  }
  EXPECT_NE(json::GetString(hooks[0].json().at("incident"), "lastError").find("\"" + shown + "\""),
            std::string::npos)
      << hooks[0].body;
  auto teams = fakes.PostsTo("/teams/");
  EXPECT_EQ(
      teams[0].json().at("attachments").at(0).at("content").at("body").at(2).at("facts").at(1),
      (json::Object{{"title", "URL"}, {"value", shown}}));
  auto pd = fakes.PostsTo("/v2/");
  EXPECT_EQ(pd[0].json().at("payload").at("source"), shown.c_str()) << pd[0].body;
  auto mails = (*smtpd)->Mails();
  EXPECT_NE(MailText(mails[0]).find("  Address:   " + shown + "\r\n"), std::string::npos)
      << mails[0];
  EXPECT_NE(MailText(mails[1]).find("  Address:   " + shown + "\r\n"), std::string::npos)
      << mails[1];

  // Nothing the panel sent, answered, logged or kept names the password.
  std::vector<std::pair<std::string, std::string>> seen = {{"status", status->body},
                                                           {"output", panel.Output()}};
  for (const auto& p : fakes.Posts()) seen.emplace_back(p.path, p.body);
  for (const auto& m : mails) seen.emplace_back("mail", MailText(m));
  for (const char* file : {"/logs/monitor_history.jsonl", "/logs/audit.log"}) {
    auto text = ReadFile(data.path() + file);
    ASSERT_TRUE(text) << file;
    EXPECT_NE(text->find("mon:[REDACTED]@"), std::string::npos) << file << ": " << *text;
    seen.emplace_back(file, *text);
  }
  for (const auto& [where, text] : seen) {
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << where << ": " << text;
  }
}

// The test route names a stored e-mail channel by its id with a new mail server and the hidden
// password: the stored password is not sent there, and nothing is sent at all. With the stored
// server the stored password arrives.
TEST(Alerts, TestAlertSendsAStoredPasswordOnlyToItsOwnServer) {
  auto mine = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(mine) << mine.error().message();
  auto theirs = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(theirs) << theirs.error().message();
  auto channel = [](int port) {
    return R"({"id": "mail", "type": "email", "host": "127.0.0.1:)" + std::to_string(port) +
           R"(", "from": "panel@example.org", "to": ["ops@example.org"], "username": "alerts",
            "password": "%s"})";
  };
  TempDir data("vl-test-alert");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  std::string stored = channel((*mine)->plain_port());
  stored.replace(stored.find("%s"), 2, "secret");
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"monitoring": {"enabled": false, "alerts": {"enabled": true,
                            "channels": [)" +
                            stored + "]}}}"));
  const std::string before = *ReadFile(data.path() + "/config/config.json");
  Panel panel(data.path(), {"VL_AUTH_DISABLED=1"});
  auto send = [&](int port) {
    std::string c = channel(port);
    c.replace(c.find("%s"), 2, "[REDACTED]");
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = panel.URL("/api/monitor/test-alert");
    req.body = R"({"enabled": true, "channels": [)" + c + "]}";
    req.header.Set("Content-Type", "application/json");
    req.timeout = 30s;
    return http::Do(req);
  };

  auto refused = send((*theirs)->plain_port());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_NE(refused->body.find("alert channel 1 has a new host; enter the password again to send "
                               "it to a new server"),
            std::string::npos)
      << refused->body;
  EXPECT_EQ((*theirs)->AuthLog(), "");
  EXPECT_TRUE((*theirs)->Mails().empty());

  auto sent = send((*mine)->plain_port());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->status, 200) << sent->body << panel.Output();
  EXPECT_NE((*mine)->AuthLog().find("alerts"), std::string::npos) << (*mine)->AuthLog();
  EXPECT_EQ((*mine)->Mails().size(), 1u);
  EXPECT_EQ((*theirs)->AuthLog(), "");
  EXPECT_EQ(*ReadFile(data.path() + "/config/config.json"), before);
}

}  // namespace
}  // namespace vl
