// In-process publish and subscribe of typed messages for the events socket.
//
// Publishers never wait: each subscriber has a queue of 16 messages, and a full queue misses
// the message. The hub neither inspects nor filters payloads; subscribers treat them as
// read-only. Hub is safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/json/json.h"

namespace vl::events {

struct Message {
  std::string Type;
  json::Value Payload;  // null when there is none

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &Message::Type),
                           json::Field("payload", &Message::Payload, json::kOmitEmpty));
  }
};

inline constexpr size_t kQueueSize = 16;

class Hub;

// One subscriber's queue; destroying it cancels it. Receive may be called from one thread
// while another cancels.
class Subscription {
 public:
  ~Subscription() { Cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message; nullopt once the subscription is cancelled and drained, or when `ctx`
  // is done first.
  std::optional<Message> Receive(const Context& ctx = Context::Background());
  // The next message if one is waiting.
  std::optional<Message> TryReceive();
  // Leaves the hub and closes the queue; later calls do nothing.
  void Cancel();

 private:
  friend class Hub;
  explicit Subscription(Hub* hub) : hub_(hub) {}
  bool Offer(const Message& m);  // with the hub's lock held
  void Close();                  // with the hub's lock held

  Hub* hub_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue in the set; it sees only messages published from now on. The hub must
  // outlive the subscription.
  std::unique_ptr<Subscription> Subscribe();
  // Offers the message to every queue without waiting.
  void Publish(std::string_view type, json::Value payload = nullptr);
  size_t SubscriberCount() const;

 private:
  friend class Subscription;
  void Remove(Subscription* s);

  mutable std::mutex mu_;
  std::set<Subscription*> subs_;
};

// The process-wide hub every publisher and the events socket use.
Hub& Default();
inline std::unique_ptr<Subscription> Subscribe() { return Default().Subscribe(); }
inline void Publish(std::string_view type, json::Value payload = nullptr) {
  Default().Publish(type, std::move(payload));
}
inline size_t SubscriberCount() { return Default().SubscriberCount(); }

}  // namespace vl::events
