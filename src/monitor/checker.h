// The checker of one monitor: every interval it reads the settings, checks all targets at once
// (HTTP, TCP, database and in-environment checks), classifies failures, lets the reachability
// assessment mark unmeasurable ones, records the results and raises the events of incidents
// that open and close, and of targets that stay unmeasurable.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "monitor/config.h"
#include "monitor/store.h"

namespace vl::monitor {

// An alert event: "down", "recovery", "unreachable", "reachable" (the downtime types), "test",
// "metric_alert", "action_failure", "action_audit" or "loadtest".
struct Event {
  std::string Type;
  monitor::Target Target;      // or a record with only a name
  monitor::Incident Incident;  // all zero when none
  std::string Message;
  std::map<std::string, std::string> Details;
};
json::Value JsonEncode(const Event& e);

bool IsDowntimeEvent(std::string_view type);

inline constexpr const char* kUserAgent = "velmora-monitor/1.0";

class Checker {
 public:
  using ConfigReader = std::function<Config()>;
  using EventCallback = std::function<void(const Event&)>;
  // Waits for `period` or until `stop` is requested; true when stopped.
  using Sleeper = std::function<bool(Duration period, std::stop_token stop)>;

  struct DBProbe {
    std::string engine;
    std::optional<Error> error;
  };
  struct EnvProbe {
    int status = 0;
    std::optional<Error> error;
  };

  // `events` may be empty. The clock stamps results and times compactions; the sleeper
  // defaults to a wait on the stop token.
  Checker(std::shared_ptr<Store> store, ConfigReader config, EventCallback events,
          const Clock* clock = &SystemClock(), Sleeper sleeper = nullptr);
  // Stops the loop and waits for it.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Hooks the owner sets before Start (or before the first RunOnce).
  std::function<void(const Result&)> OnResult;
  std::function<DBProbe(const Context& ctx, const std::string& connection)> DBProber;
  std::function<EnvProbe(const Context& ctx, const std::string& env_id, const std::string& url)>
      EnvProber;
  // Given "ip:port" of every connection the HTTP and TCP checks are about to open.
  std::function<vl::Result<void>(const std::string& address)> AddressRule;
  // What the checks may reach of this machine (vl::CheckDialReach): none unless the owner says
  // so, as the panel's own monitor of its config.json targets does with Context::SystemReach().
  Context Reach = Context::Background();

  // Starts the loop on a thread of its own: a cycle at once, then one every interval; the
  // history is compacted once a day. Called once.
  void Start();
  // Ends the loop at its next wait; a running cycle completes. Later calls do nothing.
  void Stop();
  // One cycle with these settings; results in the order of the targets. Safe to call while
  // the loop runs.
  std::vector<Result> RunOnce(const Config& cfg);

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  Result checkOne(const Target& t) const;
  Result checkHTTP(const Target& t, Result r, Duration limit) const;
  Result checkTCP(const std::string& address, Result r, Duration limit) const;
  void raise(const Target& t, const Result& r, const Store::Change& change);
  void trackUnmeasurable(const Config& cfg, const std::map<std::string, std::string>& reasons,
                         const std::vector<std::string>& routes);
  void loop(std::stop_token stop);

  std::shared_ptr<Store> store_;
  ConfigReader config_;
  EventCallback events_;
  const Clock* clock_;
  Sleeper sleeper_;

  std::mutex mu_;  // the unmeasurable counts and the alerted flag
  std::map<std::string, int> unmeasurable_;
  bool alerted_ = false;

  std::jthread loop_;
};

// "1h2m3s", "4m0s", "45s": whole seconds with unit letters.
std::string formatDownFor(Duration d);

}  // namespace vl::monitor
