/*
 * Runs LogFile against real files in a temporary folder, with a fake clock so that timestamps and
 * the pause after a failed rotation are exact. Each test gets a fresh fixture whose log is off
 * until the test calls Init. Results are checked from outside, by reading the files, the captured
 * process log and the event hub, as well as through Tail and TailFor.
 */
#include "audit/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "events/hub.h"

namespace vl::audit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process log's lines while a test runs.
class LogLines {
 public:
  int CountContaining(std::string_view text) const {
    auto lines = capture_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return Contains(l, text); }));
  }

 private:
  vl::testing::LogCapture capture_;
};

// Holds a log of its own, so tests leave the process's log alone. The path lies in a logs folder
// that does not exist yet, so Init has to create it.
class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/logs/audit.log"; }
  // An unreadable file also gives an empty list, so an empty result alone does not prove that the
  // file exists.
  std::vector<std::string> Lines(const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return {};
    auto lines = Split(*text, "\n");
    // The final newline yields an empty last piece: "a\nb\n" splits into "a", "b" and "".
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  static Entry E(std::string action, std::string detail = "") {
    Entry e;
    e.User = "ann";
    e.Action = std::move(action);
    e.Detail = std::move(detail);
    return e;
  }

  // The fraction is there to show that recorded times drop it.
  FakeClock clock_{ParseRFC3339("2025-03-01T09:30:00.75Z").value()};
  vl::testing::TempDir tmp_{"vl-audit"};
  std::string dir_ = tmp_.path(), path_;
  // Declared after clock_, whose address it keeps, so it is also destroyed before it.
  LogFile log_{{.clock = &clock_}};
};

