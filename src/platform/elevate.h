// Running with administrator rights.
//
// Elevation here means running as root; there is no consent prompt to relaunch through, and
// commands the panel starts run with the rights of whoever started it, so -elevate only says
// so.
#pragma once

#include <string>
#include <vector>

namespace vl::platform {

// Whether this process runs as root (effective user id 0).
bool IsElevated();

// When wanted and not elevated, logs that relaunching elevated is not needed on this platform
// and carries on; does nothing otherwise.
void EnsureElevated(bool wanted);

// The parameter text a relaunch passes on: each argument unchanged, or in double quotes with
// inner double quotes as \" when it is empty or holds a blank, a tab or a double quote; joined
// by single blanks.
std::string quoteArgs(const std::vector<std::string>& args);

}  // namespace vl::platform
