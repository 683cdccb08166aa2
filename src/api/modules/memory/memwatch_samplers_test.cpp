// The samplers: Docker statistics and Kubernetes pod usage through scripted command output, a
// runner that ends a hanging `docker` at the sample's deadline, and this machine's sampler over
// the real /proc with a Node program and a JVM started by the test.
#include "api/modules/memory/memwatch_samplers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/exec/env.h"
#include "api/modules/memory/process_labels.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "cfgstore/store.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testutil::ScopedEnv;
using api::core::testutil::TempDir;
using memwatch::MemReading;

// The limits a container reports are kept unless they look like the machine's own memory. In the
// first case all three share 16384, so they read as 0. In the second, 16384 belongs to one
// container, and the shared 512 is not the largest, so all stay. In the third, 512 is shared and
// largest but below 1024. In the last, 2047.5 counts as equal to 2048, so the comparison must
// allow a small difference.
TEST(Samplers, ContainerLimits) {
  auto stat = [](double limit) { return procmem::Stat{.UsedMB = 100, .LimitMB = limit}; };
  struct tc {
    std::vector<double> limits;
    std::vector<double> want;  // by container name a, b, c
  };
  for (const tc& c : std::vector<tc>{{{16384, 16384, 16384}, {0, 0, 0}},
                                     {{16384, 512, 512}, {16384, 512, 512}},
                                     {{512, 512}, {512, 512}},
                                     {{2048, 2047.5, 100}, {0, 0, 100}}}) {
    // The map sorts its names, so reading i belongs to the letter i places after 'a' and lines up
    // with want[i].
    std::map<std::string, procmem::Stat> stats;
    for (size_t i = 0; i < c.limits.size(); ++i) {
      stats[std::string(1, static_cast<char>('a' + i))] = stat(c.limits[i]);
    }
    auto got = containerReadings(stats);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Meta.LimitMB, c.want[i]) << i;
      EXPECT_EQ(got[i].Meta.Key, "docker:" + std::string(1, static_cast<char>('a' + i)));
      // The stat sets no CPU figure, and a container reading still has to count as having one.
      EXPECT_TRUE(got[i].HasCPU);
    }
  }
}

TEST(Samplers, WorkloadsOfPods) {
  std::vector<procmem::Pod> pods = {
      {.Name = "web-7d9c6b5f4-x2k8q", .CPUMilli = 10, .RSSMB = 100},
      {.Name = "web-7d9c6b5f4-abcde", .CPUMilli = 5, .RSSMB = 50.04},
      {.Name = "db-0", .RSSMB = 300},
      {.Name = "cron-abcde", .RSSMB = 1},
      {.Name = "api-v2-x2k8q", .RSSMB = 20},
      {.Namespace = "other", .Name = "q-1", .RSSMB = 5},
  };
  auto got = workloadReadings("H", {"web", "api", "api-v2"}, pods);
  std::vector<std::string> keys;
  for (const auto& r : got) keys.push_back(r.Meta.Key + "=" + r.Meta.Service);
  // Outside the home namespace "H" the service name carries its namespace, as in other/q. The
  // readings come sorted by key, which puts web at index 2 for the checks below.
  EXPECT_EQ(keys, (std::vector<std::string>{"k8s:H/api-v2=api-v2", "k8s:H/db=db", "k8s:H/web=web",
                                            "k8s:other/q=other/q"}));
  EXPECT_EQ(got[2].Meta.Pods, 2);
  EXPECT_EQ(got[2].MB, 150);
  EXPECT_EQ(got[2].CPUPct, 1.5);
}

