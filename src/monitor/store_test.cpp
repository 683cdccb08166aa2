/*
 * Drives the uptime store through its public calls under a fake clock and checks incidents,
 * figures, series and the exact text of the history file. A test sets up a Fixture with its own
 * temporary folder, opens a store on the path in it, appends results built by R and then looks at
 * memory, at the file, or at both. A second opening on the same path plays the part of a restart,
 * because the new store knows only what the file holds. Result times are offsets from kT0 or from
 * the fake clock, so the real time has no influence.
 */
#include "monitor/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

// The fake clock starts here too, so results a few seconds around it fall well inside the default
// retention of 30 days.
const vl::Time kT0 = *ParseRFC3339("2026-03-01T10:00:00Z");

// An up result gets no error text even when err is given, and a failure without one gets "boom".
// The zone offset stays 0, so these results are written with "Z".
Result R(vl::Time t, const std::string& target, bool up, bool suspect = false,
         std::string err = "") {
  Result r;
  r.Time = t;
  r.Target = target;
  r.Up = up;
  r.Suspect = suspect;
  r.Error = up ? "" : (err.empty() ? "boom" : err);
  return r;
}

// Members are initialised in this order: path is made from dir, so dir must come first. The store
// holds a pointer to clock, so the fixture must outlive the stores it opened.
struct Fixture {
  TempDir dir;
  FakeClock clock{kT0};
  std::string path = dir.File("logs/monitor_history.jsonl");

