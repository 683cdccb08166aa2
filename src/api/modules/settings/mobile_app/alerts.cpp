/*
 * Sends monitor alerts to paired phones and serves the routes by which a phone registers for them
 * and tries them out. NotifyPhones filters an event on the caller's thread, then hands it to a
 * delivery thread that builds one message per eligible device, sends the batch and records the
 * outcome. The push route stores a phone's token and switch, while the test route sends a single
 * message within the request. Both paths take a snapshot of the current sender and make the device
 * store forget tokens reported as unregistered. Stop ends the delivery threads and must finish
 * before the Phones object goes away.
 */
#include <atomic>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/reply.h"
#include "api/modules/settings/mobile_app/internal.h"
#include "audit/log.h"
#include "auth/role.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "cfgstore/store.h"
#include "metrics/metrics.h"
#include "monitor/checker.h"
#include "monitor/config.h"

namespace vl::modules::settings::mobile_app {
namespace {

using namespace std::chrono_literals;
using api::core::WriteJSON;
using api::core::WriteJSONError;

constexpr std::string_view kMetric = "vl_mobile_push_total";
// Covers the whole background run, account lookups included, and not just the send.
constexpr Duration kDeliveryDeadline = 45s;
constexpr Duration kTestDeadline = 30s;
constexpr Duration kTestThrottle = 15s;
constexpr size_t kPushLimit = 8192;
constexpr size_t kTitleLimit = 120;
constexpr size_t kBodyLimit = 240;

constexpr std::string_view kPushFromPhone = "push alerts are set from the mobile app";
constexpr std::string_view kTestFromPhone = "a test notification is sent from the mobile app";
constexpr std::string_view kNoSender = "this panel is not set up to send push alerts";
constexpr std::string_view kExpired =
    "this phone's notification registration has expired; turn Alerts off and on again";
constexpr std::string_view kThrottled = "a test was just sent; wait a few seconds";
// Ends in a colon and a space because the reason is appended to it.
constexpr std::string_view kNotAccepted = "the notification service did not accept it: ";
constexpr std::string_view kNoResult = "no result came back for this phone";

struct PushBody {
  std::string Token;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &PushBody::Token),
                           json::Field("enabled", &PushBody::Enabled));
  }
};

// AlertMessage treats whatever is not one of the first three types as "unreachable", so
// NotifyPhones relies on this check to keep other events out.
bool alertType(std::string_view t) {
  return t == "down" || t == "recovery" || t == "reachable" || t == "unreachable";
}

// A send error as the phone or the log shows it.
std::string pushErrorText(const Error& e) {
  // Matches on the wording of the error, so changing that wording at its source would let the raw
  // message through.
  if (Contains(e.message(), "relay unreachable")) {
    return "the push relay could not be reached from this panel";
  }
  return e.message();
}

}  // namespace

// One delivery thread; `done` tells NotifyPhones it may be joined at once.
struct Phones::Run {
  std::atomic<bool> done{false};
  // Declared after done so that it is destroyed, and therefore joined, first: the thread writes to
  // done through a raw pointer.
  std::jthread thread;
};

Phones::Phones(api::core::SecurityView security, const Clock& clock)
    : security_(std::move(security)), clock_(clock) {}

Phones::~Phones() { Stop(); }

// The list is swapped out under the lock and joined outside it, so a slow delivery does not hold
// up NotifyPhones on runs_mu_. A second call finds an empty list and does nothing, which lets the
// destructor call it again.
void Phones::Stop() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(runs_mu_);
    // Set under the same lock that NotifyPhones holds when it tests it, so no run can be added
    // after the swap.
    stopped_ = true;
    runs.swap(runs_);
  }
  // All runs are told to stop before the first join, so they wind down side by side and not one
  // after another.
  for (auto& run : runs) run->thread.request_stop();
  runs.clear();  // joins
}

// Returns a copy, whose shared pointer keeps the sender alive through a send even if SetPushSender
// replaces it meanwhile.
Phones::Slot Phones::sender() const {
  std::shared_lock lock(slot_mu_);
  return slot_;
}

