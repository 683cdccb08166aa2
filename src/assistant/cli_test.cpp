/*
 * Checks the command-line transport at two levels. The first tests call its text functions
 * directly: prompt, arguments, program lookup, environment filter and the parsing of what the
 * program prints. The CLIProgram tests then run whole Chat turns against a shell script that
 * records its input, arguments and environment as files in the folder named by FAKE_CLI_RECORD.
 * FAKE_CLI_MODE picks how the script answers, so it has to be set before Chat runs, and the
 * recorded files are read after Chat has returned.
 */
#include "assistant/cli.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::assistant {
namespace {

using namespace std::chrono_literals;

Msg user(std::string text, std::vector<Image> images = {}) {
  Msg m;
  m.Role = "user";
  m.Text = std::move(text);
  m.Images = std::move(images);
  return m;
}
Msg assistant(std::string text) {
  Msg m;
  m.Role = "assistant";
  m.Text = std::move(text);
  return m;
}

TEST(CLIPrompt, Rendering) {
  // Has both Text and Results, and the wanted prompt holds just the results, each under its own
  // heading. The first flag of a result turns that heading from "result" to "error", as for
  // deploy_history.
  Msg results;
  results.Role = "user";
  results.Text = "never shown";
  results.Results = {{"1", "service.status", "web up", false, false},
                     {"2", "deploy_history", "Refused (HTTP 403): no", true, false}};
  // Blank text plus a call leaves no trace in the prompt. In the third case five messages
  // therefore give four blocks: one operator line, two readings and one answer.
  Msg call = assistant("  ");
  call.Calls = {{"1", "service.status", json::Object()}};
  struct Case {
    std::vector<Msg> history;
    std::string want;
  } cases[] = {
      {{user("hi")}, "CONVERSATION\nOperator: hi\n\nAssistant:"},
      {{user("", {{"a.png", "image/png", "AA"}})},
       "CONVERSATION\nOperator: [attached image: a.png]\n\nAssistant:"},
      {{user("  "), user("status?"), call, results, assistant(" Web is up. ")},
       "CONVERSATION\nOperator: status?\n\n[earlier reading: service.status result]\nweb "
       "up\n\n[earlier reading: deploy_history error]\nRefused (HTTP 403): no\n\nAssistant:  Web "
       "is up. \n\nAssistant:"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderCLIPrompt(c.history), c.want);
  // With images the input is one JSON line holding a single user message. A text block naming the
  // image comes before its data, and the rendered conversation follows as the last block, still
  // carrying the image marker.
  auto in = cliStreamInput({user("look", {{"a.png", "image/png", "QUFB"}}), user("and")});
  ASSERT_TRUE(in);
  EXPECT_EQ(
      *in,
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Attached image: a.png"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUFB"}},{"type":"text","text":"CONVERSATION\nOperator: look\n[attached image: a.png]\n\nOperator: and\n\nAssistant:"}]}})"
      "\n");
}

TEST(CLIArgs, Lists) {
  std::vector<Tool> tools{{"service.restart"}, {"list_environments"}};
  EXPECT_EQ(mcpAllowedToolNames(tools),
            "mcp__panel__service_restart mcp__panel__list_environments");
  // An empty mcp path selects the form without tools, which lists the built-in ones after
  // --disallowed-tools; a path brings the --mcp-config group instead. The blank model " " in the
  // first case must leave out --model altogether.
  struct Case {
    bool stream;
    std::string mcp, allowed, model, want;
  } cases[] = {
      {false, "", "", " ",
       "--print|--output-format|json|--no-session-persistence|--system-prompt-file|/c/p.md|"
       "--disallowed-tools|Bash Read Edit Write Glob Grep WebFetch WebSearch Task NotebookEdit "
       "TodoWrite"},
      {true, "/c/mcp.json", "mcp__panel__a mcp__panel__b", "opus",
       "--print|--input-format|stream-json|--output-format|stream-json|--verbose|--no-session-"
       "persistence|--system-prompt-file|/c/p.md|--mcp-config|/c/mcp.json|--strict-mcp-config|"
       "--allowed-tools|mcp__panel__a mcp__panel__b|--model|opus"},
  };
  for (const auto& c : cases) {
    // Joining with a bar shows where each argument ends: the tool lists contain spaces and must
    // still be one argument.
    EXPECT_EQ(Join(cliArgs(c.stream, "/c/p.md", c.mcp, c.allowed, c.model), "|"), c.want);
  }
}

