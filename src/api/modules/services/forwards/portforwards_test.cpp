// Port forwards against a kubectl stand-in on this machine and on OpenSSH's sshd, and host
// forwards through real SSH tunnels.
#include "api/modules/services/forwards/portforwards.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/with_deps.h"
#include "api/modules/services/forwards/forward_test_support.h"
#include "api/modules/services/forwards/portforwards_internal.h"
#include "cfgstore/store.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Eventually;
using testing::Reply;
using testing::RoundTrip;

int FreePort() {
  auto p = ssh::testing::FreeLoopbackPort();
  return p ? *p : 0;
}

class PortForwards : public testing::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    WriteEnvs({R"({"id":"kube-here","name":"Kube here","type":"k8s","host":""})",
               SSHEnv("kube-box", "k8s", "Kube box"), SSHEnv("box", "", " Box "),
               R"({"id":"dock-here","type":"docker","host":""})",
               R"({"id":"win","name":"Win","type":"windows","host":"192.0.2.10"})"});
  }
  void TearDown() override {
    CloseAllPortForwards();
    EXPECT_TRUE(Eventually([&] { return KubectlsGone(); })) << "a kubectl was left running";
    EXPECT_TRUE(Eventually([] { return forwardTasks() == 0; }));
  }

  Reply Open(const std::string& body,
             const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(api::core::WithDeps(deps_, handlePortForwardOpen), "POST", "/api/portforwards",
                body, prepare);
  }
  Reply List(const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(handlePortForwardList, "GET", "/api/portforwards", "", prepare);
  }
  Reply Close(const std::string& id, const std::function<void(http::Request&)>& prepare = nullptr) {
    return Call(handlePortForwardClose, "DELETE", "/api/portforwards",
                json::Marshal(json::Value(json::Object{{"id", id}})), prepare);
  }
  // The listed view of one forward.
  json::Value Listed(const std::string& id) {
    Reply l = List();
    for (const auto& f : l.body.at("forwards").as_array()) {
      if (json::GetString(f, "id") == id) return f;
    }
    return nullptr;
  }
  std::string StateOf(const std::string& id) {
    json::Value v = Listed(id);
    return v.is_object() ? json::GetString(v, "state") : "";
  }

  // What a forward opened by Open is given; tests shorten the timings.
  PortForwardDeps deps_;
};

