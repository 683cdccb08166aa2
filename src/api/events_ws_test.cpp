#include "api/events_ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "api/core/gate/gate_test_support.h"
#include "base/strings.h"
#include "wsterm/test_client.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;
using wsterm::testing::RawClient;

// One events socket of a test client: the handshake done, frames read as JSON texts with the
// broadcaster's memory frames set aside unless asked for.
class Socket {
 public:
  Socket(int port, std::string extra_headers = "") : c_(port) {
    head_ = c_.Handshake(RawClient::Request(
        "websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", "/api/ws/events", extra_headers));
  }
  bool Upgraded() const { return head_.starts_with("HTTP/1.1 101 "); }
  std::string Next(bool memory = false) {
    while (auto f = c_.ReadFrame()) {
      if (!memory && f->payload.starts_with(R"({"type":"memory")")) continue;
      return f->payload;
    }
    return "";
  }
  RawClient& raw() { return c_; }
  const std::string& head() const { return head_; }

 private:
  RawClient c_;
  std::string head_;
};

// Waits until the hub has `n` subscribers (sockets subscribe right after their upgrade).
bool WaitSubscribers(size_t n) {
  for (int i = 0; i < 1000; i++) {
    if (events::SubscriberCount() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

json::Value Record(std::string tenant) {
  json::Object o;
  o["id"] = "d1";
  if (!tenant.empty()) o["tenant"] = tenant;
  return json::Value(std::move(o));
}

class EventsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterEventsWSRoute(mux_);
    base_ = events::SubscriberCount();
  }
  core::testing::GateScope gate_;
  http::ServeMux mux_;
  core::testing::LiveServer server_{mux_.AsHandler()};
  size_t base_ = 0;
};

TEST_F(EventsSocket, RelaysNoticesWithoutTheirRecords) {
  Socket s(server_.port());
  ASSERT_TRUE(s.Upgraded()) << s.head();
  ASSERT_TRUE(WaitSubscribers(base_ + 1));
  events::Publish("deploy", Record(""));
  json::Object entry;
  entry["user"] = "ann";
  entry["action"] = "login";
  events::Publish("audit", json::Value(std::move(entry)));
  events::Publish("monitor");
  json::Object fig;
  fig["n"] = 1;
  events::Publish("envmetrics", json::Value(std::move(fig)));
  EXPECT_EQ(s.Next(), R"({"type":"deploy"})");
  EXPECT_EQ(s.Next(), R"({"type":"audit"})");
  EXPECT_EQ(s.Next(), R"({"type":"monitor"})");
  EXPECT_EQ(s.Next(), R"({"type":"envmetrics","payload":{"n":1}})");
}

TEST_F(EventsSocket, BrowserFramesAreIgnoredAndACloseEndsTheSocket) {
  Socket s(server_.port());
  ASSERT_TRUE(s.Upgraded());
  ASSERT_TRUE(WaitSubscribers(base_ + 1));
  s.raw().Send(RawClient::Frame(0x81, "hello") + RawClient::Frame(0x82, "bin") +
               RawClient::Frame(0x89, "p"));
  auto pong = s.raw().ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  events::Publish("monitor");
  EXPECT_EQ(s.Next(), R"({"type":"monitor"})");
  s.raw().Send(RawClient::Frame(0x88, ""));
  // The subscription ends with the socket.
  EXPECT_TRUE(WaitSubscribers(base_));
}

TEST_F(EventsSocket, ForeignOriginsAreRefusedAndPlainRequestsGetNothing) {
  Socket foreign(server_.port(), "Origin: http://evil.example\r\n");
  EXPECT_TRUE(foreign.head().starts_with("HTTP/1.1 403 ")) << foreign.head();
  // The test client's Host header is "127.0.0.1".
  Socket own(server_.port(), "Origin: http://127.0.0.1\r\n");
  EXPECT_TRUE(own.Upgraded()) << own.head();

  auto plain = http::Get(vl::Context::SystemReach(), server_.URL("/api/ws/events"), 10s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "");

  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = server_.URL("/api/ws/events");
  req.header.Set("Origin", "http://evil.example");
  auto refused = http::Do(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "{\"error\":\"cross-origin websocket rejected\"}\n");
}

// Each socket sees the deploy and audit notices of its own workspace only; the others reach
// every socket.
TEST_F(EventsSocket, WorkspacesSeeOnlyTheirOwnActivity) {
  core::InitSecurity(std::make_shared<core::Security>());
  core::SetAccountAuth([](const http::Request& r) -> std::optional<core::WorkspaceAccount> {
    auto ws = r.CookieValue("ws");
    if (!ws) return std::nullopt;
    return core::WorkspaceAccount{"ann@" + *ws, "viewer", "id-" + *ws, *ws, "", {}, ""};
  });
  // Sockets on a cookie come from the panel's own pages.
  Socket a(server_.port(), "Cookie: ws=a\r\nOrigin: http://127.0.0.1\r\n");
  Socket b(server_.port(), "Cookie: ws=b\r\nOrigin: http://127.0.0.1\r\n");
  ASSERT_TRUE(a.Upgraded()) << a.head();
  ASSERT_TRUE(b.Upgraded()) << b.head();
  ASSERT_TRUE(WaitSubscribers(base_ + 2));
  events::Publish("deploy", Record("b"));
  json::Object entry;
  entry["tenant"] = "a";
  entry["action"] = "login";
  events::Publish("audit", json::Value(std::move(entry)));
  events::Publish("monitor");
  EXPECT_EQ(a.Next(), R"({"type":"audit"})");
  EXPECT_EQ(a.Next(), R"({"type":"monitor"})");
  EXPECT_EQ(b.Next(), R"({"type":"deploy"})");
  EXPECT_EQ(b.Next(), R"({"type":"monitor"})");

  Socket anonymous(server_.port());
  EXPECT_TRUE(anonymous.head().starts_with("HTTP/1.1 401 ")) << anonymous.head();
  Socket no_origin(server_.port(), "Cookie: ws=a\r\n");
  EXPECT_TRUE(no_origin.head().starts_with("HTTP/1.1 403 ")) << no_origin.head();
}

TEST(MemoryBroadcaster, ReadsOnlyWhileSomeoneListens) {
  events::Hub hub;
  std::atomic<int> reads{0};
  MemoryBroadcaster b(hub, 20ms, [&] {
    reads++;
    sysmem::Stats s;
    s.TotalMB = 8192;
    s.Source = "test";
    return s;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(reads.load(), 0);
  auto sub = hub.Subscribe();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto m = sub->Receive(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "memory");
  EXPECT_EQ(
      json::Marshal(*m),
      R"({"type":"memory","payload":{"totalMB":8192,"usedMB":0,"freeMB":0,"availableMB":0,"usedPercent":0,)"
      R"("swapTotalMB":0,"swapUsedMB":0,"panelMB":0,"source":"test"}})");
  EXPECT_GE(reads.load(), 1);
}

}  // namespace
}  // namespace vl::api
