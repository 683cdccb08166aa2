// Debug tunnels through OpenSSH's sshd to an echo server on loopback.
#include "api/modules/services/forwards/tunnels.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/modules/services/forwards/forward_test_support.h"

namespace vl::modules::services {
namespace {

using testing::Call;
using testing::Reply;
using testing::RoundTrip;

class DebugTunnels : public testing::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    WriteEnvs({SSHEnv("box", "docker", "Box"), R"({"id":"here","name":"Here","type":"docker"})",
               R"({"id":"win","name":"Win","type":"windows","host":"192.0.2.10"})",
               R"({"id":"vm","name":"VM","type":"vmware","host":"192.0.2.11"})"});
    auto echo = vl::testing::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
    target_ = echo_->addr();
  }
  void TearDown() override { CloseDebugTunnels(); }

  Reply Open(const std::string& body,
             const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(HandleDebugTunnels, "POST", "/api/debug/tunnels", body, prepare);
  }
  Reply List(const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(HandleDebugTunnels, "GET", "/api/debug/tunnels", "", prepare);
  }
  Reply Close(const std::string& query,
              const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(HandleDebugTunnels, "DELETE", "/api/debug/tunnels" + query, "", prepare);
  }

  std::unique_ptr<vl::testing::EchoServer> echo_;
  std::string target_;
};

std::function<void(http::Request&)> ScopedToken(std::vector<std::string> envs) {
  return [envs](http::Request& r) {
    auth::Token t;
    t.Name = "ci";
    t.Role = "operator";
    t.Envs = envs;
    api::core::RequestWithToken(r, t);
  };
}

TEST_F(DebugTunnels, OpenRelayListClose) {
  Reply r = Open(Sprintf(R"({"envId":" box ","target":" %s ","service":" api "})", target_));
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& o = r.body.as_object();
  const std::string id = json::GetString(r.body, "id");
  const std::string local = json::GetString(r.body, "local");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_TRUE(local.starts_with("127.0.0.1:")) << local;
  EXPECT_EQ(json::GetString(r.body, "target"), target_);
  EXPECT_EQ(json::GetString(r.body, "envId"), "box");
  EXPECT_EQ(json::GetString(r.body, "envName"), "Box");
  EXPECT_TRUE(o.contains("since"));
  EXPECT_FALSE(o.contains("service"));
  EXPECT_EQ(RoundTrip(local, "attach"), "attach");

  Reply l = List();
  ASSERT_EQ(l.status, 200);
  const auto& tunnels = l.body.at("tunnels").as_array();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(json::GetString(tunnels[0], "service"), "api");
  EXPECT_EQ(json::GetString(tunnels[0], "local"), local);

  Reply c = Close("?id=" + id);
  ASSERT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(c.body.at("closed"), json::Value(true));
  EXPECT_NE(RoundTrip(local, "gone"), "gone");
  EXPECT_TRUE(List().body.at("tunnels").as_array().empty());

  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "debug.tunnel.open");
  EXPECT_EQ(entries[1].Action, "debug.tunnel.close");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Target, "box/" + target_);
    EXPECT_EQ(e.Detail, "");
    EXPECT_EQ(e.Result, "ok");
  }
}

TEST_F(DebugTunnels, Refusals) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"[", 400, "invalid request body"},
      {R"({"envId":"box","target":"db"})", 400,
       "target must be host:port as the environment sees it"},
      {R"({"envId":"box","target":":5005"})", 400,
       "target must be host:port as the environment sees it"},
      {R"({"envId":"box","target":"db:"})", 400,
       "target must be host:port as the environment sees it"},
      {R"({"envId":"box","target":"db:0"})", 400, "target port is not a port number"},
      {R"({"envId":"box","target":"db:70000"})", 400, "target port is not a port number"},
      {R"({"envId":"box","target":"db:abc"})", 400, "target port is not a port number"},
      {R"({"envId":"nope ","target":"db:5005"})", 404, "unknown environment: nope "},
      {R"({"envId":"win","target":"db:5005"})", 400,
       "environment Win cannot forward a connection: only an SSH-reachable environment can"},
      {R"({"envId":"vm","target":"db:5005"})", 400,
       "environment VM cannot forward a connection: only an SSH-reachable environment can"},
  };
  for (const auto& c : cases) {
    Reply r = Open(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  Reply nobody = Open(Sprintf(R"({"envId":"box","target":"127.0.0.1:%d"})", *closed));
  EXPECT_EQ(nobody.status, 502);
  EXPECT_TRUE(
      nobody.error().starts_with(Sprintf("cannot reach 127.0.0.1:%d through Box: ", *closed)))
      << nobody.raw;

  Reply scoped = Open(Sprintf(R"({"envId":"box","target":%q})", target_), ScopedToken({"here"}));
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.error(), "this token is not scoped to environment box");
  EXPECT_TRUE(List().body.at("tunnels").as_array().empty());
  EXPECT_TRUE(audit_.Take().size() == 1);  // the scope refusal only

  auto put = http::NewRequest("PATCH", "/api/debug/tunnels");
  http::Recorder w;
  HandleDebugTunnels(w, *put);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.sent_header.Get("Allow"), "GET, POST, DELETE");
}

