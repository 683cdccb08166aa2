#include "api/core/exec/exec.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/exec/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "ssh/hostgate.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

std::shared_ptr<cfgstore::Store> Desktop() {
  return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                          &cfgstore::DesktopStore());
}

actions::Env Local() {
  actions::Env e;
  e.ID = "local";
  e.Type = "docker";
  e.Host = "localhost";
  return e;
}

// A loopback port where nothing listens: bound, read and closed again.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Gone(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  char state = paren + 2 < stat->size() ? (*stat)[paren + 2] : 0;
  return state == 'Z' || state == 'X';
}

TEST(LocalRun, OutputAndFailures) {
  auto ok = RunEnvCommand(Desktop(), "echo out; echo err >&2", Local());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");

  auto boom = RunLocalShell("printf '  boom\\n'; exit 1", 10s);
  ASSERT_FALSE(boom.ok());
  EXPECT_EQ(boom.error->message(), "exit status 1: boom");
  EXPECT_EQ(boom.output, "  boom\n");

  auto silent = RunLocalShell("exit 3", 10s);
  EXPECT_EQ(silent.error->message(), "exit status 3");
  EXPECT_EQ(silent.output, "");
}

TEST(LocalRun, OutputIsCappedAtEightMiB) {
  auto r = RunLocalShell("head -c 10485760 /dev/zero | tr '\\0' x", 60s);
  ASSERT_TRUE(r.ok()) << r.error->message();
  ASSERT_GT(r.output.size(), 8388608u);
  EXPECT_EQ(r.output.substr(0, 8388608), std::string(8388608, 'x'));
  EXPECT_EQ(r.output.substr(8388608),
            "\n... output truncated: 2097152 more bytes were produced and discarded at the "
            "8388608-byte limit ...\n");
}

TEST(LocalRun, TimeOutKillsTheWholeTree) {
  TempDir tmp;
  std::string pidfile = tmp.File("child.pid");
  auto start = std::chrono::steady_clock::now();
  // The shell forks a child that would outlive it, then both hang.
  auto r = RunLocalShell("sleep 300 & echo $! > " + pidfile + "; echo started; wait", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "timed out after 1s");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 30s);
  auto pid_text = ReadFile(pidfile);
  ASSERT_TRUE(pid_text);
  pid_t child = std::stoi(std::string(TrimSpace(*pid_text)));
  for (int i = 0; i < 100 && !Gone(child); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(child)) << "the forked child survived the time-out";
}

TEST(Runners, KubectlLinesGoThroughTheGuard) {
  for (const char* line : {"kubectl get ns", "kubectl.exe get ns", "(kubectl get ns)",
                           "cd x; kubectl get ns", "echo kubectl", "a|kubectl", "x &kubectl"}) {
    EXPECT_TRUE(namesKubectl(line)) << line;
  }
  for (const char* line : {"mykubectl get ns", "kubectl-foo", "echo kubectlx", "kubectl.exex"}) {
    EXPECT_FALSE(namesKubectl(line)) << line;
  }
}

TEST(Runners, ChoiceByEnvironment) {
  // The SSH attempt below records host keys: in a folder of this test's own.
  TempDir tmp;
  testutil::ScopedEnv known_hosts("VL_KNOWN_HOSTS", tmp.File("known_hosts"));
  // The local machine runs in the local shell.
  auto local = RunEnvCommand(Desktop(), "echo here", Local());
  EXPECT_EQ(local.output, "here\n");

  // "linux" on localhost is this machine; no type means a POSIX host over SSH. A closed port
  // shows the SSH road: the connection is refused instead of the command running here.
  int port = ClosedPort();
  ASSERT_GT(port, 0);
  actions::Env over_ssh;
  over_ssh.ID = "ssh";
  over_ssh.Host = "127.0.0.1";
  over_ssh.Port = port;
  over_ssh.Password = "x";
  auto r = RunEnvCommandTimeout(Desktop(), "echo here", 10s, over_ssh);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.output, "here\n");
  actions::Env linux_local = over_ssh;
  linux_local.Type = "linux";
  EXPECT_EQ(RunEnvCommandTimeout(Desktop(), "echo here", 10s, linux_local).output, "here\n");

  // A remote Windows host goes to the WinRM runner, which this platform cannot offer.
  actions::Env win;
  win.ID = "winbox";
  win.Type = "windows";
  win.Host = "winbox.corp";
  auto refused = RunEnvCommand(Desktop(), "Get-Date", win);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error->message().starts_with(
      "environment \"winbox\" is a Windows host, reached through PowerShell remoting (WinRM)"))
      << refused.error->message();
  EXPECT_EQ(refused.output, "");
}

