// The memory timelines' event journal: every marker a recording places or changes, kept on disk
// as one JSON Lines file per workspace and environment, so that an environment's events can be
// listed and deleted after its recording is gone. Markers wait in memory and are appended once
// a second by a flush task that starts with the first marker.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "memwatch/memwatch.h"

namespace vl::modules::memory {

// VL_MEMWATCH_EVENTS_DIR, trimmed, else "logs/memwatch-events".
std::string DefaultEventsDir();

class mwJournal {
 public:
  // `dir` is asked for the root each time a path is made. With `start_flusher` false no
  // background task runs and markers reach the disk at the next flush, list, find or remove.
  explicit mwJournal(std::function<std::string()> dir, bool start_flusher = true);
  ~mwJournal();
  mwJournal(const mwJournal&) = delete;
  mwJournal& operator=(const mwJournal&) = delete;

  // Queues a marker; never blocks on disk work (recordings call it under their lock).
  void put(std::string_view scope, std::string_view env_id, const memwatch::Marker& m);
  void flush();
  struct page {
    std::vector<memwatch::Marker> markers;
    bool more = false;
  };
  Result<page> list(std::string_view scope, std::string_view env_id, int64_t before_at,
                    std::string_view before_id, int limit);
  Result<std::vector<memwatch::Marker>> find(std::string_view scope, std::string_view env_id,
                                             const std::vector<std::string>& ids);
  Result<int> remove(std::string_view scope, std::string_view env_id,
                     const std::function<bool(const memwatch::Marker&)>& test);

  std::string path(std::string_view scope, std::string_view env_id) const;

 private:
  struct pending {
    std::map<std::string, size_t> byID;
    std::vector<memwatch::Marker> list;
  };
  std::map<std::string, Error> flushLocked();
  void requeue(const std::string& path, std::vector<memwatch::Marker> batch);

  std::function<std::string()> dir_;
  bool start_flusher_;
  std::mutex mu_;
  std::map<std::string, pending> pending_;
  std::mutex fileMu_;
  std::once_flag start_;
  std::jthread flusher_;
};

// Folder and id texts: ASCII letters, digits, "-" and "_" kept, the rest "_", cut to 64.
std::string mwCleanName(std::string_view s);
// Newest first: by time, then id (bytes), descending.
bool mwNewerFirst(const memwatch::Marker& a, const memwatch::Marker& b);
struct mwReadResult {
  std::vector<memwatch::Marker> markers;
  int lines = 0;
};
Result<mwReadResult> mwRead(const std::string& path);

}  // namespace vl::modules::memory
