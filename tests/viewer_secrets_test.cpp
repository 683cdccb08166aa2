// The last secrets of a URL's user information, with the panel as a process: the speech address
// of the assistant, the briefing's bookmarks, a database target's connection string and the push
// relay's address. A viewer reads none of their passwords, the start-up log names the relay
// without its own, an admin's save of what it read keeps them, the speech key stays with its
// address, and a caller without the reach of this machine changes not the assistant's program.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// The passwords planted, one per place; no answer to a viewer and no log line may hold one.
constexpr std::string_view kSpeechPassword = "MARK-SPEECH-7a1f";
constexpr std::string_view kBookmarkPassword = "MARK-BOOKMARK-52c9";
constexpr std::string_view kConnectionPassword = "MARK-CONNECTION-e03d";
constexpr std::string_view kRelayPassword = "MARK-RELAY-9b44";
// The key the speech fakes accept, saved as the assistant's speech key.
constexpr std::string_view kSpeechKey = "sk-speech-fake-key-4471";

using Reply = vl::testing::PanelReply;

class ViewerSecrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fakes = vl::testing::ServiceScript::Start("speech_fakes.sh", "vl-viewer-speech",
                                                   "speech fakes", {std::string(kSpeechKey)});
    ASSERT_TRUE(fakes) << fakes.error().message();
    fakes_ = fakes->release();
    speech_port_ = std::string(TrimSpace(fakes_->output()));
    dir_ = new vl::testing::TempDir("vl-viewer-secrets");
    data_ = new std::string(std::filesystem::canonical(dir_->path()).string());
    ASSERT_TRUE(MkdirAll(*data_ + "/config"));
    // Two database targets: one by URL, one by key=value pairs and named by it.
    ASSERT_TRUE(WriteFile(*data_ + "/config/config.json",
                          Sprintf(R"({"monitoring": {"enabled": true, "targets": [
                                      {"name": "shop", "type": "db", "connection": %q},
                                      {"type": "db", "connection": %q}]}})",
                                  Connection(), KeyValueConnection())));
    std::map<std::string, std::string> passwords;
    passwords["ada"] = vl::testing::AddUser(VL_PANEL_BINARY, *data_, "ada", "admin");
    passwords["vic"] = vl::testing::AddUser(VL_PANEL_BINARY, *data_, "vic", "viewer");
    passwords["pete"] = vl::testing::AddUser(VL_PANEL_BINARY, *data_, "pete", "admin");
    vl::testing::SetEnvRoles(VL_PANEL_BINARY, *data_, "pete", "local=viewer");
    panel_ = new vl::testing::MonitorPanel(
        *data_, {"VL_PUSH_RELAY=http://ru:" + std::string(kRelayPassword) + "@127.0.0.1:9"});
    cookies_ = new std::map<std::string, std::string>;
    for (const auto& [name, password] : passwords) {
      (*cookies_)[name] = vl::testing::SignIn(panel_->URL("/api/login"), name, password);
    }
  }
  static void TearDownTestSuite() {
    delete panel_;
    delete cookies_;
    delete data_;
    delete dir_;
    delete fakes_;
  }

  // ada's assistant and briefing settings, saved as the settings pages save them, with a
  // password in the speech address and in a bookmark.
  void SetUp() override {
    auto assistant =
        Call("POST", "/api/assistant/config", "ada",
             json::Write(json::Object{{"enabled", true},
                                      {"apiKey", "sk-ant-unused"},
                                      {"voice", json::Object{{"enabled", true},
                                                             {"tts", "openai"},
                                                             {"ttsUrl", SpeechURL(kSpeechPassword)},
                                                             {"ttsKey", kSpeechKey}}}}));
    ASSERT_EQ(assistant.status, 200) << assistant.body;
    auto briefing = Call("POST", "/api/briefing/config", "ada",
                         Sprintf(R"({"watches": [], "bookmarks": [{"title": "Grafana", "url": %q},
                                                 {"title": "Docs", "url": "https://docs.invalid/"}]})",
                                 Bookmark()));
    ASSERT_EQ(briefing.status, 200) << briefing.body;
  }

  static std::string SpeechURL(std::string_view password, std::string_view host = "127.0.0.1") {
    return Sprintf("http://tu:%s@%s:%s/openai/v1", password, host, speech_port_);
  }
  static std::string Bookmark() {
    return Sprintf("https://bu:%s@grafana.invalid/d", kBookmarkPassword);
  }
  static std::string Connection() {
    return Sprintf("postgres://cu:%s@127.0.0.1:1/shop", kConnectionPassword);
  }
  static std::string KeyValueConnection() {
    return Sprintf("host=127.0.0.1 port=1 user=cu password=%s dbname=shop", kConnectionPassword);
  }

  // A request as the account `who` or with the bearer token `who`.
  static Reply Call(const std::string& method, const std::string& path, const std::string& who,
                    const std::string& body = "") {
    return vl::testing::CallPanel(panel_->URL(path), *cookies_, method, who, body);
  }

  static std::string Doc(std::string_view name) {
    return ReadFile(*data_ + "/config/" + std::string(name)).value_or("");
  }
  static bool HoldsAMarker(std::string_view text) {
    for (auto m : {kSpeechPassword, kBookmarkPassword, kConnectionPassword, kRelayPassword}) {
      if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
  }
  // The requests the speech fakes saw since the last call.
  static json::Array SpeechRequests() {
    const std::string base = "http://127.0.0.1:" + speech_port_;
    auto seen = http::Get(vl::Context::SystemReach(), base + "/_requests");
    http::ClientRequest reset;
    reset.ctx = vl::Context::SystemReach();
    reset.method = "POST";
    reset.url = base + "/_reset";
    (void)http::Do(reset);
    if (!seen) return {};
    auto v = json::Parse(seen->body);
    return v && v->is_array() ? v->as_array() : json::Array{};
  }
  // The speech models listed as the settings page asks: the address as shown, the key blank.
  static Reply ListSpeech(const std::string& url, const std::string& key = "") {
    return Call("POST", "/api/assistant/models", "ada",
                json::Write(json::Object{
                    {"kind", "speech"}, {"tts", "openai"}, {"ttsUrl", url}, {"ttsKey", key}}));
  }

  static inline vl::testing::ServiceScript* fakes_ = nullptr;
  static inline std::string speech_port_;
  static inline vl::testing::TempDir* dir_ = nullptr;
  static inline std::string* data_ = nullptr;
  static inline vl::testing::MonitorPanel* panel_ = nullptr;
  static inline std::map<std::string, std::string>* cookies_ = nullptr;
};

