// Host-service control on the panel's machine against a fake machine layer (this platform has
// no service manager or scheduled tasks), and the remote scripts as text with the readers of
// their output.
#include <unistd.h>

#include "api/modules/services/hostservices/host_services_test_support.h"
#include "base/format.h"

namespace vl::modules::services::testing {
namespace {

class HostControl : public ::testing::Test {
 protected:
  HostControl() {
    env_.ID = "local";
    env_.Type = "linux";
    env_.Host = "localhost";
    env_.RootPath = root_;
  }
  ServiceControlResponse Run(std::string_view action, std::string_view target) {
    auto done = executePlatformServiceControl(action, target, root_, env_, fake_);
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    return done ? *done : ServiceControlResponse{};
  }
  int Count(std::string_view call) const {
    return static_cast<int>(std::count(fake_.calls.begin(), fake_.calls.end(), call));
  }

  vl::testing::TempDir dir_;
  std::string root_ = dir_.File("root");
  actions::Env env_;
  FakeServiceManager fake_;
  const int panel_ = static_cast<int>(::getpid());
};

TEST_F(HostControl, StopEndsOnlyJavaProgramsOnTheServicePort) {
  fake_.states = {{"VL_svc", "Running"}, {"VL_bad", "Running"}};
  fake_.stop_errors = {{"VL_bad", "access denied"}};
  Put(root_ + "/services/task/application.properties", "#server.port=9\nserver.port=8080\n");
  Put(root_ + "/services/noport/application.properties",
      "# server.port=8081\n! server.port=8082\n");
  const int java = panel_ + 1, other = panel_ + 2;
  // The Java program listens on IPv4 and IPv6.
  fake_.by_process = {{panel_, {"8080"}}, {java, {"8080", "8080"}}, {other, {"8080", "9090"}}};
  fake_.images = {{java, "java.exe"}, {other, "nginx"}};
  auto r = Run("stop", "svc,bad,task,noport");
  EXPECT_EQ(r.Output, Sprintf("\nStopping Tasks on local...\n"
                              "  Stopping svc (service)...\n"
                              "  Stopping bad (service)...\n"
                              "    error: access denied\n"
                              "  Stopping task task...\n"
                              "    left process (PID %d) on port 8080 alone (the panel itself)\n"
                              "    terminating process (PID %d) for task on port 8080\n"
                              "    terminating process (PID %d) for task on port 8080\n"
                              "    left process (PID %d) on port 8080 alone (not a Java program)\n"
                              "  Stopping task noport...\n",
                              panel_, java, java, other));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Action, "stop");
  EXPECT_EQ(r.Target, "svc,bad,task,noport");
  EXPECT_EQ(Count("stop VL_svc"), 1);
  EXPECT_EQ(Count("schtasks /end /tn VL_task"), 1);
  EXPECT_EQ(Count("schtasks /end /tn VL_noport"), 1);
  EXPECT_EQ(Count("schtasks /end /tn VL_svc"), 0);
  EXPECT_EQ(Count("kill " + std::to_string(java)), 2);
  EXPECT_EQ(Count("kill " + std::to_string(other)), 0);
  EXPECT_EQ(Count("kill " + std::to_string(panel_)), 0);
}

TEST_F(HostControl, StartByServiceOrTask) {
  fake_.states = {{"VL_up", "Running"}, {"VL_down", "Stopped"}, {"VL_slow", "Stopped"}};
  fake_.start_errors = {{"VL_slow", "the service cannot accept control messages at this time"}};
  fake_.schtasks["/run /tn VL_t2"] = {"ERROR: The system cannot find the file specified.\r\n",
                                      Error("exit status 1")};
  fake_.schtasks["/run /tn VL_t3"] = {"WARNING: the task is already running",
                                      Error("exit status 1")};
  auto r = Run("start", "up,down,slow,t1,t2,t3");
  EXPECT_EQ(r.Output,
            "\nStarting Tasks on local...\n"
            "  up is already running.\n"
            "  Starting down (service)...\n"
            "  Starting slow (service)...\n"
            "    error: the service cannot accept control messages at this time\n"
            "  Starting t1...\n"
            "  Starting t2...\n"
            "    ERROR: The system cannot find the file specified.\n"
            "  Starting t3...\n");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(Count("start VL_down"), 1);
  EXPECT_EQ(Count("schtasks /run /tn VL_t1"), 1);

  FakeServiceManager quiet;
  auto ok = executePlatformServiceControl("start", "t1", root_, env_, quiet);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Success);
}