TEST(CLIPath, CandidatesAndResolution) {
  EXPECT_EQ(
      cliCandidates("claude", "/home/u", true),
      (std::vector<std::string>{"/home/u/.local/bin/claude.exe", "/home/u/.claude/local/claude.exe",
                                "/home/u/.npm-global/bin/claude.exe", "/home/u/.bun/bin/claude.exe",
                                "/opt/homebrew/bin/claude.exe", "/usr/local/bin/claude.exe",
                                "/usr/bin/claude.exe"}));
  // A name that has an extension keeps it, and an empty home drops the folders below it, which
  // leaves /opt/homebrew/bin in front.
  EXPECT_EQ(cliCandidates("claude.cmd", "", true).front(), "/opt/homebrew/bin/claude.cmd");
  EXPECT_EQ(cliCandidates("claude", "", false).back(), "/usr/bin/claude");

  vl::testing::TempDir home("vl-cli-home");
  ASSERT_TRUE(MkdirAll(home.path() + "/.local/bin"));
  // A name the search path should not have, so that a hit can come only through the .local/bin
  // folder of HOME.
  std::string found = home.path() + "/.local/bin/vl-no-such-assistant";
  ASSERT_TRUE(WriteFile(found, "#!/bin/sh\n", 0755));
  vl::testing::ScopedEnv h("HOME", home.path().c_str());
  EXPECT_EQ(resolveCLIPath("vl-no-such-assistant"), found);
  EXPECT_EQ(resolveCLIPath("sh"), "sh");  // on the search path: the system resolves it
  // A name with a slash is returned as given, although a file of that name lies in .local/bin. A
  // name found nowhere also comes back unchanged.
  EXPECT_EQ(resolveCLIPath("./vl-no-such-assistant"), "./vl-no-such-assistant");
  EXPECT_EQ(resolveCLIPath("vl-absent-too"), "vl-absent-too");
}

TEST(CLIEnv, SecretsAndOtherAssistantsStayOut) {
  std::vector<std::string> env{"PATH=/usr/bin",
                               "anthropic_api_key=k",
                               "ClaudeCode=1",
                               "CLAUDE_CONFIG_DIR=/c",
                               "claude_config_dir=/d",
                               "AI_AGENT_X=1",
                               "BAGGAGE=a",
                               "VL_CRED_KEY=s",
                               "VL_MASTER_KEY=s",
                               "VL_ADMIN_PASSWORD=s",
                               "vl_mcp_token=t",
                               "CONTROL_PLANE_DSN=s",
                               "SMTP_PASSWORD=s",
                               "SMTP_USERNAME=s",
                               "SMTP_HOST=mail",
                               "HOME=/root",
                               "NOEQUALS",
                               "MY_VL_THING=1"};
  // Names are matched without regard to case, hence vl_mcp_token and ClaudeCode go, while
  // CLAUDE_CONFIG_DIR is spared in both spellings. VL_ counts only at the start, so MY_VL_THING
  // stays. An entry without an equals sign passes, and the survivors keep their order.
  EXPECT_EQ(cliCleanEnv(env), (std::vector<std::string>{
                                  "PATH=/usr/bin", "CLAUDE_CONFIG_DIR=/c", "claude_config_dir=/d",
                                  "SMTP_HOST=mail", "HOME=/root", "NOEQUALS", "MY_VL_THING=1"}));
}

