// The native folder dialog of the panel's own machine. It only makes sense for someone sitting
// at that machine, and this platform has no such dialog: the route refuses before starting
// anything, while the dialog's PowerShell script is still built here for a Windows build.
#pragma once

#include <string>
#include <string_view>

#include "api/core/gate/tenancy.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::modules::files {

extern const api::core::DesktopGate folderPickGate;

// Why the dialog may not open for this request; never empty on this platform.
std::string folderPickUnavailable(const http::Request& r);

// Trimmed, control characters as blanks, at most 120 characters; "Select a folder" when empty.
std::string folderPickTitle(std::string_view title);
// The cleaned path of an existing absolute folder, otherwise empty.
std::string folderPickStart(std::string_view start);

// The script as PowerShell's -EncodedCommand takes it: UTF-16LE, then base64.
std::string encodePowerShell(std::string_view script);
// The dialog's script; it reads its title and start folder from VL_PICK_TITLE and VL_PICK_START.
std::string_view folderPickScript();

// Registers POST /api/host/pick-folder behind the operator role.
void RegisterHostPickRoutes(http::ServeMux& mux);

}  // namespace vl::modules::files
