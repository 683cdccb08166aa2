// Automatic heap dump rules: the save route's refusals and merges, and the watcher on fake
// readings and a fake clock (arm, fire once, cooldown, re-arm, retention).
#include "api/modules/memory/heapdump_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;

using RunFn = std::function<actions::RunResult(const std::shared_ptr<cfgstore::Store>&,
                                               std::string_view, Duration, const actions::Env&)>;

// Routes, watchers and assertions meet in the relative directory config: a rule saved over HTTP is
// what the next watcher cycle loads. Each test gets a new fixture object, so rules and dumps do
// not carry over between tests.
class HeapDumpRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    // dock has no memory alert and its rootPath is the temporary directory, so its dumps are
    // looked for under root_/heapdumps. alerted differs by its 2048 MB alert, which can stand in
    // for a rule's own limit. The document has to exist before a request names an environment.
    ASSERT_TRUE(WriteFile("config/environments.json",
                          Sprintf(R"([{"id":"dock","type":"docker","host":"","rootPath":%q},)"
                                  R"({"id":"alerted","type":"docker","host":"","memAlertMb":2048},)"
                                  R"({"id":"lin","type":"linux","host":""},)"
                                  R"({"id":"kube","type":"k8s","host":"","namespace":"team-a"}])",
                                  root_.path())));
    // The lock given to the routes is the one the tests hand to their watchers, as in start-up, so
    // a save and a watcher's state update exclude each other.
    RegisterHeapDumpRuleRoutes(mux_, lock_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }

  JSONReply Save(const std::string& body) {
    return CallJSON(BearerRequest("POST", server_->URL("/api/heapdump/rules"), body, ""));
  }
  // Opens a new store on each call, so assertions see what was written to the document. A failed
  // load is reported and then yields an empty list, on which at(0) throws instead of reading an
  // error as a value.
  std::vector<HeapDumpRule> Rules() {
    cfgstore::FileStore store("config");
    auto r = loadHeapDumpRulesIn(Context::Background(), store);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<HeapDumpRule>{});
  }
  // Without a clock argument `now` stays an empty function, and the watcher has to cope with that:
  // calling an empty std::function throws. The default audit sink drops its entries.
  HeapDumpWatcherDeps Deps(
      RunFn run, std::function<Time()> now = {},
      std::function<void(audit::Entry)> audit = [](audit::Entry) {}) {
    HeapDumpWatcherDeps d;
    d.store = std::make_shared<cfgstore::FileStore>("config");
    d.now = std::move(now);
    d.run = std::move(run);
    d.audit = std::move(audit);
    return d;
  }

  // Members are destroyed in reverse order, so the server goes before the mux, the lock and the
  // directories declared above it. Keep server_ last.
  GateScope gate_;
  AuditCapture audit_;
  WorkDir wd_;
  TempDir root_{"vl-rules"};
  std::shared_ptr<HeapDumpRulesLock> lock_ = std::make_shared<HeapDumpRulesLock>();
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(HeapDumpRules, SaveRefusals) {
  // The same sentence serves twice: as the error when saving a rule for lin and as the `available`
  // text when its rules are read.
  const std::string available =
      "automatic heap dumps need a service the panel can find a JVM inside — a container or a "
      "kubernetes workload. On lin a service is a process among others, so take dumps from the "
      "process table by hand.";
  // Blanks count as a missing service, and a limit can be too large as well as negative: 2000000
  // gets the same answer as -1. The enabled case fails because dock has neither a limit nor an
  // alert.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", 400, "invalid request body"},
      {R"({"envId":"dock","service":"  "})", 400, "service is required"},
      {R"({"envId":"lin","service":"api"})", 400, available},
      {R"({"envId":"dock","service":"bad name"})", 400, "invalid service name \"bad name\""},
      {R"({"envId":"dock","service":"api","limitMb":-1})", 400,
       "the memory limit must be a positive number of megabytes"},
      {R"({"envId":"dock","service":"api","limitMb":2000000})", 400,
       "the memory limit must be a positive number of megabytes"},
      {R"({"envId":"dock","service":"api","enabled":true})", 400,
       "set a memory limit for this rule, or a memory alert on the environment: without one "
       "there is nothing for it to fire on"},
      {R"({"envId":"gone","service":"api"})", 404, "unknown environment: gone"},
  };
  // EXPECT instead of ASSERT lets the remaining cases run after a mismatch; the request body in
  // the message tells which one failed.
  for (const auto& c : cases) {
    JSONReply r = Save(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Disabled without a limit is fine; the environment's alert makes an enabled one fine.
  EXPECT_EQ(Save(R"({"envId":"dock","service":"api"})").status, 200);
  // No limitMb is sent, so the environment's 2048 MB applies, and the audit detail below shows it
  // as 2048 / 1024 = "2 GB". A newly saved enabled rule starts armed.
  JSONReply on = Save(R"({"envId":"alerted","service":"api","enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(on.json.at("rule").at("armed").as_bool());
  auto entries = audit_.Take();
  // Has to stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "heapdump.rule");
  EXPECT_EQ(entries.back().Detail, "service api over 2 GB");

  // Reading an unsupported environment succeeds and carries the reason in the reply; saving to it
  // is what gets a 400.
  JSONReply get = CallJSON(
      BearerRequest("GET", server_->URL("/api/heapdump/rules?envId=lin&service=api"), "", ""));
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.str("available"), available);
  EXPECT_TRUE(get.json.at("rules").as_array().empty());
  JSONReply alerted =
      CallJSON(BearerRequest("GET", server_->URL("/api/heapdump/rules?envId=alerted"), "", ""));
  EXPECT_EQ(alerted.json.at("envAlertMb").to_number<double>(), 2048);
  // The document holds a rule for dock too by now, so a count of one shows that envId filters the
  // list.
  EXPECT_EQ(alerted.json.at("rules").as_array().size(), 1u);
  EXPECT_EQ(alerted.str("available"), "");
}

TEST_F(HeapDumpRules, UnreadableDocumentIsNeverReplaced) {
  ASSERT_TRUE(WriteFile("config/heapdump-rules.json", "[{broken"));
  JSONReply r = Save(R"({"envId":"dock","service":"api","limitMb":100})");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(
      r.error().starts_with("heapdump-rules.json could not be read, so it is not changed: "))
      << r.error();
  // Compared byte for byte: treating the broken document as an empty list and saving the new rule
  // would have wiped whatever it held.
  EXPECT_EQ(*ReadFile("config/heapdump-rules.json"), "[{broken");

  HeapDumpWatcher w(Deps([](const std::shared_ptr<cfgstore::Store>&, std::string_view, Duration,
                            const actions::Env&) {
                      // A reading of 9 GiB gives the cycle something to act on if it took rules
                      // from the broken document; the file must still come out unchanged.
                      return actions::RunResult{.output = "api@@9GiB / 10GiB@@90%@@1%"};
                    }),
                    lock_);
  w.runHeapDumpWatchCycle();
  EXPECT_EQ(*ReadFile("config/heapdump-rules.json"), "[{broken");
}

TEST(HeapDumpRuleMerge, KeepsStateAndArmsOnLimitChange) {
  HeapDumpRule stored;
  stored.EnvID = "e";
  stored.Service = "s";
  stored.Enabled = true;
  stored.LimitMB = 100;
  stored.Keep = 3;
  stored.LastFile = "s-20260101-000000.hprof";
  // The incoming rule has its LastFile cleared, so the name found after the merge can have come
  // from the stored rule alone. Armed is false in both.
  HeapDumpRule keep_only = stored;
  keep_only.Keep = 5;
  keep_only.LastFile.clear();
  auto [rules, merged] = mergeHeapDumpRule({stored}, keep_only);
  EXPECT_FALSE(merged.Armed) << "changing only keep leaves it disarmed";
  EXPECT_EQ(merged.LastFile, "s-20260101-000000.hprof");
  EXPECT_EQ(rules.size(), 1u);
  // Going from 100 to 200 MB arms the rule again, although the stored one was disarmed.
  HeapDumpRule limit = keep_only;
  limit.LimitMB = 200;
  EXPECT_TRUE(mergeHeapDumpRule({stored}, limit).second.Armed);
  // Service t matches no stored rule, so it is appended and armed instead of replacing s.
  HeapDumpRule other = limit;
  other.Service = "t";
  auto [two, added] = mergeHeapDumpRule({stored}, other);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(added.Armed);
  EXPECT_EQ(formatMB(512), "512 MB");
  // Values from 1024 MB up are shown in GB: 1536 / 1024 = 1.5, while 2048 gives a whole 2 without
  // a decimal.
  EXPECT_EQ(formatMB(1536), "1.5 GB");
  EXPECT_EQ(formatMB(2048), "2 GB");
}

TEST_F(HeapDumpRules, WatcherFiresOncePerBreachAndPrunes) {
  ASSERT_EQ(Save(R"({"envId":"dock","service":"api","enabled":true,"limitMb":1024,)"
                 R"("cooldownMinutes":15})")
                .status,
            200);
  const std::string dir = root_.path() + "/heapdumps";
  ASSERT_TRUE(MkdirAll(dir));
  // Dumps of api come with or without a number before the stamp, and both forms count towards its
  // retention. api-worker shares the prefix and has the oldest stamp, so matching by prefix alone
  // would delete it first.
  for (const char* n : {"api-20260101-000001.hprof", "api-20260101-000002.hprof",
                        "api-4242-20260101-000003.hprof", "api-20260101-000004.hprof",
                        "api-77-20260101-000005.hprof", "api-worker-20250101-000000.hprof"}) {
    ASSERT_TRUE(WriteFile(dir + "/" + n, "x"));
  }
  // Midnight on 2026-03-01, which becomes the stamp 20260301-000000 in the captured file's name.
  Time now = Time(sys_days(year(2026) / 3 / 1).time_since_epoch());
  double reading = 1100;
  std::string capture_output = "VL_SIZE 4096\n";
  int captures = 0;
  std::vector<audit::Entry> entries;
  // The callbacks hold references to the locals above, so changing reading, now or capture_output
  // steers the next cycle. Cycles are called directly and Start is not used, so this needs no
  // synchronisation.
  HeapDumpWatcher w(
      Deps(
          [&](const std::shared_ptr<cfgstore::Store>&, std::string_view cmd, Duration,
              const actions::Env&) {
            // One callback serves both kinds of command: text containing "docker stats" is a
            // reading, anything else counts as a capture.
            if (cmd.find("docker stats") != std::string_view::npos) {
              return actions::RunResult{
                  .output = Sprintf("api@@%dMiB / 4GiB@@10%%@@1%%\nother@@1MiB / 1GiB@@0%%@@0%%\n",
                                    static_cast<int>(reading))};
            }
            ++captures;
            return actions::RunResult{.output = capture_output};
          },
          [&] { return now; }, [&](audit::Entry e) { entries.push_back(std::move(e)); }),
      lock_);

  // The saved rule is armed and 1100 MB is over 1024, so this cycle fires. The audit detail rounds
  // 1100 / 1024 = 1.07 to "1.1 GB" and takes its byte count from the VL_SIZE line.
  w.runHeapDumpWatchCycle();
  EXPECT_EQ(captures, 1);
  auto rule = Rules().at(0);
  EXPECT_FALSE(rule.Armed);
  EXPECT_EQ(rule.LastResult, "ok");
  EXPECT_EQ(rule.LastFile, "api-20260301-000000.hprof");
  EXPECT_EQ(rule.LastSeenMB, 1100);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].Detail,
            "service api file=api-20260301-000000.hprof over 1 GB (read 1.1 GB) bytes=4096");
  EXPECT_EQ(entries[0].User, "scheduler");
  // Keep 0 means 3: the two oldest of the five dumps of api go, api-worker's stays.
  EXPECT_EQ(entries[1].Action, "heapdump.delete");
  // Deletion walks on from the newest dumps kept: stamps 05, 04 and 03 stay, then 02 goes before
  // 01. The fake capture writes no file, so the five existing dumps are all there is to count.
  EXPECT_EQ(entries[1].Detail, "file=api-20260101-000002.hprof (retention: keeping 3)");
  EXPECT_EQ(entries[2].Detail, "file=api-20260101-000001.hprof (retention: keeping 3)");
  EXPECT_TRUE(FileExists(dir + "/api-worker-20250101-000000.hprof"));
  EXPECT_TRUE(FileExists(dir + "/api-4242-20260101-000003.hprof"));
  // Emptied so that the count at the end covers the later cycles alone.
  entries.clear();

  now += minutes(1);
  w.runHeapDumpWatchCycle();
  EXPECT_EQ(captures, 1) << "still over the limit, but disarmed";
  reading = 900;
  now += minutes(1);
  w.runHeapDumpWatchCycle();
  EXPECT_TRUE(Rules().at(0).Armed) << "a reading under the limit re-arms";
  reading = 1100;
  now += minutes(8);  // 10 minutes after the firing, cooldown 15
  // Cooldown holds the dump back without disarming the rule: the cycle at 16 minutes fires with no
  // new reading under the limit in between.
  w.runHeapDumpWatchCycle();
  EXPECT_EQ(captures, 1);
  now += minutes(6);  // 16 minutes after
  // This run names no file: a failure, recorded as one, and nothing is pruned.
  capture_output = "done\n";
  w.runHeapDumpWatchCycle();
  EXPECT_EQ(captures, 2);
  rule = Rules().at(0);
  EXPECT_TRUE(rule.LastResult.starts_with("error: the dump command finished but reported no file"))
      << rule.LastResult;
  // A single entry for four cycles: those that do not fire write no audit entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
}

