// The server log (a size-rotated copy of every log line) and the crash log.
//
// Every line the process logs goes through the process logger; Init points it at standard
// error and the rotating file. The crash log receives the report written when the process
// dies of an unhandled fault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vl::serverlog {

struct RotatingFileOptions {
  // The clock behind the rotation delay; the wall clock when null.
  const Clock* clock = nullptr;
};

// One size-rotated log file: before a block that would pass the limit the file is shifted to
// ".1" (older generations move up, the oldest is removed); a failed shift keeps writing to the
// live file and waits a minute before the next try. The functions below work on the process's
// file (ProcessFile), built once with the defaults (16 MiB, 3 kept); tests make their own.
class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void SetRotation(int64_t max_bytes, int keep);
  // Opens the file (folder created, append, 0600) in place of the current one.
  Result<void> Open(const std::string& path);
  void UseFileOnly();
  std::string Path();
  Result<size_t> WriteBlock(std::string_view block);
  // One logger line: to standard error unless UseFileOnly ran, and to the file.
  void WriteLine(std::string_view line);
  // Closes the file and restores the defaults.
  void Reset();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The file behind the process logger.
RotatingFile& ProcessFile();

// Rotation size in bytes (0 or less: never rotate) and kept generations (at least 1). Call
// before Init.
void SetRotation(int64_t max_bytes, int keep);
// Opens the log file (folder created, append, 0600) and points the logger at standard error
// plus the file. An empty path or "off" leaves logging on the console only.
Result<void> Init(const std::string& path);
// From now on lines go to the file alone (after the console was released).
void UseFileOnly();
// The path given to the successful Init, as given; empty without a log file.
std::string Path();
// Opens the crash log (one older generation kept past 1 MiB), writes the start line and
// arranges for fatal signals and unhandled faults to leave their report there.
Result<void> InitCrashLog(const std::string& path, const std::string& version);

// Writes one block through the rotating writer (what the logger calls for every line).
// Exposed for tests.
Result<size_t> WriteBlock(std::string_view block);
// Forgets all state (tests).
void ResetForTest();

}  // namespace vl::serverlog
