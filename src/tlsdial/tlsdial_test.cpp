/*
 * Runs real echo servers on this machine and dials them in three ways: with no context, with one
 * lacking reach and with one that has it. The same table of hosts serves all runs, so the
 * successful dials at the end show that the earlier refusals came from the missing reach and not
 * from a dead server.
 */
#include "tlsdial/tlsdial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/net.h"
#include "base/testing/net_fixture.h"

namespace vl::tlsdial {
namespace {

using namespace std::chrono_literals;

// A dial whose context does not reach this machine connects to none of its addresses, the check
// is not even asked, and the refusal is told apart from a failed connection; with the reach the
// same dial connects.
TEST(TlsDial, ADialWithoutReachRefusesThisMachine) {
  auto loop = vl::testing::EchoServer::Start();
  ASSERT_TRUE(loop) << loop.error().message();
  struct Case {
    std::string what, host;
    vl::testing::EchoServer* server;
  };
  std::vector<Case> cases = {
      {"loopback", "127.0.0.1", loop->get()},
      {"short form", "127.1", loop->get()},
      {"name", "localhost", loop->get()},
  };
  // Holds the second server to the end of the test, as cases keeps only raw pointers.
  std::unique_ptr<vl::testing::EchoServer> own;
  for (const IP& ip : InterfaceAddrs()) {
    // Only the first non-loopback IPv4 address is used; a machine with none runs just the three
    // loopback cases.
    if (!ip.Is4() || ip.IsLoopback()) continue;
    auto started = vl::testing::EchoServer::StartOn(ip.String());
    ASSERT_TRUE(started) << started.error().message();
    own = std::move(*started);
    cases.push_back({"interface", ip.String(), own.get()});
    break;
  }
  const Context without = Context::WithReach(Context::Background(), false);
  const std::pair<const char*, const Context*> held[] = {{"no context", nullptr},
                                                         {"no reach", &without}};
  for (const auto& [name, ctx] : held) {
    for (const Case& c : cases) {
      int asked = 0;
      AddressCheck check = [&](std::string_view, const std::string&, int) -> Result<void> {
        ++asked;
        return {};
      };
      bool refused = false;
      // An unchanged count shows from the server's side that no connection was accepted, beyond
      // DialTCP's own report.
      int before = c.server->accepted();
      auto fd = DialTCP(c.host, std::to_string(c.server->port()), Clock::now() + 5s, check, ctx,
                        &refused);
      ASSERT_FALSE(fd) << name << ", " << c.what;
      EXPECT_TRUE(IsThisMachineRefusal(fd.error())) << fd.error().message();
      EXPECT_TRUE(refused) << name << ", " << c.what;
      EXPECT_EQ(asked, 0) << name << ", " << c.what;
      EXPECT_EQ(c.server->accepted(), before) << name << ", " << c.what;
    }
  }
  const Context system = Context::SystemReach();
  for (const Case& c : cases) {
    // The null check becomes an empty function, which DialTCP skips.
    auto fd =
        DialTCP(c.host, std::to_string(c.server->port()), Clock::now() + 5s, nullptr, &system);
    ASSERT_TRUE(fd) << c.what << ": " << fd.error().message();
    ::close(*fd);
  }
}

}  // namespace
}  // namespace vl::tlsdial
