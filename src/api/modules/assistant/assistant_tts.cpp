#include "api/modules/assistant/assistant_tts.h"

#include "api/core/gate/reply.h"
#include "assistant/speech_text.h"
#include "assistant/tts.h"

namespace vl::modules::assistant {

namespace as = vl::assistant;
namespace core = vl::api::core;

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTTSBody = 32768;
constexpr int kSpokenLimit = 1200;
constexpr Duration kSpeechTimeout = 30s;
constexpr std::string_view kNotConfigured = "the assistant is not configured";
constexpr std::string_view kVoiceOff = "voice is switched off for the assistant";
constexpr std::string_view kBrowserSpeaks = "answers are read aloud by the browser on this panel";
constexpr std::string_view kTextRequired = "text is required";

struct ttsRequest {
  std::string Text;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("text", &ttsRequest::Text));
  }
};

void serveTTS(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!core::AllowMethods(w, r, {"POST"})) return;
  ttsRequest req;
  if (!httpx::DecodeBody(w, r, req, kMaxTTSBody)) return;
  auto cfg = assistantConfig(r);
  if (!cfg.Ready(assistantKey(r, cfg))) {
    core::WriteJSONError(w, 503, kNotConfigured);
    return;
  }
  if (!cfg.Voice.Enabled) {
    core::WriteJSONError(w, 409, kVoiceOff);
    return;
  }
  std::string key = assistantTTSKey(r, cfg);
  if (!cfg.Voice.TTSReady(key)) {
    core::WriteJSONError(w, 409, kBrowserSpeaks);
    return;
  }
  std::string text = as::SpeechText(req.Text, kSpokenLimit);
  if (text.empty()) {
    core::WriteJSONError(w, 400, kTextRequired);
    return;
  }
  auto speaker = deps.new_speaker ? deps.new_speaker(key, kSpeechTimeout, cfg.Voice)
                                  : as::NewSpeaker(key, kSpeechTimeout, cfg.Voice, deps.dial_rule);
  if (!speaker) {
    int status = speaker.error().Is(as::ErrSpeechByBrowser) ? 409 : 502;
    core::WriteJSONError(w, status, speaker.error().message());
    return;
  }
  // The speech address is the assistant's saved program, which only a caller with the reach of
  // this machine changes: it is spoken to with that reach, whoever asks to hear an answer.
  auto [ctx, cancel] = Context::WithTimeout(Context::WithReach(r.ctx, true), kSpeechTimeout);
  auto speech = (*speaker)->Speak(ctx, text);
  cancel();
  if (!speech) {
    core::WriteJSONError(w, 502, speech.error().message());
    return;
  }
  w.Header().Set("Content-Type", speech->ContentType);
  w.Header().Set("Content-Length", std::to_string(speech->Audio.size()));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Speech-Provider", (*speaker)->Name());
  w.WriteHeader(200);
  (void)w.Write(speech->Audio);
}

}  // namespace

http::Handler handleAssistantTTS(const Deps& deps) {
  return [deps](http::ResponseWriter& w, http::Request& r) { serveTTS(deps, w, r); };
}

}  // namespace vl::modules::assistant
