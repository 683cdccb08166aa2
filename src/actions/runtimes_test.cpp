/*
 * Covers the runtime mapping, the exact text of both probe scripts and the reading of probe
 * output. The parser is first fed a recorded output and hand-written ones, which reach its
 * branches without a shell. The last test joins the two halves by running the POSIX script under a
 * real shell and parsing what it prints, so a marker changed on one side alone fails there.
 */
#include "actions/runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "actions/test_shell.h"
#include "base/json/json.h"

namespace vl::actions {
namespace {

using ::testing::HasSubstr;

TEST(WithRuntimeTest, Mapping) {
  Env e;
  e.ID = "x";
  e.Type = "linux";
  e.Host = "h";
  auto r = WithRuntime(" docker ", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "docker");
  EXPECT_EQ(r->Host, "h");
  r = WithRuntime("k8s", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "k8s");
  // Empty and blank requests both keep the type the environment already has.
  r = WithRuntime("", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, e);
  r = WithRuntime("  ", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "linux");
  auto bad = WithRuntime("Docker", e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown runtime \"Docker\" (expected \"docker\" or \"k8s\")");
  // Trimming serves the comparison only: the message shows the spaces as they were given.
  EXPECT_EQ(WithRuntime(" podman ", e).error().message(),
            "unknown runtime \" podman \" (expected \"docker\" or \"k8s\")");
}

// Pins the whole script, so any change to its text has to be made here too. Sudo goes before
// docker but not before kubectl, and the namespace appears nowhere.
TEST(RuntimeProbeCommandTest, Posix) {
  Env e;
  e.Sudo = true;
  e.Kubeconfig = "/k/c";
  e.Context = "prod";
  e.Namespace = "ignored";
  auto cmd = BuildRuntimeProbeCommand(e);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "echo 'VL_RT_BEGIN docker'\n"
            "if command -v docker >/dev/null 2>&1; then\n"
            "  out=$(sudo docker version --format '{{.Server.Version}}' 2>&1); rc=$?\n"
            "  printf '%s\\n' \"$out\" | head -n 6\n"
            "  echo \"VL_RT_RC=$rc\"\n"
            "else echo 'VL_RT_ABSENT'; fi\n"
            "echo 'VL_RT_BEGIN kubectl'\n"
            "if command -v kubectl >/dev/null 2>&1; then\n"
            "  echo \"VL_RT_CONTEXT=$(kubectl --kubeconfig='/k/c' --context=prod config "
            "current-context 2>/dev/null)\"\n"
            "  out=$(kubectl --kubeconfig='/k/c' --context=prod get --raw /version "
            "--request-timeout=8s 2>&1); rc=$?\n"
            "  printf '%s\\n' \"$out\" | head -n 30\n"
            "  echo \"VL_RT_RC=$rc\"\n"
            "else echo 'VL_RT_ABSENT'; fi");
  // The prefix builder's error comes through with its message intact, and no script is returned.
  e.Context = "-bad";
  EXPECT_EQ(BuildRuntimeProbeCommand(e).error().message(), "invalid kubeconfig context \"-bad\"");
}

// With no kubeconfig or context set, the prefix is the bare word kubectl.
TEST(RuntimeProbeCommandTest, PowerShell) {
  Env e;
  e.Shell = "powershell";
  e.Sudo = true;  // never used by the PowerShell form
  auto cmd = BuildRuntimeProbeCommand(e);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "$ErrorActionPreference = 'Continue'\n"
            "function vlLines($o, $n) { ($o | ForEach-Object { \"$_\" } | Where-Object { $_ -ne '' "
            "} | Select-Object -First $n) -join \"`n\" }\n"
            "'VL_RT_BEGIN docker'\n"
            "if (Get-Command docker -ErrorAction SilentlyContinue) {\n"
            "  $o = docker version --format '{{.Server.Version}}' 2>&1; $rc = $LASTEXITCODE\n"
            "  vlLines $o 6\n"
            "  'VL_RT_RC=' + $rc\n"
            "} else { 'VL_RT_ABSENT' }\n"
            "'VL_RT_BEGIN kubectl'\n"
            "if (Get-Command kubectl -ErrorAction SilentlyContinue) {\n"
            "  $c = kubectl config current-context 2>$null\n"
            "  'VL_RT_CONTEXT=' + (vlLines $c 1)\n"
            "  $o = kubectl get --raw /version --request-timeout=8s 2>&1; $rc = $LASTEXITCODE\n"
            "  vlLines $o 30\n"
            "  'VL_RT_RC=' + $rc\n"
            "} else { 'VL_RT_ABSENT' }");
  EXPECT_EQ(cmd->find("sudo"), std::string::npos);
  // Join puts newlines between the lines only, so the script ends without one.
  EXPECT_NE(cmd->back(), '\n');
}

