// The run registry on fake clocks and fake handles, the console reader, the progress parser and
// the JMeter child process (a real process tree).
#include "api/modules/load_tests/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "api/modules/load_tests/jmeter_proc.h"
#include "base/files.h"
#include "base/testing/work_dir.h"

namespace vl::modules::load_tests {
namespace {

const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2025-03-14 09:15:02.047 UTC.
const Time kStart = FromUnix(1741943702, 47000000);

// A handle whose end the test decides.
class fakeProc : public loadProc {
 public:
  std::unique_ptr<ConsoleWriter> Console() override { return nullptr; }
  Result<void> Stop() override {
    stops++;
    if (fail_stop) return Fail("stop refused");
    finish();
    return Ok();
  }
  Result<void> Wait() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return Ok();
  }
  void finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  std::atomic<int> stops{0};
  bool fail_stop = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

RunPtr record(std::string scope, std::string id, std::string status) {
  auto r = std::make_shared<jmeterRun>();
  r->Scope = std::move(scope);
  r->ID = std::move(id);
  r->Status = std::move(status);
  return r;
}

TEST(RunFolders, ScopesAndStamps) {
  EXPECT_EQ(scopeDir(""), "_");
  EXPECT_EQ(scopeDir(".."), "_");
  EXPECT_EQ(scopeDir("ws 1/ä"), "ws_1___");
  EXPECT_EQ(jmeterResultsDir(""), "tests/jmeter/results");
  EXPECT_EQ(jmeterResultsDir("acme"), "tests/jmeter/results/workspaces/acme");
  EXPECT_EQ(jmeterDynamicDir("a/b"), "tests/jmeter/dynamic_runs/workspaces/a_b");
  EXPECT_EQ(runStamp(kStart), "20250314-091502047");
}

TEST(RunFolders, TwoStartsInOneMillisecondGetTwoFolders) {
  vl::testing::WorkDir wd("vl-lt-ids");
  auto a = makeRunFolder("res", "load", kStart);
  auto b = makeRunFolder("res", "load", kStart);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, "load-20250314-091502047");
  EXPECT_EQ(b->first, "load-20250314-091502048");
  EXPECT_TRUE(DirExists(a->second) && DirExists(b->second));
}

TEST(Progress, Table) {
  struct Case {
    std::string name, console, phase, message;
    int64_t samples, errors, active;
    double tput;
  };
  const std::string plus1 =
      "summary +      5 in 00:00:02 =    2.5/s Avg:    10 Min:     2 Max:    30 Err:     1 "
      "(20.00%) Active: 3 Started: 3 Finished: 0";
  const std::string plus2 =
      "summary +      7 in 00:00:03 =    2.3/s Avg:    12 Min:     1 Max:    40 Err:     2 "
      "(28.57%) Active: 2 Started: 3 Finished: 1";
  const std::string eq =
      "summary =     12 in 00:00:05 =    2.4/s Avg:    11 Min:     1 Max:    40 Err:     3 "
      "(25.00%)";
  const std::string huge =
      "summary + 9223372036854775000 in 00:00:01 =    1.0/s Avg:    1 Min:     1 Max:    1 Err: "
      "9223372036854775000 (100.00%) Active: 1 Started: 1 Finished: 0";
  std::vector<Case> cases = {
      {"empty", "", "starting", "", 0, 0, 0, 0},
      {"start-up only", "\n  Creating summariser <summary>\nCreated the tree\n", "starting",
       "Creating summariser <summary>", 0, 0, 0, 0},
      {"interval lines add up", plus1 + "\n" + plus2 + "\n", "running", plus2, 12, 3, 2, 2.3},
      {"cumulative wins, later intervals only count", plus1 + "\n" + eq + "\n" + plus2, "running",
       plus2, 12, 3, 2, 2.4},
      {"tidying", eq + "\nTidying up ...    @ now", "tidying", "Tidying up ...    @ now", 12, 3, 0,
       2.4},
      {"end of run", eq + "\nTidying up ...\n... end of run\n", "finished", "... end of run", 12, 3,
       0, 2.4},
      {"closing line", eq + "\n\n--- RUN STOPPED BY USER ---\n", "finished", "RUN STOPPED BY USER",
       12, 3, 0, 2.4},
      {"no active group keeps threads", plus1 + "\n" + eq, "running", eq, 12, 3, 3, 2.4},
      // Interval totals near the top of int64 add up without wrapping.
      {"huge totals saturate", huge + "\n" + huge, "running", huge, INT64_MAX, INT64_MAX, 1, 1},
  };
  for (const auto& c : cases) {
    JMeterProgress p = parseJMeterProgress(c.console);
    EXPECT_EQ(p.Phase, c.phase) << c.name;
    EXPECT_EQ(p.Message, c.message) << c.name;
    EXPECT_EQ(p.Samples, c.samples) << c.name;
    EXPECT_EQ(p.Errors, c.errors) << c.name;
    EXPECT_EQ(p.ActiveT, c.active) << c.name;
    EXPECT_DOUBLE_EQ(p.Throughput, c.tput) << c.name;
  }
  JMeterProgress p = parseJMeterProgress(plus1);
  EXPECT_EQ(p.Elapsed, "00:00:02");
  EXPECT_EQ(p.AvgMs, 10);
  EXPECT_EQ(p.MinMs, 2);
  EXPECT_EQ(p.MaxMs, 30);
  EXPECT_DOUBLE_EQ(p.ErrorPct, 20);
  EXPECT_EQ(p.StartedT, 3);
  EXPECT_EQ(json::Marshal(JMeterProgress{}),
            R"({"phase":"starting","samples":0,"elapsed":"","throughput":0,"avgMs":0,"minMs":0,)"
            R"("maxMs":0,"errors":0,"errorPct":0,"activeThreads":0,"startedThreads":0,)"
            R"("finishedThreads":0,"message":""})");
}

TEST(Console, TailAndBadIDs) {
  vl::testing::WorkDir wd("vl-lt-console");
  std::string dir = JoinPath(jmeterResultsDir(""), "r-1");
  ASSERT_TRUE(MkdirAll(dir));
  std::string big(300000, 'x');
  big += "END";
  ASSERT_TRUE(WriteFile(JoinPath(dir, "console.log"), big));
  std::string tail = readJMeterConsole("", "r-1");
  EXPECT_EQ(tail.size(), kConsoleTail);
  EXPECT_TRUE(tail.ends_with("END"));
  for (std::string bad : {"", "a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(readJMeterConsole("", bad), "") << bad;
  }
  EXPECT_EQ(readJMeterConsole("", "missing"), "");
}

TEST(Registry, TrimTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> records;  // scope, status; oldest first
    std::vector<std::string> dropped;                          // ids
  };
  auto many = [](std::string scope, int n, std::string first_status = "completed") {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; i++) out.emplace_back(scope, i == 0 ? first_status : "completed");
    return out;
  };
  std::vector<Case> cases;
  cases.push_back({"26 in one scope drop the oldest", many("a", 26), {"a-0"}});
  {
    auto recs = many("a", 15);
    auto more = many("b", 15);
    recs.insert(recs.end(), more.begin(), more.end());
    cases.push_back({"15 + 15 keep everything", recs, {}});
  }
  cases.push_back({"a running oldest is kept", many("a", 26, "running"), {"a-1"}});
  for (const auto& c : cases) {
    Registry reg;
    std::map<std::string, int> seq;
    std::vector<std::string> ids;
    for (const auto& [scope, status] : c.records) {
      std::string id = scope + "-" + std::to_string(seq[scope]++);
      ids.push_back(id);
      reg.addForTest(record(scope, id, status));
    }
    std::vector<std::string> left;
    for (const auto& s : {"a", "b"}) {
      for (const auto& r : reg.Snapshot(s)) left.push_back(r.ID);
    }
    for (const auto& id : ids) {
      bool gone = std::find(left.begin(), left.end(), id) == left.end();
      bool want_gone = std::find(c.dropped.begin(), c.dropped.end(), id) != c.dropped.end();
      EXPECT_EQ(gone, want_gone) << c.name << " " << id;
    }
  }
}

