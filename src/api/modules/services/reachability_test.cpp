// Environment reachability: targets, time-outs and reasons against loopback peers, the answer
// limited to the environments a caller may see, and the workspace dial policy.
#include "api/modules/services/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/core/gate/tenancy.h"
#include "api/modules/services/services_test_support.h"
#include "base/testing/net_fixture.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;
using ssh::testing::ScopedEnv;

// The id is the same for every environment built here, which is enough because each is probed
// alone. An empty type gets the SSH default port.
actions::Env EnvAt(std::string host, int port, std::string type = "") {
  actions::Env e;
  e.ID = "e";
  e.Type = std::move(type);
  e.Host = std::move(host);
  e.Port = port;
  return e;
}

TEST(ReachTimeout, ComesFromTheEnvironmentWhenItReads) {
  {
    // The blanks around the number are trimmed before it is read.
    ScopedEnv v("VL_REACH_TIMEOUT_MS", " 500 ");
    EXPECT_EQ(reachTimeout(), 500ms);
  }
  // The values fail for different reasons: "0" and "-5" are numbers but not above zero, "abc" and
  // the empty text hold no number, and "12ms" has letters left over.
  for (const char* bad : {"0", "-5", "abc", "12ms", ""}) {
    ScopedEnv v("VL_REACH_TIMEOUT_MS", bad);
    EXPECT_EQ(reachTimeout(), 2s) << bad;
  }
  {
    // Ten minutes is accepted as it stands, since reachTimeout sets no upper limit.
    ScopedEnv v("VL_REACH_TIMEOUT_MS", "600000");
    EXPECT_EQ(reachTimeout(), 600s);
  }
  ScopedEnv unset("VL_REACH_TIMEOUT_MS", nullptr);
  EXPECT_EQ(reachTimeout(), 2s);
}

TEST(ReachTarget, PortsBastionsAndLiterals) {
  // Port 0 means unset, so the type decides: 22 here and 5985 for Windows below. The brackets come
  // from the colons in the host.
  EXPECT_EQ(reachTarget(EnvAt("fe80::1", 0, "linux")),
            std::make_pair(std::string("[fe80::1]:22"), false));
  EXPECT_EQ(reachTarget(EnvAt("win.example", 0, "windows")).first, "win.example:5985");
  auto bastion = EnvAt(" jump.example ", 2222);
  // The key makes reachTarget ignore port 2222, so 22 is expected. TargetHost plays no part, as
  // the probe goes to the bastion itself.
  bastion.BastionKey = "k";
  bastion.TargetHost = "10.0.0.5";
  EXPECT_EQ(reachTarget(bastion).first, "jump.example:22");
  EXPECT_EQ(reachTarget(EnvAt("db.example", 2200)).first, "db.example:2200");
  // The panel's own machine and an environment without a host are not probed.
  EXPECT_TRUE(reachTarget(EnvAt("localhost", 22, "docker")).second);
  // A host of blanks is trimmed to nothing and counts as local, although a port is set.
  EXPECT_TRUE(reachTarget(EnvAt("  ", 22)).second);
}

TEST(ParseIDSet, BlanksAndCommas) {
  EXPECT_FALSE(parseIDSet(""));
  // Separators alone name no id, so the result is no filter rather than an empty set that would
  // match nothing.
  EXPECT_FALSE(parseIDSet(" , "));
  // The blank before b is trimmed, the empty part is dropped and the second a merges into the
  // first.
  EXPECT_EQ(parseIDSet("a, b,,a"), (std::set<std::string>{"a", "b"}));
}

TEST(ProbeEnv, ReasonsInPlainWords) {
  api::core::testing::GateScope gate;
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  auto refused = probeEnv(Context::Background(), EnvAt("127.0.0.1", *closed));
  EXPECT_FALSE(refused.Reachable);
  EXPECT_EQ(refused.Error, kReachRefused);
  EXPECT_EQ(refused.Target, "127.0.0.1:" + std::to_string(*closed));

  // The top-level name "invalid" is reserved and does not resolve, so the lookup itself has to
  // fail.
  EXPECT_EQ(probeEnv(Context::Background(), EnvAt("no-such-host.invalid", 22)).Error, kReachNoHost);

  auto silent_made = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent_made);
  auto silent = std::move(*silent_made);
  // Stays in force to the end of the test, so the probe of the echo server runs under 300 ms too.
  ScopedEnv timeout("VL_REACH_TIMEOUT_MS", "300");
  auto start = std::chrono::steady_clock::now();
  auto quiet = probeEnv(Context::Background(), EnvAt("127.0.0.1", silent->port()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(quiet.Error, kReachTimeout);
  // The lower bound shows that the probe waited for its limit, with 50 ms of slack. The upper
  // bound shows that the limit was the 300 ms set above and not the 2 s default.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_GE(quiet.MS, 250);

  auto echo_made = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo_made);
  auto echo = std::move(*echo_made);
  auto ok = probeEnv(Context::Background(), EnvAt("127.0.0.1", echo->port()));
  EXPECT_TRUE(ok.Reachable);
  EXPECT_TRUE(ok.Error.empty());

  auto local = probeEnv(Context::Background(), EnvAt("", 0));
  EXPECT_EQ(local, (ReachResult{true, true, "", 0, ""}));
  // Empty target and error texts are left out of the JSON, while "ms" is written even when it is
  // 0.
  EXPECT_EQ(json::Marshal(local), R"({"reachable":true,"local":true,"ms":0})");
}

