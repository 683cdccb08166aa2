/*
 * Runs the assistant program once per model call and turns what it prints into a Reply. Chat
 * writes the system prompt, and mcp.json when tools are offered, to a temporary folder, renders
 * the whole history as standard input, starts the program with a filtered environment and reads
 * its output. A conversation with images uses the streaming format both ways; cliStreamResult then
 * picks the final document out of the stream, so both formats end in cliParseResult. Only the
 * settings live from one call to the next.
 */
#include "assistant/cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "assistant/loop.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace vl::assistant {

namespace {

// Passed as a single space-separated argument on runs that offer no panel tools, to deny these
// built-in ones.
constexpr std::string_view kDisallowed =
    "Bash Read Edit Write Glob Grep WebFetch WebSearch Task NotebookEdit TodoWrite";

// Secrets of the panel that are no "VL_" variable. Every "VL_" variable is dropped too.
constexpr std::string_view kPanelSecrets[] = {"CONTROL_PLANE_DSN", "SMTP_USERNAME",
                                              "SMTP_PASSWORD"};

// Keeps one report from flooding the log: 600 bytes pass whole, 601 are cut to 600 and gain the
// marker.
std::string truncateForLog(std::string_view s) {
  if (s.size() <= 600) return std::string(s);
  return std::string(s.substr(0, 600)) + " ...";
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, so a plain char must be converted to
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A fresh folder in the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> Make(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real folder name, which is then moved into the object.
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp " + tmpl, errno));
    return std::unique_ptr<TempDir>(new TempDir(std::move(tmpl)));
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// A count from the CLI's answer; one beyond any real figure (negative, past 2^40, or a float no
// int64 holds) is 0, so the sums of counts cannot overflow.
int64_t intOf(const json::Value* v) {
  constexpr int64_t kMax = int64_t{1} << 40;
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64() >= 0 && v->get_int64() <= kMax ? v->get_int64() : 0;
  if (v->is_uint64()) return v->get_uint64() <= uint64_t{kMax} ? int64_t(v->get_uint64()) : 0;
  if (v->is_double()) {
    double d = v->get_double();
    // The range is tested before the cast because converting a double that int64 cannot hold is
    // undefined. NaN fails both comparisons and gives 0; 12.7 gives 12.
    return d >= 0 && d <= double(kMax) ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

class cliTransport : public Transport, public ToolCapable {
 public:
  explicit cliTransport(CLISettings s) : s_(std::move(s)) {}
  std::string Name() const override { return "cli"; }
  bool SupportsTools() const override {
    // All three are needed: the command starts the bridge, and the address and token go into its
    // environment. With one missing, Chat does not fail but runs without tools.
    return !s_.bridge_cmd.empty() && !s_.turn_token.empty() && !s_.turn_url.empty();
  }
  Result<Reply> Chat(const Context& parent, const std::string& system, const std::vector<Msg>& msgs,
                     const std::vector<Tool>& tools) override;

 private:
  CLISettings s_;
};

Result<Reply> cliTransport::Chat(const Context& parent, const std::string& system,
                                 const std::vector<Msg>& msgs, const std::vector<Tool>& tools) {
  // The deadline starts before the files are written, so preparation counts against the same
  // timeout as the run.
  auto [ctx, cancel] = Context::WithTimeout(parent, s_.timeout);
  bool stream = HasImages(msgs);
  // The program's working directory stays apart from the folder with the prompt and the token, so
  // it starts in an empty one. Both objects must live until RunProcess has returned, since their
  // destructors delete the files; every return path cleans up through them.
  auto work = TempDir::Make("vl-assistant");
  if (!work)
    return Fail(work.error().Wrap("could not create a working directory for the assistant"));
  auto cfg = TempDir::Make("vl-assistant-cfg");
  if (!cfg) return Fail(cfg.error().Wrap("could not create the assistant's configuration"));
  std::string prompt_file = JoinPath((*cfg)->path(), "system-prompt.md");
  if (auto w = WriteFile(prompt_file, system, 0600); !w) {
    return Fail(w.error().Wrap("could not write the assistant's instructions"));
  }
  bool with_tools = SupportsTools() && !tools.empty();
  std::string mcp_file;
  if (with_tools) {
    mcp_file = JoinPath((*cfg)->path(), "mcp.json");
    // The bridge gets its values from this block because cliCleanEnv removes every VL_ variable
    // from the program's own environment. The file is readable by its owner only, whereas command
    // arguments can show up in process listings. The timeout is cut to whole seconds, so 1500 ms
    // becomes 1.
    json::Object env{
        {"VL_MCP_URL", s_.turn_url},
        {"VL_MCP_TOKEN", s_.turn_token},
        {"VL_MCP_TIMEOUT",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s_.timeout).count())}};
    json::Object panel{
        {"command", s_.bridge_cmd}, {"args", json::Array{"mcp-bridge"}}, {"env", std::move(env)}};
    json::Object doc{{"mcpServers", json::Object{{"panel", std::move(panel)}}}};
    if (auto w = WriteFile(mcp_file, json::Write(doc), 0600); !w) {
      return Fail(w.error().Wrap("could not write the assistant's tool configuration"));
    }
  }
  std::string input;
  if (stream) {
    auto in = cliStreamInput(msgs);
    if (!in) return Fail(in.error());
    input = std::move(*in);
  } else {
    input = renderCLIPrompt(msgs);
  }
  ProcessSpec spec;
  spec.argv = {resolveCLIPath(s_.path)};
  // An empty mcp_file is what tells cliArgs that no tools are offered, so it must stay empty
  // unless the file was written.
  for (auto& a : cliArgs(stream, prompt_file, mcp_file,
                         with_tools ? mcpAllowedToolNames(tools) : "", s_.model)) {
    spec.argv.push_back(std::move(a));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  spec.env = cliCleanEnv(env);
  spec.dir = (*work)->path();
  spec.stdin_data = std::move(input);
  auto run = RunProcess(spec, ctx);
  std::string run_error;
  ProcessResult res;
  // Two kinds of failure end up in run_error: the process could not be run, which leaves res
  // empty, or it ran and ended badly. Reporting waits until after the log lines below, so failed
  // runs are logged too.
  if (!run) {
    run_error = run.error().message();
  } else {
    res = std::move(*run);
    if (!res.Success()) run_error = res.StatusText();
  }
  std::string out = stream ? cliStreamResult(res.out) : res.out;
  if (with_tools) {
    log::Printf("assistant: claude finished (%s), tools offered=%d",
                run_error.empty() ? std::string("ok") : "error: " + run_error, tools.size());
    log::Printf("assistant: claude report: %s", cliResultSummary(out));
  }
  if (!TrimSpace(res.err).empty())
    log::Printf("assistant: claude stderr: %s", truncateForLog(res.err));
  if (!run_error.empty()) {
    // When RunProcess itself failed, res tells nothing about the run, so the context is asked as
    // well to tell a missed deadline from other failures.
    if (res.timed_out || res.canceled || ctx.Done()) {
      return Fail(Sprintf("the %s binary did not answer in time", s_.path));
    }
    // The program's own error output explains more than an exit status, so it is preferred, cut to
    // 300 bytes; the status is used only when that output is blank.
    std::string why(TrimSpace(res.err));
    if (why.empty()) {
      why = run_error;
    } else if (why.size() > 300) {
      why = why.substr(0, 300);
    }
    return Fail(
        Sprintf("could not run %q: %s -- is the Claude CLI installed and logged in on this host?",
                s_.path, why));
  }
  return cliParseResult(out);
}

}  // namespace

Result<Reply> cliParseResult(std::string_view output) {
  Reply r;
  auto doc = json::Parse(output);
  const json::Object* o = doc && doc->is_object() ? &doc->get_object() : nullptr;
  std::string result;
  if (o != nullptr) {
    if (const auto* v = o->if_contains("result"); v && v->is_string()) result = v->get_string();
  }
  // Output that is not a JSON object, or has no result text, is taken as a plain-text answer
  // without usage figures. Past this block o cannot be null, because result is filled only through
  // it.
  if (result.empty()) {
    r.Text = std::string(TrimSpace(output));
    return r;
  }
  if (const auto* e = o->if_contains("is_error"); e && e->is_bool() && e->get_bool()) {
    return Fail("the Claude CLI reported an error: " + result);
  }
  r.Text = result;
  const json::Value* u = o->if_contains("usage");
  const json::Object* uo = u && u->is_object() ? &u->get_object() : nullptr;
  auto count = [&](std::string_view k) { return uo ? intOf(uo->if_contains(k)) : 0; };
  // Cached input is reported apart from input_tokens, so the three are added: 10 fresh, 200
  // written to the cache and 3000 read from it count as 3210.
  r.usage.InputTokens = count("input_tokens") + count("cache_creation_input_tokens") +
                        count("cache_read_input_tokens");
  r.usage.OutputTokens = count("output_tokens");
  r.usage.Requests = std::max<int64_t>(1, intOf(o->if_contains("num_turns")));
  // Without token figures the request count set just above is cleared too, so the reply carries no
  // usage rather than one request of zero tokens.
  if (r.usage.Total() < 1) r.usage = Usage{};
  return r;
}

std::string renderCLIPrompt(const std::vector<Msg>& history) {
  std::string out = "CONVERSATION\n";
  for (const auto& m : history) {
    // A message with tool results is rendered from those alone; its text and images are not looked
    // at. Any role other than "assistant" is shown as the operator.
    if (!m.Results.empty()) {
      for (const auto& res : m.Results) {
        out += Sprintf("[earlier reading: %s %s]\n%s\n\n", res.Name, res.IsErr ? "error" : "result",
                       res.Output);
      }
    } else if (m.Role != "assistant") {
      std::string text = m.Text;
      // Image names are added before the blank test, so a message holding only an image still gets
      // its line.
      for (const auto& img : m.Images) text += "\n[attached image: " + img.Name + "]";
      std::string_view t = TrimSpace(text);
      if (!t.empty()) out += Sprintf("Operator: %s\n\n", t);
    } else if (!TrimSpace(m.Text).empty()) {
      out += Sprintf("Assistant: %s\n\n", m.Text);
    }
  }
  // The open label at the end invites the program to continue as the assistant.
  return out + "Assistant:";
}

Result<std::string> cliStreamInput(const std::vector<Msg>& history) {
  json::Array content;
  for (const auto& m : history) {
    for (const auto& img : m.Images) {
      // Each image follows a text block with its name, which lets the model match it to the
      // "[attached image: ...]" mark in the conversation text placed last.
      content.push_back(json::Object{{"type", "text"}, {"text", "Attached image: " + img.Name}});
      content.push_back(json::Object{
          {"type", "image"},
          {"source",
           json::Object{{"type", "base64"}, {"media_type", img.MediaType}, {"data", img.Data}}}});
    }
  }
  content.push_back(json::Object{{"type", "text"}, {"text", renderCLIPrompt(history)}});
  json::Object line{{"type", "user"},
                    {"message", json::Object{{"role", "user"}, {"content", std::move(content)}}}};
  // The streaming input format takes one JSON document per line, so the line break ends the
  // message.
  return json::Write(line) + "\n";
}

std::string cliStreamResult(std::string_view output) {
  auto lines = Split(output, "\n");
  // Searched from the end because the result document closes the stream. If there is none, the
  // whole output is returned and cliParseResult treats it by its own fallback.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = TrimSpace(*it);
    if (!t.starts_with("{")) continue;
    auto v = json::Parse(t);
    if (v && v->is_object() && json::GetString(*v, "type") == "result") return std::string(t);
  }
  return std::string(output);
}

std::string cliResultSummary(std::string_view output) {
  auto v = json::Parse(output);
  if (!v || !v->is_object()) {
    return "unreadable report (" + truncateForLog(TrimSpace(output)) + ")";
  }
  const auto& o = v->get_object();
  std::string out = "turns=" + std::to_string(intOf(o.if_contains("num_turns"))) + " mcpServers=";
  const auto* servers = o.if_contains("mcp_servers");
  // A missing and a null entry read the same, while an empty list is printed as [], so the log
  // tells "not reported" from "no server".
  out += servers == nullptr || servers->is_null() ? std::string("none reported")
                                                  : truncateForLog(json::Write(*servers));
  if (const auto* d = o.if_contains("permission_denials");
      d && d->is_array() && !d->get_array().empty()) {
    std::vector<std::string> names;
    for (const auto& e : d->get_array()) names.push_back(json::GetString(e, "tool_name"));
    out += " denied=[" + Join(names, " ") + "]";
  }
  return out;
}

std::string mcpAllowedToolNames(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  // The middle part must equal the server key "panel" that Chat writes to mcp.json, or the
  // permitted names match no tool. For example, service.status becomes mcp__panel__service_status.
  for (const auto& t : tools) names.push_back("mcp__panel__" + ReplaceAll(t.Name, ".", "_"));
  return Join(names, " ");
}

std::vector<std::string> cliArgs(bool stream, const std::string& prompt_file,
                                 const std::string& mcp_config, const std::string& allowed,
                                 const std::string& model) {
  std::vector<std::string> a{"--print"};
  // With --print, the program accepts stream-json output only together with --verbose, and
  // streamed input only with streamed output, so these options belong together.
  if (stream) {
    a.insert(a.end(),
             {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"});
  } else {
    a.insert(a.end(), {"--output-format", "json"});
  }
  a.insert(a.end(), {"--no-session-persistence", "--system-prompt-file", prompt_file});
  // The strict option limits the program to the servers in this file, leaving out any from the
  // user's own configuration. The permitted names travel as one argument.
  if (!mcp_config.empty()) {
    a.insert(a.end(),
             {"--mcp-config", mcp_config, "--strict-mcp-config", "--allowed-tools", allowed});
  } else {
    a.insert(a.end(), {"--disallowed-tools", std::string(kDisallowed)});
  }
  // A blank model leaves the choice to the program's own default.
  if (!TrimSpace(model).empty()) a.insert(a.end(), {"--model", model});
  return a;
}

std::vector<std::string> cliCandidates(std::string_view name, std::string_view home, bool exe) {
  std::string file(name);
  // A name that already has an extension is kept: "claude" becomes "claude.exe", but "claude.cmd"
  // stays.
  if (exe && BaseName(file).find('.') == std::string::npos) file += ".exe";
  std::vector<std::string> dirs;
  // Without a home folder only the three system folders are tried; with one, its four come first,
  // giving seven candidates.
  if (!home.empty()) {
    for (auto [a, b] : {std::pair{".local", "bin"}, std::pair{".claude", "local"},
                        std::pair{".npm-global", "bin"}, std::pair{".bun", "bin"}}) {
      dirs.push_back(JoinPath(JoinPath(home, a), b));
    }
  }
  dirs.insert(dirs.end(), {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"});
  std::vector<std::string> out;
  for (const auto& d : dirs) out.push_back(JoinPath(d, file));
  return out;
}

std::string resolveCLIPath(const std::string& configured) {
  // A name with a slash of either kind is an explicit path and is used as given, without a search.
  if (configured.empty() || configured.find_first_of("\\/") != std::string::npos) {
    return configured;
  }
  if (!LookPath(configured).empty()) return configured;
  for (const auto& c : cliCandidates(configured, HomeDir(), false)) {
    if (FileExists(c)) return c;
  }
  // Nothing was found, so the name goes back unchanged and the failure surfaces when the program
  // is started.
  return configured;
}

std::vector<std::string> cliCleanEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Only the comparison uses upper case; kept entries are passed on as they came. An entry
    // without "=" is taken whole as its name, because substr accepts npos as a length.
    std::string name = upper(e.substr(0, e.find('=')));
    bool drop = false;
    for (std::string_view p : {"CLAUDE", "ANTHROPIC_", "AI_AGENT", "BAGGAGE", "VL_"}) {
      if (name.starts_with(p)) drop = true;
    }
    for (std::string_view s : kPanelSecrets) {
      if (name == s) drop = true;
    }
    // Must follow both loops, since it takes back the drop made by the CLAUDE prefix: the program
    // needs this variable to find its own configuration.
    if (name == "CLAUDE_CONFIG_DIR") drop = false;
    if (!drop) out.push_back(e);
  }
  return out;
}

std::shared_ptr<Transport> NewCLI(std::string path, std::string model, Duration timeout) {
  // The bridge fields stay empty, so this transport reports no tool support and Chat ignores any
  // tools it is given.
  CLISettings s;
  s.path = std::move(path);
  s.model = std::move(model);
  s.timeout = timeout;
  return std::make_shared<cliTransport>(std::move(s));
}

std::shared_ptr<Transport> NewCLIWithTools(CLISettings s) {
  return std::make_shared<cliTransport>(std::move(s));
}

}  // namespace vl::assistant
