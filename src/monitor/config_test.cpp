/*
 * Checks how config.json becomes a Config: defaults, lenient parsing, the fallback list, limits on
 * numbers, and the naming of targets. Most tests feed JSON text straight to LoadConfigFrom and
 * compare the result; one goes through LoadConfig with a file in a temporary directory. The rest
 * call the small methods on values built by hand.
 */
#include "monitor/config.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the targets, so one comparison checks both the names and their order.
std::vector<std::string> Names(const Config& c) {
  std::vector<std::string> out;
  for (const auto& t : c.Targets) out.push_back(t.Name);
  return out;
}

TEST(MonitorConfig, DefaultsAndFallbacks) {
  struct Case {
    const char* doc;
    bool enabled;
    Duration interval;
    std::vector<std::string> urls;
  };
  // An empty "monitoring" object gives disabled, while no object or broken JSON gives enabled. The
  // interval "30" is a string, so it is dropped, IntervalSeconds stays 0 and the result is 60 s.
  // 86400 shows that large values are not capped.
  const Case cases[] = {
      {"", true, 60s, {}},
      {"{}", true, 60s, {}},
      {"not json", true, 60s, {}},
      {R"({"monitoring": {}})", false, 60s, {}},
      {R"({"monitoring": {"enabled": true, "intervalSeconds": "30"}})", true, 60s, {}},
      {R"({"monitoring": {"enabled": true, "intervalSeconds": 5}})", true, 60s, {}},
      {R"({"monitoring": {"enabled": true, "intervalSeconds": 10}})", true, 10s, {}},
      {R"({"monitoring": {"enabled": true, "intervalSeconds": 86400}})", true, 86400s, {}},
      {R"({"healthCheckUrls": [" ", "  http://a.example/x  "]})",
       true,
       60s,
       {"http://a.example/x"}},
      {R"({"monitoring": {"enabled": true, "targets": [{"url": "http://b/"}]},
          "healthCheckUrls": ["http://a/"]})",
       true,
       60s,
       {"http://b/"}},
      // A value of the wrong type loses only itself.
      {R"({"monitoring": {"enabled": true, "intervalSeconds": 20, "targets": "x"},
          "healthCheckUrls": ["http://a/"]})",
       true,
       20s,
       {"http://a/"}},
  };
  for (const auto& c : cases) {
    Config cfg = LoadConfigFrom(c.doc);
    EXPECT_EQ(cfg.Enabled, c.enabled) << c.doc;
    EXPECT_EQ(cfg.Interval(), c.interval) << c.doc;
    std::vector<std::string> urls;
    // URLs are compared after loading, so the fallback row also shows that a blank entry is
    // dropped and the spaces around the other one are trimmed.
    for (const auto& t : cfg.Targets) urls.push_back(t.URL);
    EXPECT_EQ(urls, c.urls) << c.doc;
  }
}

TEST(MonitorConfig, MissingFileIsTheDefaults) {
  testing::TempDir dir;
  // Nothing has been written yet, so this load takes the failed-read path. The same path is
  // written and loaded again below, which must give the new content.
  Config cfg = LoadConfig(dir.File("config.json"));
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_TRUE(cfg.Targets.empty());
  // ASSERT stops the test here if the write fails; the checks below would otherwise fail for an
  // unrelated reason.
  ASSERT_TRUE(WriteFile(dir.File("config.json"),
                        R"({"monitoring": {"enabled": true, "failureThreshold": 3,
                            "reachability": {"groupMin": 3, "alertAfterCycles": -1},
                            "targets": [{"name": "x", "url": "tcp://h:1", "type": "tcp"}]}})"));
  cfg = LoadConfig(dir.File("config.json"));
  EXPECT_EQ(cfg.FailureThreshold, 3);
  EXPECT_EQ(cfg.Reachability.groupMin(), 3);
  // The file says -1, meaning never, which alertAfter reports as 0; a 0 in the file would give 5
  // instead.
  EXPECT_EQ(cfg.Reachability.alertAfter(), 0);
  // The size must be asserted before the first target is indexed.
  ASSERT_EQ(cfg.Targets.size(), 1u);
  EXPECT_EQ(cfg.Targets[0].Type, "tcp");
}

TEST(MonitorConfig, ReachabilityBounds) {
  // Both fields start at 0, so the first two checks cover the defaults. A GroupMin of 1 is then
  // raised to 2, while 3 cycles are taken as given.
  ReachabilityConfig r;
  EXPECT_EQ(r.groupMin(), 2);
  EXPECT_EQ(r.alertAfter(), 5);
  r.GroupMin = 1;
  r.AlertAfterCycles = 3;
  EXPECT_EQ(r.groupMin(), 2);
  EXPECT_EQ(r.alertAfter(), 3);
}

