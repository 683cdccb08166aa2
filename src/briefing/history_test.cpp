// Value histories, the build's use of them, and the cache on fake time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "briefing/fixture_testing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;

// A fixed time makes cutoffs and expected file text exact.
const Time kNow = ParseRFC3339("2025-06-01T12:00:00Z").value();

// Builds the same text as `record`, down to the key order, because some tests compare whole files
// with it. The name is not escaped, so pass plain names.
std::string HistLine(Time t, std::string_view name, double v) {
  return R"({"t":")" + FormatRFC3339NanoUTC(t) + R"(","name":")" + std::string(name) + R"(","v":)" +
         json::Write(json::Value(v)) + "}\n";
}

// Points the process-wide history directory at a fresh temporary place for each test. The "hist"
// directory itself does not exist yet, so tests that write files directly must create it first.
class History : public ::testing::Test {
 protected:
  void SetUp() override { SetHistoryDir(dir_.File("hist")); }
  vl::testing::TempDir dir_{"vl-briefing-hist"};
};

// The cases pin down the filtering: commas vanish, so "1.234,56" reads as 1.23456, and a minus
// after a digit is dropped, so "5-3" reads as 53.
TEST(ParseValueTest, Table) {
  struct Case {
    const char* text;
    std::optional<double> v;
  } cases[] = {{"6,845.50 INR/g", 6845.5},
               {"\u20b972,350", 72350},
               {"-12.5%", -12.5},
               {"5-3", 53},
               {"1.2.3", 1.2},
               {"1.234,56", 1.23456},
               {"N/A", std::nullopt},
               {"-", std::nullopt},
               {".", std::nullopt},
               {"..", std::nullopt},
               {"-.", std::nullopt},
               {".5", 0.5},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseValue(c.text), c.v) << c.text;
}

TEST_F(History, FileNames) {
  EXPECT_EQ(scopeFile(""), dir_.File("hist") + "/local.jsonl");
  EXPECT_EQ(scopeFile("  "), dir_.File("hist") + "/local.jsonl");
  EXPECT_EQ(scopeFile("a/b c"), dir_.File("hist") + "/a_b_c.jsonl");
  // The accented letter is two bytes but one code point, so it adds a single underscore after the
  // one already in the name.
  EXPECT_EQ(scopeFile("w-1_\u00e9"), dir_.File("hist") + "/w-1__.jsonl");
  // A blank directory must leave the one from SetUp in place.
  SetHistoryDir("   ");
  EXPECT_EQ(scopeFile("x"), dir_.File("hist") + "/x.jsonl");
}

