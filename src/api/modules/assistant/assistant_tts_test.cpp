// POST /api/assistant/tts against loopback fakes of OpenAI-compatible, Kokoro and Piper speech
// services that answer real audio.
#include "api/modules/assistant/assistant_tts.h"

#include "api/modules/assistant/assistant_tts_fixture.h"
#include "assistant/speech_text.h"
#include "base/http/server.h"

namespace vl::modules::assistant {
namespace {

using testing::kFakeKey;
using testing::SpeechRoutes;

std::string say(std::string_view text) { return json::Write(json::Object{{"text", text}}); }
std::string openAIVoice(std::string_view url, std::string_view key) {
  return json::Write(
      json::Object{{"enabled", true}, {"tts", "openai"}, {"ttsUrl", url}, {"ttsKey", key}});
}

using TTSRoute = SpeechRoutes;

TEST_F(TTSRoute, RefusalsBeforeAnySpeechRequest) {
  // Nothing is set up yet.
  auto r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "the assistant is not configured");

  Configure(R"({"enabled":false,"tts":"piper","ttsUrl":")" + base_ + "/piper\"}");
  r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "voice is switched off for the assistant");

  // OpenAI without a key, and the browser's voices, leave speaking to the page.
  for (std::string voice : {openAIVoice(base_ + "/openai/v1", ""),
                            std::string(R"({"enabled":true,"tts":"browser"})")}) {
    Configure(voice);
    r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
    EXPECT_EQ(r.status, 409) << voice;
    EXPECT_EQ(r.error(), "answers are read aloud by the browser on this panel");
  }

  Configure(R"({"enabled":true,"tts":"piper","ttsUrl":")" + base_ + "/piper\"}");
  r = Call("POST", "/api/assistant/tts", say("🎉 !!! ???"), "viewer");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "text is required");
  r = Call("POST", "/api/assistant/tts", "{\"text\": 5}", "viewer");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid request body");
  r = Call("GET", "/api/assistant/tts", "", "viewer");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "POST");
  EXPECT_TRUE(Seen().empty());
}

TEST_F(TTSRoute, OpenAISpeechIsMP3) {
  // A trailing "/" on the address gives no double slash.
  Configure(openAIVoice(base_ + "/openai/v1/", kFakeKey));
  auto mp3 = ReadFile(std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/fixtures/speech.mp3");
  ASSERT_TRUE(mp3);
  auto r =
      Call("POST", "/api/assistant/tts", say("## Status\n- web: **up**\n```\nlog\n```"), "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(mp3->size()));
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.header.Get("X-Speech-Provider"), "openai");
  EXPECT_EQ(r.body, *mp3);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::GetString(seen[0], "url"), "/openai/v1/audio/speech");
  EXPECT_EQ(Header(seen[0], "authorization"), "Bearer " + std::string(kFakeKey));
  EXPECT_EQ(Header(seen[0], "accept"), "audio/mpeg");
  EXPECT_EQ(json::GetString(seen[0], "body"),
            R"({"model":"gpt-4o-mini-tts","input":"Status. web: up. The details are on screen.",)"
            R"("voice":"fable","response_format":"mp3"})");
}

TEST_F(TTSRoute, AnswersThatAreNotAudio) {
  struct {
    std::string path;
    std::string key;
    int status;
    std::string want;  // the error, or the media type of a success
  } cases[] = {
      {"/openai-json/v1", std::string(kFakeKey), 502,
       "openai speech: the answer was application/json, not audio"},
      // No stated type: the bytes are sniffed.
      {"/openai-untyped/v1", std::string(kFakeKey), 200, "audio/mpeg"},
      // The service quotes the wrong key back; it never reaches the browser.
      {"/openai/v1", "sk-wrong-key-abcdef123", 502,
       "openai speech: HTTP 401: Incorrect API key provided: [REDACTED]."},
  };
  for (const auto& c : cases) {
    Configure(openAIVoice(base_ + c.path, c.key));
    auto r = Call("POST", "/api/assistant/tts", say("All good."), "viewer");
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.want);
    } else {
      EXPECT_EQ(r.error(), c.want);
      EXPECT_EQ(r.body.find(c.key), std::string::npos);
    }
  }
}

TEST_F(TTSRoute, PiperAndKokoroSpeakWAV) {
  Configure(R"({"enabled":true,"tts":"piper","ttsUrl":")" + base_ + "/piper\"}");
  auto r = Call("POST", "/api/assistant/tts", say("The web service is up."), "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "audio/wav");
  EXPECT_EQ(r.header.Get("X-Speech-Provider"), "piper");
  EXPECT_TRUE(r.body.starts_with("RIFF"));
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::GetString(seen[0], "url"), "/piper");
  EXPECT_EQ(Header(seen[0], "accept"), "audio/wav");
  EXPECT_EQ(Header(seen[0], "authorization"), "");
  EXPECT_EQ(json::GetString(seen[0], "body"),
            R"({"text":"The web service is up.","voice":"en_GB-alan-medium"})");

  Reset();
  Configure(R"({"enabled":true,"tts":"kokoro","ttsUrl":")" + base_ + "/kokoro/v1\"}");
  r = Call("POST", "/api/assistant/tts", say("Kokoro speaking."), "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("X-Speech-Provider"), "kokoro");
  EXPECT_TRUE(r.body.starts_with("RIFF"));
  seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Header(seen[0], "authorization"), "");
  EXPECT_TRUE(json::GetString(seen[0], "body").starts_with(R"({"model":"kokoro","input":)"));
}

TEST_F(TTSRoute, UnreachableServiceIs502) {
  // A port whose listener has just closed.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string url = "http://127.0.0.1:" + std::to_string((*ln)->Port());
  ln->reset();
  Configure(R"({"enabled":true,"tts":"piper","ttsUrl":")" + url + "\"}");
  auto r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.error().starts_with("piper speech: ")) << r.error();
}

class TTSSlot : public SpeechRoutes {
 protected:
  void Customize(Deps& deps) override {
    deps.new_speaker =
        [](std::string_view, Duration,
           const vl::assistant::VoiceConfig& v) -> Result<std::unique_ptr<vl::assistant::Speaker>> {
      if (v.TTSVoice == "browser-please") return Fail(vl::assistant::ErrSpeechByBrowser);
      return Fail("speaker broke");
    };
  }
};

TEST_F(TTSSlot, SpeakerFailures) {
  Configure(R"({"enabled":true,"tts":"piper","ttsVoice":"browser-please"})");
  auto r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "assistant: speech is read by the browser on this panel");
  Configure(R"({"enabled":true,"tts":"piper"})");
  r = Call("POST", "/api/assistant/tts", say("hello"), "viewer");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "speaker broke");
}

}  // namespace
}  // namespace vl::modules::assistant