TEST(ProbeEnv, ASuccessfulProbeLiftsTheHostGatesMark) {
  auto silent_made = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent_made);
  auto silent = std::move(*silent_made);
  const int port = silent->port();
  const std::string addr = silent->addr();
  // The listeners are on this machine; these dials are the test's own, with its reach.
  ssh::DialOptions here;
  here.reach = Context::SystemReach();
  // The address went silent: the SSH layer's gate marks it down and refuses it for a while.
  (void)ssh::DefaultHostGate().Dial(addr, 200ms, here);
  // The first dial only had to fail. This one must be turned away because of the mark it left,
  // which IsHostDown tells apart from another time-out.
  auto refused = ssh::DefaultHostGate().Dial(addr, 200ms, here);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ssh::IsHostDown(refused.error()));

  // The host comes back on the same port; a probe that gets through lifts the mark at once.
  silent.reset();
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  // Lets the bind succeed even if connections of the old listener still linger on the port.
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing calls accept: the kernel completes the handshake for connections in the backlog, which
  // is all a probe needs.
  ASSERT_EQ(::listen(ln, 16), 0);
  // The probe connects directly and not through the host gate, so the mark cannot stop it. On
  // success probeEnv reports the address to the gate.
  auto probed = probeEnv(Context::Background(), EnvAt("127.0.0.1", port));
  EXPECT_TRUE(probed.Reachable) << probed.Error;
  // While the mark lasted, this dial would be refused like the second one above.
  auto dial = ssh::DefaultHostGate().Dial(addr, 1s, here);
  EXPECT_TRUE(dial) << (dial ? "" : dial.error().message());
  ::close(ln);
}

TEST(ProbeEnv, WorkspaceModeDialsNoInternalAddress) {
  api::core::testing::GateScope gate;
  // Cleared so that a value set outside the test cannot allow the internal addresses.
  ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", nullptr);
  auto echo_made = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo_made);
  auto echo = std::move(*echo_made);
  api::core::SetSaaSMode(true);
  auto inside = probeEnv(Context::Background(), EnvAt("127.0.0.1", echo->port()));
  EXPECT_FALSE(inside.Reachable);
  // The panel host itself is not a target in workspace mode at all.
  EXPECT_EQ(inside.Error, "environments cannot target the panel host in workspace mode");
  // A name that resolves to an internal address is refused before the connect.
  auto named = probeEnv(Context::Background(), EnvAt("127.1", echo->port()));
  // "127.1" is a short form of the loopback address. It passes the check on the configured host
  // and is stopped only by the dial policy, once it has been resolved.
  EXPECT_FALSE(named.Reachable);
  EXPECT_EQ(named.Error, kReachPolicy);
  EXPECT_EQ(probeEnv(Context::Background(), EnvAt("10.0.0.1", 22)).Error, kReachPolicy);
  // Outside workspace mode an environment without a host counts as local and reachable. Here the
  // workspace check answers first.
  auto local = probeEnv(Context::Background(), EnvAt("", 0, "docker"));
  EXPECT_FALSE(local.Reachable);
  EXPECT_FALSE(local.Local);
  EXPECT_EQ(local.Error, "environments cannot target the panel host in workspace mode");
  // Gives the echo server time to count a connection, so that a count of zero proves that none was
  // made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(echo->accepted(), 0);

  // The operator's switch allows internal egress again.
  ScopedEnv allow("VL_ALLOW_INTERNAL_EGRESS", "true");
  // The switch lifts both refusals: the same loopback host now passes the workspace check and the
  // dial policy.
  EXPECT_TRUE(probeEnv(Context::Background(), EnvAt("127.0.0.1", echo->port())).Reachable);
}