TEST_F(DebugTunnels, ThisMachineNeedsNoTunnel) {
  Reply r = Open(R"({"envId":"here","target":"localhost:5005"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::GetString(r.body, "local"), "localhost:5005");
  EXPECT_EQ(r.body.at("direct"), json::Value(true));
  EXPECT_EQ(json::GetString(r.body, "envName"), "Here");
  EXPECT_FALSE(r.body.as_object().contains("id"));
  EXPECT_TRUE(List().body.at("tunnels").as_array().empty());
  EXPECT_TRUE(audit_.Take().empty());
}

// Only a tunnel that was closed is reported closed: an unknown id, or a tunnel of an
// environment the caller may not touch, is not found (and the latter stays open).
TEST_F(DebugTunnels, ClosingWhatIsNotThere) {
  EXPECT_EQ(Close("").status, 400);
  EXPECT_EQ(Close("?id=%20").error(), "id is required");
  Reply unknown = Close("?id=nosuchtunnel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "no such debug tunnel");

  Reply r = Open(Sprintf(R"({"envId":"box","target":%q})", target_));
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string id = json::GetString(r.body, "id");
  const std::string local = json::GetString(r.body, "local");
  EXPECT_TRUE(List(ScopedToken({"here"})).body.at("tunnels").as_array().empty());
  Reply foreign = Close("?id=" + id, ScopedToken({"here"}));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(RoundTrip(local, "still open"), "still open");
  audit_.Take();
  Reply mine = Close("?id=" + id);
  EXPECT_EQ(mine.status, 200);
  Reply twice = Close("?id=" + id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(audit_.Take().size(), 1u);
}

TEST_F(DebugTunnels, TheLimitHoldsUnderConcurrentOpens) {
  constexpr int kOpens = 12;
  std::vector<Reply> replies(kOpens);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpens; i++) {
    threads.emplace_back(
        [&, i] { replies[i] = Open(Sprintf(R"({"envId":"box","target":%q})", target_)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> locals;
  int refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      locals.insert(json::GetString(r.body, "local"));
      continue;
    }
    EXPECT_EQ(r.status, 429) << r.raw;
    EXPECT_EQ(r.error(), "8 debug tunnels are already open; close one first");
    refused++;
  }
  EXPECT_EQ(locals.size(), 8u);
  EXPECT_EQ(refused, kOpens - 8);

  CloseDebugTunnels();
  EXPECT_TRUE(List().body.at("tunnels").as_array().empty());
  for (const auto& local : locals) EXPECT_NE(RoundTrip(local, "x"), "x") << local;
}

TEST_F(DebugTunnels, WorkspacesKeepTheirOwnTunnels) {
  for (const char* ws : {"ws-a", "ws-b"}) {
    ASSERT_TRUE(MkdirAll(ws));
    ASSERT_TRUE(WriteFile(std::string(ws) + "/environments.json", "[" + SSHEnv("box", "") + "]"));
  }
  testing::Workspaces workspaces;
  auto in = testing::Workspaces::In;
  Reply a = Open(Sprintf(R"({"envId":"box","target":%q})", target_), in("ws-a"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string id = json::GetString(a.body, "id");
  EXPECT_TRUE(List(in("ws-b")).body.at("tunnels").as_array().empty());
  EXPECT_TRUE(List().body.at("tunnels").as_array().empty());
  EXPECT_EQ(Close("?id=" + id, in("ws-b")).status, 404);
  EXPECT_EQ(RoundTrip(json::GetString(a.body, "local"), "kept"), "kept");
  EXPECT_EQ(List(in("ws-a")).body.at("tunnels").as_array().size(), 1u);
  EXPECT_EQ(Close("?id=" + id, in("ws-a")).status, 200);
}

}  // namespace
}  // namespace vl::modules::services
