// Runs through the real HTTP server: on the panel's machine and over a real sshd, buffered and
// streamed, with their audit entries, alert events and snapshots.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/modules/custom_actions/actions_test_support.h"
#include "api/modules/custom_actions/run_internal.h"
#include "base/format.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::modules::custom_actions {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::ActionsPanel;

// Whether the process is gone (or only a zombie waiting to be collected).
bool processGone(const std::string& pid_text) {
  std::string pid(TrimSpace(pid_text));
  // An empty text means the pid is not known yet, which must not pass for a process that has
  // ended.
  if (pid.empty()) return false;
  auto stat = ReadFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  // The command name in parentheses may itself contain ")", so the last one is searched for. In
  // "123 (sh) Z 1" the state letter stands two places after it; the size check guards a cut-off
  // line.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

bool waitFor(const std::function<bool()>& cond, Duration limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep.
  return cond();
}

std::vector<std::string> snapshotFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a missing folder gives an empty list instead of an exception,
  // so "no snapshots" also holds before the folder is first made.
  for (const auto& e : std::filesystem::directory_iterator("web/static/snapshots", ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class RunTest : public ActionsPanel {
 protected:
  void SetUp() override {
    ActionsPanel::SetUp();
    // A folder every user may write, for the pid files of remote commands.
    share_ = wd_.File("share");
    std::filesystem::create_directories(share_);
    ::chmod(share_.c_str(), 0777);
    ::chmod(wd_.path().c_str(), 0755);
  }
  // Runs the action both ways; the buffered reply and the stream's events.
  std::pair<testing::Reply, testing::Stream> Both(const json::Object& body,
                                                  std::string_view as = "admin") {
    // The braces fix the order: the buffered run is finished before the streamed one starts.
    return {Run(body), RunStream(body, as)};
  }
  json::Object Req(std::string id,
                   std::initializer_list<std::pair<std::string, json::Value>> more = {}) {
    json::Object o;
    o["id"] = id;
    for (const auto& [k, v] : more) o[k] = v;
    return o;
  }
  std::string share_;
};

TEST_F(RunTest, OnThePanelHost) {
  // "slow" starts a second sleep in the background and writes down its pid, so the checks can
  // follow a grandchild of the panel and not just the shell that the time limit ends.
  const std::string pid = share_ + "/child.pid";
  WriteActions({
      Action("fail3", "echo before; exit 3"),
      Action("slow", "sleep 30 & echo $! > " + pid + "; sleep 30", {{"timeoutSec", 2}}),
      Action("lines", "echo generic",
             {{"commandLinux", "echo linux line"}, {"commandWindows", "echo windows line"}}),
      Action("ps", "echo hi", {{"shell", "powershell"}}),
      Action("dollar", "$(command -v true) && echo dollar ok"),
  });
  {
    auto [buffered, streamed] = Both(Req("fail3"));
    // The request succeeded although the action failed: the exit status is reported in the body,
    // next to the output printed before it.
    EXPECT_EQ(buffered.status, 200);
    EXPECT_EQ(json::GetString(buffered.json, "output"), "before\n");
    EXPECT_EQ(buffered.error(), "exit status 3");
    EXPECT_EQ(streamed.out(), "before\n");
    EXPECT_EQ(streamed.endError(), "exit status 3");
    EXPECT_EQ(streamed.endInt("exitCode"), 3);
    ASSERT_FALSE(streamed.events.empty());
    // Compared as text, so the order of the keys is pinned along with their values.
    EXPECT_EQ(json::Write(streamed.events.front()),
              "{\"t\":\"start\",\"target\":\"panel\",\"kind\":\"command\"}");
    EXPECT_EQ(streamed.content_type, "application/x-ndjson; charset=utf-8");
  }
  for (bool stream : {false, true}) {
    (void)RemoveFile(pid);
    std::string error;
    if (stream) {
      auto s = RunStream(Req("slow"));
      error = s.endError();
      EXPECT_EQ(s.endInt("exitCode"), -1);
    } else {
      error = Run(Req("slow")).error();
    }
    EXPECT_EQ(error, "timed out after 2s");
    auto child = ReadFile(pid);
    ASSERT_TRUE(child);
    // The child would live for 30 seconds, while the limit and this wait come to about 12, so a
    // child missed by the tree kill is still there when the wait gives up.
    EXPECT_TRUE(waitFor([&] { return processGone(*child); })) << "forked child " << *child;
  }
  // The panel's machine is POSIX: its Linux line runs, and the audit names that line.
  audit_.Take();
  EXPECT_EQ(json::GetString(Run(Req("lines")).json, "output"), "linux line\n");
  EXPECT_EQ(RunStream(Req("lines")).out(), "linux line\n");
  // The capture was emptied just before, so the two entries belong to the buffered and the
  // streamed run of "lines". Their detail is the Linux line, not the generic one stored beside it.
  auto audit = AuditOf("custom_action.run");
  ASSERT_EQ(audit.size(), 2u);
  for (const auto& e : audit) {
    EXPECT_EQ(e.Detail, "echo linux line");
    EXPECT_EQ(e.Target, "lines");
    EXPECT_EQ(e.User, "token:admin");
    EXPECT_EQ(e.Result, "ok");
  }
  {
    auto [buffered, streamed] = Both(Req("ps"));
    EXPECT_EQ(buffered.error(), "PowerShell is not available on this platform");
    // Just the start and end events: the shell was refused before a process existed, so there is
    // no output between them.
    EXPECT_EQ(streamed.events.size(), 2u);
    EXPECT_EQ(streamed.endInt("exitCode"), -1);
    EXPECT_EQ(streamed.endError(), "PowerShell is not available on this platform");
  }
  // A line that starts with "$" looks like PowerShell to a Windows panel; here it must reach the
  // POSIX shell unchanged.
  EXPECT_EQ(json::GetString(Run(Req("dollar")).json, "output"), "dollar ok\n");
}

TEST_F(RunTest, BackgroundOnThePanelHost) {
  // The limit of one second is set on purpose: the process has to outlive it, because background
  // runs are not timed.
  WriteActions({Action("bg", "sleep 30", {{"background", true}, {"timeoutSec", 1}})});
  auto buffered = Run(Req("bg", {{"snapshot", true}}));
  std::string out = json::GetString(buffered.json, "output");
  ASSERT_TRUE(out.starts_with("started in background (pid ")) << out;
  EXPECT_FALSE(buffered.json.as_object().contains("snapshot"));
  // The prefix "started in background (pid " is 27 characters long and ")" is one more. For pid
  // 4321 the text has 32 characters, and 32 - 28 leaves the 4 digits.
  std::string pid = out.substr(27, out.size() - 28);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(processGone(pid)) << "a background run has no time limit";
  ::kill(std::stoi(pid), SIGKILL);

  auto s = RunStream(Req("bg"));
  // Start, the notice and end. The streamed notice carries a line feed, which is why the pid below
  // is cut with 29 instead of 28.
  ASSERT_EQ(s.events.size(), 3u);
  std::string d = json::GetString(s.events[1], "d");
  EXPECT_TRUE(d.starts_with("started in background (pid ") && d.ends_with(")\n")) << d;
  EXPECT_EQ(s.endInt("exitCode"), -1);
  EXPECT_EQ(s.endError(), "");
  ::kill(std::stoi(d.substr(27, d.size() - 29)), SIGKILL);
  // The buffered run asked for a snapshot and still left no file, as a background run has no
  // result to keep.
  EXPECT_TRUE(snapshotFiles().empty());
}

TEST_F(RunTest, MetricLinesAreHiddenCountedAndKeptInTheSnapshot) {
  // The second metric line is indented by a space and must be recognized as well, hence the count
  // of 2 below.
  WriteActions({Action("m",
                       "echo a; echo '#METRIC disk_free_gb 12.5'; echo b; echo ' #METRIC "
                       "load{core=\"0\"} 1'; echo c")});
  auto buffered = Run(Req("m", {{"snapshot", true}}));
  EXPECT_EQ(json::GetString(buffered.json, "output"), "a\nb\nc\n");
  EXPECT_EQ(buffered.json.at("metrics").as_int64(), 2);
  std::string url = json::GetString(buffered.json, "snapshot");
  ASSERT_TRUE(url.starts_with("/static/snapshots/action_m_panel_")) << url;
  // "/static/snapshots/" is 18 characters long; what follows is the file name.
  auto text = ReadFile("web/static/snapshots/" + url.substr(18));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("# Custom action: m (m)\n# Target: panel\n# Time: ")) << *text;
  // The file keeps the raw output, metric lines included, although the reply above has them
  // removed.
  EXPECT_TRUE(text->ends_with(
      "# Result: ok\n\na\n#METRIC disk_free_gb 12.5\nb\n #METRIC load{core=\"0\"} 1\nc\n"))
      << *text;

  auto s = RunStream(Req("m", {{"snapshot", true}}));
  EXPECT_EQ(s.out(), "a\nb\nc\n");
  EXPECT_EQ(s.endInt("metrics"), 2);
  std::string surl = json::GetString(s.end(), "snapshot");
  ASSERT_FALSE(surl.empty());
  auto stext = ReadFile("web/static/snapshots/" + surl.substr(18));
  ASSERT_TRUE(stext);
  EXPECT_NE(stext->find("#METRIC disk_free_gb 12.5\n"), std::string::npos);
}

TEST_F(RunTest, TheStreamArrivesAsItIsWritten) {
  // The action waits for this file before it prints its second line, and the file is made by the
  // reader of the stream. So "second" follows promptly only if "first" was delivered while the
  // action was still running.
  const std::string go = share_ + "/go";
  WriteActions({Action("live", "echo first; i=0; while [ ! -e " + go +
                                   " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                                   "echo second")});
  bool saw_first_before_end = false;
  auto s = RunStream(Req("live"), "admin", [&](const json::Object& e) {
    if (json::GetString(e, "t") == "out" && json::GetString(e, "d") == "first\n") {
      saw_first_before_end = !FileExists(go);
      (void)WriteFile(go, "");
    }
  });
  EXPECT_TRUE(saw_first_before_end);
  EXPECT_EQ(s.out(), "first\nsecond\n");
  // The action gives up waiting after 200 rounds of 0.05 seconds, about 10 seconds. Output held
  // back to the end would therefore push the duration over this bound.
  EXPECT_LT(s.endInt("durationMs"), 9000);
}

TEST_F(RunTest, NineMebibytesStopAtEight) {
  // 9437184 bytes are 9 MiB, one more than the limit of 8388608. tr turns the zero bytes into
  // letters so that the output is plain text.
  WriteActions({Action("big", "head -c 9437184 /dev/zero | tr '\\000' a")});
  auto s = RunStream(Req("big"));
  EXPECT_EQ(s.out().size(), 8388608u);
  auto end = s.end();
  // The stream stops at the limit and reports the cut in its end event; the buffered reply has no
  // such key and says it in the text, with the 9437184 - 8388608 = 1048576 bytes dropped.
  EXPECT_TRUE(end.contains("truncated") && end.at("truncated").as_bool());
  auto buffered = Run(Req("big"));
  EXPECT_TRUE(json::GetString(buffered.json, "output")
                  .ends_with("\n... output truncated: 1048576 more bytes were produced and "
                             "discarded at the 8388608-byte limit ...\n"));
}

TEST_F(RunTest, RolesAndScopes) {
  WriteActions({Action("plain", "echo ok"), Action("adm", "echo ok", {{"minRole", "admin"}}),
                Action("onbox", "echo ok", {{"target", "box"}})});
  // The route itself turns a viewer away. The operator below passes the route and is stopped by
  // the action's own minRole, which is why that message names the action.
  EXPECT_EQ(Run(Req("plain"), "viewer").status, 403);
  auto op = Run(Req("adm"), "operator");
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.error(), "custom action adm requires admin role");
  EXPECT_EQ(Run(Req("nope")).status, 404);
  EXPECT_EQ(Run(Req("nope")).error(), "unknown custom action: nope");
  EXPECT_EQ(Call("GET", "/api/custom-actions/run", "").status, 405);
  // A token scoped to "box" does not reach the panel's own machine.
  audit_.Take();
  for (bool stream : {false, true}) {
    // A refusal comes before the stream has begun, as an ordinary JSON reply, so the streamed
    // request is sent with the plain call here.
    auto r = stream ? Call("POST", "/api/custom-actions/run",
                           json::Write(Req("plain", {{"stream", true}})), "box-only")
                    : Run(Req("plain"), "box-only");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), "this token is not scoped to environment local");
  }
  // One denial for the buffered and one for the streamed request, and no run entry: the scope is
  // checked before anything is executed.
  EXPECT_EQ(AuditOf("request.denied").size(), 2u);
  EXPECT_TRUE(AuditOf("custom_action.run").empty());
  // The same token may run where it is scoped (the environment is unknown here).
  auto boxed = Run(Req("onbox"), "box-only");
  // Status 200 shows that the scope check let the token through; the missing environment is then
  // reported as the outcome of the run.
  EXPECT_EQ(boxed.status, 200);
  EXPECT_EQ(boxed.error(), "unknown environment: box");
}

TEST_F(RunTest, AlertEvents) {
  // The hook is called from the server's side while the test reads the events, so both hold this
  // lock.
  std::mutex mu;
  std::vector<monitor::Event> events;
  alerts_ = [&](const monitor::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  // The hook refers to mu and events by reference. Being declared after them, this guard is
  // destroyed first and empties the hook while they still exist, even when an assertion leaves
  // early.
  struct Restore {
    AlertHook& hook;
    ~Restore() { hook = nullptr; }
  } restore{alerts_};
  WriteActions({Action("bad", "head -c 3000 /dev/zero | tr '\\000' x; exit 1"),
                Action("good", "echo fine")});
  // The file is rewritten between runs without restarting the panel, which works because the
  // settings are loaded for each outcome.
  auto config = [&](bool fail, bool audit) {
    ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                          Sprintf("{\"monitoring\":{\"alerts\":{\"enabled\":true,\"triggers\":{"
                                  "\"onActionFail\":%t,\"onActionAudit\":%t}}}}",
                                  fail, audit)));
  };
  // Hands over the collected events and leaves the list empty, so the counts below start from zero
  // for each step.
  auto take = [&] {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  };
  config(true, false);
  Run(Req("bad"));
  Run(Req("good"));
  auto got = take();
  // With the failure trigger alone, "good" must stay silent, so the single event comes from "bad".
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "action_failure");
  EXPECT_EQ(got[0].Target.Name, "bad");
  EXPECT_EQ(got[0].Message, "Action failed: exit status 1");
  // 3000 bytes were printed and 2000 are kept. The ellipsis (three bytes in UTF-8) and the mark
  // are added on top of the limit, not counted in it.
  EXPECT_EQ(got[0].Details["Output"], std::string(2000, 'x') + "\xe2\x80\xa6[truncated]");

  config(true, true);
  RunStream(Req("bad"));
  got = take();
  // One failed run gives both events in a fixed order. The audit event has no output attached, as
  // the empty details below show.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "action_failure");
  EXPECT_EQ(got[1].Type, "action_audit");
  EXPECT_EQ(got[1].Message, "Action bad executed by token:admin (result: error: exit status 1)");
  EXPECT_TRUE(got[1].Details.empty());

  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                        "{\"monitoring\":{\"alerts\":{\"enabled\":true,\"muted\":true,"
                        "\"triggers\":{\"onActionFail\":true}}}}"));
  // Alerts are enabled and the failure trigger is on, so the silence comes from "muted" alone.
  Run(Req("bad"));
  EXPECT_TRUE(take().empty());
}

