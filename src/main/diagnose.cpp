#include "main/diagnose.h"

#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "main/settings.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/dialogs.h"
#include "serverlog/serverlog.h"

namespace vl::main {

diagnostics::Facts diagnosticsInfo(const std::string& listen_addr) {
  return {Version(), AbsPath("."), listen_addr, serverlog::Path(), ""};
}

Result<std::string> saveDiagnostics(const std::string& listen_addr) {
  constexpr const char* kCaption = "Velmora diagnostics";
  auto path = diagnostics::Save("", diagnosticsInfo(listen_addr));
  if (!path) {
    log::Printf("Diagnostics: could not save the file: %v", path.error());
    if (platform::CanShowDialogs()) {
      platform::ShowInfo(kCaption,
                         "The diagnostics file could not be saved: " + path.error().message());
    }
    return path;
  }
  log::Printf("Diagnostics saved to %s", *path);
  if (platform::CanShowDialogs()) {
    platform::ShowInfo(
        kCaption,
        "Saved " + BaseName(*path) + " to " + DirName(*path) + ".\n\nPlease email it to " +
            diagnostics::kSupportAddress +
            " with a few words about what went wrong. It holds Velmora's logs and details "
            "of this computer, but none of your configuration or passwords.");
    if (auto r = platform::RevealFile(*path); !r)
      log::Printf("Diagnostics: could not show the file: %v", r.error());
  }
  return path;
}

void saveDiagnosticsFromTray(const std::string& listen_addr) {
  auto path = saveDiagnostics(listen_addr);
  // Whoever clicked the item should see where the file went, message box or not.
  if (path && !platform::CanShowDialogs() && Getenv("VL_NO_DIALOGS").empty()) {
    if (auto r = platform::RevealFile(*path); !r)
      log::Printf("Diagnostics: could not show the file: %v", r.error());
  }
}

int runDiagnose(const std::string& listen_addr) {
  bool console = platform::AttachParentConsole();
  auto path = saveDiagnostics(listen_addr);
  if (!path) {
    if (console)
      std::fprintf(stderr, "Could not save the diagnostics file: %s\n",
                   path.error().message().c_str());
    return 1;
  }
  if (console) {
    std::printf("%s\n", path->c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace vl::main
