// The assistant's settings document "assistant.json": the record, how a stored document is
// read with its defaults and limits, and the views derived from it. Every assistant request
// parses the document afresh, so values here are plain copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"
#include "base/json/json.h"

namespace vl::assistant {

// Credential-vault entries of the two keys.
inline constexpr std::string_view kAPIKeyEntry = "assistant:api";
inline constexpr std::string_view kTTSKeyEntry = "assistant:tts";

// The voice object of the settings.
struct VoiceConfig {
  bool Enabled = false;
  bool WakeWord = false;
  std::string WakePhrase;
  std::optional<bool> BargeIn;
  std::string Lang;
  std::vector<std::string> Langs;
  std::string BrowserVoice;
  std::string TTS;
  std::string TTSURL;
  std::string TTSKey;
  std::string TTSModel;
  std::string TTSVoice;

  VoiceConfig withDefaults() const;
  // `Langs` when not empty, else `Lang` alone.
  std::vector<std::string> Offered() const;
  // The offered tag equal to `asked` without regard to case, else `Lang`.
  std::string SpokenLang(std::string_view asked) const;
  bool BargeInOn() const { return BargeIn.value_or(true); }
  bool ServerTTS() const { return !TTS.empty() && TTS != "browser"; }
  // A speech service the panel calls that is sent no key (kokoro, piper); with defaults applied.
  bool ServerTTSWithoutKey() const { return ServerTTS() && TTS != "openai"; }
  bool TTSReady(std::string_view key) const;
  // The object the settings page sees; the speech key masked.
  json::Object redacted() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("enabled", &VoiceConfig::Enabled),
                           Field("wakeWord", &VoiceConfig::WakeWord),
                           Field("wakePhrase", &VoiceConfig::WakePhrase, kOmitEmpty),
                           Field("bargeIn", &VoiceConfig::BargeIn, kOmitEmpty),
                           Field("lang", &VoiceConfig::Lang, kOmitEmpty),
                           Field("langs", &VoiceConfig::Langs, kOmitEmpty),
                           Field("browserVoice", &VoiceConfig::BrowserVoice, kOmitEmpty),
                           Field("tts", &VoiceConfig::TTS, kOmitEmpty),
                           Field("ttsUrl", &VoiceConfig::TTSURL, kOmitEmpty),
                           Field("ttsKey", &VoiceConfig::TTSKey, kOmitEmpty),
                           Field("ttsModel", &VoiceConfig::TTSModel, kOmitEmpty),
                           Field("ttsVoice", &VoiceConfig::TTSVoice, kOmitEmpty));
  }
};

struct Config {
  bool Enabled = false;
  std::string Transport;
  std::string Model;
  std::string APIKey;
  std::string CLIPath;
  int64_t MaxIterations = 0;
  int64_t TimeoutSeconds = 0;
  int64_t MaxTurnTokens = 0;
  bool FileTools = false;
  bool ShellTools = false;
  std::string Persona;
  VoiceConfig Voice;

  Config withDefaults() const;
  assistant::Style Style(bool spoken, std::string_view lang) const;
  // `key` is the API key after resolving a reference (empty when it could not be).
  bool Ready(std::string_view key) const;
  // The twelve keys the settings page sees; keys masked.
  json::Object Redacted() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("enabled", &Config::Enabled), Field("transport", &Config::Transport),
        Field("model", &Config::Model), Field("apiKey", &Config::APIKey, kOmitEmpty),
        Field("cliPath", &Config::CLIPath, kOmitEmpty),
        Field("maxIterations", &Config::MaxIterations, kOmitEmpty),
        Field("timeoutSeconds", &Config::TimeoutSeconds, kOmitEmpty),
        Field("maxTurnTokens", &Config::MaxTurnTokens, kOmitEmpty),
        Field("fileTools", &Config::FileTools, kOmitEmpty),
        Field("shellTools", &Config::ShellTools, kOmitEmpty),
        Field("persona", &Config::Persona, kOmitEmpty), Field("voice", &Config::Voice));
  }
};

// The stored document (empty when absent) with defaults and limits applied; never fails.
Config Parse(std::string_view doc);

// The body of a settings save: every key of Config plus the two clear switches.
struct ConfigUpdate {
  assistant::Config Config;
  bool ClearAPIKey = false;
  bool ClearTTSKey = false;
};
Result<ConfigUpdate> ParseUpdate(std::string_view body);

// "env:", "file:" or "vault:" at the start.
bool isSecretRef(std::string_view key);
// "" when blank, the trimmed reference, else "[SAVED]".
std::string redactKey(std::string_view key);
// "vivado" for vivado in any case with spaces around, else "standard".
std::string normalizePersona(std::string_view persona);
std::vector<std::string> offeredLangs(std::string_view lang, const std::vector<std::string>& langs);

}  // namespace vl::assistant
