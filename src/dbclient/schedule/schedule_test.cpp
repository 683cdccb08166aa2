/*
 * Checks the cron texts, the order of validation, the store over a file, memory and a keeper, and
 * the runner's missed, refused and manual runs. The runner test calls Tick itself with a clock
 * moved by hand, so the minute loop is not started. A gate stands in for both executor and
 * observer and holds a backup open, which lets the test look at the runner in the middle of a run.
 */
#include "dbclient/schedule/schedule.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::schedule {
namespace {

TEST(Parse, Table) {
  struct Case {
    // The error is searched for as a part of the message, so "above maximum" can match the cron
    // parser's own wording without fixing all of it.
    std::string_view text, error;  // error empty: accepted
  } cases[] = {
      {"", "the schedule is empty"},
      {"   ", "the schedule is empty"},
      {"* * *",
       "a cron expression has 5 fields (minute hour day month weekday), got 3 in \"* * *\""},
      {"0 0 * * * *",
       "a cron expression has 5 fields (minute hour day month weekday), got 6 in \"0 0 * * * *\""},
      {"@often",
       "unknown shorthand \"@often\" (try @hourly, @daily, @weekly, @monthly or @yearly)"},
      {"@every 5m",
       "unknown shorthand \"@every 5m\" (try @hourly, @daily, @weekly, @monthly or @yearly)"},
      {"61 * * * *", "above maximum"},
      {"*/15 2 * * 1-5", ""},
      {" @daily ", ""},
      {"@yearly", ""},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().message();
      // The expression keeps the text as given apart from the outer spaces: " @daily " becomes
      // "@daily".
      EXPECT_EQ(s->Expression(), std::string(TrimSpace(c.text)));
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_NE(s.error().message().find(c.error), std::string::npos)
          << c.text << ": " << s.error().message();
    }
  }
}

// Passes validation but is not yet tidy: the padded name and connection and the empty format give
// Validate something to trim and fill in. It is disabled and has no id.
Backup valid() {
  Backup b;
  b.Name = " nightly ";
  b.Cron = "0 3 * * *";
  b.Connection = " shop ";
  b.Structure = true;
  return b;
}

// Most cases break a later check as well as the one they name, so the message that comes back
// proves the order. A blank connection with an empty cron text, for example, has to report the
// connection.
TEST(Validate, ChecksInOrder) {
  struct Case {
    std::function<void(Backup&)> change;
    std::string error;
  } cases[] = {
      {[](Backup& b) { b = Backup{}; }, "the schedule needs a name"},
      {[](Backup& b) {
         b.Connection = "  ";
         b.Cron = "";
       },
       "the schedule needs a saved connection to back up"},
      {[](Backup& b) {
         b.Cron = "x";
         b.Structure = false;
       },
       "a cron expression has 5 fields (minute hour day month weekday), got 1 in \"x\""},
      {[](Backup& b) {
         b.Structure = false;
         b.Format = "csv";
       },
       "select structure, data, or both - there is nothing to back up otherwise"},
      {[](Backup& b) {
         b.Format = "csv";
         b.Keep = -1;
       },
       "unknown format \"csv\" (want \"sql\" or \"jsonl\")"},
      {[](Backup& b) { b.Keep = -1; }, "the number of dumps to keep cannot be negative"},
  };
  for (const auto& c : cases) {
    // A new value for each case, because Validate changes the one it is called on.
    Backup b = valid();
    c.change(b);
    auto r = b.Validate();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  Backup ok = valid();
  ASSERT_TRUE(ok.Validate());
  EXPECT_EQ(ok.Name, "nightly");
  EXPECT_EQ(ok.Connection, "shop");
  EXPECT_EQ(ok.Format, "sql");
}

TEST(Store, KeepsSchedulesInTheirFile) {
  testing::TempDir dir;
  const std::string path = dir.File("schedules.json");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  Backup b = valid();
  b.Runs = 9;  // cleared on create
  auto made = (*store)->Create(b);
  ASSERT_TRUE(made) << made.error().message();
  // Nine random bytes in base64: 9 / 3 * 4 = 12 characters.
  EXPECT_EQ(made->ID.size(), 12u);
  EXPECT_EQ(made->Runs, 0);
  Backup a = valid();
  // Created second but expected first in the list, which shows the order by name.
  a.Name = "alpha";
  ASSERT_TRUE((*store)->Create(a));
  auto list = (*store)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "alpha");

  (*store)->Record(made->ID, Time(std::chrono::seconds(1800000000)), "ok", {"/d/x.sql", 5, 10}, "");
  // Carries no id and zero counters, so the values checked below must come from the stored
  // schedule and the run recorded above.
  Backup changed = valid();
  changed.Cron = "@hourly";
  auto updated = (*store)->Update(made->ID, changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Runs, 1);  // run fields survive an update
  EXPECT_EQ(updated->LastFile, "/d/x.sql");
  EXPECT_TRUE((*store)->Get("nope").error().Is(ErrNoSuchSchedule()));
  EXPECT_TRUE((*store)->Update("nope", valid()).error().Is(ErrNoSuchSchedule()));

  // Looks at the raw text, since loading it back would not show whether an empty field was left
  // out.
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"version\""), std::string::npos);
  EXPECT_NE(text->find("\"schedules\""), std::string::npos);
  EXPECT_EQ(text->find("\"database\""), std::string::npos);  // left out when empty
  // A second store over the same path sees what the first one saved. The first keeps its own copy
  // in memory and does not notice the delete below, so it is not used again.
  auto again = Store::Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(made->ID)->Cron, "@hourly");
  EXPECT_EQ((*again)->Get(made->ID)->LastRows, 5);
  ASSERT_TRUE((*again)->Delete(made->ID));
  EXPECT_EQ((*again)->List().size(), 1u);

  // An empty path gives a working store with no file behind it.
  auto memory = Store::Open("");
  ASSERT_TRUE((*memory)->Create(valid()));
  EXPECT_EQ((*memory)->List().size(), 1u);
}

