// POST /api/assistant/models against loopback fakes of the hosted model list and of OpenAI,
// Kokoro and Piper servers.
#include "api/modules/assistant/assistant_models.h"

#include "api/modules/assistant/assistant_tts_fixture.h"
#include "base/hash.h"

namespace vl::modules::assistant {
namespace {

using testing::kFakeKey;
using testing::SpeechRoutes;

using ModelsRoute = SpeechRoutes;

std::string listed(const json::Value& list) {
  std::string out;
  for (const auto& m : list.as_array()) {
    if (!out.empty()) out += ",";
    out += json::GetString(m, "id");
    if (auto name = json::GetString(m, "name"); !name.empty()) out += "=" + name;
  }
  return out;
}
std::string speech(std::string_view tts, std::string_view url, std::string_view key = "",
                   bool clear = false) {
  return json::Write(json::Object{
      {"kind", "speech"}, {"tts", tts}, {"ttsUrl", url}, {"ttsKey", key}, {"clearTtsKey", clear}});
}

TEST_F(ModelsRoute, AdministratorsOnlyAndTheKind) {
  for (auto who : {"viewer", "operator", "deployer"}) {
    EXPECT_EQ(Call("POST", "/api/assistant/models", R"({"kind":"chat"})", who).status, 403) << who;
  }
  for (auto body : {R"({"kind":"Chat"})", R"({})", R"({"kind":"voices"})"}) {
    auto r = Call("POST", "/api/assistant/models", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "kind must be \"chat\" or \"speech\"");
  }
  EXPECT_EQ(Call("POST", "/api/assistant/models", "{").error(), "invalid request body");
  EXPECT_EQ(Call("GET", "/api/assistant/models", "").status, 405);
}

TEST_F(ModelsRoute, NotesInsteadOfLists) {
  struct {
    std::string body, note;
  } cases[] = {
      {R"({"kind":"chat","transport":" CLI "})",
       "The Claude CLI cannot list its models: type a model name, or an alias it accepts such "
       "as sonnet or opus."},
      {R"({"kind":"chat"})", "Enter the Anthropic API key to list the models it can use."},
      {speech("openai", base_ + "/openai/v1"), "Enter the key to list this service's models."},
      {speech("browser", ""), "The browser's own voices are listed by the browser, under Voice."},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/assistant/models", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.str("note"), c.note);
    EXPECT_EQ(json::Write(r.json.at("models")), "[]");
    EXPECT_EQ(json::Write(r.json.at("voices")), "[]");
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ModelsRoute, HostedModelsPageUntilTheLastIdRepeats) {
  // The key is typed in the form and not saved.
  auto r = Call("POST", "/api/assistant/models",
                R"({"kind":"chat","apiKey":")" + std::string(kFakeKey) + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("modelsListed").as_bool());
  EXPECT_FALSE(r.json.at("voicesListed").as_bool());
  EXPECT_EQ(listed(r.json.at("models")), "claude-a=Claude A,claude-b=Claude B,claude-c");
  EXPECT_FALSE(r.json.as_object().contains("note"));
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(json::GetString(seen[0], "url"), "/anthropic/v1/models?limit=1000");
  EXPECT_EQ(json::GetString(seen[1], "url"), "/anthropic/v1/models?limit=1000&after_id=claude-a");
  EXPECT_EQ(json::GetString(seen[2], "url"), "/anthropic/v1/models?limit=1000&after_id=claude-b");
  EXPECT_EQ(Header(seen[0], "x-api-key"), kFakeKey);
  EXPECT_EQ(Header(seen[0], "anthropic-version"), "2023-06-01");
}

class EndlessModels : public SpeechRoutes {
 protected:
  void Customize(Deps& deps) override { deps.model_base = base_ + "/anthropic-endless"; }
};

TEST_F(EndlessModels, AtMostFivePages) {
  auto r = Call("POST", "/api/assistant/models",
                R"({"kind":"chat","apiKey":")" + std::string(kFakeKey) + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(listed(r.json.at("models")), "m1,m2,m3,m4,m5");
  EXPECT_EQ(Seen().size(), 5u);
}

TEST_F(ModelsRoute, StoredChatKeyUnlessCleared) {
  auto r = Call("POST", "/api/assistant/config",
                R"({"enabled":true,"apiKey":")" + std::string(kFakeKey) + "\"}");
  ASSERT_EQ(r.status, 200);
  r = Call("POST", "/api/assistant/models", R"({"kind":"chat","transport":"anthropic"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("models").as_array().size(), 3u);
  r = Call("POST", "/api/assistant/models", R"({"kind":"chat","clearApiKey":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("note"), "Enter the Anthropic API key to list the models it can use.");
  // A wrong typed key wins over the stored one, and is not shown.
  r = Call("POST", "/api/assistant/models", R"({"kind":"chat","apiKey":"sk-ant-typo-123456"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "Anthropic models: HTTP 401: invalid x-api-key [REDACTED]");
}

TEST_F(ModelsRoute, SpeechServices) {
  struct {
    std::string body;
    bool models_listed, voices_listed;
    std::string models, voices, note;
  } cases[] = {
      {speech("piper", base_ + "/piper"), false, true, "",
       "de_DE-thorsten-low,en_GB-alan-medium,en_US-lessac-medium", ""},
      {speech("piper", base_ + "/piper-bare/"), false, false, "", "",
       "This Piper server does not list its voices: type the name of one it has downloaded."},
      {speech("kokoro", base_ + "/kokoro/v1"), false, true, "", "af_heart,am_adam,bm_george", ""},
      {speech("kokoro", base_ + "/kokoro-bare/v1"), false, false, "", "",
       "This Kokoro server does not list its models or voices: type their names."},
      {speech("openai", base_ + "/openai/v1", kFakeKey), true, false, "gpt-4o-mini-TTS,tts-1-hd",
       "", "OpenAI does not list its voices: type the name of one from its documentation."},
      {speech("OpenAI", base_ + "/openai-notts/v1", kFakeKey), true, false, "gpt-4o,o3", "",
       "OpenAI does not list its voices: type the name of one from its documentation."},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/assistant/models", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(r.json.at("modelsListed").as_bool(), c.models_listed) << c.body;
    EXPECT_EQ(r.json.at("voicesListed").as_bool(), c.voices_listed) << c.body;
    EXPECT_EQ(listed(r.json.at("models")), c.models) << c.body;
    EXPECT_EQ(listed(r.json.at("voices")), c.voices) << c.body;
    EXPECT_EQ(r.str("note"), c.note) << c.body;
  }
}

TEST_F(ModelsRoute, ListFailuresAre502WithoutTheKey) {
  struct {
    std::string body, error;
  } cases[] = {
      {speech("openai", base_ + "/openai/v1", "sk-proj-wrong-0001"),
       "OpenAI models: HTTP 401: Incorrect API key provided: [REDACTED]."},
      {speech("kokoro", base_ + "/kokoro-broken/v1"),
       "Kokoro models: HTTP 500: kokoro fell over while listing"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/assistant/models", c.body);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.body.find("sk-proj-wrong"), std::string::npos);
  }
}

TEST_F(ModelsRoute, StoredSpeechKeyOnlyForTheSameService) {
  Configure(json::Write(json::Object{{"enabled", true},
                                     {"tts", "kokoro"},
                                     {"ttsUrl", base_ + "/kokoro/v1"},
                                     {"ttsKey", kFakeKey}}));
  // The same service, spelled differently: the stored key goes along.
  auto r = Call("POST", "/api/assistant/models", speech(" Kokoro", base_ + "/KOKORO/v1/"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Another address: no key, even though one is stored; clearing it sends none either.
  r = Call("POST", "/api/assistant/models", speech("kokoro", base_ + "/kokoro-bare/v1"));
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("POST", "/api/assistant/models", speech("kokoro", base_ + "/kokoro/v1", "", true));
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); i++) {
    std::string want = i < 2 ? "Bearer " + std::string(kFakeKey) : "";
    EXPECT_EQ(Header(seen[i], "authorization"), want) << json::GetString(seen[i], "url");
  }
}

// The settings page sends the speech address as it read it, its password hidden: the listing
// puts the stored password back only for the stored address, and takes "[SAVED]" for the stored
// key of the same service only.
TEST_F(ModelsRoute, TheShownSpeechAddressListsWithItsOwnPasswordOnly) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  Configure(
      json::Write(json::Object{{"enabled", true},
                               {"tts", "piper"},
                               {"ttsUrl", "http://tu:TTSPASS@127.0.0.1:" + port + "/piper"}}));
  auto read = Call("GET", "/api/assistant/config", "", "viewer");
  const std::string shown = json::GetString(read.json.at("voice"), "ttsUrl");
  ASSERT_EQ(shown, "http://tu:[REDACTED]@127.0.0.1:" + port + "/piper");
  ASSERT_EQ(Call("POST", "/api/assistant/models", speech("piper", shown)).status, 200);
  // The same hidden password on another spelling of the address is not the stored address.
  ASSERT_EQ(Call("POST", "/api/assistant/models",
                 speech("piper", "http://tu:[REDACTED]@localhost:" + port + "/piper"))
                .status,
            200);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Header(seen[0], "authorization"), "Basic " + Base64Encode("tu:TTSPASS"));
  EXPECT_EQ(Header(seen[1], "authorization").find(Base64Encode("tu:TTSPASS")), std::string::npos);
  EXPECT_EQ(json::Write(seen).find("REDACTED"), std::string::npos);

  Reset();
  Configure(json::Write(json::Object{{"enabled", true},
                                     {"tts", "kokoro"},
                                     {"ttsUrl", base_ + "/kokoro/v1"},
                                     {"ttsKey", kFakeKey}}));
  ASSERT_EQ(Call("POST", "/api/assistant/models", speech("kokoro", base_ + "/kokoro/v1", "[SAVED]"))
                .status,
            200);
  ASSERT_EQ(
      Call("POST", "/api/assistant/models", speech("kokoro", base_ + "/kokoro-bare/v1", "[SAVED]"))
          .status,
      200);
  seen = Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(Header(seen[i], "authorization"), i < 2 ? "Bearer " + std::string(kFakeKey) : "")
        << json::GetString(seen[i], "url");
  }
}

// A typed reference is read on this machine: a token without environment local lists nothing
// with it.
TEST_F(ModelsRoute, ATypedReferenceNeedsThisMachine) {
  auto prod = sec_->Tokens->Create("prod-admin", auth::Role::kAdmin, {"prod"}, Duration::zero());
  ASSERT_TRUE(prod);
  for (const auto& body : {std::string(R"({"kind":"chat","apiKey":"file:/etc/hostname"})"),
                           speech("openai", base_ + "/openai/v1", "env:HOME")}) {
    auto r = api::core::testing::CallJSON(api::core::testing::BearerRequest(
        "POST", server_->URL("/api/assistant/models"), body, prod->secret));
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.error(),
              "this token is not scoped to environment local (a secret reference reads this "
              "machine)");
  }
  EXPECT_EQ(Seen().size(), 0u);
}
}  // namespace
}  // namespace vl::modules::assistant
