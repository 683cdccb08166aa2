// The uptime history: every check result per target in memory and in a JSON Lines file, the
// incidents rebuilt from them (one opens after `failureThreshold` consecutive counted failures
// and closes at the next success), and the figures pages and reports ask for.
//
// One lock guards everything, file writes included; readers get copies. Safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::monitor {

// One check result; one line of the history file.
struct Result {
  vl::Time Time{};  // when the check started
  // The zone offset the time was written with, in seconds east of UTC: the checker's results
  // are in UTC (0); a loaded line keeps the offset it was read with.
  int TimeOffset = 0;
  std::string Target;
  bool Up = false;
  int64_t LatencyMs = 0;
  int Status = 0;
  std::string Error;
  std::string Engine;
  std::string Class;
  bool Suspect = false;
};
json::Value JsonEncode(const Result& r);
vl::Result<void> JsonDecode(const json::Value& v, Result& r);

// One period of downtime of a target.
struct Incident {
  std::string Target;
  Time Start{};
  Time End{};  // zero while open
  bool Ongoing = false;
  int Checks = 0;
  std::string LastError;

  // End minus start when closed, else `at` minus start.
  Duration DurationAt(Time at) const { return (Ongoing || IsZero(End) ? at : End) - Start; }
};
json::Value JsonEncode(const Incident& i);
vl::Result<void> JsonDecode(const json::Value& v, Incident& i);

// The uptime figures of one target over a window.
struct UptimeFigures {
  int Counted = 0;
  int Skipped = 0;
  double Percent = 0;
};

// Files the store writes, replaceable so that tests can make them fail.
struct StoreFiles {
  // Opens the history for appending (created 0600); a file descriptor or the error.
  std::function<vl::Result<int>(const std::string& path)> open_append;
};

class Store;

// Opens the history at `path` (retention in days, 0 or less means 30; threshold, 0 or less
// means 2): loads it, compacts it and opens it for appending. A load error other than a missing
// file, or a file that cannot be opened for appending, is the error.
vl::Result<std::shared_ptr<Store>> NewStore(const std::string& path, int retention_days,
                                            int failure_threshold,
                                            const Clock* clock = &SystemClock(),
                                            StoreFiles files = {});

class Store {
 public:
  // Results kept per target at most, whatever the retention.
  static constexpr size_t kMaxResultsPerTarget = 50000;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records a result and writes it to the file; gives the incident it opened or closed.
  struct Change {
    std::optional<Incident> opened;
    std::optional<Incident> closed;
  };
  Change Append(const Result& r);

  UptimeFigures UptimeDetail(const std::string& target, Duration window) const;
  double Uptime(const std::string& target, Duration window) const {
    return UptimeDetail(target, window).Percent;
  }
  // The newest n results of the target, oldest first.
  std::vector<Result> Series(const std::string& target, int n) const;
  std::optional<Result> Last(const std::string& target) const;
  // All incidents, newest start first (stable), at most `limit` when positive.
  std::vector<Incident> Incidents(int limit) const;
  // Rewrites the file from memory, ordered by time.
  vl::Result<void> Compact();
  // Closes the file; later results stay in memory only.
  void Close();

 private:
  friend vl::Result<std::shared_ptr<Store>> NewStore(const std::string&, int, int, const Clock*,
                                                     StoreFiles);
  struct TargetState {
    std::vector<Result> results;  // oldest first
    int failures = 0;
    Time first_failure{};
    std::string last_error;
  };
  Store() = default;
  Change record(const Result& r);
  vl::Result<void> rewrite();
  vl::Result<void> reopen();
  void closeFile();

  mutable std::mutex mu_;
  std::string path_;
  Duration retention_{};
  int threshold_ = 0;
  const Clock* clock_ = nullptr;
  StoreFiles files_;
  std::map<std::string, TargetState> targets_;
  std::vector<Incident> incidents_;  // in the order opened
  int fd_ = -1;
};

}  // namespace vl::monitor
