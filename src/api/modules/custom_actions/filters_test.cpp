// The output filters and texts of runs, fed as tables of split writes.
#include <gtest/gtest.h>

#include "api/core/gate/security.h"
#include "api/modules/custom_actions/process.h"
#include "api/modules/custom_actions/run_internal.h"
#include "api/modules/custom_actions/stream.h"
#include "base/files.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/work_dir.h"

namespace vl::modules::custom_actions {
namespace {

constexpr const char* kMarker = "VLRUN-0123456789ab:";

struct Passed {
  std::vector<std::string> writes;
  std::string all() const { return Join(writes, ""); }
};

TEST(MarkerFilterTest, SplitWrites) {
  struct Case {
    std::string what;
    std::vector<std::string> writes;
    std::string passed;
    std::string exit;                             // "" when none recorded
    std::vector<std::string> passed_after_first;  // what the first write already let through
  };
  const std::string m = kMarker;
  const Case cases[] = {
      {"marker line whole", {"hello\n" + m + "EXIT=3\n"}, "hello\n", "3", {"hello\n"}},
      {"marker split in two",
       {"out\nVLRUN-01", "23456789ab:EXIT=0\nafter\n"},
       "out\nafter\n",
       "0",
       {"out\n"}},
      {"text before marker on a line", {"abc" + m + "EXIT=1\r\n"}, "abc", "1", {"abc"}},
      {"looks like marker but differs", {"VLRUN-01", "X rest\n"}, "VLRUN-01X rest\n", "", {}},
      {"final line without feed", {"x\n" + m + "EXIT=5"}, "x\n", "5", {"x\n"}},
      {"line without = ignored", {m + "NOTHING\n" + m + "EXIT=2\n"}, "", "2", {}},
      {"last of a key wins", {m + "EXIT=1\n", m + "EXIT=4\n"}, "", "4", {}},
  };
  for (const auto& c : cases) {
    Passed p;
    markerFilter f([&](std::string_view d) { p.writes.emplace_back(d); }, m);
    std::vector<std::string> after_first;
    for (size_t i = 0; i < c.writes.size(); i++) {
      f.Write(c.writes[i]);
      if (i == 0) after_first = p.writes;
    }
    f.Close();
    EXPECT_EQ(p.all(), c.passed) << c.what;
    EXPECT_EQ(f.Value("EXIT").value_or(""), c.exit) << c.what;
    EXPECT_EQ(after_first, c.passed_after_first) << c.what;
  }
}

TEST(MarkerFilterTest, ExeCallback) {
  std::string exe;
  markerFilter f([](std::string_view) {}, kMarker);
  f.onExe = [&](const std::string& v) { exe = v; };
  f.Write(std::string(kMarker) + "EXE=/usr/bin/python3\n");
  EXPECT_EQ(exe, "/usr/bin/python3");
}

TEST(FinishRemoteTest, Results) {
  CustomAction a;
  a.TimeoutSec = 120;
  struct Case {
    std::string exit;  // "" for none
    bool timed_out;
    std::optional<Error> err;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"0", false, std::nullopt, 0, ""},
      {"3", false, std::nullopt, 3, "exit status 3"},
      {"124", false, std::nullopt, 124, "timed out after 2m0s"},
      {"137", false, std::nullopt, 137, "timed out after 2m0s"},
      {"abc", false, std::nullopt, -1, "the program ended with an unreadable status \"abc\""},
      {"", true, std::nullopt, -1, "timed out after 2m0s"},
      {"", false, Error("boom"), -1, "boom"},
      {"", false, std::nullopt, -1, std::string(kConnectionEnded)},
  };
  for (const auto& c : cases) {
    markerFilter f([](std::string_view) {}, kMarker);
    if (!c.exit.empty()) f.Write(std::string(kMarker) + "EXIT=" + c.exit + "\n");
    RunOutcome r = finishRemote(-1, f, c.timed_out, c.err, a);
    EXPECT_EQ(r.exit_code, c.code) << c.exit;
    EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.exit;
  }
}

TEST(RemoteCommandTest, Forms) {
  CustomAction a;
  a.TimeoutSec = 60;
  EXPECT_EQ(remotePosixCommand("echo 'hi' && it's", a),
            "timeout 60 sh -c 'echo '\\''hi'\\'' && it'\\''s'");
  a.Background = true;
  EXPECT_EQ(remotePosixCommand("sleep 5; echo 'x'", a),
            "nohup sleep 5; echo 'x' >/dev/null 2>&1 &");
}

TEST(RemoteCommandTest, WinRMScriptText) {
  actions::Env env;
  env.ID = "win1";
  env.Host = "host'a";
  env.TargetUser = "o'neil";
  env.UseCredentials = true;
  EXPECT_EQ(winrmActionScript("Get-Date", env),
            "$ErrorActionPreference = 'Stop'\n"
            ". .\\scripts\\winrm_credential.ps1\n"
            "$cred = Resolve-WinRMCredential -EnvironmentId 'win1' -Username 'o''neil' "
            "-UseCredentials $true\n"
            "if ($true -and -not $cred) { throw 'WinRM credential not found for environment. Run "
            "a client-side script first to prompt for it.' }\n"
            "$targetCmd = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
            "'R2V0LURhdGU='))\n"
            "if ($cred) {\n"
            "    Invoke-Command -ComputerName 'host''a' -Credential $cred -ScriptBlock { "
            "Invoke-Expression $args[0] } -ArgumentList $targetCmd\n"
            "} else {\n"
            "    Invoke-Command -ComputerName 'host''a' -ScriptBlock { Invoke-Expression $args[0] "
            "} -ArgumentList $targetCmd\n"
            "}");
}

TEST(MetricLineFilterTest, SplitWrites) {
  struct Case {
    std::string what;
    std::vector<std::string> writes;
    std::string passed;
    int dropped;
    std::string passed_after_first;
  };
  const Case cases[] = {
      {"two metric lines among others",
       {"a\n#METRIC x 1\nb\n  #METRIC y{l=\"v\"} 2\nc\n"},
       "a\nb\nc\n",
       2,
       "a\nb\nc\n"},
      {"first four characters, then the rest", {"#MET", "RIC cpu 5\nnext\n"}, "next\n", 1, ""},
      {"fourth character differs passes at once", {"#MEX", "T more\n"}, "#MEXT more\n", 0, "#MEX"},
      {"blank line held until its feed", {"   ", "\n"}, "   \n", 0, ""},
      {"long line passes byte by byte", {"hello", " world", "\n"}, "hello world\n", 0, "hello"},
      {"metric line without feed at close", {"x\n#METRIC z 3"}, "x\n", 1, "x\n"},
      {"unfinished ordinary line at close", {"\t"}, "\t", 0, ""},
  };
  for (const auto& c : cases) {
    std::string got, first;
    metricLineFilter f([&](std::string_view d) { got.append(d); });
    for (size_t i = 0; i < c.writes.size(); i++) {
      f.Write(c.writes[i]);
      if (i == 0) first = got;
    }
    f.Close();
    EXPECT_EQ(got, c.passed) << c.what;
    EXPECT_EQ(f.dropped(), c.dropped) << c.what;
    EXPECT_EQ(first, c.passed_after_first) << c.what;
  }
}

std::vector<std::string> outEvents(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& line : Split(body, "\n")) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v && json::GetString(*v, "t") == "out") out.push_back(json::GetString(*v, "d"));
  }
  return out;
}