TEST(ParseRuntimeProbeTest, Fixture) {
  auto p = ParseRuntimeProbe(testing::Fixture("runtime_probe_both.txt"), "");
  EXPECT_TRUE(p.Docker.Installed);
  EXPECT_TRUE(p.Docker.Configured);
  EXPECT_TRUE(p.Docker.Ready);
  EXPECT_EQ(p.Docker.Version, "24.0.7");
  EXPECT_TRUE(p.Kubernetes.Installed);
  EXPECT_TRUE(p.Kubernetes.Configured);
  EXPECT_TRUE(p.Kubernetes.Ready);
  EXPECT_EQ(p.Kubernetes.Version, "v1.29.3");
  EXPECT_EQ(p.Kubernetes.Context, "prod-admin");
  // Both error fields and Docker's context are empty, so kOmitEmpty leaves them out of the JSON.
  EXPECT_EQ(json::Marshal(p),
            R"({"docker":{"installed":true,"configured":true,"ready":true,"version":"24.0.7"},)"
            R"("kubernetes":{"installed":true,"configured":true,"ready":true,)"
            R"("version":"v1.29.3","context":"prod-admin"}})");
}

TEST(ParseRuntimeProbeTest, Cases) {
  // The kubectl section uses CRLF line ends, so its markers are recognised only because the parser
  // strips the carriage return.
  auto absent = ParseRuntimeProbe(
      "VL_RT_BEGIN docker\nVL_RT_ABSENT\nVL_RT_BEGIN kubectl\r\n"
      "VL_RT_ABSENT\r\n",
      "ctx");
  EXPECT_EQ(absent.Docker, RuntimeState{});
  EXPECT_EQ(absent.Kubernetes, RuntimeState{});  // the configured context needs kubectl

  // The exit code is 1 and the text is no refusal, so the printed message becomes the error while
  // the tool still counts as installed and configured.
  auto daemon = ParseRuntimeProbe(
      "VL_RT_BEGIN docker\nCannot connect to the Docker daemon at unix:///var/run/docker.sock. "
      "Is the docker daemon running?\nVL_RT_RC=1\n",
      "");
  EXPECT_TRUE(daemon.Docker.Installed);
  EXPECT_TRUE(daemon.Docker.Configured);
  EXPECT_FALSE(daemon.Docker.Ready);
  EXPECT_THAT(daemon.Docker.Error, HasSubstr("Cannot connect to the Docker daemon"));

  // 41 bytes is one over the version limit. Readiness rests on the exit code alone, so it stays
  // true while the version is empty.
  auto longline =
      ParseRuntimeProbe("VL_RT_BEGIN docker\n" + std::string(41, 'v') + "\nVL_RT_RC=0\n", "");
  EXPECT_TRUE(longline.Docker.Ready);
  EXPECT_EQ(longline.Docker.Version, "");

  // An empty context and a failed check leave kubectl installed but not configured.
  auto silent = ParseRuntimeProbe("VL_RT_BEGIN kubectl\nVL_RT_CONTEXT=\nVL_RT_RC=1\n", "");
  EXPECT_TRUE(silent.Kubernetes.Installed);
  EXPECT_FALSE(silent.Kubernetes.Configured);
  EXPECT_FALSE(silent.Kubernetes.Ready);
  EXPECT_EQ(silent.Kubernetes.Error, "it did not answer and printed nothing");

  // The exit code is 1, yet the word "forbidden" makes the section ready. The context is empty, so
  // Configured can come only from Ready.
  auto forbidden = ParseRuntimeProbe(
      "VL_RT_BEGIN kubectl\nVL_RT_CONTEXT=\nError from server (Forbidden): forbidden: User "
      "\"system:anonymous\" cannot get path \"/version\"\nVL_RT_RC=1\n",
      "");
  EXPECT_TRUE(forbidden.Kubernetes.Ready);
  EXPECT_TRUE(forbidden.Kubernetes.Configured);
  EXPECT_EQ(forbidden.Kubernetes.Error, "");

  // The output ends before kubectl's RC line. Docker's exit code 0 must not carry over, or kubectl
  // would be reported as ready.
  auto cut = ParseRuntimeProbe(
      "VL_RT_BEGIN docker\n24.0.7\nVL_RT_RC=0\nVL_RT_BEGIN kubectl\n"
      "VL_RT_CONTEXT=dev\n",
      "");
  EXPECT_TRUE(cut.Docker.Ready);
  EXPECT_EQ(cut.Kubernetes.Error, "it did not finish answering");
  EXPECT_TRUE(cut.Kubernetes.Configured);  // a context is known
  EXPECT_EQ(cut.Kubernetes.Context, "dev");

  // The setting is trimmed and replaces the printed context, even though the check failed.
  auto override_ctx =
      ParseRuntimeProbe("VL_RT_BEGIN kubectl\nVL_RT_CONTEXT=printed\nVL_RT_RC=1\n", " mine ");
  EXPECT_EQ(override_ctx.Kubernetes.Context, "mine");

  // Lines before the first marker and under an unknown section name are skipped. "VL_RT_RC=zero"
  // sets no exit code and is not gathered as output either, so "20.10" is the first line that
  // probeVersion sees.
  auto noise = ParseRuntimeProbe(
      "motd line\nVL_RT_RC=0\nVL_RT_BEGIN podman\nVL_RT_RC=0\n"
      "VL_RT_BEGIN docker\nVL_RT_RC=zero\n20.10\nVL_RT_RC=0\n",
      "");
  EXPECT_TRUE(noise.Docker.Ready);
  EXPECT_EQ(noise.Docker.Version, "20.10");
  EXPECT_FALSE(noise.Kubernetes.Installed);

  // Of 500 bytes the first 400 are kept, and the ellipsis marks the cut.
  auto huge =
      ParseRuntimeProbe("VL_RT_BEGIN docker\n" + std::string(500, 'e') + "\nVL_RT_RC=2\n", "");
  EXPECT_EQ(huge.Docker.Error, std::string(400, 'e') + "\u2026");
  EXPECT_EQ(ParseRuntimeProbe("", ""), RuntimeProbe{});
}

