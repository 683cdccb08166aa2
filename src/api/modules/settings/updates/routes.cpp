/*
 * Serves the panel's update status and the three administrator actions on it: check, install and
 * change preferences. The handlers fetch one process-wide checker through a mutex-guarded pointer
 * that InitUpdates sets, and answer with the checker's status as JSON. The desktop gate acts in
 * two places: in the guards that RegisterUpdateRoutes puts around the POST handlers, and in the
 * status itself, where a refusal is shown rather than enforced. Installations and saved preference
 * changes leave audit entries. Without a checker the status route still answers 200, while check
 * gives 503, install 409 and settings 500.
 */
#include <mutex>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/settings/updates/routes_internal.h"
#include "api/modules/settings/updates/updates.h"
#include "auth/role.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::settings::updates {

// The second string is the subject of the switched-off message, and the third is the whole refusal
// a caller from the network reads. The routes' tests compare both texts literally.
const api::core::DesktopGate updatesGate{
    "VL_UPDATES", "updating the panel",
    "this panel is served over the network, so it updates with the deployment that runs it "
    "rather than from a browser session"};

namespace {

// 64 << 10 is 65536 bytes, so a settings body of 70000 characters is refused with 400.
constexpr int64_t kPrefsLimit = 64 << 10;
constexpr std::string_view kNoServer = "this build has no update server configured";

std::mutex checkerMu;
std::shared_ptr<::vl::updates::Checker> installed;

// Returns a copy of the pointer, so a handler keeps its checker alive even if InitUpdates replaces
// it meanwhile, and the lock is not held during a check or an install.
std::shared_ptr<::vl::updates::Checker> checker() {
  std::lock_guard lock(checkerMu);
  return installed;
}

// The status as JSON with `allowed` after its keys.
json::Value withView(::vl::updates::Status s, const std::string& reason) {
  // The gate's reason replaces whatever the checker gave, such as a missing signing key. `s` is a
  // copy, so the checker's own status stays as it is.
  if (!reason.empty()) {
    s.canInstall = false;
    s.installWhy = reason;
  }
  json::Value v = json::ToValue(s);
  v.as_object()["allowed"] = reason.empty();
  return v;
}

json::Value statusFor(const http::Request& r) { return currentUpdateStatus(r); }

// An installation the gate refuses is audited against the version it would have installed.
void auditInstallRefused(const http::Request& r, const std::string& reason) {
  // Without a checker there is no known version, and the entry's target is empty.
  auto c = checker();
  api::core::AuditRequest(r, "update.install", c ? c->Status().latest : std::string(), reason,
                          "denied");
}

}  // namespace

void InitUpdates(std::shared_ptr<::vl::updates::Checker> c) {
  std::lock_guard lock(checkerMu);
  installed = std::move(c);
}

json::Value currentUpdateStatus(const http::Request& r) {
  auto c = checker();
  return withView(c ? c->Status() : ::vl::updates::AbsentStatus(), updatesGate.Unavailable(r));
}

// An unset optional means the field was not sent and adds nothing, while an empty string is a
// change of its own: back to the default channel, or no version skipped. For example, autoCheck
// false with skipVersion "2.0.0" gives "automatic checking off, skipping 2.0.0".
std::string describePrefs(const ::vl::updates::Preferences& p) {
  std::vector<std::string> parts;
  if (p.autoCheck)
    parts.push_back(*p.autoCheck ? "automatic checking on" : "automatic checking off");
  if (p.channel)
    parts.push_back("channel " + (p.channel->empty() ? std::string("default") : *p.channel));
  if (p.skipVersion)
    parts.push_back(p.skipVersion->empty() ? std::string("skip cleared")
                                           : "skipping " + *p.skipVersion);
  if (parts.empty()) return "no change";
  return Join(parts, ", ");
}

void handleUpdateStatus(http::ResponseWriter& w, http::Request& r) {
  // This route has no MachineRule to list its methods, so the handler checks the method itself.
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  api::core::WriteJSON(w, 200, statusFor(r));
}

void handleUpdateCheck(http::ResponseWriter& w, http::Request& r) {
  auto c = checker();
  if (!c || !c->Enabled()) return api::core::WriteJSONError(w, 503, kNoServer);
  // A failed check is still answered with 200: its message goes into the reply's `error`, and only
  // when the status has none.
  auto checked = c->Check(r.ctx);
  ::vl::updates::Status st = c->Status();
  // An explicit check says what the plain status leaves out ("no release published ...").
  if (!checked && st.error.empty()) st.error = checked.error().message();
  api::core::WriteJSON(w, 200, withView(std::move(st), updatesGate.Unavailable(r)));
}

void handleUpdateInstall(http::ResponseWriter& w, http::Request& r) {
  auto entry = [&](std::string target, std::string detail, std::string result) {
    api::core::AuditRequest(r, "update.install", std::move(target), std::move(detail),
                            std::move(result));
  };
  auto c = checker();
  // Read before Install is called, so the success and failure entries both name the release known
  // at that moment.
  std::string latest = c ? c->Status().latest : std::string();
  auto started = c ? c->Install(r.ctx) : Result<void>(Fail(std::string(::vl::updates::kNoInstall)));
  if (!started) {
    entry(latest, started.error().message(), "failed");
    return api::core::WriteJSONError(w, 409, started.error().message());
  }
  entry(latest, "downloading " + latest + " and restarting to install it", "ok");
  // 202, because the installation has only started; the status in the reply carries its progress.
  api::core::WriteJSON(w, 202, statusFor(r));
}

void handleUpdateSettings(http::ResponseWriter& w, http::Request& r) {
  ::vl::updates::Preferences p;
  // On failure DecodeBody has already written the 400 reply, so there is nothing left to send.
  if (!httpx::DecodeBody(w, r, p, kPrefsLimit, httpx::kInvalidJSONBody)) return;
  auto c = checker();
  auto saved = c ? c->SetPreferences(p.autoCheck, p.channel, p.skipVersion)
                 : Result<void>(Fail(std::string(::vl::updates::kNotConfigured)));
  if (!saved) return api::core::WriteJSONError(w, 500, saved.error().message());
  // Reached only once the preferences are saved; a failed save returns above without an entry.
  api::core::AuditRequest(r, "update.settings", "", describePrefs(p), "ok");
  api::core::WriteJSON(w, 200, statusFor(r));
}

void RegisterUpdateRoutes(http::ServeMux& mux) {
  using auth::Role;
  mux.Handle("/api/updates", api::core::RequireRole(Role::kViewer, handleUpdateStatus));
  // Updating acts on the panel's own machine: the three administrator routes pass its rule.
  using api::core::MachineRule;
  auto admin = [](MachineRule rule, http::Handler h) {
    // The role guard is the outer one, so a caller's role is checked before the machine rule.
    return api::core::RequireRole(Role::kAdmin,
                                  api::core::OnThisMachine(std::move(rule), std::move(h)));
  };
  const MachineRule rule{.Methods = {"POST"}, .Gate = &updatesGate};
  // A copy, so that the refusal hook applies to the install route alone; refused checks and
  // settings changes are not audited.
  MachineRule install = rule;
  install.Refused = auditInstallRefused;
  mux.Handle("/api/updates/check", admin(rule, handleUpdateCheck));
  mux.Handle("/api/updates/install", admin(install, handleUpdateInstall));
  mux.Handle("/api/updates/settings", admin(rule, handleUpdateSettings));
}

}  // namespace vl::modules::settings::updates