TEST_F(HostControl, RestartIsStopThenStart) {
  fake_.states = {{"VL_svc", "Running"}};
  auto r = Run("restart", "svc");
  EXPECT_EQ(r.Action, "restart");
  EXPECT_EQ(r.Output,
            "\nStopping Tasks on local...\n  Stopping svc (service)...\n"
            "\nStarting Tasks on local...\n  svc is already running.\n");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"query VL_svc", "stop VL_svc", "query VL_svc"}));
}

TEST_F(HostControl, InstallCreatesTasksThatStartInTheServiceFolder) {
  ASSERT_TRUE(MkdirAll(root_ + "/services/a"));
  auto r = Run("install", "a,b,c");
  std::string abs = AbsPath(root_);
  EXPECT_EQ(r.Output, "\nInstalling Tasks...\n  Deployment root : " + root_ +
                          "\n  Installing scheduled task for a...\n    -> Installed task VL_a\n"
                          "  Directory not found for b: " +
                          root_ +
                          "/services/b\n"
                          "  Directory not found for c: " +
                          root_ +
                          "/services/c\n"
                          "\nDone. Installed 1, skipped (no folder) 2.\n");
  EXPECT_TRUE(r.Success);
  ASSERT_EQ(fake_.schtasks_calls.size(), 1u);
  EXPECT_EQ(fake_.schtasks_calls[0],
            (std::vector<std::string>{"/create", "/tn", "VL_a", "/tr",
                                      "cmd.exe /c \"cd /d \"" + abs +
                                          "\\services\\a\" && java -jar \"a.jar\" >> "
                                          "startup.log 2>&1\"",
                                      "/sc", "onstart", "/ru", "SYSTEM", "/rl", "HIGHEST", "/f"}));
}

TEST_F(HostControl, InstallWithLaunchFilesAndFailures) {
  for (const char* id : {"a", "d", "e", "f", "g"}) ASSERT_TRUE(MkdirAll(root_ + "/services/" + id));
  Put(root_ + "/config/launch_args.json",
      R"({"a": "", "d": "-Xmx1g -jar d.jar", "f": "-jar f.jar & calc", "e": 5})");
  Put(root_ + "/config/launch_commands.json", R"({"e": "run-e.cmd --fast"})");
  std::string abs = AbsPath(root_);
  auto g_command = taskCommand(abs, "g", "", "");
  ASSERT_TRUE(g_command);
  fake_.schtasks[Join(taskCreateArgs("g", *g_command), " ")] = {"ERROR: Access is denied.\n",
                                                                Error("exit status 1")};
  auto r = Run("install", "a,d,e,f,g");
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(
      Contains(r.Output,
               "  Installing scheduled task for f...\n    failed: launch arguments of f hold "
               "a character that cmd.exe would interpret (\"%&|<>^ or a line break)\n"))
      << r.Output;
  EXPECT_TRUE(Contains(r.Output,
                       "  Installing scheduled task for g...\n    failed: exit status 1 "
                       "(ERROR: Access is denied.)\n"))
      << r.Output;
  EXPECT_TRUE(r.Output.ends_with("\nDone. Installed 3, skipped (no folder) 0.\n"));
  std::vector<std::string> commands;
  for (const auto& call : fake_.schtasks_calls) commands.push_back(call[4]);
  std::string cd = "cmd.exe /c \"cd /d \"" + abs + "\\services\\";
  EXPECT_EQ(commands, (std::vector<std::string>{
                          cd + "a\" && java -jar \"a.jar\" >> startup.log 2>&1\"",
                          cd + "d\" && java -Xmx1g -jar d.jar >> startup.log 2>&1\"",
                          cd + "e\" && run-e.cmd --fast\"",
                          *g_command,
                      }));
}

TEST_F(HostControl, TaskCommandRefusesWhatCmdWouldInterpret) {
  for (std::string bad : {"\"", "%", "&", "|", "<", ">", "^", "\n", "\r"}) {
    auto root = taskCommand("C:\\panel" + bad, "a", "", "");
    ASSERT_FALSE(root) << bad;
    EXPECT_TRUE(root.error().message().starts_with("deployment root ")) << bad;
    auto args = taskCommand("C:\\panel", "a", "", "-jar a.jar" + bad);
    ASSERT_FALSE(args) << bad;
    EXPECT_EQ(args.error().message(),
              "launch arguments of a hold a character that cmd.exe would "
              "interpret (\"%&|<>^ or a line break)");
  }
  EXPECT_FALSE(taskCommand("C:\\panel", "a", "run.cmd\ndel x", ""));
  EXPECT_EQ(*taskCommand("C:\\panel", "a", "", ""),
            R"(cmd.exe /c "cd /d "C:\panel\services\a" && java -jar "a.jar" >> startup.log 2>&1")");
}