TEST_F(ViewerSecrets, AViewerReadsNoPasswordAndTheLogNamesTheRelayWithoutIts) {
  const struct {
    const char* path;
    std::vector<std::string> shown;  // what stands where the password was
  } reads[] = {
      {"/api/assistant/config", {SpeechURL("[REDACTED]")}},
      {"/api/briefing/config", {"https://bu:[REDACTED]@grafana.invalid/d"}},
      {"/api/briefing", {"https://bu:[REDACTED]@grafana.invalid/d"}},
      {"/api/monitor/status",
       {"postgres://cu:[REDACTED]@127.0.0.1:1/shop",
        "host=127.0.0.1 port=1 user=cu password=[REDACTED] dbname=shop"}},
  };
  for (const auto& read : reads) {
    auto r = Call("GET", read.path, "vic");
    ASSERT_EQ(r.status, 200) << read.path << ": " << r.body;
    EXPECT_FALSE(HoldsAMarker(r.body)) << read.path << ": " << r.body;
    EXPECT_EQ(r.body.find(kSpeechKey), std::string::npos) << read.path;
    for (const auto& text : read.shown) {
      EXPECT_NE(r.body.find(json::Write(json::Value(text))), std::string::npos)
          << read.path << " shows no " << text << ": " << r.body;
    }
  }

  const std::string line = "Push alerts: through the relay at http://ru:[REDACTED]@127.0.0.1:9";
  EXPECT_NE(panel_->Output().find(line), std::string::npos) << panel_->Output();
  EXPECT_FALSE(HoldsAMarker(panel_->Output()));
  ASSERT_TRUE(vl::testing::WaitFor(
      [&] {
        return ReadFile(*data_ + "/logs/server.log").value_or("").find(line) != std::string::npos;
      },
      5s));
  EXPECT_FALSE(HoldsAMarker(ReadFile(*data_ + "/logs/server.log").value_or("")));
}