// Stores four environments for the route: one with a live SSH server, one on a closed port, one on
// the panel's own machine and one without an id, which must not show up in answers.
class ReachRoute : public testing::ServicesPanel {
 protected:
  void SetUp() override {
    testing::ServicesPanel::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the fixture goes on.
    if (HasFatalFailure() || IsSkipped()) return;
    auto closed = vl::testing::ClosedLoopbackPort();
    ASSERT_TRUE(closed);
    json::Array envs;
    envs.push_back(SshEnv("box", ""));
    auto shut = SshEnv("shut", "");
    shut["port"] = *closed;
    envs.push_back(shut);
    json::Object here;
    here["id"] = "here";
    here["type"] = "docker";
    here["host"] = "localhost";
    envs.push_back(here);
    json::Object nameless;
    nameless["type"] = "linux";
    nameless["host"] = "192.0.2.1";
    envs.push_back(nameless);
    WriteEnvironments(envs);
  }
};

TEST_F(ReachRoute, EveryEnvironmentTheCallerMaySeeIsProbed) {
  auto r = Call("GET", "/api/environments/reachable", "", "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("ok").as_bool());
  EXPECT_EQ(r.json.at("timeoutMs").as_int64(), 2000);
  EXPECT_TRUE(std::string(r.json.at("checkedAt").as_string()).ends_with("Z"));
  const auto& reach = r.json.at("reachable").as_object();
  // Three of the four stored entries, as the one without an id is skipped.
  ASSERT_EQ(reach.size(), 3u) << r.body;
  EXPECT_TRUE(reach.at("box").at("reachable").as_bool());
  EXPECT_EQ(json::GetString(reach.at("box"), "target"), sshd_->addr());
  EXPECT_EQ(json::GetString(reach.at("shut"), "error"), kReachRefused);
  EXPECT_TRUE(reach.at("here").at("local").as_bool());

  // The encoded blank before "gone" is trimmed. An id that no environment has is left out of the
  // answer and is not an error.
  auto some = Call("GET", "/api/environments/reachable?ids=shut,%20gone", "", "viewer");
  ASSERT_EQ(some.status, 200);
  EXPECT_EQ(some.json.at("reachable").as_object().size(), 1u);
  EXPECT_TRUE(some.json.at("reachable").as_object().contains("shut"));

  // A token limited to one environment learns nothing about the others.
  auto scoped = Call("GET", "/api/environments/reachable", "", "box-only");
  ASSERT_EQ(scoped.status, 200);
  const auto& only = scoped.json.at("reachable").as_object();
  EXPECT_EQ(only.size(), 1u) << scoped.body;
  EXPECT_TRUE(only.contains("box"));

  EXPECT_EQ(Call("POST", "/api/environments/reachable", "{}", "viewer").status, 405);
}

TEST_F(ReachRoute, SilentHostsThatGetNoSlotInTimeAreReportedAsNotRun) {
  auto silent_made = vl::testing::SilentListener::Start();
  ASSERT_TRUE(silent_made);
  auto silent = std::move(*silent_made);
  json::Array envs;
  // With 8 slots and 400 ms each, 120 silent hosts would need 15 rounds, or 6 s. The shared
  // context ends after 3.4 s, so roughly 8 rounds get through and the rest never receive a slot.
  for (int i = 0; i < 120; ++i) {
    auto e = SshEnv("quiet-" + std::to_string(i), "");
    e["port"] = silent->port();
    envs.push_back(e);
  }
  WriteEnvironments(envs);
  ScopedEnv timeout("VL_REACH_TIMEOUT_MS", "400");
  auto start = std::chrono::steady_clock::now();
  auto r = Call("GET", "/api/environments/reachable", "", "viewer");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200);
  EXPECT_LT(took, 6s);
  int not_run = 0, timed_out = 0;
  for (const auto& kv : r.json.at("reachable").as_object()) {
    std::string error = json::GetString(kv.value(), "error");
    if (error == kReachNotRun) {
      ++not_run;
      // A probe that never started has no time to report.
      EXPECT_EQ(kv.value().at("ms").as_int64(), 0);
    }
    if (error == kReachTimeout) ++timed_out;
  }
  // Every host must end with one of the two reasons, so none is lost when the context ends.
  EXPECT_EQ(not_run + timed_out, 120);
  EXPECT_GT(not_run, 0);
  EXPECT_GT(timed_out, 0);
}

TEST(ReachHandler, ReadsEnvironmentsOrSaysItCannot) {
  api::core::testing::GateScope gate;
  // No environments file is written in this directory, so loading has to fail.
  ssh::testing::WorkDir wd;
  auto req = http::NewRequest("GET", "/api/environments/reachable");
  http::Recorder w;
  HandleEnvReachable(w, *req);
  EXPECT_EQ(w.code, 500);
  EXPECT_NE(w.body.find("could not read environments"), std::string::npos);
}

}  // namespace
}  // namespace vl::modules::services
