// Alert delivery of the panel as a process: two targets fail in one check cycle and reach every
// channel once as a digest (mail over STARTTLS with AUTH PLAIN on aiosmtpd, Slack, Teams, a
// webhook, PagerDuty on loopback stand-ins); a lone recovery then comes as single messages. A
// test alert fills a hidden mail password only for the mail server it is stored for.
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