TEST(PlanForward, RoutesByEnvironmentAndRuntime) {
  auto env = [](std::string type, std::string host) {
    actions::Env e;
    e.ID = "e1";
    e.Type = std::move(type);
    e.Host = std::move(host);
    return e;
  };
  auto k8s = [&](actions::Env e) {
    e.Type = "k8s";
    return e;
  };
  struct Case {
    actions::Env stored, view;
    std::optional<forwardPlan> plan;
    std::string error;
  } cases[] = {
      {env("k8s", ""), env("k8s", ""), forwardPlan::kLocalKubectl, ""},
      {env("k8s", "10.0.0.5"), env("k8s", "10.0.0.5"), forwardPlan::kRemoteKubectl, ""},
      {env("docker", "10.0.0.5"), k8s(env("docker", "10.0.0.5")), forwardPlan::kRemoteKubectl, ""},
      {env("", "10.0.0.5"), env("", "10.0.0.5"), forwardPlan::kHostTunnel, ""},
      {env("linux", "10.0.0.5"), env("linux", "10.0.0.5"), forwardPlan::kHostTunnel, ""},
      {env("windows", "10.0.0.5"), env("windows", "10.0.0.5"), std::nullopt,
       "environment \"e1\" is a remote Windows host, reached over WinRM, which cannot carry a "
       "forwarded port; a forward needs an SSH route or this machine"},
      {env("docker", "localhost"), env("docker", "localhost"), std::nullopt,
       "environment \"e1\" is this machine: a port its services listen on is already on "
       "localhost"},
      {env("vm", "10.0.0.5"), env("vm", "10.0.0.5"), std::nullopt,
       "environment \"e1\" (type \"vm\") has no route for a forward"},
      {env("vm", "10.0.0.5"), k8s(env("vm", "10.0.0.5")), std::nullopt,
       "environment \"e1\" has no route for a forward"},
  };
  for (const auto& c : cases) {
    auto p = planForward(c.stored, c.view);
    if (c.plan) {
      ASSERT_TRUE(p) << c.stored.Type << ": " << p.error().message();
      EXPECT_EQ(*p, *c.plan) << c.stored.Type << "@" << c.stored.Host;
    } else {
      ASSERT_FALSE(p) << c.stored.Type;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

TEST_F(PortForwards, RefusalsBeforeAnythingStarts) {
  api::core::testutil::ScopedEnv gate("VL_PORTFORWARD", nullptr);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "invalid request body"},
      {R"({"envId":"box","service":"web","port":"80"})", 400, "invalid request body"},
      {R"({"envId":"box","service":"web","port":0})", 400,
       "port must be the port the service listens on (1-65535)"},
      {R"({"envId":"box","service":"web","port":65536})", 400,
       "port must be the port the service listens on (1-65535)"},
      {R"({"envId":"box","service":"web","port":80,"localPort":-1})", 400,
       "localPort must be 1-65535, or left out for the same port"},
      {R"({"envId":"box","service":"web","port":80,"localPort":65536})", 400,
       "localPort must be 1-65535, or left out for the same port"},
      {R"({"envId":" nope ","service":"web","port":80})", 404, "unknown environment:  nope "},
      {R"({"envId":"box","service":"  ","port":80})", 400, "invalid service name"},
      {R"({"envId":"box","service":"we b","port":80})", 400, "invalid service name"},
      {R"({"envId":"box","runtime":"podman","service":"web","port":80})", 400,
       R"(unknown runtime "podman" (expected "docker" or "k8s"))"},
      {R"({"envId":"dock-here","service":"web","port":80})", 400,
       "environment \"dock-here\" is this machine: a port its services listen on is already on "
       "localhost"},
      {R"({"envId":"win","service":"web","port":80})", 400,
       "environment \"win\" is a remote Windows host, reached over WinRM, which cannot carry a "
       "forwarded port; a forward needs an SSH route or this machine"},
  };
  for (const auto& c : cases) {
    Reply r = Open(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }

  Reply scoped = Open(R"({"envId":"box","service":"web","port":80})", [](http::Request& r) {
    auth::Token t;
    t.Name = "ci";
    t.Role = "operator";
    t.Envs = {"other"};
    api::core::RequestWithToken(r, t);
  });
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.error(), "this token is not scoped to environment box");

  api::core::testutil::ScopedEnv off("VL_PORTFORWARD", "0");
  Reply gated = Open(R"({"envId":"box","service":"web","port":80})");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.error(), "port forwarding is switched off on this install (VL_PORTFORWARD=0)");
  EXPECT_EQ(List().body.at("available"), json::Value(false));
  EXPECT_TRUE(KubectlStarts().empty());

  auto put = http::NewRequest("PUT", "/api/portforwards");
  http::Recorder w;
  PortForwardsHandler()(w, *put);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.sent_header.Get("Allow"), "GET, POST, DELETE");
}

TEST_F(PortForwards, LocalKubectlForwardsListsAndCloses) {
  const int port = FreePort();
  const std::string body = Sprintf(R"({"envId":"kube-here","service":"web","port":%d})", port);
  Reply r = Open(body);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value& f = r.body.at("forward");
  const std::string id = json::GetString(f, "id");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(json::GetString(f, "kind"), "pod");
  EXPECT_EQ(json::GetString(f, "envName"), "Kube here");
  EXPECT_EQ(json::GetString(f, "state"), "forwarding");
  EXPECT_EQ(json::GetString(f, "local"), Sprintf("127.0.0.1:%d", port));  // the service's own
  EXPECT_EQ(json::GetString(f, "url"), Sprintf("http://localhost:%d", port));
  EXPECT_FALSE(f.as_object().contains("message"));
  EXPECT_EQ(f.at("restarts"), json::Value(0));
  ASSERT_EQ(KubectlStarts().size(), 1u);
  EXPECT_NE(ReadFile(bin_.File("kubectl.starts"))
                ->find(Sprintf("port-forward deploy/web --address 127.0.0.1 %d:%d", port, port)),
            std::string::npos);

  EXPECT_EQ(RoundTrip(Sprintf("127.0.0.1:%d", port), "through the forward"), "through the forward");

  Reply again =
      Open(Sprintf(R"({"envId":"kube-here","service":" web ","port":%d,"localPort":1})", port));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.at("existing"), json::Value(true));
  EXPECT_EQ(json::GetString(again.body.at("forward"), "id"), id);

  Reply l = List();
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.body.at("available"), json::Value(true));
  ASSERT_EQ(l.body.at("forwards").as_array().size(), 1u);

  Reply closed = Close(id);
  ASSERT_EQ(closed.status, 200) << closed.raw;
  EXPECT_EQ(json::GetString(closed.body, "closed"), id);
  EXPECT_TRUE(Eventually([&] { return KubectlsGone(); }));
  EXPECT_TRUE(List().body.at("forwards").as_array().empty());
  EXPECT_EQ(Close(id).status, 404);
  EXPECT_EQ(Close(id).error(), "no such port forward");

  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "portforward.open");
  EXPECT_EQ(entries[1].Action, "portforward.close");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Target, Sprintf("kube-here/web:%d", port));
    EXPECT_EQ(e.Detail, Sprintf("local=127.0.0.1:%d", port));
    EXPECT_EQ(e.Result, "ok");
  }
}

