// The alert notifier: turns monitoring events into messages on the channels of the alert
// settings (e-mail, Slack, Teams, a JSON webhook, PagerDuty). Downtime events are collected for
// the digest window so that a burst becomes one message per channel; other events go at once.
// The settings are read afresh at every call. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "monitor/checker.h"
#include "monitor/config.h"
#include "monitor/email.h"

namespace vl::monitor {

inline constexpr const char* kPagerDutyEnqueueURL = "https://events.pagerduty.com/v2/enqueue";

class Notifier {
 public:
  using ConfigLoader = std::function<AlertConfig()>;
  // The channel's type as configured and the delivery error (nullptr on success).
  using ResultCallback = std::function<void(const std::string& type, const Error* err)>;
  // A running one-shot timer; destroying it stops it (it never fires afterwards unless it has
  // already begun to).
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  using TimerFactory =
      std::function<std::unique_ptr<Timer>(Duration after, std::function<void()> fire)>;

  struct Options {
    const Clock* clock = nullptr;  // stamps "{{Time}}" and durations; the wall clock when null
    TimerFactory timer;            // a thread per window when empty
    AddressRule address_rule;      // for every post, redirect and SMTP connection
    // What the sends may reach of this machine: none unless the owner says so (the panel's own
    // channels, saved in config.json with the reach of this machine, send with SystemReach()).
    Context ctx = Context::Background();
    Duration http_timeout = std::chrono::seconds(10);
    // A workspace's e-mail channel that falls back to the panel's SMTP_HOST account sends as
    // SMTP_FROM only, never as an address the workspace chose.
    bool panel_account_sender = false;
  };

  // `on_result` may be empty.
  Notifier(ConfigLoader load, ResultCallback on_result, Options options);
  // Stops the window's timer; queued events are not delivered.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Drops the event, queues it for the digest window, or delivers it at once.
  void Send(const Event& e);
  // Delivers the event at once to every channel, in the caller's thread.
  void SendNow(const Event& e);
  // Stops the window and delivers what is queued: one message, or one digest per channel.
  void Flush();

 private:
  void deliver(const ChannelConfig& ch, const std::function<vl::Result<void>()>& step);
  vl::Result<void> sendOne(const ChannelConfig& ch, const Event& e);
  vl::Result<void> sendDigest(const ChannelConfig& ch, const struct Digest& d);
  vl::Result<void> sendPagerDuty(const ChannelConfig& ch, const Event& e);
  vl::Result<void> postJSON(const std::string& url, const json::Value& payload);
  Time now() const;

  ConfigLoader loadCfg_;
  ResultCallback onResult_;
  Options opts_;

  std::mutex mu_;
  std::vector<Event> pending_;
  std::unique_ptr<Timer> timer_;
  int flushing_ = 0;  // Flush calls running, so the destructor waits for them
  std::condition_variable idle_;
};

std::unique_ptr<Notifier> NewNotifier(Notifier::ConfigLoader load,
                                      Notifier::ResultCallback on_result = nullptr,
                                      Notifier::Options options = {});

// The Teams card of one event.
json::Value teamsPayload(const Event& e);
// "event_action" and "dedup_key" (empty: none) of an event for PagerDuty.
std::pair<std::string, std::string> pagerDutyKey(const Event& e);
// Where a PagerDuty channel posts: its url, else the Events API enqueue address.
std::string pagerDutyURL(const ChannelConfig& ch);

}  // namespace vl::monitor