TEST_F(ViewerSecrets, AnAdminsSaveOfWhatItReadKeepsEveryPassword) {
  auto assistant = Call("GET", "/api/assistant/config", "ada");
  auto briefing = Call("GET", "/api/briefing/config", "ada");
  ASSERT_EQ(assistant.status, 200);
  ASSERT_EQ(briefing.status, 200);
  ASSERT_FALSE(HoldsAMarker(assistant.body + briefing.body));
  ASSERT_EQ(Call("POST", "/api/assistant/config", "ada", assistant.body).status, 200);
  ASSERT_EQ(Call("POST", "/api/briefing/config", "ada", briefing.body).status, 200);
  const std::string stored = Doc("assistant.json");
  EXPECT_NE(stored.find(SpeechURL(kSpeechPassword)), std::string::npos) << stored;
  EXPECT_EQ(stored.find("REDACTED"), std::string::npos);
  EXPECT_EQ(stored.find("SAVED"), std::string::npos);
  EXPECT_NE(Doc("briefing.json").find(Bookmark()), std::string::npos) << Doc("briefing.json");
  EXPECT_EQ(Doc("briefing.json").find("REDACTED"), std::string::npos);
  // The connection strings were never the viewer's to save; the settings keep them whole.
  EXPECT_NE(Doc("config.json").find(Connection()), std::string::npos);

  // The speech service still gets the stored key and the address's own password.
  (void)SpeechRequests();
  auto listed = ListSpeech(json::GetString(assistant.json().at("voice"), "ttsUrl"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto seen = SpeechRequests();
  ASSERT_EQ(seen.size(), 1u) << json::Write(seen);
  EXPECT_EQ(json::GetString(seen[0].at("headers"), "authorization"),
            "Bearer " + std::string(kSpeechKey));
}

TEST_F(ViewerSecrets, AChangedSpeechAddressDoesNotKeepTheSpeechKey) {
  auto read = Call("GET", "/api/assistant/config", "ada");
  ASSERT_EQ(read.status, 200);
  const std::string before = Doc("assistant.json");
  // Another host of the same fakes, so that what it would be sent is seen.
  const std::string elsewhere = SpeechURL("[REDACTED]", "localhost");
  json::Value moved = read.json();
  moved.as_object()["voice"].as_object()["ttsUrl"] = elsewhere;
  auto r = Call("POST", "/api/assistant/config", "ada", json::Write(moved));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.error(),
            "the assistant's voice has a new speech address; enter the speech key again to send "
            "it to a new address");
  EXPECT_EQ(Doc("assistant.json"), before);

  // Nor does a listing at that address get the stored key: without one it asks for a key and
  // sends nothing there.
  (void)SpeechRequests();
  auto listed = ListSpeech(elsewhere, "[SAVED]");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::GetString(listed.json(), "note"), "Enter the key to list this service's models.");
  EXPECT_EQ(SpeechRequests().size(), 0u);

  // Typed again, the key goes with the new address.
  const std::string plain = "http://localhost:" + speech_port_ + "/openai/v1";
  moved.as_object()["voice"].as_object()["ttsKey"] = kSpeechKey;
  moved.as_object()["voice"].as_object()["ttsUrl"] = plain;
  EXPECT_EQ(Call("POST", "/api/assistant/config", "ada", json::Write(moved)).status, 200);
  EXPECT_NE(Doc("assistant.json").find(plain), std::string::npos);
}

