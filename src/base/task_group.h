// Background tasks owned by the component that starts them.
//
// A TaskGroup runs each task on a thread of its own, at most `limit` at a time, and keeps every
// thread it started until that thread is joined: no task outlives the group unnoticed. Stop
// asks the running tasks to end through their stop token; Wait joins them, within a limit, so
// that shutdown can tell whether anything is still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/duration.h"
#include "base/error.h"

namespace vl {

class TaskGroup {
 public:
  // `limit`: tasks that may run at once; 0 means no limit.
  explicit TaskGroup(size_t limit = 0) : limit_(limit) {}
  // Stops the tasks and joins them however long they take; owners that must not block call
  // Stop and Wait with a limit first.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of the group. Fails without running it when `limit` tasks are
  // running or the group was stopped. The task should return soon after its token is stopped.
  Result<void> Go(std::function<void(std::stop_token)> task);

  // Tasks started and not yet returned.
  size_t Running() const;
  size_t limit() const { return limit_; }

  // Asks every running task to end and refuses new ones from now on.
  void Stop();
  // Waits until every task has returned or `limit` has passed, then joins the threads of those
  // that returned. True when none is left.
  bool Wait(Duration limit);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of returned tasks; call without mu_.
  void reap();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source stop_;
  std::list<Task> tasks_;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace vl
