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
// The highest number of uniquePath's sequence.
inline constexpr int kMaxNumberedName = 999;
// The n-th name of that sequence for a safe name: the name itself for 1, else "stem (n)ext" with
// the extension from the last ".".
std::string numberedName(std::string_view safe, int n);
// A path in `folder` for `name` (made safe) that does not exist yet: name, "name (2)", ... 999.
Result<std::string> uniquePath(std::string_view folder, std::string_view name);
// A folder of the panel's disk held open by its descriptor: what is made, read or removed
// through it stays in that folder whatever is renamed or linked in its path meanwhile. Closed
// when the object goes; move only.
class heldFolder {
 public:
  heldFolder() = default;
  heldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~heldFolder();
  heldFolder(heldFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  heldFolder& operator=(heldFolder&& o) noexcept;
  heldFolder(const heldFolder&) = delete;
  heldFolder& operator=(const heldFolder&) = delete;

  int fd() const { return fd_; }
  // The folder's path, for messages and notes.
  const std::string& path() const { return path_; }
  // A path that names this very folder for a program that takes a path: the descriptor under
  // /proc, which the kernel resolves to the open folder, or path() where /proc is missing.
  std::string handle() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The refusal of a link below the import root, naming it; Is(ErrLinkBelowRoot()) holds.
const Error& ErrLinkBelowRoot();
Error linkRefused(std::string_view path);

// Opens the folder `rel` ("/"-separated, "." and empty elements skipped, ".." refused) below
// `base` without following a link at any element; with `create` the missing elements are made
// (mode 0755). A link on the way fails with linkRefused of its path; a missing element without
// `create` fails with ENOENT in the error's code.
Result<heldFolder> openBelow(const heldFolder& base, std::string_view rel, bool create);
// The import root made absolute and opened (with `create`, made with its parents when missing):
// the root is the server's own setting, so its own path may hold links.
Result<heldFolder> openImportRoot(bool create);
// destinationPath, opened below the import root without following links; with `create` made
// when missing (destinationDir's errors), without it a folder not there yet fails with ENOENT.
Result<heldFolder> openDestination(std::string_view device_name, std::string_view label, Time now,
                                   bool create);
// Moves the whole file `temp` of the open folder in under the first name of uniquePath's sequence
// for `safe`, from number `from` on, that is free at that moment: the rename never replaces a
// file or link that appeared meanwhile. The name chosen.
Result<std::string> placeNumbered(int dirfd, const std::string& temp, const std::string& safe,
                                  int from);
// Writes `data` as a new file (mode `mode`) in the open folder under the first free name of
// uniquePath's sequence for `name` (made safe). The bytes go to a temporary name beside it, noted
// for the start-up sweep, and are moved in by placeNumbered only when whole and synced: a kill or
// a failed write leaves nothing under a final name, and two writers never share one. The path
// written.
Result<std::string> writeUniqueFile(const heldFolder& folder, std::string_view name,
                                    std::string_view data, int mode);

}  // namespace vl::devicesync
