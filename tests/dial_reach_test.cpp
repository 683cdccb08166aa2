// Reach rides with every connection the panel makes for a caller: with the panel as a process and
// a listener on this machine's loopback and on its own interface address that counts every
// connection, an admin token scoped to prod and an admin whose role is lowered on local are
// refused (403, audited) when prod is pointed at a listener, and nothing arrives there; the
// unrestricted admin's same request is let through.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/testing/net_fixture.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// One listener of this machine that counts what connects to it.
struct Spot {
  std::string what, host;
  std::unique_ptr<vl::testing::EchoServer> listener;
};

std::vector<Spot> SpotsOfThisMachine() {
  std::vector<Spot> out;
  auto loop = vl::testing::EchoServer::Start();
  EXPECT_TRUE(loop) << loop.error().message();
  if (loop) out.push_back({"loopback", "127.0.0.1", std::move(*loop)});
  for (const IP& ip : InterfaceAddrs()) {
    if (!ip.Is4() || ip.IsLoopback()) continue;
    auto own = vl::testing::EchoServer::StartOn(ip.String());
    EXPECT_TRUE(own) << own.error().message();
    if (own) out.push_back({"the machine's own address", ip.String(), std::move(*own)});
    break;
  }
  if (out.size() < 2) std::fprintf(stderr, "no IPv4 address besides loopback: not tried\n");
  return out;
}

constexpr std::string_view kLocal = R"({"host": "localhost", "id": "local", "type": "linux"})";
constexpr std::string_view kStaging =
    R"({"host": "staging.invalid", "id": "staging", "type": "linux"})";

std::string Environments(const std::string& prod_host, int prod_port) {
  return Sprintf(R"([%s, {"host": %q, "port": %d, "id": "prod", "type": "linux"}, %s])", kLocal,
                 prod_host, prod_port, kStaging);
}

class DialReach : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    StartPanel("vl-dial-reach",
               {{"ada", "admin", ""}, {"pete", "admin", "local=viewer,staging=viewer"}});
    token_ = new std::string(Token("ci", {"prod"}));
  }
  static void TearDownTestSuite() {
    delete token_;
    StopPanel();
  }
  static inline std::string* token_ = nullptr;
};

TEST_F(DialReach, ACallerWithoutLocalConnectsToNoListenerOfThisMachine) {
  auto spots = SpotsOfThisMachine();
  ASSERT_FALSE(spots.empty());
  for (auto& spot : spots) {
    SCOPED_TRACE(spot.what + ": " + spot.host);
    const int port = spot.listener->port();
    // As an admin who reaches this machine saved it.
    ASSERT_TRUE(WriteFile(Config("environments.json"), Environments(spot.host, port)));

    struct Route {
      std::string what, method, path, body;
    };
    const std::vector<Route> routes = {
        {"the connection test", "POST", "/api/environments/test", R"({"envId": "prod"})"},
        {"a database session through prod", "POST", "/api/dbclient/sessions",
         R"({"type": "postgres", "via": "prod",
             "dsn": "postgres://u:p@db.invalid:5432/app"})"},
    };
    for (const std::string& who : {*token_, std::string("pete")}) {
      const std::string user = who == "pete" ? "pete" : "token:ci";
      size_t before = Denied(user).size();
      for (const auto& route : routes) {
        auto r = Call(route.method, route.path, who, route.body);
        EXPECT_EQ(r.status, 403) << user << ", " << route.what << ": " << r.body;
      }
      EXPECT_TRUE(
          vl::testing::WaitFor([&] { return Denied(user).size() >= before + routes.size(); }, 10s))
          << user << ": every refusal is audited as request.denied";
    }
    // The API client's send straight at the listener does not reach it either.
    auto sent = Call("POST", "/api/http/request", *token_,
                     Sprintf(R"({"method": "GET", "url": "http://%s/secret"})",
                             JoinHostPort(spot.host, std::to_string(port))));
    EXPECT_NE(sent.status, 200) << sent.body;
    EXPECT_EQ(spot.listener->accepted(), 0) << "a held caller's request connected";

    // The admin who reaches this machine is let through: a host that is plainly this machine is
    // tested as this machine, any other is dialled (the listener is no SSH server).
    auto saved = Call("POST", "/api/environments/credential", "ada",
                      R"({"envId": "prod", "username": "root", "password": "pw"})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    auto reached = Call("POST", "/api/environments/test", "ada", R"({"envId": "prod"})");
    EXPECT_EQ(reached.status, 200) << reached.body;
    const bool here = reached.body.find("this machine (" + spot.host + ")") != std::string::npos;
    EXPECT_TRUE(here || vl::testing::WaitFor([&] { return spot.listener->accepted() >= 1; }, 10s))
        << "the admin's test neither ran here nor connected: " << reached.body;
  }
}

}  // namespace
}  // namespace vl
