// The phone companion's routes under /api/mobile/: what the panel offers (info), pairing by
// code, password sign-in, the phone's identity, the list and removal of paired phones, the
// phone's own sign-out, and push registration with a test notification. NotifyPhones hands
// uptime alerts to the phones of a workspace through the installed push sender.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/core/gate/security.h"
#include "base/clock.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "push/push.h"

namespace vl::cfgstore {
class Store;
}  // namespace vl::cfgstore
namespace vl::monitor {
struct Event;
struct AlertConfig;
}  // namespace vl::monitor

namespace vl::modules::settings::mobile_app {

// The push side of the companion, one per process, owned by start-up: the sender slot with its
// generic flag, the test throttle and the delivery threads of NotifyPhones. Safe from any
// thread. Its destruction (or Stop) cancels and waits for the deliveries under way.
class Phones {
 public:
  explicit Phones(api::core::SecurityView security = api::core::CurrentSecurity,
                  const Clock& clock = SystemClock());
  ~Phones();
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;

  // Cancels the deliveries under way and waits for them; later events start none.
  void Stop();

  struct Slot {
    std::shared_ptr<push::Sender> sender;
    bool generic = false;
  };
  Slot sender() const;

 private:
  friend void SetPushSender(Phones&, std::shared_ptr<push::Sender>, bool);
  friend void NotifyPhones(Phones&, const std::string&, std::shared_ptr<cfgstore::Store>,
                           const monitor::Event&, const monitor::AlertConfig&);
  friend struct Routes;

  api::core::SecurityView security_;
  const Clock& clock_;
  mutable std::shared_mutex slot_mu_;
  Slot slot_;
  std::mutex throttle_mu_;
  std::map<std::string, Time, std::less<>> last_test_;
  std::mutex runs_mu_;
  bool stopped_ = false;
  struct Run;
  std::vector<std::shared_ptr<Run>> runs_;
};

// What the routes take: the gate's security view and the push side start-up owns.
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
  std::shared_ptr<Phones> phones;  // empty: one of the routes' own, with no sender
};

void RegisterMobileRoutes(http::ServeMux& mux, Deps deps = {});
// The handler of /api/mobile/info.
http::Handler HandleMobileInfo(Deps deps = {});

// Installs the push sender and the generic flag (alerts without names of checks) and declares
// vl_mobile_push_total. Start-up calls it once, when it made a sender.
void SetPushSender(Phones& phones, std::shared_ptr<push::Sender> sender, bool generic);

// Hands an alert event of a workspace ("" for the single-host panel) to its phones: returns at
// once; the delivery runs on a thread of `phones`. Types other than down, recovery, reachable
// and unreachable, muted alerts and onDowntime false send nothing.
void NotifyPhones(Phones& phones, const std::string& workspace_id,
                  std::shared_ptr<cfgstore::Store> store, const monitor::Event& event,
                  const monitor::AlertConfig& alerts);

// The server version the phone app is told; "dev" until set. Blank values are ignored.
void SetMobileServerVersion(std::string_view version);
std::string MobileServerVersion();

// The person a device stands for as the phone app sees it (`user`) and the panel's description
// (`server`), or nullopt when that person can no longer sign in. A workspace device puts its
// workspace on the request.
struct MobileIdentity {
  json::Value user;
  json::Value server;
};
std::optional<MobileIdentity> MobileIdentityFor(const api::core::Security* sec, http::Request& r,
                                                const auth::Device& d);
// The public form of a device record (no hash, no push token).
json::Value DeviceJSON(const auth::Device& d);

// The panel title of the request's workspace: config.json's appTitle trimmed, else "Velmora".
std::string PanelTitle(const http::Request& r);
// The same read from one configuration store.
std::string PanelTitleOf(cfgstore::Store& store);
// The text unchanged when it has at most n code points (n at least 1); otherwise its first
// n-1 code points and "…".
std::string Clip(std::string_view text, size_t n);

// ---- Parts of the routes, for tests and fuzzing -----------------------------------------------

// The pairing address from the given text, else Origin, else scheme and Host; nullopt when it
// is not an http(s) address with a host and no user information. Query and fragment dropped,
// trailing slashes removed.
std::optional<std::string> PairingServerURL(std::string_view given, std::string_view origin,
                                            bool tls, std::string_view host);
// Whether the address's host is localhost, *.localhost or a loopback IP address.
bool IsLoopbackServer(std::string_view server_url);
// "vlmobile://pair?code=...&server=..." (form-escaped values).
std::string PairingLink(std::string_view code, std::string_view server_url);

// The alert message of one phone for an event.
push::Message AlertMessage(const monitor::Event& e, const std::string& panel_title, bool generic,
                           const std::string& device_id, const std::string& token, Time now);
// 30s, 1 min, 3h 5m, 2 days.
std::string IncidentDuration(Duration d);

}  // namespace vl::modules::settings::mobile_app