  // Zeros ask for the store's defaults, 30 days and a threshold of 2.
  std::shared_ptr<Store> Open(int retention = 0, int threshold = 0, StoreFiles files = {}) {
    auto s = NewStore(path, retention, threshold, &clock, std::move(files));
    // The message is evaluated only when the expectation fails, so error() is not asked of a
    // successful opening. A failure is recorded but does not stop the test; the caller then gets a
    // null pointer.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
};

// What each result of a sequence opens ('o'), closes ('c') or neither ('-').
std::string RunSequence(Store& s, const std::vector<Result>& results) {
  std::string out;
  for (const auto& r : results) {
    auto ch = s.Append(r);
    // Opened is asked first, so a change that carried both would show as 'o'.
    out += ch.opened ? 'o' : ch.closed ? 'c' : '-';
  }
  return out;
}

// Runs short sequences of results through a new store and compares what each step changed. With
// threshold 2, "fffu" gives "-o-c": the second failure opens, the third finds the incident open
// already, and the success closes it.
TEST(MonitorStore, FailureStates) {
  struct Case {
    const char* name;
    int threshold;
    std::string seq;  // u up, f counted failure, s suspect failure
    std::string want;
  };
  // In "fsf" the count goes 1, 1, 2, so the incident opens at the third result: the suspect one in
  // the middle leaves the count as it was.
  const Case cases[] = {
      {"opens at the threshold and closes at the next success", 2, "fffu", "-o-c"},
      {"a success in between resets the count", 2, "fuf", "---"},
      {"a suspect failure neither resets nor raises", 2, "fsf", "--o"},
      {"suspect failures never open", 2, "sssss", "-----"},
      {"threshold 1 opens at once", 1, "fu", "oc"},
      {"an up result without incident closes nothing", 2, "uu", "--"},
      {"suspect failures leave an open incident alone", 3, "fffssu", "--o--c"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.Open(0, c.threshold);
    std::vector<Result> rs;
    for (size_t i = 0; i < c.seq.size(); i++) {
      char k = c.seq[i];
      // Results are one second apart, so the order of their times is the order of the sequence.
      rs.push_back(R(kT0 + std::chrono::seconds(i), "api", k == 'u', k == 's'));
    }
    EXPECT_EQ(RunSequence(*s, rs), c.want) << c.name;
  }
}

// An incident starts at its first counted failure, not at the one that reached the threshold. The
// suspect result between the two adds nothing to Checks and does not become LastError.
TEST(MonitorStore, IncidentFields) {
  Fixture f;
  auto s = f.Open();
  s->Append(R(kT0, "api", false, false, "e1"));
  s->Append(R(kT0 + 1s, "api", false, true, "suspect"));
  auto opened = s->Append(R(kT0 + 2s, "api", false, false, "e2")).opened;
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Start, kT0);
  EXPECT_EQ(opened->Checks, 2);
  EXPECT_TRUE(opened->Ongoing);
  EXPECT_EQ(opened->LastError, "e2");
  s->Append(R(kT0 + 3s, "api", false, false, "e3"));
  auto closed = s->Append(R(kT0 + 4s, "api", true)).closed;
  ASSERT_TRUE(closed);
  // Failures during the incident go on counting (e1, e2, e3), while the closing success does not.
  EXPECT_EQ(closed->Checks, 3);
  EXPECT_EQ(closed->End, kT0 + 4s);
  EXPECT_FALSE(closed->Ongoing);
  // A closed incident ignores the time passed in: 4 s from start to end, not the hour asked about.
  EXPECT_EQ(closed->DurationAt(kT0 + 1h), 4s);
  EXPECT_EQ(json::Marshal(*closed),
            R"({"target":"api","start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:04Z",)"
            R"("ongoing":false,"checks":3,"lastError":"e3"})");
}

// Pins the exact bytes of a line, since the file is also what a restart reads. Empty or zero
// fields such as status, error and class are left out, but latencyMs is written even when it is 0.
TEST(MonitorStore, FileFormatAndRestart) {
  Fixture f;
  {
    // The inner scope drops the first store before the second opening, so that one has to rebuild
    // its state from the file.
    auto s = f.Open();
    Result r = R(kT0 + 1500ms, "api", false, false, "unexpected status 503");
    r.Status = 503;
    r.LatencyMs = 12;
    r.Class = "service";
    s->Append(r);
    // A suspect failure is still written to the file, which is why four lines are expected below.
    s->Append(R(kT0 + 2s, "api", false, true));
    s->Append(R(kT0 + 3s, "api", false));
    Result up = R(kT0 + 4s, "web", true);
    up.LatencyMs = 3;
    s->Append(up);
  }
  auto text = ReadFile(f.path);
  ASSERT_TRUE(text);
  auto lines = Split(TrimSpace(*text), "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"time":"2026-03-01T10:00:01.5Z","target":"api","up":false,"latencyMs":12,)"
            R"("status":503,"error":"unexpected status 503","class":"service"})");
  EXPECT_EQ(lines[1], R"({"time":"2026-03-01T10:00:02Z","target":"api","up":false,"latencyMs":0,)"
                      R"("error":"boom","suspect":true})");
  EXPECT_EQ(lines[3], R"({"time":"2026-03-01T10:00:04Z","target":"web","up":true,"latencyMs":3})");
  // The history is readable and writable by its owner alone, also after the opening compaction.
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A restart rebuilds the open incident; the next success closes it.
  auto s = f.Open();
  auto incidents = s->Incidents(0);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_TRUE(incidents[0].Ongoing);
  // Failures at 1.5 s and 3 s reach the threshold of 2, so the rebuilt start is 1.5 s, with the
  // fraction kept through the file.
  EXPECT_EQ(incidents[0].Start, kT0 + 1500ms);
  EXPECT_TRUE(s->Append(R(kT0 + 5s, "api", true)).closed);
  EXPECT_EQ(s->Last("web")->LatencyMs, 3);
}

// Of five lines one survives. The others are not JSON, a day past the 30 days of retention,
// without a target, or carry a string where "up" needs a boolean; none of them makes the opening
// fail.
TEST(MonitorStore, LoadingSkipsBadAndExpiredLines) {
  Fixture f;
  ASSERT_TRUE(MkdirAll(DirName(f.path)));
  std::string old = FormatRFC3339NanoUTC(kT0 - 31 * 24h);
  std::string recent = FormatRFC3339NanoUTC(kT0 - 1h);
  ASSERT_TRUE(
      WriteFile(f.path,
                "not json\n"
                "{\"time\":\"" +
                    old +
                    "\",\"target\":\"api\",\"up\":true}\n"
                    "{\"time\":\"" +
                    recent +
                    "\",\"target\":\"\",\"up\":true}\n"
                    "{\"time\":\"" +
                    recent +
                    "\",\"target\":\"api\",\"up\":\"x\"}\n"
                    "{\"time\":\"2026-03-01T11:00:00+01:00\",\"target\":\"api\",\"up\":true}\n"));
  auto s = f.Open();
  EXPECT_EQ(s->Series("api", 10).size(), 1u);
  // 11:00 at +01:00 is 10:00 UTC, which is kT0.
  EXPECT_EQ(s->Last("api")->Time, kT0);
  // The opening compaction leaves exactly what was loaded, the time in its own offset.
  auto text = ReadFile(f.path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"time\":\"2026-03-01T11:00:00+01:00\",\"target\":\"api\",\"up\":true,"
            "\"latencyMs\":0}\n");
}

// Other tools read the history file too: a line written with another zone offset keeps it
// through the compaction (and through the copies readers get), ordered by the instant.
TEST(MonitorStore, CompactionKeepsEachLinesZoneOffset) {
  Fixture f;
  ASSERT_TRUE(MkdirAll(DirName(f.path)));
  // The lines are out of time order on purpose: the third is the earliest instant and has to move
  // to the front of the file.
  const std::string lines[] = {
      R"({"time":"2026-03-01T10:00:00+02:00","target":"api","up":true,"latencyMs":0})",
      R"({"time":"2026-03-01T03:30:00.25-05:30","target":"api","up":true,"latencyMs":0})",
      R"({"time":"2026-03-01T07:00:00Z","target":"api","up":false,"latencyMs":0,"error":"x"})",
      R"({"time":"2026-03-01T09:15:00+00:00","target":"api","up":true,"latencyMs":0})",
  };
  std::string file;
  for (const auto& l : lines) file += l + "\n";
  ASSERT_TRUE(WriteFile(f.path, file));
  auto s = f.Open();
  auto text = ReadFile(f.path);
  ASSERT_TRUE(text);
  // 08:00Z, then 07:00Z and 09:00:00.25Z, then 09:15Z; "+00:00" is written as "Z".
  EXPECT_EQ(*text, R"({"time":"2026-03-01T07:00:00Z","target":"api","up":false,"latencyMs":0,)"
                   R"("error":"x"})"
                   "\n" +
                       lines[0] + "\n" + lines[1] + "\n" +
                       R"({"time":"2026-03-01T09:15:00Z","target":"api","up":true,"latencyMs":0})"
                       "\n");
  auto series = s->Series("api", 10);
  ASSERT_EQ(series.size(), 4u);
  // Memory keeps the order in which the lines were read, so the first of the series is the 08:00Z
  // line although the rewritten file begins with the 07:00Z one.
  EXPECT_EQ(json::Write(JsonEncode(series[0])), lines[0]);
  EXPECT_EQ(series[0].Time, *ParseRFC3339("2026-03-01T08:00:00Z"));
  // A result recorded now is the checker's, in UTC.
  s->Append(R(kT0 + 1s, "api", true));
  text = ReadFile(f.path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->ends_with(R"({"time":"2026-03-01T10:00:01Z","target":"api","up":true,"latencyMs":0})"
                      "\n"))
      << *text;
}

TEST(MonitorStore, MissingFileStartsEmpty) {
  Fixture f;
  auto s = f.Open();
  EXPECT_TRUE(s->Incidents(0).empty());
  EXPECT_TRUE(FileExists(f.path)) << "the opening compaction creates it";
}

// A line that cannot be parsed is skipped, but one beyond the length limit, here over 2 MiB, is an
// error of the whole opening.
TEST(MonitorStore, AnOverlongLineFailsTheOpening) {
  Fixture f;
  ASSERT_TRUE(MkdirAll(DirName(f.path)));
  std::string line = "{\"time\":\"2026-03-01T10:00:00Z\",\"target\":\"api\",\"error\":\"" +
                     std::string(2 << 20, 'x') + "\"}\n";
  ASSERT_TRUE(WriteFile(f.path, line));
  // Opened directly, because Fixture::Open would count the expected error as a test failure.
  auto s = NewStore(f.path, 0, 0, &f.clock);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("longer than"), std::string::npos) << s.error().message();
}