TEST_F(PortForwards, FirstStartFailuresLeaveNothingBehind) {
  deps_.timings.startLimit = 300ms;
  const int port = FreePort();
  struct Case {
    std::string mode;
    std::string error;
  } cases[] = {
      {"silent=1",
       "the forward did not start: kubectl did not start forwarding within 300ms: "
       "no answer"},
      {"report=1", Sprintf("the forward did not start: kubectl forwarded localhost:1, not the "
                           "localhost:%d asked for",
                           port)},
      {"fail=error: no pods found", "the forward did not start: error: no pods found"},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    Reply r = Open(Sprintf(R"({"envId":"kube-here","service":"web","port":%d})", port));
    EXPECT_EQ(r.status, 502) << c.mode;
    EXPECT_EQ(r.error(), c.error) << c.mode;
    EXPECT_TRUE(KubectlsGone()) << c.mode;  // stopped and waited for before the answer
    EXPECT_TRUE(List().body.at("forwards").as_array().empty());
  }
  EXPECT_EQ(KubectlStarts().size(), 3u);
  EXPECT_TRUE(audit_.Take().empty());
}

// kubectl keeps dying soon after it forwarded: the supervisor restarts it with back-off and
// gives up at the sixth quick failure in a row; the failed forward keeps its local port.
TEST_F(PortForwards, QuickFailuresBackOffAndGiveUp) {
  deps_.timings.backoff = {10ms, 100ms, 100ms, 100ms, 100ms};
  deps_.timings.shortRun = 5s;
  SetMode("life=0.2\nlast=error: lost connection to pod");
  const int port = FreePort();
  Reply r = Open(Sprintf(R"({"envId":"kube-here","service":"web","port":%d})", port));
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string id = json::GetString(r.body.at("forward"), "id");
  EXPECT_EQ(RoundTrip(Sprintf("127.0.0.1:%d", port), "ping"), "ping");

  bool saw_reconnecting = false;
  ASSERT_TRUE(Eventually([&] {
    std::string state = StateOf(id);
    saw_reconnecting = saw_reconnecting || state == "reconnecting";
    return state == "failed";
  })) << json::Write(Listed(id));
  EXPECT_TRUE(saw_reconnecting);
  json::Value v = Listed(id);
  EXPECT_EQ(json::GetString(v, "message"),
            "stopped retrying after 6 failures in a row: error: lost connection to pod");
  EXPECT_EQ(v.at("restarts"), json::Value(5));
  EXPECT_EQ(KubectlStarts().size(), 6u);
  EXPECT_TRUE(Eventually([&] { return KubectlsGone(); }));

  // Failed, it still holds its place and its local port, where nothing listens any more.
  Reply same = Open(Sprintf(R"({"envId":"kube-here","service":"web","port":%d})", port));
  EXPECT_EQ(same.body.at("existing"), json::Value(true));
  EXPECT_EQ(json::GetString(same.body.at("forward"), "state"), "failed");
  Reply taken = Open(
      Sprintf(R"({"envId":"kube-here","service":"api","port":%d,"localPort":%d})", port, port));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(
      taken.error(),
      Sprintf("localhost:%d is already in use on this machine; pick another local port", port));
  EXPECT_EQ(Close(id).status, 200);
}

