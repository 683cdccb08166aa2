// The native run engine: Start normalises and validates a suite, creates the run folder and
// runs the load in the background, leaving console.log (summary lines in the form of JMeter's
// summariser), result.jtl (JMeter's CSV layout) and the report folder behind. Virtual users
// are coroutines on a few io threads; the run task, the sample writer and the summariser are
// threads of the run.
//
// Thread safety: every method of Run may be called from any thread at any time; Result is
// read only after Done() has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "loadgen/records.h"
#include "loadgen/stats.h"
#include "loadgen/suite.h"
#include "loadgen/watcher.h"

namespace vl::http::async {
class Timeline;
class RoundTripper;
}  // namespace vl::http::async

namespace vl::loadgen {

// Called with the network ("tcp4", "tcp6") and "ip:port" before each connection; an error
// refuses it.
using DialControlFunc =
    std::function<vl::Result<void>(const std::string& network, const std::string& address)>;

struct Options {
  std::string Dir;
  Duration SummaryEvery{0};    // zero or less: 5 s
  const Clock* Now = nullptr;  // absent: the wall clock
  // The steady time of ramp-ups, the rate ceiling, think times, the profile and the duration;
  // absent: the steady clock. Tests pass a virtual one (with a matching Now); it must outlive
  // the run.
  http::async::Timeline* Timeline = nullptr;
  // When set, every request goes through it unchanged, and redirects are followed without a
  // limit of the engine's own; DialControl and the environment's proxy then play no part.
  std::shared_ptr<http::async::RoundTripper> Transport;
  DialControlFunc DialControl;  // the environment's proxy is used only without it
  // Whether the run may send to this machine (the reach of whoever started it, or of whoever
  // saved the schedule that did): without it every address of this machine is refused, by the
  // client and by the raw sockets alike.
  bool ReachesThisMachine = false;
  bool InsecureSkipVerify = false;
  std::optional<Statistics> Baseline;
  std::string BaselineRun;
  loadgen::SampleTarget SampleTarget;
  // Io threads that carry the virtual users; 0 picks the cores, at most 8.
  size_t IoThreads = 0;
  // A run whose requests never change goes on raw sockets instead of through the client: the
  // same samples for less work per request. Tests turn it off to compare the two.
  bool Direct = true;
};

struct LiveStep {
  std::string Label;
  int64_t Samples = 0;
  int64_t Errors = 0;
  double ErrorPct = 0;
  double AvgMs = 0;
  double P95Ms = 0;
  double MaxMs = 0;
  double Throughput = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("label", &LiveStep::Label), json::Field("samples", &LiveStep::Samples),
        json::Field("errors", &LiveStep::Errors), json::Field("errorPct", &LiveStep::ErrorPct),
        json::Field("avgMs", &LiveStep::AvgMs), json::Field("p95Ms", &LiveStep::P95Ms),
        json::Field("maxMs", &LiveStep::MaxMs), json::Field("throughput", &LiveStep::Throughput));
  }
};

struct LiveSnapshot {
  double ElapsedSec = 0;
  std::string Model;
  int64_t Samples = 0;
  int64_t Errors = 0;
  int64_t Active = 0;
  int64_t Iterations = 0;
  int64_t Dropped = 0;
  double Planned = 0;
  std::vector<TimePoint> Points;
  std::vector<LiveStep> Steps;
  static constexpr auto JsonFields() {
    using S = LiveSnapshot;
    return std::make_tuple(
        json::Field("elapsedSec", &S::ElapsedSec), json::Field("model", &S::Model),
        json::Field("samples", &S::Samples), json::Field("errors", &S::Errors),
        json::Field("activeUsers", &S::Active), json::Field("iterations", &S::Iterations),
        json::Field("droppedIterations", &S::Dropped),
        json::Field("planned", &S::Planned, json::kOmitEmpty), json::Field("points", &S::Points),
        json::Field("steps", &S::Steps));
  }
};

struct shared;
struct RunState;

class Run {
 public:
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Blocks until the run task has finished (report included); its error, none when the run
  // ended normally or was stopped.
  vl::Result<void> Wait();
  // Ends the load at once; the run then finishes as usual. Always succeeds, any number of times.
  vl::Result<void> Stop();
  // Ends when the run task has finished.
  Context Done() const;
  // "passed" or "failed" once the verdict is set, else empty.
  std::string Verdict();
  struct ProgressFigures {
    int64_t samples = 0, errors = 0, users = 0;
  };
  ProgressFigures Progress();
  // The live figures from second `since` on; safe before set-up and after the end.
  LiveSnapshot Live(int64_t since);

  loadgen::Suite Suite;
  std::string Dir;
  loadgen::Result Result;

  // For the engine's parts only.
  std::unique_ptr<RunState> st;

 private:
  Run();
  friend vl::Result<std::shared_ptr<Run>> Start(loadgen::Suite s, Options o);
};

// Normalises and validates a copy of the suite, creates the folder and starts the run task.
vl::Result<std::shared_ptr<Run>> Start(Suite s, Options o);

// "hh:mm:ss" of the whole seconds (negative as zero; hours may pass 99).
std::string fmtHMS(Duration d);
// One summary line of the console, line feed included.
std::string summaryLine(char sign, int64_t samples, Duration span, double avgMs, double minMs,
                        double maxMs, int64_t errors, const int64_t* users3);
// A record of result.jtl, line feed included, quoted as a standard CSV writer does.
std::string csvRecord(const std::vector<std::string>& fields);
std::vector<std::string> jtlRow(const Sample& s);
// "Tue Jan 06 15:04:05 UTC 2026" in the local zone.
std::string tidyStamp(Time t);

}  // namespace vl::loadgen
