// A load-test suite of the native engine: which requests to send, with which variables, test
// data and headers, under which load, judged by which criteria.
//
// A suite is read from JSON, then `Normalize` fills defaults and clamps limits (returning notes
// for the user), then `Validate` reports the first problem and compiles the regular expressions
// and data sets. Every caller applies both, in this order, before a run or a save. The compiled
// parts are shared read-only by the copies of a suite; only a data set's row counter changes
// during a run, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "loadgen/rand.h"

namespace re2 {
class RE2;
}

namespace vl::loadgen {

inline constexpr int64_t kMaxDurationSec = 21600;
inline constexpr int64_t kMaxUsers = 2000;
inline constexpr double kMaxRate = 10000;
inline constexpr size_t kMaxStages = 100;
inline constexpr size_t kMaxDataRows = 100000;

struct Header {
  std::string Name;
  std::string Value;
  bool operator==(const Header&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Header::Name),
                           json::Field("value", &Header::Value));
  }
};

struct Assert {
  std::vector<int> Status;
  std::string BodyContains;
  std::string BodyMatches;
  int64_t MaxMs = 0;
  // The compiled BodyMatches, filled by Validate; never written.
  std::shared_ptr<const re2::RE2> bodyRe;

  bool empty() const {
    return Status.empty() && BodyContains.empty() && BodyMatches.empty() && MaxMs == 0;
  }
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("status", &Assert::Status, kOmitEmpty),
                           json::Field("bodyContains", &Assert::BodyContains, kOmitEmpty),
                           json::Field("bodyMatches", &Assert::BodyMatches, kOmitEmpty),
                           json::Field("maxMs", &Assert::MaxMs, kOmitEmpty));
  }
};

struct Extract {
  std::string Var;
  std::string JsonPath;
  std::string Regex;
  std::string Header;
  std::string Cookie;
  std::string Default;
  // The compiled Regex, filled by Validate; never written.
  std::shared_ptr<const re2::RE2> re;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("var", &Extract::Var),
                           json::Field("jsonPath", &Extract::JsonPath, kOmitEmpty),
                           json::Field("regex", &Extract::Regex, kOmitEmpty),
                           json::Field("header", &Extract::Header, kOmitEmpty),
                           json::Field("cookie", &Extract::Cookie, kOmitEmpty),
                           json::Field("default", &Extract::Default, kOmitEmpty));
  }
};

struct Step {
  std::string Name;
  std::string Method;
  std::string Url;
  std::vector<loadgen::Header> Headers;
  std::string Body;
  int64_t ThinkTimeMs = 0;
  int64_t ThinkTimeMaxMs = 0;
  loadgen::Assert Assert;
  std::vector<loadgen::Extract> Extract;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("name", &Step::Name), json::Field("method", &Step::Method),
                           json::Field("url", &Step::Url),
                           json::Field("headers", &Step::Headers, kOmitEmpty),
                           json::Field("body", &Step::Body, kOmitEmpty),
                           json::Field("thinkTimeMs", &Step::ThinkTimeMs, kOmitEmpty),
                           json::Field("thinkTimeMaxMs", &Step::ThinkTimeMaxMs, kOmitEmpty),
                           json::Field("assert", &Step::Assert, kOmitEmpty),
                           json::Field("extract", &Step::Extract, kOmitEmpty));
  }
};

// CSV test data. After `compile` it holds its columns, rows and a row counter shared by every
// copy of the suite made after Validate.
struct DataSet {
  std::string Name;
  std::string Csv;
  std::string Mode;

  struct Compiled {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    std::atomic<int64_t> counter{0};
  };
  std::shared_ptr<Compiled> compiled;

  // Checks the mode, reads the CSV and enters the columns in `owners` (column name to the name
  // of the data set that has it, shared by all data sets of one suite).
  vl::Result<void> compile(std::map<std::string, std::string>& owners);
  // One row for user `user` (counted from 1); the set must be compiled and hold rows.
  const std::vector<std::string>& pick(int64_t user, Rand& rand) const;
  // "name: N row(s) of a, b, mode".
  std::string Shape() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &DataSet::Name), json::Field("csv", &DataSet::Csv),
                           json::Field("mode", &DataSet::Mode, json::kOmitEmpty));
  }
};

