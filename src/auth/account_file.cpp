/*
 * Reads and atomically replaces small private files, stamps them so that changes can be noticed,
 * and converts the times stored in them.
 */
#include "auth/account_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace vl::auth {

Result<std::optional<std::string>> ReadAccountFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is a normal result; other failures stay errors, so callers cannot mistake an
    // unreadable file for an absent one.
    if (data.error().code() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>();
    }
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Result<void> WriteAccountFile(const std::string& path, std::string_view text, bool sync,
                              MissingFolder missing) {
  std::string dir = DirName(path);
  if (missing == MissingFolder::kMake && !dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0755); !r) return r;
  }
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.force_mode = true;
  opts.temp_suffix = ".tmp";
  opts.sync = sync;
  return WriteFileAtomic(path, text, opts);
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  FileStamp s;
  // Any stat failure, not just a missing file, gives the default stamp, and two such stamps
  // compare equal.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string FormatUTC(Time t) { return FormatRFC3339NanoUTC(t); }

Time ParseStoredTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  // The zero time stands for "no time", so a stored text naming that very moment looks the same.
  return t ? *t : Time{};
}

}  // namespace vl::auth
