// The host-service routes through a real loopback server with this machine's layer: status
// from real folders and a real listener, logs from real files, and control's checks up to the
// answer that this platform cannot control services.
#include <netinet/in.h>
#include <sys/socket.h>

#include "api/core/exec/exec.h"
#include "api/modules/services/hostservices/host_services_test_support.h"
#include "base/format.h"
#include "base/testing/scoped_env.h"

namespace vl::modules::services::testing {
namespace {

constexpr std::string_view kNoLocalControl =
    "host services on this machine are controlled through the Windows service manager and "
    "scheduled tasks, which this platform does not have (status and logs work here)";

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using HostServicesRoutes = HostServicesPanel;

TEST_F(HostServicesRoutes, StatusOfRunningStoppedAndMissingServices) {
  Listener web;
  Put(Panel("config/services.json"), R"({"default": ["web", "batch", "ghost"]})");
  Put(Panel("services/web/application.properties"),
      "# server.port=1\nserver.port=" + std::to_string(web.port()) + "\n");
  Put(Panel("services/batch/batch.jar"), "jar");
  auto r = Call("GET", "/api/services/status", "", "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.header.Has("Cache-Control"));
  EXPECT_TRUE(r.body.ends_with("}\n"));
  EXPECT_EQ(json::Write(*json::Get(r.json, "statuses")),
            R"({"batch":"Stopped","ghost":"NOT INSTALLED","web":"Running"})");
  EXPECT_EQ(r.str("output"),
            "\nChecking Services Status on local...\n"
            "  web                       : Running\n"
            "  batch                     : Stopped\n"
            "  ghost                     : NOT INSTALLED\n");
  // The listener gone, the folder's files decide.
  {
    auto only = Call("GET", "/api/services/status?target=ghost,%20batch", "", "viewer");
    EXPECT_EQ(json::Write(*json::Get(only.json, "statuses")),
              R"({"batch":"Stopped","ghost":"NOT INSTALLED"})");
  }
}

TEST_F(HostServicesRoutes, InventoryFromThreeFilesByEnvironmentKeyOrDefault) {
  std::string root = wd_.File("root");
  Put(root + "/config/services.json",
      R"({"default": ["a", "b"], "box": [], "odd": ["ok", "../x", "a;b", 7, ""]})");
  Put(Panel("config/services.json"), R"({"box": ["c"]})");
  Put(wd_.File("config/services.json"), R"({"third": ["t1"]})");
  Environments({LocalEnv("other", root), LocalEnv("box", root), LocalEnv("odd", root),
                LocalEnv("third", wd_.File("empty-root"))});
  auto ids = [&](std::string_view env) {
    auto r = Call("GET", "/api/services/status?envId=" + std::string(env), "", "viewer");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (auto* s = json::Get(r.json, "statuses"); s && s->is_object()) {
      for (const auto& kv : s->as_object()) out.emplace_back(kv.key());
    }
    return std::make_pair(out, r.str("output"));
  };
  EXPECT_EQ(ids("other").first, (std::vector<std::string>{"a", "b"}));
  // An empty list of its own does not fall back to "default" in the same file.
  EXPECT_EQ(ids("box").first, (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids("third").first, (std::vector<std::string>{"t1"}));
  auto [odd, report] = ids("odd");
  EXPECT_EQ(odd, (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(
      report.starts_with("  skipped invalid service name \"../x\" from config/services.json\n"
                         "  skipped invalid service name \"a;b\" from config/services.json\n"
                         "\nChecking Services Status on odd...\n"))
      << report;

  auto none = Call("GET", "/api/services/status?envId=nowhere-listed", "", "viewer");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "unknown environment: nowhere-listed");
  Environments({LocalEnv("bare", wd_.File("empty-root"))});
  ASSERT_TRUE(RemoveFile(Panel("config/services.json")));
  ASSERT_TRUE(RemoveFile(wd_.File("config/services.json")));
  auto empty = Call("GET", "/api/services/status?envId=bare", "", "viewer");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(json::Write(*json::Get(empty.json, "statuses")), "{}");
  EXPECT_EQ(empty.str("output"),
            "\nNo services are configured for bare.\nAdd its key (or a \"default\" list) to "
            "config/services.json.\n");
}

TEST_F(HostServicesRoutes, StatusRefusals) {
  json::Object remote_linux = LocalEnv("srv", ".");
  remote_linux["host"] = "10.0.0.7";
  Environments({remote_linux});
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"?target=a/b", 400, "invalid service name \"a/b\""},
      {"?target=ok,-dash", 400, "invalid service name \"-dash\""},
      {"?envId=srv", 400,
       "environment srv is not a Windows host: its services are managed through the "
       "environment's own actions"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/services/status" + c.query, "", "viewer");
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
  EXPECT_EQ(Call("POST", "/api/services/status", "{}").status, 405);
  vl::testing::ScopedEnv off("VL_LOCALSERVICES", "0");
  auto r = Call("GET", "/api/services/status", "", "viewer");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(),
            "managing services on this machine is switched off on this install "
            "(VL_LOCALSERVICES=0)");
}

TEST_F(HostServicesRoutes, LogsPickTheFileAndListThePlacesOnAMiss) {
  std::string root = wd_.File("root"), logs = wd_.File("logs");
  Put(logs + "/web.log", "old one\nold two\n");
  Put(logs + "/web-2.log", "newer\n");
  Age(logs + "/web.log", 600);
  Put(root + "/services/solo/startup.log", "starting\nstarted\n");
  Environments({LocalEnv("app", root, logs)});

  auto exact = Call("GET", "/api/services/logs?envId=app&service=web", "", "operator");
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(exact.str("logFile"), logs + "/web.log");
  EXPECT_EQ(exact.str("output"), "Streaming " + logs + "/web.log ...\nold one\nold two\n");
  EXPECT_FALSE(exact.header.Has("Cache-Control"));

  auto startup =
      Call("GET", "/api/services/logs?envId=app&target=solo&service=web", "", "operator");
  EXPECT_EQ(startup.str("service"), "solo");
  EXPECT_EQ(startup.str("logFile"), root + "/services/solo/startup.log");

  auto miss = Call("GET", "/api/services/logs?envId=app&target=gone", "", "operator");
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(json::Get(miss.json, "logFile"), nullptr);
  EXPECT_EQ(miss.str("output"), "No log file found for 'gone'. Looked in:\n  - " + logs +
                                    "/gone.log\n  - " + root + "/services/gone/logs\n  - " + root +
                                    "/services/gone/startup.log\n");

  auto missing = Call("GET", "/api/services/logs?envId=app", "", "operator");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error(), "target or service parameter is required");
  EXPECT_EQ(Call("GET", "/api/services/logs?envId=app&target=a%3Bb", "", "operator").error(),
            "invalid service name \"a;b\"");
  vl::testing::ScopedEnv off("VL_LOCALLOGS", "off");
  EXPECT_EQ(Call("GET", "/api/services/logs?envId=app&target=web", "", "operator").error(),
            "following logs on this machine is switched off on this install (VL_LOCALLOGS=0)");
}

TEST_F(HostServicesRoutes, LogLineCounts) {
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += "line " + std::to_string(i) + "\n";
  Put(Panel("services/big/logs/big.log"), text);
  struct Case {
    std::string lines;
    int want;
  } cases[] = {{"0", 200}, {"-3", 200}, {"many", 200}, {"9000", 5000}, {"7", 7}};
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/services/logs?target=big&lines=" + c.lines, "", "operator");
    ASSERT_EQ(r.status, 200) << r.body;
    auto lines = Split(r.str("output"), "\n");
    // The "Streaming" line and the empty piece after the last line feed.
    EXPECT_EQ(static_cast<int>(lines.size()) - 2, c.want) << c.lines;
    EXPECT_EQ(lines[lines.size() - 2], "line 6000");
  }
}

TEST_F(HostServicesRoutes, ControlChecksInOrderThenThisPlatformSays501) {
  json::Object box = LocalEnv("box", ".");
  box["protectedServices"] = json::Array{"web"};
  Environments({box, WindowsEnv("win", "winhost.example")});
  Put(Panel("config/services.json"), R"({"default": ["web", "batch"]})");

  struct Case {
    json::Object body;
    std::string as;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "reboot"}},
       "admin",
       400,
       "action must be start, stop, restart, install, or uninstall"},
      {{{"action", "stop"}, {"target", "x|y"}}, "admin", 400, "invalid service name \"x|y\""},
      {{{"action", "install"}, {"envId", "box"}},
       "operator",
       403,
       "install of services requires admin role"},
      {{{"action", "uninstall"}, {"envId", "box"}, {"target", "batch, web"}},
       "admin",
       403,
       "web is protected on box and cannot be removed; an admin can turn protection off from "
       "the service's menu first"},
      {{{"action", "uninstall"}, {"envId", "box"}, {"target", " , "}},
       "admin",
       403,
       "web is protected on box and cannot be removed; an admin can turn protection off from "
       "the service's menu first"},
      {{{"action", "install"}, {"envId", "win"}},
       "admin",
       400,
       "install runs on the panel's own host and cannot be applied to remote environment win "
       "(winhost.example)"},
      {{{"action", " STOP "}, {"envId", "box"}}, "operator", 501, std::string(kNoLocalControl)},
      {{{"action", "start"}}, "operator", 501, std::string(kNoLocalControl)},
  };
  for (const auto& c : cases) {
    auto r = Control(c.body, c.as);
    EXPECT_EQ(r.status, c.status) << json::Write(c.body);
    EXPECT_EQ(r.error(), c.error) << json::Write(c.body);
  }
  auto entries = audit_.Take();
  auto count = [&](std::string_view action) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const audit::Entry& e) { return e.Action == action; });
  };
  EXPECT_EQ(count("service.remove"), 2);
  EXPECT_EQ(count("request.denied"), 1);
  EXPECT_EQ(
      Call("POST", "/api/services/control", "{not json").error().rfind("invalid request body: ", 0),
      0u);
  EXPECT_EQ(Call("GET", "/api/services/control").status, 405);

  // Nothing configured: the report, not the 501.
  ASSERT_TRUE(RemoveFile(Panel("config/services.json")));
  auto none = Control({{"action", "restart"}, {"envId", "box"}}, "operator");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(
      json::Write(none.json),
      R"({"action":"restart","target":"","output":"\nNo services are configured for box.\nAdd its key (or a \"default\" list) to config/services.json.\n","success":true})");
}

