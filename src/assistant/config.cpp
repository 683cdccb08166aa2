/*
 * Turns the stored settings JSON into values the assistant can work with. Parse reads the text
 * leniently and finishes with withDefaults, which trims, limits and fills in fields; ParseUpdate
 * is strict and hands back the values as sent, without defaults. Ready and TTSReady compare
 * against normalized names such as "cli", so they expect a record that has been through
 * withDefaults. The redacted views pass both keys through redactKey.
 */
#include "assistant/config.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace vl::assistant {

namespace {

struct Provider {
  std::string_view name, url, model, voice;
};
constexpr Provider kProviders[] = {
    {"openai", "https://api.openai.com/v1", "gpt-4o-mini-tts", "fable"},
    {"kokoro", "http://127.0.0.1:8880/v1", "kokoro", "bm_george"},
    {"piper", "http://127.0.0.1:5000", "", "en_GB-alan-medium"},
};

// Exact match, so the name must already be trimmed and in lower case. "browser" is not in the
// table and gives null just like an unknown name.
const Provider* providerOf(std::string_view name) {
  for (const auto& p : kProviders) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Two or three letters, then at most two parts of 2 to 8 letters or digits: "zh-Hant-TW" passes,
// "english" does not.
bool langTag(std::string_view tag) {
  static const RE2 re("^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8}){0,2}$");
  return RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), re);
}

// One to four words of letters and combining marks; a digit fails the phrase. Runs of spaces must
// be collapsed before the call.
bool wakeWords(std::string_view phrase) {
  static const RE2 re("^[\\p{L}\\p{M}]+(?: [\\p{L}\\p{M}]+){0,3}$");
  return RE2::FullMatch(re2::StringPiece(phrase.data(), phrase.size()), re);
}

}  // namespace

bool isSecretRef(std::string_view key) {
  return key.starts_with("env:") || key.starts_with("file:") || key.starts_with("vault:");
}

std::string redactKey(std::string_view key) {
  // Trimmed first because isSecretRef looks at the very first characters.
  std::string_view k = TrimSpace(key);
  if (k.empty()) return "";
  if (isSecretRef(k)) return std::string(k);
  return "[SAVED]";
}

std::string normalizePersona(std::string_view persona) {
  return EqualFoldASCII(TrimSpace(persona), "vivado") ? "vivado" : "standard";
}

// `lang` leads the list unchecked, so the caller validates it first. Bad tags and repeats in any
// case are skipped, and the list stops growing at 8. "pt-BR" with "pt-br", "de-DE" and " fr "
// gives pt-BR, de-DE, fr.
std::vector<std::string> offeredLangs(std::string_view lang,
                                      const std::vector<std::string>& langs) {
  std::vector<std::string> out{std::string(lang)};
  for (const auto& raw : langs) {
    std::string_view t = TrimSpace(raw);
    if (!langTag(t) || out.size() >= 8) continue;
    bool dup = false;
    for (const auto& have : out) dup = dup || EqualFoldASCII(have, t);
    if (!dup) out.emplace_back(t);
  }
  // `lang` alone is returned as an empty list; Offered() turns that back into one entry.
  if (out.size() == 1) return {};
  return out;
}

VoiceConfig VoiceConfig::withDefaults() const {
  VoiceConfig v = *this;
  v.WakePhrase = Join(Fields(WakePhrase), " ");
  // The limit counts bytes, so an umlaut in UTF-8 takes two of the 40.
  if (v.WakePhrase.size() > 40 || !wakeWords(v.WakePhrase)) v.WakePhrase = "Hey Vivado";
  // Tests whether a value is present, so a stored false survives.
  if (!v.BargeIn) v.BargeIn = true;
  v.Lang = std::string(TrimSpace(Lang));
  if (!langTag(v.Lang)) v.Lang = "en-GB";
  v.Langs = offeredLangs(v.Lang, Langs);
  v.BrowserVoice = std::string(TrimSpace(BrowserVoice));
  if (v.BrowserVoice.size() > 80) v.BrowserVoice.resize(80);
  v.TTS = ToLower(TrimSpace(TTS));
  const Provider* p = providerOf(v.TTS);
  // Returns before the server speech fields are touched: with "browser" a stored address, model or
  // voice stays as it was.
  if (p == nullptr) {
    v.TTS = "browser";
    return v;
  }
  v.TTSURL = std::string(TrimRight(TrimSpace(TTSURL), "/"));
  if (v.TTSURL.empty()) v.TTSURL = p->url;
  if (TrimSpace(v.TTSModel).empty()) v.TTSModel = p->model;
  if (TrimSpace(v.TTSVoice).empty()) v.TTSVoice = p->voice;
  return v;
}

