#include "base/task_group.h"

#include "base/format.h"

namespace vl {

TaskGroup::~TaskGroup() {
  Stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  lock.unlock();
  reap();
}

Result<void> TaskGroup::Go(std::function<void(std::stop_token)> task) {
  reap();
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("shutting down: no new background work starts");
  if (limit_ > 0 && running_ >= limit_) {
    return Fail(
        Sprintf("%d tasks of this kind are running already, the most allowed at once", running_));
  }
  auto it = tasks_.emplace(tasks_.end());
  running_++;
  it->thread = std::thread([this, it, task = std::move(task), token = stop_.get_token()] {
    task(token);
    std::lock_guard lock(mu_);
    it->done = true;
    running_--;
    cv_.notify_all();
  });
  return Ok();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
}

bool TaskGroup::Wait(Duration limit) {
  bool none_left;
  {
    std::unique_lock lock(mu_);
    none_left = cv_.wait_for(lock, limit, [&] { return running_ == 0; });
  }
  reap();
  return none_left;
}

void TaskGroup::reap() {
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  // A done task has left its body; its thread ends right after the notification.
  for (auto& t : ended) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // The group is being let go by one of its own tasks, whose captures held the group's
      // last owner; that thread cannot join itself, and has nothing left to run.
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

}  // namespace vl