TEST_F(RunTest, TryRunsADraftAndStoresNothing) {
  WriteActions({Action("kept", "true")});
  const std::string before = ReadActions();
  json::Object body;
  // The draft has no name and asks for a snapshot and a schedule. The run must supply the name
  // "Draft", keep no file and leave the stored list as it was.
  body["action"] = Action("", "echo drafted; echo '#METRIC x 1'",
                          {{"name", ""}, {"snapshot", true}, {"cron", "@hourly"}});
  audit_.Take();
  auto s = CallStream("/api/custom-actions/try", body);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.out(), "drafted\n");
  EXPECT_EQ(s.endInt("metrics"), 1);
  EXPECT_FALSE(s.end().contains("snapshot"));
  EXPECT_EQ(ReadActions(), before);
  EXPECT_TRUE(snapshotFiles().empty());
  auto audit = AuditOf("custom_action.try");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "panel");
  // The name was filled in before the audit, hence "draft Draft". The metric text stays, because
  // the detail is the command line and not its output.
  EXPECT_EQ(audit[0].Detail, "draft Draft (command): echo drafted; echo '#METRIC x 1'");

  EXPECT_EQ(Call("POST", "/api/custom-actions/try", json::Write(body), "operator").status, 403);
  // The command is valid, so the refusal is due to the background flag alone.
  body["action"] = Action("d", "sleep 1", {{"background", true}});
  auto bg = Call("POST", "/api/custom-actions/try", json::Write(body));
  EXPECT_EQ(bg.status, 400);
  EXPECT_EQ(bg.error(),
            "a background action returns before it prints anything, so there is nothing to show; "
            "switch off Run in background to try it");
  body["action"] = Action("d", "");
  EXPECT_EQ(Call("POST", "/api/custom-actions/try", json::Write(body)).error(),
            "action \"d\": command is required");
  // No envId is sent with target "env", so the environment looked up has an empty id, and the
  // message ends after the colon.
  body["action"] = Action("d", "true", {{"target", "env"}});
  auto env = Call("POST", "/api/custom-actions/try", json::Write(body));
  EXPECT_EQ(env.status, 404);
  EXPECT_EQ(env.error(), "unknown environment: ");
  body["action"] = Action("d", "echo local", {{"target", "local"}});
  EXPECT_EQ(CallStream("/api/custom-actions/try", body).out(), "local\n");
  // The token passes the admin check of the route but is held to "box", while a draft on the
  // panel's machine is judged as environment "local".
  EXPECT_EQ(Call("POST", "/api/custom-actions/try", json::Write(body), "box-only").error(),
            "this token is not scoped to environment local");
}

