// Page snapshots: full-page screenshots taken on the panel's own machine by headless Chromium,
// driven by the helper script scripts/capture_screenshots.js under Node.js. Only the URLs of
// the health-check list (config.json "healthCheckUrls") can be captured, so nobody can make the
// panel's browser open an address of their choosing. The scheduled health checks read the same
// settings and run the same capture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"

namespace vl::modules::services {

// The snapshot and health-check keys of the panel's own config.json.
struct ConfigFile {
  bool SnapshotsEnabled = false;  // read by the web page only
  bool HealthCheckEnabled = false;
  std::string HealthCheckCron;
  // In file order; an element that is not a string stays in place as "".
  std::vector<std::string> HealthCheckUrls;
  bool SingleSession = false;
};

// Reads config/config.json of the panel's own store on every call; whatever cannot be read or
// decoded keeps its absent value. Never fails.
ConfigFile loadSnapshotConfig();

// True when `url`, trimmed, is not empty and equals one of the trimmed list entries exactly.
bool snapshotURLAllowed(std::string_view url, const ConfigFile& cfg);

// Where snapshot files live below the working directory, served at /static/snapshots/.
inline constexpr std::string_view kSnapshotDir = "web/static/snapshots";

// What a capture runs: `node`, the script and the Chromium the script is told to use.
struct CaptureTools {
  std::string node;
  std::string script;
  std::string browser;
};

// Finds the three; the error is the sentence to answer with 501 when one is missing.
Result<CaptureTools> findCaptureTools();

// Captures `url` (used exactly as given) into the PNG file `output`, whose folder is created.
// The image is written under a temporary name and renamed into place only when the capture
// succeeded, so `output` never holds a partial file. The browser process is ended after
// `limit` ("timed out after 1m30s"). Safe to call from several threads at once.
inline constexpr Duration kCaptureTimeLimit = std::chrono::seconds(90);
Result<void> CaptureSnapshot(const CaptureTools& tools, std::string_view url,
                             const std::string& output, Duration limit = kCaptureTimeLimit);

// What the snapshot route takes; tests shorten the capture limit.
struct SnapshotDeps {
  Duration capture_limit = kCaptureTimeLimit;
};

// /api/snapshot (operator), single-host mode only.
void RegisterSnapshotRoutes(http::ServeMux& mux, SnapshotDeps deps = {});
// /static/snapshots/: the snapshot files, for signed-in callers only when authentication is on
// (and always in workspace mode).
void RegisterSnapshotFileRoutes(http::ServeMux& mux);

}  // namespace vl::modules::services
