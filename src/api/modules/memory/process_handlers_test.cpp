// The process routes on a live loopback server: this machine's table (fake and real /proc),
// a POSIX host reached over OpenSSH's sshd, the kill and pod-delete refusals and audits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/config/cfg_testing.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/memory/memory.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using api::core::testutil::ScopedEnv;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;

constexpr int kFakeSelf = 7000;

// Yields -1 when the reply is not an object or lacks the key, so a missing count fails its
// comparison instead of passing as zero.
int Int(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  const auto* m = v.as_object().if_contains(key);
  return m ? m->to_number<int>() : -1;
}
constexpr int kFakeParent = 6999;

// For n = 500 the PIDs run from 100 to 599, RSS cycles through 0 to 6 MB and the names cycle
// through p0 to p19. That exceeds both the 400 rows a reply may show and its twelve groups, so
// both cuts can be observed.
std::vector<procmem::Process> ManyRows(int n) {
  std::vector<procmem::Process> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({.PID = 100 + i,
                    .RSSMB = static_cast<double>(i % 7),
                    .Name = "p" + std::to_string(i % 20)});
  }
  return rows;
}

class ProcessRoutes : public ::testing::Test {
 protected:
  // The environments file is written before any route can be asked for an environment, and the
  // server is started last, once both sets of routes are on mux_. The lambdas capture this, so the
  // fixture's members have to outlive the server.
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(WriteFile("config/environments.json", Envs()));
    Deps deps;
    // The flag is read on each call, not at registration, so a test may switch to the real table
    // after SetUp has run.
    deps.read_local = [this]() -> LocalTable {
      if (use_real_proc_) return procmem::ReadLocal();
      return std::make_pair(procmem::Host{.TotalMB = 1000, .Source = "test"}, ManyRows(500));
    };
    deps.self_pid = [] { return kFakeSelf; };
    deps.parent_pid = [] { return kFakeParent; };
    deps.signal_local = [this](int pid, int sig) -> Result<void> {
      // Recorded before the signal is sent, so even a failed attempt leaves an entry. An empty
      // signals_ therefore proves that a request was turned down before this callback was reached.
      signals_.push_back({pid, sig});
      if (::kill(pid, sig) != 0) return Fail(Error::FromErrno(Sprintf("kill %d", pid), errno));
      return Ok();
    };
    RegisterProcessRoutes(mux_, deps);
    RegisterAppMemoryRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }

  // Called from SetUp rather than a constructor, so a derived fixture's override takes effect. The
  // entry "k" watches the two namespaces a and b, which is what makes a request for x refusable.
  virtual std::string Envs() {
    return R"([{"id":"here","type":"linux","host":""},)"
           R"({"id":"k","type":"k8s","host":"","namespace":"a,b"},)"
           R"({"id":"win","type":"windows","host":"192.0.2.10"}])";
  }

  JSONReply Get(std::string path) {
    return CallJSON(BearerRequest("GET", server_->URL(path), "", ""));
  }
  JSONReply Post(std::string path, std::string body) {
    return CallJSON(BearerRequest("POST", server_->URL(path), std::move(body), ""));
  }

  // Members are destroyed in reverse order: server_ goes first, while mux_, signals_ and the flag
  // used by the handlers still exist. Keep server_ last when adding members.
  GateScope gate_;
  AuditCapture audit_;
  WorkDir wd_;
  bool use_real_proc_ = false;
  std::vector<std::pair<int, int>> signals_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(ProcessRoutes, LimitParameter) {
  struct Case {
    std::string limit;
    int shown;
  };
  // An absent, zero, negative or unparsable limit falls back to 60 rows, and 1000 is cut to 400.
  // The limit trims only what is shown: sampled stays at 500 in each case.
  for (const Case& c : std::vector<Case>{{"", 60},
                                         {"&limit=0", 60},
                                         {"&limit=-3", 60},
                                         {"&limit=abc", 60},
                                         {"&limit=7", 7},
                                         {"&limit=1000", 400}}) {
    JSONReply r = Get("/api/processes?envId=here" + c.limit);
    ASSERT_EQ(r.status, 200) << c.limit << r.body;
    EXPECT_EQ(Int(r.json, "shown"), c.shown) << c.limit;
    EXPECT_EQ(Int(r.json, "sampled"), 500) << c.limit;
  }
  JSONReply r = Get("/api/processes?envId=here&limit=3");
  EXPECT_EQ(r.str("kind"), "processes");
  EXPECT_EQ(r.str("memory"), "private");
  EXPECT_FALSE(r.json.as_object().contains("capped"));
  // Largest first; twelve groups at most.
  const auto& rows = r.json.at("processes").as_array();
  // The largest value of i % 7 is 6, so a first row of 6 MB shows the sort. The rows carry 20
  // distinct names, of which only twelve groups remain.
  EXPECT_EQ(rows[0].at("rssMB").to_number<double>(), 6);
  EXPECT_EQ(r.json.at("groups").as_array().size(), 12u);
  EXPECT_EQ(r.json.at("host").at("totalMB").to_number<double>(), 1000);
}