TEST(ProbeVersionTest, Forms) {
  // The space before the colon checks that the pattern allows for JSON spacing.
  EXPECT_EQ(probeVersion(true, R"({"major":"1","gitVersion" : "v1.28.2-eks-1"})"), "v1.28.2-eks-1");
  EXPECT_EQ(probeVersion(true, "nothing"), "");
  EXPECT_EQ(probeVersion(false, "  24.0.7  \nmore"), "24.0.7");
  // Exactly 40 bytes still passes, so the limit is inclusive.
  EXPECT_EQ(probeVersion(false, std::string(40, 'x')), std::string(40, 'x'));
}

TEST(RuntimeProbeShellTest, RunsOnARealShell) {
  testing::FakeShell sh;
  // Keeps a docker or kubectl on the test machine from being found, which the steps after
  // RemoveProgram depend on.
  sh.Isolate();
  sh.AddProgram("docker", "printf '%s\\n' 24.0.7\n");
  // The spaces around $* let each pattern match a whole argument, even the first or last one.
  sh.AddProgram("kubectl",
                "case \" $* \" in\n"
                "  *' current-context '*) echo prod ;;\n"
                "  *' /version '*) printf '%s\\n' '{' '  \"gitVersion\": \"v1.30.1\",' '}' ;;\n"
                "esac\n");
  Env e;
  // The space in the path checks the quoting: unquoted, the shell would split it into two
  // arguments.
  e.Kubeconfig = "/home/me/kube config";
  auto cmd = BuildRuntimeProbeCommand(e);
  ASSERT_TRUE(cmd);
  auto run = sh.Run(*cmd);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto probe = ParseRuntimeProbe(run.out, "");
  EXPECT_TRUE(probe.Docker.Ready);
  EXPECT_EQ(probe.Docker.Version, "24.0.7");
  EXPECT_TRUE(probe.Kubernetes.Ready);
  EXPECT_EQ(probe.Kubernetes.Version, "v1.30.1");
  EXPECT_EQ(probe.Kubernetes.Context, "prod");
  // The script makes three calls in order: docker version, kubectl config current-context, kubectl
  // get. Index 1 is therefore the first kubectl call, and its path arrives as one argument with
  // the quotes gone.
  ASSERT_GE(run.calls.size(), 3u);
  EXPECT_EQ(run.calls[1].args[0], "--kubeconfig=/home/me/kube config");

  // Neither tool on the host.
  sh.RemoveProgram("docker");
  sh.RemoveProgram("kubectl");
  run = sh.Run(*cmd);
  probe = ParseRuntimeProbe(run.out, "");
  // Each section prints only its BEGIN and ABSENT lines, which parse to default states.
  EXPECT_EQ(probe, RuntimeProbe{});

  // Docker whose daemon does not answer.
  sh.AddProgram("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1\n");
  run = sh.Run(*cmd);
  probe = ParseRuntimeProbe(run.out, "");
  EXPECT_TRUE(probe.Docker.Installed);
  EXPECT_FALSE(probe.Docker.Ready);
  // The fake writes this to stderr, so it reaches the parser only through the script's 2>&1.
  EXPECT_EQ(probe.Docker.Error, "Cannot connect to the Docker daemon");
}

}  // namespace
}  // namespace vl::actions
