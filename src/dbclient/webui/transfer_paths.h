// The transfer folder: the one folder on the server that dumps, archives and imported files may
// live in, how a name sent by the page becomes a path inside it, and opening such a path so that
// a link swapped in after the check cannot redirect the read or the write.
//
// "/" separates and folders compare exactly: /data/DUMPS and /data/dumps2 are not inside
// /data/dumps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/pending_output.h"

namespace vl::dbclient::webui {

// "no transfer directory is configured, ..."
const Error& ErrNoTransferDir();
// "that path is outside the configured transfer directory"
const Error& ErrOutsideTransferDir();

// The folder in effect, from the stored setting and the server's backup root (empty: none): the
// stored folder as it is without a root; with a root, the resolved folder only when it lies
// inside the resolved root, else ("", false).
std::pair<std::string, bool> effectiveTransferDir(std::string_view stored,
                                                  std::string_view backupRoot);
// The absolute, link-resolved path of an existing folder.
Result<std::string> resolveDir(std::string_view path);
// True when `path` is `root` or lies below it (both resolved and absolute).
bool within(std::string_view root, std::string_view path);
// A path inside `folder` for `name`: an existing file (mustExist, links resolved) or a new file
// (its parent folder resolved).
Result<std::string> resolveTransferPath(std::string_view folder, std::string_view name,
                                        bool mustExist);
// The suggested base name cut to 60 safe characters, then `ext`.
std::string safeDumpFilename(std::string_view base, std::string_view ext);
// 501 without a folder, 403 outside it, else 400.
int statusForPathError(const Error& err);

// Opens a file resolveTransferPath approved. A new file is created through the resolved parent
// folder (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) and must not exist; a file to read is opened
// with O_NOFOLLOW and checked, once open, to still lie inside `root`. Gives the descriptor.
Result<int> openNewTransferFile(std::string_view root, std::string_view path);
Result<int> openTransferFileForRead(std::string_view root, std::string_view path);

// A dump or archive on its way into the transfer folder: written under a temporary name beside
// its place (opened as openNewTransferFile opens a file) and renamed to it, never over another
// file, only once whole, so a process killed half-way leaves nothing under the name. A note of
// the temporary file lets the next start remove it.
class stagedTransferFile {
 public:
  static Result<stagedTransferFile> create(std::string_view root, std::string_view path);
  stagedTransferFile(stagedTransferFile&& o) noexcept;
  stagedTransferFile& operator=(stagedTransferFile&&) = delete;
  ~stagedTransferFile();

  int fd() const { return fd_; }
  const std::string& tempPath() const { return temp_; }
  // Writes the data through to the disk and closes the file.
  Result<void> close();
  // Renames the closed file to its place; fails when something took the name meanwhile.
  Result<void> publish();
  // Closes and removes the temporary file.
  void discard();

 private:
  stagedTransferFile() = default;
  std::string root_, final_, temp_;
  int fd_ = -1;
  bool done_ = false;
  PendingOutput note_;
};

}  // namespace vl::dbclient::webui
