// The audit log: one JSON Lines file that every state-changing request and every refusal of
// the request gate appends to, rotated by size. Each record that reaches the file is also
// handed to the forwarder (when one is installed) and published on the event hub as "audit".
//
// Each log keeps its state behind one lock: a record is written, rotated, queued and published
// under it, so records reach the file, the queue and the hub in the same order. Log never fails
// and never waits on the forwarder; its failures go to the process log ("audit: ...").
//
// The package's functions work on the process's one log (ProcessLog), built once with the
// default options; tests make a LogFile of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "base/clock.h"
#include "base/error.h"

namespace vl::audit {

class Forwarder;

struct LogOptions {
  // The time source of entry times and of the pause after a failed rotation; the wall clock
  // when null.
  const Clock* clock = nullptr;
};

// One audit log; the functions below describe its members.
class LogFile {
 public:
  explicit LogFile(LogOptions options = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  Result<void> Init(const std::string& path);
  void SetRotation(int64_t max_bytes, int keep);
  void SetForwarder(std::shared_ptr<Forwarder> forwarder);
  bool Enabled();
  void Log(Entry e);
  std::vector<Entry> TailFor(std::string_view tenant, int n);
  std::vector<Entry> Tail(int n) { return TailFor("", n); }

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The process's audit log, the one start-up opens.
LogFile& ProcessLog();

// Opens the log at `path` (its folder is created with mode 0755; the file with 0600, for
// appending) after closing the current one. An empty path or "off" switches the log off. A
// failure is returned and leaves the log off.
Result<void> Init(const std::string& path);
// Rotation size in bytes (below 1 never rotates; default 64 MiB) and rotated copies kept (at
// least 1; default 5).
void SetRotation(int64_t max_bytes, int keep);
// Installs the forwarder; nullptr removes it.
void SetForwarder(std::shared_ptr<Forwarder> forwarder);
// Whether the file is open.
bool Enabled();
// Records one entry: fills an empty Time (now, UTC, whole seconds) and Result ("ok"), hides
// secrets left in Detail (Redact), appends
// it as one line, rotates when the size is reached, offers it to the forwarder and publishes
// it. Does nothing while the log is off.
void Log(Entry e);
// The newest n records, oldest first, from the current file and copy 1; with a tenant only
// that workspace's records (read from a larger window).
std::vector<Entry> TailFor(std::string_view tenant, int n);
inline std::vector<Entry> Tail(int n) { return TailFor("", n); }

}  // namespace vl::audit
