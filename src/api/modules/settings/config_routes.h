// The Settings dialog's routes: the main settings document (/api/config) with its secrets hidden
// on the way out and put back on the way in, the test of the audit forwarding settings before
// they are saved (/api/audit/test-forward), and the open-at-sign-in switch (/api/startup).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/gate/security.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::settings {

// The bound of a posted settings document and of a forward test body.
inline constexpr size_t kConfigBodyLimit = 4 << 20;

inline constexpr std::string_view kConfigTooLarge = "the settings document is larger than 4 MiB";
inline constexpr std::string_view kInvalidJSON = "Invalid JSON";
inline constexpr std::string_view kWriteFailed = "Failed to write file";

// What the open-at-sign-in switch runs; tests give their own.
struct StartupDeps {
  // The APPDATA folder of the user who runs the panel; empty when it is not set.
  std::function<std::string()> appdata;
  // Runs a PowerShell script and gives its standard output and error together; the error is
  // the run's failure (the output is filled either way).
  std::function<Result<void>(std::string_view script, std::string& output)> powershell;
  // The panel's own executable.
  std::function<Result<std::string>()> executable;
};

struct ConfigDeps {
  api::core::SecurityView security = api::core::CurrentSecurity;
  // The writer lock of config.json shared with every route that writes it; the If-Match check
  // and the write of a save run under it. A null one is made.
  std::shared_ptr<std::mutex> config_json_writer;
};

// /api/config (GET, POST; both modes).
void RegisterConfigRoutes(http::ServeMux& mux, ConfigDeps deps = {});
// /api/audit/test-forward; nothing in workspace mode.
void RegisterAuditRoutes(http::ServeMux& mux);
// /api/startup; the route table calls it only on a single-host panel.
void RegisterStartupRoutes(http::ServeMux& mux, StartupDeps deps = {});

// Why the caller may not write settings document `name` as `incoming` over `stored` (nullopt:
// not stored), by a save, an import, a reset or a clone: a change of config.json needs the reach
// of the panel's own machine (PanelSettingsOutOfReach; a document equal to the stored one as
// JSON changes nothing), and every environment the document newly names for work the panel
// does later (NewlyNamedEnvironments) must be within the caller's reach for that work
// (NamedEnvOutOfReach). Empty when it may. Documents that items refer to are read from `store`.
std::string SettingsWriteOutOfReach(http::Request& r, cfgstore::Store& store, std::string_view name,
                                    const std::optional<std::string>& stored,
                                    std::string_view incoming);

// ---- Parts of the routes, for tests ---------------------------------------------------------

// A copy of the value whose objects, at every depth, have their members in sorted order.
json::Value SortedMembers(const json::Value& v);
// The stored form of a settings document: two-space indentation, members sorted, no final
// line break.
std::string EncodeSettings(const json::Object& doc);

// APPDATA joined with the Startup folder and "Velmora (open at sign-in).lnk"; empty when
// APPDATA is empty.
std::string StartupShortcutPath(std::string_view appdata);
// A PowerShell single-quoted literal: every apostrophe-like character (U+0027, U+2018 to
// U+201B) doubled, the whole wrapped in apostrophes.
std::string PowerShellQuote(std::string_view s);
// The script that makes the shortcut.
std::string StartupShortcutScript(std::string_view shortcut, std::string_view exe,
                                  std::string_view exe_dir);
// Makes the shortcut at `path` through deps.powershell.
Result<void> writeStartupShortcut(const StartupDeps& deps, const std::string& path);

}  // namespace vl::modules::settings