TEST(Store, NeverRunScheduleWritesTheZeroTime) {
  auto store = Store::Open("");
  auto made = (*store)->Create(valid());
  ASSERT_TRUE(made);
  // Goes through JSON both ways: the zero time is written as a full timestamp, and reading it back
  // must give a value that still counts as never run.
  auto v = json::ToValue(*made);
  EXPECT_EQ(v.as_object().at("lastRun").as_string(), "0001-01-01T00:00:00Z");
  Backup back;
  ASSERT_TRUE(json::FromValue(v, back));
  EXPECT_TRUE(IsZero(back.LastRun));
}

TEST(Store, KeepsSchedulesThroughAnotherKeeper) {
  std::optional<std::string> doc;
  int writes = 0;
  Persistence keeper;
  // Both functions hold doc by reference, so a store opened later reads what an earlier one wrote.
  keeper.Read = [&]() -> Result<std::optional<std::string>> { return doc; };
  keeper.Write = [&](std::string_view data) -> Result<void> {
    writes++;
    doc = std::string(data);
    return Ok();
  };
  auto store = Store::Open(keeper);
  ASSERT_TRUE(store);
  auto made = (*store)->Create(valid());
  ASSERT_TRUE(made);
  // Opening writes nothing and a create writes once.
  EXPECT_EQ(writes, 1);
  auto again = Store::Open(keeper);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(made->ID)->Name, "nightly");

  // A keeper that cannot be read is an error, and a failing write is kept as the save error
  // while the schedule stays in memory.
  Persistence broken;
  broken.Read = []() -> Result<std::optional<std::string>> { return Fail("database is down"); };
  auto refused = Store::Open(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reading schedules.json: database is down");
  Persistence full;
  // With no Read set the store opens empty, so the first failure is the write in Create.
  full.Write = [](std::string_view) -> Result<void> { return Fail("disk full"); };
  auto store2 = Store::Open(full);
  Backup kept;
  auto r = (*store2)->Create(valid(), &kept);
  ASSERT_FALSE(r);
  EXPECT_EQ((*store2)->SaveError(), "disk full");
  // The create reported an error, yet the schedule is still listed: a failed save is not rolled
  // back.
  EXPECT_EQ((*store2)->List().size(), 1u);
}

