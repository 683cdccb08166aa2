// Server-side speech: an answer read aloud by an OpenAI-compatible speech endpoint (the OpenAI
// API or a Kokoro server) or by a Piper server. A speaker and its HTTP client are made afresh
// for every request; nothing is shared between them but the dial control they are given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "assistant/config.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/client.h"

namespace vl::assistant {

// Speech answers are read to this size and one byte more.
inline constexpr size_t kMaxSpeechAnswer = 16 << 20;

// Refused when the settings leave reading aloud to the browser; recognise it with Is().
extern const Error ErrSpeechByBrowser;

// Asked with "ip:port" of every connection a client is about to open; an error refuses it.
using DialControl = std::function<Result<void>(const std::string& address)>;

// The HTTP client of one speech or listing request: a total time-out, connection set-up
// limited to 10 s, and the dial control every connection is checked against.
class Client {
 public:
  explicit Client(Duration timeout) : timeout_(timeout) {}
  void SetDialControl(DialControl control) { dial_ = std::move(control); }
  // Performs the request with the client's limits and at most `max_body` bytes of body.
  Result<http::ClientResponse> Do(http::ClientRequest req, size_t max_body,
                                  http::ClientResponse* partial) const;

 private:
  Duration timeout_;
  DialControl dial_;
};

struct Speech {
  std::string Audio;
  std::string ContentType;  // an "audio/" media type
};

class Speaker {
 public:
  virtual ~Speaker() = default;
  // "openai", "kokoro" or "piper".
  virtual std::string Name() const = 0;
  virtual Result<Speech> Speak(const Context& ctx, std::string_view text) = 0;
};

// A speaker for the voice settings (with their defaults applied) and the speech key; fails
// with ErrSpeechByBrowser when TTSReady(key) is false.
Result<std::unique_ptr<Speaker>> NewSpeaker(std::string_view key, Duration timeout,
                                            const VoiceConfig& voice, DialControl dial = nullptr);

// Sends the request and reads an audio answer; `label` names the service in failures and
// `key` is hidden in them.
Result<Speech> fetchSpeech(const Client& client, http::ClientRequest req, std::string_view label,
                           std::string_view key);

// One line of at most 300 characters from an error answer: its message, error or detail, else
// the body itself, else "no detail".
std::string speechErrorText(std::string_view body);

// The text with the key, and every token that looks like a hosted service's API key, shown as
// "[REDACTED]".
std::string scrubKey(std::string_view text, std::string_view key);

}  // namespace vl::assistant
