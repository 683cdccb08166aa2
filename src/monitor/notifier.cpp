/*
 * Takes events in through Send, which delivers them at once or queues downtime events and starts a
 * window timer. When the window ends, the timer calls Flush, which takes the queue, filters it
 * with fresh settings and sends a single message or a digest to each channel. Every delivery goes
 * through deliver, which logs a failure and reports the result, so one failing channel does not
 * hold back the next. The mutex guards the queue, the timer and the count of running flushes; it
 * is released before settings are loaded or anything is sent, and before a timer is destroyed.
 */
#include "monitor/notifier.h"

#include <stop_token>
#include <thread>

#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "monitor/digest.h"

namespace vl::monitor {
namespace {

// One thread per window; it waits on its stop token, so stopping it is immediate.
class ThreadTimer : public Notifier::Timer {
 public:
  // The thread works on its own copies of the delay and the callback and does not touch this
  // object, so it can go on after the object is destroyed.
  ThreadTimer(Duration after, std::function<void()> fire) {
    thread_ = std::jthread([after, fire = std::move(fire)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nothing notifies this condition variable; it is there because its wait can be ended by a
      // stop token. The predicate stays false, so a spurious wake-up does not end the window
      // early.
      cv.wait_for(lock, stop, after, [] { return false; });
      // Tells a stop from the end of the window. Once past this check the callback runs, whatever
      // is requested later.
      if (stop.stop_requested()) return;
      lock.unlock();
      fire();
    });
  }
  ~ThreadTimer() override {
    // The firing thread clears the timer from within its own Flush: it cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // After detaching, the destructor of the member finds nothing to join. Joining here would
      // make the thread wait for itself.
      thread_.detach();
    } else {
      // The member's destructor then joins, so destroying a timer from another thread waits for a
      // callback that has already begun. That callback takes the notifier's mutex, so the caller
      // must not hold it.
      thread_.request_stop();
    }
  }

 private:
  std::jthread thread_;
};

std::pair<std::string, std::string> TeamsTitle(const Event& e) {
  const std::string& t = e.Type;
  if (t == "recovery") return {"Service recovered", "Good"};
  if (t == "loadtest") {
    auto it = e.Details.find("verdict");
    std::string verdict = it == e.Details.end() ? "" : it->second;
    // Any other verdict, a missing one included, gives the "Attention" colour.
    bool good = verdict == "passed" || verdict == "completed";
    return {"Load test " + verdict, good ? "Good" : "Attention"};
  }
  if (t == "reachable") return {"Targets visible again", "Good"};
  if (t == "unreachable") return {"Targets not measurable", "Warning"};
  if (t == "test") return {"Test alert", "Attention"};
  if (t == "metric_alert") return {"Resource alert", "Attention"};
  if (t == "action_failure") return {"Custom action failed", "Attention"};
  if (t == "action_audit") return {"Custom action ran", "Attention"};
  // Covers "down" and also every type not listed above, so a new event type shows as an outage
  // until it gets a line of its own.
  return {"Service down", "Attention"};
}

}  // namespace

json::Value teamsPayload(const Event& e) {
  auto [title, colour] = TeamsTitle(e);
  json::Array body;
  body.push_back(json::Object{{"color", colour},
                              {"size", "Medium"},
                              {"text", title},
                              {"type", "TextBlock"},
                              {"weight", "Bolder"}});
  body.push_back(json::Object{{"text", e.Message}, {"type", "TextBlock"}, {"wrap", true}});
  json::Array facts;
  facts.push_back(json::Object{{"title", "Target"}, {"value", e.Target.Name}});
  facts.push_back(json::Object{{"title", "URL"}, {"value", e.Target.URL}});
  body.push_back(json::Object{{"facts", std::move(facts)}, {"type", "FactSet"}});
  return teamsEnvelope(std::move(body));
}

// PagerDuty joins events by key: a recovery closes the alert its outage opened because both carry
// the same target and start, as in "velmora:api:1700000000". The two reachability types share one
// fixed key, whatever their target. Other types get no key, so nothing here resolves them later.
std::pair<std::string, std::string> pagerDutyKey(const Event& e) {
  auto incident_key = [&] {
    return Sprintf("velmora:%s:%d", e.Incident.Target, UnixSeconds(e.Incident.Start));
  };
  if (e.Type == "down") return {"trigger", incident_key()};
  if (e.Type == "recovery") return {"resolve", incident_key()};
  if (e.Type == "unreachable") return {"trigger", "velmora:unreachable"};
  if (e.Type == "reachable") return {"resolve", "velmora:unreachable"};
  return {"trigger", ""};
}

