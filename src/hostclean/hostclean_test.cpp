/*
 * Runs scans and cleans against real files in temporary folders and checks both the report and
 * what is left on disk. A fixture points the environment variables and the configured folders at
 * throwaway places, helpers age files and run the engine, and each test then looks up its category
 * by id. The configured folders, the progress record and the in-category hook are process-wide, so
 * the fixture resets folders and hook around each test. The matcher and the Recycle Bin layer need
 * no files and are tested without the fixture, the bin through fake functions.
 */
#include "hostclean/hostclean.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "hostclean/guard.h"

namespace vl::hostclean {
namespace {

using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using vl::testing::WorkDir;

// Writes a file whose modification time lies `age` in the past.
void Put(const std::string& p, std::chrono::seconds age, std::string_view data = "data") {
  // These ASSERT checks return from this helper alone; the calling test carries on, with the
  // failure recorded.
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
  // The time is set after the write, because writing the data would move the modification time
  // back to now.
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes {1, 500000000}. The
  // same value serves as access and modification time.
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Ages on either side of the limits tested: a day is just old enough for rotated logs but too new
// for load test results, which need a week.
constexpr std::chrono::seconds kDay{24 * 3600};
constexpr std::chrono::seconds kWeek{7 * 24 * 3600};

// Returns null when the report has no such category. The pointer leads into the report, so the
// report must outlive it; a temporary one lasts only to the end of the full expression.
const Result* Find(const Report& r, std::string_view id) {
  for (const Result& c : r.categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(RotatedLogs, Matcher) {
  // Case does not matter, and an earlier ".log." in the name does no harm as long as the name ends
  // in ".log." and digits.
  for (const char* yes : {"audit.log.1", "server.log.12", "AUDIT.LOG.3", "x.log.old.log.7"}) {
    EXPECT_TRUE(rotatedLogMatch(yes)) << yes;
  }
  // Rejected in turn: no number, an empty number, a letter after the digits, no ".log" part, and
  // nothing before "log".
  for (const char* no : {"audit.log", "audit.log.", "audit.log.3a", "audit.1", "log.1"}) {
    EXPECT_FALSE(rotatedLogMatch(no)) << no;
  }
}

// Gives each test its own working, home and temp folders. Members are built top to bottom and
// destroyed in reverse, so the folders must stay above the variables that take their paths.
class RunTest : public ::testing::Test {
 protected:
  WorkDir wd{"vl-hostclean"};
  TempDir home{"vl-hc-home"};
  TempDir outside{"vl-hc-out"};
  TempDir tmp{"vl-hc-tmp"};
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv t{"TMPDIR", tmp.path()};
  // The Windows variables are cleared so that a value set on the host cannot add real folders to a
  // sweep; tests that need one set it again locally.
  ScopedEnv la{"LOCALAPPDATA", nullptr};
  ScopedEnv up{"USERPROFILE", nullptr};
  ScopedEnv sr{"SystemRoot", nullptr};
  ScopedEnv wdir{"windir", nullptr};
  ScopedEnv pd{"ProgramData", nullptr};
  ScopedEnv ad{"APPDATA", nullptr};

  void SetUp() override {
    // All three folders are spelled out because an empty field would leave the previous test's
    // folder in force.
    Configure({"logs", "tests/jmeter/results", "temp"});
    // A file outside the swept folders and old enough to be deleted, so it survives only if the
    // sweep does not reach it through a link.
    Put(outside.File("keep/canary"), kWeek, "canary");
  }
  void TearDown() override {
    // A hook may capture a test's local variables by reference, so it must not outlive that test.
    // TearDown runs even after a failed ASSERT.
    testHookInCategory = nullptr;
    Configure({"logs", "tests/jmeter/results", "temp"});
  }
  Report Run(const std::vector<std::string>& ids, bool dry, bool admin = true) {
    auto r = dry ? Scan(ids, admin) : Clean(ids, admin);
    EXPECT_TRUE(r.has_value());
    // ASSERT cannot be used in a function that returns a value, so a refused run is recorded as a
    // failure and yields an empty report, in which Find returns null.
    return r.value_or(Report{});
  }
};

TEST_F(RunTest, RotatedLogsKeepTheLiveLogAndTooNewCopies) {
  Put(wd.File("logs/audit.log"), kWeek);
  Put(wd.File("logs/audit.log.1"), kWeek, "12345");
  Put(wd.File("logs/server.log.12"), kDay);  // exactly as old as the limit
  // Two seconds short of the limit, so the runs below must reach this file within two seconds of
  // its creation for it to still count as too new.
  Put(wd.File("logs/audit.log.2"), kDay - std::chrono::seconds(2), "xy");
  Put(wd.File("logs/audit.log.3a"), kWeek);

  Report scan = Run({"rotated-logs"}, true);
  const Result* s = Find(scan, "rotated-logs");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->files, 2);
  EXPECT_TRUE(FileExists(wd.File("logs/audit.log.1")));  // a scan removes nothing

  Report clean = Run({"rotated-logs"}, false);
  const Result* c = Find(clean, "rotated-logs");
  EXPECT_EQ(c->files, 2);
  // Five bytes from "12345" plus four from the default "data"; the two bytes of the too new copy
  // are reported apart. The live log and audit.log.3a do not match and appear in neither figure.
  EXPECT_EQ(c->bytes, 5 + 4);
  EXPECT_EQ(c->tooNew, 1);
  EXPECT_EQ(c->tooNewBytes, 2);
  EXPECT_EQ(c->roots, std::vector<std::string>{wd.File("logs")});
  EXPECT_EQ(c->sample,
            (std::vector<std::string>{wd.File("logs/audit.log.1"), wd.File("logs/server.log.12")}));
  EXPECT_TRUE(FileExists(wd.File("logs/audit.log")));
  EXPECT_TRUE(FileExists(wd.File("logs/audit.log.2")));
  EXPECT_TRUE(FileExists(wd.File("logs/audit.log.3a")));
  EXPECT_FALSE(PathExists(wd.File("logs/server.log.12")));
  EXPECT_EQ(clean.totalFiles, 2);
  EXPECT_FALSE(clean.dryRun);
  EXPECT_EQ(clean.platform, "linux");
}

TEST_F(RunTest, LoadTestResultsSweepOnlyRunFoldersAndKeepBaselines) {
  std::string res = wd.File("tests/jmeter/results");
  Put(res + "/baselines.json", kWeek);
  Put(res + "/loose.jtl", kWeek);
  Put(res + "/run1/report.html", kWeek);
  Put(res + "/run1/samples.jtl", kWeek);
  Put(res + "/scope-a/baselines.json", kWeek);
  Put(res + "/scope-a/old.jtl", kWeek);
  Put(res + "/run3/fresh.jtl", kDay);  // younger than a week
  Report r = Run({"loadtest-results"}, false);
  // The two files in run1 and scope-a/old.jtl. The emptied run1 goes as well, while scope-a stays
  // because its baselines.json is kept at any depth.
  EXPECT_EQ(Find(r, "loadtest-results")->files, 3);
  EXPECT_FALSE(PathExists(res + "/run1"));
  EXPECT_TRUE(FileExists(res + "/baselines.json"));
  EXPECT_TRUE(FileExists(res + "/loose.jtl"));
  EXPECT_TRUE(FileExists(res + "/scope-a/baselines.json"));
  EXPECT_FALSE(PathExists(res + "/scope-a/old.jtl"));
  EXPECT_TRUE(FileExists(res + "/run3/fresh.jtl"));
}

TEST_F(RunTest, LinksFifosAndHardLinksInsideASweptFolder) {
  Put(wd.File("temp/a/old"), kWeek);
  ASSERT_EQ(::symlink(outside.File("keep").c_str(), wd.File("temp/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("keep/canary").c_str(), wd.File("temp/filelink").c_str()), 0);
  // A hard link shares the canary's week-old modification time, so it is old enough to be swept.
  // Removing it drops one name only, and the content stays readable under the other.
  ASSERT_EQ(::link(outside.File("keep/canary").c_str(), wd.File("temp/hard").c_str()), 0);
  // The first mkfifo fails because temp/b does not exist yet; the second half creates the folder
  // and tries again.
  ASSERT_EQ(::mkfifo(wd.File("temp/b/pipe").c_str(), 0600) == 0 ||
                (MkdirAll(wd.File("temp/b")).has_value() &&
                 ::mkfifo(wd.File("temp/b/pipe").c_str(), 0600) == 0),
            true);
  Put(wd.File("temp/b/old"), kWeek);
  Report r = Run({"panel-temp"}, false);
  // Counts a/old, hard and b/old; neither the links nor the FIFO are included.
  EXPECT_EQ(Find(r, "panel-temp")->files, 3);
  EXPECT_EQ(ReadFile(outside.File("keep/canary")).value_or(""), "canary");
  // The links stay, so do the folders holding them; the FIFO keeps its folder too.
  EXPECT_TRUE(::access(wd.File("temp/a/dirlink").c_str(), F_OK) == 0);
  EXPECT_TRUE(PathExists(wd.File("temp/b/pipe")));
  EXPECT_FALSE(PathExists(wd.File("temp/hard")));
  EXPECT_TRUE(DirExists(wd.File("temp")));  // the root itself is never removed
}

TEST_F(RunTest, SameFolderReachedTwiceIsSweptOnce) {
  TempDir local("vl-hc-local");
  ScopedEnv l("LOCALAPPDATA", local.path());
  // Makes the Temp folder under LOCALAPPDATA and TMPDIR two paths to one folder. Taken as separate
  // roots, they would list two roots and count the single file twice.
  ASSERT_EQ(::symlink(tmp.path().c_str(), local.File("Temp").c_str()), 0);
  Put(tmp.File("old"), kWeek);
  Report r = Run({"user-temp"}, true);
  const Result* c = Find(r, "user-temp");
  EXPECT_EQ(c->roots, std::vector<std::string>{tmp.path()});
  EXPECT_EQ(c->files, 1);
}

TEST_F(RunTest, SharedTempKeepsOtherAccountsEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  Put(tmp.File("mine"), kWeek);
  Put(tmp.File("theirs"), kWeek);
  Put(tmp.File("their-dir/x"), kWeek);
  ASSERT_EQ(::chown(tmp.File("theirs").c_str(), 65534, 65534), 0);
  // Only the folder changes hands; the file x inside still belongs to root. It survives because a
  // foreign folder is left alone with everything in it. Changing the owner does not touch the
  // modification time, so age plays no part.
  ASSERT_EQ(::chown(tmp.File("their-dir").c_str(), 65534, 65534), 0);
  auto cats = List();
  for (const auto& c : cats) {
    if (c.ID == "user-temp") {
      EXPECT_TRUE(c.AdminOnly);  // running as root
    }
  }
  Report r = Run({"user-temp"}, false);
  EXPECT_EQ(Find(r, "user-temp")->files, 1);
  EXPECT_FALSE(PathExists(tmp.File("mine")));
  EXPECT_TRUE(FileExists(tmp.File("theirs")));
  EXPECT_TRUE(FileExists(tmp.File("their-dir/x")));
  // The last argument drops the admin role: the category is still listed, but skipped with a
  // reason.
  EXPECT_EQ(Find(Run({"user-temp"}, true, false), "user-temp")->skipped, "requires the admin role");
}

TEST_F(RunTest, RefusedRootsAndMissingFolders) {
  // Empty fields leave the logs and results folders as they were; only the temp folder changes.
  Configure({"", "", "."});  // the working folder itself
  Report r = Run({"panel-temp", "test-artifacts", "nope"}, true);
  // Three ids were asked for, but the unknown one is left out of the report without an error.
  ASSERT_EQ(r.categories.size(), 2u);
  const Result* p = Find(r, "panel-temp");
  // A refused root gives both a skip reason and an error naming the folder, whereas a folder that
  // is merely missing, as below, gives a skip reason alone.
  EXPECT_EQ(p->skipped, "no usable location on this host");
  EXPECT_EQ(p->errors, std::vector<std::string>{"refusing to sweep " + wd.path() +
                                                ": it is a protected directory"});
  EXPECT_EQ(Find(r, "test-artifacts")->skipped, "not present on this host");
  Configure({"", "", "/"});
  EXPECT_EQ(Find(Run({"panel-temp"}, true), "panel-temp")->errors,
            std::vector<std::string>{"refusing to sweep the volume root /"});
  Configure({"", "", "/etc/ssl"});
  EXPECT_EQ(Find(Run({"panel-temp"}, true), "panel-temp")->errors,
            std::vector<std::string>{
                "refusing to sweep /etc/ssl: it is inside the protected directory /etc"});
  EXPECT_TRUE(Run({"nope"}, true).categories.empty());
}

TEST_F(RunTest, EveryCategoryAndAdminOnlySkippedForOperators) {
  // An empty id list means every category. Those closed to the caller still get a row, so the
  // count matches the table.
  Report r = Run({}, true, false);
  EXPECT_EQ(r.categories.size(), List().size());
  for (const Result& c : r.categories) {
    if (c.adminOnly) {
      EXPECT_EQ(c.skipped, "requires the admin role") << c.id;
    }
  }
  // Runs the Windows table on this host, always as a dry run.
  auto windows = [](const std::vector<std::string>& ids, bool admin) {
    auto r = runCategories(ListFor("windows"), ids, admin, true);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Report{});
  };
  // The role is checked before the location: without admin the reason is the role, with it the
  // absent bin.
  EXPECT_EQ(Find(windows({"recycle-bin"}, false), "recycle-bin")->skipped,
            "requires the admin role");
  EXPECT_EQ(Find(windows({"recycle-bin"}, true), "recycle-bin")->skipped,
            "not present on this host");
  EXPECT_EQ(Find(windows({"windows-temp"}, true), "windows-temp")->skipped,
            "not present on this host");
}

TEST_F(RunTest, ThisPlatformListsNoWindowsPlaces) {
  std::vector<std::string> ids;
  for (const auto& c : List()) {
    ids.push_back(c.ID);
    for (const char* word : {"Windows", "Recycle", "%TEMP%", "C:\\", "Explorer"}) {
      EXPECT_EQ(c.Label.find(word), std::string::npos) << c.ID << ": " << c.Label;
      EXPECT_EQ(c.Description.find(word), std::string::npos) << c.ID << ": " << c.Description;
    }
    if (c.ID == "user-temp") {
      EXPECT_NE(c.Description.find("(" + tmp.path() + ")"), std::string::npos) << c.Description;
    }
  }
  // Compares order as well as content, so a new or moved category must be changed here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"loadtest-results", "rotated-logs", "panel-temp",
                                           "test-artifacts", "user-temp"}));
  // A scan asked for a Windows category here finds no such category.
  EXPECT_TRUE(Run({"recycle-bin", "windows-update-cache"}, true).categories.empty());
  {
    ScopedEnv unset("TMPDIR", nullptr);
    for (const auto& c : List()) {
      if (c.ID == "user-temp") {
        EXPECT_NE(c.Description.find("(/tmp)"), std::string::npos);
      }
    }
  }
  // The Windows text names the variable itself, whatever TMPDIR holds here.
  for (const auto& c : ListFor("windows")) {
    if (c.ID == "user-temp") {
      EXPECT_NE(c.Description.find("(%TEMP%)"), std::string::npos);
    }
  }
}

TEST_F(RunTest, WindowsCategoriesLookAtTheirVariablesFolders) {
  TempDir win("vl-hc-win"), local("vl-hc-la"), data("vl-hc-pd");
  ScopedEnv s("SystemRoot", win.path());
  ScopedEnv l("LOCALAPPDATA", local.path());
  ScopedEnv p("ProgramData", data.path());
  Put(win.File("Temp/x.tmp"), kWeek);
  Put(win.File("Minidump/a.dmp"), kWeek);
  Put(data.File("Microsoft/Windows/WER/q/r.wer"), kWeek);
  // The upper-case extension checks that thumbnail names match regardless of case; keep.txt beside
  // it must not match.
  Put(local.File("Microsoft/Windows/Explorer/thumbcache_1.DB"), kWeek);
  Put(local.File("Microsoft/Windows/Explorer/keep.txt"), kWeek);
  Put(local.File("Google/Chrome/User Data/Default/Cache/f_0001"), kWeek);
  Put(local.File("Google/Chrome/User Data/Default/Cookies"), kWeek);
  auto ran = runCategories(ListFor("windows"),
                           {"windows-temp", "crash-dumps", "thumbnail-cache", "browser-cache"},
                           true, false);
  ASSERT_TRUE(ran.has_value());
  const Report& r = *ran;
  EXPECT_EQ(Find(r, "windows-temp")->files, 1);
  // One file from Minidump under SystemRoot and one from the WER folder under ProgramData: a
  // category can have several roots.
  EXPECT_EQ(Find(r, "crash-dumps")->files, 2);
  EXPECT_EQ(Find(r, "thumbnail-cache")->files, 1);
  EXPECT_EQ(Find(r, "browser-cache")->files, 1);
  EXPECT_TRUE(FileExists(local.File("Microsoft/Windows/Explorer/keep.txt")));
  EXPECT_TRUE(FileExists(local.File("Google/Chrome/User Data/Default/Cookies")));
  for (const auto& c : ListFor("windows")) {
    if (c.ID == "windows-temp") {
      EXPECT_EQ(c.Description, "The machine-wide " + win.path() +
                                   "/Temp, which every account and service writes into. Files "
                                   "still open are skipped.");
    }
  }
}

TEST_F(RunTest, ProgressIsLiveThenZeroAndASecondRunIsRefused) {
  Put(wd.File("temp/old"), kWeek, "123");
  Progress during;
  std::string second;
  // Runs inside the clean, while the slot is taken. The nested Scan must fail at once, since
  // waiting for the slot would hang the run that called the hook. With two categories the later
  // call overwrites what the earlier one stored.
  testHookInCategory = [&](const std::string&) {
    during = Snapshot();
    auto again = Scan({}, true);
    second = again ? "" : again.error().message();
  };
  Report r = Run({"panel-temp", "rotated-logs"}, false);
  EXPECT_EQ(second, "a disk scan or cleanup is already running on this host");
  EXPECT_TRUE(during.active);
  EXPECT_EQ(during.op, "clean");
  EXPECT_EQ(during.total, 2);
  EXPECT_FALSE(during.current.empty());
  Progress after = Snapshot();
  EXPECT_FALSE(after.active);
  EXPECT_EQ(after.files, 0);
  // The empty op, current and elapsed fields are omitted, while zero numbers are still written, so
  // the page can rely on them.
  EXPECT_EQ(json::Marshal(after),
            R"({"active":false,"total":0,"done":0,"bytes":0,"files":0,"inUse":0,"denied":0})");
  EXPECT_EQ(r.totalFiles, 1);
}

TEST(RecycleBin, Layer) {
  struct Case {
    bool present;
    uint32_t query_rc, empty_rc;
    bool dry;
    int64_t want_bytes;
    std::string skipped, error;
    // How many times the empty function is expected to be called.
    int empties;
  };
  // A status of 1 from emptying means nothing was freed but is no error, while 5 is reported, in
  // hex without padding. A failed query skips the bin before it is emptied.
  std::vector<Case> cases = {
      {false, 0, 0, false, 0, "not present on this host", "", 0},
      {true, 0x80004005, 0, false, 0, "the Recycle Bin could not be queried (0x80004005)", "", 0},
      {true, 0, 0, true, 100, "", "", 0},
      {true, 0, 0, false, 100, "", "", 1},
      {true, 0, 1, false, 0, "", "", 1},
      {true, 0, 5, false, 0, "", "the Recycle Bin could not be emptied (0x5)", 1},
  };
  for (const Case& c : cases) {
    int empties = 0;
    RecycleBin bin{[&] { return c.present; },
                   [&](int64_t* b, int64_t* n) {
                     *b = 100;
                     *n = 2;
                     // The figures are filled in even when the query fails, which shows that a
                     // failed query's 100 bytes do not reach the result.
                     return c.query_rc;
                   },
                   [&] {
                     ++empties;
                     return c.empty_rc;
                   }};
    Result r = sweepRecycleBin(c.dry, bin);
    EXPECT_EQ(r.bytes, c.want_bytes);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.errors.empty() ? "" : r.errors[0], c.error);
    EXPECT_EQ(empties, c.empties);
  }
  int empties = 0;
  RecycleBin emptybin{[] { return true; },
                      [](int64_t* b, int64_t* n) {
                        *b = 0;
                        *n = 0;
                        return 0u;
                      },
                      [&] { return static_cast<uint32_t>(++empties); }};
  sweepRecycleBin(false, emptybin);
  EXPECT_EQ(empties, 0);  // an empty bin is not emptied
}

}  // namespace
}  // namespace vl::hostclean
