// Forwarding of audit records to a security-event collector: a generic webhook, a Splunk HTTP
// Event Collector or a syslog receiver (RFC 5424).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audit/entry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::audit {

// The "auditForward" object of config.json.
struct ForwardConfig {
  bool Enabled = false;
  std::string Type;  // "webhook"; "splunk", "splunkhec" or "splunk_hec"; "syslog" (any case)
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Address;   // syslog host:port
  std::string Network;   // "udp" (default) or "tcp"
  std::string Facility;  // default "local0"
  std::string AppName;   // default "velmora"
  std::string HECURL;
  std::string HECToken;
  std::string Index;
  std::string Sourcetype;  // default "_json"
  bool InsecureSkipVerify = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("enabled", &ForwardConfig::Enabled), Field("type", &ForwardConfig::Type),
        Field("url", &ForwardConfig::URL, kOmitEmpty),
        Field("headers", &ForwardConfig::Headers, kOmitEmpty),
        Field("address", &ForwardConfig::Address, kOmitEmpty),
        Field("network", &ForwardConfig::Network, kOmitEmpty),
        Field("facility", &ForwardConfig::Facility, kOmitEmpty),
        Field("appName", &ForwardConfig::AppName, kOmitEmpty),
        Field("hecUrl", &ForwardConfig::HECURL, kOmitEmpty),
        Field("hecToken", &ForwardConfig::HECToken, kOmitEmpty),
        Field("index", &ForwardConfig::Index, kOmitEmpty),
        Field("sourcetype", &ForwardConfig::Sourcetype, kOmitEmpty),
        Field("insecureSkipVerify", &ForwardConfig::InsecureSkipVerify, kOmitEmpty));
  }
};

inline constexpr size_t kForwardQueueSize = 256;

// Sends records one at a time from its own thread, never blocking the caller of Enqueue. The
// settings are read afresh for every record.
class Forwarder {
 public:
  using ConfigFn = std::function<ForwardConfig()>;
  // (destination type in lower case, the send's error or none), after every attempt.
  using ResultFn = std::function<void(const std::string& type, const std::optional<Error>& err)>;

  // Starts the sending thread.
  Forwarder(ConfigFn load_cfg, ResultFn on_result);
  // Stops the thread after the send in progress; queued records are dropped.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Offers a copy of the entry without waiting; a full queue drops it (and says so in the
  // process log).
  void Enqueue(const Entry& e);

  // One send with the given settings, whatever their Enabled says, connecting with `ctx`'s reach
  // of this machine (CheckDialReach).
  static Result<void> Send(const Context& ctx, const ForwardConfig& cfg, const Entry& e);

 private:
  void Run(std::stop_token stop);

  ConfigFn load_cfg_;
  ResultFn on_result_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> queue_;
  std::jthread thread_;
};

std::shared_ptr<Forwarder> NewForwarder(Forwarder::ConfigFn load_cfg,
                                        Forwarder::ResultFn on_result);

// Sends one test record now with the given settings, for a caller whose reach `ctx` carries, and
// returns the outcome.
Result<void> TestForward(const Context& ctx, const ForwardConfig& cfg);

// The syslog severity of a record: 3 for results beginning "error", 4 for "denied", else 6.
int syslogSeverity(const Entry& e);
// The syslog facility number of a name (any case); unknown names give local0 (16).
int syslogFacility(std::string_view name);
// The RFC 5424 line of a record, line feed included.
std::string syslogLine(const ForwardConfig& cfg, const Entry& e, std::string_view host, int pid);

}  // namespace vl::audit