// A workspace panel's own machine is not the workspace's: a draft aimed at it is refused, and
// the refusal audited with the caller.
TEST(TryInWorkspace, TheDraftOnThePanelsMachineIsRefusedAndAudited) {
  api::core::testing::GateScope gate;
  api::core::testing::AuditCapture audit;
  http::ServeMux mux;
  RegisterCustomActionRoutes(mux, {});
  api::core::SetSaaSMode(true);
  auto req = http::NewRequest("POST", "/api/custom-actions/try",
                              R"({"action": {"name": "d", "command": "true", "target": "panel"}})");
  req->header.Set("Content-Type", "application/json");
  http::Recorder w;
  mux.Serve(w, *req);
  // Switched back before the checks, because a failed ASSERT leaves the function at once and would
  // carry workspace mode into later tests.
  api::core::SetSaaSMode(false);
  EXPECT_EQ(w.code, 403) << w.body;
  std::vector<audit::Entry> denied;
  for (auto& e : audit.Take()) {
    if (e.Action == "custom_action.denied") denied.push_back(std::move(e));
  }
  ASSERT_EQ(denied.size(), 1u);
  // The request carries no token, and such a caller is audited here as the user "local" in the
  // admin role.
  EXPECT_EQ(denied[0].User, "local");
  EXPECT_EQ(denied[0].Role, "admin");
  EXPECT_EQ(denied[0].Target, "panel");
  EXPECT_EQ(denied[0].Detail, "draft d: " + std::string(kPanelInWorkspace));
  EXPECT_EQ(denied[0].Result, "denied");
}