std::vector<std::string> VoiceConfig::Offered() const {
  if (!Langs.empty()) return Langs;
  return {Lang};
}

std::string VoiceConfig::SpokenLang(std::string_view asked) const {
  std::string_view a = TrimSpace(asked);
  for (const auto& t : Offered()) {
    if (EqualFoldASCII(t, a)) return t;
  }
  return Lang;
}

bool VoiceConfig::TTSReady(std::string_view key) const {
  return Enabled && ServerTTS() && !TrimSpace(TTSURL).empty() &&
         (ServerTTSWithoutKey() || !TrimSpace(key).empty());
}

json::Object VoiceConfig::redacted() const {
  json::Object o;
  o["enabled"] = Enabled;
  o["wakeWord"] = WakeWord;
  o["wakePhrase"] = WakePhrase;
  o["bargeIn"] = BargeInOn();
  o["lang"] = Lang;
  o["langs"] = json::ToValue(Offered());
  o["browserVoice"] = BrowserVoice;
  o["tts"] = TTS;
  o["ttsUrl"] = TTSURL;
  o["ttsKey"] = redactKey(TTSKey);
  o["ttsModel"] = TTSModel;
  o["ttsVoice"] = TTSVoice;
  return o;
}

Config Config::withDefaults() const {
  Config c = *this;
  c.Transport = ToLower(TrimSpace(Transport)) == "cli" ? "cli" : "anthropic";
  if (TrimSpace(c.Model).empty()) c.Model = "claude-sonnet-5";
  if (TrimSpace(c.CLIPath).empty()) c.CLIPath = "claude";
  if (c.MaxIterations < 1) c.MaxIterations = 8;
  if (c.MaxIterations > 20) c.MaxIterations = 20;
  if (c.TimeoutSeconds < 1) c.TimeoutSeconds = 120;
  // Zero and below mean the default; a positive value is pulled into the range: 5000 becomes
  // 20000, 9000000 becomes 5000000.
  if (c.MaxTurnTokens <= 0) {
    c.MaxTurnTokens = 300000;
  } else if (c.MaxTurnTokens < 20000) {
    c.MaxTurnTokens = 20000;
  } else if (c.MaxTurnTokens > 5000000) {
    c.MaxTurnTokens = 5000000;
  }
  c.Persona = normalizePersona(Persona);
  c.Voice = Voice.withDefaults();
  return c;
}

Style Config::Style(bool spoken, std::string_view lang) const {
  // Qualified because the method's own name hides the type inside this class.
  assistant::Style s;
  s.Persona = Persona;
  s.Spoken = spoken && Voice.Enabled;
  if (s.Spoken) s.Lang = Voice.SpokenLang(lang);
  return s;
}

bool Config::Ready(std::string_view key) const {
  return Enabled && (Transport == "cli" || !TrimSpace(key).empty());
}

json::Object Config::Redacted() const {
  json::Object o;
  o["enabled"] = Enabled;
  o["fileTools"] = FileTools;
  o["shellTools"] = ShellTools;
  o["transport"] = Transport;
  o["model"] = Model;
  o["apiKey"] = redactKey(APIKey);
  o["cliPath"] = CLIPath;
  o["maxIterations"] = MaxIterations;
  o["timeoutSeconds"] = TimeoutSeconds;
  o["maxTurnTokens"] = MaxTurnTokens;
  o["persona"] = Persona;
  o["voice"] = Voice.redacted();
  return o;
}

Config Parse(std::string_view doc) {
  Config c;
  // A damaged document keeps what was read before the fault; defaults fill the rest.
  if (!TrimSpace(doc).empty()) (void)json::Unmarshal(doc, c);
  return c.withDefaults();
}

namespace {
// Read apart from Config, so the two switches are not among the fields of the settings record.
struct clearFlags {
  bool ClearAPIKey = false;
  bool ClearTTSKey = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("clearApiKey", &clearFlags::ClearAPIKey),
                           Field("clearTtsKey", &clearFlags::ClearTTSKey));
  }
};
}  // namespace

Result<ConfigUpdate> ParseUpdate(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("settings must be a JSON object");
  ConfigUpdate u;
  // The parsed value is read twice, here for the settings and below for the switches; an error in
  // either rejects the whole update.
  if (auto r = json::FromValue(*v, u.Config); !r) return Fail(r.error());
  clearFlags f;
  if (auto r = json::FromValue(*v, f); !r) return Fail(r.error());
  u.ClearAPIKey = f.ClearAPIKey;
  u.ClearTTSKey = f.ClearTTSKey;
  return u;
}

}  // namespace vl::assistant