// After kubectl ends, the wait before the restart follows the failure count: a run shorter
// than the short-run limit counts as a failure (the long wait), a longer one resets the count
// (the short wait).
TEST_F(PortForwards, TheWaitBeforeARestartFollowsHowLongKubectlForwarded) {
  deps_.timings.backoff = {10ms, 1h, 1h, 1h, 1h};
  struct Case {
    std::string life;
    Duration shortRun;
    bool restarted;
  } cases[] = {{"0.2", 5s, false}, {"0.6", 200ms, true}};
  for (const auto& c : cases) {
    deps_.timings.shortRun = c.shortRun;
    ASSERT_TRUE(WriteFile(bin_.File("kubectl.starts"), "", 0666));
    SetMode("life=" + c.life + "\nlast=error: pod is gone");
    const int port = FreePort();
    Reply r = Open(Sprintf(R"({"envId":"kube-here","service":"web","port":%d})", port));
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string id = json::GetString(r.body.at("forward"), "id");
    if (c.restarted) {
      EXPECT_TRUE(Eventually([&] { return KubectlStarts().size() >= 2; })) << c.life;
    } else {
      ASSERT_TRUE(Eventually([&] { return StateOf(id) == "reconnecting"; }));
      json::Value v = Listed(id);
      EXPECT_EQ(json::GetString(v, "message"), "error: pod is gone");
      EXPECT_EQ(v.at("restarts"), json::Value(1));
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(KubectlStarts().size(), 1u) << "restarted before its back-off";
    }
    // Closing ends the wait as well as a running kubectl.
    EXPECT_EQ(Close(id).status, 200);
    EXPECT_TRUE(Eventually([&] { return KubectlsGone(); }));
  }
}

// kubectl on the environment's SSH host binds a port there; an SSH tunnel carries the panel's
// fixed local port to it, also after kubectl restarts on another port.
TEST_F(PortForwards, RemoteKubectlOverSSH) {
  deps_.timings.backoff = {10ms, 10ms, 10ms, 10ms, 10ms};
  const int local = FreePort();
  Reply r =
      Open(Sprintf(R"({"envId":"kube-box","service":"web","port":8080,"localPort":%d})", local));
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string id = json::GetString(r.body.at("forward"), "id");
  EXPECT_EQ(json::GetString(r.body.at("forward"), "local"), Sprintf("127.0.0.1:%d", local));
  EXPECT_EQ(RoundTrip(Sprintf("127.0.0.1:%d", local), "over ssh"), "over ssh");
  auto starts = KubectlStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(ReadFile(bin_.File("kubectl.starts"))->find("--address 127.0.0.1 :8080"),
            std::string::npos);

  ASSERT_EQ(::kill(starts[0], SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] {
    return KubectlStarts().size() == 2 && StateOf(id) == "forwarding";
  })) << json::Write(Listed(id));
  EXPECT_EQ(Listed(id).at("restarts"), json::Value(1));
  EXPECT_EQ(RoundTrip(Sprintf("127.0.0.1:%d", local), "after restart"), "after restart");
  EXPECT_EQ(Close(id).status, 200);
  EXPECT_TRUE(Eventually([&] { return KubectlsGone(); }));
  EXPECT_TRUE(Eventually([&] { return RoundTrip(Sprintf("127.0.0.1:%d", local), "x") != "x"; }));
}

class HostForwards : public PortForwards {
 protected:
  void SetUp() override {
    PortForwards::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto echo = vl::testing::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
  }
  std::unique_ptr<vl::testing::EchoServer> echo_;
};

TEST_F(HostForwards, ATunnelToTheHostAndItsBrokenConnection) {
  deps_.timings.hostCheck = 100ms;
  Reply r = Open(Sprintf(R"({"envId":"box","service":"echo","port":%d})", echo_->port()));
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value& f = r.body.at("forward");
  const std::string id = json::GetString(f, "id");
  EXPECT_EQ(json::GetString(f, "kind"), "host");
  EXPECT_EQ(json::GetString(f, "envName"), "Box");
  // The service's own port is taken on this machine (the echo server is here): another one.
  EXPECT_NE(json::GetString(f, "local"), Sprintf("127.0.0.1:%d", echo_->port()));
  EXPECT_EQ(RoundTrip(json::GetString(f, "local"), "hello host"), "hello host");
  EXPECT_EQ(StateOf(id), "forwarding");

  sshd_->Stop();
  ASSERT_TRUE(Eventually([&] { return StateOf(id) == "reconnecting"; }));
  EXPECT_TRUE(
      json::GetString(Listed(id), "message").starts_with("the SSH connection to Box is broken: "))
      << json::Write(Listed(id));
  EXPECT_EQ(Close(id).status, 200);
}

TEST_F(HostForwards, APortNobodyListensOn) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  Reply r = Open(Sprintf(R"({"envId":"box","service":"echo","port":%d})", *closed));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.error().starts_with(Sprintf("cannot reach port %d on Box: ", *closed))) << r.raw;
  EXPECT_TRUE(List().body.at("forwards").as_array().empty());
}

