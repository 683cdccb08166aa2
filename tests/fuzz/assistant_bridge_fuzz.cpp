// Lines an assistant program sends the bridge: any line gets at most one reply, every reply is
// one JSON object on one line with the 2.0 version and an id, and the panel is only asked for
// tools and calls (a stub answers here).
#include <cstdint>

#include "assistant/bridge.h"
#include "base/json/json.h"
#include "fuzz_check.h"

namespace {

class StubPanel : public vl::assistant::PanelClient {
 public:
  vl::Result<std::vector<vl::assistant::bridgeTool>> FetchTools() override {
    return std::vector<vl::assistant::bridgeTool>{
        {"service.restart", "Restart", vl::json::Object{{"type", "object"}}},
        {"list_environments", "List", vl::json::Value()}};
  }
  vl::Result<vl::assistant::bridgeCallResult> Call(const std::string& name,
                                                   const vl::json::Value&) override {
    return vl::assistant::bridgeCallResult{"ran " + name, false};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  StubPanel panel;
  assistant::Bridge bridge(panel);
  auto reply = bridge.HandleLine(text);
  if (!reply) return 0;
  FUZZ_CHECK(reply->ends_with("\n") && reply->find('\n') == reply->size() - 1, "reply", *reply);
  auto v = json::Parse(*reply);
  FUZZ_CHECK(v && v->is_object(), "reply", *reply);
  FUZZ_CHECK(json::GetString(*v, "jsonrpc") == "2.0", "reply", *reply);
  FUZZ_CHECK(v->get_object().contains("id"), "reply", *reply);
  FUZZ_CHECK(v->get_object().contains("result") != v->get_object().contains("error"), "reply",
             *reply);
  return 0;
}