void SetPushSender(Phones& phones, std::shared_ptr<push::Sender> sender, bool generic) {
  metrics::Describe(kMetric, "counter",
                    "Push notifications to paired phones, by event and result.");
  // Sender and generic flag change together under the lock, so a reader cannot pair a new sender
  // with the old flag.
  std::unique_lock lock(phones.slot_mu_);
  phones.slot_ = {std::move(sender), generic};
}

// Rounds down at each step: 59 s gives "59s", 3599 s gives "59 min", 7500 s gives "2h 5m", and 71
// hours gives "2 days". Hours run up to 47 before days take over.
std::string IncidentDuration(Duration d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return Sprintf("%ds", secs);
  if (secs < 3600) return Sprintf("%d min", secs / 60);
  const int64_t hours = secs / 3600;
  if (hours < 48) return Sprintf("%dh %dm", hours, (secs % 3600) / 60);
  return Sprintf("%d days", hours / 24);
}

push::Message AlertMessage(const monitor::Event& e, const std::string& panel_title, bool generic,
                           const std::string& device_id, const std::string& token, Time now) {
  const std::string& name = e.Target.Name;
  std::string base = panel_title;
  if (!generic && !e.Target.Env.empty()) base += " · " + e.Target.Env;
  std::string title, body = base;
  if (e.Type == "down") {
    title = name + " is down";
  } else if (e.Type == "recovery") {
    title = name + " recovered";
    if (!IsZero(e.Incident.Start)) {
      // An incident without an end time is measured up to now.
      Time end = IsZero(e.Incident.End) ? now : e.Incident.End;
      body += " · down for " + IncidentDuration(end - e.Incident.Start);
    }
  } else if (e.Type == "reachable") {
    title = name + " can be checked again";
  } else {
    title = name + " can't be checked";
    body += " · the panel can't reach it to check";
  }
  push::Message m;
  m.Token = token;
  m.Data = {{"kind", "monitor"}, {"event", e.Type}, {"device", device_id}};
  // Generic mode replaces the title and body built above, so the target's name, environment and
  // downtime stay out of the text, and the name is left out of the data too.
  if (generic) {
    static const std::map<std::string, std::string, std::less<>> kGeneric = {
        {"down", "A check is down"},
        {"recovery", "A check recovered"},
        {"reachable", "A check can be checked again"},
        {"unreachable", "A check can't be checked"}};
    auto it = kGeneric.find(e.Type);
    title = it == kGeneric.end() ? "" : it->second;
    body = panel_title;
  } else {
    m.Data["target"] = name;
  }
  m.Title = Clip(title, kTitleLimit);
  m.Body = Clip(body, kBodyLimit);
  // Derived from the name alone, so "down" and "recovery" for one target carry the same key: "m-"
  // plus 8 hash bytes as 16 hex digits.
  m.Collapse = "m-" + HexEncode(Sha256(name).substr(0, 8));
  return m;
}

