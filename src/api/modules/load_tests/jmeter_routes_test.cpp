// The /api/jmeter/ routes through the request gate on a real server, with the fake jmeter of
// tests/services as the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "api/core/gate/security.h"
#include "api/modules/load_tests/jmeter_plan.h"
#include "api/modules/load_tests/routes_fixture_test.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::modules::load_tests {
namespace {

using testfix::Panel;
using vl::testing::ScopedEnv;

// Exercises the JMeter routes end to end: Plan writes a script, Start posts a run and returns its
// id, the registry's waitIdle lets that run end, and StatusRun, RunDir and the audit log show what
// it left behind. Paths are relative, so the helpers and the server must share one working
// directory. Anything read from a run folder before waitIdle may be incomplete.
class JMeter : public Panel {
 protected:
  // A plan in the plans folder with the fake's directives.
  void Plan(const std::string& name, const std::string& directives = "") {
    // A failed ASSERT leaves only Plan, not the test that called it; it also needs a function that
    // returns void.
    ASSERT_TRUE(MkdirAll("tests/jmeter"));
    // Directives sit inside the root element, so "<!-- fake: exit=3 -->" becomes an XML comment
    // within the plan and the file stays well-formed.
    ASSERT_TRUE(
        WriteFile("tests/jmeter/" + name, "<jmeterTestPlan>" + directives + "</jmeterTestPlan>\n"));
  }
  // Posts as operator because a viewer gets 403 on this route. The status check is an EXPECT since
  // ASSERT cannot be used in a function that returns a value, so after a refused start the calling
  // test still goes on.
  std::string Start(const std::string& body) {
    auto r = Call("POST", "/api/jmeter/run", body, "operator");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.str("run_id");
  }
  std::string RunDir(const std::string& id) { return "tests/jmeter/results/" + id; }
  // Looks the run up by id in the status list and returns a null value when none matches. A test
  // that is unsure of the run should check is_object() before reading fields.
  json::Value StatusRun(const std::string& id, const std::string& who = "viewer") {
    auto r = Call("GET", "/api/jmeter/status", "", who);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& v : r.json.at("runs").as_array()) {
      if (v.at("id") == id.c_str()) return v;
    }
    return nullptr;
  }
};

TEST_F(JMeter, GateAndMethodTable) {
  // An empty error or allow means that this part of the reply is not compared, not that it must be
  // empty.
  struct Case {
    std::string method, path, who;
    int status;
    std::string error, allow;
  };
  // The 405 rows call as admin, so a missing role cannot be what refuses them. The later rows use
  // allowed methods and vary the caller: too low a role gives 403, no caller 401, and a persona
  // without the action 403.
  std::vector<Case> cases = {
      {"DELETE", "/api/jmeter/templates", "admin", 405, "method DELETE not allowed", "GET, POST"},
      {"POST", "/api/jmeter/scripts", "admin", 405, "method POST not allowed", "GET"},
      {"GET", "/api/jmeter/run", "admin", 405, "method GET not allowed", "POST"},
      {"GET", "/api/jmeter/run-dynamic", "admin", 405, "method GET not allowed", "POST"},
      {"GET", "/api/jmeter/stop", "admin", 405, "method GET not allowed", "POST"},
      {"GET", "/api/jmeter/clear", "admin", 405, "method GET not allowed", "POST"},
      {"POST", "/api/jmeter/reports", "admin", 405, "method POST not allowed", "GET"},
      {"POST", "/api/jmeter/status", "admin", 405, "method POST not allowed", "GET"},
      {"POST", "/api/jmeter/console", "admin", 405, "method POST not allowed", "GET"},
      {"POST", "/api/jmeter/memory", "admin", 405, "method POST not allowed", "GET"},
      {"GET", "/api/jmeter/free-memory", "admin", 405, "method GET not allowed", "POST"},
      {"POST", "/api/jmeter/run", "viewer", 403, "", ""},
      {"POST", "/api/jmeter/stop", "viewer", 403, "", ""},
      {"GET", "/api/jmeter/status", "", 401, "", ""},
      {"GET", "/api/jmeter/status", "devops", 403, "this action is not included in your persona",
       ""},
      {"POST", "/api/jmeter/templates", "viewer", 403,
       "editing JMeter load templates requires operator role", ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, "{}", c.who);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.who << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header.Get("Allow"), c.allow) << c.path;
    }
  }
}

