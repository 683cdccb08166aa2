// The tool executor of a turn: each call becomes a copy of the caller's request, served by the
// panel's route table in process, so the route's gate, checks and audit apply to it as to a
// click of the caller.
#pragma once

#include <string>
#include <string_view>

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

// Passes calls that change nothing on; a state-changing call answers that it cannot run here.
vl::assistant::ToolExec assistantExecFor(vl::assistant::ToolExec next);

// The reason to show for a refused route.
std::string assistantErrorText(std::string_view body);
// The route's answer as the model should see it.
std::string ShapeOutput(std::string_view tool, std::string_view output);
std::optional<std::string> shapeMonitorStatus(std::string_view output);
std::optional<std::string> shapeMetricHistory(std::string_view output);

}  // namespace vl::modules::assistant