void NotifyPhones(Phones& phones, const std::string& workspace_id,
                  std::shared_ptr<cfgstore::Store> store, const monitor::Event& event,
                  const monitor::AlertConfig& alerts) {
  if (!alertType(event.Type)) return;
  Phones::Slot slot = phones.sender();
  auto sec = phones.security_();
  if (!slot.sender || !sec || !sec->Devices) return;
  // Applies to each alert type, so switching off downtime alerts silences recoveries as well.
  if (alerts.Muted || !alerts.Triggers.NotifyOnDowntime()) return;
  auto targets = sec->Devices->PushTargets(workspace_id);
  if (targets.empty()) return;

  auto run = std::make_shared<Phones::Run>();
  // The event, store and targets are captured by value because the thread outlives this call.
  // phones and done are borrowed: Stop joins the thread before Phones is destroyed, and the Run
  // that holds done joins it in its own destructor.
  auto deliver = [&phones, slot, workspace_id, store, event, targets = std::move(targets),
                  devices = sec->Devices, done = &run->done](std::stop_token stop) {
    // The panel's own alert to its own relay or FCM: no caller stands behind it.
    auto [ctx, cancel] = Context::WithTimeout(Context::SystemReach(), kDeliveryDeadline);
    // Turns a stop request into a cancelled context, so Stop need not wait out the deadline. If
    // the stop came earlier, the callback runs at once.
    std::stop_callback on_stop(stop, [c = cancel] { c(); });
    const std::string title = store ? PanelTitleOf(*store) : "Velmora";
    std::vector<push::Message> messages;
    for (const auto& d : targets) {
      auto account = api::core::ResolveDeviceAccount(ctx, d);
      if (!account) continue;
      const auth::Session& owner = account->session;
      // Admins and owners with an empty persona get the alert; others need "monitor" or "status"
      // among what their persona allows.
      if (owner.Role != auth::Role::kAdmin && !owner.Persona.empty() &&
          !owner.Persona.Allows("monitor") && !owner.Persona.Allows("status")) {
        continue;
      }
      messages.push_back(AlertMessage(event, title, slot.generic, d.ID, d.Push ? d.Push->Token : "",
                                      phones.clock_.Now()));
    }
    if (!messages.empty()) {
      push::Outcome out = slot.sender->Send(ctx, messages);
      int64_t sent = 0, failed = 0;
      for (const auto& r : out.results) {
        if (r.OK) {
          ++sent;
          continue;
        }
        ++failed;
        if (r.Unregistered) devices->ForgetPushToken(r.Token);
      }
      // When the send as a whole fails, each message not confirmed counts as failed, even without
      // a result of its own: 5 messages with 2 confirmed give 3 failed.
      if (out.error) failed = static_cast<int64_t>(messages.size()) - sent;
      std::string summary = Sprintf("%s: %d phone(s)", event.Type, sent);
      if (failed > 0) summary += Sprintf(", %d failed", failed);
      if (out.error) summary += ": " + pushErrorText(*out.error);
      metrics::Add(kMetric, {{"event", event.Type}, {"result", "sent"}}, static_cast<double>(sent));
      if (failed > 0) {
        metrics::Add(kMetric, {{"event", event.Type}, {"result", "error"}},
                     static_cast<double>(failed));
      }
      // Workspace alerts go to the process log; those without a workspace go to the audit log.
      if (!workspace_id.empty()) {
        log::Printf("monitor[%s]: push %s %s", workspace_id, event.Target.Name, summary);
      } else {
        audit::Entry e;
        e.User = "system";
        e.Action = "mobile.push";
        e.Target = event.Target.Name;
        e.Detail = summary;
        // Partial delivery counts as "ok": 1 sent and 2 failed is "ok", with the failures named in
        // the detail.
        e.Result = failed > 0 && sent == 0 ? "error" : "ok";
        audit::Log(std::move(e));
      }
    }
    // Comes last, so a join after seeing it true waits for little more than the thread's cleanup.
    done->store(true);
  };

  std::lock_guard lock(phones.runs_mu_);
  if (phones.stopped_) return;
  // Erasing a finished run joins its thread under the lock, which is short because done is already
  // set. Without this the list would grow with each alert.
  std::erase_if(phones.runs_, [](const auto& r) { return r->done.load(); });
  // Started under the lock and after the stopped_ test, so Stop sees each thread that was started.
  run->thread = std::jthread(std::move(deliver));
  phones.runs_.push_back(std::move(run));
}

json::Value Routes::pushJSON(const api::core::Security* sec, const auth::Device& d) const {
  Phones::Slot slot = deps.phones->sender();
  const bool store = sec && sec->Devices;
  json::Object out{{"available", slot.sender != nullptr && store}};
  if (slot.sender) out["sender"] = slot.sender->Name();
  std::optional<auth::Device> target;
  // Looked up afresh instead of trusting d, so the answer to a POST shows what was just stored.
  if (store) target = sec->Devices->PushTarget(d.ID, d.TenantID);
  out["registered"] = target.has_value();
  out["enabled"] = target && target->Push && target->Push->Enabled;
  if (slot.generic) out["generic"] = true;
  return out;
}

