/*
 * Checks the hub through its public calls: fan-out to several queues, loss on a full queue,
 * draining after a cancel, and waits ended by a message or by a context. Each test builds its own
 * Hub, so subscriber counts start from zero.
 */
#include "events/hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace vl::events {
namespace {

using namespace std::chrono_literals;

TEST(Hub, PublishingWithoutSubscribersDoesNothing) {
  Hub hub;
  hub.Publish("monitor");
  EXPECT_EQ(hub.SubscriberCount(), 0u);
}

TEST(Hub, AFullQueueMissesMessagesWhileOthersGetThem) {
  Hub hub;
  auto idle = hub.Subscribe();
  auto busy = hub.Subscribe();
  EXPECT_EQ(hub.SubscriberCount(), 2u);
  // Both queues are offered 20 messages; the busy one is emptied each round, while the idle one
  // holds 0 to 15 and misses 16 to 19.
  for (int i = 0; i < 20; i++) {
    json::Object o;
    o["n"] = i;
    hub.Publish("audit", o);
    auto m = busy->TryReceive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Payload.at("n").as_int64(), i);
  }
  for (int i = 0; i < 16; i++) {
    auto m = idle->TryReceive();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Type, "audit");
    EXPECT_EQ(m->Payload.at("n").as_int64(), i);
  }
  EXPECT_FALSE(idle->TryReceive());
}

TEST(Hub, CancelEndsTheQueueAfterWhatIsBuffered) {
  Hub hub;
  auto s = hub.Subscribe();
  hub.Publish("deploy");
  s->Cancel();
  s->Cancel();
  EXPECT_EQ(hub.SubscriberCount(), 0u);
  hub.Publish("deploy");  // no longer reaches it
  auto m = s->Receive();
  ASSERT_TRUE(m);
  // The null payload is left out of the JSON.
  EXPECT_EQ(json::Marshal(*m), R"({"type":"deploy"})");
  EXPECT_FALSE(s->Receive());
}

TEST(Hub, ReceiveWaitsForAPublisherOrTheContext) {
  Hub hub;
  auto s = hub.Subscribe();
  std::thread pub([&] {
    std::this_thread::sleep_for(20ms);
    hub.Publish("memory", json::Value(42));
  });
  auto m = s->Receive();
  pub.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload.as_int64(), 42);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Nothing is queued, so the context's timeout ends this wait.
  EXPECT_FALSE(s->Receive(ctx));
  {
    auto gone = hub.Subscribe();
    EXPECT_EQ(hub.SubscriberCount(), 2u);
  }
  EXPECT_EQ(hub.SubscriberCount(), 1u);  // dropping a subscription cancels it
}

}  // namespace
}  // namespace vl::events