// A record marked for a caller held off this machine runs nothing here, whatever carries it.
TEST(Runners, AMarkedRecordRunsNothingOnThisMachine) {
  TempDir tmp;
  testutil::ScopedEnv known_hosts("VL_KNOWN_HOSTS", tmp.File("known_hosts"));
  int port = ClosedPort();
  ASSERT_GT(port, 0);
  auto env = [&](std::string type, std::string host, bool marked) {
    actions::Env e;
    e.ID = "prod";
    e.Type = std::move(type);
    e.Host = std::move(host);
    e.Port = port;
    e.Password = "x";
    e.RefuseThisMachine = marked;
    return e;
  };
  const std::string winrm = Sprintf(kWinRMUnavailable, "prod");
  // A record as it is read, which no door has cleared, is held off this machine.
  auto as_read = [&](std::string type) {
    actions::Env e;
    e.ID = "prod";
    e.Type = std::move(type);
    e.Host = "127.0.0.1";
    e.Port = port;
    e.Password = "x";
    return e;
  };
  struct Case {
    actions::Env env;
    std::string error;
  };
  const Case cases[] = {
      {as_read(""),
       Sprintf("failed to connect to 127.0.0.1: dial tcp 127.0.0.1:%d: refused: 127.0.0.1 is an "
               "address of this machine, which the caller may not reach",
               port)},
      {as_read("windows"),
       "environment \"prod\": its host 127.0.0.1 is this machine, which the caller may not reach"},
      {env("", "127.0.0.1", true),
       Sprintf("failed to connect to 127.0.0.1: dial tcp 127.0.0.1:%d: refused: 127.0.0.1 is an "
               "address of this machine, which the caller may not reach",
               port)},
      {env("windows", "127.0.0.1", true),
       "environment \"prod\": its host 127.0.0.1 is this machine, which the caller may not reach"},
      {env("windows", "localhost", true),
       "environment \"prod\": its host localhost is this machine, which the caller may not reach"},
      {env("windows", "winbox.invalid", true), winrm},
      {env("windows", "127.0.0.1", false), winrm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.Type + "@" + c.env.Host);
    auto r = RunEnvCommandTimeout(Desktop(), "echo here", 10s, c.env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(r.output, "");
  }
}

TEST(Runners, FailureStatus) {
  EXPECT_EQ(RunFailureStatus(Error("remote command failed: exit status 1 ()"), 502), 502);
  EXPECT_EQ(RunFailureStatus(std::nullopt, 500), 500);
  ssh::HostDownError down;
  down.Addr = "10.0.0.9:22";
  down.Reason = "dial tcp 10.0.0.9:22: i/o timeout";
  EXPECT_EQ(RunFailureStatus(down.ToError(Now()).Wrap("running on prod"), 500), 503);
}

TEST(WinRM, WrapperScript) {
  actions::Env e;
  e.ID = "o'brien";
  e.Host = "win.corp";
  e.Username = "svc";
  e.UseCredentials = true;
  std::string script = WinrmWrap("Get-Service 'x'", e);
  EXPECT_EQ(script,
            "$ErrorActionPreference = 'Stop'\n"
            ". .\\scripts\\winrm_credential.ps1\n"
            "$cred = Resolve-WinRMCredential -EnvironmentId 'o''brien' -Username 'svc' "
            "-UseCredentials $true\n"
            "if ($true -and -not $cred) { throw ('WinRM credential not found for environment ' + "
            "'o''brien' + '. Open it in Settings and save the credential first.') }\n"
            "$block = [ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString("
            "[Convert]::FromBase64String('R2V0LVNlcnZpY2UgJ3gn')))\n"
            "if ($cred) {\n"
            "    Invoke-Command -ComputerName 'win.corp' -Credential $cred -ScriptBlock $block\n"
            "} else {\n"
            "    Invoke-Command -ComputerName 'win.corp' -ScriptBlock $block\n"
            "}");
  e.TargetUser = "admin";
  e.UseCredentials = false;
  std::string other = WinrmWrap("x", e);
  EXPECT_NE(other.find("-Username 'admin' -UseCredentials $false"), std::string::npos);
  EXPECT_NE(other.find("if ($false -and"), std::string::npos);

  auto cmd = WinRMCommand("Get-Date", e);
  EXPECT_EQ(cmd.spec.argv[0], "powershell");
  EXPECT_EQ(cmd.spec.argv.back(),
            platform::EncodePowerShell(platform::PowerShellScript(WinrmWrap("Get-Date", e))));
  EXPECT_TRUE(WinRMReachable(e));
}

}  // namespace
}  // namespace vl::api::core
