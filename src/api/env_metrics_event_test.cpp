// Stored metric samples reach an open events socket as "envmetrics".
#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "api/events_ws.h"
#include "api/modules/services/action_metrics.h"
#include "base/testing/temp_dir.h"
#include "envmetrics/store.h"
#include "events/hub.h"
#include "wsterm/test_client.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;
using wsterm::testing::RawClient;

TEST(EnvMetricsEvent, AStoredBatchReachesTheEventsSocket) {
  core::testing::GateScope gate;
  vl::testing::TempDir dir("vl-envmetrics-ws");
  auto opened = envmetrics::NewStore(dir.File("logs/env_metrics.jsonl"), 0s, 0);
  ASSERT_FALSE(opened.error);
  http::ServeMux mux;
  RegisterEventsWSRoute(mux);
  size_t before = events::SubscriberCount();
  core::testing::LiveServer server(mux.AsHandler());

  RawClient client(server.port());
  std::string head = client.Handshake(
      RawClient::Request("websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", "/api/ws/events"));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  for (int i = 0; i < 1000 && events::SubscriberCount() == before; i++) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(events::SubscriberCount(), before);

  modules::services::recordActionMetrics(opened.store, "prod", "#METRIC queue_depth 4\n", "watch");
  std::string got;
  while (auto f = client.ReadFrame()) {
    if (f->payload.starts_with(R"({"type":"memory")")) continue;
    got = f->payload;
    break;
  }
  EXPECT_EQ(got, R"({"type":"envmetrics"})");
}

}  // namespace
}  // namespace vl::api
