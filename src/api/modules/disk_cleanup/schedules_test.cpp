// Cleanup schedules on a fake clock, over a real file store in a temporary data directory.
#include "api/modules/disk_cleanup/schedules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "hostclean/guard.h"
#include "hostclean/hostclean.h"

namespace vl::modules::disk_cleanup {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;

// Checks cleanup schedules from validation through storage, missed windows and runs to the HTTP
// routes. Posted builds an enabled schedule that only measures unless told otherwise, so most
// tests delete nothing. The Schedules fixture joins a fake clock, a file store and a changeable
// set of admins; tests store a list, move the clock or change a role, run, then load the list
// again and compare history and audit entries. ScheduleRoutes adds a live server over the same
// state.
CleanSchedule Posted(std::string id, std::string name, std::string cron,
                     std::vector<std::string> ids, bool dry = true) {
  CleanSchedule s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.cron = std::move(cron);
  s.ids = std::move(ids);
  s.dryRun = dry;
  s.enabled = true;
  return s;
}

// The first half feeds lists that must be refused and compares the message; the second sends one
// untidy but valid list and checks what is cleaned, kept and overwritten.
TEST(Validate, MessagesAndCleaning) {
  Time now = FromUnix(1766000000);
  struct Case {
    std::vector<CleanSchedule> posted;
    bool admin;
    std::string error;
  };
  // An empty id is derived from the name. The blank name therefore fails as a name, "!!!" leaves
  // nothing to build an id from, and "Nightly" becomes "nightly" and collides with the explicit id
  // after it.
  std::vector<Case> cases = {
      {{Posted("", "  ", "0 3 * * *", {"panel-temp"})}, true, "schedule 1: name is required"},
      {{Posted("", "!!!", "0 3 * * *", {"panel-temp"})},
       true,
       R"(schedule "!!!": invalid id "" (use letters, digits, - and _))"},
      {{Posted("-x", "X", "0 3 * * *", {"panel-temp"})},
       true,
       R"(schedule "X": invalid id "-x" (use letters, digits, - and _))"},
      {{Posted("", "Nightly", "0 3 * * *", {"panel-temp"}),
        Posted("nightly", "Other", "0 3 * * *", {"panel-temp"})},
       true,
       R"(duplicate schedule id "nightly")"},
      {{Posted("a", "A", " ", {"panel-temp"})},
       true,
       R"(schedule "A": a schedule needs a cron expression)"},
      {{Posted("a", "A", "bad", {"panel-temp"})},
       true,
       R"(schedule "A": "bad" is not a valid schedule (use 5 cron fields like "0 3 * * *", or @daily): )"},
      {{Posted("a", "A", "@daily", {"ok", "b@d"})},
       true,
       R"(schedule "A": invalid category id "b@d")"},
      {{Posted("a", "A", "@daily", {" ", ""})},
       true,
       R"(schedule "A": name the categories to clean — an empty list is not taken to mean all of them)"},
  };
  // The account's temp directory is the host's own only when the panel runs as root.
  if (hostclean::Elevated()) {
    // The refusal names only the admin category, by its title; panel-temp in the same list is open
    // to an operator.
    cases.push_back(
        {{Posted("a", "A", "@daily", {"user-temp", "panel-temp"})},
         false,
         R"(schedule "A" names categories that need the admin role: Temporary files. An operator can schedule the panel's own leftovers; putting the host's own directories on a timer is an admin decision)"});
  }
  for (const Case& c : cases) {
    auto r = validateCleanSchedules(c.posted, "ann", c.admin, {}, now);
    ASSERT_FALSE(r.has_value()) << c.error;
    // The parser's own words follow the fixed part of the cron message.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
  }

  // This id is what the posted name " Nightly Temp files " turns into once trimmed, lowercased and
  // hyphenated. That match is what links the post, which has no id of its own, to the stored
  // history.
  CleanSchedule old = Posted("nightly-temp-files", "x", "@daily", {"panel-temp"});
  old.history = {CleanRun{}};
  old.lastCheck = FromUnix(1765000000);
  // Padding around the name, cron and category must go, and the second panel-temp must collapse
  // into the first, leaving two ids in their posted order.
  CleanSchedule posted = Posted("", " Nightly Temp files ", " 0 3 * * * ",
                                {" panel-temp ", "panel-temp", "no-such-thing"});
  posted.history = {CleanRun{}, CleanRun{}};  // the post's own history is dropped
  auto ok = validateCleanSchedules({posted, Posted("Nightly", "Other", "@daily", {"panel-temp"})},
                                   "ann", false, {old}, now);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  const CleanSchedule& s = (*ok)[0];
  EXPECT_EQ(s.id, "nightly-temp-files");
  EXPECT_EQ(s.name, "Nightly Temp files");
  EXPECT_EQ(s.cron, "0 3 * * *");
  EXPECT_EQ(s.ids, (std::vector<std::string>{"panel-temp", "no-such-thing"}));
  EXPECT_EQ(s.authorizedBy, "ann");
  EXPECT_EQ(s.authorizedAt, now);
  // One entry comes from the stored schedule; two would mean that the posted history had been
  // accepted.
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.lastCheck, old.lastCheck);
  EXPECT_EQ((*ok)[1].id, "Nightly");  // ids differing only in case are different ids
  EXPECT_EQ(unknownCleanCategories(s), std::vector<std::string>{"no-such-thing"});
  EXPECT_EQ(describeCleanSchedules(*ok),
            "2 schedule(s): nightly-temp-files [0 3 * * *, enabled, measure only, "
            "panel-temp+no-such-thing], Nightly [@daily, enabled, measure only, panel-temp]");
  EXPECT_EQ(describeCleanSchedules({}), "no schedules");
}