// A keep of 50 is accepted by the save route, and the cap takes effect when pruning: 22 dumps
// minus 20 leaves the two oldest, 00 and 01, to go.
TEST_F(HeapDumpRules, RetentionIsCappedAtTwenty) {
  ASSERT_EQ(
      Save(R"({"envId":"dock","service":"api","enabled":true,"limitMb":10,"keep":50})").status,
      200);
  const std::string dir = root_.path() + "/heapdumps";
  ASSERT_TRUE(MkdirAll(dir));
  // The two-digit counter fills the seconds of the stamp, so a higher i means a newer dump.
  for (int i = 0; i < 22; ++i) {
    ASSERT_TRUE(WriteFile(dir + Sprintf("/api-20260101-0000%02d.hprof", i), "x"));
  }
  HeapDumpWatcher w(Deps([](const std::shared_ptr<cfgstore::Store>&, std::string_view cmd, Duration,
                            const actions::Env&) {
                      if (cmd.find("docker stats") != std::string_view::npos) {
                        return actions::RunResult{.output = "api@@20MiB / 1GiB@@2%@@0%"};
                      }
                      return actions::RunResult{.output = "VL_SIZE 1\n"};
                    }),
                    lock_);
  w.runHeapDumpWatchCycle();
  EXPECT_FALSE(FileExists(dir + "/api-20260101-000000.hprof"));
  EXPECT_FALSE(FileExists(dir + "/api-20260101-000001.hprof"));
  EXPECT_TRUE(FileExists(dir + "/api-20260101-000002.hprof"));
}

