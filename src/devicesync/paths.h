// Safe device paths, safe file names and destination folders that cannot leave the import root.
// Device paths come from the browser and from the device itself; nothing here trusts either.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace vl::devicesync {

// The longest file name written, in bytes.
inline constexpr size_t kMaxLeafBytes = 180;

// A clean relative "/"-separated device path; "" is the device's top.
Result<std::string> cleanDevicePath(std::string_view path);
// One safe file-name component, never empty.
std::string safeLeafName(std::string_view name);
// `name` cut to `limit` bytes, keeping an extension of up to 16 bytes; never inside a character.
std::string truncateLeaf(std::string_view name, size_t limit);
// VL_DEVICE_IMPORT_DIR, else the configured default, else "imports" (not made absolute).
std::string ImportRoot();
// Sets the default ImportRoot falls back to; a blank value is ignored.
void Configure(std::string_view default_root);
// One safe component of the user's label, or "" when it gives none.
std::string safeLabel(std::string_view label);
// True when `path` lies inside `root` or is `root` (lexically).
bool withinRoot(std::string_view root, std::string_view path);
// The absolute destination folder of an import (not created).
Result<std::string> destinationPath(std::string_view device_name, std::string_view label, Time now);
// The same folder, created with its parents.
Result<std::string> destinationDir(std::string_view device_name, std::string_view label, Time now);
// A path in `folder` for `name` (made safe) that does not exist yet: name, "name (2)", ... 999.
Result<std::string> uniquePath(std::string_view folder, std::string_view name);
// As uniquePath, but the chosen name is created (empty, with `mode`) so that two writers never
// pick the same one; a name taken meanwhile moves on to the next number.
Result<std::string> reserveUniquePath(std::string_view folder, std::string_view name, int mode);

}  // namespace vl::devicesync