// Members are built in the order written. The store's path is relative while SetUp creates config
// under wd_, so the two meet only while wd_ is the working directory, and wd_ has to stay ahead of
// store_.
class Schedules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(wd_.File("config")).has_value());
    deps_.clock = &clock_;
    // Looks the name up at each call, so a test can grant or take away the role between two runs.
    deps_.still_admin = [this](std::string_view u) { return admins_.count(std::string(u)) > 0; };
  }
  // The hook is global and a test's lambda refers to its fixture, so it must not outlive the test.
  void TearDown() override { hostclean::testHookInCategory = nullptr; }
  void Store(std::vector<CleanSchedule> list) {
    ASSERT_TRUE(writeCleanSchedules(Context::Background(), store_, list).has_value());
  }
  std::vector<CleanSchedule> Load() { return loadCleanSchedulesIn(Context::Background(), store_); }

  GateScope gate_;
  ScopedEnv off_{"VL_HOSTCLEAN", nullptr};
  vl::testing::WorkDir wd_{"vl-hc-sched"};
  cfgstore::FileStore store_{"config"};
  FakeClock clock_{FromUnix(1766000000)};
  std::set<std::string> admins_{"root-admin"};
  Deps deps_;
  AuditCapture audit_;
};

// Covers four cases at one start: a countable gap, a gap beyond the cap, a schedule never looked
// at before, and a disabled one.
TEST_F(Schedules, MissedWindowsAreRecordedNotRun) {
  // Fixes where the 03:00 windows fall. The clock starts at 19:33:20 UTC and moves 72 hours and
  // one minute, so 03:00 passes three times. The minutely schedule passes 4321 windows, well over
  // the cap of 500.
  ScopedEnv tz("TZ", "UTC");
  CleanSchedule daily = Posted("daily", "Daily", "0 3 * * *", {"panel-temp"});
  daily.lastCheck = clock_.Now();
  CleanSchedule minutely = Posted("often", "Often", "* * * * *", {"panel-temp"});
  minutely.lastCheck = clock_.Now();
  // Has no lastCheck, so there is no starting point to count from.
  CleanSchedule fresh = Posted("fresh", "Fresh", "@daily", {"panel-temp"});
  CleanSchedule off = Posted("off", "Off", "@daily", {"panel-temp"});
  off.enabled = false;
  off.lastCheck = clock_.Now();
  Store({daily, minutely, fresh, off});
  clock_.Advance(std::chrono::hours(72) + std::chrono::minutes(1));

  cron::Scheduler sched;
  // Three of the four are registered; the disabled one is left out.
  EXPECT_EQ(registerCleanSchedules(sched, store_, deps_), 3);
  auto list = Load();
  ASSERT_EQ(list.size(), 4u);
  ASSERT_EQ(list[0].history.size(), 1u);
  EXPECT_EQ(list[0].history[0].result,
            "3 scheduled window(s) passed while the panel was not running; not run late");
  EXPECT_TRUE(list[0].history[0].missed);
  // Moving lastCheck to now keeps the next start from reporting the same windows again.
  EXPECT_EQ(list[0].lastCheck, clock_.Now());
  EXPECT_EQ(list[1].history.at(0).result,
            "more than 500 scheduled windows passed while the panel was not running; not run late");
  EXPECT_TRUE(list[2].history.empty());
  EXPECT_EQ(list[2].lastCheck, clock_.Now());  // first look: nothing counted
  EXPECT_TRUE(list[3].history.empty());
  auto entries = audit_.Take();
  // One audit entry for each schedule with a gap, daily and often; the fresh and the disabled one
  // add none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].User, "scheduler");
  EXPECT_EQ(entries[0].Role, "system");
  EXPECT_EQ(entries[0].Action, "hostclean.schedule");
  EXPECT_EQ(entries[0].Target, "daily");
  EXPECT_EQ(entries[0].Result, "missed");
  EXPECT_TRUE(hostclean::Snapshot().files == 0);  // nothing was run late

  // With the variable at 0 the same stored list registers nothing.
  ScopedEnv gate("VL_HOSTCLEAN", "0");
  cron::Scheduler none;
  EXPECT_EQ(registerCleanSchedules(none, store_, deps_), 0);
}

