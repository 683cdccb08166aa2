// POST /api/snapshot: a screenshot of a page of the health-check list, and the reading of the
// snapshot and health-check settings that the scheduled checks share.
#include "api/modules/services/snapshots/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/snapshots/schedules.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/fileserver.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::services {
namespace {

constexpr size_t kSnapshotBodyLimit = 1 << 20;
constexpr std::string_view kScriptRel = "scripts/capture_screenshots.js";

constexpr std::string_view kInvalidRequest = "Invalid request";
constexpr httpx::BodyError kInvalidSnapshotBody = httpx::BodyError(kInvalidRequest).AsText();
constexpr std::string_view kNotListed = "URL is not in the configured health-check list";
constexpr std::string_view kNotListedDetail = "URL not in configured health-check list";
constexpr std::string_view kNoNode =
    "Snapshot capture requires Node.js on the server's PATH (it drives the headless-browser "
    "screenshot script)";
constexpr std::string_view kNoScript =
    "Snapshot capture script is missing from %s (it is extracted at startup; check the panel's "
    "working directory is writable)";
constexpr std::string_view kNoBrowser =
    "Snapshot capture needs a Chromium browser: install chromium or set VL_SNAPSHOT_BROWSER";
constexpr std::string_view kCaptureFailed = "Failed to capture snapshot";
// How much of the script's error output goes into the error of a failed capture.
constexpr size_t kErrorOutputLimit = 400;

bool boolMember(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = json::detail::FindMember(o, key);
  if (v == nullptr || !v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

std::string browserSetting() {
  const char* v = std::getenv("VL_SNAPSHOT_BROWSER");
  return v == nullptr ? "" : std::string(TrimSpace(v));
}

std::string cwdPath(std::string_view rel) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(rel);
  return JoinPath(buf, rel);
}

// The text answers of this route: the message and a line break, as plain text.
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  http::PlainError(w, text, status);
}

void HandleSnapshot(const SnapshotDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  struct SnapshotRequest {
    std::string URL;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("url", &SnapshotRequest::URL));
    }
  } req;
  if (!httpx::DecodeBody(w, r, req, kSnapshotBodyLimit, kInvalidSnapshotBody)) return;

  auto [user, role] = api::core::RequestUser(r);
  audit::Entry entry;
  entry.User = user;
  entry.Role = role;
  entry.Action = "snapshot.capture";
  entry.Target = req.URL;
  if (!snapshotURLAllowed(req.URL, loadSnapshotConfig())) {
    entry.Detail = std::string(kNotListedDetail);
    entry.Result = "denied";
    api::core::AuditLog(r, std::move(entry));
    return plain(w, 400, kNotListed);
  }
  auto tools = findCaptureTools();
  if (!tools) return plain(w, 501, tools.error().message());

  std::string name = Sprintf("snapshot_%d.png", static_cast<int64_t>(std::time(nullptr)));
  auto captured =
      CaptureSnapshot(*tools, req.URL, JoinPath(kSnapshotDir, name), deps.capture_limit);
  entry.Result = captured ? "ok" : "error: " + captured.error().message();
  api::core::AuditLog(r, std::move(entry));
  if (!captured) {
    log::Printf("Snapshot failed: %v", captured.error());
    return plain(w, 500, kCaptureFailed);
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("/static/snapshots/" + name);
}

}  // namespace

ConfigFile loadSnapshotConfig() {
  ConfigFile cfg;
  auto text = api::core::ReadConfigFile("config.json");
  if (!text) return cfg;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return cfg;
  const auto& o = doc->as_object();
  boolMember(o, "snapshotsEnabled", cfg.SnapshotsEnabled);
  boolMember(o, "healthCheckEnabled", cfg.HealthCheckEnabled);
  boolMember(o, "singleSession", cfg.SingleSession);
  if (const json::Value* v = json::detail::FindMember(o, "healthCheckCron"); v && v->is_string()) {
    cfg.HealthCheckCron = std::string(v->as_string());
  }
  if (const json::Value* v = json::detail::FindMember(o, "healthCheckUrls"); v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      cfg.HealthCheckUrls.push_back(e.is_string() ? std::string(e.as_string()) : std::string());
    }
  }
  return cfg;
}

bool snapshotURLAllowed(std::string_view url, const ConfigFile& cfg) {
  std::string_view want = TrimSpace(url);
  if (want.empty()) return false;
  for (const auto& listed : cfg.HealthCheckUrls) {
    if (TrimSpace(listed) == want) return true;
  }
  return false;
}

Result<CaptureTools> findCaptureTools() {
  CaptureTools t;
  t.node = LookPath("node");
  if (t.node.empty()) return Fail(std::string(kNoNode));
  t.script = cwdPath(kScriptRel);
  if (!FileExists(t.script)) return Fail(Sprintf(kNoScript, t.script));
  t.browser = browserSetting();
  if (t.browser.empty()) t.browser = LookPath("chromium");
  if (t.browser.empty()) t.browser = LookPath("chromium-browser");
  if (t.browser.empty()) return Fail(std::string(kNoBrowser));
  return t;
}

Result<void> CaptureSnapshot(const CaptureTools& tools, std::string_view url,
                             const std::string& output, Duration limit) {
  (void)MkdirAll(DirName(output));
  // A name the file server would never be asked for, in the same folder so the rename is atomic.
  std::string tmp = output + ".tmp-" + RandomHex(6);
  ProcessSpec spec;
  spec.argv = {tools.node, tools.script, std::string(url), tmp};
  spec.env_set = {"VL_SNAPSHOT_BROWSER=" + tools.browser};
  spec.timeout = limit;
  spec.stdout_limit = 64 << 10;
  spec.stderr_limit = 64 << 10;
  auto run = RunProcess(spec);
  auto cleanup = [&] { (void)RemoveFile(tmp); };
  if (!run) {
    cleanup();
    return Fail(run.error());
  }
  if (run->timed_out) {
    cleanup();
    return Fail("timed out after " + FormatDuration(limit));
  }
  if (!run->Success()) {
    cleanup();
    std::string why = run->StatusText();
    std::string_view err = TrimSpace(run->err);
    if (err.size() > kErrorOutputLimit) err = err.substr(err.size() - kErrorOutputLimit);
    if (!err.empty()) why += ": " + std::string(err);
    return Fail(why);
  }
  if (!FileExists(tmp)) return Fail("the capture script wrote no image");
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    Error err = Error::FromErrno("rename " + tmp, errno);
    cleanup();
    return Fail(err);
  }
  return Ok();
}

void RegisterSnapshotRoutes(http::ServeMux& mux, SnapshotDeps deps) {
  if (api::core::SaaSMode()) return;
  // The capture program and the capture schedules run on this machine.
  mux.Handle("/api/snapshot",
             api::core::RequireRole(
                 auth::Role::kOperator,
                 api::core::OnThisMachine(api::core::kPanelHostOnly, [deps](auto& w, auto& r) {
                   HandleSnapshot(deps, w, r);
                 })));
  mux.Handle(
      "/api/snapshot/reload",
      api::core::RequireRole(auth::Role::kAdmin, api::core::OnThisMachine(api::core::kPanelHostOnly,
                                                                          HandleReloadCron)));
}

void RegisterSnapshotFileRoutes(http::ServeMux& mux) {
  auto files = http::StripPrefix("/static/snapshots/",
                                 http::FileServer(http::DirFS(std::string(kSnapshotDir))));
  // The gate lets everyone through only where authentication is off (the local admin).
  mux.Handle("/static/snapshots/", api::core::RequireRole(auth::Role::kViewer, files));
}

}  // namespace vl::modules::services
