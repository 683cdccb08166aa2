/*
 * Runs one chat turn as a loop between the model and its tools. RunWithImages works on a copy of
 * the history: a round with tool calls adds the model's message and then one message holding the
 * results in call order. Reaching the round limit or the token budget leads to one last request
 * without tools, whose text becomes the answer. A failing transport or executor ends the turn with
 * an error, while a refused tool or a result marked IsErr goes back to the model.
 */
#include "assistant/loop.h"

#include "assistant/literal.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::assistant {

namespace {

constexpr std::string_view kJSONCutNote =
    "[truncated -- the result was too large to include in full. The part shown is the start of "
    "the document, so totals and states are present but later entries are missing. Narrow the "
    "question (one environment, one service, a shorter window) to see the rest.]";
constexpr std::string_view kLogCutNote =
    "[earlier output omitted -- result was too large; ask for fewer lines or one service]";

// A value in its plain text form: texts as they are, lists as "[a b]", numbers shortest.
std::string plainText(const json::Value& v) {
  // Comes before the switch because a kept number is a string there and would be shown with its
  // mark.
  if (auto lit = NumberLiteral(v)) {
    auto n = json::Parse(*lit);
    return n ? plainText(*n) : std::string(*lit);
  }
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return FormatFloatShortest(v.get_double());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::array: {
      std::vector<std::string> parts;
      for (const auto& e : v.get_array()) parts.push_back(plainText(e));
      return "[" + Join(parts, " ") + "]";
    }
    default:
      return json::Write(v);
  }
}

}  // namespace

// A transport that does not implement ToolCapable counts as supporting tools; one that does
// answers for itself.
bool SupportsTools(const Transport& t) {
  auto* c = dynamic_cast<const ToolCapable*>(&t);
  return c == nullptr || c->SupportsTools();
}

bool Allowed(const std::vector<Tool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.Name == name) return true;
  }
  return false;
}

bool HasImages(const std::vector<Msg>& msgs) {
  for (const auto& m : msgs) {
    if (!m.Images.empty()) return true;
  }
  return false;
}

std::string ClampOutput(std::string_view out) {
  // The limit is in bytes, and exactly 12000 pass whole. The note is added on top, so a cut output
  // is somewhat longer than the limit.
  if (out.size() <= kMaxToolOutput) return std::string(out);
  // White space is skipped just to find the first character; the cut below is made on the
  // untrimmed text.
  std::string_view lead = TrimLeft(out, " \t\r\n");
  if (!lead.empty() && (lead.front() == '{' || lead.front() == '[')) {
    return std::string(out.substr(0, kMaxToolOutput)) + "\n" + std::string(kJSONCutNote);
  }
  return std::string(kLogCutNote) + "\n" + std::string(out.substr(out.size() - kMaxToolOutput));
}

std::string SummarizeArgs(const json::Value& args) {
  if (!args.is_object() || args.get_object().empty()) return "";
  std::vector<std::string> parts;
  for (std::string_view name : {"envId", "services", "lines"}) {
    if (const auto* v = args.get_object().if_contains(name)) {
      parts.push_back(std::string(name) + "=" + plainText(*v));
    }
  }
  return Join(parts, " ");
}

ToolExec Observed(ToolExec exec, StepObserver observer) {
  // A null executor comes back null, so the check in RunWithImages still catches it.
  if (!exec || !observer) return exec;
  return [exec = std::move(exec), observer = std::move(observer)](
             const Context& ctx, const ToolCall& call) -> Result<ToolOut> {
    Step step{call.Name, SummarizeArgs(call.Args), false, false};
    observer(step, false);
    auto out = exec(ctx, call);
    // A failed call and a result marked IsErr both count as failed; testing out first avoids
    // reading a result that is not there.
    step.Failed = !out || out->IsErr;
    step.Proposed = out && out->Proposed;
    observer(step, true);
    return out;
  };
}

Result<TurnResult> Loop::RunWithImages(const Context& ctx, const std::string& system,
                                       const std::vector<Msg>& history, const std::string& text,
                                       const std::vector<Image>& images) const {
  if (!transport) return Fail("assistant: no transport configured");
  if (!executor) return Fail("assistant: no tool executor");
  const int limit = iteration_limit < 1 ? 8 : iteration_limit;
  // Without on_delta, or with a transport that cannot stream, plain Chat is used.
  auto* streamer = on_delta ? dynamic_cast<Streamer*>(transport.get()) : nullptr;

  TurnResult res;
  res.History = history;
  res.History.push_back(Msg{"user", text, {}, {}, images});
  const std::vector<Tool> none;
  for (int i = 0;; i++) {
    // The budget is checked between requests, so one request can overshoot it: with a budget of
    // 20000 and 25000 used, the next request is the last.
    bool over = token_budget >= 1 && res.Usage.Total() >= token_budget;
    // With a limit of 8, requests 0 to 7 offer tools and request 8 does not, so a turn makes at
    // most nine.
    bool last = i >= limit || over;
    const auto& offered = last ? none : tools;
    auto reply = streamer ? streamer->ChatStream(ctx, system, res.History, offered, on_delta)
                          : transport->Chat(ctx, system, res.History, offered);
    if (!reply) return Fail(reply.error());
    res.Usage.Add(reply->usage);
    // Calls in the last reply are ignored, since their results could not be sent back.
    if (reply->Calls.empty() || last) {
      std::string answer(TrimSpace(reply->Text));
      if (answer.empty()) answer = kEmptyAnswer;
      res.History.push_back(Msg{"assistant", answer, {}, {}, {}});
      res.Reply = std::move(answer);
      res.Truncated = last;
      // When both limits are met at once, the round limit is the one reported.
      res.OverBudget = over && i < limit;
      return res;
    }
    // The calls go into the history ahead of their results, which refer to them by ID.
    res.History.push_back(Msg{"assistant", reply->Text, reply->Calls, {}, {}});
    Msg results{"user", "", {}, {}, {}};
    for (const auto& call : reply->Calls) {
      Step step{call.Name, SummarizeArgs(call.Args), false, false};
      ToolOut out;
      // A refusal is an ordinary result, so the model hears of it and the turn goes on.
      if (!Allowed(tools, call.Name)) {
        out.Output = kNoSuchTool;
        out.IsErr = true;
        step.Failed = true;
      } else {
        auto ran = executor(ctx, call);
        // An executor error is different: it ends the turn, and the steps and history gathered so
        // far are not returned.
        if (!ran) return Fail(Errorf("tool %s: %w", call.Name, ran.error()));
        out = std::move(*ran);
        out.Output = ClampOutput(out.Output);
        step.Failed = out.IsErr;
        step.Proposed = out.Proposed;
      }
      // ID and Name are taken from the call, whatever the executor filled in, so the result
      // matches its request.
      out.ID = call.ID;
      out.Name = call.Name;
      results.Results.push_back(std::move(out));
      res.Steps.push_back(std::move(step));
    }
    res.History.push_back(std::move(results));
  }
}

}  // namespace vl::assistant