void Routes::pushRoute(http::ResponseWriter& w, http::Request& r) const {
  const auth::Device* d = api::core::DeviceFrom(r);
  const auth::Session* s = api::core::SessionFrom(r);
  if (!d || !s) return WriteJSONError(w, 400, kPushFromPhone);
  auto held = deps.security();
  if (r.method == "GET") return WriteJSON(w, 200, pushJSON(held.get(), *d));
  if (r.method != "POST") {
    w.Header().Set("Allow", "GET, POST");
    return WriteJSONError(w, 405, "method not allowed");
  }
  PushBody body;
  if (!readBody(w, r, body, kPushLimit)) return;
  const bool store = held && held->Devices;
  // Just switching on needs a sender; a phone can still switch alerts off on a panel that has
  // none.
  if (body.Enabled && (!deps.phones->sender().sender || !store)) {
    return WriteJSONError(w, 409, kNoSender);
  }
  if (!store) return WriteJSONError(w, 404, auth::ErrDeviceNotFound().message());
  auto set = held->Devices->SetPush(d->ID, d->TenantID, body.Token, body.Enabled);
  if (!set) {
    int status = set.error().Is(auth::ErrPushNotRegistered()) ? 400
                 : set.error().Is(auth::ErrDeviceNotFound())  ? 404
                                                              : 500;
    return WriteJSONError(w, status, set.error().message());
  }
  // Reached after SetPush has succeeded, so refused changes leave no entry here.
  audit::Entry e;
  e.User = s->Username;
  e.Role = auth::String(s->Role);
  e.Action = body.Enabled ? "mobile.push.on" : "mobile.push.off";
  e.Target = d->ID;
  e.Detail = d->Info.Name + " (" + d->Info.Platform + ")";
  e.Result = "ok";
  api::core::AuditLog(r, std::move(e));
  WriteJSON(w, 200, pushJSON(held.get(), *d));
}

void Routes::pushTest(http::ResponseWriter& w, http::Request& r) const {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  const auth::Device* d = api::core::DeviceFrom(r);
  if (!d || !api::core::SessionFrom(r)) return WriteJSONError(w, 400, kTestFromPhone);
  auto held = deps.security();
  Phones::Slot slot = deps.phones->sender();
  if (!slot.sender || !held || !held->Devices) return WriteJSONError(w, 409, kNoSender);
  // Checked before the throttle, so a phone without a registration does not use up its turn.
  auto target = held->Devices->PushTarget(d->ID, d->TenantID);
  if (!target || !target->Push) {
    return WriteJSONError(w, 400, auth::ErrPushNotRegistered().message());
  }
  {
    Phones& p = *deps.phones;
    // Test and update happen under one lock, so two simultaneous requests from a phone cannot both
    // pass. The lock is released before the send. After a test at 0 s, a request at 14 s gets 429
    // and one at 15 s passes; a refused request does not restart the wait.
    std::lock_guard lock(p.throttle_mu_);
    const Time now = p.clock_.Now();
    if (auto it = p.last_test_.find(d->ID);
        it != p.last_test_.end() && now - it->second < kTestThrottle) {
      return WriteJSONError(w, 429, kThrottled);
    }
    // Recorded before sending, so that a failed send counts too.
    p.last_test_[d->ID] = now;
  }
  const std::string token = target->Push->Token;
  push::Message m;
  m.Token = token;
  m.Title = "Notifications work";
  m.Body = "Alerts from " + PanelTitle(r) + " will arrive like this.";
  m.Data = {{"kind", "test"}, {"device", d->ID}};
  // Built on the request's context, so the send ends with the request or after the deadline,
  // whichever comes first.
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, kTestDeadline);
  push::Outcome out = slot.sender->Send(ctx, {m});
  if (out.error) return WriteJSONError(w, 502, pushErrorText(*out.error));
  // The phone's own result decides; a sender that gave none for it has not sent anything.
  const push::Result* mine = nullptr;
  for (const auto& res : out.results) {
    if (res.Token == token) {
      mine = &res;
      break;
    }
  }
  // One message went out, so a lone result must be about it even if its token does not match.
  if (!mine && out.results.size() == 1) mine = &out.results[0];
  if (!mine) return WriteJSONError(w, 502, std::string(kNotAccepted) + std::string(kNoResult));
  if (!mine->OK) {
    if (mine->Unregistered) {
      // Drops the dead token so that later alerts do not keep trying it; the 410 tells the phone
      // to register again.
      held->Devices->ForgetPushToken(token);
      return WriteJSONError(w, 410, kExpired);
    }
    return WriteJSONError(w, 502, std::string(kNotAccepted) + mine->Error);
  }
  WriteJSON(w, 200, json::Value(json::Object{{"sent", true}}));
}

}  // namespace vl::modules::settings::mobile_app
