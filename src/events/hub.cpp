/*
 * Fans each published message out to per-subscriber queues, which receivers drain by waiting or by
 * polling. Publish and Remove hold the hub's lock while Offer or Close takes the queue's own, so
 * the lock order is hub first, then queue. Closing a queue leaves its buffered messages readable.
 */
#include "events/hub.h"

namespace vl::events {

std::optional<Message> Subscription::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.Token(), [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<Message> Subscription::TryReceive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void Subscription::Cancel() { hub_->Remove(this); }

bool Subscription::Offer(const Message& m) {
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() >= kQueueSize) return false;
  queue_.push_back(m);
  cv_.notify_all();
  return true;
}

void Subscription::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::unique_ptr<Subscription> Hub::Subscribe() {
  std::unique_ptr<Subscription> s(new Subscription(this));
  std::lock_guard lock(mu_);
  subs_.insert(s.get());
  return s;
}

void Hub::Publish(std::string_view type, json::Value payload) {
  Message m{std::string(type), std::move(payload)};
  std::lock_guard lock(mu_);
  for (Subscription* s : subs_) (void)s->Offer(m);
}

size_t Hub::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Hub::Remove(Subscription* s) {
  std::lock_guard lock(mu_);
  // The erase result makes a second Cancel, such as the destructor's, a no-op.
  if (subs_.erase(s) > 0) s->Close();
}

Hub& Default() {
  // Allocated once and never deleted, so it outlives subscriptions destroyed during exit.
  static Hub* hub = new Hub;
  return *hub;
}

}  // namespace vl::events
