#include "actions/processes.h"

#include <gtest/gtest.h>

namespace vl::actions {
namespace {

Env E(std::string type, std::string ns = "", bool sudo = false, std::string shell = "") {
  Env e;
  e.ID = "e1";
  e.Type = std::move(type);
  e.Namespace = std::move(ns);
  e.Sudo = sudo;
  e.Shell = std::move(shell);
  return e;
}

struct Case {
  std::string name;
  Result<std::string> got;
  std::string want;  // the command, or the error text
  bool ok;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    if (c.ok) {
      ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().message();
      EXPECT_EQ(*c.got, c.want) << c.name;
    } else {
      ASSERT_FALSE(c.got.has_value()) << c.name << ": " << *c.got;
      EXPECT_EQ(c.got.error().message(), c.want) << c.name;
    }
  }
}

TEST(BuildProcessListCommand, Texts) {
  Env cfg = E("k8s", "a");
  cfg.Kubeconfig = "/k/config";
  cfg.Context = "prod";
  Check({
      {"linux", BuildProcessListCommand(E("linux")),
       "free -m ; echo VL_PROCS ; ps -eo pid,ppid,user,pcpu,pmem,rss,etimes,args --sort=-rss | "
       "head -n 400",
       true},
      {"sudo", BuildProcessListCommand(E("", "", true)),
       "sudo free -m ; echo VL_PROCS ; sudo ps -eo pid,ppid,user,pcpu,pmem,rss,etimes,args "
       "--sort=-rss | head -n 400",
       true},
      {"docker", BuildProcessListCommand(E("docker")),
       "free -m ; echo VL_PROCS ; ps -eo pid,ppid,user,pcpu,pmem,rss,etimes,args --sort=-rss | "
       "head -n 400",
       true},
      {"this machine", BuildProcessListCommand(E("docker", "", false, "powershell")),
       "environment \"e1\" is this Windows machine: its process table is read from the OS, not "
       "by a command",
       false},
      {"remote windows", BuildProcessListCommand(E("windows")),
       "environment \"e1\" is a remote windows host: its process table is read with "
       "BuildWindowsProcessListCommand over WinRM, not with ps",
       false},
      {"k8s two namespaces", BuildProcessListCommand(E("k8s", "a,b")),
       "kubectl top node --no-headers ; echo VL_PROCS ; kubectl top pod --no-headers "
       "--all-namespaces",
       true},
      {"k8s one namespace", BuildProcessListCommand(E("k8s", "a")),
       "kubectl top node --no-headers ; echo VL_PROCS ; kubectl -n a top pod --no-headers", true},
      {"k8s no namespace", BuildProcessListCommand(E("k8s")),
       "kubectl top node --no-headers ; echo VL_PROCS ; kubectl top pod --no-headers", true},
      {"k8s kubeconfig", BuildProcessListCommand(cfg),
       "kubectl --kubeconfig='/k/config' --context=prod top node --no-headers ; echo VL_PROCS ; "
       "kubectl --kubeconfig='/k/config' --context=prod -n a top pod --no-headers",
       true},
  });
}

TEST(BuildServiceProcessCommand, Texts) {
  Check({
      {"docker", BuildServiceProcessCommand(" web ", E("docker", "", true)),
       "sudo docker top web -eo pid,ppid,user,pcpu,pmem,rss,etimes,args", true},
      {"docker bad name", BuildServiceProcessCommand("my app", E("docker")),
       "invalid service name \"my app\"", false},
      {"blank", BuildServiceProcessCommand("  ", E("docker")), "no service named", false},
      {"k8s", BuildServiceProcessCommand("web", E("k8s", "shop")),
       "kubectl -n shop top pod --no-headers", true},
      {"linux host", BuildServiceProcessCommand("nginx", E("linux")),
       "free -m ; echo VL_PROCS ; ps -eo pid,ppid,user,pcpu,pmem,rss,etimes,args --sort=-rss | "
       "head -n 400",
       true},
  });
  EXPECT_FALSE(BuildServiceProcessCommand("Bad;Name", E("k8s", "shop")).has_value());
}

TEST(BuildProcessKillCommand, TextsAndRefusals) {
  std::vector<int> many;
  for (int i = 0; i < 26; ++i) many.push_back(1000 + i);
  std::vector<int> thirty(30, 5);
  std::vector<int> with_low = many;
  with_low[3] = 0;
  Check({
      {"term", BuildProcessKillCommand({4242, 4343}, false, E("linux")), "kill -TERM 4242 4343",
       true},
      {"kill sudo", BuildProcessKillCommand({4242}, true, E("docker", "", true)),
       "sudo kill -KILL 4242", true},
      {"this machine",
       BuildProcessKillCommand({4242, 4343}, false, E("windows", "", false, "powershell")),
       "Stop-Process -Force -Id 4242,4343", true},
      {"k8s first", BuildProcessKillCommand(thirty, false, E("k8s")),
       "environment \"e1\" is a kubernetes cluster: its workloads run in pods, not in a process "
       "table this panel can signal -- delete the pod instead",
       false},
      {"none", BuildProcessKillCommand({}, false, E("linux")), "no process named", false},
      // The count is refused before any id is looked at.
      {"26 ids", BuildProcessKillCommand(with_low, false, E("linux")),
       "refusing to signal 26 processes at once (limit 25)", false},
      {"id 1", BuildProcessKillCommand({4242, 1}, false, E("linux")),
       "refusing to signal PID 1: only a real process id (2 or above) can be signalled, never a "
       "process group or init",
       false},
      {"negative", BuildProcessKillCommand({-5}, true, E("linux")),
       "refusing to signal PID -5: only a real process id (2 or above) can be signalled, never a "
       "process group or init",
       false},
      {"remote windows", BuildProcessKillCommand({4242}, false, E("windows")),
       "signalling a process on environment \"e1\" is supported on linux/docker hosts and on this "
       "machine, but not on a remote windows host",
       false},
  });
  std::vector<int> twenty_five(25, 7);
  EXPECT_TRUE(BuildProcessKillCommand(twenty_five, false, E("linux")).has_value());
}

TEST(BuildPodDeleteCommand, TextsAndRefusals) {
  Check({
      {"blank namespace takes the first", BuildPodDeleteCommand(" ", "web-0", E("k8s", "shop,ops")),
       "kubectl -n shop delete pod web-0", true},
      {"given namespace", BuildPodDeleteCommand("ops", " web-0 ", E("k8s", "shop,ops")),
       "kubectl -n ops delete pod web-0", true},
      {"no namespaces", BuildPodDeleteCommand("", "web-0", E("k8s")), "kubectl delete pod web-0",
       true},
      {"upper case", BuildPodDeleteCommand("", "Web-0", E("k8s", "shop")),
       "invalid pod name \"Web-0\"", false},
      {"dot", BuildPodDeleteCommand("", "web.0", E("k8s", "shop")), "invalid pod name \"web.0\"",
       false},
      {"too long", BuildPodDeleteCommand("", std::string(254, 'a'), E("k8s")),
       "invalid pod name \"" + std::string(254, 'a') + "\"", false},
      {"empty", BuildPodDeleteCommand("", "  ", E("k8s")), "no pod named", false},
      {"not k8s", BuildPodDeleteCommand("", "web-0", E("docker")),
       "environment \"e1\" is not a kubernetes environment", false},
  });
  EXPECT_TRUE(BuildPodDeleteCommand("", std::string(253, 'a'), E("k8s")).has_value());
}

TEST(SignalFor, Words) {
  EXPECT_EQ(SignalFor(E("linux"), false), "TERM");
  EXPECT_EQ(SignalFor(E("docker"), true), "KILL");
  EXPECT_EQ(SignalFor(E("windows", "", false, "powershell"), false), "Stop-Process");
}

TEST(BuildWindowsProcessListCommand, ScriptShapeAndParserAgree) {
  std::string script = BuildWindowsProcessListCommand();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = script.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(script.substr(start, nl - start));
  }
  lines.push_back(script.substr(start));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[2],
            "'VL_WINMEM ' + [string]$os.TotalVisibleMemorySize + ' ' + "
            "[string]$os.FreePhysicalMemory");
  EXPECT_EQ(lines[3], "'VL_PROCS'");
  EXPECT_NE(lines[5].find("Select-Object -First 400 |"), std::string::npos);
  EXPECT_EQ(lines[12], "}");
  EXPECT_NE(lines[11].find("-join \"`t\""), std::string::npos);
}

}  // namespace
}  // namespace vl::actions