TEST_F(JMeter, Templates) {
  auto none = Call("GET", "/api/jmeter/templates", "", "viewer");
  EXPECT_EQ(none.status, 200);
  // Without a templates file the reply is a bare "[]" with no line end, unlike the save reply
  // below, which ends in one.
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.header.Get("Content-Type"), "application/json");
  // This name has an underscore, while a save writes the name with a hyphen. The odd spaces in the
  // content show that the stored text is returned as it is, not parsed and written again.
  ASSERT_TRUE(WriteFile("config/jmeter_templates.json", R"([ {"name":"old"} ])"));
  EXPECT_EQ(Call("GET", "/api/jmeter/templates", "", "viewer").body, R"([ {"name":"old"} ])");

  // The first entry is out of range in each field and is corrected rather than refused: a blank
  // name becomes "Untitled", threads 0 becomes 1, rampup -3 becomes 0 and loops 0 becomes 1. The
  // second entry must pass unchanged.
  auto saved = Call(
      "POST", "/api/jmeter/templates",
      R"([{"name":" ","threads":0,"rampup":-3,"loops":0},{"name":"Peak","threads":50,"rampup":10,"loops":3}])",
      "operator");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"status\":\"ok\",\"count\":2}\n");
  // Compares the whole file, so key order, two-space indentation and the absence of a final line
  // end are all fixed here.
  EXPECT_EQ(*ReadFile("config/jmeter-templates.json"),
            "[\n  {\n    \"name\": \"Untitled\",\n    \"threads\": 1,\n    \"rampup\": 0,\n    "
            "\"loops\": 1\n  },\n  {\n    \"name\": \"Peak\",\n    \"threads\": 50,\n    "
            "\"rampup\": 10,\n    \"loops\": 3\n  }\n]");
  auto entries = audit_.Take();
  // back() needs at least one entry, so an empty log has to end the test here.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "jmeter.templates.save");
  EXPECT_EQ(entries.back().Target, "config/jmeter-templates.json");
  EXPECT_EQ(entries.back().Detail, "2 template(s)");

  // The second body is a valid empty array padded to 1,100,002 bytes. Since a plain "[]" is
  // accepted below, its size alone gets it refused, with the same message as a wrong shape.
  for (std::string bad : {std::string(R"({"name":"x"})"), "[" + std::string(1100000, ' ') + "]"}) {
    auto r = Call("POST", "/api/jmeter/templates", bad, "operator");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "templates must be a JSON array of {name, threads, rampup, loops}");
  }
  EXPECT_EQ(Call("POST", "/api/jmeter/templates", "[]", "operator").body,
            "{\"status\":\"ok\",\"count\":0}\n");
}

