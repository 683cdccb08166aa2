// What the run, stream and trial routes of custom actions share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/modules/custom_actions/custom_actions.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::custom_actions {

inline constexpr std::string_view kSelectEnvironment =
    "select an environment to run this action against";
inline constexpr std::string_view kPanelInWorkspace =
    "this action is set to run on the velmora host, which is not available in workspace mode; "
    "change its target to an environment";

// Empty, "panel" or "local".
bool panelTarget(std::string_view target);

// What a run did, besides its output.
struct ExecInfo {
  std::string exe;   // the program that ran (code actions)
  std::string line;  // the command line that ran (command actions)
};

// Runs the action, writing its output as it comes. `collected` is the buffered run: it writes
// a background notice without its line feed (answered as the whole output), and a run over
// SSH gives only its standard output, its standard error going into the failure.
// `refuse_this_machine` is the request's mark for the environment's record
// (Env::RefuseThisMachine).
RunOutcome execAction(const std::shared_ptr<cfgstore::Store>& store, std::string_view target,
                      const OutWriter& out, const CustomAction& action, ExecInfo& info,
                      bool collected = false, bool refuse_this_machine = false);

// The audit detail of a run: the code's summary, or the line that ran (the action's command
// when none ran), secrets hidden, at most 500 bytes.
std::string actionAuditDetail(std::string_view exe, const CustomAction& action,
                              std::string_view line = "");
// A run target as part of a file name.
std::string safeFileSegment(std::string_view text);
// The alert events of a finished run, through the alert hook (nothing when it is empty).
void notifyActionOutcome(const AlertHook& hook, std::string_view user, std::string_view result,
                         std::string_view output, const std::optional<Error>& err,
                         const CustomAction& action);

// "ok", or "error: " and the error.
std::string resultText(const std::optional<Error>& err);

// The streamed reply of a run (NDJSON start, out and end events); its alert events go to the
// hook that `alert_hook` gives at its end, none for a null or empty `alert_hook` (trials).
void streamActionRun(http::ResponseWriter& w, http::Request& r, std::string_view target,
                     std::string_view audit_action, bool snapshot,
                     const std::function<AlertHook()>* alert_hook, const CustomAction& action,
                     bool refuse_this_machine = false);

// Output of more than this is neither sent nor kept.
inline constexpr size_t kRunOutputLimit = 8 << 20;

void handleList(http::ResponseWriter& w, http::Request& r);
void handleSave(http::ResponseWriter& w, http::Request& r);
void handleRun(const Deps& deps, http::ResponseWriter& w, http::Request& r);
void handleTry(http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::custom_actions