// Pruning follows the newest-first order: names whose stamp no Time holds go by their file
// time, the stamped neighbours at the ends of the range by their stamps.
TEST_F(HeapDumpRules, PruningOrdersStampsOutsideWhatATimeHoldsByFileTime) {
  ASSERT_EQ(Save(R"({"envId":"dock","service":"api","enabled":true,"limitMb":10})").status, 200);
  const std::string dir = root_.path() + "/heapdumps";
  ASSERT_TRUE(MkdirAll(dir));
  // Listed newest first in the expected order. File times contradict the stamps on purpose: the
  // 2262 dump has the earliest file time and the 1677 dump the latest, so sorting all by file time
  // would delete the first and keep the last.
  const std::pair<const char*, int64_t> files[] = {
      {"api-22620411-234716.hprof", 1000000000},  // stamp 2262: the newest
      {"api-00000101-000000.hprof", 1769904000},  // file time 2026-02-01
      {"api-20250601-000000.hprof", 1900000000},  // stamp 2025
      {"api-11111111-222222.hprof", 1577836800},  // file time 2020-01-01
      {"api-16770921-001244.hprof", 2000000000},  // stamp 1677: the oldest
  };
  for (const auto& [name, mtime] : files) {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(WriteFile(path, "x"));
    // Access time comes first, modification time second. Set after the write, which would
    // otherwise replace it with the current time.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  std::vector<std::string> deleted;
  HeapDumpWatcher w(Deps(
                        [](const std::shared_ptr<cfgstore::Store>&, std::string_view cmd, Duration,
                           const actions::Env&) {
                          if (cmd.find("docker stats") != std::string_view::npos) {
                            return actions::RunResult{.output = "api@@20MiB / 1GiB@@2%@@0%"};
                          }
                          return actions::RunResult{.output = "VL_SIZE 1\n"};
                        },
                        {},
                        [&](audit::Entry e) {
                          // The capture is audited through the same callback, so it is filtered
                          // out; what remains is the deletions in the order they were made.
                          if (e.Action == "heapdump.delete") deleted.push_back(e.Detail);
                        }),
                    lock_);
  w.runHeapDumpWatchCycle();
  // Keep is unset and so means 3: the fourth and fifth in the order go, 2020 by file time before
  // 1677 by stamp.
  EXPECT_EQ(deleted,
            (std::vector<std::string>{"file=api-11111111-222222.hprof (retention: keeping 3)",
                                      "file=api-16770921-001244.hprof (retention: keeping 3)"}));
  for (const char* kept :
       {"api-22620411-234716.hprof", "api-00000101-000000.hprof", "api-20250601-000000.hprof"}) {
    EXPECT_TRUE(FileExists(dir + "/" + kept)) << kept;
  }
}

TEST(HeapDumpWatcherStart, NotInWorkspaceMode) {
  // A null lock will do here, because no watcher is made that would use it.
  EXPECT_EQ(StartHeapDumpWatcher(true, nullptr), nullptr);
}

}  // namespace
}  // namespace vl::modules::memory
