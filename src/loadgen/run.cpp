// The run task: files, banner, client, collector, sample writer, summariser, watcher, driver,
// report and the closing lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "loadgen/engine_internal.h"
#include "loadgen/report.h"

namespace vl::loadgen {

using namespace std::chrono_literals;

// ---- Text forms -----------------------------------------------------------------------------

std::string fmtHMS(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string summaryLine(char sign, int64_t samples, Duration span, double avgMs, double minMs,
                        double maxMs, int64_t errors, const int64_t* users3) {
  double secs = std::chrono::duration<double>(span).count();
  double rate = secs > 0 ? static_cast<double>(samples) / secs : 0;
  double pct = samples > 0 ? static_cast<double>(errors) / static_cast<double>(samples) * 100 : 0;
  std::string line = fmt::format(
      "summary {} {:>6} in {} = {:6.1f}/s Avg: {:>5} Min: {:>5} Max: {:>5} Err: {:>5} ({:.2f}%)",
      sign, samples, fmtHMS(span), rate, static_cast<int64_t>(avgMs), static_cast<int64_t>(minMs),
      static_cast<int64_t>(maxMs), errors, pct);
  if (users3)
    line += fmt::format(" Active: {} Started: {} Finished: {}", users3[0], users3[1], users3[2]);
  return line + "\n";
}

namespace {

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\." || IsSpace(f[0])) return true;
  // One pass over the field: find_first_of looks each byte up in the set with a call.
  for (char c : f)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

// One field as csvRecord writes it.
void appendCsvField(std::string& out, std::string_view f) {
  bool quote = needsQuotes(f);
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"')
      out += "\"\"";
    else
      out += c;
  }
  out += '"';
}

}  // namespace

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    appendCsvField(out, fields[i]);
  }
  return out + "\n";
}

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void appendJtlRecord(std::string& out, const Sample& s) {
  auto ms = [](Duration d) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // Numbers never need quotes.
  appendInt(out, UnixMillis(s.Start));
  out += ',';
  appendInt(out, ms(s.Elapsed));
  out += ',';
  appendCsvField(out, s.Label);
  out += ',';
  appendCsvField(out, s.Code);
  out += ',';
  appendCsvField(out, s.Message);
  out += ',';
  appendCsvField(out, s.Thread);
  out += s.Success ? ",text,true," : ",text,false,";
  appendCsvField(out, s.Failure);
  out += ',';
  appendInt(out, s.Bytes);
  out += ',';
  appendInt(out, s.SentBytes);
  out += ',';
  appendInt(out, s.AllThread);
  out += ',';
  appendInt(out, s.AllThread);
  out += ',';
  appendInt(out, ms(s.Latency));
  out += ",0,";
  appendInt(out, ms(s.Connect));
  out += '\n';
}

