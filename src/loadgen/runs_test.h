// Shared by the tests of whole runs: reading a run's files, and driving a run on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/http/async/timeline.h"
#include "base/strings.h"
#include "loadgen/engine.h"

namespace vl::loadgen::testrun {

namespace async = vl::http::async;
using namespace std::chrono_literals;

inline std::string readAll(const std::string& p) {
  auto t = ReadFile(p);
  return t ? *t : "";
}

// Wall and steady time that move together, and only when the test moves them.
class FakeTime : public Clock {
 public:
  FakeTime() : steady(std::chrono::steady_clock::now()), steady0_(steady.now()) {}
  Time Now() const override { return wall0_ + (steady.now() - steady0_); }
  SteadyTime start() const { return steady0_; }
  async::FakeTimeline steady;

 private:
  SteadyTime steady0_;
  Time wall0_ = FromUnix(1767225600);
};

struct Settle {
  Run::ProgressFigures progress;
  size_t sleepers = 0;
  int advances = 0;  // time moves so far
};

// Runs a run started on `ft` to its end: whenever `settled` holds (everything that should be
// asleep is), time jumps to the earliest sleeper. Fails after a bounded real wait.
inline void runToEnd(Run& r, FakeTime& ft, const std::function<bool(const Settle&)>& settled) {
  Settle st;
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!r.Done().WaitFor(1ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
        << "never settled: " << st.progress.samples << " samples, " << ft.steady.sleepers()
        << " sleepers after " << st.advances << " time moves";
    st.progress = r.Progress();
    st.sleepers = ft.steady.sleepers();
    if (!settled(st)) continue;
    if (auto next = ft.steady.next()) {
      ft.steady.advanceTo(*next);
      ++st.advances;
    }
  }
  ASSERT_TRUE(r.Wait());
}

struct JtlRow {
  int64_t offsetMs;  // from the run's start
  std::string label, thread;
};

inline std::vector<JtlRow> jtlRows(const Run& r, const std::string& path) {
  std::vector<JtlRow> rows;
  std::istringstream in(readAll(path));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto f = Split(line, ",");
    rows.push_back({std::stoll(f[0]) - UnixMillis(r.Result.Started), f[2], f[5]});
  }
  std::sort(rows.begin(), rows.end(), [](const JtlRow& a, const JtlRow& b) {
    return std::tie(a.offsetMs, a.thread) < std::tie(b.offsetMs, b.thread);
  });
  return rows;
}

inline Options fakeOptions(FakeTime& ft, const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.Now = &ft;
  o.Timeline = &ft.steady;
  o.ReachesThisMachine = true;  // the fake peers listen on this machine
  return o;
}

}  // namespace vl::loadgen::testrun
