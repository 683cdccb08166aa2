// Shared test material: a zone fixed to UTC, a generator of sample tables, a staged suite with
// scenarios, criteria and a monitor, and golden-file comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "base/files.h"
#include "loadgen/stats.h"

namespace vl::loadgen::testfix {

// Dates on the pages and in statistics.json carry the local zone: the tests fix it.
inline const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

inline const Time kStart = FromUnix(1767225600, 250000000);  // 2026-01-01T00:00:00.25Z

inline Sample sample(Time start, double ms, std::string label, std::string code = "200",
                     bool ok = true, std::string failure = "", int64_t threads = 1) {
  Sample s;
  s.Start = start;
  s.Elapsed = Duration(static_cast<int64_t>(ms * 1e6));
  s.Label = std::move(label);
  s.Code = std::move(code);
  s.Message = s.Code == "200" ? "OK" : "";
  s.Success = ok;
  s.Failure = std::move(failure);
  s.Bytes = 2048;
  s.SentBytes = 300;
  s.AllThread = threads;
  return s;
}

// A fixed table of samples over `seconds` seconds: per second and label a few requests whose
// times come from a seeded generator, with a failure every so often.
inline std::vector<Sample> sampleTable(int seconds, const std::vector<std::string>& labels,
                                       uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<Sample> out;
  for (int sec = 0; sec < seconds; sec++) {
    for (size_t l = 0; l < labels.size(); l++) {
      int n = 2 + static_cast<int>(gen() % 4);
      for (int k = 0; k < n; k++) {
        Time at = kStart + std::chrono::seconds(sec) + std::chrono::milliseconds(k * 150);
        double ms = 20 + static_cast<double>(gen() % 400) + static_cast<double>(gen() % 10) / 10;
        int64_t threads = 1 + sec / 2;
        if (gen() % 17 == 0) {
          out.push_back(
              sample(at, ms, labels[l], "500", false, "status 500 is not in [200]", threads));
        } else if (gen() % 61 == 0) {
          out.push_back(sample(at, 30000, labels[l], "TIMEOUT", false, "", threads));
          out.back().Message = "context deadline exceeded";
        } else {
          out.push_back(sample(at, ms, labels[l], "200", true, "", threads));
        }
      }
    }
  }
  return out;
}

inline std::string sourceDir() {
  const char* src = std::getenv("VL_SOURCE_DIR");
  return src ? src : "../../..";
}

// Compares with src/loadgen/testdata/<name>; VL_UPDATE_GOLDEN=1 writes the file instead.
inline void expectGolden(const std::string& name, const std::string& got) {
  std::string path = sourceDir() + "/src/loadgen/testdata/" + name;
  if (std::getenv("VL_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(WriteFile(path, got, 0644));
    return;
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want) << path;
  EXPECT_TRUE(*want == got) << name << " differs from the golden file; rerun with "
                            << "VL_UPDATE_GOLDEN=1 and read the diff";
}

}  // namespace vl::loadgen::testfix
