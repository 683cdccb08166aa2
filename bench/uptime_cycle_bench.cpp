// One check cycle of the uptime checker, timed: over the URLs of a file (one per line), or over
// silent TCP listeners that never answer. Results are recorded in a history of its own.
//   uptime_cycle_bench urls FILE
//   uptime_cycle_bench silent COUNT TIMEOUT_SECONDS
// Prints "<seconds> <targets> <up>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/net_fixture.h"
#include "base/testing/temp_dir.h"
#include "monitor/checker.h"

using namespace vl;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s urls FILE | silent COUNT TIMEOUT_SECONDS\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  monitor::Config cfg;
  cfg.Enabled = true;
  cfg.Reachability.Disabled = true;
  // Holds the listeners until main returns. One destroyed at the end of its loop pass would be
  // gone before RunOnce connects to it.
  std::vector<std::unique_ptr<vl::testing::SilentListener>> silent;
  if (mode == "urls") {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      monitor::Target t;
      // Numbered by the targets kept so far, so blank lines leave no gap: "a", "", "b" become t0
      // and t1.
      t.Name = "t" + std::to_string(cfg.Targets.size());
      t.URL = line;
      cfg.Targets.push_back(t);
    }
  } else if (mode == "silent" && argc >= 4) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; i++) {
      auto l = vl::testing::SilentListener::Start();
      if (!l) {
        std::fprintf(stderr, "silent listener: %s\n", l.error().message().c_str());
        return 1;
      }
      monitor::Target t;
      t.Name = "s" + std::to_string(i);
      t.URL = "http://" + (*l)->addr() + "/";
      // No listener answers, so each check lasts until its timeout and the cycle time shows how
      // far checks overlap. With 100 targets at 2 s, about 2 s means they all ran together and
      // about 200 s means one after another.
      t.TimeoutSec = std::atoi(argv[3]);
      cfg.Targets.push_back(t);
      silent.push_back(std::move(*l));
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  // Declared before the store and the checker, so it is destroyed after both and the history
  // file's folder outlasts them.
  vl::testing::TempDir dir("vl-uptime-bench");
  auto store = monitor::NewStore(dir.File("history.jsonl"), 0, 0);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  // RunOnce gets cfg as its argument, so the callback here just hands back an empty config.
  monitor::Checker checker(
      *store, [] { return monitor::Config{}; }, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto results = checker.RunOnce(cfg);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int up = 0;
  for (const auto& r : results) up += r.Up ? 1 : 0;
  // In silent mode failing targets are the expected result, so the hint is for urls mode. It goes
  // to stderr and stops at the first failure, leaving stdout as the single result line.
  if (up < static_cast<int>(results.size()) && mode == "urls") {
    for (const auto& r : results) {
      if (!r.Up) {
        std::fprintf(stderr, "first failure: %s: %s\n", r.Target.c_str(), r.Error.c_str());
        break;
      }
    }
  }
  std::printf("%.3f %zu %d\n", secs, results.size(), up);
  return 0;
}
