/*
 * Checks command building and status row compaction against exact strings. Tables of cases cover
 * the lines and the refusals, a fake shell shows how a real shell splits a few of those lines into
 * arguments, and the remaining tests feed rows and label texts to the parsers. DockerEnv and Names
 * supply the inputs, so a case spells out only what differs.
 */
#include "actions/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/kubectl.h"
#include "actions/test_shell.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;

// The ID "box" appears word for word in the expected refusal texts, so changing it here breaks
// those.
Env DockerEnv(bool sudo = false) {
  Env e;
  e.ID = "box";
  e.Type = "docker";
  e.Sudo = sudo;
  return e;
}

// Sets only the services; other options keep their defaults, which the expected lines rely on.
CommandOptions Names(std::vector<std::string> names) {
  CommandOptions o;
  o.Services = std::move(names);
  return o;
}

// `want` is compared with the whole command, so a changed blank or flag fails the case.
struct BuildCase {
  std::string action;
  bool sudo;
  CommandOptions opts;
  std::string want;
};

TEST(BuildDockerCommandTest, ExactLines) {
  CommandOptions whole = Names({"web"});
  whole.WholeLog = true;
  // Leaves Lines at its default, which has to come out as 200 in the expected line.
  CommandOptions lines0 = Names({"web"});
  CommandOptions lines_neg = Names({"web"});
  lines_neg.Lines = -3;
  CommandOptions lines_big = Names({"web"});
  // One past the largest accepted count. It falls back to 200 and is not cut down to 100000, while
  // `lines_max` below is kept as given.
  lines_big.Lines = 100001;
  CommandOptions lines_max = Names({"web"});
  lines_max.Lines = 100000;
  CommandOptions metrics;
  metrics.Uptime = metrics.Load = metrics.Net = true;
  // Beyond the plain lines, the table fixes how names are treated: " web " is trimmed, an empty
  // name between two others is dropped, and "ignored;" does no harm to `service.status`, which
  // reads no names. The metrics case with sudo shows the prefix on each tool but not on grep, echo
  // or sleep.
  const std::vector<BuildCase> cases = {
      {"service.status", false, Names({"ignored;"}),
       "docker ps -a --format '{{.Names}}@@{{.State}}@@{{.Ports}}@@{{.Labels}}'"},
      {"service.status",
       true,
       {},
       "sudo docker ps -a --format '{{.Names}}@@{{.State}}@@{{.Ports}}@@{{.Labels}}'"},
      {"service.stats",
       false,
       {},
       "docker stats --no-stream --format '{{.Name}}@@{{.MemUsage}}@@{{.MemPerc}}@@{{.CPUPerc}}'"},
      {"service.restart", false, Names({"web", "api"}), "docker restart web api"},
      {"service.restart", true, Names({"web", "api"}), "sudo docker restart web api"},
      {"service.start", false, Names({" web "}), "docker start web"},
      {"service.stop", false, Names({"web", "", "db"}), "docker stop web db"},
      {"service.remove", false, Names({"web"}), "docker rm -f web"},
      {"service.inspect", true, Names({"web"}), "sudo docker inspect web"},
      {"service.logs", false, lines0, "docker logs --tail 200 web"},
      {"service.logs", false, lines_neg, "docker logs --tail 200 web"},
      {"service.logs", false, lines_big, "docker logs --tail 200 web"},
      {"service.logs", false, lines_max, "docker logs --tail 100000 web"},
      {"service.logs", false, Names({"web", "api"}), "docker logs --tail 200 web api"},
      {"service.logs", true, whole, "sudo docker logs web 2>&1"},
      {"system.metrics",
       false,
       {},
       "date +'%Y-%m-%d %H:%M:%S %Z' ; top -bn1 | grep 'Cpu(s)' ; free -m ; df -h /"},
      {"system.metrics", true, metrics,
       "sudo date +'%Y-%m-%d %H:%M:%S %Z' ; sudo top -bn1 | grep 'Cpu(s)' ; sudo free -m ; "
       "sudo df -h / ; sudo cat /proc/uptime ; sudo cat /proc/loadavg ; echo VL_NET1 ; sudo cat "
       "/proc/net/dev ; sleep 1 ; echo VL_NET2 ; sudo cat /proc/net/dev"},
  };
  for (const auto& c : cases) {
    auto got = BuildDockerCommand(c.action, DockerEnv(c.sudo), c.opts);
    // Ends the test at the first refused case, before `*got` is read; the action in the message
    // tells which one it was.
    ASSERT_TRUE(got) << c.action << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.action;
  }
}