// Java and Node programs only, one reading per label in the order first met, their memory
// summed and rounded to a tenth, the process id only for a label of one process.
TEST(Samplers, DiscoverProcesses) {
  auto proc = [](int pid, std::string name, double mb, std::string cmd) {
    procmem::Process p;
    p.PID = pid;
    p.Name = std::move(name);
    p.RSSMB = mb;
    p.Command = std::move(cmd);
    return p;
  };
  // The rows mix letter case on purpose for the test: "JAVA" and the suffix ".JAR" are still
  // recognised, but the labels Billing and billing stay two series. A Java program without a jar,
  // such as javaw, is labelled by its name and process id.
  std::vector<procmem::Process> rows = {
      proc(10, "bash", 5, "bash"),
      proc(11, "java", 100.04, "java -jar /srv/Billing.JAR"),
      proc(12, "node.exe", 50, "node server.js"),
      proc(13, "JAVA", 20.03, "java -jar billing.jar"),
      proc(14, "nodemon", 7, "nodemon x"),
      proc(15, "javaw", 1, "javaw"),
  };
  auto got = discoverProcesses(rows, [](const procmem::Process& p) { return processLabel(p); });
  ASSERT_EQ(got.size(), 4u);  // bash and nodemon are not Java or Node
  struct Want {
    std::string key, runtime;
    int pid;
    double mb;
  } want[] = {{"proc:Billing", "java", 11, 100.0},
              {"proc:server.js", "node", 12, 50},
              {"proc:billing", "java", 13, 20.0},
              {"proc:javaw 15", "java", 15, 1}};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Meta.Key, want[i].key) << i;
    EXPECT_EQ(got[i].Meta.Service, want[i].key.substr(5)) << i;
    EXPECT_EQ(got[i].Meta.Kind, "process");
    EXPECT_EQ(got[i].Meta.Runtime, want[i].runtime) << i;
    EXPECT_EQ(got[i].Meta.PID, want[i].pid) << i;
    EXPECT_DOUBLE_EQ(got[i].MB, want[i].mb) << i;
  }
  // Two processes of one label add up and name no process.
  auto same = discoverProcesses(rows, [](const procmem::Process&) { return std::string("all"); });
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].Meta.PID, 0);
  // 100.04 + 50 + 20.03 + 1 is 171.07, rounded to 171.1. The bash and nodemon rows add nothing
  // although the label function would accept them, so the runtime filter applies whatever the
  // label says.
  EXPECT_DOUBLE_EQ(same[0].MB, 171.1);
  // The label covers Java and Node rows alike; the expected runtime is that of process 11, the
  // first one met.
  EXPECT_EQ(same[0].Meta.Runtime, "java");
}

// Both ids occur in the command line, and billing-service is the longer. "billing" still wins the
// first check because billing.jar names it as a jar, which outranks length. In the second check no
// listed id has a jar there, so the longest id found anywhere in the text is taken.
TEST(Samplers, ServiceChoice) {
  procmem::Process p{.Name = "java",
                     .Command = "java -Dconf=billing-service.yml -jar /srv/billing.jar"};
  EXPECT_EQ(chooseService({"billing-service", "billing"}, p), "billing");
  EXPECT_EQ(chooseService({"shop", "billing-service"}, p), "billing-service");
  EXPECT_EQ(chooseService({"nothing"}, p), "");
}