TEST_F(HostControl, UninstallDeletesTasksAndEndsTheJavaProgram) {
  Put(root_ + "/services/a/application.properties", "server.port = 8080\n");
  const int java = panel_ + 1;
  fake_.by_process = {{java, {"8080"}}};
  fake_.images = {{java, "java"}};
  fake_.schtasks["/delete /tn VL_a /f"] = {
      "SUCCESS: The scheduled task \"VL_a\" was successfully deleted.", {}};
  fake_.schtasks["/delete /tn VL_b /f"] = {"ERROR: The system cannot find the file specified.",
                                           Error("exit status 1")};
  auto r = Run("uninstall", "a,b");
  EXPECT_EQ(r.Output, Sprintf("\nUninstalling Tasks...\n"
                              "  Stopping task VL_a...\n  Uninstalling task VL_a...\n"
                              "    -> Removed task VL_a\n"
                              "    force-stopped process (PID %d) on port 8080 for a\n"
                              "  Stopping task VL_b...\n  Uninstalling task VL_b...\n"
                              "\nDone uninstalling tasks.\n",
                              java));
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"schtasks /end /tn VL_a", "schtasks /delete /tn VL_a /f",
                                      "kill " + std::to_string(java), "schtasks /end /tn VL_b",
                                      "schtasks /delete /tn VL_b /f"}));
}

TEST_F(HostControl, NothingConfigured) {
  auto r = Run("stop", "");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, noServicesReport("local"));
  EXPECT_TRUE(fake_.calls.empty());
}

// The remote scripts and what the panel reads from their output.
TEST(HostScripts, StatusScript) {
  std::string s = remoteStatusScript({"api", "jobs"}, "C:\\it's");
  for (std::string_view line :
       {"$ids = 'api,jobs' -split ','\n", "$root = 'C:\\it''s'\n",
        "  if ($line -match '^\\s*TCP\\s+\\S+:(\\d+)\\s+\\S+\\s+LISTENING') { "
        "$listening[$matches[1]] = $true }\n",
        "  if (-not $id) { continue }\n",
        "  $svc = Get-Service -Name (\"VL_\" + $id) -ErrorAction SilentlyContinue\n",
        "      $text = (Get-Content $prop | Where-Object { $_ -notmatch '^\\s*[#!]' }) -join "
        "\"`n\"\n",
        "      $m = [regex]::Match($text, 'server\\.port\\s*=\\s*(\\d+)')\n",
        "  Write-Output ($id + '=' + $state)\n"}) {
    EXPECT_TRUE(Contains(s, line)) << line;
  }
  actions::Env win;
  win.ID = "win";
  win.Host = "h1";
  auto read =
      readRemoteStatus("api=Running\r\nnoise\n=x\n  extra=Stopped  \n", {"api", "jobs"}, win);
  EXPECT_EQ(read.Statuses, (std::map<std::string, std::string>{
                               {"api", "Running"}, {"extra", "Stopped"}, {"jobs", "UNKNOWN"}}));
  EXPECT_EQ(read.Output,
            "\nChecking Services Status on win (h1)...\n"
            "  api                       : Running\n"
            "  jobs                      : UNKNOWN\n");
}

TEST(HostScripts, ControlScript) {
  std::string s = remoteControlScript({"api", "jobs"}, "restart");
  for (std::string_view line :
       {"$ids = 'api,jobs' -split ','\n", "$action = 'restart'\n", "  $name = 'VL_' + $id\n",
        "    $svc = Get-Service -Name $name -ErrorAction SilentlyContinue\n",
        "      if ($svc) { Stop-Service -Name $name -Force -ErrorAction SilentlyContinue }\n",
        "      else { schtasks /end /tn $name 2>&1 | Out-Null }\n",
        "    if ($action -eq 'restart') { Start-Sleep -Milliseconds 500 }\n",
        "      if ($svc) { Start-Service -Name $name -ErrorAction Stop }\n",
        "        if ($LASTEXITCODE -ne 0) { throw ('schtasks /run /tn ' + $name + ' failed with "
        "exit code ' + $LASTEXITCODE) }\n",
        "    Write-Output ($id + '=error: ' + $_.Exception.Message)\n"}) {
    EXPECT_TRUE(Contains(s, line)) << line;
  }
  actions::Env win;
  win.ID = "win";
  win.Host = "h1";
  auto read = readRemoteControl("api=stopped\r\napi=started\njobs=error: exit code 1\n", "restart",
                                {"api", "jobs"}, win);
  EXPECT_EQ(read.Output,
            "\nRestart on win (h1)...\n"
            "  api                       : stopped\n"
            "  api                       : started\n"
            "  jobs                      : error: exit code 1\n");
  EXPECT_FALSE(read.Success);
  EXPECT_EQ(read.Target, "api,jobs");
  EXPECT_TRUE(readRemoteControl("api=started", "start", {"api"}, win).Success);
}

