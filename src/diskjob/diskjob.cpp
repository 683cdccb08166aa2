#include "diskjob/diskjob.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "hostclean/guard.h"

namespace vl::diskjob {

Runner::Runner(ScopeList scopes, std::function<bool()> elevated, Errors errors)
    : scopes_(std::move(scopes)), elevated_(std::move(elevated)), errors_(std::move(errors)) {}

Runner::~Runner() {
  stopping_ = true;
  tasks_.Stop();
}

bool Runner::Elevated() const { return elevated_ ? elevated_() : hostclean::Elevated(); }

Result<hostscope::Scope> Runner::Lookup(std::string_view id) const {
  for (hostscope::Scope& s : scopes_()) {
    if (s.id == id) return std::move(s);
  }
  return Fail(errors_.no_scope);
}

Result<void> Runner::runOnThread(const hostscope::Scope& scope, std::string stage,
                                 std::function<void()> body) {
  std::unique_lock job(job_, std::try_to_lock);
  if (!job.owns_lock()) return Fail(errors_.busy);
  if (stopping_) return Fail("shutting down: no new background work starts");
  // The promise belongs to the task: the caller may leave as soon as the answer is set.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> answer = done->get_future();
  auto started = tasks_.Go([this, done, &scope, &stage, &body](std::stop_token) {
    begin(scope, std::move(stage));
    std::exception_ptr failed;
    try {
      body();
    } catch (...) {
      failed = std::current_exception();
    }
    end();
    // A walk's tables are the process's largest memory by far, and the job's frames have gone
    // by now: the heap they grew is given back to the system, or the panel would keep the peak
    // of its largest walk.
    ::malloc_trim(0);
    if (failed) {
      done->set_exception(failed);
    } else {
      done->set_value();
    }
  });
  if (!started) return Fail(started.error());
  answer.get();  // a job's exception reaches its caller
  return Ok();
}

void Runner::begin(const hostscope::Scope& scope, std::string stage) {
  {
    std::unique_lock lock(prog_mu_);
    active_ = true;
    stage_ = std::move(stage);
    scope_ = scope.id;
    path_ = scope.path;
    current_.clear();
    start_ = Now();
  }
  cancel_ = false;
}

void Runner::end() {
  {
    std::unique_lock lock(prog_mu_);
    active_ = false;
    stage_.clear();
    scope_.clear();
    path_.clear();
    current_.clear();
  }
  cancel_ = false;
}

bool Runner::Cancel() {
  std::shared_lock lock(prog_mu_);
  if (!active_) return false;
  cancel_ = true;
  return true;
}

void Runner::SetStage(std::string stage) {
  std::unique_lock lock(prog_mu_);
  stage_ = std::move(stage);
  current_.clear();
}

void Runner::SetCurrent(const std::string& rel) {
  std::unique_lock lock(prog_mu_);
  if (active_) current_ = rel;
}

void Runner::ClearCurrent() {
  std::unique_lock lock(prog_mu_);
  current_.clear();
}

Status Runner::Snapshot() const {
  std::shared_lock lock(prog_mu_);
  Status s;
  if (!active_) return s;
  s.active = true;
  s.stage = stage_;
  s.scope = scope_;
  s.path = path_;
  s.current = current_;
  s.canceling = Canceled();
  s.elapsed = FormatDuration(RoundDuration(Now() - start_, std::chrono::seconds(1)));
  return s;
}

bool Runner::Shutdown(Duration limit) {
  stopping_ = true;
  tasks_.Stop();
  return tasks_.Wait(limit);
}

// ---- walks ----

namespace {

bool skipped(const std::vector<std::string>& skip, const std::string& abs,
             const std::string& name) {
  for (const std::string& item : skip) {
    std::string c = CleanPath(item);
    if (IsAbs(c) ? EqualFold(c, CleanPath(abs)) : EqualFold(c, CleanPath(name))) return true;
  }
  return false;
}

}  // namespace

Bounds Bounds::Open(const std::string& root, int& fd, int& err) {
  Bounds b;
  b.root = root;
  for (const hostclean::Mount& m : hostclean::mountTable()) {
    if (hostclean::isAncestor(root, m.point)) b.mounts.insert(m.point);
  }
  fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  err = errno;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) b.dev = st.st_dev;
  return b;
}

std::string Bounds::AbsOf(const std::string& rel) const {
  return rel.empty() ? root : JoinPath(root, rel);
}

bool Bounds::Enters(const struct stat& st, const std::string& rel, const std::string& name) const {
  if (st.st_dev != dev) return false;
  std::string abs = AbsOf(rel);
  if (!mounts.empty() && mounts.contains(abs)) return false;
  return !skipped(skip, abs, name);
}

int OpenDirAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool NameList::Read(DIR* d) {
  buf_.clear();
  offs_.clear();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    size_t len = std::strlen(n);
    offs_.push_back({static_cast<uint32_t>(buf_.size()), static_cast<uint32_t>(len)});
    buf_.append(n, len + 1);  // with its NUL, for the calls that take the name
  }
  if (errno != 0) return false;
  const char* base = buf_.data();
  std::sort(offs_.begin(), offs_.end(), [base](const span& a, const span& b) {
    return std::string_view(base + a.at, a.len) < std::string_view(base + b.at, b.len);
  });
  return true;
}

int WorkerCount() {
  cpu_set_t set;
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

Time ModTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string Elapsed(std::chrono::steady_clock::duration d) {
  return FormatDuration(
      RoundDuration(std::chrono::duration_cast<Duration>(d), std::chrono::milliseconds(1)));
}

}  // namespace vl::diskjob
