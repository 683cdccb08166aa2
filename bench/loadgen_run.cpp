// A small runner of the native load engine for bench/loadgen_vs_wrk.sh: one GET by C users for
// D seconds on T io threads, result.jtl and the collector on, Live read every 2 s; prints one
// line "rate=<req/s> p50=<ms> p90=<ms> p99=<ms> errors=<n> rss_kb=<peak>".
//
//   loadgen_run URL USERS SECONDS THREADS DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "loadgen/engine.h"

namespace {

long long peakRssKb() {
  auto s = vl::ReadFile("/proc/self/status");
  if (!s) return -1;
  auto p = s->find("VmHWM:");
  return p == std::string::npos ? -1 : std::atoll(s->c_str() + p + 6);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vl::loadgen;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL USERS SECONDS THREADS DIR\n", argv[0]);
    return 2;
  }
  Suite s;
  s.Name = "bench";
  Step st;
  st.Name = "get";
  st.Method = "GET";
  st.Url = argv[1];
  s.Steps = {st};
  s.Load.Users = std::atoll(argv[2]);
  s.Load.DurationSec = std::atoll(argv[3]);
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = argv[5];
  o.SummaryEvery = std::chrono::seconds(2);
  o.IoThreads = static_cast<size_t>(std::atoll(argv[4]));
  auto r = Start(s, o);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  while (!(*r)->Done().WaitFor(std::chrono::seconds(2))) (void)(*r)->Live(0);
  if (auto w = (*r)->Wait(); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  auto text = vl::ReadFile(std::string(argv[5]) + "/report/statistics.json");
  if (!text) return 1;
  auto stats = ParseStatistics(*text);
  if (!stats) return 1;
  const auto& t = stats->total;
  std::printf("rate=%.1f p50=%.3f p90=%.3f p99=%.3f errors=%lld rss_kb=%lld\n", t.throughput,
              t.medianMs, t.p90Ms, t.p99Ms, static_cast<long long>(t.errors), peakRssKb());
  return 0;
}