TEST_F(History, RecordAndRead) {
  // Only the first row can be recorded: the others have an error, an empty value and a text
  // without digits.
  std::vector<WatchResult> rows(4);
  rows[0].Name = "gold";
  rows[0].Value = "6,845 INR";
  rows[1].Name = "bad";
  rows[1].Value = "1";
  rows[1].Error = "boom";
  rows[2].Name = "empty";
  rows[3].Name = "text";
  rows[3].Value = "N/A";
  record("none", {rows[1], rows[2], rows[3]}, kNow);
  EXPECT_FALSE(FileExists(scopeFile("none")));  // no numeric watch, no file

  record("", rows, kNow);
  auto text = ReadFile(scopeFile(""));
  ASSERT_TRUE(text);
  // The comma is gone and the whole number is written without a fraction or exponent.
  EXPECT_EQ(*text, R"({"t":"2025-06-01T12:00:00Z","name":"gold","v":6845})"
                   "\n");
  struct stat st {};
  ASSERT_EQ(::stat(scopeFile("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto series = seriesFor("", {"gold", "other"}, kNow);
  ASSERT_EQ(series["gold"].size(), 1u);
  EXPECT_EQ(series["gold"][0].V, 6845);
  // Reading a scope that has no file is not an error.
  EXPECT_TRUE(seriesFor("missing", {"gold"}, kNow).empty());
}

TEST_F(History, RetentionCompactionAndDamage) {
  ASSERT_TRUE(MkdirAll(dir_.File("hist")));
  // One day past the 90-day retention, so both reading and compaction must drop it.
  std::string old = HistLine(kNow - 91 * 24h, "gold", 1);
  std::string recent = HistLine(kNow - 1h, "gold", 2);
  // Valid JSON with a current time, so its length is the only reason to drop it: the name alone is
  // ten bytes over the line limit.
  std::string huge = R"({"t":")" + FormatRFC3339NanoUTC(kNow) + R"(","name":")" +
                     std::string((1 << 20) + 10, 'x') + "\",\"v\":3}\n";
  std::string after = HistLine(kNow - 30min, "gold", 4);
  ASSERT_TRUE(WriteFile(scopeFile("s"), old + recent + "not json\n" + huge + after, 0600));
  auto series = seriesFor("s", {"gold"}, kNow);
  ASSERT_EQ(series["gold"].size(),
            2u);  // the 91-day line is not read; reading goes past the long one
  EXPECT_EQ(series["gold"][1].V, 4);
  compact("s", kNow);
  // The old, damaged and overlong lines are gone, and the other two are unchanged and in their old
  // order.
  EXPECT_EQ(ReadFile(scopeFile("s")).value(), recent + after);
  EXPECT_FALSE(FileExists(scopeFile("s") + ".tmp"));

  // A file of recent, valid lines is left as it is.
  struct stat before {
  }, later{};
  // A rewrite would put a new file in place by rename, so an unchanged inode number shows that
  // none took place.
  ASSERT_EQ(::stat(scopeFile("s").c_str(), &before), 0);
  compact("s", kNow);
  ASSERT_EQ(::stat(scopeFile("s").c_str(), &later), 0);
  EXPECT_EQ(before.st_ino, later.st_ino);
}

TEST_F(History, KeepsTheLatest2000) {
  ASSERT_TRUE(MkdirAll(dir_.File("hist")));
  std::string lines;
  // Each value equals its index. The oldest point is 2500 minutes old, under two days, so
  // retention drops nothing and only the point limit is tested.
  for (int i = 0; i < 2500; i++) lines += HistLine(kNow - std::chrono::minutes(2500 - i), "n", i);
  ASSERT_TRUE(WriteFile(scopeFile("many"), lines, 0600));
  auto series = seriesFor("many", {"n"}, kNow);
  ASSERT_EQ(series["n"].size(), 2000u);
  // The first 500 of 2500 points, values 0 to 499, are cut.
  EXPECT_EQ(series["n"].front().V, 500);
  EXPECT_EQ(series["n"].back().V, 2499);
}

TEST_F(History, BuildsGiveSparklinesAndChange) {
  testing::Site site;
  FakeClock clock(kNow);
  ASSERT_TRUE(MkdirAll(dir_.File("hist")));
  // A 91-day-old line goes at the scope's first build.
  ASSERT_TRUE(WriteFile(scopeFile("spark"), HistLine(kNow - 91 * 24h, "Price", 1), 0600));
  // One active and one disabled watch, then one https bookmark with spaces around it and one ftp
  // bookmark; only the first of each pair should come through.
  Config c = Parse(R"({"watches":[{"name":"Price","url":")" + site.URL("/price.html") +
                   R"(","selector":"#total"},{"name":"Off","url":"x","disabled":true}],
      "bookmarks":[{"title":"ok","url":" https://a.test/ "},{"title":"no","url":"ftp://a"}]})");
  site.SetPrice("<div id=total>100</div>");
  auto first = buildFor(Context::SystemReach(), "spark", c, clock);
  ASSERT_EQ(first.Watches.size(), 1u);
  // The build has recorded its point, yet a single point gives neither a sparkline nor a change.
  EXPECT_TRUE(first.Watches[0].History.empty());
  EXPECT_EQ(first.Watches[0].Change, 0);
  // Shows both steps at once: the 91-day line was compacted away and the new point appended.
  EXPECT_EQ(ReadFile(scopeFile("spark")).value(), HistLine(kNow, "Price", 100));
  ASSERT_EQ(first.Bookmarks.size(), 1u);
  EXPECT_EQ(first.Bookmarks[0].URL, "https://a.test/");

  clock.Advance(5min);
  site.SetPrice("<div id=total>110</div>");
  auto second = buildFor(Context::SystemReach(), "spark", c, clock);
  ASSERT_EQ(second.Watches[0].History.size(), 2u);
  // From 100 to 110 is a change of 10, which is also 10 percent of the earlier value.
  EXPECT_EQ(second.Watches[0].Change, 10);
  EXPECT_EQ(second.Watches[0].ChangePercent, 10);
  auto doc = json::Marshal(second);
  EXPECT_NE(doc.find(R"("history":[{"t":"2025-06-01T12:00:00Z","v":100},)"), std::string::npos)
      << doc;

  // The previous value is zero, so the change is 5 but there is no base for a percentage, which
  // stays 0.
  ASSERT_TRUE(WriteFile(scopeFile("zero"), HistLine(kNow - 1h, "Price", 0), 0600));
  site.SetPrice("<div id=total>5</div>");
  auto zero = buildFor(Context::SystemReach(), "zero", c, clock);
  EXPECT_EQ(zero.Watches[0].Change, 5);
  EXPECT_EQ(zero.Watches[0].ChangePercent, 0);
}