// The table above uses only the type "docker"; these are the other two accepted values, and they
// must give the same line.
TEST(BuildDockerCommandTest, LinuxAndEmptyTypesToo) {
  for (const char* t : {"", "linux"}) {
    Env e = DockerEnv();
    e.Type = t;
    auto got = BuildDockerCommand("service.stop", e, Names({"web"}));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "docker stop web");
  }
}

TEST(BuildDockerCommandTest, Refusals) {
  // Carries the environment type too, because the first refusals depend on it and not on the
  // action.
  struct Refusal {
    std::string action;
    std::string type;
    CommandOptions opts;
    std::string want;
  };
  // The messages are meant for users and are matched in full. No names at all and only blank names
  // have different texts. One bad name refuses the whole request, even after a good one: "ok" with
  // "-f" reports "-f". Action names are case-sensitive, so "service.Stop" is unknown.
  const std::vector<Refusal> cases = {
      {"service.stop", "k8s", Names({"web"}),
       R"(action "service.stop" is only supported on docker/linux environments (env "box" is "k8s"))"},
      {"service.stop", "windows", Names({"web"}),
       R"(action "service.stop" is only supported on docker/linux environments (env "box" is "windows"))"},
      {"service.stop", "Docker", Names({"web"}),
       R"(action "service.stop" is only supported on docker/linux environments (env "box" is "Docker"))"},
      {"service.inspect", "docker", Names({"web", "api"}),
       "inspect reads one service at a time (got 2)"},
      {"service.scale", "docker", Names({"web"}),
       "a container runs one copy of itself, so it has no replica count to set; scaling is for a "
       "Kubernetes deployment"},
      {"service.restart", "docker", Names({"web 2"}), "invalid service name \"web 2\""},
      {"service.restart", "docker", Names({"a;b"}), "invalid service name \"a;b\""},
      {"service.restart", "docker", Names({"a'b"}), "invalid service name \"a'b\""},
      {"service.restart", "docker", Names({"--help"}), "invalid service name \"--help\""},
      {"service.restart", "docker", Names({"ok", "-f"}), "invalid service name \"-f\""},
      {"service.logs", "docker", {}, "no services specified"},
      {"service.remove", "docker", Names({" "}), "no valid services specified"},
      {"runtime.detect", "docker", {}, "unknown action \"runtime.detect\""},
      {"cluster.info", "docker", {}, "unknown action \"cluster.info\""},
      {"service.describe", "docker", Names({"web"}), "unknown action \"service.describe\""},
      {"service.setenv", "docker", Names({"web"}), "unknown action \"service.setenv\""},
      {"service.Stop", "docker", Names({"web"}), "unknown action \"service.Stop\""},
  };
  for (const auto& c : cases) {
    Env e = DockerEnv();
    e.Type = c.type;
    auto got = BuildDockerCommand(c.action, e, c.opts);
    // On an unexpected success the message shows the command that was built.
    ASSERT_FALSE(got) << c.action << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The type stays "docker" and only the shell changes, so the refusal comes from the shell check
  // inside `system.metrics`.
  Env ps = DockerEnv();
  ps.Shell = "powershell";
  auto m = BuildDockerCommand("system.metrics", ps, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "host metrics for environment \"box\" are read with POSIX tools (top, free, df) and "
            "this panel runs on Windows; the containers themselves are unaffected");
  // Every other action is fine on PowerShell.
  EXPECT_TRUE(BuildDockerCommand("service.stop", ps, Names({"web"})));
}

// String comparison cannot show whether quoting and redirection work, so these lines are run and
// the recorded calls examined.
TEST(BuildDockerCommandTest, ThroughRealShell) {
  testing::FakeShell sh;
  auto cmd = BuildDockerCommand("service.restart", DockerEnv(true), Names({"web", "api.1"}));
  ASSERT_TRUE(cmd);
  auto run = sh.Run(*cmd);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With sudo there are two records: sudo itself, then the docker call it leads to.
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.calls[0].program, "sudo");
  // The arguments are recorded without the program name, and each service name arrives as its own
  // argument.
  EXPECT_THAT(run.calls[1].args, ElementsAre("restart", "web", "api.1"));

  cmd = BuildDockerCommand("service.status", DockerEnv(), {});
  ASSERT_TRUE(cmd);
  run = sh.Run(*cmd);
  ASSERT_EQ(run.calls.size(), 1u);
  // The single quotes are gone and the format arrives as one argument, braces intact.
  EXPECT_THAT(run.calls[0].args, ElementsAre("ps", "-a", "--format",
                                             "{{.Names}}@@{{.State}}@@{{.Ports}}@@{{.Labels}}"));

  CommandOptions whole = Names({"web"});
  whole.WholeLog = true;
  cmd = BuildDockerCommand("service.logs", DockerEnv(), whole);
  ASSERT_TRUE(cmd);
  run = sh.Run(*cmd);
  ASSERT_EQ(run.calls.size(), 1u);
  // The shell consumes "2>&1", so docker must not see it as an argument.
  EXPECT_THAT(run.calls[0].args, ElementsAre("logs", "web"));
}