TEST_F(HostServicesRoutes, RemoteWindowsHostThroughThisPlatformsRunner) {
  Environments({WindowsEnv("win", "winhost.example")});
  Put(Panel("config/services.json"), R"({"win": ["api"]})");
  std::string refused = Sprintf(api::core::kWinRMUnavailable, "win");
  auto status = Call("GET", "/api/services/status?envId=win", "", "viewer");
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.error(), "failed to query service status: " + refused);
  auto control = Control({{"action", "start"}, {"envId", "win"}}, "operator");
  EXPECT_EQ(control.status, 500);
  EXPECT_EQ(control.error(), "service control failed: " + refused);
  auto logs = Call("GET", "/api/services/logs?envId=win&target=api", "", "operator");
  EXPECT_EQ(logs.status, 500);
  EXPECT_EQ(logs.error(), "failed to read remote logs: " + refused);
}

TEST_F(HostServicesRoutes, RemoteWindowsHostWithCannedOutput) {
  Environments({WindowsEnv("win", "winhost.example")});
  Put(Panel("config/services.json"), R"({"win": ["api", "jobs"]})");
  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> scripts;
  deps_->remote = [&](const std::string& script, const actions::Env& env, Duration limit) {
    std::lock_guard lock(mu);
    scripts.emplace_back(script, limit);
    EXPECT_EQ(env.Host, "winhost.example");
    if (Contains(script, "Get-Content -Path $found")) {
      return actions::RunResult{"##LOGFILE##C:\\svc\\api\\logs\\api.log\r\nready", {}};
    }
    if (Contains(script, "$action")) {
      return actions::RunResult{"api=started\njobs=error: Cannot start service VL_jobs", {}};
    }
    return actions::RunResult{"api=Running\nextra=Stopped", {}};
  };
  auto status = Call("GET", "/api/services/status?envId=win", "", "viewer");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::Write(*json::Get(status.json, "statuses")),
            R"({"api":"Running","extra":"Stopped","jobs":"UNKNOWN"})");
  auto control = Control({{"action", "start"}, {"envId", "win"}}, "operator");
  ASSERT_EQ(control.status, 200) << control.body;
  EXPECT_EQ(control.str("target"), "api,jobs");
  EXPECT_EQ(json::Get(control.json, "success")->as_bool(), false);
  auto logs = Call("GET", "/api/services/logs?envId=win&target=api", "", "operator");
  EXPECT_EQ(logs.str("output"),
            "Streaming C:\\svc\\api\\logs\\api.log on winhost.example ...\nready\n");
  ASSERT_EQ(scripts.size(), 3u);
  for (const auto& [script, limit] : scripts) EXPECT_EQ(limit, Duration(120s));
  EXPECT_TRUE(Contains(scripts[0].first, "$ids = 'api,jobs' -split ','"));
}

}  // namespace
}  // namespace vl::modules::services::testing
