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

// POST /api/assistant/tts: the text as audio, read by the speaker `deps` makes.
http::Handler handleAssistantTTS(const Deps& deps);

}  // namespace vl::modules::assistant
