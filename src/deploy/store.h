// The deploy history: every recorded deployment of every environment and workspace, in the
// order it was added, kept whole in memory and appended to a JSON Lines file that is never
// rewritten.
//
// One Store serves the process (InitDeploy); it is safe from any thread: one lock guards the
// list and the file, and readers get copies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "deploy/record.h"

namespace vl::deploy {

class Store {
 public:
  // Loads the history at `path` (a missing file is an empty one), creates its folder (0755) and
  // opens the file for appending (0600 when new). Fails on a read error, a line longer than
  // 1 MiB, or when the folder or file cannot be made. `clock` must outlive the store.
  static Result<std::shared_ptr<Store>> Open(const std::string& path,
                                             const Clock& clock = SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records a deployment (a zero time becomes now, in UTC) and publishes it as a "deploy" event.
  // When its line cannot be written the record is neither kept nor published, and the write
  // error is returned, so that the caller never reports a deployment the history will not hold.
  // Returns the record as stored.
  Result<Record> Add(Record record);

  // The records of the workspace (every workspace for an empty tenant) and environment (every
  // environment for an empty id), newest first by time, file order among equal times; at most
  // `limit` when it is positive.
  std::vector<Record> HistoryFor(std::string_view tenant, std::string_view env_id, int limit) const;
  // The environment's current build: the last added successful record ("ok", with a build).
  // An empty `env_id` matches only records without environment.
  std::optional<Record> LastSuccessfulFor(std::string_view tenant, std::string_view env_id) const;
  // The rollback target: walking back from the current build, the first successful record of
  // another build.
  std::optional<Record> PreviousSuccessfulFor(std::string_view tenant,
                                              std::string_view env_id) const;

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  // Records walked from the last added, successful ones of the environment only.
  template <class F>
  void walkSuccessful(std::string_view tenant, std::string_view env_id, F&& visit) const;

  const std::string path_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
  int fd_ = -1;
  // The file may end inside a line (a cut-off write): the next line starts on a fresh one.
  bool open_line_ = false;
};

// NewStore under the name start-up uses.
inline Result<std::shared_ptr<Store>> NewStore(const std::string& path) {
  return Store::Open(path);
}

// The process-wide history, installed once by start-up (nullptr leaves the process without
// one, as when it could not be opened). Tests may swap it.
void InitDeploy(std::shared_ptr<Store> store);
// The installed history, or nullptr.
std::shared_ptr<Store> Installed();

// The path start-up opens: VL_DEPLOY_HISTORY, else logs/deploy_history.jsonl.
std::string HistoryPath();

}  // namespace vl::deploy