std::vector<std::string> jtlRow(const Sample& s) {
  auto ms = [](Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  return {std::to_string(UnixMillis(s.Start)),
          ms(s.Elapsed),
          s.Label,
          s.Code,
          s.Message,
          s.Thread,
          "text",
          s.Success ? "true" : "false",
          s.Failure,
          std::to_string(s.Bytes),
          std::to_string(s.SentBytes),
          std::to_string(s.AllThread),
          std::to_string(s.AllThread),
          ms(s.Latency),
          "0",
          ms(s.Connect)};
}

std::string tidyStamp(Time t) {
  std::time_t tt = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Z %Y", &tm);
  return buf;
}

// ---- Console and sample log -----------------------------------------------------------------

int64_t RunState::sum(std::atomic<int64_t> ioCounts::*figure) const {
  int64_t n = 0;
  for (size_t k = 0; k < ioThreads; ++k) n += (counts[k].*figure).load(std::memory_order_relaxed);
  return n;
}

void RunState::line(const std::string& text) {
  std::string l = text;
  if (l.empty() || l.back() != '\n') l += '\n';
  std::lock_guard lock(consoleMu);
  if (consoleFd < 0) return;
  // Write errors of the console are ignored.
  ssize_t n = ::write(consoleFd, l.data(), l.size());
  (void)n;
}

namespace {

const char* const kJtlHeader[] = {"timeStamp",       "elapsed",    "label",     "responseCode",
                                  "responseMessage", "threadName", "dataType",  "success",
                                  "failureMessage",  "bytes",      "sentBytes", "grpThreads",
                                  "allThreads",      "Latency",    "IdleTime",  "Connect"};

// A file opened with mode 0666 before the umask, emptied.
vl::Result<int> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return fd;
}

// The sample log, written in blocks of 4096 bytes; the first write error is kept.
class jtlWriter {
 public:
  explicit jtlWriter(int fd) : fd_(fd) {}
  void record(const std::vector<std::string>& fields) {
    buf_ += csvRecord(fields);
    if (buf_.size() >= 4096) flushBlocks(false);
  }
  // Records already written out.
  void lines(std::string_view text) {
    buf_ += text;
    if (buf_.size() >= 4096) flushBlocks(false);
  }
  void flush() { flushBlocks(true); }
  const std::optional<Error>& err() const { return err_; }

 private:
  void flushBlocks(bool all) {
    size_t n = all ? buf_.size() : buf_.size() / 4096 * 4096;
    size_t off = 0;
    while (off < n && !err_) {
      ssize_t w = ::write(fd_, buf_.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = Error::FromErrno("write result.jtl", errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    buf_.erase(0, n);
  }
  int fd_;
  std::string buf_;
  std::optional<Error> err_;
};

std::string rateText(double rps) {
  return rps > 0 ? fmt::format("{:.4g} req/s ceiling", rps) : "unthrottled";
}

void writeBanner(RunState& st, const Suite& s) {
  st.line("Starting native load test (velmora loadgen)");
  st.line("Suite: " + s.Name);
  if (!s.Description.empty()) st.line("       " + s.Description);
  std::string base = expand(s.BaseUrl, s.Variables);
  if (!base.empty()) st.line("Base:  " + base);
  const auto& l = s.Load;
  std::string model = Model(l);
  if (model == "classic") {
    std::string iter = l.DurationSec < 1 ? fmt::format("{} loop(s)", l.Loops)
                                         : fmt::format("{}s duration", l.DurationSec);
    st.line(fmt::format("Load:  {} user(s), {}s ramp-up, {}, {}, {}s timeout", l.Users, l.RampUpSec,
                        iter, rateText(l.RpsLimit), l.TimeoutSec));
  } else {
    st.line(fmt::format("Load:  {} model, {}, {}, {}s timeout", model, Describe(l),
                        rateText(l.RpsLimit), l.TimeoutSec));
  }
  for (size_t i = 0; i < s.Steps.size(); ++i)
    st.line(fmt::format("Step {}: {} {}", i + 1, s.Steps[i].Method, s.Steps[i].Url));
  for (const auto& sc : s.Scenarios) {
    st.line(fmt::format("Scenario {} (weight {}):", sc.Name, sc.Weight));
    for (size_t i = 0; i < sc.Steps.size(); ++i)
      st.line(fmt::format("  Step {}: {} {}", i + 1, sc.Steps[i].Method, sc.Steps[i].Url));
  }
  st.line("Cookies: " + s.Cookies);
  for (const auto& d : s.Data) st.line("Data:  " + d.Shape());
  for (const auto& c : s.Criteria) st.line("Criterion: " + Describe(c));
  for (const auto& n : st.notes) st.line("NOTE " + n);
  int64_t expected = ExpectedSamples(s);
  if (expected > 0) st.line(fmt::format("Expecting {} samples", expected));
  st.line("");
}

std::string criterionLine(const CriterionResult& c) {
  std::string l = fmt::format("CRITERION {} {}", c.Passed ? "PASS" : "FAIL", c.Description);
  if (c.Criterion && c.Reason != "no samples")
    l += " (measured " + fmtBound(c.Unit, c.Actual) + ")";
  if (!c.Passed && !c.Reason.empty()) l += " \u2014 " + c.Reason;
  return l;
}

// One thread per core the process may run on (each with its own connections), at most 8.
size_t ioThreadCount(size_t asked) {
  if (asked > 0) return asked;
  cpu_set_t set;
  size_t n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n, 1, 8);
}

vl::Result<void> execute(Run& r) {
  auto& st = *r.st;
  const auto& s = r.Suite;
  const auto& l = s.Load;
  r.Result.Started = st.clock->Now();
  async::Timeline& timeline = st.opts.Timeline ? *st.opts.Timeline : async::SteadyTimeline();
  // Pacing and the duration run on the timeline; the summary period on the steady clock.
  auto startSteady = timeline.now();
  auto startReal = std::chrono::steady_clock::now();

  auto console = createFile((std::filesystem::path(r.Dir) / "console.log").string());
  if (!console)
    return std::unexpected(
        Error::WithCause("creating console log: " + console.error().message(), console.error()));
  {
    std::lock_guard lock(st.consoleMu);
    st.consoleFd = *console;
  }
  auto jtlFd = createFile((std::filesystem::path(r.Dir) / "result.jtl").string());
  if (!jtlFd) {
    std::lock_guard lock(st.consoleMu);
    ::close(st.consoleFd);
    st.consoleFd = -1;
    return std::unexpected(
        Error::WithCause("creating result.jtl: " + jtlFd.error().message(), jtlFd.error()));
  }
  struct closer {
    RunState& st;
    int fd;
    ~closer() {
      ::close(fd);
      std::lock_guard lock(st.consoleMu);
      ::close(st.consoleFd);
      st.consoleFd = -1;
    }
  } closeFiles{st, *jtlFd};

  jtlWriter jtl(*jtlFd);
  jtl.record(std::vector<std::string>(std::begin(kJtlHeader), std::end(kJtlHeader)));
  writeBanner(st, s);

  // The load context: the run's, bounded by the duration.
  std::optional<SteadyTime> loadDeadline;
  if (l.DurationSec > 0) loadDeadline = startSteady + std::chrono::seconds(l.DurationSec);
  async::Stopper stopper(loadDeadline, &timeline);
  std::stop_callback linkStop(st.ctx.Token(), [&stopper] { stopper.Stop(); });

  async::Options co;
  co.connectTimeout = std::chrono::seconds(l.TimeoutSec > 0 ? l.TimeoutSec : 30);
  co.keepAlive = l.KeepAlive.value_or(true);
  co.maxIdle = static_cast<size_t>(std::max<int64_t>(l.Users, 0)) + 16;
  co.insecureSkipVerify = st.opts.InsecureSkipVerify;
  co.dialControl = st.opts.DialControl;
  co.maxRedirects = 10;
  if (st.opts.Transport) {
    co.transport = st.opts.Transport;
    co.maxRedirects = -1;  // each request is still bounded by its time-out
  }
  SampleQueue queue(kQueueSize);
  // Declared before the io threads: a batch's timer may call it once more as they end.
  std::optional<sampleBatches> batches;
  async::IoThreads io(st.ioThreads);
  batches.emplace(queue, io);
  auto client = std::make_unique<async::Client>(co);

  auto col = NewCollector(r.Result.Started, l.ApdexToleratedMs);
  liveTiming timing;
  {
    std::lock_guard lock(st.colMu);
    st.col = std::move(col);
    st.started = r.Result.Started;
  }

  std::jthread writer([&] {
    // The users' threads go first: a wake of the writer never takes a core from one of them
    // in the middle of its work (which would show as the run's slowest requests).
    sched_param batchPolicy{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batchPolicy);
    samplePack batch;
    while (queue.popAll(batch)) {
      {
        std::lock_guard lock(st.colMu);
        for (const auto& sm : batch.list) st.col->Add(sm);
      }
      timing.addAll(batch.list);
      jtl.lines(batch.jtl);
    }
  });

  shared sh;
  Duration every = st.opts.SummaryEvery;
  std::jthread summariser([&](std::stop_token stop) {
    auto lastTick = startReal;
    int64_t lastDone = 0, lastFailed = 0;
    std::mutex m;
    std::condition_variable_any cv;
    auto next = startReal + every;
    while (true) {
      std::unique_lock lock(m);
      if (cv.wait_until(lock, stop, next, [] { return false; })) break;
      if (stop.stop_requested()) break;
      auto now = std::chrono::steady_clock::now();
      next += every;
      int64_t done = st.sum(&ioCounts::done), failed = st.sum(&ioCounts::failed);
      if (done == 0) continue;
      auto d = timing.drain();
      int64_t active = sh.active.load();
      int64_t users3[3] = {active, active, l.Users - active};
      st.line(summaryLine('+', done - lastDone, now - lastTick, d.mean, d.min, d.max,
                          failed - lastFailed, users3));
      st.line(summaryLine('=', done, now - startReal, d.mean, d.min, d.max, failed, nullptr));
      lastTick = now;
      lastDone = done;
      lastFailed = failed;
    }
  });

  std::unique_ptr<targetWatcher> watcher;
  std::jthread watcherTask;
  auto [watchStop, stopWatch] = Context::WithCancel(Context::Background());
  if (s.Monitor) {
    loadgen::SampleTarget fn = st.opts.SampleTarget;
    if (!fn)
      fn = [](const Context&) -> vl::Result<TargetReading> {
        return Fail("this panel cannot read that environment's host");
      };
    int64_t every = s.Monitor->IntervalSec > 0 ? s.Monitor->IntervalSec : 5;
    watcher = std::make_unique<targetWatcher>(fn, std::chrono::seconds(every), r.Result.Started,
                                              s.Monitor->Environment, *st.clock);
    st.line(fmt::format("Watching {} every {}s", s.Monitor->Environment, every));
    watcherTask = std::jthread([&, ws = watchStop] { watcher->run(st.ctx, ws); });
  }

  rateLimiter limiter(l.RpsLimit, startSteady);
  sh.client = client.get();
  sh.limiter = &limiter;
  sh.out = &*batches;
  sh.queue = &queue;
  sh.stop = &stopper;
  sh.io = &io;
  sh.scenarioCount = s.Scenarios.size();
  sh.scenarios = std::make_unique<std::atomic<int64_t>[]>(std::max<size_t>(sh.scenarioCount, 1));
  sh.fixed.emplace_back();
  for (const auto& step : s.Steps) sh.fixed.back().push_back(fixStep(s, step));
  for (const auto& sc : s.Scenarios) {
    sh.fixed.emplace_back();
    for (const auto& step : sc.Steps) sh.fixed.back().push_back(fixStep(s, step));
  }
  {
    std::lock_guard lock(st.colMu);
    st.sh = &sh;
  }

  std::string model = Model(l);
  if (model == "open")
    driveOpen(r, sh, startSteady);
  else if (model == "stages")
    driveStages(r, sh, startSteady);
  else if (!driveDirect(r, sh, startSteady))
    driveClassic(r, sh, startSteady);

  stopWatch();
  if (watcherTask.joinable()) watcherTask.join();
  if (watcher && !st.ctx.Done()) watcher->take(Context::Background());

  // Every user has ended: what their threads still hold goes to the writer.
  batches->finish();
  queue.close();
  writer.join();
  summariser.request_stop();
  summariser.join();

  auto& res = r.Result;
  res.Ended = st.clock->Now();
  res.Samples = st.sum(&ioCounts::done);
  res.Errors = st.sum(&ioCounts::failed);
  res.Iterations = st.sum(&ioCounts::iterations);
  res.Dropped = sh.dropped.load();
  if (!s.Scenarios.empty())
    for (size_t i = 0; i < sh.scenarioCount; ++i)
      res.ScenarioIterations.push_back(sh.scenarios[i].load());
  if (res.Dropped > 0)
    st.line(fmt::format("WARN {} iteration(s) dropped: they were due, but all {} users were busy",
                        res.Dropped, l.Users));
  res.Complete = !st.stopped.load() && !st.ctx.Done();
  jtl.flush();
  if (jtl.err()) st.line("WARN could not write result.jtl: " + jtl.err()->message());

  double avg = 0, mn = 0, mx = 0;
  {
    std::lock_guard lock(st.colMu);
    auto& t = st.col->Total;
    if (t.Count > 0) {
      avg = t.SumMs / static_cast<double>(t.Count);
      mn = t.MinMs;
      mx = t.MaxMs;
    }
  }
  st.line(summaryLine('=', res.Samples, res.Ended - res.Started, avg, mn, mx, res.Errors, nullptr));
  st.line("Tidying up ...    @ " + tidyStamp(res.Ended));

  std::optional<TargetStats> target;
  if (watcher) target = watcher->stats();
  if (st.opts.Baseline) st.line("Comparing with baseline " + st.opts.BaselineRun);
  std::string reportDir = (std::filesystem::path(r.Dir) / "report").string();
  ReportOutcome out;
  {
    std::lock_guard lock(st.colMu);
    st.sh = nullptr;  // the shared record goes away with this function
    st.finished = true;
    out = WriteReport(reportDir, *st.col, s, res, st.opts.BaselineRun, st.opts.Baseline, target);
  }
  if (!out.err)
    st.line("WARN could not write the HTML report: " + out.err.error().message());
  else
    st.line("Report written to " + (std::filesystem::path(reportDir) / "index.html").string());
  if (out.stats.verdict) {
    {
      std::lock_guard lock(st.mu);
      res.Verdict = out.stats.verdict;
    }
    for (const auto& c : out.stats.verdict->Results) st.line(criterionLine(c));
    st.line(out.stats.verdict->Passed ? "VERDICT PASSED" : "VERDICT FAILED");
  }
  st.line("... end of run");
  // Pooled connections belong to the io threads: the client goes first.
  client.reset();
  return Ok();
}

}  // namespace

// ---- Run ------------------------------------------------------------------------------------

Run::Run() : st(std::make_unique<RunState>()) {}

Run::~Run() {
  if (st->task.joinable()) {
    Stop();
    st->task.join();
  }
}

vl::Result<void> Run::Wait() {
  while (!st->doneCtx.WaitFor(std::chrono::hours(1))) {
  }
  if (st->err) return std::unexpected(*st->err);
  return Ok();
}

vl::Result<void> Run::Stop() {
  st->stopped.store(true);
  st->cancel();
  return Ok();
}

Context Run::Done() const { return st->doneCtx; }

std::string Run::Verdict() {
  std::lock_guard lock(st->mu);
  if (!Result.Verdict) return "";
  return Result.Verdict->Passed ? "passed" : "failed";
}

Run::ProgressFigures Run::Progress() {
  return {st->sum(&ioCounts::done), st->sum(&ioCounts::failed),
          st->liveUsrs.load(std::memory_order_relaxed)};
}

namespace {
double round1(double x) { return std::round(x * 10) / 10; }
}  // namespace

LiveSnapshot Run::Live(int64_t since) {
  LiveSnapshot snap;
  snap.Model = Model(Suite.Load);
  std::lock_guard lock(st->colMu);
  if (!st->col) return snap;
  double elapsed;
  if (st->finished && !IsZero(Result.Ended)) {
    elapsed = std::chrono::duration<double>(Result.Ended - Result.Started).count();
  } else if (st->finished) {
    elapsed = std::chrono::duration<double>(st->clock->Now() - st->started).count();
  } else {
    elapsed = std::chrono::duration<double>(st->clock->Now() - st->started).count();
  }
  snap.ElapsedSec = round1(elapsed);
  if (st->sh) {
    snap.Active = st->sh->active.load();
    snap.Iterations = st->sum(&ioCounts::iterations);
    snap.Dropped = st->sh->dropped.load();
  } else if (st->finished) {
    snap.Iterations = Result.Iterations;
    snap.Dropped = Result.Dropped;
  }
  if (snap.Model != "classic") snap.Planned = round1(levelAt(Suite.Load, elapsed));
  snap.Samples = st->col->Total.Count;
  snap.Errors = st->col->Total.Errors;
  snap.Points = st->col->SeriesFrom(since);
  for (auto* a : st->col->SortedLabels()) {
    LiveStep ls;
    ls.Label = a->Label;
    ls.Samples = a->Count;
    ls.Errors = a->Errors;
    if (a->Count > 0) {
      ls.ErrorPct = static_cast<double>(a->Errors) / static_cast<double>(a->Count) * 100;
      ls.AvgMs = a->SumMs / static_cast<double>(a->Count);
      ls.Throughput = a->DurationSec() > 0 ? static_cast<double>(a->Count) / a->DurationSec() : 0;
    }
    ls.P95Ms = a->Percentile(95);
    ls.MaxMs = a->MaxMs;
    snap.Steps.push_back(std::move(ls));
  }
  return snap;
}

vl::Result<std::shared_ptr<Run>> Start(Suite s, Options o) {
  auto notes = Normalize(s);
  if (auto v = Validate(s); !v) return std::unexpected(v.error());
  if (o.Dir.empty()) return Fail("loadgen: no output directory");
  if (o.SummaryEvery <= Duration::zero()) o.SummaryEvery = 5s;
  std::error_code ec;
  bool existed = std::filesystem::is_directory(o.Dir);
  std::filesystem::create_directories(o.Dir, ec);
  if (ec || !std::filesystem::is_directory(o.Dir)) {
    Error cause =
        ec ? Error::FromCode("mkdir " + o.Dir, ec) : Error("mkdir " + o.Dir + ": not a directory");
    return std::unexpected(
        Error::WithCause("loadgen: creating " + o.Dir + ": " + cause.message(), cause));
  }
  if (!existed) ::chmod(o.Dir.c_str(), 0755);
  std::shared_ptr<Run> r(new Run());
  r->Suite = std::move(s);
  r->Dir = o.Dir;
  auto& st = *r->st;
  if (o.Now) st.clock = o.Now;
  st.ioThreads = ioThreadCount(o.IoThreads);
  st.counts = std::make_unique<ioCounts[]>(st.ioThreads);
  st.opts = std::move(o);
  st.notes = std::move(notes);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st.ctx = ctx;
  st.cancel = cancel;
  auto [done, closeDone] = Context::WithCancel(Context::Background());
  st.doneCtx = done;
  st.closeDone = closeDone;
  Run* raw = r.get();
  st.task = std::jthread([raw] {
    auto res = execute(*raw);
    if (!res) raw->st->err = res.error();
    raw->st->cancel();
    raw->st->closeDone();
  });
  return r;
}

}  // namespace vl::loadgen