TEST(Registry, PeaksOnlyRise) {
  Registry reg;
  auto r = record("", "x", "running");
  r->PeakUsedMB = 100;
  r->PeakUsedPct = 10;
  reg.addForTest(r);
  sysmem::Stats m;
  m.UsedMB = 100;
  m.UsedPercent = 50;
  EXPECT_TRUE(reg.samplePeaks(m));
  EXPECT_EQ(reg.Snapshot("")[0].PeakUsedPct, 10);  // equal reading changes nothing
  m.UsedMB = 90;
  reg.samplePeaks(m);
  EXPECT_EQ(reg.Snapshot("")[0].PeakUsedMB, 100);
  m.UsedMB = 120;
  m.UsedPercent = 60;
  reg.samplePeaks(m);
  EXPECT_EQ(reg.Snapshot("")[0].PeakUsedMB, 120);
  EXPECT_EQ(reg.Snapshot("")[0].PeakUsedPct, 60);
}

struct Started {
  std::shared_ptr<fakeProc> proc;
  std::variant<Registry::Refused, Error, RunPtr> outcome;
};

Started start(Registry& reg, std::string scope, std::string id) {
  auto proc = std::make_shared<fakeProc>();
  auto outcome =
      reg.Register(record(std::move(scope), std::move(id), ""), [&](jmeterRun& r) -> Result<void> {
        r.proc = proc;
        return Ok();
      });
  return {proc, std::move(outcome)};
}

