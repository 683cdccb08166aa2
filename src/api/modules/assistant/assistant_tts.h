// The route that reads an answer aloud through the server-side speech service, and the
// settings access the module's routes share.
#pragma once

#include <string>

#include "api/modules/assistant/assistant.h"
#include "assistant/config.h"
#include "base/http/mux.h"

namespace vl::modules::assistant {

// The stored settings with their defaults; never fails.
vl::assistant::Config assistantConfig(const http::Request& r);
// The chat API key: the vault entry, a resolved reference or a literal; empty when none.
std::string assistantKey(const http::Request& r, const vl::assistant::Config& c);
// The speech key, found the same way from the voice settings and the "assistant:tts" entry.
std::string assistantTTSKey(const http::Request& r, const vl::assistant::Config& c);
// The settings as the settings page reads them before the secrets table hides the password of
// the speech address: keys "[SAVED]" (a key in the vault too) or their reference.
json::Object assistantShownSettings(const http::Request& r, const vl::assistant::Config& c);
// The speech address as every read of the settings takes it for `provider`: trimmed, without a
// final "/", the provider's own when blank; as given for the browser's voices.
std::string assistantSpeechAddress(std::string_view provider, std::string_view address);

// POST /api/assistant/tts: the text as audio, read by the speaker `deps` makes.
http::Handler handleAssistantTTS(const Deps& deps);

}  // namespace vl::modules::assistant
