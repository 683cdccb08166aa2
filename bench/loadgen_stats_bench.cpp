// The load engine's statistics, timed with Google Benchmark: Add of the collector with ten
// labels whose reservoirs are full (its cost per sample bounds the engine), a percentile read
// after one replacement, a read of the size the live view makes every two seconds, and
// WriteReport of a one-hour run of five million samples. Peak memory is printed at the end.
//   loadgen_stats_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "loadgen/report.h"

using namespace vl;
using namespace vl::loadgen;

namespace {

const Time kStart = FromUnix(1767225600);

Sample sampleOf(int64_t i, std::mt19937_64& gen, int64_t spanSec) {
  Sample s;
  s.Start = kStart + std::chrono::milliseconds(static_cast<int64_t>(gen() % (spanSec * 1000)));
  s.Elapsed = std::chrono::microseconds(1000 + gen() % 400000);
  s.Label = "step " + std::to_string(i % 10);
  s.Code = gen() % 50 == 0 ? "500" : "200";
  s.Success = s.Code == "200";
  if (!s.Success) s.Failure = "status 500 is not in [200]";
  s.Bytes = 2048;
  s.SentBytes = 300;
  s.AllThread = 50;
  return s;
}

// A collector whose eleven reservoirs (ten labels and the total) are full.
std::unique_ptr<Collector> fullCollector(std::mt19937_64& gen) {
  auto c = std::make_unique<Collector>(kStart, 500);
  for (int64_t i = 0; i < static_cast<int64_t>(kReservoirSize) * 10; i++) {
    c->Add(sampleOf(i, gen, 60));
  }
  return c;
}

void BM_CollectorAdd(benchmark::State& state) {
  std::mt19937_64 gen(1);
  auto c = fullCollector(gen);
  std::vector<Sample> samples;
  for (int i = 0; i < 4096; i++) samples.push_back(sampleOf(i, gen, 60));
  size_t k = 0;
  for (auto _ : state) {
    c->Add(samples[k++ & 4095]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectorAdd);

void BM_PercentileAfterOneReplacement(benchmark::State& state) {
  std::mt19937_64 gen(2);
  Aggregate a("p", 3);
  for (size_t i = 0; i < kReservoirSize; i++) a.Add(sampleOf(0, gen, 60), 500);
  a.Percentile(50);
  for (auto _ : state) {
    state.PauseTiming();
    // Add until one value of the reservoir is replaced, which leaves it out of order.
    int64_t seen = a.seen();
    std::vector<double> before = a.reservoir();
    do {
      a.Add(sampleOf(0, gen, 60), 500);
    } while (a.reservoir() == before && a.seen() < seen + 100000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(a.Percentile(95));
  }
}
BENCHMARK(BM_PercentileAfterOneReplacement)->Unit(benchmark::kMillisecond);

// What the live view reads under the collector lock: the newest seconds of the series and the
// figures of every label.
void BM_LiveSizedRead(benchmark::State& state) {
  std::mt19937_64 gen(3);
  auto c = fullCollector(gen);
  for (auto _ : state) {
    state.PauseTiming();
    c->Add(sampleOf(0, gen, 60));  // one new sample, so the reservoirs are read again
    state.ResumeTiming();
    auto points = c->SeriesFrom(c->maxSec() - 2);
    benchmark::DoNotOptimize(points);
    for (Aggregate* a : c->SortedLabels()) benchmark::DoNotOptimize(labelStats(*a));
    benchmark::DoNotOptimize(labelStats(c->Total));
  }
}
BENCHMARK(BM_LiveSizedRead)->Unit(benchmark::kMillisecond);

void BM_WriteReportOneHourFiveMillion(benchmark::State& state) {
  Suite s = json::Unmarshal<Suite>(
                R"({"name":"bench","steps":[{"url":"http://127.0.0.1/"}],
                    "load":{"users":50,"durationSec":3600},
                    "criteria":[{"metric":"p95","max":300},{"metric":"errorPct","max":1}]})")
                .value();
  Normalize(s);
  (void)Validate(s);
  std::mt19937_64 gen(4);
  Collector c(kStart, 500);
  for (int64_t i = 0; i < 5000000; i++) c.Add(sampleOf(i, gen, 3600));
  loadgen::Result r;
  r.Started = kStart;
  r.Ended = kStart + std::chrono::hours(1);
  r.Complete = true;
  r.Samples = 5000000;
  testing::TempDir dir("loadgen-bench");
  for (auto _ : state) {
    auto out = WriteReport(dir.File("report"), c, s, r, "", std::nullopt, std::nullopt);
    if (!out.err) state.SkipWithError(out.err.error().message().c_str());
  }
}
BENCHMARK(BM_WriteReportOneHourFiveMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024);
  return 0;
}
