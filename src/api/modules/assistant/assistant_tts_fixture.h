// Test support: the assistant routes on a live server, with the loopback fakes of the speech
// and model-list services (tests/services/speech_fakes.sh) started once per test program.
#pragma once

#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/assistant/assistant.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/work_dir.h"

namespace vl::modules::assistant::testing {

// The key the fakes accept.
inline constexpr std::string_view kFakeKey = "sk-fake-speech-key-0123456789";

class SpeechRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = vl::testing::ServiceScript::Start("speech_fakes.sh", "vl-speech-fakes",
                                                 "speech fakes", {std::string(kFakeKey)});
    ASSERT_TRUE(svc) << svc.error().message();
    fakes_ = svc->release();
    base_ = "http://127.0.0.1:" + std::string(TrimSpace(fakes_->output()));
  }
  static void TearDownTestSuite() {
    delete fakes_;
    fakes_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(WriteFile(work_.File("users.json"), R"({"users": []})"));
    sec_ = api::core::testing::EnableTokenAuth(work_.File("users.json"), work_.File("tokens.json"));
    tokens_ = api::core::testing::MakeRoleTokens(*sec_->Tokens);
    Deps deps;
    deps.model_base = base_ + "/anthropic";
    Customize(deps);
    RegisterAssistantRoutes(mux_, deps);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
    Reset();
  }
  virtual void Customize(Deps&) {}

  api::core::testing::JSONReply Call(std::string_view method, std::string_view path,
                                     std::string body, std::string_view token = "admin") {
    return api::core::testing::CallJSON(api::core::testing::BearerRequest(
        method, server_->URL(path), std::move(body), tokens_.at(std::string(token))));
  }
  // Saves the settings: the assistant on with a chat key, and `voice` as the voice object.
  void Configure(std::string_view voice, bool chat_key = true) {
    std::string body = R"({"enabled":true,)";
    if (chat_key) body += R"("apiKey":"sk-ant-stored-key-0001",)";
    body += R"("voice":)" + std::string(voice) + "}";
    auto r = Call("POST", "/api/assistant/config", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The requests the fakes saw since the last Reset.
  static json::Array Seen() {
    auto r = http::Get(vl::Context::SystemReach(), base_ + "/_requests");
    if (!r) return {};
    auto v = json::Parse(r->body);
    return v && v->is_array() ? v->as_array() : json::Array{};
  }
  static void Reset() {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = base_ + "/_reset";
    (void)http::Do(req);
  }
  static std::string Header(const json::Value& seen, std::string_view name) {
    return json::GetString(seen.at("headers"), name);
  }

  static inline vl::testing::ServiceScript* fakes_ = nullptr;
  static inline std::string base_;
  api::core::testing::GateScope gate_;
  vl::testing::WorkDir work_;
  std::shared_ptr<api::core::Security> sec_;
  std::map<std::string, std::string> tokens_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::modules::assistant::testing