TEST_F(AuditLog, AppendsOneLinePerEntryWithDefaultsFilledIn) {
  ASSERT_TRUE(log_.Init(path_));
  EXPECT_TRUE(log_.Enabled());
  log_.Log(E("login"));
  // The password shows that Log redacts the detail itself, and the preset Time and Result must
  // come through unchanged.
  Entry full = E("action.restart", "--password=hunter2 svc");
  full.Tenant = "acme";
  full.Role = "operator";
  full.Target = "prod";
  full.Result = "error: disk full";
  full.Remote = "10.0.0.1";
  full.Via = "mobile: Pixel";
  full.Time = "2025-01-01T00:00:00Z";
  log_.Log(full);
  EXPECT_THAT(
      Lines(path_),
      ::testing::ElementsAre(
          R"({"time":"2025-03-01T09:30:00Z","user":"ann","action":"login","result":"ok"})",
          R"({"time":"2025-01-01T00:00:00Z","tenant":"acme","user":"ann","role":"operator",)"
          R"("action":"action.restart","target":"prod","detail":"--password=[REDACTED] svc",)"
          R"("result":"error: disk full","remote":"10.0.0.1","via":"mobile: Pixel"})"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditLog, OffWritesForwardsAndPublishesNothing) {
  // Subscribed before the first Log so that its event is not missed.
  auto sub = events::Subscribe();
  ASSERT_TRUE(log_.Init(path_));
  log_.Log(E("one"));
  auto m = sub->TryReceive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "audit");
  EXPECT_EQ(json::GetString(m->Payload, "action"), "one");
  EXPECT_EQ(json::GetString(m->Payload, "result"), "ok");
  ASSERT_TRUE(log_.Init("off"));
  EXPECT_FALSE(log_.Enabled());
  log_.Log(E("two"));
  EXPECT_FALSE(sub->TryReceive());
  // The file still holds "one", but switching off cleared the path, so there is nothing to read
  // from.
  EXPECT_TRUE(log_.Tail(10).empty());
  EXPECT_EQ(Lines(path_).size(), 1u);
}

TEST_F(AuditLog, RotatesBySizeKeepingTheNewestCopies) {
  ASSERT_TRUE(log_.Init(path_));
  log_.SetRotation(100, 2);
  // Each entry is longer than 100 bytes, so every Log rotates.
  for (int i = 1; i <= 4; i++)
    log_.Log(E("rotate", "entry " + std::to_string(i) + std::string(60, 'x')));
  // The fourth write rotated too, leaving a new empty file. Entry 4 is then in .1 and entry 3 in
  // .2, while entries 1 and 2 were removed as the oldest copy of their turn.
  EXPECT_TRUE(Lines(path_).empty());
  ASSERT_EQ(Lines(path_ + ".1").size(), 1u);
  EXPECT_NE(Lines(path_ + ".1")[0].find("entry 4"), std::string::npos);
  ASSERT_EQ(Lines(path_ + ".2").size(), 1u);
  EXPECT_NE(Lines(path_ + ".2")[0].find("entry 3"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".3"));
  // Right after a rotation the current file is empty: the tail comes from copy 1.
  auto tail = log_.Tail(10);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_TRUE(tail[0].Detail.starts_with("entry 4"));
}

TEST_F(AuditLog, FailedRotationKeepsWritingAndWaitsAMinute) {
  LogLines lines;
  ASSERT_TRUE(log_.Init(path_));
  log_.SetRotation(100, 2);
  // Copy 2 cannot be removed, so the shift fails.
  fs::create_directories(path_ + ".2/blocker");
  std::string big(120, 'y');
  // Over the limit at once: the rotation fails and no other is tried for 60 seconds.
  log_.Log(E("first", big));
  EXPECT_EQ(lines.CountContaining("audit: rotation failed, still writing to " + path_ +
                                  " and retrying shortly: "),
            1);
  log_.Log(E("second", big));
  clock_.Advance(59s);
  // 59 seconds after the failure, still inside the pause: the record is written but no rotation is
  // attempted.
  log_.Log(E("third", big));
  EXPECT_EQ(lines.CountContaining("audit: rotation failed"), 1);
  EXPECT_EQ(Lines(path_).size(), 3u);
  clock_.Advance(2s);
  // At 61 seconds the second attempt fails, which starts a new pause ending at 121.
  log_.Log(E("fourth", big));
  EXPECT_EQ(lines.CountContaining("audit: rotation failed"), 2);
  fs::remove_all(path_ + ".2");
  // Moves to 122 seconds, past the second pause, and with the blocker gone the rotation succeeds,
  // taking all five records into .1.
  clock_.Advance(61s);
  log_.Log(E("fifth", big));
  EXPECT_EQ(lines.CountContaining("audit: rotation failed"), 2);
  EXPECT_TRUE(Lines(path_).empty());
  EXPECT_EQ(Lines(path_ + ".1").size(), 5u);
}

TEST_F(AuditLog, TailSkipsFragmentsBadLinesAndOtherWorkspaces) {
  ASSERT_TRUE(log_.Init(path_));
  // Details of over 100 bytes each make more than 300000 bytes, beyond the 262144 of the plain
  // window but well within the tenant window.
  for (int i = 0; i < 3000; i++) {
    Entry e = E("bulk", std::string(100, 'z') + std::to_string(i));
    e.Tenant = i % 2 == 0 ? "even" : "odd";
    log_.Log(e);
  }
  // Written past the log: a line that is not JSON, an object without an action and a blank line,
  // each of which the tail must skip.
  ASSERT_TRUE(AppendFile(path_, "not json\n{\"user\":\"x\"}\n\n"));
  log_.Log(E("last"));
  // More than the 256 KiB window: the read starts inside the file and its first piece is
  // dropped, so every record returned decodes whole.
  auto tail = log_.Tail(5000);
  EXPECT_GT(tail.size(), 100u);
  // 3001 valid records exist, so a smaller count shows that the window cut some off.
  EXPECT_LT(tail.size(), 3001u);
  EXPECT_EQ(tail.back().Action, "last");
  for (const auto& e : tail) EXPECT_FALSE(e.Action.empty());
  auto odd = log_.TailFor("odd", 3);
  // Odd numbers belong to this tenant, so its last three are 2995, 2997 and 2999, oldest first.
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_TRUE(odd[2].Detail.ends_with("2999"));
  EXPECT_TRUE(odd[0].Detail.ends_with("2995"));
  EXPECT_TRUE(log_.Tail(0).empty());
}

TEST_F(AuditLog, InitFailureLeavesTheLogOff) {
  // A regular file stands where the folder should be, so creating the folder fails.
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  auto r = log_.Init(dir_ + "/file/audit.log");
  EXPECT_FALSE(r);
  EXPECT_FALSE(log_.Enabled());
  // Switching off counts as success, even though the log is not enabled afterwards.
  EXPECT_TRUE(log_.Init(""));
  EXPECT_FALSE(log_.Enabled());
}

}  // namespace
}  // namespace vl::audit
