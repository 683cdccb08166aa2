// The report digest's schedule with the panel as a process: a cron schedule mails the digest to
// aiosmtpd and audits it as "system"; a bad expression is logged and schedules nothing.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "smtp/smtpd_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

using Panel = vl::testing::MonitorPanel;
using vl::testing::WaitFor;

std::vector<json::Object> DigestAudits(const std::string& data) {
  std::vector<json::Object> out;
  auto text = ReadFile(data + "/logs/audit.log");
  if (!text) return out;
  for (const auto& line : Split(*text, "\n")) {
    auto v = json::Parse(line);
    // An empty piece after a final newline, or a line read while it is still being written, does
    // not parse to an object and is skipped.
    if (!v || !v->is_object()) continue;
    if (json::GetString(*v, "action") == "report.digest.send") out.push_back(v->get_object());
  }
  return out;
}

TEST(ReportDigest, ScheduledMailIsSentAndAudited) {
  auto smtpd = smtp::testing::Smtpd::Start();
  ASSERT_TRUE(smtpd) << smtpd.error().message();
  TempDir data("vl-digest");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"reports": {"digest": {"enabled": true, "cron": "@every 2s",
                            "windowDays": 7, "smtpHost": "127.0.0.1:)" +
                            std::to_string((*smtpd)->plain_port()) +
                            R"(", "from": "panel@example.org",
                            "to": ["ops@example.org", "lead@example.org"]}}})"));
  Panel panel(data.path(), {"VL_INSTANCE_NAME=ops-box"});
  // The 2 s schedule can fire again while the test runs, so the test looks at the first mail and
  // does not check how many arrived.
  ASSERT_TRUE(WaitFor([&] { return !(*smtpd)->Mails().empty(); }, 30s)) << panel.Output();
  EXPECT_NE(panel.Output().find("Report digest scheduled: @every 2s"), std::string::npos);
  std::string mail = (*smtpd)->Mails()[0];
  EXPECT_NE(mail.find("Sent by Velmora on ops-box."), std::string::npos) << mail;
  EXPECT_NE(mail.find("Deployments: 0"), std::string::npos) << mail;
  // The mail can reach the server before the audit line is in the file, so the line gets a wait of
  // its own. It is an ASSERT because the next line takes element 0.
  ASSERT_TRUE(WaitFor([&] { return !DigestAudits(data.path()).empty(); }, 10s));
  auto a = DigestAudits(data.path())[0];
  EXPECT_EQ(json::GetString(a, "user"), "system");
  EXPECT_EQ(json::GetString(a, "detail"), "scheduled digest to 2 recipient(s)");
  EXPECT_EQ(json::GetString(a, "result"), "ok");
}

TEST(ReportDigest, BadCronIsLoggedAndNothingIsSent) {
  TempDir data("vl-digest-bad");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  // A cron minute runs from 0 to 59, so 61 makes the expression invalid.
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"reports": {"digest": {"enabled": true, "cron": "61 * * * *"}}})"));
  Panel panel(data.path());
  ASSERT_TRUE(WaitFor(
      [&] {
        return panel.Output().find("report digest: bad cron \"61 * * * *\": ") != std::string::npos;
      },
      10s))
      << panel.Output();
  // Checked only after the error was seen; before that, the text would be missing simply because
  // the panel had not got so far.
  EXPECT_EQ(panel.Output().find("Report digest scheduled"), std::string::npos);
}

// The running panel's metrics page as promtool reads it, with a target checked once.
TEST(Metrics, ThePanelsPagePassesPromtool) {
  TempDir data("vl-metrics");
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"monitoring": {"enabled": true, "targets": [
                            {"name": "closed \"port\"", "url": "127.0.0.1:1", "type": "tcp"}]}})"));
  Panel panel(data.path(), {"VL_METRICS_TOKEN=scrape-me"});
  std::string page;
  ASSERT_TRUE(WaitFor(
      [&] {
        http::ClientRequest req;
        req.ctx = vl::Context::SystemReach();
        req.url = panel.URL("/metrics");
        req.header.Set("Authorization", "Bearer scrape-me");
        auto r = http::Do(req);
        // A panel that is not listening yet counts as not ready, and the wait tries again.
        if (!r || r->status != 200) return false;
        page = r->body;
        return page.find("vl_monitor_target_up{target=\"closed \\\"port\\\"\"} 0") !=
               std::string::npos;
      },
      20s))
      << page << panel.Output();
  EXPECT_NE(page.find("vl_monitor_checks_total{result=\"down\",target="), std::string::npos);
  TempDir dir("vl-promtool");
  ASSERT_TRUE(WriteFile(dir.File("metrics.txt"), page));
  // 2>&1 puts promtool's complaints into the pipe, so a failure prints them.
  std::string cmd = "promtool check metrics < '" + dir.File("metrics.txt") + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives the shell's wait status, so a promtool that cannot be found fails here too.
  EXPECT_EQ(::pclose(p), 0) << out << page;

  http::ClientRequest bare;
  bare.ctx = vl::Context::SystemReach();
  bare.url = panel.URL("/metrics");
  auto refused = http::Do(bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "{\"error\":\"metrics token required\"}\n");
}

}  // namespace
}  // namespace vl
