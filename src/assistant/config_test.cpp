// Reading the settings document with its defaults and limits, and what the page sees of it.
#include "assistant/config.h"

#include <gtest/gtest.h>

namespace vl::assistant {
namespace {

// An empty document leaves the record as constructed, so the values seen here come from
// withDefaults. Ready stays false even with a key because Enabled starts as false.
TEST(Config, MissingDocumentGivesTheDefaults) {
  Config c = Parse("");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Transport, "anthropic");
  EXPECT_EQ(c.Model, "claude-sonnet-5");
  EXPECT_EQ(c.CLIPath, "claude");
  EXPECT_EQ(c.MaxIterations, 8);
  EXPECT_EQ(c.TimeoutSeconds, 120);
  EXPECT_EQ(c.MaxTurnTokens, 300000);
  EXPECT_EQ(c.Persona, "standard");
  EXPECT_FALSE(c.Ready("key"));
  EXPECT_EQ(Parse("{not json").Model, "claude-sonnet-5");
}

// The rows cover the limits: 0 iterations gives 8 and 50 gives 20; 5000 tokens rise to 20000,
// 9000000 fall to 5000000, and -1 means the default 300000. The timeout has no upper bound, so
// 100000 stays, while -5 becomes 120. An unknown transport or persona falls back to "anthropic" or
// "standard".
TEST(Config, WithDefaultsTable) {
  struct Case {
    std::string doc;
    std::string transport, persona;
    int64_t iterations, timeout, tokens;
  } cases[] = {
      {R"({"transport":" CLI "})", "cli", "standard", 8, 120, 300000},
      {R"({"transport":"openai","maxIterations":0,"maxTurnTokens":5000})", "anthropic", "standard",
       8, 120, 20000},
      {R"({"maxIterations":50,"maxTurnTokens":-1,"timeoutSeconds":100000})", "anthropic",
       "standard", 20, 100000, 300000},
      {R"({"maxTurnTokens":9000000,"persona":"  VIVADO "})", "anthropic", "vivado", 8, 120,
       5000000},
      {R"({"persona":"jarvis","timeoutSeconds":-5})", "anthropic", "standard", 8, 120, 300000},
  };
  for (const auto& c : cases) {
    Config got = Parse(c.doc);
    EXPECT_EQ(got.Transport, c.transport) << c.doc;
    EXPECT_EQ(got.Persona, c.persona) << c.doc;
    EXPECT_EQ(got.MaxIterations, c.iterations) << c.doc;
    EXPECT_EQ(got.TimeoutSeconds, c.timeout) << c.doc;
    EXPECT_EQ(got.MaxTurnTokens, c.tokens) << c.doc;
  }
}

// The cli transport needs no key, a key of spaces counts as none, and a disabled assistant is not
// ready even with a key.
TEST(Config, Ready) {
  EXPECT_TRUE(Parse(R"({"enabled":true,"transport":"cli"})").Ready(""));
  EXPECT_FALSE(Parse(R"({"enabled":true})").Ready("  "));
  EXPECT_TRUE(Parse(R"({"enabled":true})").Ready("sk"));
  EXPECT_FALSE(Parse(R"({"enabled":false})").Ready("sk"));
}

TEST(Config, RedactedMasksKeys) {
  struct Case {
    std::string key, shown;
  } cases[] = {{"", ""},
               {"sk-live-123", "[SAVED]"},
               {" env:CLAUDE_KEY ", "env:CLAUDE_KEY"},
               {"vault:kv/ai#key", "vault:kv/ai#key"},
               {"file:/run/key", "file:/run/key"}};
  for (const auto& c : cases) {
    Config cfg = Parse("{}");
    // Set after Parse so that redaction gets the raw text, spaces included; one value serves both
    // keys.
    cfg.APIKey = c.key;
    cfg.Voice.TTSKey = c.key;
    auto r = cfg.Redacted();
    // Pins the number of top-level keys, so a field added to Redacted fails here until the count
    // is raised.
    EXPECT_EQ(r.size(), 12u);
    EXPECT_EQ(r.at("apiKey").as_string(), c.shown) << c.key;
    EXPECT_EQ(r.at("voice").as_object().at("ttsKey").as_string(), c.shown) << c.key;
    // Searches the whole written document, so a key leaking through another field would be noticed
    // too.
    EXPECT_EQ(json::Write(r).find("sk-live"), std::string::npos);
  }
}

// Five words, a digit, and two 20-letter words (41 bytes with the space, one above the limit) all
// fall back to "Hey Vivado". In the long language row "EN-gb" repeats the default, "x" is too
// short, and "ja" is the eighth entry, so "ko" is left out. The unknown service "polly" becomes
// "browser" and keeps its address with the slash, whereas the kokoro address loses it.
TEST(Voice, WithDefaultsTable) {
  struct Case {
    std::string doc;
    std::string phrase, lang, tts, url, model, voice;
    std::vector<std::string> langs;
  } cases[] = {
      {"{}", "Hey Vivado", "en-GB", "browser", "", "", "", {}},
      {R"({"wakePhrase":"  ok   panel "})", "ok panel", "en-GB", "browser", "", "", "", {}},
      {R"({"wakePhrase":"one two three four five"})",
       "Hey Vivado",
       "en-GB",
       "browser",
       "",
       "",
       "",
       {}},
      {R"({"wakePhrase":"panel 9"})", "Hey Vivado", "en-GB", "browser", "", "", "", {}},
      {R"({"wakePhrase":"Grüß dich"})", "Grüß dich", "en-GB", "browser", "", "", "", {}},
      {R"({"wakePhrase":"abcdefghijabcdefghij abcdefghijabcdefghij"})",
       "Hey Vivado",
       "en-GB",
       "browser",
       "",
       "",
       "",
       {}},
      {R"({"lang":"english"})", "Hey Vivado", "en-GB", "browser", "", "", "", {}},
      {R"({"lang":"pt-BR","langs":["pt-br","de-DE"," fr "]})",
       "Hey Vivado",
       "pt-BR",
       "browser",
       "",
       "",
       "",
       {"pt-BR", "de-DE", "fr"}},
      {R"({"langs":["EN-gb","x","de","fr","it","es","nl","pl","ja","ko"]})",
       "Hey Vivado",
       "en-GB",
       "browser",
       "",
       "",
       "",
       {"en-GB", "de", "fr", "it", "es", "nl", "pl", "ja"}},
      {R"({"tts":" OpenAI "})",
       "Hey Vivado",
       "en-GB",
       "openai",
       "https://api.openai.com/v1",
       "gpt-4o-mini-tts",
       "fable",
       {}},
      {R"({"tts":"kokoro","ttsUrl":"http://tts:8880/v1/"})",
       "Hey Vivado",
       "en-GB",
       "kokoro",
       "http://tts:8880/v1",
       "kokoro",
       "bm_george",
       {}},
      {R"({"tts":"piper"})",
       "Hey Vivado",
       "en-GB",
       "piper",
       "http://127.0.0.1:5000",
       "",
       "en_GB-alan-medium",
       {}},
      {R"({"tts":"polly","ttsUrl":"x/"})", "Hey Vivado", "en-GB", "browser", "x/", "", "", {}},
  };
  for (const auto& c : cases) {
    Config cfg = Parse(R"({"voice":)" + c.doc + "}");
    const auto& v = cfg.Voice;
    EXPECT_EQ(v.WakePhrase, c.phrase) << c.doc;
    EXPECT_EQ(v.Lang, c.lang) << c.doc;
    EXPECT_EQ(v.Langs, c.langs) << c.doc;
    EXPECT_EQ(v.TTS, c.tts) << c.doc;
    EXPECT_EQ(v.TTSURL, c.url) << c.doc;
    EXPECT_EQ(v.TTSModel, c.model) << c.doc;
    EXPECT_EQ(v.TTSVoice, c.voice) << c.doc;
  }
}

TEST(Voice, DerivedAnswers) {
  Config c = Parse(R"({"voice":{"enabled":true,"lang":"en-GB","langs":["de-DE"]}})");
  // Spaces and case of the request are ignored, and the answer has the offered spelling, not the
  // asked one.
  EXPECT_EQ(c.Voice.SpokenLang(" DE-de "), "de-DE");
  EXPECT_EQ(c.Voice.SpokenLang("fr-FR"), "en-GB");
  EXPECT_TRUE(c.Voice.BargeInOn());
  EXPECT_FALSE(Parse(R"({"voice":{"bargeIn":false}})").Voice.BargeInOn());
  EXPECT_EQ(Parse("{}").Voice.Offered(), (std::vector<std::string>{"en-GB"}));
  auto s = c.Style(true, "de-de");
  EXPECT_TRUE(s.Spoken);
  EXPECT_EQ(s.Lang, "de-DE");
  // With voice disabled, a request for a spoken style gives one that is not spoken.
  EXPECT_FALSE(Parse("{}").Style(true, "de-DE").Spoken);
  // Of the three services only openai depends on a key; kokoro and piper are ready with an empty
  // one.
  EXPECT_FALSE(Parse(R"({"voice":{"enabled":true,"tts":"openai"}})").Voice.TTSReady(""));
  EXPECT_TRUE(Parse(R"({"voice":{"enabled":true,"tts":"openai"}})").Voice.TTSReady("k"));
  EXPECT_TRUE(Parse(R"({"voice":{"enabled":true,"tts":"kokoro"}})").Voice.TTSReady(""));
  EXPECT_TRUE(Parse(R"({"voice":{"enabled":true,"tts":"piper"}})").Voice.TTSReady(""));
}

TEST(Config, UpdateCarriesTheClearSwitches) {
  auto u = ParseUpdate(R"({"enabled":true,"apiKey":"k","clearApiKey":true,"clearTtsKey":false})");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Config.Enabled);
  // The new key arrives as sent, next to the switch that clears it; ParseUpdate does not settle
  // which of the two wins.
  EXPECT_EQ(u->Config.APIKey, "k");
  EXPECT_TRUE(u->ClearAPIKey);
  EXPECT_FALSE(u->ClearTTSKey);
  // Valid JSON that is no object, then text that ends too early: both are errors here, unlike in
  // Parse, which does not fail.
  EXPECT_FALSE(ParseUpdate("[1]"));
  EXPECT_FALSE(ParseUpdate("{"));
}

}  // namespace
}  // namespace vl::assistant