// The same action and name give a kubectl or a docker line depending on the type alone; a type
// that fits neither is refused.
TEST(BuildServiceCommandTest, ChoosesByType) {
  Env k8s;
  k8s.Type = "k8s";
  auto got = BuildServiceCommand("service.restart", k8s, Names({"web"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "kubectl rollout restart deploy/web");
  got = BuildServiceCommand("service.restart", DockerEnv(), Names({"web"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "docker restart web");
  Env windows;
  windows.ID = "w";
  windows.Type = "windows";
  EXPECT_FALSE(BuildServiceCommand("service.logs", windows, Names({"web"})));
}

// ---- Compact status rows ----------------------------------------------------------------------

TEST(CompactDockerStatusTest, ComposeProjectAndFolder) {
  std::string in =
      "shop-web-1@@running@@0.0.0.0:8080->80/tcp@@com.docker.compose.project=shop,"
      "com.docker.compose.project.working_dir=/srv/shop,com.docker.compose.service=web";
  // The service label is dropped, and the port text passes through unchanged.
  EXPECT_EQ(CompactDockerStatus(in), "shop-web-1@@running@@0.0.0.0:8080->80/tcp@@shop@@/srv/shop");
}

TEST(CompactDockerStatusTest, Rows) {
  // Without compose labels both new fields are still written, empty: after "exited" come the
  // separators before ports, project and folder. The final line break survives the split and join.
  EXPECT_EQ(CompactDockerStatus("solo@@exited@@@@maintainer=me\n"), "solo@@exited@@@@@@\n");
  // The first row is rewritten and keeps its carriage return; the second has one separator, too
  // few for a row, and stays as it was.
  EXPECT_EQ(CompactDockerStatus("a@@running@@@@\r\nb@@x\r\n"), "a@@running@@@@@@\r\nb@@x\r\n");
  EXPECT_EQ(CompactDockerStatus(""), "");
  EXPECT_EQ(CompactDockerStatus("no separators"), "no separators");
  // The labels field holds the rest of the line, separators included.
  EXPECT_EQ(CompactDockerStatus("n@@s@@p@@com.docker.compose.project=x@@y"), "n@@s@@p@@xy@@");
}

TEST(ComposeLabelsTest, ValuesWithCommas) {
  // "2" and "3" hold no "=", so they go back to the value of "a", and the project label after them
  // is still found.
  auto [project, folder] = composeLabels("a=1,2,3,com.docker.compose.project=x");
  EXPECT_EQ(project, "x");
  EXPECT_EQ(folder, "");
  auto [p2, f2] = composeLabels(
      "com.docker.compose.project.working_dir=/srv/a,b,com.docker.compose.project= shop ,"
      "com.docker.compose.project=later");
  // The project is given twice and the later value wins.
  EXPECT_EQ(p2, "later");
  // The piece "b" has no "=", so it rejoins the folder with its comma.
  EXPECT_EQ(f2, "/srv/a,b");
  // Pieces before the first label are dropped; a piece whose key has a blank is a value piece.
  auto [p3, f3] = composeLabels("junk,com.docker.compose.project=a,not a key=b");
  EXPECT_EQ(p3, "a,not a key=b");
  EXPECT_EQ(f3, "");
  auto [p4, f4] = composeLabels("");
  EXPECT_EQ(p4, "");
  EXPECT_EQ(f4, "");
}

TEST(ComposeLabelsTest, LooksLikeLabelKey) {
  // Blanks around the key are trimmed before the characters are checked; a blank inside, as in "a
  // b" below, makes it fail.
  EXPECT_TRUE(looksLikeLabelKey(" com.docker.compose.project "));
  EXPECT_TRUE(looksLikeLabelKey("a/b_c-d.e"));
  EXPECT_FALSE(looksLikeLabelKey(""));
  EXPECT_FALSE(looksLikeLabelKey("   "));
  EXPECT_FALSE(looksLikeLabelKey("a b"));
  EXPECT_FALSE(looksLikeLabelKey("a:b"));
}

}  // namespace
}  // namespace vl::actions