TEST(MonitorConfig, NamesFromURLs) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The host keeps its case and port but loses the user and password, and the query and fragment
  // go too. "h.example:8080" has no "://", so it is not parsed and comes back whole.
  const Case cases[] = {
      {"http://H/health/", "H/health"},
      {"https://h.example:8443/a/b", "h.example:8443/a/b"},
      {"http://h.example/", "h.example"},
      {"http://h.example", "h.example"},
      {"http://user:pw@h.example/x?q=1#f", "h.example/x"},
      {"h.example:8080", "h.example:8080"},
      {"127.0.0.1:5432", "127.0.0.1:5432"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(targetNameFromURL(c.url), c.name) << c.url;
}

TEST(MonitorConfig, UniqueNames) {
  Config cfg = LoadConfigFrom(R"({"monitoring": {"targets": [
      {"name": "api", "url": "http://a/"}, {"name": "api", "url": "http://b/"},
      {"name": "api", "url": "http://c/"}]}})");
  // The third "api" finds both "api" and "api (2)" taken, so the count goes on to 3.
  EXPECT_EQ(Names(cfg), (std::vector<std::string>{"api", "api (2)", "api (3)"}));

  // The js delimiter is needed because the JSON holds a bracket followed by a quote, which would
  // end a plain raw string early. The second target takes "api (2)" before the third, which spells
  // it out, gets its turn.
  cfg = LoadConfigFrom(R"js({"monitoring": {"targets": [
      {"name": "api"}, {"name": "api"}, {"name": "api (2)"}]}})js");
  EXPECT_EQ(Names(cfg), (std::vector<std::string>{"api", "api (2)", "api (2) (2)"}));

  // Database targets without a name take the connection's text, and a repeated connection is
  // numbered like any other name.
  cfg = LoadConfigFrom(R"({"monitoring": {"targets": [
      {"type": "db", "connection": "orders"}, {"type": "db", "connection": "orders"}]}})");
  EXPECT_EQ(Names(cfg), (std::vector<std::string>{"orders", "orders (2)"}));

  // A connection string names its target without its password.
  cfg = LoadConfigFrom(R"({"monitoring": {"targets": [
      {"type": "db", "connection": "postgres://cu:S3CR3T@db/shop"},
      {"type": "db", "connection": "host=db password=S3CR3T"}]}})");
  EXPECT_EQ(Names(cfg), (std::vector<std::string>{"postgres://cu:[REDACTED]@db/shop",
                                                  "host=db password=[REDACTED]"}));
  // Only the name is redacted; Connection keeps the full string for connecting.
  EXPECT_EQ(cfg.Targets[0].Connection, "postgres://cu:S3CR3T@db/shop");
}

TEST(MonitorConfig, AppendTargetsGivesWay) {
  Config cfg =
      LoadConfigFrom(R"({"monitoring": {"targets": [{"name": "api", "url": "http://a/"}]}})");
  // One extra clashes with a configured name and the other has no name, so a single call covers
  // both renaming and naming by connection.
  Target extra;
  extra.Name = "api";
  extra.Type = "db";
  Target unnamed;
  unnamed.Type = "db";
  unnamed.Connection = "orders";
  Config out = cfg.AppendTargets({extra, unnamed});
  EXPECT_EQ(Names(out), (std::vector<std::string>{"api", "api (2)", "orders"}));
  EXPECT_EQ(out.Targets[1].Type, "db");
  EXPECT_EQ(cfg.Targets.size(), 1u) << "the receiver is unchanged";
  // With nothing to append the result is a plain copy.
  EXPECT_EQ(cfg.AppendTargets({}).Targets.size(), 1u);
}

TEST(MonitorConfig, TargetKinds) {
  Target t;
  t.Type = "env";
  EXPECT_FALSE(t.IsEnv()) << "an env target without an environment is checked by its URL";
  t.Env = "prod";
  EXPECT_TRUE(t.IsEnv());
  // Env is still "prod" here: IsDB looks at Type alone.
  t.Type = "db";
  EXPECT_TRUE(t.IsDB());
  // Inside events every key but name and url is left out when empty.
  Target bare;
  bare.Name = "n";
  // The exact text is compared, so the order of the keys counts as well as which ones are present.
  EXPECT_EQ(json::Marshal(bare), R"({"name":"n","url":""})");
}

}  // namespace
}  // namespace vl::monitor
