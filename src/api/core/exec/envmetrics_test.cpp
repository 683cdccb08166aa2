/*
 * Runs the start-up opening of the metric store against a history on disk, good and unreadable,
 * and checks the gauges it publishes in the rendered registry text. The registry outlives each
 * test, so the tests use different metric names, es_depth and es_free, to keep their gauges apart.
 */
#include "api/core/exec/envmetrics.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/log_capture.h"
#include "base/testing/work_dir.h"
#include "envmetrics/store.h"
#include "metrics/metrics.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

// Stamped with the current time, so a sample counts as fresh when it is added.
envmetrics::Sample Sample(std::string env, std::string action, std::string name, double v,
                          envmetrics::Labels labels = {}) {
  return envmetrics::Sample{Now(),           std::move(env),    std::move(action),
                            std::move(name), std::move(labels), v};
}

TEST(EnvMetricStore, OpensTheHistoryOfTheDataDirectory) {
  vl::testing::WorkDir wd("vl-envstore");
  ASSERT_TRUE(MkdirAll("logs"));
  // One JSON line, an hour old and so well within the 30 days kept. It has no action field, and
  // the sample is loaded all the same.
  ASSERT_TRUE(WriteFile(kEnvMetricsPath,
                        R"({"time":")" + FormatRFC3339NanoUTC(Now() - 1h) +
                            R"(","env":"prod","name":"es_up","value":1})" + "\n",
                        0600));
  vl::testing::LogCapture logs;
  std::shared_ptr<envmetrics::Store> store;
  InitEnvMetrics(store);
  // An empty log shows that the history was read in full.
  EXPECT_EQ(logs.Text(), "");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Latest().size(), 1u);
  PublishEnvMetrics(nullptr);  // without a store: nothing, and no crash
}

TEST(EnvMetricStore, AnUnreadableHistoryIsLoggedAndTheStoreStillServes) {
  vl::testing::WorkDir wd("vl-envstore");
  ASSERT_TRUE(MkdirAll(kEnvMetricsPath));  // exists, but cannot be read as a file
  vl::testing::LogCapture logs;
  std::shared_ptr<envmetrics::Store> store;
  InitEnvMetrics(store);
  EXPECT_NE(logs.Text().find("env metrics: history not fully loaded: read logs/env_metrics.jsonl"),
            std::string::npos)
      << logs.Text();
  ASSERT_TRUE(store);
  (void)store->Add({Sample("prod", "a1", "es_depth", 3)});
  PublishEnvMetrics(store);
  // The store must still take and publish new samples after the failed read, and this gauge proves
  // it.
  EXPECT_NE(metrics::Render().find("vl_env_es_depth{env=\"prod\"} 3\n"), std::string::npos);
}

TEST(EnvMetricStore, GaugesCarryTheEnvironmentAndTheLastDescribedAction) {
  auto opened = envmetrics::NewStore("", 0s, 0);
  // The first sample brings its own env label x, which must give way to prod, while its disk label
  // is kept. Both samples share a name but differ in labels, so they are two series under one help
  // text.
  ASSERT_TRUE(
      opened.store->Add({Sample("prod", "first", "es_free", 5, {{"env", "x"}, {"disk", "c"}}),
                         Sample("dev", "second", "es_free", 7)}));
  PublishEnvMetrics(opened.store);
  std::string text = metrics::Render();
  // Latest is ordered dev before prod, so the prod sample's action is described last.
  EXPECT_NE(text.find("# HELP vl_env_es_free Reported by scheduled custom action first.\n"
                      "# TYPE vl_env_es_free gauge\n"
                      "vl_env_es_free{disk=\"c\",env=\"prod\"} 5\n"
                      "vl_env_es_free{env=\"dev\"} 7\n"),
            std::string::npos)
      << text;
  // A series that stops reporting keeps its last published value.
  PublishEnvMetrics(envmetrics::NewStore("", 0s, 0).store);
  // Publishing a store without samples sets nothing and removes nothing, so the dev gauge still
  // reads 7.
  EXPECT_NE(metrics::Render().find("vl_env_es_free{env=\"dev\"} 7\n"), std::string::npos);
}

}  // namespace
}  // namespace vl::api::core