std::string pagerDutyURL(const ChannelConfig& ch) {
  return ch.URL.empty() ? kPagerDutyEnqueueURL : ch.URL;
}

Notifier::Notifier(ConfigLoader load, ResultCallback on_result, Options options)
    : loadCfg_(std::move(load)), onResult_(std::move(on_result)), opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.timer) {
    opts_.timer = [](Duration after, std::function<void()> fire) -> std::unique_ptr<Timer> {
      return std::make_unique<ThreadTimer>(after, std::move(fire));
    };
  }
}

// Must not run inside a result callback made by Flush: it would wait for that same Flush to end.
Notifier::~Notifier() {
  std::unique_ptr<Timer> timer;
  {
    std::unique_lock lock(mu_);
    timer = std::move(timer_);
    pending_.clear();
  }
  // Done without the mutex, since this may wait for a timer thread whose Flush is just about to
  // lock it. That Flush then finds the queue empty.
  timer.reset();
  std::unique_lock lock(mu_);
  // A Flush on the timer's thread has detached that thread, so joining cannot cover it; the count
  // does.
  idle_.wait(lock, [&] { return flushing_ == 0; });
}

std::unique_ptr<Notifier> NewNotifier(Notifier::ConfigLoader load,
                                      Notifier::ResultCallback on_result,
                                      Notifier::Options options) {
  return std::make_unique<Notifier>(std::move(load), std::move(on_result), std::move(options));
}

Time Notifier::now() const { return opts_.clock->Now(); }

void Notifier::Send(const Event& e) {
  AlertConfig cfg = loadCfg_();
  if (!cfg.allows(e.Type)) return;
  Duration window = cfg.digestWindow();
  if (window > Duration::zero() && IsDowntimeEvent(e.Type)) {
    // Held while the timer is created: if the window ends at once, the Flush of its thread waits
    // until timer_ is set. A timer factory must therefore not call the callback directly, or it
    // would lock the mutex twice.
    std::lock_guard lock(mu_);
    pending_.push_back(e);
    // The window runs from the first queued event; later ones neither extend nor restart it.
    if (!timer_) timer_ = opts_.timer(window, [this] { Flush(); });
    return;
  }
  SendNow(e);
}

void Notifier::SendNow(const Event& e) {
  // Loaded again even when called from Send, so the channels are those in force now.
  AlertConfig cfg = loadCfg_();
  if (!cfg.allows(e.Type)) return;
  for (const auto& ch : DecodeChannels(cfg.Channels)) {
    deliver(ch, [&] { return sendOne(ch, e); });
  }
}

void Notifier::Flush() {
  std::vector<Event> events;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    events.swap(pending_);
    // Taking the timer out lets the next downtime event open a new window while this flush is
    // still sending.
    timer = std::move(timer_);
    // Counted under the same lock that empties the queue, so the destructor cannot miss a flush
    // that already holds events.
    ++flushing_;
  }
  timer.reset();
  // Lowers the count on each way out of Flush, the early returns included.
  struct Done {
    Notifier* n;
    ~Done() {
      std::lock_guard lock(n->mu_);
      if (--n->flushing_ == 0) n->idle_.notify_all();
    }
  } done{this};
  if (events.empty()) return;

  AlertConfig cfg = loadCfg_();
  // The events have already left the queue, so muting during the window discards them for good.
  if (!cfg.Enabled || cfg.Muted) return;
  std::vector<Event> kept;
  for (auto& e : events) {
    if (cfg.allows(e.Type)) kept.push_back(std::move(e));
  }
  if (kept.empty()) return;
  auto channels = DecodeChannels(cfg.Channels);
  // Counted after filtering: two queued events of which one is no longer allowed give an ordinary
  // message, not a digest.
  if (kept.size() == 1) {
    for (const auto& ch : channels) deliver(ch, [&] { return sendOne(ch, kept[0]); });
    return;
  }
  Digest digest = buildDigest(kept);
  for (const auto& ch : channels) {
    // Each event has its own key to open or close an alert, which a digest could not express.
    if (EqualFoldASCII(ch.Type, "pagerduty")) {
      for (const auto& e : kept) deliver(ch, [&] { return sendPagerDuty(ch, e); });
    } else {
      deliver(ch, [&] { return sendDigest(ch, digest); });
    }
  }
}

