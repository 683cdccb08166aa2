// File helpers: whole-file reads, atomic replacement and existence checks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes.
Result<std::string> ReadFileLimit(const std::string& path, size_t limit);

struct AtomicWriteOptions {
  // Mode of a new file; an existing file keeps its own mode unless `force_mode` is set.
  mode_t mode = 0644;
  bool force_mode = false;
  // Suffix of the temporary file beside the target; empty picks a unique random one.
  std::string temp_suffix;
  // fsync the data before the rename.
  bool sync = true;
};

// Replaces `path` through a temporary file in the same folder and a rename, so readers see
// either the old or the new content, never a mixture.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& opts = {});

// Whether `name` (a file name without folder) is a temporary file WriteFileAtomic made with its
// own random suffix: the target's name, ".tmp-" and 12 lower-case hex digits. A process that
// dies between creating and renaming it leaves it behind.
bool IsAtomicWriteTemporary(std::string_view name);

// Writes in place (create or truncate) with the given mode for a new file.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
Result<void> AppendFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Regular file (or anything that is not a folder) at the cleaned path; errors count as no.
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
bool PathExists(const std::string& path);
Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);
Result<void> RemoveFile(const std::string& path);

// Path helpers in the manner of the standard path package.
std::string CleanPath(std::string_view path);
// Whether CleanPath(path) == path, judged without building it.
bool IsCleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string Ext(std::string_view path);
std::string AbsPath(std::string_view path);
bool IsAbs(std::string_view path);
// The user's home folder: $HOME, else the password database's entry; "" when neither says.
std::string HomeDir();

// The temporary folder: TMPDIR when it is set and not empty, else /tmp.
std::string TempFolder();
// The last `limit` bytes of a file (all of it when smaller).
Result<std::string> ReadFileTail(const std::string& path, size_t limit);

}  // namespace vl