// With the OpenAI speech key stored, the voice switched to Piper or Kokoro (at the fakes'
// address, or at the provider's default one) is saved without asking for the key: the stored key
// is removed and the answer says so, and the service is then sent no key.
TEST_F(ViewerSecrets, ASwitchToASpeechServiceWithoutKeyRemovesTheKey) {
  const std::string fakes = "http://127.0.0.1:" + speech_port_;
  const struct {
    const char* tts;
    std::string url;  // "" for the provider's default address
  } cases[] = {
      {"piper", fakes + "/piper"},
      {"kokoro", fakes + "/kokoro/v1"},
      {"piper", ""},
      {"kokoro", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tts) + " at " + (c.url.empty() ? "its default address" : c.url));
    SetUp();  // the OpenAI voice with its key, again
    auto read = Call("GET", "/api/assistant/config", "ada");
    ASSERT_EQ(read.status, 200);
    ASSERT_EQ(json::GetString(read.json().at("voice"), "ttsKey"), "[SAVED]");
    json::Value body = read.json();
    auto& voice = body.as_object()["voice"].as_object();
    voice["tts"] = c.tts;
    voice["ttsUrl"] = c.url;
    auto r = Call("POST", "/api/assistant/config", "ada", json::Write(body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::GetString(r.json(), "note"),
              std::string(c.tts) + " takes no speech key, so the saved speech key was removed");
    auto after = Call("GET", "/api/assistant/config", "ada");
    EXPECT_EQ(json::GetString(after.json().at("voice"), "tts"), c.tts);
    EXPECT_EQ(json::GetString(after.json().at("voice"), "ttsKey"), "") << after.body;
    EXPECT_EQ(Doc("assistant.json").find(kSpeechKey), std::string::npos);
    auto entries = vl::testing::AuditEntries(*data_, "assistant.config");
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(json::GetString(entries.back(), "detail").ends_with(", speech key removed"))
        << json::Write(entries.back());
    if (c.url.empty()) continue;
    // Spoken through the fakes: no key goes with the request.
    (void)SpeechRequests();
    auto spoken = Call("POST", "/api/assistant/tts", "ada", R"({"text": "hello"})");
    EXPECT_EQ(spoken.status, 200) << spoken.body;
    auto seen = SpeechRequests();
    ASSERT_FALSE(seen.empty());
    for (const auto& req : seen) {
      EXPECT_EQ(json::GetString(req.at("headers"), "authorization"), "") << json::Write(req);
    }
  }
}

TEST_F(ViewerSecrets, TheAssistantsProgramNeedsTheReachOfThisMachine) {
  auto made =
      Call("POST", "/api/tokens", "ada",
           json::Write(json::Object{
               {"name", "ci"}, {"role", "admin"}, {"envs", json::Array{"prod"}}, {"ttlDays", 0}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string prod = json::GetString(made.json(), "secret");
  auto read = Call("GET", "/api/assistant/config", "ada");
  ASSERT_EQ(read.status, 200);
  const std::string before = Doc("assistant.json");
  const std::string why = "(the assistant's program belongs to the panel itself)";
  for (const auto& [name, body] :
       std::vector<std::pair<std::string, std::string>>{{"a program of this machine",
                                                         [&] {
                                                           json::Value v = read.json();
                                                           v.as_object()["cliPath"] = "/usr/bin/id";
                                                           return json::Write(v);
                                                         }()},
                                                        {"the command line switched on", [&] {
                                                           json::Value v = read.json();
                                                           v.as_object()["transport"] = "cli";
                                                           return json::Write(v);
                                                         }()}}) {
    const struct {
      std::string who, user, error;
    } callers[] = {
        {prod, "token:ci", "this token is not scoped to environment local " + why},
        {"pete", "pete", "your account is restricted to viewer on environment local " + why},
    };
    for (const auto& c : callers) {
      const size_t denied = vl::testing::AuditEntries(*data_, "request.denied").size();
      auto r = Call("POST", "/api/assistant/config", c.who, body);
      EXPECT_EQ(r.status, 403) << name << ", " << c.user << ": " << r.body;
      EXPECT_EQ(r.error(), c.error) << name;
      EXPECT_EQ(Doc("assistant.json"), before) << name << ", " << c.user;
      EXPECT_TRUE(vl::testing::WaitFor(
          [&] {
            auto entries = vl::testing::AuditEntries(*data_, "request.denied");
            return entries.size() > denied && json::GetString(entries.back(), "user") == c.user;
          },
          5s))
          << name << ", " << c.user;
    }
  }
  // The rest of the settings stays theirs to change.
  json::Value persona = read.json();
  persona.as_object()["persona"] = "vivado";
  EXPECT_EQ(Call("POST", "/api/assistant/config", prod, json::Write(persona)).status, 200);
  EXPECT_NE(Doc("assistant.json").find("vivado"), std::string::npos);
}

}  // namespace
}  // namespace vl