TEST_F(JMeter, PlanListAndRunRefusals) {
  EXPECT_EQ(Call("GET", "/api/jmeter/scripts", "", "viewer").body, "[]\n");
  Plan("a.jmx");
  Plan("c.JMX");
  // A folder with a fitting name. It and the upper-case c.JMX must both be left out, so only a.jmx
  // is listed.
  ASSERT_TRUE(MkdirAll("tests/jmeter/b.jmx"));
  EXPECT_EQ(Call("GET", "/api/jmeter/scripts", "", "viewer").body, "[\"a.jmx\"]\n");

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A name with a path part, in either slash style, is 400 before the file is looked for; a good
  // name without a file is 404. The number 5 for threads fails the whole body, as this route takes
  // its figures as strings.
  std::vector<Case> cases = {
      {R"({"script":"../a.jmx"})", 400, "Invalid script name"},
      {R"({"script":"x/a.jmx"})", 400, "Invalid script name"},
      {R"({"script":"x\\a.jmx"})", 400, "Invalid script name"},
      {R"({"script":""})", 400, "Invalid script name"},
      {R"({"script":"none.jmx"})", 404, "Script not found"},
      {R"({"script":"a.jmx","threads":5})", 400, "Invalid request body"},
      {"not json", 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/jmeter/run", c.body, "operator");
    EXPECT_EQ(r.status, c.status) << c.body;
    // These refusals are plain text with a line end, so the raw body is compared and not the JSON
    // error field.
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
  // No refused request may leave a results folder behind.
  EXPECT_FALSE(DirExists("tests/jmeter/results"));
}

// Nothing below the plans folder or a run folder is reached through a link.
TEST_F(JMeter, LinksOutOfTheRunAndPlanFoldersAreRefused) {
  // The targets lie in a separate folder, and the word CANARY in one of them shows up in a reply
  // if a link is followed.
  vl::testing::TempDir outside("vl-jmeter-outside");
  ASSERT_TRUE(WriteFile(outside.File("canary.txt"), "CANARY"));
  ASSERT_TRUE(WriteFile(outside.File("plan.jmx"), "<jmeterTestPlan/>"));
  const std::string run = "tests/jmeter/results/web-20250314-091502";
  ASSERT_TRUE(MkdirAll(run + "/report/sub"));
  ASSERT_TRUE(WriteFile(run + "/report/index.html", "<p>ok</p>"));
  std::filesystem::create_directory_symlink(outside.path(), run + "/out");
  std::filesystem::create_symlink(outside.File("canary.txt"), run + "/report/canary.txt");
  std::filesystem::create_symlink(outside.File("canary.txt"), run + "/report/sub/index.html");
  // The link has an ordinary name inside the plans folder, so the name check lets it pass and only
  // a check of where it leads can refuse it.
  std::filesystem::create_symlink(outside.File("plan.jmx"), "tests/jmeter/evil.jmx");
  const std::string base = "/api/jmeter/report-files/web-20250314-091502";
  struct Case {
    std::string path;
    int status;
  };
  // The 200 rows show that real files beside the links are still served, and the last row that a
  // missing file is 404 and not taken for a link.
  const std::vector<Case> cases = {
      {base + "/out/canary.txt", 403},     // a folder that is a link
      {base + "/report/canary.txt", 403},  // a file that is a link
      {base + "/out/", 403},               // a listing through a link
      {base + "/report/sub/", 403},        // a folder whose page is a link
      {base + "/report/index.html", 200},
      {base + "/report/", 200},
      {base + "/report/missing.txt", 404},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.path, "", "viewer");
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // Checked for each reply whatever its status, so a right status code with leaked content still
    // fails.
    EXPECT_EQ(r.body.find("CANARY"), std::string::npos) << c.path;
    if (c.status == 403) {
      EXPECT_EQ(r.body,
                "that path leaves the run folder through a link; only the run's own files are "
                "served\n")
          << c.path;
    }
  }
  // The answer is 403, not the 400 of a bad name or the 404 of a missing script, which shows the
  // link itself is the reason.
  auto plan = Call("POST", "/api/jmeter/run", R"({"script":"evil.jmx"})", "operator");
  EXPECT_EQ(plan.status, 403);
  EXPECT_EQ(plan.body,
            "that plan is a link that leaves the plans folder; only plans inside it run\n");
  EXPECT_FALSE(DirExists("tests/jmeter/results/evil-20250314-091502"));
}

TEST_F(JMeter, RunWithTheFakeToTheEnd) {
  // Set in the server's own environment, so the env.txt check below can prove that the child
  // process does not inherit it.
  ScopedEnv secret("VL_TEST_MASTER_KEY", "do-not-pass");
  Plan("load.jmx");
  // The figures arrive as text: " 12 " is trimmed to 12, "12x" is not a number and counts as not
  // given, and "3" is taken as it is.
  std::string id =
      Start(R"({"script":"load.jmx","threads":" 12 ","rampUp":"12x","loopCount":"3"})");
  // The id is the script name without ".jmx", then date and time down to the millisecond, here
  // 047.
  EXPECT_EQ(id, "load-20250314-091502047");
  // The files and the final status are complete only after the run has ended, so this must come
  // before the reads.
  deps_.registry->waitIdle();
  std::vector<std::string> args = Split(*ReadFile(RunDir(id) + "/args.txt"), "\n");
  std::string dir = RunDir(id);
  // No ramp-up property appears, because "12x" gave no figure. The empty last element comes from
  // splitting text that ends in a line break.
  EXPECT_EQ(args,
            (std::vector<std::string>{"-n", "-t", "tests/jmeter/load.jmx", "-l",
                                      dir + "/result.jtl", "-e", "-o", dir + "/report", "-j",
                                      dir + "/jmeter.log", "-Jthreads=12", "-Jloopcount=3", ""}));
  std::string env = *ReadFile(dir + "/env.txt");
  // The whole VL_ prefix has to be absent, not just the key set above, while PATH still reaches
  // the program.
  EXPECT_EQ(env.find("VL_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos);

  json::Value v = StatusRun(id);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("status"), "completed");
  EXPECT_EQ(v.at("engine"), "jmeter");
  EXPECT_EQ(v.at("mode"), "static");
  EXPECT_EQ(v.at("threads"), 12);
  EXPECT_EQ(v.at("rampUp"), 0);
  // Worked out from the request, 12 threads times 3 loops, and so independent of the 4 samples the
  // fake really reported.
  EXPECT_EQ(v.at("expectedSamples"), 36);
  EXPECT_EQ(v.at("hasReport"), true);
  EXPECT_EQ(v.at("startedAt"), "2025-03-14T09:15:02Z");
  EXPECT_EQ(v.at("progress").at("phase"), "finished");
  EXPECT_EQ(v.at("progress").at("message"), "RUN COMPLETED SUCCESSFULLY");
  EXPECT_EQ(v.at("progress").at("samples"), 4);
  EXPECT_TRUE(ReadFile(dir + "/console.log")->ends_with("\n--- RUN COMPLETED SUCCESSFULLY ---\n"));

  auto audits = audit_.Take();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().Action, "jmeter.run");
  EXPECT_EQ(audits.back().Target, id);
  // The audit entry writes the unusable ramp-up as 0, although no such property was passed to the
  // program.
  EXPECT_EQ(audits.back().Detail, "mode=static threads=12 rampup=0 loops=3");

  auto page = Call("GET", "/api/jmeter/report-files/" + id + "/report/index.html", "", "viewer");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("fake dashboard"), std::string::npos);
  // The sample file carries the target's text: it never goes out as a page.
  ASSERT_TRUE(WriteFile(dir + "/result.jtl", "<html><script>alert(1)</script></html>\n"));
  auto jtl = Call("GET", "/api/jmeter/report-files/" + id + "/result.jtl", "", "viewer");
  EXPECT_EQ(jtl.status, 200);
  EXPECT_EQ(jtl.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Without nosniff a browser could guess HTML from the content despite the text/plain type.
  EXPECT_EQ(jtl.header.Get("X-Content-Type-Options"), "nosniff");

  // Only a lower-case ".jmx" leaves the id.
  Plan("x.JMX");
  // The prefix stops after the first millisecond digit, so the last two digits of the id are left
  // open.
  EXPECT_TRUE(Start(R"({"script":"x.JMX"})").starts_with("x.JMX-20250314-0915020"));
}

TEST_F(JMeter, NonZeroExitFails) {
  Plan("bad.jmx", "<!-- fake: exit=3 -->");
  // Exit code 3 has to show up in three places: the failed status, the error text and the last
  // line of the console log.
  std::string id = Start(R"({"script":"bad.jmx"})");
  deps_.registry->waitIdle();
  json::Value v = StatusRun(id);
  EXPECT_EQ(v.at("status"), "failed");
  EXPECT_EQ(v.at("error"), "exit status 3");
  EXPECT_TRUE(ReadFile(RunDir(id) + "/console.log")
                  ->ends_with("\n--- RUN EXITED WITH ERROR: exit status 3 ---\n"));
  // No figures given: no properties passed.
  EXPECT_EQ(ReadFile(RunDir(id) + "/args.txt")->find("-J"), std::string::npos);
}

// A handle whose stop fails and whose end the test decides.
class stuckProc : public loadProc {
 public:
  std::unique_ptr<ConsoleWriter> Console() override { return nullptr; }
  // Fails without touching done, so Wait stays blocked: the picture of a process that could not be
  // ended.
  Result<void> Stop() override { return Fail("operation not permitted"); }
  Result<void> Wait() override {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping and after each wake-up, so a finish() that comes
    // before Wait, or a spurious wake-up, does no harm.
    cv.wait(lock, [&] { return done; });
    return Ok();
  }
  void finish() {
    // done changes under the lock, so the signal cannot fall between the waiter's test and its
    // sleep and be lost.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // Guards done, which the test's thread sets and the waiting side reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

TEST_F(JMeter, FailedStopKeepsTheSlotAndIsNotAuditedOK) {
  // Shared between the record and the test, so the test can still end the process after the run is
  // registered.
  auto proc = std::make_shared<stuckProc>();
  auto rec = std::make_shared<jmeterRun>();
  rec->ID = "stuck-1";
  rec->Engine = "jmeter";
  auto outcome = deps_.registry->Register(rec, [&](jmeterRun& r) -> Result<void> {
    r.proc = proc;
    return Ok();
  });
  ASSERT_TRUE(std::holds_alternative<RunPtr>(outcome));
  auto r = Call("POST", "/api/jmeter/stop", "{}", "operator");
  // The route still says "stopped" when nothing was stopped; the count 0 and the empty id list
  // carry the result, and the failure itself is in the audit entry below.
  EXPECT_EQ(r.body, "{\"status\":\"stopped\",\"stopped\":0,\"ids\":[]}\n");
  auto audits = audit_.Take();
  EXPECT_EQ(audits.back().Result, "error: stuck-1: operation not permitted");
  EXPECT_EQ(deps_.registry->countLiveJMeterRuns(), 1);  // the process has not ended
  // Free memory with force goes on although a run holds its slot.
  EXPECT_EQ(Call("POST", "/api/jmeter/free-memory", "{}", "operator").status, 409);
  EXPECT_EQ(Call("POST", "/api/jmeter/free-memory", R"({"force":true})", "operator").status, 200);
  // Has to precede waitIdle, since Wait returns only after finish() and the run would otherwise
  // stay live.
  proc->finish();
  deps_.registry->waitIdle();
  EXPECT_EQ(deps_.registry->countLiveJMeterRuns(), 0);
  // Wait returned without error, yet the run ends as "stopped" and not "completed": the stop
  // request counts even though Stop itself failed.
  EXPECT_EQ(StatusRun("stuck-1").at("status"), "stopped");
}

TEST_F(JMeter, StopKillsTheTree) {
  std::string pidfile = wd_.File("child.pid");
  // The first directive keeps the program alive long enough to be stopped; the second makes it
  // fork a child and write that child's pid to the file.
  Plan("slow.jmx", "<!-- fake: sleep=60 --><!-- fake: child=" + pidfile + " -->");
  std::string id = Start(R"({"script":"slow.jmx"})");
  pid_t child = 0;
  // Waits up to 5 seconds (500 times 10 ms). The file can exist before the pid is in it, so empty
  // text counts as not ready; stoi would throw on it.
  for (int i = 0; i < 500 && child == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto t = ReadFile(pidfile); t && !t->empty()) child = std::stoi(*t);
  }
  ASSERT_GT(child, 0);
  // An id that matches no run must leave the real one alone, which the next stop proves by still
  // finding it.
  EXPECT_EQ(Call("POST", "/api/jmeter/stop", R"({"id":"other"})", "operator").body,
            "{\"status\":\"not_running\",\"stopped\":0}\n");
  auto stopped = Call("POST", "/api/jmeter/stop", R"({"id":7})", "operator");  // no id: all
  EXPECT_EQ(stopped.body, "{\"status\":\"stopped\",\"stopped\":1,\"ids\":[\"" + id + "\"]}\n");
  deps_.registry->waitIdle();
  json::Value v = StatusRun(id);
  EXPECT_EQ(v.at("status"), "stopped");
  EXPECT_EQ(v.at("progress").at("message"), "RUN STOPPED BY USER");
  EXPECT_TRUE(ReadFile(RunDir(id) + "/console.log")->ends_with("\n--- RUN STOPPED BY USER ---\n"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    // A missing stat file means the pid is gone. ") Z" is the end of the process name followed by
    // the zombie state: such a process is dead and only waits to be collected. The loop allows 2
    // seconds.
    auto stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the forked child survived the stop";
  auto audits = audit_.Take();
  EXPECT_EQ(audits.back().Action, "jmeter.stop");
  EXPECT_EQ(audits.back().Target, id);
  EXPECT_EQ(audits.back().Result, "ok");
}

TEST_F(JMeter, FifthStartAnywhereIsRefused) {
  Plan("a.jmx");
  // Runs 0 and 2 are jmeter in the default scope, 1 and 3 native in scope "ws". All four count
  // towards the limit, so neither another scope nor another engine gives extra room.
  for (int i = 0; i < 4; i++) {
    auto rec = std::make_shared<jmeterRun>();
    rec->Scope = i % 2 ? "ws" : "";
    rec->ID = "held-" + std::to_string(i);
    rec->Engine = i % 2 ? "native" : "jmeter";
    rec->Status = "running";
    deps_.registry->addForTest(rec);
  }
  auto r = Call("POST", "/api/jmeter/run", R"({"script":"a.jmx"})", "operator");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(),
            "4 JMeter tests are already running (the limit is 4) — each run is a full JVM, so "
            "more would starve the host");
  // The refusal comes before any run folder is made.
  EXPECT_FALSE(DirExists("tests/jmeter/results"));
  auto status = Call("GET", "/api/jmeter/status", "", "viewer");
  // Status counts just the two runs of the caller's own scope, while the limit and the free-memory
  // refusal below count all 4.
  EXPECT_EQ(status.json.at("running"), 2);
  EXPECT_EQ(status.json.at("maxConcurrent"), 4);
  auto free = Call("POST", "/api/jmeter/free-memory", "{}", "operator");
  EXPECT_EQ(free.status, 409);
  EXPECT_EQ(free.error(),
            "4 JMeter test(s) still running — wait for them to finish, or resend with force to "
            "reclaim anyway");
  EXPECT_EQ(Call("POST", "/api/jmeter/clear", "", "operator").status, 409);
  // These records have no process whose end would close them, so each scope is marked stopped by
  // hand.
  deps_.registry->MarkStopped("", "");
  deps_.registry->MarkStopped("ws", "");
}

TEST_F(JMeter, StatusBaselineAndFreeMemory) {
  auto empty = Call("GET", "/api/jmeter/status", "", "viewer");
  EXPECT_EQ(empty.json.at("runs").as_array().size(), 0u);
  EXPECT_EQ(empty.json.at("suggestReclaim"), false);
  EXPECT_EQ(empty.header.Get("Content-Type"), "application/json");
  // Two finished runs that began with 5000 and 4000 MB in use. The suggestion is on at 4100 and
  // off at 3900, so it follows the 4000 figure: 4100 is still well under 5000.
  for (double mb : {5000.0, 4000.0}) {
    auto rec = std::make_shared<jmeterRun>();
    rec->ID = "done-" + std::to_string(static_cast<int>(mb));
    rec->Status = "completed";
    rec->StartedAt = testfix::kStart;
    rec->EndedAt = testfix::kStart + std::chrono::seconds(90);
    rec->StartUsedMB = mb;
    deps_.registry->addForTest(rec);
  }
  setUsedMB(4100);
  auto s = Call("GET", "/api/jmeter/status", "", "viewer");
  EXPECT_EQ(s.json.at("suggestReclaim"), true);
  EXPECT_EQ(s.json.at("runs").at(0).at("elapsedSeconds"), 90);
  // The start, 09:15:02, plus 90 seconds gives 09:16:32.
  EXPECT_EQ(s.json.at("runs").at(0).at("endedAt"), "2025-03-14T09:16:32Z");
  setUsedMB(3900);
  EXPECT_EQ(Call("GET", "/api/jmeter/status", "", "viewer").json.at("suggestReclaim"), false);

  auto freed = Call("POST", "/api/jmeter/free-memory", "", "operator");
  ASSERT_EQ(freed.status, 200) << freed.body;
  // The used figure is held at 3900 by the test, so before and after are equal and the difference
  // is 0.
  EXPECT_EQ(freed.json.at("freedMB"), 0);
  EXPECT_EQ(freed.json.at("steps").at(0).at("name"), "Velmora heap");
  auto entry = audit_.Take().back();
  EXPECT_EQ(entry.User, "token:operator");
  EXPECT_EQ(entry.Role, "operator");
  EXPECT_EQ(entry.Action, "jmeter.free_memory");
  EXPECT_EQ(entry.Target, "");
  EXPECT_EQ(entry.Detail, "used 3900.0 MB -> 3900.0 MB");
  EXPECT_EQ(entry.Result, "ok");
}

TEST_F(JMeter, ConsoleOffsets) {
  std::string dir = "tests/jmeter/results/r-1";
  ASSERT_TRUE(MkdirAll(dir));
  ASSERT_TRUE(WriteFile(dir + "/console.log", "0123456789"));
  auto call = [&](std::string q) { return Call("GET", "/api/jmeter/console?" + q, "", "viewer"); };
  // The offset counts bytes already read: 4 of 10 leaves "456789".
  EXPECT_EQ(call("id=r-1&offset=4").json.at("data"), "456789");
  EXPECT_EQ(call("id=r-1&offset=99").json.at("data"), "0123456789");  // replaced file
  EXPECT_EQ(call("id=r-1&offset=-5").json.at("data"), "0123456789");
  // An offset equal to the size means nothing new. Only one beyond the size, like 99 above, starts
  // again from the beginning.
  EXPECT_EQ(call("id=r-1&offset=10").json.at("data"), "");
  // The run has no jmeter log, which gives an empty result and not an error.
  EXPECT_EQ(call("id=r-1&log=jmeter").body, "{\"offset\":0,\"size\":0,\"data\":\"\"}\n");
  // %5C is an encoded backslash, so the id has to be checked after decoding.
  for (std::string bad : {"id=", "id=a/b", "id=..", "id=a%5Cb"}) {
    auto r = call(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "invalid run id");
  }
  ASSERT_TRUE(WriteFile(dir + "/console.log", std::string(1048576, 'x')));
  auto big = call("id=r-1&offset=0");
  // The data is limited to 262,144 bytes, a quarter of this file, yet the returned offset is
  // already the end of the file. A caller that continues from it gets only new output, not the
  // rest of the old.
  EXPECT_EQ(big.json.at("offset"), 1048576);
  EXPECT_EQ(big.json.at("data").as_string().size(), 262144u);
  EXPECT_EQ(big.header.Get("Content-Type"), "application/json");
}

TEST_F(JMeter, ClearKeepsOtherWorkspacesAndIsAudited) {
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/old-1/report"));
  // Other workspaces keep their runs below the very results folder that is being cleared, so the
  // clear has to pass over this branch and cannot simply delete the whole folder.
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/workspaces/acme/run-1"));
  ASSERT_TRUE(MkdirAll("tests/jmeter/dynamic_runs"));
  ASSERT_TRUE(WriteFile("tests/jmeter/dynamic_runs/dynamic_1.jmx", "x"));
  auto r = Call("POST", "/api/jmeter/clear", "", "operator");
  EXPECT_EQ(r.body, "{\"status\":\"cleared\"}\n");
  EXPECT_FALSE(DirExists("tests/jmeter/results/old-1"));
  EXPECT_TRUE(DirExists("tests/jmeter/results/workspaces/acme/run-1"));
  EXPECT_FALSE(DirExists("tests/jmeter/dynamic_runs"));
  auto audits = audit_.Take();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().Action, "jmeter.clear");
  EXPECT_EQ(audits.back().User, "token:operator");
}

TEST_F(JMeter, ReportsList) {
  // The script name itself holds hyphens, so the id must be split from the right: the last two
  // parts are the timestamp and the rest, "my-api-test", is the script.
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/my-api-test-20250314-091502047/report"));
  ASSERT_TRUE(
      WriteFile("tests/jmeter/results/my-api-test-20250314-091502047/report/index.html", "x"));
  // An id without a timestamp is listed too, with the whole id as its script and an empty
  // timestamp.
  ASSERT_TRUE(MkdirAll("tests/jmeter/results/plain"));
  // A plain file among the run folders must not show up as a report.
  ASSERT_TRUE(WriteFile("tests/jmeter/results/baselines.json", "{}"));
  auto r = Call("GET", "/api/jmeter/reports", "", "viewer");
  EXPECT_EQ(r.body,
            "[{\"id\":\"plain\",\"script\":\"plain\",\"timestamp\":\"\",\"hasReport\":false},"
            "{\"id\":\"my-api-test-20250314-091502047\",\"script\":\"my-api-test\","
            "\"timestamp\":\"20250314-091502047\",\"hasReport\":true}]\n");
}

TEST_F(JMeter, GeneratedPlan) {
  // Mixes good and odd input: threads 2.9 is cut to 2 and rampup "5" is read as 5. The header
  // without a name and the bare 7 are dropped, while X-N stays with an empty value because 3 is
  // not a string.
  auto r = Call(
      "POST", "/api/jmeter/run-dynamic",
      R"({"api":{"method":"POST","url":"http://127.0.0.1/a?x=1&y=<2>","body":"{\"q\":\"it's\"}",)"
      R"("headers":[{"name":"X-A","value":"v&1"},{"value":"no name"},7,{"name":"X-N","value":3}]},)"
      R"("template":{"threads":2.9,"rampup":"5","loops":4}})",
      "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.str("run_id");
  EXPECT_EQ(id.rfind("dynamic_", 0), 0u);
  deps_.registry->waitIdle();
  // The part of the run id before the first hyphen is also the name of the generated plan file.
  auto list = Split(id, "-");
  std::string plan = *ReadFile("tests/jmeter/dynamic_runs/" + list[0] + ".jmx");
  // Header entries are joined with a line break and six tabs, while the rest of the plan is
  // indented with spaces. The comparison is exact, so both must be kept.
  const std::string tabs = "\n\t\t\t\t\t\t";
  std::string want = R"(<?xml version="1.0" encoding="UTF-8"?>
<jmeterTestPlan version="1.2" properties="5.0" jmeter="5.6.3">
  <hashTree>
    <TestPlan guiclass="TestPlanGui" testclass="TestPlan" testname="Dynamic API Load Test">
      <elementProp name="TestPlan.user_defined_variables" elementType="Arguments">
        <collectionProp name="Arguments.arguments"/>
      </elementProp>
    </TestPlan>
    <hashTree>
      <ThreadGroup guiclass="ThreadGroupGui" testclass="ThreadGroup" testname="Thread Group">
        <intProp name="ThreadGroup.num_threads">2</intProp>
        <intProp name="ThreadGroup.ramp_time">5</intProp>
        <elementProp name="ThreadGroup.main_controller" elementType="LoopController">
          <boolProp name="LoopController.continue_forever">false</boolProp>
          <intProp name="LoopController.loops">4</intProp>
        </elementProp>
      </ThreadGroup>
      <hashTree>
        <HeaderManager guiclass="HeaderPanel" testclass="HeaderManager" testname="HTTP Header Manager">
          <collectionProp name="HeaderManager.headers">)" +
                     tabs + R"(<elementProp name="" elementType="Header">)" + tabs +
                     R"(<stringProp name="Header.name">X-A</stringProp>)" + tabs +
                     R"(<stringProp name="Header.value">v&amp;1</stringProp>)" + tabs +
                     "</elementProp>" + tabs + R"(<elementProp name="" elementType="Header">)" +
                     tabs + R"(<stringProp name="Header.name">X-N</stringProp>)" + tabs +
                     R"(<stringProp name="Header.value"></stringProp>)" + tabs + "</elementProp>" +
                     R"(
          </collectionProp>
        </HeaderManager>
        <hashTree/>
        <HTTPSamplerProxy guiclass="HttpTestSampleGui" testclass="HTTPSamplerProxy" testname="API Request">
          <stringProp name="HTTPSampler.path">http://127.0.0.1/a?x=1&amp;y=&lt;2&gt;</stringProp>
          <stringProp name="HTTPSampler.method">POST</stringProp>
          <boolProp name="HTTPSampler.follow_redirects">true</boolProp>
          <boolProp name="HTTPSampler.use_keepalive">true</boolProp>
          <boolProp name="HTTPSampler.postBodyRaw">true</boolProp>
          <elementProp name="HTTPsampler.Arguments" elementType="Arguments">
            <collectionProp name="Arguments.arguments">
              <elementProp name="" elementType="HTTPArgument">
                <boolProp name="HTTPArgument.always_encode">false</boolProp>
                <stringProp name="Argument.value">{&quot;q&quot;:&quot;it&apos;s&quot;}</stringProp>
                <stringProp name="Argument.metadata">=</stringProp>
              </elementProp>
            </collectionProp>
          </elementProp>
        </HTTPSamplerProxy>
        <hashTree/>
      </hashTree>
    </hashTree>
  </hashTree>
</jmeterTestPlan>
)";
  // Covers escaping as well: &, <, >, double and single quotes from the request must arrive as XML
  // entities, or a URL or body could break the plan.
  EXPECT_EQ(plan, want);
  json::Value v = StatusRun(id);
  EXPECT_EQ(v.at("mode"), "dynamic");
  // The status shows the URL as it was sent; escaping applies only to the plan file.
  EXPECT_EQ(v.at("target"), "POST http://127.0.0.1/a?x=1&y=<2>");
  EXPECT_EQ(v.at("threads"), 2);
  EXPECT_EQ(v.at("rampUp"), 5);
  EXPECT_EQ(v.at("loops"), 4);

  // Defaults for an empty request.
  DynamicPlan d = dynamicPlanFrom(json::Object{});
  // Called directly, without a run, so these are the figures used when the request leaves them
  // out.
  EXPECT_EQ(d.threads, 10);
  EXPECT_EQ(d.rampup, 5);
  EXPECT_EQ(d.loops, 1);
  EXPECT_EQ(d.method, "GET");
}

TEST_F(JMeter, GeneratedPlansRunNoFunctions) {
  // One case each for the URL, the body and a header value, since all three are copied into the
  // plan.
  for (std::string api : {R"({"url":"http://127.0.0.1/${__time()}"})",
                          R"({"url":"http://x/","body":"${__groovy(1)}"})",
                          R"({"url":"http://x/","headers":[{"name":"X","value":"${__P(a)}"}]})"}) {
    auto r = Call("POST", "/api/jmeter/run-dynamic", R"({"api":)" + api + "}", "operator");
    EXPECT_EQ(r.status, 400) << api;
    EXPECT_EQ(r.body,
              "the request holds ${__…}, which JMeter would run as a function on this machine\n");
  }
  // The check comes before the plan is written, so a refused request leaves no file.
  EXPECT_FALSE(DirExists("tests/jmeter/dynamic_runs"));
  // "${host}" lacks the two underscores of a function call and is only a variable, so it must
  // still be accepted.
  auto plain =
      Call("POST", "/api/jmeter/run-dynamic", R"({"api":{"url":"http://x/${host}"}})", "operator");
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(JMeter, WorkspaceModeRunsNoJMeter) {
  api::core::InitSecurity(nullptr);  // the local caller, without accounts
  // This mode is set for the whole process and not for one request, so it holds for all calls
  // below.
  api::core::SetSaaSMode(true);
  ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", nullptr);
  Plan("a.jmx");
  for (std::string path : {"/api/jmeter/run", "/api/jmeter/run-dynamic"}) {
    // The empty caller that got 401 in the gate table is let in here as the local caller, so the
    // 403 comes from the mode and not from a missing login.
    auto r = Call("POST", path, R"({"script":"a.jmx"})", "");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(),
              "JMeter runs are not available in workspace mode; use the built-in engine");
  }
  ScopedEnv allowed("VL_ALLOW_INTERNAL_EGRESS", "true");
  // The same request that was refused above now runs; the only change is the variable set to
  // "true".
  EXPECT_EQ(Call("POST", "/api/jmeter/run", R"({"script":"a.jmx"})", "").status, 200);
}

}  // namespace
}  // namespace vl::modules::load_tests
