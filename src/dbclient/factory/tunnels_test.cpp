// The database client's environment list and tunnel opener, through OpenSSH's sshd.
#include "dbclient/factory/tunnels.h"

#include <gtest/gtest.h>

#include "dbclient/factory/tunnels_testing.h"

namespace vl::dbclient {
namespace {

using testing::RoundTrip;

// The returned pointer aliases an empty shared_ptr, so it owns nothing: the opener may keep it and
// a test may drop it without ending the store.
std::shared_ptr<cfgstore::Store> Desktop() { return testing::DesktopStore(); }

// Adds to the sshd fixture three environments, of which one can carry a tunnel, and an echo server
// that plays the database behind it.
class DBClientTunnels : public testing::SSHEnvFixture {
 protected:
  void SetUp() override {
    SSHEnvFixture::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function alone. Going on from
    // there would reach SSHEnv, which dereferences an sshd_ that may still be null.
    if (HasFatalFailure() || IsSkipped()) return;
    // "here" has no host and so is this machine. "win" has a host but a type that cannot forward,
    // and its padded name shows that messages use the trimmed one.
    WriteEnvs({SSHEnv("box", "linux", "Box"), R"({"id":"here","name":"Here","type":"docker"})",
               R"({"id":"win","name":" Win ","type":"windows","host":"192.0.2.10"})"});
    auto echo = vl::testing::EchoServer::Start();
    ASSERT_TRUE(echo);
    echo_ = std::move(*echo);
  }
  std::unique_ptr<vl::testing::EchoServer> echo_;
};

TEST_F(DBClientTunnels, TheEnvironmentList) {
  ASSERT_TRUE(RemoveFile("config/environments.json"));
  EXPECT_TRUE(DBClientEnvRoutes(Desktop()).empty());
  ASSERT_TRUE(WriteFile("config/environments.json", "{not json"));
  EXPECT_TRUE(DBClientEnvRoutes(Desktop()).empty());
  // Four of the eight survive: localhost is this machine, windows and vmware are not
  // SSH-reachable, and a blank id is dropped, while an empty type is kept. The record without a
  // name takes its id, "k", and lands before "Plain"; a sort by bytes would put the capital P
  // first.
  WriteEnvs({R"({"id":"z","name":"zeta","type":"linux","host":"h1"})",
             R"({"id":"a","name":" Alpha ","type":"docker","host":"h2"})",
             R"({"id":"here","name":"Here","type":"docker","host":"localhost"})",
             R"({"id":"w","name":"Win","type":"windows","host":"h3"})",
             R"({"id":"v","name":"VM","type":"vmware","host":"h4"})",
             R"({"id":"k","name":"","type":"k8s","host":"h5"})",
             R"({"id":" ","name":"blank","type":"linux","host":"h6"})",
             R"({"id":"p","name":"Plain","type":"","host":"h7"})"});
  auto routes = DBClientEnvRoutes(Desktop());
  std::vector<std::string> got;
  for (const auto& r : routes) got.push_back(r.ID + "|" + r.Name + "|" + r.Type + "|" + r.Host);
  EXPECT_EQ(got, (std::vector<std::string>{"a|Alpha|docker|h2", "k|k|k8s|h5", "p|Plain||h7",
                                           "z|zeta|linux|h1"}));
}

TEST_F(DBClientTunnels, OpensATunnelThatTheCallerCloses) {
  auto open = DBClientTunnel(Desktop());
  auto t = open(Context::Background(), "box", echo_->addr(), false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->Address.starts_with("127.0.0.1:")) << t->Address;
  // A different address shows that the round trip below passes through the forward and not
  // straight to the server.
  EXPECT_NE(t->Address, echo_->addr());
  EXPECT_EQ(RoundTrip(t->Address, "select 1"), "select 1");
  t->Close();
  // The echo server is still up, so the missing answer comes from the closed tunnel.
  EXPECT_NE(RoundTrip(t->Address, "select 1"), "select 1");

  auto direct = open(Context::Background(), "here", "db.local:5432", false);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Address, "db.local:5432");
  // Close is set even where nothing was opened, so a caller can call it without asking which kind
  // of route it got.
  ASSERT_TRUE(direct->Close);
  direct->Close();
}

TEST_F(DBClientTunnels, Failures) {
  auto open = DBClientTunnel(Desktop());
  auto unknown = open(Context::Background(), "nope", echo_->addr(), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no environment \"nope\" to reach this database through");
  auto windows = open(Context::Background(), "win", echo_->addr(), false);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(),
            "environment \"Win\" cannot forward a database connection: only an SSH-reachable "
            "environment can");

  // Cancelled before the call, so the opener must give the context's error and leave the target
  // undialled. The server is new for this test, which makes zero accepted connections a valid
  // check.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = open(ctx, "box", echo_->addr(), false);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(Context::Canceled())) << canceled.error().message();
  EXPECT_EQ(echo_->accepted(), 0) << "a tunnel was opened for a cancelled request";

  // The sshd answers but the target port does not, and this has to fail in the opener itself, not
  // at the first use of a local address.
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  const std::string target = Sprintf("127.0.0.1:%d", *closed);
  auto nobody = open(Context::Background(), "box", target, false);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().message().starts_with("cannot reach " + target + " through Box: "))
      << nobody.error().message();
  EXPECT_NE(nobody.error().cause(), nullptr);
}

// A caller who may not reach this machine gets no direct route through an environment that is
// this machine; every other caller does.
TEST(DBClientTunnel, AnEnvironmentThatIsThisMachineOnlyForACallerWhoReachesIt) {
  // Needs no sshd, only a working folder, so it does not depend on the fixture and its skip.
  vl::testing::WorkDir wd;
  ASSERT_TRUE(MkdirAll("config"));
  ASSERT_TRUE(
      WriteFile("config/environments.json", R"([{"id":"here","name":"Here","type":"docker"}])"));
  auto open = DBClientTunnel(Desktop());
  auto refused = open(Context::Background(), "here", "db.local:5432", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot reach db.local:5432 through Here: this machine is out of the caller's reach");
  auto direct = open(Context::Background(), "here", "db.local:5432", false);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Address, "db.local:5432");
}

// The SSH connection under a tunnel, and its jump host, refuse this machine's addresses for a
// caller who may not reach it.
TEST(DBTunnelClient, CarriesTheCallersReachToTheConnectionAndItsBastion) {
  actions::Env env;
  env.Host = "10.0.0.1";
  env.TargetHost = "10.0.0.2";
  env.BastionKey = "/keys/bastion";
  env.TargetKey = "/keys/target";
  // Both values are tried, so a flag fixed to either one would fail.
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    ssh::Client c = DBTunnelClient(Desktop(), env, refuse);
    EXPECT_EQ(c.Host, "10.0.0.2");
    EXPECT_EQ(c.RefuseThisMachine, refuse);
    ASSERT_NE(c.Bastion, nullptr);
    EXPECT_EQ(c.Bastion->RefuseThisMachine, refuse);
  }
}

}  // namespace
}  // namespace vl::dbclient
