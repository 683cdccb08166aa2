/*
 * Runs recordActionMetrics against a real store in a temporary folder and checks what it leaves
 * behind: the latest samples, the history file, the announced event and the rendered gauges. The
 * fixture gives each test its own folder and store, while events and gauges are reached through
 * free functions that take no store. Hence subscriptions open before the call, and the metric
 * names differ between tests.
 */
#include "api/modules/services/action_metrics.h"

#include <gtest/gtest.h>

#include "api/core/exec/envmetrics.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "envmetrics/store.h"
#include "events/hub.h"
#include "metrics/metrics.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;

class ActionMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = envmetrics::NewStore(path_, 0s, 0);
    ASSERT_FALSE(opened.error);
    store_ = opened.store;
  }

  // Declared first because path_ is built from it; members are destroyed in reverse order, so the
  // fixture lets go of the store before the folder.
  vl::testing::TempDir dir_{"vl-actmetrics"};
  std::string path_ = dir_.File("logs/env_metrics.jsonl");
  std::shared_ptr<envmetrics::Store> store_;
};

TEST_F(ActionMetrics, StoresAnnouncesAndPublishesTheSamples) {
  auto events = events::Subscribe();
  Time before = Now();
  // Two of the four output lines carry the marker, so two samples are expected. The first prints
  // its own env label, which clashes with the environment prod.
  recordActionMetrics(store_, "prod",
                      "checking disks\n#METRIC am_disk_free_bytes{env=\"x\",disk=\"c\"} 12.5\n"
                      "#METRIC am_load 0.75\ndone\n",
                      "nightly-check");

  auto latest = store_->Latest();
  ASSERT_EQ(latest.size(), 2u);
  for (const auto& s : latest) {
    EXPECT_EQ(s.Env, "prod");
    EXPECT_EQ(s.Action, "nightly-check");
    EXPECT_GE(s.Time, before);
    EXPECT_LE(s.Time, Now());
  }
  EXPECT_EQ(latest[0].Labels.at("env"), "x");  // kept in the store as printed
  auto lines = Split(ReadFile(path_).value(), "\n");
  EXPECT_EQ(lines.size(), 3u);  // two lines and the final line break
  // Labels are written in key order, disk before env, although the command printed env first.
  EXPECT_NE(lines[0].find(R"("env":"prod","action":"nightly-check","name":"am_disk_free_bytes",)"
                          R"("labels":{"disk":"c","env":"x"},"value":12.5})"),
            std::string::npos)
      << lines[0];

  auto m = events->TryReceive();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::Marshal(*m), R"({"type":"envmetrics"})");
  // Two samples gave one event: the announcement is made per batch, so a second receive finds
  // nothing.
  EXPECT_FALSE(events->TryReceive());

  // The environment wins over a sample's own env label on the gauge.
  std::string text = metrics::Render();
  EXPECT_NE(text.find("# HELP vl_env_am_disk_free_bytes Reported by scheduled custom action "
                      "nightly-check.\n# TYPE vl_env_am_disk_free_bytes gauge\n"
                      "vl_env_am_disk_free_bytes{disk=\"c\",env=\"prod\"} 12.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vl_env_am_load{env=\"prod\"} 0.75\n"), std::string::npos) << text;

  // The text passes Prometheus's own checker, lint included (the metric names are the ones the
  // command chose, so this test picks names the linter accepts).
  std::string promtool = LookPath("promtool");
  // A machine without promtool fails here instead of skipping the check.
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian prometheus) is needed to check the text";
  ProcessSpec spec;
  spec.argv = {promtool, "check", "metrics"};
  spec.stdin_data = text;
  // Puts the checker's complaints into run->out whichever stream they used, so the failure message
  // below shows them.
  spec.merge_stderr = true;
  spec.timeout = 60s;
  auto run = RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->out << "\n" << text;
}

TEST_F(ActionMetrics, OutputWithoutSamplesChangesNothing) {
  auto events = events::Subscribe();
  // #METRICS merely begins with the marker #METRIC, so a bare prefix match would wrongly take this
  // line for a sample.
  recordActionMetrics(store_, "prod", "all fine\n#METRICS not a sample 1\n", "a");
  EXPECT_TRUE(store_->Latest().empty());
  // Opening the store in SetUp creates no file either, or this would fail.
  EXPECT_FALSE(FileExists(path_));
  EXPECT_FALSE(events->TryReceive());
}

TEST_F(ActionMetrics, AStoreFailureIsLoggedAndTheGaugesStillRefresh) {
  // A folder where the history should be: the append fails, the batch stays in memory.
  ASSERT_TRUE(MkdirAll(path_));
  auto opened = envmetrics::NewStore(path_, 0s, 0);
  vl::testing::LogCapture logs;
  recordActionMetrics(opened.store, "stage", "#METRIC am_fail_depth 3\n", "queue-check");
  EXPECT_NE(logs.Text().find("env metrics: queue-check on stage: open " + path_), std::string::npos)
      << logs.Text();
  // The value 3 can only come from memory here, since the append to the history failed.
  EXPECT_NE(metrics::Render().find("vl_env_am_fail_depth{env=\"stage\"} 3\n"), std::string::npos);
}

}  // namespace
}  // namespace vl::modules::services