TEST_F(Schedules, HistoryKeepsTheTwentyNewest) {
  Store({Posted("m", "M", "@daily", {"panel-temp"})});
  for (int i = 0; i < 25; ++i) {
    // Gives each run its own time, so the check on entry 0 proves that the newest run comes first.
    clock_.Advance(std::chrono::seconds(1));
    runCleanSchedule("m", "cron @daily", store_, deps_);
  }
  auto list = Load();
  ASSERT_EQ(list[0].history.size(), 20u);
  EXPECT_EQ(list[0].history[0].at, clock_.Now());
  EXPECT_EQ(list[0].lastCheck, clock_.Now());
  EXPECT_EQ(list[0].history[0].result, "ok");
  EXPECT_TRUE(list[0].history[0].dryRun);
  auto entries = audit_.Take();
  // The audit log keeps all 25 runs; the limit of twenty applies to the stored history alone.
  ASSERT_EQ(entries.size(), 25u);
  EXPECT_EQ(entries[0].Detail, "cron @daily: measured 0 B across 0 file(s) in 1 category/ies");
}

// The hook starts a scheduled run while the interactive scan is still inside a category. The run
// has to give up at once: if it waited for the scan, the scan would in turn be waiting for its own
// hook.
TEST_F(Schedules, RunBesideAnInteractiveScanIsSkipped) {
  Store({Posted("m", "M", "@daily", {"panel-temp"})});
  hostclean::testHookInCategory = [&](const std::string&) {
    hostclean::testHookInCategory = nullptr;
    runCleanSchedule("m", "cron @daily", store_, deps_);
  };
  ASSERT_TRUE(hostclean::Scan({"panel-temp"}, true).has_value());
  auto list = Load();
  // A skipped run still leaves a history entry, so the gap can be explained later.
  ASSERT_EQ(list[0].history.size(), 1u);
  EXPECT_EQ(list[0].history[0].result, "skipped: another scan or cleanup was already running");
}

// The schedule is saved with the admin role and run twice, before and after its saver loses that
// role. The stored admin flag stays the same, so the differing results come from the check made at
// run time.
TEST_F(Schedules, DemotedSaverLosesTheAdminOnlyCategories) {
  if (!hostclean::Elevated()) GTEST_SKIP() << "the temp directory is admin-only under root";
  vl::testing::TempDir tmp("vl-hc-tmp");
  ScopedEnv t("TMPDIR", tmp.path());
  ASSERT_TRUE(WriteFile(tmp.File("old.tmp"), "12345").has_value());
  // Sets access and modification time far in the past, so the file looks long unused whatever the
  // real clock says.
  timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.File("old.tmp").c_str(), ts, 0), 0);

  auto saved = validateCleanSchedules({Posted("w", "W", "@daily", {"user-temp"})}, "alice", true,
                                      {}, clock_.Now());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE((*saved)[0].admin);
  Store(*saved);
  // The save above was told directly that the user is an admin; the run asks still_admin, so the
  // name has to be in the set as well.
  admins_.insert("alice");
  runCleanSchedule("w", "cron @daily", store_, deps_);
  admins_.erase("alice");
  runCleanSchedule("w", "cron @daily", store_, deps_);
  auto list = Load();
  ASSERT_EQ(list[0].history.size(), 2u);
  // Newest first: index 1 is the earlier run, index 0 the one after the role was lost.
  EXPECT_EQ(list[0].history[1].files, 1);        // while alice was an admin
  EXPECT_EQ(list[0].history[0].files, 0);        // after she lost the role: skipped
  EXPECT_TRUE(FileExists(tmp.File("old.tmp")));  // measuring only
}