TEST_F(ProcessRoutes, EnvironmentAndScopeRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A blank envId, sent as %20, counts as missing rather than unknown. Scope is trimmed but
  // case-sensitive: " host " is accepted while "HOST" is refused. An empty expected error stands
  // for a successful reply.
  for (const Case& c : std::vector<Case>{
           {"envId=%20", 400, "envId is required"},
           {"envId=nope", 404, "unknown environment: nope"},
           {"envId=here&scope=HOST", 400, "unknown scope \"HOST\" (expected \"host\" or \"pods\")"},
           {"envId=here&scope=%20host%20", 200, ""},
           {"envId=here&scope=pods", 200, ""},
       }) {
    JSONReply r = Get("/api/processes?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << r.body;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
  // A remote Windows host answers this platform's clear error.
  JSONReply win = Get("/api/processes?envId=win");
  EXPECT_EQ(win.status, 502) << win.body;
  EXPECT_NE(win.error().find("WinRM"), std::string::npos) << win.body;
  // The service route wants its service before anything else.
  EXPECT_EQ(Get("/api/processes/service?envId=nope").error(), "service is required");
  EXPECT_EQ(Post("/api/processes", "{}").status, 405);
}

TEST_F(ProcessRoutes, KillRefusesThePanelAndItsParentInBodyOrder) {
  struct Case {
    std::string pids;
    std::string error;
  };
  // The first offending PID in the body's order decides the message: [6999, 7000] reports the
  // parent although the panel's own id follows. In [5, 7000] the acceptable 5 does not save the
  // request.
  for (const Case& c : std::vector<Case>{
           {"[5, 7000]",
            "PID 7000 is the velmora itself: killing it would end this session, and the panel "
            "would stop managing everything else on this machine"},
           {"[6999, 7000]",
            "PID 6999 is the process that started the velmora; killing it would take the panel "
            "with it"},
           {"[1]",
            "refusing to signal PID 1: only a real process id (2 or above) can be signalled, "
            "never a process group or init"},
           {"[]", "no process named"},
       }) {
    JSONReply r = Post("/api/processes/kill", R"({"envId":"here","pids":)" + c.pids + "}");
    EXPECT_EQ(r.status, 400) << c.pids;
    EXPECT_EQ(r.error(), c.error) << c.pids;
  }
  // The whole list is checked before anything is signalled, so PID 5 from the first case was not
  // touched either. These refusals also leave no audit entry, unlike the namespace refusal of the
  // pod route.
  EXPECT_TRUE(signals_.empty());
  EXPECT_TRUE(audit_.Take().empty());
  EXPECT_EQ(Post("/api/processes/kill", "{not json").error(), "invalid request body");
}

// Returns the child's PID, or -1 when fork fails. The caller owns the child and must reap it with
// waitpid, or it stays behind as a zombie.
pid_t StartSleep() {
  pid_t pid = fork();
  if (pid == 0) {
    // The argument list is variadic, so its end marker needs an explicit pointer type; a plain 0
    // would be passed as an int.
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

TEST_F(ProcessRoutes, KillThenForceSignalAProcessOfThisMachine) {
  pid_t child = StartSleep();
  ASSERT_GT(child, 0);
  // TERM ends sleep; its note says the process may linger.
  JSONReply r = Post("/api/processes/kill", Sprintf(R"({"envId":"here","pids":[%d]})", child));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("signal"), "TERM");
  EXPECT_NE(r.str("note").find("Asked to stop."), std::string::npos);
  int status = 0;
  // Waiting does two jobs: the status proves which signal ended the child, and reaping removes its
  // PID from the process table, which the last request of this test relies on.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  pid_t second = StartSleep();
  JSONReply f =
      Post("/api/processes/kill", Sprintf(R"({"envId":"here","pids":[%d],"force":true})", second));
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.str("signal"), "KILL");
  EXPECT_EQ(f.str("note"), "");
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Take also empties the capture: these two entries are not counted again when the failed run
  // below expects exactly one.
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "process.kill");
  EXPECT_EQ(entries[0].Target, "here");
  EXPECT_EQ(entries[0].Detail, Sprintf("signal=TERM pids=[%d]", child));
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[1].Detail, Sprintf("signal=KILL pids=[%d]", second));

  // A process that is gone is a failed run, audited with its reason.
  JSONReply gone = Post("/api/processes/kill", Sprintf(R"({"envId":"here","pids":[%d]})", child));
  // The first child was reaped above, so its PID no longer names a process and kill fails. The
  // "kill" after "error: " in the audited result comes from the message built in the fixture's
  // signal callback.
  EXPECT_EQ(gone.status, 502);
  auto failed = audit_.Take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].Result.starts_with("error: kill ")) << failed[0].Result;
}