// An environment without its own entry, here "x", falls back to "default", whose entries are
// trimmed and whose blank ones are dropped. An entry that exists but is empty, here "e", stays
// empty and does not fall back. The file is written after the first lookup, so the same store
// object must notice it.
TEST(Samplers, ServicesDocument) {
  api::core::testutil::WorkDir wd;
  ASSERT_TRUE(MkdirAll("config"));
  auto store = std::make_shared<cfgstore::FileStore>("config");
  EXPECT_TRUE(configuredServices(*store, "x").empty());  // no document
  ASSERT_TRUE(WriteFile("config/services.json", R"({"default":[" a ","",  "b"],"e":[]})"));
  EXPECT_EQ(configuredServices(*store, "x"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(configuredServices(*store, "e").empty());
}

// Scripted command results for the samplers below: ok carries output and no error, fail carries an
// error and no output.
actions::RunResult ok(std::string out) { return actions::RunResult{.output = std::move(out)}; }
actions::RunResult fail(std::string err) { return actions::RunResult{.error = Error(err)}; }

// Silence from docker is a success with a hint, not an error, so an idle host still shows as
// reachable. A failed command yields its own message under the code "error" and no readings.
TEST(Samplers, DockerStatuses) {
  actions::Env env{.ID = "d", .Type = "docker", .Host = "10.0.0.5"};
  auto runWith = [&](actions::RunResult res) {
    // The store may be null because the scripted runner takes its arguments without looking at
    // them. The result is captured by value, as the lambda outlives nothing but its own copy.
    return newDockerSampler(nullptr, env, [res](auto&&...) { return res; })
        ->SampleMem(Context::Background());
  };
  auto empty = runWith(ok(""));
  ASSERT_EQ(empty.statuses.size(), 1u);
  EXPECT_TRUE(empty.statuses[0].OK);
  EXPECT_EQ(empty.statuses[0].Hint, "docker reported no running containers");
  auto two = runWith(ok("web@@100MiB / 1GiB@@10%@@5%\nworker@@50MiB / 2GiB@@2%@@1%\n"));
  EXPECT_EQ(two.readings.size(), 2u);
  auto bad = runWith(fail("ssh: connect refused"));
  EXPECT_EQ(bad.statuses[0].Code, "error");
  EXPECT_EQ(bad.statuses[0].Error, "ssh: connect refused");
  EXPECT_TRUE(bad.readings.empty());
}

// The sampler runs more than one kubectl command, so the scripted runner answers by content: the
// usage command gets the error or the usage line, and anything else gets the workload list. A
// failure of the usage command alone must decide the code and hint, even though the workload list
// succeeded.
TEST(Samplers, KubernetesErrorClasses) {
  actions::Env env{.ID = "k", .Type = "k8s", .Host = "10.0.0.6", .Namespace = "shop"};
  struct tc {
    std::string kubectl_error, code, hint;
  };
  for (const tc& c : std::vector<tc>{
           {"error: Metrics API not available", "no-metrics-server",
            "this cluster has no metrics-server, so `kubectl top` has nothing to report"},
           {"Error from server (Forbidden): pods.metrics.k8s.io is forbidden: User", "forbidden",
            "the account may not read pod metrics in this namespace"},
           {"error: You must be logged in to the server (Unauthorized)", "unauthorized",
            "the cluster did not accept the credential -- an expired token, usually"},
           {"Unable to connect to the server: dial tcp 10.0.0.6:6443: i/o timeout", "unreachable",
            "the cluster's API server did not answer"},
       }) {
    auto sampler =
        newK8sSampler(nullptr, env, [&](const Context&, auto&, const std::string& cmd, auto&) {
          if (cmd.find(" top pod") != std::string::npos) return fail(c.kubectl_error);
          return ok("shop/web@@1/1@@ \n");
        });
    auto got = sampler->SampleMem(Context::Background());
    ASSERT_EQ(got.statuses.size(), 1u);
    EXPECT_FALSE(got.statuses[0].OK);
    EXPECT_EQ(got.statuses[0].Code, c.code) << c.kubectl_error;
    EXPECT_EQ(got.statuses[0].Hint, c.hint);
    EXPECT_FALSE(got.statuses[0].Error.empty());
  }
  auto sampler =
      newK8sSampler(nullptr, env, [&](const Context&, auto&, const std::string& cmd, auto&) {
        // The pod line carries no namespace, so the key k8s:shop/web takes it from the
        // environment. 64Mi reads as 64 MB.
        if (cmd.find(" top pod") != std::string::npos) return ok("web-7d9c6b5f4-x2k8q 12m 64Mi\n");
        return ok("shop/web@@1/1@@ \n");
      });
  auto got = sampler->SampleMem(Context::Background());
  ASSERT_EQ(got.readings.size(), 1u);
  EXPECT_EQ(got.readings[0].Meta.Key, "k8s:shop/web");
  EXPECT_EQ(got.readings[0].MB, 64);
}

TEST(Samplers, RunnerEndsAHangingCommandAtTheDeadline) {
  TempDir bin;
  ASSERT_TRUE(WriteFile(bin.path() + "/docker", "#!/bin/sh\nsleep 30\n", 0755));
  const char* path = std::getenv("PATH");
  ScopedEnv env_path("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  actions::Env env{.ID = "here", .Type = "docker", .Host = "localhost"};
  env = api::core::WithRuntimeShell(env);
  auto sampler = newDockerSampler(nullptr, env, DefaultEnvRunner());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  const auto start = std::chrono::steady_clock::now();
  auto got = sampler->SampleMem(ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the script's 30 s
  ASSERT_EQ(got.statuses.size(), 1u);
  EXPECT_EQ(got.statuses[0].Code, "error");
}

// A child process that runs until killed.
struct Child {
  // Stays -1 when nothing was started, which the destructor checks.
  pid_t pid = -1;
  ~Child() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Collects the exit status, so the killed child does not remain as a zombie for the rest of
      // the test run.
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts a program and returns once it has written its first output, so the caller knows that it
// runs under its final command line. The child's stdout is a pipe that the parent reads from. If
// the pipe, the fork or the exec fails, or the program ends silently, the result is -1.
pid_t spawnReady(const std::vector<std::string>& argv) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent has to drop its own write end, or the read below would wait forever when the child
  // dies without printing.
  close(ready[1]);
  char buf[4] = {};
  if (read(ready[0], buf, sizeof buf) <= 0) pid = -1;
  // A later write by the child would hit a broken pipe, so the programs started here print a
  // single line.
  close(ready[0]);
  return pid;
}

TEST(Samplers, ThisMachineRecordsNodeAndJavaPrograms) {
  TempDir dir;
  const std::string app = dir.path() + "/shop-api";
  ASSERT_TRUE(MkdirAll(app));
  // The buffer is filled with ones so that its 16 MiB are really resident, which supports the
  // lower bound of 10 MB below. The timer keeps the program alive and the buffer in use.
  ASSERT_TRUE(WriteFile(app + "/mwprobe-orders.js",
                        "const keep = Buffer.alloc(16 << 20, 1);\n"
                        "console.log('up');\nsetInterval(() => keep[0]++, 1000);\n"));
  // Declared after the temporary directory, so the program is killed before the directory goes.
  Child node;
  node.pid = spawnReady({"/usr/bin/node", app + "/mwprobe-orders.js"});
  ASSERT_GT(node.pid, 0);
  Child jvm;
  // The Java half runs where a compiler is installed; elsewhere jvm.pid stays -1 and its checks
  // are skipped.
  if (access("/usr/bin/javac", X_OK) == 0) {
    // A name of its own, so that other JVMs on this machine do not share its series.
    ASSERT_TRUE(
        WriteFile(app + "/MwSamplerProbe.java",
                  "public class MwSamplerProbe { public static void main(String[] a) throws "
                  "Exception { System.out.println(\"up\"); Thread.sleep(600000); } }\n"));
    ASSERT_EQ(
        std::system(
            ("cd " + app + " && javac -d classes MwSamplerProbe.java >/dev/null 2>&1").c_str()),
        0);
    jvm.pid = spawnReady({"/usr/bin/java", "-Xmx64m", "-cp", app + "/classes", "MwSamplerProbe"});
  }
  auto sampler = newLocalSampler(nullptr, actions::Env{.ID = "local", .Type = "linux"}, {});
  auto got = sampler->SampleMem(Context::Background());
  ASSERT_FALSE(got.statuses.empty());
  EXPECT_TRUE(got.statuses[0].OK) << got.statuses[0].Error;
  EXPECT_EQ(got.statuses[0].Hint,
            "services.json names no services for this environment, so its Java and Node "
            "processes are recorded");
  // Finding a reading by process id works because a label held by one process keeps that id. The
  // unusual script and class names make a second holder unlikely.
  auto find = [&](int pid) -> const MemReading* {
    for (const auto& r : got.readings) {
      if (r.Meta.PID == pid) return &r;
    }
    return nullptr;
  };
  const MemReading* n = find(node.pid);
  ASSERT_NE(n, nullptr);
  // The expected label is derived from the live command line, the same source the sampler
  // describes the process by.
  auto args = processCommandLine(node.pid);
  ASSERT_TRUE(args);
  EXPECT_EQ(n->Meta.Key, "proc:" + processLabelArgs("node", node.pid, *args));
  EXPECT_EQ(n->Meta.Runtime, "node");
  EXPECT_GE(n->MB, 10);
  if (jvm.pid > 0) {
    const MemReading* j = find(jvm.pid);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->Meta.Service, "MwSamplerProbe");
    EXPECT_EQ(j->Meta.Runtime, "java");
  }
  bool host = false;
  for (const auto& r : got.readings) host = host || (r.Meta.Key == "host" && r.Meta.LimitMB > 0);
  EXPECT_TRUE(host);
}

// Runs the sampler on scripted machine data and a fake clock. The configured list decides what is
// recorded, so nginx gets a reading although it is neither Java nor Node.
TEST(Samplers, ThisMachineGroupsConfiguredServicesAndPausesDocker) {
  int docker_calls = 0;
  LocalSamplerDeps deps;
  FakeClock clock(FromUnix(1000000));
  deps.now = [&] { return clock.Now(); };
  deps.read_local = [] {
    // No row has a command line of its own, so "billing" can come only from the command_line
    // function. Processes 10 and 11 then share it: 100.04 + 50 rounds to 150.
    std::vector<procmem::Process> rows = {
        {.PID = 10, .RSSMB = 100.04, .Name = "java"},
        {.PID = 11, .RSSMB = 50, .Name = "java"},
        {.PID = 12, .RSSMB = 7, .Name = "nginx"},
    };
    return Result<std::pair<procmem::Host, std::vector<procmem::Process>>>(
        std::make_pair(procmem::Host{.TotalMB = 8000, .UsedMB = 4000}, rows));
  };
  deps.command_line = [](int pid) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"java", "-jar", pid == 10 ? "billing.jar" : "billing.jar"};
  };
  deps.local_docker = [&](const Context&) {
    docker_calls++;
    return fail("/bin/sh: 1: docker: command not found");
  };
  api::core::testutil::WorkDir wd;
  ASSERT_TRUE(MkdirAll("config"));
  ASSERT_TRUE(WriteFile("config/services.json", R"({"here":["billing","nginx"]})"));
  auto store = std::make_shared<cfgstore::FileStore>("config");
  auto sampler = newLocalSampler(store, actions::Env{.ID = "here"}, deps);
  auto got = sampler->SampleMem(Context::Background());
  ASSERT_EQ(got.readings.size(), 3u);
  EXPECT_EQ(got.readings[0].Meta.Key, "proc:billing");
  EXPECT_EQ(got.readings[0].MB, 150);
  EXPECT_EQ(got.readings[0].Meta.PID, 0);  // two processes
  EXPECT_EQ(got.readings[1].Meta.PID, 12);
  EXPECT_EQ(got.readings[2].Meta.Key, "host");
  EXPECT_EQ(got.statuses.size(), 1u);  // Docker missing: no status at all
  sampler->SampleMem(Context::Background());
  EXPECT_EQ(docker_calls, 1);  // asked again only after ten minutes
  // The clock stood still for the second sample, so Docker was not asked. 601 s is just past the
  // ten-minute pause.
  clock.Advance(601s);
  sampler->SampleMem(Context::Background());
  EXPECT_EQ(docker_calls, 2);
}

}  // namespace
}  // namespace vl::modules::memory