TEST_F(RunTest, WindowsEnvironmentsNeedWinRM) {
  // Neither host has to exist: both runs end at the environment's type, before an SSH client is
  // built. "win" gets the WinRM notice with its id filled in, and "odd" is refused for its unknown
  // type.
  json::Object win;
  win["id"] = "win";
  win["type"] = "windows";
  win["host"] = "10.0.0.9";
  json::Object odd;
  odd["id"] = "odd";
  odd["type"] = "mainframe";
  odd["host"] = "10.0.0.8";
  WriteEnvironments({win, odd});
  WriteActions(
      {Action("w", "Get-Date", {{"target", "win"}}), Action("o", "x", {{"target", "odd"}})});
  EXPECT_NE(Run(Req("w")).error().find("environment \"win\" is a Windows host, reached through "
                                       "PowerShell remoting (WinRM)"),
            std::string::npos);
  EXPECT_EQ(RunStream(Req("o")).endError(), "not yet supported for remote mainframe environments");
}

// ---- Over a real sshd --------------------------------------------------------------------

class RemoteRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    StartSshd();
    // StartSshd may skip the test or fail, and the environment for "box" makes sense only with a
    // running server.
    if (IsSkipped() || HasFatalFailure()) return;
    WriteEnvironments({SshEnv("box")});
  }
};