TEST(NDJSONStreamTest, CharactersAreNeverSplit) {
  struct Case {
    std::string what;
    std::vector<std::string> writes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"two-byte character split", {"a\xc3", "\xa9z"}, {"a", "\xc3\xa9z"}},
      {"three-byte character over three writes", {"\xe2", "\x82", "\xac!"}, {"\xe2\x82\xac!"}},
      {"four-byte character whole", {"\xf0\x9f\x98\x80"}, {"\xf0\x9f\x98\x80"}},
      {"ascii passes at once", {"ab", "cd"}, {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    http::Recorder rec;
    ndjsonStream s(rec, kRunOutputLimit);
    s.begin();
    for (const auto& wr : c.writes) s.Write(wr);
    s.flush();
    EXPECT_EQ(outEvents(rec.body), c.events) << c.what;
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(rec.Header().Get("X-Accel-Buffering"), "no");
  }
}

TEST(NDJSONStreamTest, StopsAtTheLimit) {
  http::Recorder rec;
  ndjsonStream s(rec, 10);
  s.Write("12345678");
  EXPECT_FALSE(s.cut());
  s.Write("abcd");
  s.Write("more");
  s.flush();
  EXPECT_TRUE(s.cut());
  EXPECT_EQ(Join(outEvents(rec.body), ""), "12345678ab");
}

TEST(RunTextTest, SafeFileSegment) {
  EXPECT_EQ(safeFileSegment(""), "panel");
  EXPECT_EQ(safeFileSegment("a b/c\xc3\xa9-d_9"), "a_b_c_-d_9");
  EXPECT_EQ(safeFileSegment(std::string(50, 'x')), std::string(40, 'x'));
}

TEST(RunTextTest, AuditDetail) {
  CustomAction cmd;
  cmd.Command = "deploy --password hunter2";
  EXPECT_EQ(actionAuditDetail("", cmd), "deploy --password [REDACTED]");
  // The line that ran is named, not the generic one.
  EXPECT_EQ(actionAuditDetail("", cmd, "uptime"), "uptime");
  cmd.Command = std::string(600, 'a');
  EXPECT_EQ(actionAuditDetail("", cmd), std::string(500, 'a') + "\xe2\x80\xa6[truncated]");
  CustomAction code;
  code.Kind = "code";
  code.Language = "python";
  code.Code = "print(1)";
  const std::string d = actionAuditDetail("/usr/bin/python3", code);
  EXPECT_TRUE(d.starts_with("python code, 8 bytes, sha256 ")) << d;
  EXPECT_TRUE(d.ends_with(", via /usr/bin/python3: print(1)")) << d;
}

TEST(RunTextTest, SnapshotsKeptOnlyForSafeIdsAndNeverInWorkspaceMode) {
  vl::testing::WorkDir wd;
  CustomAction a;
  a.ID = "../escape";
  a.Name = "x";
  EXPECT_FALSE(SaveActionSnapshot("panel", "out", std::nullopt, a));
  a.ID = "ok";
  api::core::SetSaaSMode(true);
  EXPECT_FALSE(SaveActionSnapshot("box", "out", std::nullopt, a));
  api::core::SetSaaSMode(false);
  EXPECT_FALSE(DirExists("web/static/snapshots"));
  auto url = SaveActionSnapshot("a b", "out", Error("boom"), a);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("/static/snapshots/action_ok_a_b_")) << *url;
  auto text = ReadFile("web/static/snapshots/" + url->substr(18));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# Target: a b\n"), std::string::npos);
  EXPECT_NE(text->find("# Result: error: boom\n\nout"), std::string::npos) << *text;
}

TEST(RunTextTest, WorkspaceRunsNeedAnEnvironment) {
  vl::testing::WorkDir wd;
  CustomAction a;
  a.ID = "a";
  a.Name = "a";
  a.Command = "echo ran";
  auto store = std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                                &cfgstore::DesktopStore());
  api::core::SetSaaSMode(true);
  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {"", std::string(kSelectEnvironment)},
      {"panel", std::string(kPanelInWorkspace)},
      {"local", std::string(kPanelInWorkspace)},
      {"box", "unknown environment: box"},
  };
  for (const auto& c : cases) {
    CollectedRun r = RunCustomActionIn(store, c.target, a);
    EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.target;
    EXPECT_EQ(r.output, "") << c.target;
  }
  api::core::SetSaaSMode(false);
  EXPECT_EQ(RunCustomActionIn(store, "", a).output, "ran\n");
}

}  // namespace
}  // namespace vl::modules::custom_actions