struct Scenario {
  std::string Name;
  int64_t Weight = 0;
  std::vector<Step> Steps;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Scenario::Name),
                           json::Field("weight", &Scenario::Weight, json::kOmitEmpty),
                           json::Field("steps", &Scenario::Steps));
  }
};

struct Stage {
  int64_t DurationSec = 0;
  std::optional<int64_t> Users;
  std::optional<double> Rate;
  // The stage's level: its users, else its rate, else 0.
  double value() const {
    if (Users) return static_cast<double>(*Users);
    if (Rate) return *Rate;
    return 0;
  }
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("durationSec", &Stage::DurationSec),
                           json::Field("users", &Stage::Users, kOmitEmpty),
                           json::Field("rate", &Stage::Rate, kOmitEmpty));
  }
};

struct Load {
  int64_t Users = 0;
  int64_t RampUpSec = 0;
  int64_t Loops = 0;
  int64_t DurationSec = 0;
  double RpsLimit = 0;
  int64_t TimeoutSec = 0;
  std::optional<bool> KeepAlive;
  int64_t ApdexToleratedMs = 0;
  std::vector<Stage> Stages;
  double ArrivalRate = 0;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(
        json::Field("users", &Load::Users), json::Field("rampUpSec", &Load::RampUpSec),
        json::Field("loops", &Load::Loops), json::Field("durationSec", &Load::DurationSec),
        json::Field("rpsLimit", &Load::RpsLimit, kOmitEmpty),
        json::Field("timeoutSec", &Load::TimeoutSec, kOmitEmpty),
        json::Field("keepAlive", &Load::KeepAlive, kOmitEmpty),
        json::Field("apdexToleratedMs", &Load::ApdexToleratedMs, kOmitEmpty),
        json::Field("stages", &Load::Stages, kOmitEmpty),
        json::Field("arrivalRate", &Load::ArrivalRate, kOmitEmpty));
  }
};

struct Monitor {
  std::string Environment;
  int64_t IntervalSec = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &Monitor::Environment),
                           json::Field("intervalSec", &Monitor::IntervalSec, json::kOmitEmpty));
  }
};

// One pass/fail rule of a run. An absent bound differs from a bound of 0.
struct Criterion {
  std::string Step;
  std::string Metric;
  std::optional<double> Max;
  std::optional<double> Min;
  std::optional<double> MaxRegressionPct;
  bool operator==(const Criterion&) const = default;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(
        json::Field("step", &Criterion::Step, kOmitEmpty),
        json::Field("metric", &Criterion::Metric), json::Field("max", &Criterion::Max, kOmitEmpty),
        json::Field("min", &Criterion::Min, kOmitEmpty),
        json::Field("maxRegressionPct", &Criterion::MaxRegressionPct, kOmitEmpty));
  }
};

struct Suite {
  std::string Name;
  std::string Description;
  std::string BaseUrl;
  std::vector<Header> Headers;
  std::map<std::string, std::string> Variables;
  std::vector<DataSet> Data;
  std::string Cookies;
  std::vector<Step> Steps;
  std::vector<Scenario> Scenarios;
  loadgen::Load Load;
  std::vector<Criterion> Criteria;
  std::optional<loadgen::Monitor> Monitor;
  std::string Schedule;
  std::vector<std::string> RunAfterDeploy;
  int64_t AfterDeploySec = 0;
  std::string Notify;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("name", &Suite::Name),
                           json::Field("description", &Suite::Description, kOmitEmpty),
                           json::Field("baseUrl", &Suite::BaseUrl, kOmitEmpty),
                           json::Field("headers", &Suite::Headers, kOmitEmpty),
                           json::Field("variables", &Suite::Variables, kOmitEmpty),
                           json::Field("data", &Suite::Data, kOmitEmpty),
                           json::Field("cookies", &Suite::Cookies, kOmitEmpty),
                           json::Field("steps", &Suite::Steps, kOmitEmpty),
                           json::Field("scenarios", &Suite::Scenarios, kOmitEmpty),
                           json::Field("load", &Suite::Load),
                           json::Field("criteria", &Suite::Criteria, kOmitEmpty),
                           json::Field("monitor", &Suite::Monitor, kOmitEmpty),
                           json::Field("schedule", &Suite::Schedule, kOmitEmpty),
                           json::Field("runAfterDeploy", &Suite::RunAfterDeploy, kOmitEmpty),
                           json::Field("afterDeploySec", &Suite::AfterDeploySec, kOmitEmpty),
                           json::Field("notify", &Suite::Notify, kOmitEmpty));
  }
};

