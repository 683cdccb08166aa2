#include "api/modules/assistant/assistant_models.h"

#include "api/core/config/redact.h"
#include "api/core/config/secret_refs.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/assistant/assistant_tts.h"
#include "assistant/models.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::modules::assistant {

namespace as = vl::assistant;
namespace core = vl::api::core;

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxModelsBody = 16384;
constexpr Duration kListingLimit = 30s;
constexpr std::string_view kBadKind = "kind must be \"chat\" or \"speech\"";
constexpr std::string_view kCLINote =
    "The Claude CLI cannot list its models: type a model name, or an alias it accepts such as "
    "sonnet or opus.";
constexpr std::string_view kChatKeyNote =
    "Enter the Anthropic API key to list the models it can use.";
constexpr std::string_view kSpeechKeyNote = "Enter the key to list this service's models.";

struct modelsRequest {
  std::string Kind, Transport, APIKey;
  bool ClearAPIKey = false;
  std::string TTS, TTSURL, TTSKey;
  bool ClearTTSKey = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("kind", &modelsRequest::Kind), Field("transport", &modelsRequest::Transport),
        Field("apiKey", &modelsRequest::APIKey), Field("clearApiKey", &modelsRequest::ClearAPIKey),
        Field("tts", &modelsRequest::TTS), Field("ttsUrl", &modelsRequest::TTSURL),
        Field("ttsKey", &modelsRequest::TTSKey), Field("clearTtsKey", &modelsRequest::ClearTTSKey));
  }
};

void writeNote(http::ResponseWriter& w, std::string_view note) {
  as::ModelList empty;
  empty.Note = note;
  core::WriteJSON(w, 200, json::ToValue(empty));
}

// The speech service a listing asks, with the stored password of the speech address put back
// only while the address is the stored one, and "[SAVED]" read as a blank key.
std::pair<std::string, std::string> speechAsked(const http::Request& r, const as::Config& cfg,
                                                const modelsRequest& req) {
  json::Object voice{{"tts", req.TTS},
                     {"ttsUrl", assistantSpeechAddress(req.TTS, req.TTSURL)},
                     {"ttsKey", req.TTSKey}};
  json::Value sent = json::Object{{"voice", std::move(voice)}};
  json::Object shown = assistantShownSettings(r, cfg);
  if (req.ClearTTSKey) shown["voice"].as_object().erase("ttsKey");
  (void)core::RestoreSecrets(
      core::kAssistantDocument, sent, json::Value(std::move(shown)),
      {core::SecretsMissing::kDrop, core::SecretsMoved::kWithhold, /*sending=*/true});
  return {json::GetString(sent.at("voice"), "ttsUrl"), json::GetString(sent.at("voice"), "ttsKey")};
}

void serveModels(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!core::AllowMethods(w, r, {"POST"})) return;
  modelsRequest req;
  if (!httpx::DecodeBody(w, r, req, kMaxModelsBody)) return;
  // A typed reference is read on this machine and sent to the service.
  const std::string_view typed = TrimSpace(req.Kind == "chat" ? req.APIKey : req.TTSKey);
  if (!core::RefuseReach(w, r, core::SecretRefOutOfReach(r, typed))) return;
  auto cfg = assistantConfig(r);
  // The listing asks the service from this machine, with the caller's reach of it.
  const Context reach = core::CallerReach(r);
  auto [ctx, cancel] = Context::WithTimeout(reach, kListingLimit);
  as::ListOptions opts{deps.model_base, core::DialReachRule(reach, deps.dial_rule)};
  Result<as::ModelList> listed;
  std::string_view key_note;
  if (req.Kind == "chat") {
    std::string transport = ToLower(TrimSpace(req.Transport));
    if (transport.empty()) transport = cfg.Transport;
    if (transport == "cli") {
      writeNote(w, kCLINote);
      return;
    }
    std::string key = assistantListKey(req.APIKey, req.ClearAPIKey, true, assistantKey(r, cfg));
    listed = deps.list_anthropic ? deps.list_anthropic(ctx, key)
                                 : as::ListAnthropicModels(ctx, key, opts);
    key_note = kChatKeyNote;
  } else if (req.Kind == "speech") {
    auto [address, typed_key] = speechAsked(r, cfg, req);
    if (!core::EnsureURLReach(w, r, reach, address)) return;
    bool same = as::SpeechService{req.TTS, address}.Same(
        as::SpeechService{cfg.Voice.TTS, cfg.Voice.TTSURL});
    std::string key = assistantListKey(typed_key, req.ClearTTSKey, same, assistantTTSKey(r, cfg));
    listed = deps.list_speech ? deps.list_speech(ctx, req.TTS, address, key)
                              : as::ListSpeechModels(ctx, req.TTS, address, key, opts);
    key_note = kSpeechKeyNote;
  } else {
    core::WriteJSONError(w, 400, kBadKind);
    return;
  }
  cancel();
  if (!listed) {
    if (IsThisMachineRefusal(listed.error())) {
      core::RefuseRequest(w, r, listed.error().message());
      return;
    }
    if (listed.error().Is(as::ErrListKeyNeeded)) {
      writeNote(w, key_note);
      return;
    }
    core::WriteJSONError(w, 502, listed.error().message());
    return;
  }
  core::WriteJSON(w, 200, json::ToValue(*listed));
}

}  // namespace

std::string assistantListKey(std::string_view typed, bool clear, bool same_service,
                             std::string_view stored) {
  std::string_view t = TrimSpace(typed);
  if (!t.empty()) {
    auto v = core::ResolveSecret(t);
    return v ? *v : "";
  }
  if (!clear && same_service) return std::string(stored);
  return "";
}

http::Handler handleAssistantModels(const Deps& deps) {
  return [deps](http::ResponseWriter& w, http::Request& r) { serveModels(deps, w, r); };
}

}  // namespace vl::modules::assistant