TEST_F(RemoteRunTest, ExitStatusTimeLimitAndMetrics) {
  if (IsSkipped()) return;
  const std::string pid = share_ + "/remote.pid";
  // "fail3" has a single quote in its line to prove that the quoting for the remote shell survives
  // it, and it prints to both outputs so that their different handling shows. "slow" again leaves
  // a child behind to check the tree kill, this time on the far side of the connection.
  WriteActions({
      Action("fail3", "echo \"it's\"; echo oops >&2; exit 3", {{"target", "box"}}),
      Action("slow", "echo waiting >&2; sleep 30 & echo $! > " + pid + "; sleep 30",
             {{"target", "box"}, {"timeoutSec", 2}}),
      Action("m", "echo a; echo '#METRIC up 1'; echo '#METRIC temp{zone=\"x\"} 3'; echo b",
             {{"target", "env"}}),
  });
  // A buffered run answers the standard output, and its standard error inside the failure; a
  // streamed run shows both as they come and ends with the bare status.
  auto [buffered, streamed] = Both(Req("fail3"));
  EXPECT_EQ(json::GetString(buffered.json, "output"), "it's\n");
  EXPECT_EQ(buffered.error(), "remote command failed: exit status 3 (oops)");
  EXPECT_EQ(streamed.out(), "it's\noops\n");
  EXPECT_EQ(streamed.endError(), "exit status 3");
  EXPECT_EQ(streamed.endInt("exitCode"), 3);
  EXPECT_EQ(json::GetString(streamed.events.front(), "target"), "box");

  for (bool stream : {false, true}) {
    (void)RemoveFile(pid);
    std::string error = stream ? RunStream(Req("slow")).endError() : Run(Req("slow")).error();
    // "waiting" goes to standard error. The buffered run puts it in brackets inside the failure,
    // while the streamed run has already shown it as output and ends with the bare reason.
    EXPECT_EQ(error, stream ? "timed out after 2s"
                            : "remote command failed: timed out after 2s "
                              "(waiting)")
        << stream;
    auto child = ReadFile(pid);
    ASSERT_TRUE(child);
    EXPECT_TRUE(waitFor([&] { return processGone(*child); })) << "remote child " << *child;
  }

  // The action's target is "env", so the envId sent here decides where it runs, and its id becomes
  // part of the snapshot's file name below.
  auto mb = Run(Req("m", {{"envId", "box"}, {"snapshot", true}}));
  EXPECT_EQ(json::GetString(mb.json, "output"), "a\nb\n");
  EXPECT_EQ(mb.json.at("metrics").as_int64(), 2);
  auto ms = RunStream(Req("m", {{"envId", "box"}, {"snapshot", true}}));
  EXPECT_EQ(ms.out(), "a\nb\n");
  EXPECT_EQ(ms.endInt("metrics"), 2);
  std::string url = json::GetString(ms.end(), "snapshot");
  ASSERT_TRUE(url.starts_with("/static/snapshots/action_m_box_")) << url;
  auto text = ReadFile("web/static/snapshots/" + url.substr(18));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("a\n#METRIC up 1\n#METRIC temp{zone=\"x\"} 3\nb\n")) << *text;
}

