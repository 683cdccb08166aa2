// The hosted model transport: Anthropic's Messages API over HTTPS, as one JSON answer or as a
// stream of server-sent events whose text is passed on while it arrives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"
#include "base/duration.h"

namespace vl::assistant {

// No answer body, error bodies included, is read beyond this.
inline constexpr size_t kMaxModelAnswer = 8 << 20;
inline constexpr std::string_view kDefaultModelBase = "https://api.anthropic.com";
inline constexpr std::string_view kModelBaseEnv = "VL_ASSISTANT_BASE_URL";

// The base address of the hosted service: VL_ASSISTANT_BASE_URL when set (tests, compatible
// gateways), else the published one; trailing "/" removed.
std::string ModelBaseURL();

struct AnthropicOptions {
  // Empty means ModelBaseURL(); the Messages endpoint is this plus "/v1/messages".
  std::string base_url;
  // Given "ip:port" of every connection about to be opened; an error refuses it.
  std::function<Result<void>(const std::string& address)> address_rule;
  // The endpoint is the panel's own setting rather than its caller's: it is dialed with the
  // reach of this machine whatever the turn's context carries (its cancellation is kept).
  bool panel_endpoint = false;
};

// A transport for one turn; `timeout` bounds each whole request, stream included.
std::shared_ptr<Transport> NewAnthropic(std::string api_key, std::string model, Duration timeout,
                                        AnthropicOptions opts = {});

// ---- The wire format, exposed for tests and fuzzing ------------------------------------------

// The request body, keys in the order the service documents them.
std::string anthropicRequestBody(std::string_view model, std::string_view system,
                                 const std::vector<Msg>& msgs, const std::vector<Tool>& tools,
                                 bool stream);
// "model endpoint returned %d: %s" for an answer that is not 200.
Error anthropicStatusError(int status, std::string_view body);
// The reply of a one-shot answer, settled by its stop reason.
Result<Reply> decodeAnthropicAnswer(std::string_view body);

// Reads an event stream fed in pieces of any size.
class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(DeltaFn on_delta) : on_delta_(std::move(on_delta)) {}
  // Takes the next bytes; false once reading should stop (the reply ended, failed, or reached
  // the size limit).
  bool Feed(std::string_view bytes);
  // The reply once the body has ended; `read_error` is a failure of the read itself.
  Result<Reply> Finish(const std::optional<Error>& read_error = std::nullopt);

 private:
  struct block {
    std::string kind, id, name, text, input;
  };
  void line(std::string_view l);

  DeltaFn on_delta_;
  std::string pending_;
  size_t total_ = 0;
  bool complete_ = false;
  std::optional<Error> failed_;
  std::map<int64_t, block> blocks_;
  std::vector<int64_t> order_;
  std::string stop_reason_;
  int64_t in_ = 0, out_ = 0, cache_create_ = 0, cache_read_ = 0;
};

}  // namespace vl::assistant