TEST_F(History, PageSeriesComesFirst) {
  testing::Site site;
  FakeClock clock(kNow);
  Config c;
  WatchConfig w;
  w.Name = "Silver";
  w.URL = site.URL("/price.html");
  w.Regex = R"("pricePerGram":\s*([0-9.]+))";
  // The captured group is the whole JSON array embedded in the page; the two field names below
  // pick the date and the value out of its entries.
  w.SeriesRegex = R"("silverHistoricalRates":(\[[^\]]*\]))";
  w.SeriesDateField = "date";
  w.SeriesValueField = "pricePerGram";
  c.Watches = {w};
  auto s = buildFor(Context::SystemReach(), "upstream", c, clock);
  ASSERT_EQ(s.Watches[0].History.size(), 3u);  // two from the page, then this build's point
  EXPECT_EQ(s.Watches[0].History[0].V, 4);
  EXPECT_EQ(s.Watches[0].History[2].V, 5);
  // The step from 4 to 5 is a change of 1, or 25 percent of 4.
  EXPECT_EQ(s.Watches[0].Change, 1);
  EXPECT_EQ(s.Watches[0].ChangePercent, 25);
}

// Disabled entries must count as absent: neither "watches" nor "feeds" appears among the keys.
TEST(BuildTest, EmptySettingsGiveTheBareSnapshot) {
  Config c = Parse(R"({"watches":[{"name":"a","url":"http://x","disabled":true}],
                       "feeds":[{"name":"f","url":"http://x","disabled":true}]})");
  auto s = Build(Context::SystemReach(), c);
  std::string doc = json::Marshal(s);
  auto v = json::Parse(doc).value();
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "mail", "staleSeconds", "timeFormat"}));
  EXPECT_EQ(json::Write(v.at("mail")),
            R"({"configured":false,"mailbox":"INBOX","unread":0,"vipCount":0})");
}

// ---- The cache, with a builder that counts and can be held ------------------------------------

