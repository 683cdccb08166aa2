// A session whose saved connection goes through an environment: OpenSSH's sshd forwards to the
// test PostgreSQL, and closing the session closes the tunnel.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "dbclient/factory/tunnels.h"
#include "dbclient/factory/tunnels_testing.h"
#include "dbclient/webui/server.h"
#include "pg/pg_fixture.h"

namespace vl::dbclient::webui {
namespace {

// The SSH fixture is the base class, so it outlives cluster_: derived members are destroyed before
// the base's own.
class ViaTunnel : public dbclient::testing::SSHEnvFixture {
 protected:
  void SetUp() override {
    SSHEnvFixture::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it is
    // tested here; without the check a database cluster would be started for a test whose body
    // will not run.
    if (HasFatalFailure() || IsSkipped()) return;
    WriteEnvs({SSHEnv("box", "linux", "Box")});
    auto c = pg::testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }

  std::unique_ptr<pg::testing::Cluster> cluster_;
};

TEST_F(ViaTunnel, ReachesPostgresThroughSSHAndClosesWithTheSession) {
  auto real = dbclient::DBClientTunnel(dbclient::testing::DesktopStore());
  std::string address, target;
  int closed = 0;
  Options o;
  // Wraps the real opener to note what it was asked for and where it listens. The lambda holds
  // references to locals declared before the server, so they are still alive when the server is
  // destroyed.
  o.Base.Tunnels = [&](const Context& ctx, const std::string& env, const std::string& to,
                       bool refuse_this_machine) -> Result<dbclient::DBTunnel> {
    auto t = real(ctx, env, to, refuse_this_machine);
    if (!t) return t;
    address = t->Address;
    target = to;
    // Copied out before t->Close is replaced: a closure that called t->Close itself would end up
    // calling itself. Both captures must also survive the return of t.
    auto close = t->Close;
    t->Close = [&closed, close] {
      closed++;
      close();
    };
    return t;
  };
  auto server = NewWithOptions(std::move(o));
  auto call = [&](std::string method, std::string path, std::string body) {
    auto r = http::NewRequest(std::move(method), std::move(path), std::move(body));
    http::Recorder w;
    server->Handler()(w, *r);
    return std::make_pair(w.code, json::Parse(TrimSpace(w.body)).value_or(json::Value()));
  };

  auto dsn = cluster_->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  auto [code, opened] =
      call("POST", "/api/dbclient/sessions",
           json::Write(json::Object{{"type", "postgres"}, {"dsn", *dsn}, {"via", "box"}}));
  ASSERT_EQ(code, 200) << json::Write(opened);
  EXPECT_EQ(target, "127.0.0.1:" + std::to_string(cluster_->port()));
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  // Both ends are on loopback, so it is the port that shows the session dials the tunnel and not
  // the database directly.
  EXPECT_NE(address, target);
  // The session shows the string as given, its password masked, not the tunnel's end.
  std::string shown(opened.as_object().at("dsn").as_string());
  EXPECT_NE(shown.find("password=****"), std::string::npos) << shown;
  std::string id(opened.as_object().at("id").as_string());

  // PostgreSQL answers with the port it accepted the connection on, so the row holds the cluster's
  // port even though the client dialled the tunnel's.
  auto [qcode, rows] = call("POST", "/api/dbclient/sessions/" + id + "/query",
                            R"({"query":"SELECT inet_server_port() AS port"})");
  ASSERT_EQ(qcode, 200) << json::Write(rows);
  EXPECT_EQ(json::Write(rows.as_object().at("rows")),
            "[{\"port\":" + std::to_string(cluster_->port()) + "}]");

  // The tunnel has to stay up between requests; only the DELETE may run Close, and just once.
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(call("DELETE", "/api/dbclient/sessions/" + id, "").first, 200);
  EXPECT_EQ(closed, 1);
  // A negative descriptor means nothing accepted the connection. The descriptor of an unexpected
  // success is closed before the expectation fails.
  int fd = vl::testing::ConnectLoopback(address);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "the tunnel still listens at " << address;
}

}  // namespace
}  // namespace vl::dbclient::webui
