/*
 * Turns opening the panel at sign-in on or off by creating or deleting a shortcut in the Windows
 * Startup folder. The file itself is the whole setting: GET looks for it, POST changes it, and
 * both answer with what is on disk. Enabling goes through writeStartupShortcut, which finds the
 * executable, builds a script with quoted paths and has PowerShell run it. Everything that depends
 * on the host comes in through StartupDeps, whose empty members are filled once at registration.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/modules/settings/config_routes.h"
#include "auth/role.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/host_commands.h"

namespace vl::modules::settings {
namespace {

constexpr size_t kStartupBodyLimit = 4096;
// In bytes, applied to PowerShell's output before it goes into an error message and the audit
// entry.
constexpr size_t kOutputCut = 300;
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kWindowsOnly =
    "opening the panel at sign-in is only implemented on Windows";

struct StartupBody {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("enabled", &StartupBody::Enabled));
  }
};

// Fills each empty function on its own, so a caller may replace one and keep the other defaults.
StartupDeps WithDefaults(StartupDeps deps) {
  if (!deps.appdata) {
    deps.appdata = [] {
      // getenv gives null for an unset variable, and a std::string must not be built from null.
      // Empty then stands for "not supported" further on.
      const char* v = std::getenv("APPDATA");
      return std::string(v != nullptr ? v : "");
    };
  }
  if (!deps.executable) {
    deps.executable = []() -> Result<std::string> {
      std::error_code ec;
      // The kernel's link to the running binary, which does not depend on how the panel was
      // started or on its working directory.
      auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return Fail(Error::FromCode("readlink /proc/self/exe", ec));
      return p.string();
    };
  }
  if (!deps.powershell) {
    deps.powershell = [](std::string_view script, std::string& output) -> Result<void> {
      auto cmd = platform::PowerShellCommand(script);
      // PowerShell reports errors on stderr; merged, they end up in the text shown to the user.
      cmd.spec.merge_stderr = true;
      auto run = RunProcess(cmd.spec);
      if (!run) return Fail(run.error());
      // Set before the exit status is checked, because the caller quotes this output when the run
      // has failed.
      output = run->out;
      if (!run->Success()) return Fail(run->StatusText());
      return Ok();
    };
  }
  return deps;
}

// "path" is left out when there is no application data folder, in which case both flags are false.
json::Value CurrentStartupState(const StartupDeps& deps) {
  std::string path = StartupShortcutPath(deps.appdata());
  json::Object state;
  state["supported"] = !path.empty();
  // A folder with the shortcut's name must not read as switched on.
  state["enabled"] = !path.empty() && FileExists(path) && !DirExists(path);
  if (!path.empty()) state["path"] = path;
  return state;
}

// A shortcut that is already gone counts as success, so switching off twice gives no error.
Result<void> RemoveShortcut(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(Error::FromErrno("remove " + path, errno));
}

void HandleStartup(const StartupDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    api::core::WriteJSON(w, 200, CurrentStartupState(deps));
    return;
  }
  if (r.method != "POST") {
    api::core::MethodNotAllowed(w, r, {"GET", "POST"});
    return;
  }
  StartupBody body;
  // DecodeBody has already answered when it fails. It comes before the platform check, so a
  // malformed body gets "invalid request" on an unsupported host too.
  if (!httpx::DecodeBody(w, r, body, kStartupBodyLimit, kInvalidRequest)) return;
  std::string path = StartupShortcutPath(deps.appdata());
  if (path.empty()) {
    api::core::WriteJSONError(w, 501, kWindowsOnly);
    return;
  }
  auto changed = body.Enabled ? writeStartupShortcut(deps, path) : RemoveShortcut(path);
  // Written for success and failure alike, but only once a change was attempted; the early returns
  // above leave no entry.
  api::core::AuditRequest(r, body.Enabled ? "startup.enable" : "startup.disable", path, "",
                          changed ? "ok" : "error: " + changed.error().message());
  if (!changed) {
    api::core::WriteJSONError(w, 500,
                              "could not change the sign-in setting: " + changed.error().message());
    return;
  }
  // Read from disk again rather than echoed from the request.
  api::core::WriteJSON(w, 200, CurrentStartupState(deps));
}

}  // namespace

// An empty result means the host has no Startup folder, and callers test for just that.
std::string StartupShortcutPath(std::string_view appdata) {
  if (appdata.empty()) return "";
  std::string path(appdata);
  for (std::string_view part : {"Microsoft", "Windows", "Start Menu", "Programs", "Startup",
                                "Velmora (open at sign-in).lnk"}) {
    path = JoinPath(path, part);
  }
  return path;
}

// Makes a single-quoted PowerShell literal, in which $ and backticks have no meaning and only the
// quote needs care: O'Brien becomes 'O''Brien'. PowerShell also accepts U+2018 to U+201B as single
// quotes, so those are doubled as well.
std::string PowerShellQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); i++) {
    out += s[i];
    if (s[i] == '\'') {
      out += '\'';
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // The first byte is already in out. For E2 80 99 this adds 80 99 and then E2 80 99 again,
      // and i skips the two bytes just copied.
      std::string_view quote = s.substr(i, 3);
      out += quote.substr(1);
      out += quote;
      i += 2;
    }
  }
  return out + "'";
}

std::string StartupShortcutScript(std::string_view shortcut, std::string_view exe,
                                  std::string_view exe_dir) {
  // "Stop" comes first so that an error in a later statement ends the script instead of letting it
  // run on.
  return Join(
      {
          "$ErrorActionPreference='Stop'",
          "$s = New-Object -ComObject WScript.Shell",
          "$l = $s.CreateShortcut(" + PowerShellQuote(shortcut) + ")",
          "$l.TargetPath = " + PowerShellQuote(exe),
          "$l.WorkingDirectory = " + PowerShellQuote(exe_dir),
          "$l.Description = 'Open the Velmora window when you sign in'",
          "$l.Save()",
      },
      "; ");
}

Result<void> writeStartupShortcut(const StartupDeps& deps, const std::string& path) {
  auto exe = deps.executable();
  if (!exe) {
    return Fail(Error::WithCause("could not locate the panel executable: " + exe.error().message(),
                                 exe.error()));
  }
  std::error_code ec;
  // Follows symbolic links to the real file; if that fails, the path is used as it was found.
  auto resolved = std::filesystem::canonical(*exe, ec);
  std::string exe_path = ec ? *exe : resolved.string();
  // CreateShortcut's Save needs an existing folder.
  if (auto made = MkdirAll(DirName(path), 0755); !made) return Fail(made.error());
  std::string output;
  auto ran = deps.powershell(StartupShortcutScript(path, exe_path, DirName(exe_path)), output);
  if (!ran) {
    std::string text(TrimSpace(output));
    // Without any output the run's own status is the only explanation left.
    if (text.empty()) text = ran.error().message();
    if (text.size() > kOutputCut) text = text.substr(0, kOutputCut) + "…[truncated]";
    return Fail("creating the shortcut failed: " + text);
  }
  // A script that reports success is not proof enough; the file has to be there.
  if (!FileExists(path) || DirExists(path)) {
    return Fail("the shortcut was not created at " + path);
  }
  return Ok();
}

void RegisterStartupRoutes(http::ServeMux& mux, StartupDeps deps) {
  // The handler keeps a share of the dependencies, so they live as long as the route does.
  auto shared = std::make_shared<const StartupDeps>(WithDefaults(std::move(deps)));
  // The shortcut is the panel's own machine's.
  mux.Handle("/api/startup",
             api::core::RequireRole(
                 auth::Role::kAdmin,
                 api::core::OnThisMachine(api::core::kPanelHostOnly,
                                          [shared](http::ResponseWriter& w, http::Request& r) {
                                            HandleStartup(*shared, w, r);
                                          })));
}

}  // namespace vl::modules::settings