void Notifier::deliver(const ChannelConfig& ch, const std::function<vl::Result<void>()>& step) {
  auto r = step();
  if (!r) log::Printf("alert: %s notification failed: %v", ch.Type, r.error());
  // The error belongs to a local result, so the callback may use the pointer only during the call.
  if (onResult_) onResult_(ch.Type, r ? nullptr : &r.error());
}

vl::Result<void> Notifier::sendOne(const ChannelConfig& ch, const Event& e) {
  std::string type = ToLower(ch.Type);
  if (type == "email") {
    // Resolved here because sendEmail takes no argument for the sender rule of the panel's
    // account.
    auto resolved = resolveSMTP(ch, opts_.panel_account_sender);
    if (!resolved) return Fail(resolved.error());
    return sendEmail(*resolved, e, now(), opts_.address_rule, opts_.ctx);
  }
  if (type == "slack") return postJSON(ch.URL, json::Object{{"text", e.Message}});
  if (type == "teams") return postJSON(ch.URL, teamsPayload(e));
  if (type == "webhook") return postJSON(ch.URL, JsonEncode(e));
  if (type == "pagerduty") return sendPagerDuty(ch, e);
  return Fail(Sprintf("unknown channel type %q", ch.Type));
}

vl::Result<void> Notifier::sendDigest(const ChannelConfig& ch, const Digest& d) {
  std::string type = ToLower(ch.Type);
  if (type == "email") {
    auto resolved = resolveSMTP(ch, opts_.panel_account_sender);
    if (!resolved) return Fail(resolved.error());
    return sendDigestEmail(*resolved, d, opts_.address_rule, opts_.ctx);
  }
  if (type == "slack") return postJSON(ch.URL, json::Object{{"text", d.Text()}});
  if (type == "teams") return postJSON(ch.URL, teamsDigestPayload(d));
  if (type == "webhook") {
    json::Array events;
    // Events are listed group by group, not in order of arrival.
    for (const auto* g : {&d.Down, &d.Recovered, &d.Unreachable, &d.Reachable}) {
      for (const auto& e : *g) events.push_back(JsonEncode(e));
    }
    return postJSON(ch.URL, json::Object{{"events", std::move(events)},
                                         {"message", d.Text()},
                                         {"summary", d.Summary()},
                                         {"type", "digest"}});
  }
  return Fail(Sprintf("unknown channel type %q", ch.Type));
}

vl::Result<void> Notifier::sendPagerDuty(const ChannelConfig& ch, const Event& e) {
  if (ch.RoutingKey.empty()) return Fail("pagerduty channel has no routingKey");
  auto [action, key] = pagerDutyKey(e);
  json::Object body;
  // Left out when empty instead of being sent as an empty string.
  if (!key.empty()) body["dedup_key"] = key;
  body["event_action"] = action;
  body["payload"] =
      json::Object{{"severity", "critical"}, {"source", e.Target.URL}, {"summary", e.Message}};
  body["routing_key"] = ch.RoutingKey;
  return postJSON(pagerDutyURL(ch), body);
}

vl::Result<void> Notifier::postJSON(const std::string& url, const json::Value& payload) {
  if (url.empty()) return Fail("channel has no url configured");
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = json::Write(payload);
  req.timeout = opts_.http_timeout;
  req.address_rule = opts_.address_rule;
  req.ctx = opts_.ctx;
  // Only the status of the reply is used below.
  req.headers_only = true;
  auto resp = http::Do(req);
  if (!resp) {
    // The client's text names the URL, whose path holds the channel's token.
    const Error* inner = &resp.error();
    // A refusal of this machine keeps its sentence, which names the address and not the URL.
    while (inner->cause() && !(IsThisMachineRefusal(*inner) && !inner->cause()->cause()))
      inner = inner->cause();
    // If the loop found no inner cause, only the client's own text is left, which may hold the
    // URL, so a fixed phrase replaces it.
    std::string cause = inner == &resp.error() ? "request failed" : inner->message();
    return Fail(Error::WithCause(Sprintf("Post %q: %s", URLOrigin(url), cause), *inner));
  }
  if (resp->status >= 300) return Fail(Sprintf("webhook returned status %d", resp->status));
  return {};
}

}  // namespace vl::monitor