// A run for a caller who may not reach this machine (the mark the request's door hands on)
// dials no address of it, whatever kind the action is; the same run without the mark logs in.
TEST_F(RemoteRunTest, ARunMarkedForACallerHeldOffThisMachineDialsNothingHere) {
  if (IsSkipped()) return;
  auto store = std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                                &cfgstore::DesktopStore());
  json::Object code = Action("c", "");
  code["kind"] = "code";
  code["language"] = "python";
  code["code"] = "print('ran')";
  // Command and code actions reach SSH by different paths from execAction, so the mark has to be
  // proven on both.
  for (const json::Object& raw : {Action("e", "echo ran", {{"target", "box"}}), code}) {
    auto action = json::Unmarshal<CustomAction>(json::Write(raw));
    ASSERT_TRUE(action) << action.error().message();
    SCOPED_TRACE(action->ID);
    // The server's log keeps growing over the test, so the position is remembered and only the
    // lines added by this run are searched for a login.
    const size_t logged = sshd_->Log().size();
    std::string out;
    ExecInfo info;
    RunOutcome held = execAction(
        store, "box", [&](std::string_view d) { out += d; }, *action, info, true, true);
    ASSERT_TRUE(held.error);
    // The code run names the session it could not open around it.
    EXPECT_TRUE(held.error->message().ends_with(
        Sprintf("failed to connect to 127.0.0.2: dial tcp 127.0.0.2:%d: refused: 127.0.0.2 is an "
                "address of this machine, which the caller may not reach",
                sshd_->port())))
        << held.error->message();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Contains(sshd_->Log().substr(logged), "Accepted"));
  }
  std::string out;
  ExecInfo info;
  // The counterpart to the loop above: same server and environment, without the mark. Its success
  // shows that the mark caused the refusals, not a server that was out of reach. The action names
  // no target, because execAction takes it as an argument.
  auto plain = json::Unmarshal<CustomAction>(json::Write(Action("e", "echo ran")));
  ASSERT_TRUE(plain);
  RunOutcome run = execAction(
      store, "box", [&](std::string_view d) { out += d; }, *plain, info, true, false);
  EXPECT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(out, "ran\n");
}

