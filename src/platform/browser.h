// Showing things to the person at the panel's machine: the panel in a browser, a folder or a
// file in the file manager.
//
// This platform has no installed-web-app launcher to look for; the panel opens in a Chromium
// application window when a Chromium-family browser is on PATH, else in the desktop's default
// browser through xdg-open. Without a desktop session (neither DISPLAY nor WAYLAND_DISPLAY)
// nothing can be shown, and the address is logged instead.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vl::platform {

// Shows the panel at `url`; never fails (logs instead). Safe from any thread.
void OpenBrowser(const std::string& url);

// The programs OpenBrowser would try, in order, each as a full argument vector; empty when
// there is no desktop session to show a window in.
std::vector<std::vector<std::string>> BrowserCommands(const std::string& url);

// The Chromium-family program to print PDF files with: VL_PDF_BROWSER when it names an
// existing file or a program on PATH (and nothing else then), else the first family browser
// found on PATH; empty when none.
std::string HeadlessBrowser();

// Whether a graphical session is there to show windows in.
bool HasDesktopSession();

// Opens the file manager on the folder that holds `path` / on the folder itself.
Result<void> RevealFile(const std::string& path);
Result<void> OpenFolder(const std::string& path);

// Starts a program detached from the panel (a session of its own, standard streams on
// /dev/null, default signal handling) and does not wait for it; the panel reaps it in the
// background. Fails when the program cannot be found or started.
Result<void> StartDetached(const std::vector<std::string>& argv);

}  // namespace vl::platform
