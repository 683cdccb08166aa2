// The operations assistant's routes: features, settings and chat turns, one JSON answer or a
// stream of events. Tools run as the caller through the panel's own route table, in process.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "assistant/models.h"
#include "assistant/tts.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"

namespace vl::modules::assistant {

// The panel's own base address, which start-up learns once its listener is open. Only the
// command-line transport's bridge needs it; the assistant's own tool calls never use it.
class SelfURL {
 public:
  // Trailing "/" characters are removed.
  void Set(std::string url);
  std::string Get() const;

 private:
  mutable std::shared_mutex mu_;
  std::string url_;
};

struct Deps {
  // May be absent: the base address is then never known.
  std::shared_ptr<SelfURL> self_url;
  // Asked for every connection the hosted-model client opens ("ip:port"); an error refuses it.
  // Start-up passes the workspace-mode address policy.
  std::function<Result<void>(const std::string& address)> dial_rule;
  // The hosted service's base address; empty means the published one or VL_ASSISTANT_BASE_URL.
  std::string model_base;
  // How often an open event stream carries a keep-alive comment.
  Duration keep_alive = std::chrono::seconds(15);
  // The program the command-line assistant starts as its MCP bridge; empty means this
  // executable.
  std::string bridge_cmd;
  // The operations behind the speech and listing routes; empty means the real ones
  // (NewSpeaker, ListAnthropicModels, ListSpeechModels). Tests put stand-ins here.
  std::function<Result<std::unique_ptr<vl::assistant::Speaker>>(
      std::string_view key, Duration timeout, const vl::assistant::VoiceConfig& voice)>
      new_speaker;
  std::function<Result<vl::assistant::ModelList>(const Context& ctx, std::string_view key)>
      list_anthropic;
  std::function<Result<vl::assistant::ModelList>(const Context& ctx, std::string_view provider,
                                                 std::string_view address, std::string_view key)>
      list_speech;
};

// Registers /api/assistant/features, /config, /chat, /chat/stream, /tts and /models, and keeps
// `mux` as the table the tools are served by; `mux` must outlive the routes.
void RegisterAssistantRoutes(http::ServeMux& mux, const Deps& deps);

}  // namespace vl::modules::assistant