TEST_F(RemoteRunTest, BackgroundReturnsAtOnce) {
  if (IsSkipped()) return;
  WriteActions({Action("bg", "sleep 20", {{"target", "box"}, {"background", true}})});
  auto began = std::chrono::steady_clock::now();
  auto r = Run(Req("bg"));
  auto s = RunStream(Req("bg"));
  // Together the two runs stay well under the 20 seconds of a single sleep, so neither waited for
  // its command.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(json::GetString(r.json, "output"), "");
  EXPECT_EQ(s.endError(), "");
  // The remote start was accepted, but the end of the command is unknown, so the code is -1
  // without an error.
  EXPECT_EQ(s.endInt("exitCode"), -1);
}

TEST_F(RemoteRunTest, ADroppedConnection) {
  if (IsSkipped()) return;
  const std::string started = share_ + "/started";
  // The file tells the buffered half of the test that the remote command is running, as that reply
  // shows nothing until it ends.
  WriteActions(
      {Action("hang", "touch " + started + "; echo started; sleep 30", {{"target", "box"}})});
  // The sessions are cut when the first output arrives, so the command has started but its closing
  // marker line has not been sent.
  auto s = RunStream(Req("hang"), "admin", [&](const json::Object& e) {
    if (json::GetString(e, "t") == "out") sshd_->KillSessions();
  });
  EXPECT_EQ(s.out(), "started\n");
  EXPECT_EQ(s.endError(), "the connection ended before the program reported how it finished");

  (void)RemoveFile(started);
  // A buffered run gives no event to act on, so a second thread waits for the file. The file left
  // by the streamed run was removed first; otherwise the sessions would be cut before this run had
  // started.
  std::thread killer([&] {
    if (waitFor([&] { return FileExists(started); })) sshd_->KillSessions();
  });
  auto r = Run(Req("hang"));
  killer.join();
  EXPECT_EQ(json::GetString(r.json, "output"), "started\n");
  // The brackets are empty because the command wrote nothing to standard error before the cut.
  EXPECT_EQ(r.error(),
            "remote command failed: the connection ended before the program reported how it "
            "finished ()");
}

}  // namespace
}  // namespace vl::modules::custom_actions
