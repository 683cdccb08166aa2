// A turn whose tool runs a service action on a "linux" environment: the action route reaches
// OpenSSH's sshd on a loopback port as the caller, and the view names the chosen environment.
#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/assistant/assistant.h"
#include "api/modules/services/actions_routes.h"
#include "assistant/fake_model.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::assistant {
namespace {

using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;
using vl::assistant::testing::FakeModel;

TEST(AssistantOverSSH, SystemMetricsOfALinuxEnvironment) {
  VL_SKIP_WITHOUT_TEST_USER();
  ASSERT_TRUE(ssh::testing::EnsureTestUser());
  GateScope gate;
  vl::testing::WorkDir work;
  vl::testing::ScopedEnv no_key("VL_CRED_KEY", nullptr);
  auto sshd = ssh::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  vl::testing::ScopedEnv known("VL_KNOWN_HOSTS", (*sshd)->dir() + "/known_hosts");
  auto key = (*sshd)->AddKey("id_env");
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(MkdirAll("config"));
  json::Object env{{"id", "box"},
                   {"name", "Build box"},
                   {"type", "linux"},
                   {"host", (*sshd)->host()},
                   {"port", (*sshd)->port()},
                   {"username", ssh::testing::kTestUser},
                   {"targetKey", *key}};
  ASSERT_TRUE(WriteFile("config/environments.json", json::Write(json::Array{env})));

  auto sec = api::core::testing::EnableTokenAuth(work.File("users.json"), work.File("tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  FakeModel fake;
  http::ServeMux mux;
  RegisterAssistantRoutes(mux, Deps{nullptr, nullptr, fake.Base()});
  services::RegisterActionRoutes(mux);
  LiveServer server(mux.AsHandler());
  auto call = [&](std::string path, std::string body, std::string who) {
    return CallJSON(BearerRequest("POST", server.URL(path), std::move(body), tokens[who]));
  };
  ASSERT_EQ(call("/api/assistant/config", R"({"enabled":true,"apiKey":"k"})", "admin").status, 200);

  fake.PushJSON(
      R"({"content":[{"type":"tool_use","id":"t1","name":"system.metrics","input":{"envId":"box","uptime":true}}],"stop_reason":"tool_use"})");
  fake.PushJSON(R"({"content":[{"type":"text","text":"Box is fine."}],"stop_reason":"end_turn"})");
  auto r = call(
      "/api/assistant/chat",
      R"({"sessionId":"s","message":"how is it?","view":{"section":"services","envId":" box "}})",
      "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Write(r.json.at("steps")), R"([{"tool":"system.metrics","args":"envId=box"}])");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(
      seen[0].body.find(
          R"(The operator has the panel's \"Services\" page open, with environment \"Build box\" (id \"box\") selected.)"),
      std::string::npos);
  auto second = json::Parse(seen[1].body);
  ASSERT_TRUE(second);
  const auto& result = second->at("messages").as_array().back().at("content").as_array().at(0);
  EXPECT_FALSE(result.at("is_error").as_bool()) << json::Write(result);
  EXPECT_EQ(json::GetString(result, "content").find("Refused"), std::string::npos);
}

}  // namespace
}  // namespace vl::modules::assistant
