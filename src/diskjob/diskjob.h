// The job engine the disk tools share (the disk usage map, the duplicate finder): one long job
// of a kind at a time per process, refused rather than queued; the job runs on a thread the
// engine owns while its caller waits for the answer, so that a shutdown can cancel it and join
// that thread; a progress record polled by the page, with a cancel flag; and the results kept per
// scope until the next run. Also the pieces both walks share: where a walk below a scope stops,
// and reading a folder's names.
//
// All methods of Runner and Kept are safe to call from any number of threads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "hostscope/hostscope.h"

namespace vl::diskjob {

// What every tool's progress record shows beside its own counters.
struct Status {
  bool active = false;
  std::string stage, scope, path, current;
  bool canceling = false;
  std::string elapsed;  // since the job began, rounded to the second
};

class Runner {
 public:
  using ScopeList = std::function<std::vector<hostscope::Scope>()>;
  // The tool's own refusals: an unknown scope id, and a job of this kind already running.
  struct Errors {
    Error no_scope;
    Error busy;
  };
  // `scopes` gives the host's scopes; `elevated` whether the process runs elevated (the
  // system's answer when empty).
  Runner(ScopeList scopes, std::function<bool()> elevated, Errors errors);
  // Cancels a job under way and joins its thread.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  std::vector<hostscope::Scope> Scopes() const { return scopes_(); }
  bool Elevated() const;
  Result<hostscope::Scope> Lookup(std::string_view id) const;

  // Runs `job` on a thread of the runner, the record showing `stage` in `scope`, and gives its
  // answer once it has returned; `job` may use what the caller's frame holds. Fails without
  // running it while another job runs (the busy error) and once Shutdown was called.
  template <class F>
  auto Run(const hostscope::Scope& scope, std::string stage, F&& job)
      -> Result<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    auto ran = runOnThread(scope, std::move(stage), [&] { out.emplace(job()); });
    if (!ran) return Fail(ran.error());
    return std::move(*out);
  }

  // Whether the job under way was asked to stop (by Cancel or by Shutdown).
  bool Canceled() const { return cancel_.load() || stopping_.load(); }
  // Asks the job under way to stop; false when none runs.
  bool Cancel();
  // The job's stage; its current folder is cleared.
  void SetStage(std::string stage);
  // The folder the job reads now, shown while a job runs.
  void SetCurrent(const std::string& rel);
  void ClearCurrent();
  Status Snapshot() const;

  // Refuses new jobs, cancels the one under way and waits up to `limit` for its thread. True
  // when no job is left running.
  bool Shutdown(Duration limit);

 private:
  Result<void> runOnThread(const hostscope::Scope& scope, std::string stage,
                           std::function<void()> body);
  void begin(const hostscope::Scope& scope, std::string stage);
  void end();

  ScopeList scopes_;
  std::function<bool()> elevated_;
  const Errors errors_;

  std::mutex job_;  // held by the caller of Run while its job runs

  mutable std::shared_mutex prog_mu_;
  bool active_ = false;
  std::string stage_, scope_, path_, current_;
  Time start_{};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};

  // Last: its threads are joined before the state they use goes.
  TaskGroup tasks_;
};

// The last result of each scope.
template <class T>
class Kept {
 public:
  void Put(const std::string& scope, T v) {
    std::unique_lock lock(mu_);
    kept_[scope] = std::move(v);
  }
  // A copy of the kept result.
  std::optional<T> Get(const std::string& scope) const {
    std::shared_lock lock(mu_);
    auto it = kept_.find(scope);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  // Runs `f` on the kept result under the write lock; false when none is kept.
  template <class F>
  bool Update(const std::string& scope, F&& f) {
    std::unique_lock lock(mu_);
    auto it = kept_.find(scope);
    if (it == kept_.end()) return false;
    f(it->second);
    return true;
  }
  // Holds off Update while results share state with the kept ones (a tree read in place).
  std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(mu_); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, T> kept_;
};

// Where a walk below a scope's root stops: it never leaves the root's file system, enters no
// mount point below the root, and passes over the folders of the traversal skip list.
struct Bounds {
  std::string root;
  dev_t dev = 0;
  std::set<std::string> mounts;
  std::vector<std::string> skip = hostscope::TraversalSkip;

  // Opens `root` for reading (the descriptor in `fd`, or -1 and the errno in `err`) and reads
  // the mount points below it.
  static Bounds Open(const std::string& root, int& fd, int& err);
  // The absolute path of a path relative to the root.
  std::string AbsOf(const std::string& rel) const;
  // Whether the walk enters the folder `name` at `rel`, whose details are `st`.
  bool Enters(const struct stat& st, const std::string& rel, const std::string& name) const;
};

// Opens the folder `name` of the open folder `parent` without following a link.
int OpenDirAt(int parent, const char* name);
// The names of one folder but "." and "..", sorted, in one buffer that the next folder's names
// reuse: a walk that keeps one list per depth allocates nothing per entry once they have grown.
class NameList {
 public:
  // Reads the names of the open folder `d`, replacing the list; false (errno set) when reading
  // failed.
  bool Read(DIR* d);
  size_t size() const { return offs_.size(); }
  // The i-th name, NUL-terminated; valid until the next Read.
  std::string_view operator[](size_t i) const {
    return std::string_view(buf_.data() + offs_[i].at, offs_[i].len);
  }
  const char* c_str(size_t i) const { return buf_.data() + offs_[i].at; }

 private:
  struct span {
    uint32_t at, len;
  };
  std::string buf_;
  std::vector<span> offs_;
};

// One list per depth of a walk, made as the walk first goes that deep.
class NamePool {
 public:
  NameList& at(size_t depth) {
    while (lists_.size() <= depth) lists_.push_back(std::make_unique<NameList>());
    return *lists_[depth];
  }

 private:
  std::vector<std::unique_ptr<NameList>> lists_;
};
// How many threads a walk uses: one per core the process may run on, at most 8.
int WorkerCount();
// The modification time of `st`.
Time ModTime(const struct stat& st);
// The duration text of a finished job: rounded to the millisecond.
std::string Elapsed(std::chrono::steady_clock::duration d);

}  // namespace vl::diskjob