TEST(MonitorStore, RetentionAndCap) {
  Fixture f;
  auto s = f.Open(1, 0);
  s->Append(R(kT0, "api", true));
  // 25 hours is one more than the single day of retention, so the next append drops the first
  // result from memory.
  f.clock.Advance(25h);
  s->Append(R(kT0 + 25h, "api", true));
  EXPECT_EQ(s->Series("api", 10).size(), 1u) << "older than the day of retention";

  // 50,001 results within the retention: the oldest goes.
  auto big = f.Open(30, 0);
  // The bound is inclusive: i runs from 0 to 50,000, one result more than the cap. They span 50
  // seconds, so age plays no part in what is dropped.
  for (size_t i = 0; i <= Store::kMaxResultsPerTarget; i++) {
    big->Append(R(f.clock.Now() - 1h + std::chrono::milliseconds(i), "many", true));
  }
  auto all = big->Series("many", 100000);
  ASSERT_EQ(all.size(), Store::kMaxResultsPerTarget);
  // The result at 0 ms is the one that went, so the oldest left is the one at 1 ms.
  EXPECT_EQ(all.front().Time, f.clock.Now() - 1h + 1ms);
}

TEST(MonitorStore, UptimeSeriesAndIncidentOrder) {
  Fixture f;
  auto s = f.Open();
  f.clock.Advance(2h);
  vl::Time now = f.clock.Now();
  s->Append(R(now - 3h, "api", false));  // outside a 2 h window
  s->Append(R(now - 90min, "api", true));
  s->Append(R(now - 60min, "api", false, true));
  s->Append(R(now - 30min, "api", true));
  s->Append(R(now - 10min, "api", false));
  auto u = s->UptimeDetail("api", 2h);
  // Inside the two hours are two successes, one counted failure and one suspect one. The suspect
  // one is skipped, which makes 2 of 3, or 66.67 percent.
  EXPECT_EQ(u.Counted, 3);
  EXPECT_EQ(u.Skipped, 1);
  EXPECT_NEAR(u.Percent, 200.0 / 3, 1e-9);
  EXPECT_EQ(s->Uptime("nobody", 2h), 0);

  s->Append(R(now - 9min, "dark", false, true));
  auto dark = s->UptimeDetail("dark", 2h);
  // With nothing counted the percentage is 0 rather than a division by zero.
  EXPECT_EQ(dark.Counted, 0);
  EXPECT_EQ(dark.Skipped, 1);
  EXPECT_EQ(dark.Percent, 0);

  auto series = s->Series("api", 2);
  ASSERT_EQ(series.size(), 2u);
  // The newest two are those at 30 and 10 minutes ago, given oldest first.
  EXPECT_EQ(series[0].Time, now - 30min);
  EXPECT_EQ(s->Series("api", 100).size(), 5u);
  EXPECT_FALSE(s->Last("nobody"));

  // Incidents newest start first; the same start keeps the opening order.
  Fixture g;
  // Threshold 1 lets a single failure open an incident for each target.
  auto t1 = g.Open(0, 1);
  t1->Append(R(now - 5min, "a", false));
  t1->Append(R(now - 5min, "b", false));
  t1->Append(R(now - 1min, "c", false));
  auto inc = t1->Incidents(0);
  ASSERT_EQ(inc.size(), 3u);
  EXPECT_EQ(inc[0].Target, "c");
  EXPECT_EQ(inc[1].Target, "a");
  EXPECT_EQ(inc[2].Target, "b");
  EXPECT_EQ(t1->Incidents(2).size(), 2u);
}