TEST(HostScripts, LogsScript) {
  std::string with = remoteLogsScript("api", "D:\\svc", "E:\\logs", 300);
  for (std::string_view line :
       {"$id = 'api'\n", "$root = 'D:\\svc'\n", "$logs = 'E:\\logs'\n", "$max = 300\n",
        "if ($logs) { $patterns += (Join-Path $logs ($id + '*.log')) }\n",
        "$patterns += (Join-Path $root ('services\\' + $id + '\\logs\\*.log'))\n",
        "$patterns += (Join-Path $root ('services\\' + $id + '\\*.log'))\n",
        "$patterns += (Join-Path $root ('logs\\' + $id + '*.log'))\n",
        "Sort-Object LastWriteTime -Descending", "  Write-Output ('##LOGFILE##' + $found)\n",
        "  Get-Content -Path $found -Tail $max -ErrorAction SilentlyContinue\n",
        "  Write-Output '##NOTFOUND##'\n"}) {
    EXPECT_TRUE(Contains(with, line)) << line;
  }
  EXPECT_TRUE(Contains(remoteLogsScript("api", ".", "", 200), "$logs = ''\n"));
  // A value holding another placeholder's text is written as it stands, quoted.
  std::string odd = remoteLogsScript("api", "'; Remove-Item x; '", "@ROOT@", 200);
  EXPECT_TRUE(Contains(odd, "$logs = '@ROOT@'\n")) << odd;
  EXPECT_TRUE(Contains(odd, "$root = '''; Remove-Item x; '''\n")) << odd;

  actions::Env win;
  win.ID = "win";
  win.Host = "h1";
  auto found =
      readRemoteLogs("##LOGFILE##D:\\svc\\services\\api\\api.log\r\nfirst\r\n\r\nlast", "api", win);
  EXPECT_EQ(found.LogFile, "D:\\svc\\services\\api\\api.log");
  EXPECT_EQ(found.Output, "Streaming D:\\svc\\services\\api\\api.log on h1 ...\nfirst\n\nlast\n");
  auto missed = readRemoteLogs(
      "##NOTFOUND##\r\n##CHECKED##D:\\svc\\services\\api\\logs\\*.log\r\n"
      "##CHECKED##D:\\svc\\services\\api\\*.log\r\n##CHECKED##D:\\svc\\logs\\api*.log",
      "api", win);
  EXPECT_EQ(missed.LogFile, "");
  EXPECT_EQ(missed.Output,
            "No log file found for 'api' on h1. Looked in:\n"
            "  - D:\\svc\\services\\api\\logs\\*.log\n"
            "  - D:\\svc\\services\\api\\*.log\n"
            "  - D:\\svc\\logs\\api*.log\n");
  EXPECT_EQ(json::Write(json::ToValue(missed)).find("logFile"), std::string::npos);
}

// The route with a machine layer that can control: the work runs and the report comes back.
TEST_F(HostServicesPanel, ControlThroughTheRouteWithAControllingLayer) {
  auto fake = std::make_shared<FakeServiceManager>();
  fake->states = {{"VL_web", "Running"}};
  deps_->manager = fake;
  Put(Panel("config/services.json"), R"({"default": ["web"]})");
  auto r = Control({{"action", "Stop"}}, "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"action":"stop","target":"","output":"\nStopping Tasks on local...\n  Stopping web (service)...\n","success":true})"
      "\n");
  EXPECT_FALSE(r.header.Has("Cache-Control"));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"query VL_web", "stop VL_web"}));
  // No audit entry for control itself.
  EXPECT_TRUE(audit_.Take().empty());
}

}  // namespace
}  // namespace vl::modules::services::testing