// The server is constructed with the mux's handler before SetUp adds the routes, so requests may
// start only after SetUp. Declaring mux_ first also means the server is destroyed before it.
class ScheduleRoutes : public Schedules {
 protected:
  void SetUp() override {
    // Must come first: registration takes deps_ by value, so the clock and still_admin have to be
    // filled in by then.
    Schedules::SetUp();
    RegisterHostCleanScheduleRoutes(mux_, deps_);
  }
  JSONReply Call(std::string method, std::string path, std::string body = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), ""));
  }
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
};

// Walks one saved list through the routes. The body claims an admin flag and an authorizing user
// of its own, and the reply must show the caller's instead.
TEST_F(ScheduleRoutes, SaveListAndRunNow) {
  JSONReply saved = Call("POST", "/api/hostclean/schedules",
                         R"({"schedules":[{"name":"Measure temp","cron":"0 3 * * *","enabled":true,
                             "dryRun":true,"ids":["panel-temp","gone"],"admin":false,
                             "authorizedBy":"mallory"},
                            {"id":"wipe","name":"Wipe","cron":"@daily","enabled":true,
                             "ids":["panel-temp"]}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto& rows = saved.json.at("schedules").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::GetString(rows[0], "id"), "measure-temp");
  EXPECT_EQ(json::GetString(rows[0], "authorizedBy"), "local");
  EXPECT_TRUE(rows[0].at("admin").as_bool());
  EXPECT_FALSE(json::GetString(rows[0], "nextRun").empty());
  // The category "gone" is saved and listed as unknown rather than failing the whole post.
  EXPECT_EQ(rows[0].at("unknown").as_array().size(), 1u);
  EXPECT_TRUE(saved.json.at("running").as_bool());
  EXPECT_TRUE(saved.json.at("admin").as_bool());
  // Take also empties the capture, so the later count covers only what follows this line.
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "hostclean.schedule.save");
  EXPECT_EQ(entries[0].Target, "hostclean-schedules.json");

  EXPECT_EQ(Call("POST", "/api/hostclean/schedules/run", R"({"id":" "})").error(),
            "name the schedule to run");
  EXPECT_EQ(Call("POST", "/api/hostclean/schedules/run", R"({"id":"nope"})").status, 404);
  // The posted "wipe" has no dryRun, which leaves it false: it deletes, and needs confirm. The
  // measuring schedule further down runs without it.
  JSONReply refused = Call("POST", "/api/hostclean/schedules/run", R"({"id":"wipe"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "this schedule deletes files: resend with confirm set to true");
  JSONReply ran = Call("POST", "/api/hostclean/schedules/run", R"({"id":"measure-temp"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto& hist = ran.json.at("schedules").as_array()[0].at("history").as_array();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_TRUE(hist[0].at("dryRun").as_bool());
  entries = audit_.Take();
  // The request and the run it starts are audited separately. The three refused calls before it
  // added nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "hostclean.schedule.runnow");
  // The count of two includes the unknown category "gone".
  EXPECT_EQ(entries[1].Detail, "run now by local: measured 0 B across 0 file(s) in 2 category/ies");

  EXPECT_EQ(Call("POST", "/api/hostclean/schedules", "").error(), "invalid request body");
  EXPECT_EQ(Call("PUT", "/api/hostclean/schedules").header.Get("Allow"), "GET, POST");
  // A post replaces the whole list, so an object without schedules clears it, while an empty body
  // is refused.
  JSONReply cleared = Call("POST", "/api/hostclean/schedules", "{}");
  EXPECT_TRUE(cleared.json.at("schedules").as_array().empty());
  EXPECT_EQ(audit_.Take().at(0).Detail, "no schedules");
}

// Each of the 40 schedules adds at least 40 bytes, 17 for its id and 23 for its categories, so the
// full text would pass 1600 bytes.
TEST_F(ScheduleRoutes, LongAuditDetailIsCut) {
  std::string body = R"({"schedules":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) body += ",";
    body += R"({"id":"schedule-number-)" + std::to_string(i) +
            R"(","name":"n","cron":"@daily","ids":["panel-temp","rotated-logs"]})";
  }
  body += "]}";
  ASSERT_EQ(Call("POST", "/api/hostclean/schedules", body).status, 200);
  std::string detail = audit_.Take().at(0).Detail;
  // Sizes are in bytes: the ellipsis takes three in UTF-8 and the bracketed word eleven, 1014 in
  // all.
  EXPECT_EQ(detail.size(), 1000 + std::string("…[truncated]").size());
  EXPECT_TRUE(detail.ends_with("…[truncated]"));
}

}  // namespace
}  // namespace vl::modules::disk_cleanup