class CacheTest : public ::testing::Test {
 protected:
  // Each call counts itself, wakes `WaitStarted`, then blocks while `hold_` is set. `TimeFormat`
  // carries the settings, scope and build number, as in "12h//2", so equal strings in two
  // snapshots point to one build.
  Cache::Builder Builder() {
    return [this](const Context& ctx, std::string_view scope, const Config& c) {
      std::unique_lock lock(mu_);
      started_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      Snapshot s;
      s.GeneratedAt = clock_.Now();
      s.TimeFormat = c.TimeFormat + "/" + std::string(scope) + "/" + std::to_string(started_);
      // Checked after the hold ends, so a context cancelled during the build would show up here as
      // an error.
      s.Mail.Error = ctx.Done() ? "cancelled" : "";
      return s;
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Counts builds since the start of the test, not since the last `Hold`, so a second build is
  // awaited with 2.
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  // The default of 300 seconds is what the clock steps in the staleness test add up to.
  Config Settings(int64_t refresh = 300) {
    Config c = Parse("");
    c.RefreshSeconds = refresh;
    return c;
  }

  FakeClock clock_{kNow};
  std::mutex mu_;
  // Serves two conditions, a build starting and the hold ending, so signals go to all waiters;
  // waking just one could pick the wrong thread.
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0;
};

// The order matters: the build is held, the first caller is seen to start it, and the second is
// seen waiting before the release. Otherwise the second might arrive late and be served from the
// cache, proving nothing about sharing.
TEST_F(CacheTest, TwoCallersOneBuildAndStaleness) {
  Cache cache(clock_, Builder());
  Hold();
  Snapshot a, b;
  std::thread first([&] { a = cache.Get(Context::SystemReach(), "", false, Settings()); });
  WaitStarted(1);
  std::thread second([&] { b = cache.Get(Context::SystemReach(), "", false, Settings()); });
  while (cache.Waiting() < 2) std::this_thread::yield();
  Release();
  first.join();
  second.join();
  EXPECT_EQ(cache.Builds(), 1);
  EXPECT_EQ(a.TimeFormat, b.TimeFormat);

  clock_.Advance(30s);
  auto later = cache.Get(Context::SystemReach(), "", false, Settings());
  EXPECT_EQ(later.StaleSeconds, 30);
  EXPECT_EQ(cache.Builds(), 1);
  // 30 and 270 seconds make exactly 300, so an entry whose age equals the refresh time is already
  // expired.
  clock_.Advance(270s);  // the entry is 300 s old now
  auto rebuilt = cache.Get(Context::SystemReach(), "", false, Settings());
  EXPECT_EQ(rebuilt.StaleSeconds, 0);
  EXPECT_EQ(cache.Builds(), 2);

  // Scopes are apart.
  cache.Get(Context::SystemReach(), "ws1", false, Settings());
  EXPECT_EQ(cache.Builds(), 3);
}

TEST_F(CacheTest, ForceWaitsForARunningBuild) {
  Cache cache(clock_, Builder());
  // Leaves a fresh entry behind, so the next build can only come from the force flag.
  cache.Get(Context::SystemReach(), "", false, Settings());
  Hold();
  Snapshot forced, joined;
  std::thread first([&] { forced = cache.Get(Context::SystemReach(), "", true, Settings()); });
  WaitStarted(2);
  std::thread second([&] { joined = cache.Get(Context::SystemReach(), "", true, Settings()); });
  while (cache.Waiting() < 2) std::this_thread::yield();
  Release();
  first.join();
  second.join();
  // One build from the first call and one shared by both forced callers.
  EXPECT_EQ(cache.Builds(), 2);
  EXPECT_EQ(forced.TimeFormat, joined.TimeFormat);
}

// The clock does not move, so without the invalidation the entry would still be fresh and the old
// settings would show.
TEST_F(CacheTest, InvalidateMakesTheNextCallBuild) {
  Cache cache(clock_, Builder());
  cache.Get(Context::SystemReach(), "", false, Settings());
  cache.Invalidate("");
  Config changed = Settings();
  changed.TimeFormat = "12h";
  auto s = cache.Get(Context::SystemReach(), "", false, changed);
  EXPECT_EQ(cache.Builds(), 2);
  EXPECT_TRUE(s.TimeFormat.starts_with("12h/"));
}

TEST_F(CacheTest, ACallerWhoLeavesLeavesNoErrors) {
  Cache cache(clock_, Builder());
  Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::SystemReach());
  Snapshot left;
  // The context is copied into the thread's lambda, while the other variables are captured by
  // reference and must outlive the join.
  std::thread caller([&, ctx = ctx] { left = cache.Get(ctx, "", false, Settings()); });
  WaitStarted(1);
  cancel();
  // The build is still held here, so this join would hang if `Get` waited for the build despite
  // the cancelled context.
  caller.join();  // stops waiting while the build goes on
  EXPECT_TRUE(IsZero(left.GeneratedAt));
  Release();
  auto next = cache.Get(Context::SystemReach(), "", false, Settings());
  // The next caller gets the result of the build that the first caller left, so no second one
  // starts.
  EXPECT_EQ(cache.Builds(), 1);
  EXPECT_EQ(next.Mail.Error, "");  // the build did not run under the caller's context
  EXPECT_FALSE(IsZero(next.GeneratedAt));
}

}  // namespace
}  // namespace vl::briefing