TEST(Registry, LimitAcrossScopesAndReaperHook) {
  vl::testing::WorkDir wd("vl-lt-reg");
  std::vector<jmeterRun> ended;
  std::mutex mu;
  Registry reg(
      {.sample_every = std::chrono::milliseconds(5), .on_run_ended = [&](const jmeterRun& r) {
         std::lock_guard lock(mu);
         ended.push_back(r);
       }});
  std::vector<std::shared_ptr<fakeProc>> procs;
  for (int i = 0; i < 4; i++) {
    auto s = start(reg, i % 2 ? "ws" : "", "run" + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<RunPtr>(s.outcome));
    procs.push_back(s.proc);
  }
  auto fifth = start(reg, "other", "run4");
  ASSERT_TRUE(std::holds_alternative<Registry::Refused>(fifth.outcome));
  EXPECT_EQ(std::get<Registry::Refused>(fifth.outcome).live, 4);
  EXPECT_EQ(reg.countLiveJMeterRunsFor("ws"), 2);
  for (auto& p : procs) p->finish();
  reg.waitIdle();
  EXPECT_EQ(reg.countLiveJMeterRuns(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 4u);
  for (const auto& r : ended) {
    EXPECT_EQ(r.Status, "completed");
    EXPECT_FALSE(IsZero(r.EndedAt));
    ASSERT_TRUE(r.finalProgress);
    EXPECT_EQ(r.finalProgress->Phase, "starting");  // no console on disk
  }
}

TEST(Registry, FailingStopKeepsItsSlot) {
  Registry reg;
  std::vector<std::shared_ptr<fakeProc>> procs;
  for (int i = 0; i < 4; i++) procs.push_back(start(reg, "", "r" + std::to_string(i)).proc);
  procs[0]->fail_stop = true;
  auto marked = reg.MarkStopped("", "r0");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_FALSE(marked[0]->proc->Stop());
  // Stopped, but its process has not ended: the slot stays taken.
  EXPECT_TRUE(std::holds_alternative<Registry::Refused>(start(reg, "", "r4").outcome));
  procs[0]->finish();
  for (int i = 0; i < 50 && reg.countLiveJMeterRuns() == 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reg.countLiveJMeterRuns(), 3);
  EXPECT_EQ(reg.Find("", "r0")->Status, "stopped");
  for (auto& p : procs) p->finish();
}

TEST(Registry, RaceForTheLastSlot) {
  Registry reg;
  std::vector<std::shared_ptr<fakeProc>> procs;
  for (int i = 0; i < 3; i++) procs.push_back(start(reg, "", "r" + std::to_string(i)).proc);
  std::barrier sync(2);
  Started a, b;
  std::thread ta([&] {
    sync.arrive_and_wait();
    a = start(reg, "", "a");
  });
  std::thread tb([&] {
    sync.arrive_and_wait();
    b = start(reg, "x", "b");
  });
  ta.join();
  tb.join();
  int won = std::holds_alternative<RunPtr>(a.outcome) + std::holds_alternative<RunPtr>(b.outcome);
  int lost = std::holds_alternative<Registry::Refused>(a.outcome) +
             std::holds_alternative<Registry::Refused>(b.outcome);
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, 1);
  for (auto& p : procs) p->finish();
  if (a.proc) a.proc->finish();
  if (b.proc) b.proc->finish();
}