// The system's port can be taken by another program between being offered and being bound: the
// forward takes the next one it is offered, and gives up after a few.
TEST_F(HostForwards, APortTakenBeforeTheTunnelListensIsReplaced) {
  auto spare = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(spare);
  auto holder = vl::testing::EchoServer::Start();  // another program's listener
  ASSERT_TRUE(holder);
  const int taken = (*holder)->port();
  int offers = 0;
  deps_.free_port = [&] { return offers++ == 0 ? taken : *spare; };
  const std::string body = Sprintf(R"({"envId":"box","service":"echo","port":%d})", echo_->port());
  Reply r = Open(body);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string local = json::GetString(r.body.at("forward"), "local");
  EXPECT_EQ(local, Sprintf("127.0.0.1:%d", *spare));
  EXPECT_EQ(json::GetString(r.body.at("forward"), "url"), Sprintf("http://localhost:%d", *spare));
  EXPECT_EQ(RoundTrip(local, "hello"), "hello");
  EXPECT_EQ(Close(json::GetString(r.body.at("forward"), "id")).status, 200);

  offers = 0;
  deps_.free_port = [&] {
    offers++;
    return taken;
  };
  Reply refused = Open(body);
  EXPECT_EQ(refused.status, 502) << refused.raw;
  EXPECT_NE(refused.error().find("address already in use"), std::string::npos) << refused.raw;
  EXPECT_GT(offers, 1);  // it asked again before giving up
  EXPECT_TRUE(List().body.at("forwards").as_array().empty());
}

TEST_F(HostForwards, TheLimitHoldsUnderConcurrentOpens) {
  constexpr int kOpens = 20;
  std::vector<Reply> replies(kOpens);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpens; i++) {
    threads.emplace_back([&, i] {
      replies[i] =
          Open(Sprintf(R"({"envId":"box","service":"svc%d","port":%d})", i, echo_->port()));
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0, refused = 0;
  std::set<std::string> locals;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ok++;
      locals.insert(json::GetString(r.body.at("forward"), "local"));
    } else {
      EXPECT_EQ(r.status, 429) << r.raw;
      EXPECT_EQ(r.error(), "16 port forwards are already open; stop one first");
      refused++;
    }
  }
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(refused, kOpens - 16);
  EXPECT_EQ(locals.size(), 16u) << "two forwards share a local port";
  EXPECT_EQ(List().body.at("forwards").as_array().size(), 16u);
}

TEST_F(HostForwards, WorkspacesKeepTheirOwnForwards) {
  const std::string envs = "[" + SSHEnv("box", "", "Box") + "]";
  for (const char* ws : {"ws-a", "ws-b"}) {
    ASSERT_TRUE(MkdirAll(ws));
    ASSERT_TRUE(WriteFile(std::string(ws) + "/environments.json", envs));
  }
  testing::Workspaces workspaces;
  auto in = testing::Workspaces::In;
  const std::string body = Sprintf(R"({"envId":"box","service":"echo","port":%d})", echo_->port());
  Reply a = Open(body, in("ws-a"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string id = json::GetString(a.body.at("forward"), "id");

  EXPECT_TRUE(List(in("ws-b")).body.at("forwards").as_array().empty());
  EXPECT_TRUE(List().body.at("forwards").as_array().empty());  // the single-host panel's own
  EXPECT_EQ(Close(id, in("ws-b")).status, 404);
  Reply b = Open(body, in("ws-b"));
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_FALSE(b.body.as_object().contains("existing"));
  EXPECT_NE(json::GetString(b.body.at("forward"), "local"),
            json::GetString(a.body.at("forward"), "local"));

  // Within a workspace, a token scoped to other environments sees nothing either.
  auto scoped = [&](http::Request& r) {
    in("ws-a")(r);
    auth::Token t;
    t.Name = "ci";
    t.Role = "operator";
    t.Envs = {"other"};
    api::core::RequestWithToken(r, t);
  };
  EXPECT_TRUE(List(scoped).body.at("forwards").as_array().empty());
  EXPECT_EQ(Close(id, scoped).status, 404);
  ASSERT_EQ(List(in("ws-a")).body.at("forwards").as_array().size(), 1u);
  EXPECT_EQ(Close(id, in("ws-a")).status, 200);
}

TEST(Identifiers, TunnelIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto id = newDebugTunnelID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 12u);
    EXPECT_EQ(
        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vl::modules::services
