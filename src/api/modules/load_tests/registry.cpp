#include "api/modules/load_tests/registry.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/load_tests.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::load_tests {

std::string scopeDir(std::string_view scope) {
  std::string out(scope);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string jmeterResultsDir(std::string_view scope) {
  std::string root = JoinPath(JoinPath("tests", "jmeter"), "results");
  if (scope.empty()) return root;
  return JoinPath(JoinPath(root, "workspaces"), scopeDir(scope));
}

std::string jmeterDynamicDir(std::string_view scope) {
  std::string root = JoinPath(JoinPath("tests", "jmeter"), "dynamic_runs");
  if (scope.empty()) return root;
  return JoinPath(JoinPath(root, "workspaces"), scopeDir(scope));
}

std::string runStamp(Time t) {
  int64_t ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t ms = (ns % 1000000000) / 1000000;
  if (ns < 0 && ns % 1000000000 != 0) {
    secs -= 1;
    ms = (1000000000 + ns % 1000000000) / 1000000;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

int64_t atoi(std::string_view text) {
  auto v = ParseNumber<int64_t>(TrimSpace(text));
  return v ? *v : 0;
}

namespace {
// The interval totals summed without wrapping: the console is the tool's output, and a run of
// lines with huge counts must not overflow.
int64_t addSaturated(int64_t a, int64_t b) {
  int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
}  // namespace

double atof(std::string_view text) {
  auto v = ParseNumber<double>(TrimSpace(text));
  return v ? *v : 0;
}

namespace {
bool badRunID(std::string_view id) {
  return id.empty() || id.find('/') != std::string_view::npos ||
         id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos;
}
}  // namespace

std::string readJMeterConsole(std::string_view scope, std::string_view run_id) {
  if (badRunID(run_id)) return "";
  std::string path = JoinPath(JoinPath(jmeterResultsDir(scope), run_id), "console.log");
  auto tail = ReadFileTail(path, kConsoleTail);
  return tail ? *tail : "";
}

JMeterProgress parseJMeterProgress(std::string_view console) {
  static const re2::RE2 summary(
      R"(^summary\s*([+=])\s+(\d+)\s+in\s+(\S+)\s+=\s+([0-9.]+)/s\s+Avg:\s+(-?\d+)\s+Min:\s+(-?\d+)\s+Max:\s+(-?\d+)\s+Err:\s+(\d+)\s+\(([0-9.]+)%\)(?:\s+Active:\s+(\d+)\s+Started:\s+(\d+)\s+Finished:\s+(\d+))?)");
  JMeterProgress p;
  int64_t sum_samples = 0, sum_errors = 0;
  bool cumulative_seen = false, summary_seen = false;
  for (const std::string& raw : Split(console, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    std::string sign, samples, elapsed, tput, avg, mn, mx, errs, pct, act, st, fin;
    re2::StringPiece input(line.data(), line.size());
    if (re2::RE2::PartialMatch(input, summary, &sign, &samples, &elapsed, &tput, &avg, &mn, &mx,
                               &errs, &pct, &act, &st, &fin)) {
      p.Message = std::string(line);
      if (!act.empty()) {
        p.ActiveT = atoi(act);
        p.StartedT = atoi(st);
        p.FinishedT = atoi(fin);
      }
      bool cumulative = sign == "=";
      if (cumulative) {
        cumulative_seen = true;
      } else {
        sum_samples = addSaturated(sum_samples, atoi(samples));
        sum_errors = addSaturated(sum_errors, atoi(errs));
      }
      if (cumulative || !cumulative_seen) {
        p.Elapsed = elapsed;
        p.Throughput = atof(tput);
        p.AvgMs = atoi(avg);
        p.MinMs = atoi(mn);
        p.MaxMs = atoi(mx);
        p.ErrorPct = atof(pct);
        p.Samples = cumulative ? atoi(samples) : sum_samples;
        p.Errors = cumulative ? atoi(errs) : sum_errors;
      }
      summary_seen = true;
    } else if (Contains(line, "Tidying up")) {
      p.Phase = "tidying";
      p.Message = std::string(line);
    } else if (Contains(line, "end of run")) {
      p.Phase = "finished";
      p.Message = std::string(line);
    } else if (line.size() >= 8 && line.starts_with("--- ") && line.ends_with(" ---")) {
      p.Phase = "finished";
      p.Message = std::string(Trim(line, "- \t\r"));
    } else if (p.Message.empty()) {
      p.Message = std::string(line);
    }
  }
  if (p.Phase == "starting" && summary_seen) p.Phase = "running";
  return p;
}

Result<std::pair<std::string, std::string>> makeRunFolder(const std::string& root,
                                                          std::string_view name, Time now) {
  if (auto made = MkdirAll(root); !made) return Fail(made.error());
  // A folder that exists already belongs to another start of the same name in the same
  // millisecond: the next millisecond is tried, exclusively, a bounded number of times.
  for (int i = 0; i < 1000; i++) {
    std::string id = std::string(name) + "-" + runStamp(now + std::chrono::milliseconds(i));
    std::string dir = JoinPath(root, id);
    if (::mkdir(dir.c_str(), 0755) == 0) return std::pair{id, dir};
    if (errno != EEXIST) return Fail(std::strerror(errno));
  }
  return Fail("no free run folder");
}

// ---- Registry ------------------------------------------------------------------------------

Registry::Registry(RegistryOptions opts) : opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &SystemClock();
  if (!opts_.read_memory) opts_.read_memory = sysmem::Read;
}

Registry::~Registry() {
  StopAll();
  waitIdle();
  sampler_.request_stop();
  cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
}

void Registry::SetOnRunEnded(std::function<void(const jmeterRun&)> fn) {
  std::lock_guard lock(jmeterMu);
  opts_.on_run_ended = std::move(fn);
}

int64_t Registry::countLiveLocked(const std::string* scope) const {
  int64_t n = 0;
  for (const auto& r : jmeterRuns) {
    if (scope != nullptr && r->Scope != *scope) continue;
    if (r->Status == "running" || (r->proc && !r->reaped && r->Status == "stopped")) n++;
  }
  return n;
}

int64_t Registry::countLiveJMeterRuns() {
  std::lock_guard lock(jmeterMu);
  return countLiveLocked(nullptr);
}

int64_t Registry::countLiveJMeterRunsFor(std::string_view scope) {
  std::lock_guard lock(jmeterMu);
  std::string s(scope);
  return countLiveLocked(&s);
}

std::variant<Registry::Refused, Error, RunPtr> Registry::Register(
    RunPtr rec, const std::function<Result<void>(jmeterRun&)>& start) {
  {
    std::lock_guard lock(jmeterMu);
    int64_t live = countLiveLocked(nullptr);
    if (live >= maxConcurrentRuns) return Refused{live};
    if (auto started = start(*rec); !started) return started.error();
    rec->Status = "running";
    jmeterRuns.push_back(rec);
    trimJMeterHistoryLocked();
    startMemorySamplerLocked();
    reapers_++;
  }
  auto reaping = reaping_.Go([this, rec](std::stop_token) { reapJMeterRun(rec); });
  if (!reaping) {
    // Shutting down: the run ends at once, and its caller reaps it.
    (void)rec->proc->Stop();
    reapJMeterRun(rec);
  }
  return rec;
}

void Registry::trimJMeterHistoryLocked() {
  if (jmeterRuns.size() <= kHistoryPerScope) return;
  std::map<std::string, int64_t> excess;
  for (const auto& r : jmeterRuns) excess[r->Scope]++;
  for (auto& [scope, n] : excess) n -= static_cast<int64_t>(kHistoryPerScope);
  std::vector<RunPtr> kept;
  for (auto& r : jmeterRuns) {
    int64_t& ex = excess[r->Scope];
    if (ex < 1 || r->Status == "running" || (r->proc && !r->reaped)) {
      kept.push_back(r);
    } else {
      ex--;
    }
  }
  jmeterRuns = std::move(kept);
}

void Registry::startMemorySamplerLocked() {
  if (samplerRunning) return;
  samplerRunning = true;
  // The previous task has cleared the flag and is ending without the lock.
  if (sampler_.joinable()) sampler_.join();
  sampler_ = std::jthread([this](std::stop_token st) { sampler(st); });
}

bool Registry::samplePeaks(const sysmem::Stats& m) {
  bool any = false;
  for (auto& r : jmeterRuns) {
    if (r->Status != "running") continue;
    any = true;
    if (m.UsedMB > r->PeakUsedMB) {
      r->PeakUsedMB = m.UsedMB;
      r->PeakUsedPct = m.UsedPercent;
    }
  }
  return any;
}

void Registry::sampler(std::stop_token st) {
  while (true) {
    {
      std::unique_lock lock(jmeterMu);
      cv_.wait_for(lock, st, opts_.sample_every, [] { return false; });
      if (st.stop_requested()) {
        samplerRunning = false;
        return;
      }
    }
    sysmem::Stats m = opts_.read_memory();
    std::lock_guard lock(jmeterMu);
    if (!samplePeaks(m) || st.stop_requested()) {
      samplerRunning = false;
      return;
    }
  }
}

namespace {
std::string closingLine(const std::string& status, const std::string& err) {
  if (status == "failed") return "\n--- RUN EXITED WITH ERROR: " + err + " ---\n";
  if (status == "stopped") return "\n--- RUN STOPPED BY USER ---\n";
  return "\n--- RUN COMPLETED SUCCESSFULLY ---\n";
}
}  // namespace

void Registry::reapJMeterRun(RunPtr rec) {
  Result<void> waited = rec->proc->Wait();
  std::optional<std::string> verdict = rec->proc->Verdict();
  std::string status, err;
  {
    std::lock_guard lock(jmeterMu);
    bool stopped = rec->Status == "stopped";
    rec->EndedAt = opts_.clock->Now();
    rec->reaped = true;
    if (verdict) rec->Verdict = *verdict;
    if (!stopped) {
      if (!waited) {
        rec->Status = "failed";
        rec->Err = waited.error().message();
      } else {
        rec->Status = "completed";
      }
    }
    status = rec->Status;
    err = rec->Err;
  }
  if (auto console = rec->proc->Console()) {
    console->Write(closingLine(status, err));
    console->Close();
  }
  JMeterProgress progress = parseJMeterProgress(readJMeterConsole(rec->Scope, rec->ID));
  jmeterRun copy;
  std::function<void(const jmeterRun&)> hook;
  {
    std::lock_guard lock(jmeterMu);
    rec->finalProgress = progress;
    copy = *rec;
    hook = opts_.on_run_ended;
  }
  if (hook) hook(copy);
  std::lock_guard lock(jmeterMu);
  reapers_--;
  cv_.notify_all();
}

std::vector<jmeterRun> Registry::Snapshot(std::string_view scope) {
  std::lock_guard lock(jmeterMu);
  std::vector<jmeterRun> out;
  for (const auto& r : jmeterRuns) {
    if (r->Scope == scope) out.push_back(*r);
  }
  return out;
}

std::optional<jmeterRun> Registry::Find(std::string_view scope, std::string_view id) {
  std::lock_guard lock(jmeterMu);
  for (const auto& r : jmeterRuns) {
    if (r->Scope == scope && r->ID == id) return *r;
  }
  return std::nullopt;
}

RunPtr Registry::FindShared(std::string_view scope, std::string_view id) {
  std::lock_guard lock(jmeterMu);
  for (const auto& r : jmeterRuns) {
    if (r->Scope == scope && r->ID == id) return r;
  }
  return nullptr;
}

std::vector<RunPtr> Registry::MarkStopped(std::string_view scope, std::string_view id) {
  std::lock_guard lock(jmeterMu);
  std::vector<RunPtr> out;
  for (auto& r : jmeterRuns) {
    if (r->Scope != scope || r->Status != "running") continue;
    if (!id.empty() && r->ID != id) continue;
    r->Status = "stopped";
    out.push_back(r);
  }
  return out;
}

void Registry::ClearEnded(std::string_view scope) {
  std::lock_guard lock(jmeterMu);
  std::vector<RunPtr> kept;
  for (auto& r : jmeterRuns) {
    if (r->Scope != scope || r->Status == "running" || (r->proc && !r->reaped)) kept.push_back(r);
  }
  jmeterRuns = std::move(kept);
}

void Registry::StopAll() {
  std::vector<RunPtr> running;
  {
    std::lock_guard lock(jmeterMu);
    for (auto& r : jmeterRuns) {
      if (r->Status == "running" && r->proc) {
        r->Status = "stopped";
        running.push_back(r);
      }
    }
  }
  for (auto& r : running) (void)r->proc->Stop();
}

TaskGroup& backgroundTasks() {
  static TaskGroup* tasks = new TaskGroup;  // stopped by StopBackgroundTasks, never freed
  return *tasks;
}

bool StopBackgroundTasks(Duration limit) {
  backgroundTasks().Stop();
  return backgroundTasks().Wait(limit);
}

bool Registry::Shutdown(Duration limit) {
  StopAll();
  reaping_.Stop();
  if (!reaping_.Wait(limit)) return false;
  sampler_.request_stop();
  cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  return true;
}

void Registry::addForTest(RunPtr rec) {
  std::lock_guard lock(jmeterMu);
  jmeterRuns.push_back(std::move(rec));
  trimJMeterHistoryLocked();
}

void Registry::waitIdle() {
  std::unique_lock lock(jmeterMu);
  cv_.wait(lock, [this] { return reapers_ == 0; });
}

}  // namespace vl::modules::load_tests
