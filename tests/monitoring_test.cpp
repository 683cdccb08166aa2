// Uptime monitoring of the panel as a process: real targets on nginx and a closed port, the
// history file, the audit entries of the alert hook, the status overview and a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
#include "monitor/nginx_fixture.h"
#include "monitor_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

using Panel = vl::testing::MonitorPanel;
using vl::testing::WaitFor;

// A port nothing listens on (for a target that is down until the test listens there itself).
int FreePort() {
  // Port 0 lets the kernel pick an unused port. The number is read while the listener still
  // exists, and a failed listen gives 0.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

// The audit entries whose action begins with "monitor.".
std::vector<json::Object> MonitorAudits(const std::string& data) {
  // The log is read afresh on each call, and a file that can't be read yet counts as no entries,
  // so a caller may start polling before the panel has written anything.
  std::vector<json::Object> out;
  auto text = ReadFile(data + "/logs/audit.log");
  if (!text) return out;
  for (const auto& line : Split(*text, "\n")) {
    auto v = json::Parse(line);
    // Pieces that don't parse are skipped, such as the empty one after the last newline or a line
    // caught half written.
    if (!v || !v->is_object()) continue;
    if (json::GetString(*v, "action").starts_with("monitor.")) out.push_back(v->get_object());
  }
  return out;
}

// Matches the whole action, not a prefix. It serves as the predicate for WaitFor, so each poll
// scans the log again.
bool HasAudit(const std::string& data, const std::string& action) {
  for (const auto& a : MonitorAudits(data)) {
    if (json::GetString(a, "action") == action) return true;
  }
  return false;
}

// The overview's entry of one service.
json::Value Service(const Panel& panel, const std::string& name) {
  // A failed request, a status other than 200, an unparsable body and an unknown name all come
  // back as null, so callers check is_object() before they read fields.
  auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/status/overview"), 5s);
  if (!r || r->status != 200) return nullptr;
  auto v = json::Parse(r->body);
  if (!v) return nullptr;
  for (const auto& s : v->at("services").as_array()) {
    if (json::GetString(s, "name") == name) return s;
  }
  return nullptr;
}

// Follows one outage through two panel processes that share a data folder: "dead" goes down in the
// first, is still down after the restart, and recovers once the test listens on its port.
TEST(Monitoring, DownRecoveryAndARestart) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  TempDir data("vl-monitor");
  int dead_port = FreePort();
  std::string dead_url = "http://127.0.0.1:" + std::to_string(dead_port) + "/";
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  ASSERT_TRUE(WriteFile(data.path() + "/config/config.json",
                        R"({"monitoring": {"enabled": true, "intervalSeconds": 10,
                            "failureThreshold": 2, "targets": [
                              {"name": "web", "url": ")" +
                            (*nginx)->URL("/200") + R"("},
                              {"name": "dead", "url": ")" +
                            dead_url + R"("}]}})"));
  std::string history = data.path() + "/logs/monitor_history.jsonl";

  {
    // The inner block ends this panel before the second one starts on the same folder.
    Panel panel(data.path());
    // With a threshold of 2 and a 10s interval, the alert needs a second failed check about 10s
    // after the first, which 40s leaves room for.
    ASSERT_TRUE(WaitFor([&] { return HasAudit(data.path(), "monitor.down"); }, 40s))
        << panel.Output();
    auto audits = MonitorAudits(data.path());
    // Exactly one entry means that "web" raised no alert; it also guards the audits[0] reads
    // below.
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(json::GetString(audits[0], "user"), "system");
    EXPECT_EQ(json::GetString(audits[0], "target"), "dead");
    EXPECT_EQ(json::GetString(audits[0], "result"), "ok");
    std::string want = "DOWN: dead (" + dead_url +
                       ") \xe2\x80\x94 2 consecutive failed checks. Last error: connection "
                       "refused (host up, nothing listening) \xe2\x80\x94 Get \"" +
                       dead_url + "\": ";
    // Only the beginning is compared, because the text after the last colon is the connection
    // error's own wording.
    EXPECT_TRUE(json::GetString(audits[0], "detail").starts_with(want))
        << json::GetString(audits[0], "detail");

    auto dead = Service(panel, "dead");
    ASSERT_TRUE(dead.is_object()) << panel.Output();
    EXPECT_EQ(json::GetString(dead, "status"), "down");
    EXPECT_TRUE(dead.at("lastIncident").at("ongoing").as_bool());
    EXPECT_EQ(json::GetString(Service(panel, "web"), "status"), "working");

    // The history: one line per result, mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto text = ReadFile(history);
    ASSERT_TRUE(text);
    int web = 0, failed = 0;
    // Trimming removes the final newline; otherwise the last piece would be empty and fail the
    // parse check.
    for (const auto& line : Split(TrimSpace(*text), "\n")) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v) << line;
      auto& o = v->as_object();
      std::string time = json::GetString(o, "time");
      EXPECT_TRUE(time.ends_with("Z")) << line;
      if (json::GetString(o, "target") == "web") {
        web++;
        EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
        // Matching the raw line also pins the order of the keys. The pattern stops at the latency,
        // whose value varies.
        EXPECT_NE(line.find(R"(,"target":"web","up":true,"latencyMs":)"), std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(R"(,"status":200})")) << line;
      } else {
        failed++;
        EXPECT_NE(line.find(R"(,"target":"dead","up":false,"latencyMs":)"), std::string::npos)
            << line;
        EXPECT_NE(line.find(R"(,"class":"refused"})"), std::string::npos) << line;
      }
    }
    // The "dead" target needed two failed results to reach its threshold, so at least that many
    // lines must be there.
    EXPECT_GE(web, 2);
    EXPECT_GE(failed, 2);
    // Event lines for a program that watches the panel.
    EXPECT_NE(panel.Output().find(R"(@vl-event {"kind":"result","state":"down","target":"dead"})"),
              std::string::npos);
    EXPECT_NE(panel.Output().find("Uptime monitoring: 2 target(s), every 10s"), std::string::npos)
        << panel.Output();
  }

  // A restart rebuilds the open incident from the history.
  Panel again(data.path());
  auto dead = Service(again, "dead");
  ASSERT_TRUE(dead.is_object()) << again.Output();
  // A panel without the history would need two new failed checks, 10s apart, before it could say
  // "down".
  EXPECT_EQ(json::GetString(dead, "status"), "down");
  EXPECT_TRUE(dead.at("lastIncident").at("ongoing").as_bool());

  // Something answers on the dead port now: the next cycle closes the incident.
  auto ln = http::Listener::Listen("127.0.0.1:" + std::to_string(dead_port));
  ASSERT_TRUE(ln) << ln.error().message();
  http::Server server([](http::ResponseWriter& w, http::Request&) { w.Write("fine"); });
  std::thread serving([&] { (void)server.Serve(**ln); });
  // The result is kept rather than asserted here: a failed ASSERT returns at once, and destroying
  // the still joinable thread would terminate the test program. The server is stopped and joined
  // first.
  bool recovered = WaitFor([&] { return HasAudit(data.path(), "monitor.recovery"); }, 30s);
  (void)server.Shutdown(1s);
  server.Close();
  serving.join();
  ASSERT_TRUE(recovered) << again.Output();
  auto audits = MonitorAudits(data.path());
  // Entries keep the order of the log, so the newest is last, after the "monitor.down" of the
  // first panel.
  ASSERT_EQ(json::GetString(audits.back(), "action"), "monitor.recovery");
  EXPECT_TRUE(json::GetString(audits.back(), "detail")
                  .starts_with("RECOVERED: dead (" + dead_url + ") \xe2\x80\x94 down for "))
      << json::GetString(audits.back(), "detail");
  auto after = Service(again, "dead");
  // The incident stays listed as the last one, but is no longer ongoing.
  EXPECT_NE(json::GetString(after, "status"), "down");
  EXPECT_FALSE(after.at("lastIncident").at("ongoing").as_bool());
}

// A history that can't be loaded turns off monitoring only: the panel still starts, answers the
// overview with 503 and prints a warning.
TEST(Monitoring, AnUnreadableHistoryLeavesThePanelWithoutAMonitor) {
  TempDir data("vl-monitor");
  ASSERT_TRUE(MkdirAll(data.path() + "/logs"));
  // The line is valid JSON, but its error field alone holds 2 << 20 = 2,097,152 characters.
  ASSERT_TRUE(WriteFile(data.path() + "/logs/monitor_history.jsonl",
                        "{\"target\":\"x\",\"error\":\"" + std::string(2 << 20, 'x') + "\"}\n"));
  Panel panel(data.path());
  // Fetched directly, since Service() would turn the 503 into a plain null.
  auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/status/overview"), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(panel.Output().find("WARNING: uptime monitoring disabled: "), std::string::npos)
      << panel.Output();
}

}  // namespace
}  // namespace vl
