// The tool executor of a turn: each call becomes a copy of the caller's request, served by the
// panel's route table in process, so the route's gate, checks and audit apply to it as to a
// click of the caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/catalog.h"
#include "assistant/pending.h"
#include "assistant/records.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::assistant {

// The route's body is kept up to this many bytes; more is dropped.
inline constexpr size_t kRecorderCap = 1 << 20;

// The writer a dispatched route answers into.
class assistantRecorder : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  Result<size_t> Write(std::string_view data) override;
  int Status() const override { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 200;
  bool written_ = false;
  std::string body_;
  http::HeaderMap header_;
};

// Serves the tool request as the caller through `mux` (nullptr: the routes were never
// registered, an error). A status outside 200-299 gives "Refused (HTTP %d): ..." as an error
// result.
Result<vl::assistant::ToolOut> assistantDispatch(const http::ServeMux* mux, const Context& ctx,
                                                 const http::Request& caller,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view body);

// The executor bound to the caller's request, which must outlive it.
vl::assistant::ToolExec assistantExec(const http::ServeMux* mux, const http::Request& caller);

// The proposals made during one chat turn. Thread-safe: during a command-line turn the executor
// runs on the tasks of the bridge's call requests while the turn waits.
class assistantProposals {
 public:
  assistantProposals(vl::assistant::Owner owner, std::string session)
      : owner_(std::move(owner)), session_(std::move(session)) {}
  const vl::assistant::Owner& owner() const { return owner_; }
  const std::string& session() const { return session_; }
  void add(vl::assistant::PendingAction p);
  // A copy, in the order they were made.
  std::vector<vl::assistant::PendingAction> items() const;

 private:
  const vl::assistant::Owner owner_;
  const std::string session_;
  mutable std::mutex mu_;
  std::vector<vl::assistant::PendingAction> items_;
};

// What the model hears when its state-changing call became a card.
inline constexpr std::string_view kProposedNote =
    "PROPOSED, NOT RUN. The operator now sees a card showing exactly this action and its "
    "arguments, and it runs only if they click Confirm. Do not call it again and do not say it "
    "happened. Tell the operator in a sentence what you proposed and why, then stop.";

// True for the tools that change state (run_shell and the mutating service actions).
bool assistantIsMutating(std::string_view name);

// The request that runs a proposable call through the panel's API; errors are meant for the
// model and the operator.
Result<vl::assistant::ToolRequest> assistantConfirmRequest(std::string_view tool,
                                                           const json::Value& args);

// Passes calls that change nothing on to `next`. A state-changing call becomes a proposal in
// `store` for the turn's owner and chat, listed in `proposals`; without both it answers that it
// cannot run here. Both must outlive the executor.
vl::assistant::ToolExec assistantExecFor(vl::assistant::ToolExec next,
                                         std::shared_ptr<assistantProposals> proposals = nullptr,
                                         vl::assistant::PendingStore* store = nullptr);

// The reason to show for a refused route.
std::string assistantErrorText(std::string_view body);
// The route's answer as the model should see it.
std::string ShapeOutput(std::string_view tool, std::string_view output);
std::optional<std::string> shapeMonitorStatus(std::string_view output);
std::optional<std::string> shapeMetricHistory(std::string_view output);

}  // namespace vl::modules::assistant
