#include "assistant/bridge.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"

namespace vl::assistant {
namespace {

using namespace std::chrono_literals;

class StubPanel : public PanelClient {
 public:
  Result<std::vector<bridgeTool>> FetchTools() override {
    fetches++;
    if (!fail.empty()) return Fail(fail);
    return tools;
  }
  Result<bridgeCallResult> Call(const std::string& name, const json::Value& args) override {
    calls.push_back(name + " " + json::Write(args));
    return bridgeCallResult{"ran " + name, false};
  }
  std::vector<bridgeTool> tools;
  std::string fail;
  int fetches = 0;
  std::vector<std::string> calls;
};

TEST(Bridge, Messages) {
  StubPanel panel;
  panel.tools = {{"service.restart", "Restart", json::Object{{"type", "object"}}},
                 {"list_environments", "List", json::Value()}};
  Bridge b(panel);
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"a-1","method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"velmora","version":"1"}}})"
       "\n"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {"not json", std::nullopt},
      {"   ", std::nullopt},
      {R"({"id":3,"method":5})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"service_restart","description":"Restart","inputSchema":{"type":"object"}},{"name":"list_environments","description":"List","inputSchema":{"type":"object","properties":{}}}]}})"
       "\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"service.restart"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"No such tool: service.restart"}],"isError":true}})"
       "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"service_restart","arguments":{"envId":"e1","lines":1.50}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"ran service.restart"}],"isError":false}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.HandleLine(c.line), c.want) << c.line;
  EXPECT_EQ(panel.fetches, 1);
  ASSERT_EQ(panel.calls.size(), 1u);
  EXPECT_TRUE(panel.calls[0].starts_with("service.restart {")) << panel.calls[0];
}

TEST(Bridge, AFailedFetchIsHeldAndAnEmptyListFetchedAgain) {
  StubPanel panel;
  panel.fail = "unknown or finished turn";
  Bridge b(panel);
  EXPECT_EQ(
      b.HandleLine(R"({"id":1,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"cannot reach the Velmora: unknown or finished turn"}})"
      "\n");
  EXPECT_EQ(
      b.HandleLine(R"({"id":2,"method":"tools/call","params":{"name":"x"}})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"cannot reach the Velmora: unknown or finished turn"}],"isError":true}})"
      "\n");
  EXPECT_EQ(panel.fetches, 1);
  StubPanel empty;
  Bridge e(empty);
  (void)e.HandleLine(R"({"id":1,"method":"tools/list"})");
  (void)e.HandleLine(R"({"id":2,"method":"tools/list"})");
  EXPECT_EQ(empty.fetches, 2);
}

TEST(Bridge, StreamEndsAndLimits) {
  StubPanel panel;
  std::istringstream in(
      "{\"id\":1,\"method\":\"ping\"}\n\nnot json\n{\"id\":2,\"method\":\"ping\"}");
  std::ostringstream out;
  ASSERT_TRUE(ServeMCPBridge(in, out, panel));
  EXPECT_EQ(out.str(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,"
            "\"result\":{}}\n");
  std::istringstream big(std::string(kMaxBridgeLine + 1, 'x') + "\n");
  std::ostringstream none;
  EXPECT_FALSE(ServeMCPBridge(big, none, panel));
  std::istringstream fits(std::string(kMaxBridgeLine, ' ') + "\n");
  EXPECT_TRUE(ServeMCPBridge(fits, none, panel));
}

TEST(Bridge, SettingsAndHosts) {
  struct T {
    std::string text;
    Duration want;
  } timeouts[] = {{"", 90s}, {"0", 90s}, {"-5", 90s}, {"abc", 90s}, {" 30 ", 30s}, {"1", 1s}};
  for (const auto& t : timeouts) EXPECT_EQ(bridgeTimeout(t.text), t.want) << t.text;
  for (auto [host, want] :
       std::vector<std::pair<std::string, bool>>{{"localhost", true},
                                                 {"LocalHost:8099", true},
                                                 {"127.0.0.1", true},
                                                 {"127.9.9.9:443", true},
                                                 {"[::1]:8099", true},
                                                 {"::1", true},
                                                 {"10.0.0.1", false},
                                                 {"example.com", false},
                                                 {"localhost.example.com", false},
                                                 {"", false}}) {
    EXPECT_EQ(isLoopbackHost(host), want) << host;
  }
  EXPECT_EQ(MCPToolName("service.set.env"), "service_set_env");
  // Without an address or token nothing is asked of any panel.
  auto panel = bridgeClient("", "t", 1s);
  auto tools = panel->FetchTools();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(),
            "the bridge was started without a panel address or turn token");
}

}  // namespace
}  // namespace vl::assistant