TEST_F(ProcessRoutes, RealProcOfThisMachineListsAChild) {
  use_real_proc_ = true;
  pid_t child = StartSleep();
  ASSERT_GT(child, 0);
  JSONReply r = Get("/api/processes?envId=here&limit=400");
  // The child is ended and reaped before the first assertion on the reply, because a failing
  // ASSERT returns at once and would leave the sleep running.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("memory"), "private");
  bool found = false;
  for (const auto& row : r.json.at("processes").as_array()) {
    if (row.at("pid").to_number<int>() == child) {
      found = true;
      EXPECT_EQ(json::GetString(row, "name"), "sleep");
    }
  }
  // The table holds every process; the child is among them unless 400 larger ones exist.
  if (Int(r.json, "sampled") <= 400) {
    EXPECT_TRUE(found);
  }
}

TEST_F(ProcessRoutes, PodDeleteOutsideTheWatchedNamespaces) {
  // Three different refusals: a namespace outside "a,b" gives 403, an uppercase letter makes the
  // pod name invalid and gives 400, and the third names an environment of another type.
  JSONReply r = Post("/api/processes/pod/delete", R"({"envId":"k","pod":"web-0","namespace":"x"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "environment \"k\" does not watch namespace \"x\"");
  JSONReply bad = Post("/api/processes/pod/delete", R"({"envId":"k","pod":"Web-0"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid pod name \"Web-0\"");
  JSONReply not_k8s = Post("/api/processes/pod/delete", R"({"envId":"here","pod":"web-0"})");
  EXPECT_EQ(not_k8s.error(), "environment \"here\" is not a kubernetes environment");
  // Only the refusal is audited, as the gate audits its own.
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "request.denied");
  EXPECT_EQ(entries[0].Detail, "environment \"k\" does not watch namespace \"x\"");
}