// An executor whose runs wait until released.
class Gate : public Executor, public Observer {
 public:
  // Waits for `open` and ignores the context, so cancelling does not end it. A test has to open
  // the gate before the runner is destroyed, or the join in Stop would wait forever. Once opened
  // it stays open, and later runs return at once.
  RunOutcome RunBackup(const Context&, const Backup& b) override {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {RunResult{"/backups/" + b.Name + ".sql", 42, 100}, std::nullopt};
  }
  void ScheduleRan(const Backup&, const std::string& outcome, const RunResult&,
                   const std::string& error) override {
    std::lock_guard lock(mu);
    // Kept as "outcome:error", so a good run shows as "ok:" and a missed one with its reason.
    seen.push_back(outcome + ":" + error);
    cv.notify_all();
  }
  // Guards the fields below; cv is notified when a run starts, when one is reported and when the
  // gate opens.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  std::vector<std::string> seen;
};

TEST(Runner, MissedAndAlreadyRunning) {
  auto store = Store::Open("");
  Backup b = valid();
  b.Cron = "* * * * *";
  b.Enabled = true;
  auto made = (*store)->Create(b);
  ASSERT_TRUE(made);
  Gate gate;
  // Just before a minute, so that the next tick is due.
  FakeClock clock(Time(std::chrono::seconds(1800000000 - 1800000000 % 60 - 1)));
  // Declared after the store, gate and clock it refers to, so it is destroyed first and joins its
  // threads while they still exist.
  Runner runner(**store, gate, gate, clock);
  clock.Advance(std::chrono::seconds(1));
  runner.Tick(clock.Now());
  {
    std::unique_lock lock(gate.mu);
    // Tick returns as soon as the thread is launched; waiting here makes sure the backup is inside
    // the executor before the checks.
    gate.cv.wait(lock, [&] { return gate.started == 1; });
  }
  EXPECT_TRUE(runner.Running(made->ID));
  auto now = runner.RunNow(Context::Background(), made->ID);
  ASSERT_TRUE(now.error);
  EXPECT_EQ(now.error->message(), "this backup is already running");
  EXPECT_EQ((*store)->Get(made->ID)->LastOutcome, "");  // nothing recorded

  clock.Advance(std::chrono::minutes(1));
  // The next minute is due while the first run still holds its claim. Tick records the miss on
  // this thread, so the store can be checked without waiting.
  runner.Tick(clock.Now());
  auto missed = (*store)->Get(made->ID);
  EXPECT_EQ(missed->LastOutcome, "missed");
  EXPECT_EQ(missed->LastError, "the previous run of this backup was still in progress");
  {
    std::unique_lock lock(gate.mu);
    EXPECT_EQ(gate.seen, std::vector<std::string>{
                             "missed:the previous run of this backup was still in progress"});
    gate.open = true;
    gate.cv.notify_all();
    // The second entry comes from the released run. It is reported after the result is recorded,
    // so the store is up to date by then.
    gate.cv.wait(lock, [&] { return gate.seen.size() == 2; });
  }
  EXPECT_TRUE(testing::Eventually([&] { return !runner.Running(made->ID); }));
  auto done = (*store)->Get(made->ID);
  EXPECT_EQ(done->LastOutcome, "ok");
  EXPECT_EQ(done->LastRows, 42);
  EXPECT_EQ(done->Runs, 1);
  // The one failure is the missed start; the run itself ended well and did not reset the counter.
  EXPECT_EQ(done->Failures, 1);

  Time before = clock.Now();
  // The gate is open by now, so this runs to its end on the test's thread, and the clock has not
  // moved when LastRun is compared.
  auto direct = runner.RunNow(Context::Background(), made->ID);
  ASSERT_FALSE(direct.error);
  EXPECT_EQ(direct.result.File, "/backups/nightly.sql");
  EXPECT_EQ((*store)->Get(made->ID)->LastRun, before);  // the run's start
  EXPECT_TRUE(runner.RunNow(Context::Background(), "nope").error->Is(ErrNoSuchSchedule()));
  // A disabled schedule is never due.
  ASSERT_TRUE((*store)->SetEnabled(made->ID, false));
  clock.Advance(std::chrono::minutes(1));
  runner.Tick(clock.Now());
  // Two runs, the scheduled one and the manual one: neither the missed start nor the pass over the
  // disabled schedule adds to them.
  EXPECT_EQ((*store)->Get(made->ID)->Runs, 2);
}

}  // namespace
}  // namespace vl::dbclient::schedule
