// The metric history: the samples of every series (environment, name and label set), bounded
// by age and count, kept in memory and appended to a JSON Lines file that is rewritten from
// memory when it holds twice the live samples.
//
// One Store serves the process. It is safe from any thread: one lock guards the series and the
// file, and readers get copies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "envmetrics/sample.h"

namespace vl::events {
class Hub;
}

namespace vl::envmetrics {

inline constexpr Duration kDefaultRetention = std::chrono::hours(24 * 30);
inline constexpr int kDefaultCap = 500;

struct StoreOptions {
  // Must outlive the store; defaults to the wall clock and the process-wide event hub.
  const Clock* clock = nullptr;
  events::Hub* hub = nullptr;
  // Reads the opened history; defaults to read(2). Tests use it to make a load fail.
  std::function<ssize_t(int fd, char* buf, size_t n)> read;
};

class Store;

struct Opened {
  std::shared_ptr<Store> store;  // always set, also when the history did not load fully
  std::optional<Error> error;    // why the history did not load fully
};

// Opens the history at `path` (empty keeps samples in memory only). A retention of 0 or less
// means 30 days, a cap of 0 or less 500 samples per series. A missing file is an empty history.
// Lines that do not decode, and lines over 1 MiB, are skipped. A history that exists but could
// not be read completely is never rewritten by this store, so nothing that was not read is lost.
Opened NewStore(const std::string& path, Duration retention, int cap, StoreOptions opts = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records a batch. Samples of one key collapse into the last one; each is appended to its
  // series, which then drops samples older than the retention and keeps the newest `cap`. With
  // a history file the batch is appended to it (samples whose value is not finite stay in
  // memory only), an "envmetrics" event is published and the file is compacted when due. A
  // failed write leaves the batch in memory and publishes nothing.
  Result<void> Add(std::vector<Sample> batch);

  // The newest sample of every series, ordered by environment, name and series key.
  std::vector<Sample> Latest() const;
  // Every sample of the environment and name, of all label sets, not older than `span`, in
  // ascending time order.
  std::vector<Sample> Series(std::string_view env, std::string_view name, Duration span) const;
  // The environments that have samples, ascending.
  std::vector<std::string> Envs() const;

  // How many lines the history file is taken to hold, and the count that triggers a rewrite.
  int64_t HistoryLines() const;
  int64_t NextCompaction() const;

 private:
  friend Opened NewStore(const std::string&, Duration, int, StoreOptions);
  Store(std::string path, Duration retention, int cap, StoreOptions opts);

  void appendLocked(Sample s, Time now);
  Result<void> appendFileLocked(const std::vector<Sample>& batch);
  Result<void> compactCheckLocked();
  Result<void> compactLocked();
  Result<void> loadLocked(int fd, Time now);

  const std::string path_;
  const Duration retention_;
  const size_t cap_;
  StoreOptions opts_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Sample>, std::less<>> series_;
  int64_t file_lines_ = 0;
  int64_t next_compaction_ = 0;
  // False while a history that exists has not been read completely: rewriting it from memory
  // would drop the lines that were never read.
  bool loaded_ = true;
};

}  // namespace vl::envmetrics