// Compaction has two steps that can fail, writing the new file and opening it again for appending.
// The four cases cover their combinations, and when both fail the one error has to tell of both.
TEST(MonitorStore, CompactOutcomes) {
  const vl::Result<int> kRefused = std::unexpected(Error("open: refused by the test"));
  struct Case {
    const char* name;
    bool tmp_is_folder;
    bool reopen_fails;
    std::string want;  // empty: no error
  };
  const Case cases[] = {
      {"both succeed", false, false, ""},
      {"compaction fails", true, false, "monitor: compaction failed: open "},
      {"reopening fails", false, true, "open: refused by the test"},
      {"both fail", true, true,
       "(and the history could not be reopened: open: refused by the test)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Captured by reference, so that the opening of the store succeeds and the reopening inside
    // Compact can be refused later.
    bool refuse = false;
    StoreFiles files;
    files.open_append = [&](const std::string& path) -> vl::Result<int> {
      if (refuse) return kRefused;
      return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    };
    auto s = f.Open(0, 0, files);
    // Appended with the later time first, so the order of the compacted file shows that it was
    // sorted.
    s->Append(R(kT0 + 2s, "b", true));
    s->Append(R(kT0 + 1s, "a", true));
    // A folder where the temporary file goes cannot be opened as a file, even by root.
    if (c.tmp_is_folder) {
      ASSERT_TRUE(MkdirAll(f.path + ".tmp"));
    }
    refuse = c.reopen_fails;
    auto r = s->Compact();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      auto text = ReadFile(f.path);
      ASSERT_TRUE(text);
      auto lines = Split(TrimSpace(*text), "\n");
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("\"target\":\"a\""), std::string::npos) << "ordered by time";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
    // Memory stays authoritative; without a file later results are kept in memory only.
    s->Append(R(kT0 + 3s, "a", true));
    // The result at 1 s and the one just added are both there, whatever became of the file.
    EXPECT_EQ(s->Series("a", 10).size(), 2u) << c.name;
    refuse = false;
    (void)RemoveFile(f.path + ".tmp");
    ::rmdir((f.path + ".tmp").c_str());
  }
}

TEST(MonitorStore, WritesAfterCloseStayInMemory) {
  Fixture f;
  auto s = f.Open();
  s->Close();
  s->Append(R(kT0, "api", true));
  EXPECT_EQ(s->Series("api", 1).size(), 1u);
  auto text = ReadFile(f.path);
  ASSERT_TRUE(text);
  // The opening compaction left an empty file, and the append after Close added nothing to it.
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace vl::monitor