TEST(CLIResult, DocumentsAndText) {
  auto full = cliParseResult(
      R"({"result":"ok","num_turns":0,"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":20}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Text, "ok");
  // Cached input counts as input: 10 + 5 = 15. With tokens reported, num_turns 0 still counts as
  // one request.
  EXPECT_EQ(full->usage.InputTokens, 15);
  EXPECT_EQ(full->usage.OutputTokens, 20);
  EXPECT_EQ(full->usage.Requests, 1);
  // An empty usage object reports no tokens, and the request count is then 0 even though num_turns
  // says 3.
  auto zero = cliParseResult(R"({"result":"ok","num_turns":3,"usage":{}})");
  EXPECT_EQ(zero->usage.Requests, 0);
  // Output that is not JSON is the answer itself, trimmed. A document with an empty result does
  // not become an empty answer: its raw text is returned.
  EXPECT_EQ(cliParseResult("  plain answer \n")->Text, "plain answer");
  EXPECT_EQ(cliParseResult(R"({"result":""})")->Text, R"({"result":""})");
  auto err = cliParseResult(R"({"is_error":true,"result":"quota"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "the Claude CLI reported an error: quota");

  // Picks the complete line of type "result", without the spaces around it; the last line lacks
  // its closing brace and is passed over.
  EXPECT_EQ(
      cliStreamResult("{\"type\":\"x\"}\n {\"type\":\"result\",\"a\":1} \n{\"type\":\"result\"\n"),
      R"({"type":"result","a":1})");
  EXPECT_EQ(cliStreamResult("no result\n"), "no result\n");
  EXPECT_EQ(
      cliResultSummary(
          R"({"num_turns":2,"mcp_servers":[{"name":"panel"}],"permission_denials":[{"tool_name":"Bash"},{"tool_name":"Write"}]})"),
      R"(turns=2 mcpServers=[{"name":"panel"}] denied=[Bash Write])");
  EXPECT_EQ(cliResultSummary(R"({"mcp_servers":null})"), "turns=0 mcpServers=none reported");
  EXPECT_EQ(cliResultSummary(" nope "), "unreadable report (nope)");
}

// Runs the fake program of tests/services as the configured assistant.
class CLIProgram : public ::testing::Test {
 protected:
  // Without VL_SOURCE_DIR the source tree is taken to be three levels above the working directory.
  // A failed assertion here keeps the test body from running.
  void SetUp() override {
    const char* src = std::getenv("VL_SOURCE_DIR");
    script_ = std::string(src ? src : "../../..") + "/tests/services/fake_assistant_cli.sh";
    ASSERT_TRUE(FileExists(script_)) << script_;
  }
  // A file that cannot be read gives "", the same as an empty one, so comparing mcp.json with ""
  // also accepts that it was not written.
  std::string Rec(std::string_view file) {
    auto d = ReadFile(rec_.path() + "/" + std::string(file));
    return d ? *d : "";
  }
  // Neither temporary folder of the call is left.
  void ExpectFoldersGone() {
    std::string cwd(TrimSpace(Rec("cwd")));
    std::string cfg(TrimSpace(Rec("cfgdir")));
    // The name checks matter for the two below: had the script recorded nothing, the paths would
    // be empty and a missing folder would prove nothing.
    EXPECT_TRUE(BaseName(cwd).starts_with("vl-assistant-")) << cwd;
    EXPECT_TRUE(BaseName(cfg).starts_with("vl-assistant-cfg-")) << cfg;
    EXPECT_FALSE(DirExists(cwd));
    EXPECT_FALSE(DirExists(cfg));
  }
  std::string script_;
  // Must stay above record_, whose initializer reads this path; members are built in this order
  // and destroyed in reverse.
  vl::testing::TempDir rec_{"vl-cli-rec"};
  vl::testing::ScopedEnv record_{"FAKE_CLI_RECORD", rec_.path().c_str()};
};

TEST_F(CLIProgram, TextTurnEndToEnd) {
  vl::testing::ScopedEnv secret("VL_CRED_KEY", "very-secret");
  vl::testing::ScopedEnv dsn("CONTROL_PLANE_DSN", "postgres://x:pw@h/db");
  auto t = NewCLI(script_, "opus", 20s);
  EXPECT_EQ(t->Name(), "cli");
  EXPECT_FALSE(SupportsTools(*t));
  auto r = t->Chat(Context::Background(), "You are the panel's assistant.", {user("hi")},
                   {{"service.restart"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "All services are up.");
  EXPECT_TRUE(r->Calls.empty());
  EXPECT_EQ(r->usage.InputTokens, 15);
  EXPECT_EQ(r->usage.OutputTokens, 20);
  EXPECT_EQ(r->usage.Requests, 1);
  EXPECT_EQ(Rec("stdin"), "CONVERSATION\nOperator: hi\n\nAssistant:");
  EXPECT_EQ(Rec("system-prompt.md"), "You are the panel's assistant.");
  EXPECT_EQ(TrimSpace(Rec("prompt-mode")), "600");
  std::string args = Rec("args");
  EXPECT_TRUE(args.starts_with("--print\n--output-format\njson\n--no-session-persistence\n"))
      << args;
  EXPECT_NE(args.find("--disallowed-tools\n"), std::string::npos);
  EXPECT_TRUE(args.ends_with("--model\nopus\n"));
  EXPECT_EQ(Rec("mcp.json"), "");
  std::string env = Rec("env");
  EXPECT_EQ(env.find("very-secret"), std::string::npos);
  // Stricter than a prefix check, as VL_ may not occur anywhere. Case counts, so the vl-cli-rec
  // folder in FAKE_CLI_RECORD does not match.
  EXPECT_EQ(env.find("VL_"), std::string::npos);
  EXPECT_EQ(env.find("CONTROL_PLANE_DSN"), std::string::npos);
  EXPECT_NE(env.find("FAKE_CLI_RECORD="), std::string::npos);
  ExpectFoldersGone();
}

TEST_F(CLIProgram, ToolsGoThroughTheBridgeConfiguration) {
  CLISettings s{script_, "", 42s, "/usr/lib/velmora/velmora", "tok-1", "http://127.0.0.1:8099"};
  auto t = NewCLIWithTools(s);
  EXPECT_TRUE(SupportsTools(*t));
  auto r = t->Chat(Context::Background(), "sys", {user("hi")},
                   {{"service.restart"}, {"list_environments"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      Rec("mcp.json"),
      R"({"mcpServers":{"panel":{"command":"/usr/lib/velmora/velmora","args":["mcp-bridge"],"env":{"VL_MCP_URL":"http://127.0.0.1:8099","VL_MCP_TOKEN":"tok-1","VL_MCP_TIMEOUT":"42"}}}})");
  std::string args = Rec("args");
  // The newlines are part of the check: both tool names must form one argument, right after
  // --allowed-tools.
  EXPECT_NE(args.find("--strict-mcp-config\n--allowed-tools\nmcp__panel__service_restart "
                      "mcp__panel__list_environments\n"),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find("--model"), std::string::npos);
  ExpectFoldersGone();
}

TEST_F(CLIProgram, ImagesSwitchToTheStreamForm) {
  vl::testing::ScopedEnv mode("FAKE_CLI_MODE", "stream");
  auto t = NewCLI(script_, "", 20s);
  auto r =
      t->Chat(Context::Background(), "sys", {user("look", {{"a.png", "image/png", "QUFB"}})}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "seen the image");
  EXPECT_EQ(r->usage.Requests, 2);
  EXPECT_TRUE(Rec("args").starts_with(
      "--print\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n"));
  EXPECT_TRUE(Rec("stdin").starts_with(R"({"type":"user","message":{"role":"user","content":[)"));
  ExpectFoldersGone();
}

TEST_F(CLIProgram, Failures) {
  // An empty want marks the case that succeeds. %q and %s stand for the script path, quoted and
  // bare, and are filled in below because it is known only at run time.
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"plain", ""},
      {"fail",
       "could not run %q: login required: run claude login -- is the Claude CLI installed and "
       "logged in on this host?"},
      {"error", "the Claude CLI reported an error: quota exhausted"},
      {"sleep", "the %s binary did not answer in time"},
  };
  for (const auto& c : cases) {
    vl::testing::ScopedEnv mode("FAKE_CLI_MODE", c.mode.c_str());
    // 300 ms makes the sleeping script hit its deadline quickly; the other modes need time to
    // finish.
    auto t = NewCLI(script_, "", c.mode == "sleep" ? 300ms : 20s);
    auto r = t->Chat(Context::Background(), "sys", {user("hi")}, {});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().message();
      EXPECT_EQ(r->Text, "just some text");
      EXPECT_EQ(r->usage.Total(), 0);
    } else {
      ASSERT_FALSE(r) << c.mode;
      std::string want = ReplaceAll(c.want, "%q", "\"" + script_ + "\"");
      EXPECT_EQ(r.error().message(), ReplaceAll(want, "%s", script_)) << c.mode;
    }
    // Checked after failures and the timeout too: the folders must go however the run ends.
    ExpectFoldersGone();
  }
  auto missing = NewCLI("/nonexistent/claude", "", 20s)->Chat(Context::Background(), "s", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("could not run \"/nonexistent/claude\": "))
      << missing.error().message();
}

}  // namespace
}  // namespace vl::assistant
