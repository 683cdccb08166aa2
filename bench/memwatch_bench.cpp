// Memory timelines at their limits: a recording of 200 series for one hour at one sample a
// second, fed by a scripted sampler on fake time, then the reset live read (900 points) and the
// summary timed, and the recording's resident size beside the raw float32 size of its values.
// Then this machine's sampler, timed per tick over the real /proc.
//   memwatch_bench [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "api/modules/memory/memwatch_samplers.h"
#include "memwatch/test_support.h"

using namespace vl;
using namespace std::chrono_literals;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F>
double msPer(int rounds, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  constexpr int kSeries = 200;
  constexpr int kTicks = 3600;
  memwatch::testing::Rig rig;
  std::vector<memwatch::MemReading> readings;
  for (int i = 0; i < kSeries; ++i) {
    readings.push_back(memwatch::testing::Reading("docker:svc-" + std::to_string(i), 100 + i));
  }
  auto s = rig.Make(memwatch::Config{.Window = 1h + 1min});
  s->Hold(memwatch::testing::Rig::Viewer());
  const long before = rssKiB();
  for (int t = 0; t < kTicks; ++t) {
    for (int i = 0; i < kSeries; ++i) readings[i].MB = 100 + i + (t % 60);
    rig.sampler->Push({readings, {memwatch::testing::OkSource()}}, 1s);
    s->SampleNow(Context::Background());
  }
  const long after = rssKiB();
  size_t points = 0;
  const double live = msPer(rounds, [&] { points = s->Since("", 900).points.size(); });
  const double summary = msPer(rounds, [&] { (void)s->GetSummary(0, 0, 0, 6); });
  std::printf("recording: %d series x %d samples\n", kSeries, kTicks);
  std::printf("reset live read (%zu points): %.2f ms\n", points, live);
  std::printf("summary: %.2f ms\n", summary);
  std::printf("recording RSS growth: %.1f MiB; raw float32 values: %.1f MiB\n",
              static_cast<double>(after - before) / 1024,
              static_cast<double>(kSeries) * kTicks * 4 / (1 << 20));
  s->Stop("user");

  auto local = modules::memory::newLocalSampler(
      nullptr, actions::Env{.ID = "local", .Type = "linux"}, modules::memory::LocalSamplerDeps{});
  size_t series = 0;
  (void)local->SampleMem(Context::Background());  // fills the command-line cache once
  const double tick =
      msPer(rounds, [&] { series = local->SampleMem(Context::Background()).readings.size(); });
  std::printf("this machine's sampler: %.2f ms per tick (%zu series)\n", tick, series);
  return 0;
}