TEST_F(ProcessRoutes, AppMemoryAndItsWorkspaceGate) {
  JSONReply r = Get("/api/app/memory");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(r.json.at("totalMB").to_number<double>(), 0);
  EXPECT_GT(r.json.at("panelMB").to_number<double>(), 0);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  {
    ScopedEnv off("VL_LOCALSERVICES", "0");
    // Single-host mode is not gated.
    EXPECT_EQ(Get("/api/app/memory").status, 200);
    // The gate closes only when both conditions hold: the variable is 0 and SaaS mode is on. The
    // mode is process-wide, so it is switched back before the expectations are evaluated, keeping
    // it from leaking into later tests.
    api::core::SetSaaSMode(true);
    JSONReply denied = Get("/api/app/memory");
    api::core::SetSaaSMode(false);
    EXPECT_EQ(denied.status, 403) << denied.body;
    EXPECT_EQ(denied.error(),
              "the memory figures of this machine is switched off on this install "
              "(VL_LOCALSERVICES=0)");
  }
}

// A POSIX host over sshd, with a `ps` on its PATH that prints more rows than the list keeps.
class SshProcessRoutes : public ProcessRoutes {
 protected:
  // The base SetUp runs last because it calls Envs(), which needs the port of the running sshd and
  // the key. A fatal failure on the way returns before that call, and the test body is then not
  // run.
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    // The directory is opened up with mode 0755 because the account that logs in over SSH has to
    // reach the ps script and its rows inside it.
    bin_ = std::make_unique<TempDir>();
    ::chmod(bin_->path().c_str(), 0755);
    std::string rows;
    // Row i has (i + 1) * 1024 KiB, so it reads as i + 1 MB, and its command is app0, app1 or app2
    // in turn. The sizes rise, which reveals whether a cut falls before or after sorting. Each
    // command line carries a token that must not appear in a reply.
    for (int i = 0; i < 450; ++i) {
      rows += Sprintf("%d 1 vltest 0.0 0.1 %d 10 /usr/bin/app%d --token s3cret\n", 1000 + i,
                      (i + 1) * 1024, i % 3);
    }
    ASSERT_TRUE(WriteFile(bin_->File("rows.txt"), rows, 0644));
    ASSERT_TRUE(WriteFile(bin_->File("ps"),
                          "#!/bin/sh\necho '  PID  PPID USER %CPU %MEM RSS ELAPSED COMMAND'\n"
                          "cat " +
                              bin_->File("rows.txt") + "\n",
                          0755));
    ssh::testing::SshdOptions opts;
    // The test directory comes first, so a bare ps resolves to the script, while the system
    // directories still supply the other commands, such as cat.
    opts.extra_config = {"SetEnv PATH=" + bin_->path() + ":/usr/bin:/bin"};
    auto s = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ =
        std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", (sshd_->dir() + "/known_hosts").c_str());
    auto key = sshd_->AddKey("id_proc");
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    ProcessRoutes::SetUp();
  }
  // The port and key exist only once SetUp has started sshd. %q writes the surrounding quotes
  // itself, so the key must not be quoted again in the template.
  std::string Envs() override {
    return Sprintf(R"([{"id":"box","type":"","host":"127.0.0.1","port":%d,"username":"%s",)"
                   R"("targetKey":%q}])",
                   sshd_->port(), ssh::testing::kTestUser, key_);
  }
  // Describes the same host as the entry from Envs(), for commands the test runs directly rather
  // than through a route. Keep the two in step, or the PIDs would belong to different hosts.
  actions::Env Box() {
    actions::Env e;
    e.ID = "box";
    e.Host = "127.0.0.1";
    e.Port = sshd_->port();
    e.Username = ssh::testing::kTestUser;
    e.TargetKey = key_;
    // The sshd fixture listens on this machine; these commands are the test's own, no caller's.
    e.RefuseThisMachine = false;
    return e;
  }
  // Whether the process has left the host's table (a killed process is reaped shortly after).
  bool WaitGone(int pid) {
    auto store = api::core::Cfg(*http::NewRequest("GET", "/"));
    // Up to 100 probes with 50 ms between them, so about five seconds plus the time the commands
    // take. A probe whose output lacks the word is simply tried again.
    for (int i = 0; i < 100; ++i) {
      // The full path bypasses the fake ps on PATH. A state such as "S" satisfies grep and nothing
      // is printed; "Z", or no line at all, makes it fail and "gone" is echoed. A zombie thus
      // already counts as gone.
      auto probe = api::core::RunEnvCommand(
          store, Sprintf("/usr/bin/ps -o stat= -p %d | grep -qv Z || echo gone", pid), Box());
      if (probe.output.find("gone") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Destruction runs from the bottom up: known_hosts_ goes before sshd_, whose directory its path
  // names, and bin_ goes last because the server's PATH refers to it.
  std::unique_ptr<TempDir> bin_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<ScopedEnv> known_hosts_;
  std::string key_;
};

TEST_F(SshProcessRoutes, PosixTableIsCappedAt399RowsAndMasked) {
  JSONReply r = Get("/api/processes?envId=box&limit=1000");
  ASSERT_EQ(r.status, 200) << r.body;
  // The script prints 450 rows, but only the first 399 are taken, so even a limit of 1000 shows no
  // more than that.
  EXPECT_EQ(Int(r.json, "sampled"), 399);
  EXPECT_EQ(Int(r.json, "shown"), 399);
  EXPECT_TRUE(r.json.at("capped").as_bool());
  EXPECT_EQ(r.str("memory"), "rss");
  EXPECT_GT(r.json.at("host").at("totalMB").to_number<double>(), 0);
  EXPECT_EQ(r.json.at("host").at("source").as_string(), "free");
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  const auto& first = r.json.at("processes").as_array()[0];
  EXPECT_EQ(json::GetString(first, "command"), "/usr/bin/app2 --token ***");
  // The cut comes before the sort: the largest row kept is i = 398 with 399 MB, not the 450 MB row
  // at the end of the output. 398 % 3 = 2, hence app2 as its command.
  EXPECT_EQ(first.at("rssMB").to_number<double>(), 399);

  JSONReply svc = Get("/api/processes/service?envId=box&service=APP1");
  ASSERT_EQ(svc.status, 200) << svc.body;
  EXPECT_EQ(svc.str("match"), "command-line");
  // Among i = 0 to 398, every third row runs app1, which makes 133. The query says APP1, so the
  // match ignores case.
  EXPECT_EQ(Int(svc.json, "sampled"), 133);
}

TEST_F(SshProcessRoutes, TermEndsASleepOnTheHost) {
  auto store = api::core::Cfg(*http::NewRequest("GET", "/"));
  auto started =
      api::core::RunEnvCommand(store, "nohup /bin/sleep 300 >/dev/null 2>&1 & echo $!", Box());
  ASSERT_TRUE(started.ok()) << started.error->message();
  // stoi stops at the newline that echo adds, but throws if the output does not start with a
  // number.
  int pid = std::stoi(std::string(started.output));
  JSONReply r = Post("/api/processes/kill", Sprintf(R"({"envId":"box","pids":[%d]})", pid));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("signal"), "TERM");
  // The sleep is not a child of the test process, so waitpid cannot be used here and the host's
  // table is polled instead.
  EXPECT_TRUE(WaitGone(pid));
  auto entries = audit_.Take();
  // Only the kill request is audited; starting the sleep and probing for it through RunEnvCommand
  // add no entries.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, Sprintf("signal=TERM pids=[%d]", pid));

  // Force sends KILL: the run's text is kill -KILL.
  auto second =
      api::core::RunEnvCommand(store, "nohup /bin/sleep 300 >/dev/null 2>&1 & echo $!", Box());
  int pid2 = std::stoi(std::string(second.output));
  JSONReply f =
      Post("/api/processes/kill", Sprintf(R"({"envId":"box","pids":[%d],"force":true})", pid2));
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.str("signal"), "KILL");
  EXPECT_TRUE(WaitGone(pid2));
}

}  // namespace
}  // namespace vl::modules::memory