// ---- Whole suites ---------------------------------------------------------------------------

// Fills defaults and clamps limits in place; the notes say what changed. Never fails.
std::vector<std::string> Normalize(Suite& s);
// The first problem, or nothing; on success the expressions and data sets are compiled. Call
// only after Normalize.
vl::Result<void> Validate(Suite& s);
// Samples a run will produce when fixed in advance (classic model, loops, equal scenarios),
// else 0.
int64_t ExpectedSamples(const Suite& s);

// ---- Variables and built-in functions ------------------------------------------------------

// What the built-in functions draw from: the clock for the time functions and one generator,
// safe for concurrent use, for the random ones (the uuid uses the secure source).
struct Runtime {
  const Clock* clock = &SystemClock();
  Rand* rand = &ProcessRand();
};

using Vars = std::map<std::string, std::string>;

// The text with its ${name} and ${__fn(args)} references replaced, in one pass.
std::string expand(std::string_view text, const Vars& vars, const Runtime& rt = {});
// A built-in function's value, or nullopt when it produces none for these arguments.
std::optional<std::string> callFunction(std::string_view name, std::string_view args, bool parens,
                                        const Runtime& rt = {});

// ---- Load shapes and scenarios -------------------------------------------------------------

// "open", "stages" or "classic".
std::string Model(const Load& l);
// Planned users (staged) or iterations per second (open) at t seconds.
double levelAt(const Load& l, double t);
// Iterations the open model plans to have started by t seconds.
double arrivalsBy(const Load& l, double t);
using NoteFunc = std::function<void(std::string)>;
void normalizeShape(Load& l, const NoteFunc& note);
vl::Result<void> validateShape(const Load& l);
// One line describing the load.
std::string Describe(const Load& l);
std::string describeStages(const std::vector<Stage>& stages,
                           const std::function<std::string(double)>& fmt_value);
// "1h 2m 5s".
std::string fmtSecs(int64_t s);

void normalizeScenarios(Suite& s);
vl::Result<void> validateScenarios(const Suite& s);
// The scenario for one iteration, drawn by weight. Needs a positive weight sum.
size_t pickScenario(const Suite& s, Rand& rand);

struct stepRef {
  std::string where;
  const Step* step = nullptr;
};
std::vector<stepRef> allSteps(const Suite& s);
size_t StepCount(const Suite& s);

// Waits d; true when it passed, false as soon as `done` ends first.
bool pause(const Context& done, Duration d);

// ---- Criteria ------------------------------------------------------------------------------

// Checks one criterion against its suite; the messages name the metric.
vl::Result<void> validate(const Criterion& c, const Suite& s);
// "p95 of Login ≤ 500 ms".
std::string Describe(const Criterion& c);
// The unit of a criterion's figure ("ms", "%", "req/s" or empty).
std::string criterionUnit(std::string_view metric);
bool isHostMetric(std::string_view metric);
bool isRunMetric(std::string_view metric);
// "apdex, avg, droppedIterations, ...".
std::string criterionMetricNames();
std::string fmtFigure(double x);
std::string fmtBound(std::string_view unit, double x);

}  // namespace vl::loadgen