TEST(Registry, ShutdownStopsRunningRuns) {
  std::shared_ptr<fakeProc> proc;
  {
    Registry reg;
    proc = start(reg, "", "r").proc;
  }  // the destructor stops the run and waits for its reaper
  EXPECT_EQ(proc->stops.load(), 1);
}

// ---- The JMeter child process ----------------------------------------------------------------

TEST(JMeterProcess, EnvironmentKeepsOnlyWhatAJVMNeeds) {
  auto env =
      jmeterEnvironment({"PATH=/bin", "HOME=/root", "LANG=C", "LC_ALL=C", "TZ=UTC", "JAVA_HOME=/j",
                         "JVM_ARGS=-Xmx1g", "https_proxy=http://p", "VL_MASTER_KEY=secret",
                         "DATABASE_URL=postgres://x", "GITHUB_TOKEN=t", "NOEQUALS"});
  EXPECT_EQ(env,
            (std::vector<std::string>{"PATH=/bin", "HOME=/root", "LANG=C", "LC_ALL=C", "TZ=UTC",
                                      "JAVA_HOME=/j", "JVM_ARGS=-Xmx1g", "https_proxy=http://p"}));
  EXPECT_EQ(taskkillArgs(4242), (std::vector<std::string>{"taskkill", "/F", "/T", "/PID", "4242"}));
}

int consoleFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Running, not a zombie left for a parent that does not reap (as a container's first process).
bool alive(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(JMeterProcess, StopKillsTheForkedChildToo) {
  vl::testing::WorkDir wd("vl-lt-proc");
  // The child ignores SIGTERM, so the group needs the SIGKILL after the grace.
  auto p = execProc::Start(
      "/bin/sh", {"-c", "(trap '' TERM; sleep 300) & echo $! > child.pid; echo started; wait"},
      consoleFile("console.log"), std::chrono::milliseconds(200));
  ASSERT_TRUE(p) << p.error().message();
  pid_t child = 0;
  for (int i = 0; i < 200 && child == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto t = ReadFile("child.pid"); t && !t->empty()) child = std::stoi(*t);
  }
  ASSERT_GT(child, 0);
  std::thread waiter([&] { EXPECT_FALSE((*p)->Wait()); });
  EXPECT_TRUE((*p)->Stop());
  waiter.join();
  for (int i = 0; i < 100 && alive(child); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive(child));
  auto w = (*p)->Console();
  w->Write("\n--- closing ---\n");
  w->Close();
  auto text = ReadFile("console.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "started\n\n--- closing ---\n");
}

TEST(JMeterProcess, ExitStatusAndMissingProgram) {
  vl::testing::WorkDir wd("vl-lt-exit");
  auto p = execProc::Start("/bin/sh", {"-c", "exit 3"}, consoleFile("c.log"), Duration(0));
  ASSERT_TRUE(p);
  auto waited = (*p)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "exit status 3");
  auto missing = execProc::Start("no-such-jmeter-here", {}, consoleFile("d.log"), Duration(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-jmeter-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace vl::modules::load_tests
