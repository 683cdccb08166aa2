// One chat turn: the model is asked, the tools it calls run through the executor, and their
// clamped results go back to it, until it answers in text or a limit forces it to.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"

namespace vl::assistant {

// The fallback answer when the model gives only white space.
inline constexpr std::string_view kEmptyAnswer =
    "I could not produce an answer for that. Try rephrasing, or check the panel directly.";
// What the model hears when it calls a tool it was not offered.
inline constexpr std::string_view kNoSuchTool =
    "No such tool is available to you. Do not try it again; tell the operator what you cannot "
    "do.";
// Tool outputs longer than this are cut before the model sees them.
inline constexpr size_t kMaxToolOutput = 12000;

struct TurnResult {
  std::string Reply;
  std::vector<Step> Steps;
  bool Truncated = false;
  bool OverBudget = false;
  assistant::Usage Usage;
  std::vector<Msg> History;
};

// The settings of one turn. The transport and executor must outlive RunWithImages.
struct Loop {
  std::shared_ptr<Transport> transport;
  std::vector<Tool> tools;
  ToolExec executor;
  int iteration_limit = 0;   // below 1 means 8
  int64_t token_budget = 0;  // below 1 means none
  DeltaFn on_delta;          // optional

  // Runs the turn on the caller's task. The prior history is not changed.
  Result<TurnResult> RunWithImages(const Context& ctx, const std::string& system,
                                   const std::vector<Msg>& history, const std::string& text,
                                   const std::vector<Image>& images) const;
};

// An executor that reports each call before (done false) and after (done true) it runs.
// Without an executor or an observer the executor is given back unchanged.
using StepObserver = std::function<void(const Step&, bool done)>;
ToolExec Observed(ToolExec exec, StepObserver observer);

bool Allowed(const std::vector<Tool>& tools, std::string_view name);
bool HasImages(const std::vector<Msg>& msgs);

// A tool output limited for the model: the start of a JSON document or the end of a log, with
// a note saying what was left out.
std::string ClampOutput(std::string_view out);

// The short summary of a call's arguments shown in steps: envId, services and lines.
std::string SummarizeArgs(const json::Value& args);

}  // namespace vl::assistant
