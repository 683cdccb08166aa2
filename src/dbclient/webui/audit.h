// The database client's own audit log: one JSON line per call (connect, query, edits, saves),
// with connection strings redacted and long texts cut, in a file only the panel's account can
// read. A recorder without a path writes nothing (per-workspace servers).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace vl::dbclient::webui {

struct AuditEntry {
  Time At{};
  std::string Action, Outcome, Session, Driver, Database, DSN, Target, Detail;
  int64_t Rows = 0;
  int64_t DurationMs = 0;
  std::string JobID, ScheduleID, Error;
};

// Detail and target are cut above this many bytes, errors above kMaxError.
inline constexpr size_t kMaxDetail = 500;
inline constexpr size_t kMaxError = 1000;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";

// Thread-safe: lines from concurrent calls never interleave.
class AuditRecorder {
 public:
  // `clock` must outlive the recorder.
  AuditRecorder(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  const std::string& path() const { return path_; }
  // Fills the time and an empty outcome ("ok"), redacts the connection string and database,
  // cuts the long texts and appends the line (mode 0600 for a new file). Failures to write are
  // logged, never returned: a call does not fail because its audit line could not be kept.
  void Record(AuditEntry e);

 private:
  std::string path_;
  const Clock& clock_;
  std::mutex mu_;
};

}  // namespace vl::dbclient::webui
