// Reading and writing the account files (users, tokens, sessions, paired phones).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace vl::auth {

// The file's content; nullopt when it does not exist; other read errors as they are.
Result<std::optional<std::string>> ReadAccountFile(const std::string& path);

// Whether a write makes the file's folder when it is missing.
enum class MissingFolder { kMake, kFail };

// Creates the folder (0755) unless it is "." or empty or `missing` is kFail, writes path + ".tmp"
// with mode 0600 and renames it over the path in one attempt. `sync` flushes the data to disk
// before the rename. With kFail, a missing folder fails the write (no such file or directory).
Result<void> WriteAccountFile(const std::string& path, std::string_view text, bool sync = true,
                              MissingFolder missing = MissingFolder::kMake);

// What identifies one version of a file on disk: a rename gives a new inode, so a write by
// another process is seen even within one timestamp tick.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// RFC 3339 texts of the account files.
std::string FormatUTC(Time t);
// A stored time; a text that does not parse counts as no time.
Time ParseStoredTime(std::string_view text);

}  // namespace vl::auth
