/*
 * Exercises the adb device provider: first its text parsers on literal and recorded output, then
 * the lookup of the adb binary, and last the provider as a whole against a fake adb. The provider
 * fixture lays out a small folder tree as the phone's storage and reads back a log of the adb
 * calls, so results and exact arguments are both checked. Environment variables steer both sides:
 * VL_SOURCE_DIR finds the fixtures, VL_ADB_PATH selects the binary, and the FAKE_ADB ones tell the
 * fake what to serve and where to log. Tests that need a refusal write their own recordings, with
 * an .rc file beside each for the exit status.
 */
#include "devicesync/adb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/contacts.h"
#include "devicesync/test_fakes.h"

namespace vl::devicesync {
namespace {

// Needs VL_SOURCE_DIR in the environment, because the result of getenv goes straight into a
// std::string, which must not be given null.
std::string fakeADB() {
  return std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/fixtures/fake_adb/adb";
}
// The name must be that of an existing recording, since the result is dereferenced at once.
std::string recorded(const std::string& name) {
  return *ReadFile(std::string(std::getenv("VL_SOURCE_DIR")) +
                   "/tests/fixtures/fake_adb/recorded/" + name);
}

TEST(ParseADBDevices, RecordedOutput) {
  auto devs = parseADBDevices(recorded("devices.txt"));
  ASSERT_EQ(devs.size(), 1u);
  // The serial gets the prefix adb: in the ID. It is taken off again before adb is called, as the
  // provider tests below show with -s R58M12ABCD.
  EXPECT_EQ(devs[0].ID, "adb:R58M12ABCD");
  EXPECT_EQ(devs[0].Name, "SM A525F");
  EXPECT_EQ(devs[0].Status, "ready");
  EXPECT_EQ(devs[0].Hint, "");
  EXPECT_EQ(devs[0].Kind, "android");
  EXPECT_EQ(devs[0].Roots,
            (std::vector<std::string>{"DCIM", "Pictures", "Download", "Documents", "Movies"}));
}

// A device that is attached but not usable keeps a status other than ready and a hint that says
// why; a state the parser does not know is quoted in the hint. The name comes from the model with
// underscores turned into blanks, Pixel_7 to "Pixel 7", and falls back to the serial when the
// model is absent or empty.
TEST(ParseADBDevices, StatesAndModels) {
  struct Case {
    const char* line;
    const char* name;
    const char* status;
    // A piece of the hint, matched anywhere in it, so the wording around it is left open.
    const char* hint_part;
  };
  const Case cases[] = {
      {"R58M12ABCD unauthorized usb:1-1 transport_id:3", "R58M12ABCD", "untrusted",
       "tap Allow on the “Allow USB debugging?” prompt"},
      {"X offline", "X", "charging", "not responding to adb"},
      {"X recovery", "X", "charging", "The device is in recovery mode."},
      {"X sideload", "X", "charging", "in sideload mode"},
      {"X weird", "X", "charging", "adb reports this device as “weird”."},
      {"X device model: model:Pixel_7", "Pixel 7", "ready", ""},
      {"X device model:", "X", "ready", ""},
      {"192.168.1.5:5555 device product:p model:Pixel_8a", "Pixel 8a", "ready", ""},
  };
  for (const auto& c : cases) {
    // The version notice has the shape of a device line, with "adb" as the serial and "server" as
    // the state, so the parser has to recognise it and skip it. The size check of 1 below proves
    // that it does.
    std::string out =
        std::string("List of devices attached\nadb server version (41)\n") + c.line + "\n";
    auto devs = parseADBDevices(out);
    ASSERT_EQ(devs.size(), 1u) << c.line;
    EXPECT_EQ(devs[0].Name, c.name) << c.line;
    EXPECT_EQ(devs[0].Status, c.status) << c.line;
    EXPECT_TRUE(Contains(devs[0].Hint, c.hint_part)) << devs[0].Hint;
  }
  // A lone word has no state and a line starting with * is a daemon notice, so neither gives a
  // device.
  EXPECT_TRUE(parseADBDevices("lonely\n\n* daemon started\n").empty());
}

// Four of the eight lines become entries: the total, the link, the "." folder and the blank line
// are dropped. Lines end in \r\n, and the \r must not end up in a name.
TEST(ParseADBList, Lines) {
  std::string out =
      "total 24\r\n"
      "drwxrwx--x 3 root sdcard_rw 3452 2024-03-01 09:15 Camera\r\n"
      "-rw-rw---- 1 root sdcard_rw 123456 2024-03-01 09:16 My  Trip  photo.jpg\r\n"
      "lrwxrwxrwx 1 root root 10 2024-03-01 09:17 link -> Camera\r\n"
      "-rw-rw---- 1 root sdcard_rw 12 2024-03-01 09:17  leading blank.txt\r\n"
      "-rw-rw---- 1 root sdcard_rw xx bad-date 99:99 odd.bin\r\n"
      "drwxrwx--x 2 root sdcard_rw 3452 2024-03-01 09:15 .\r\n"
      "\r\n";
  auto entries = parseADBList(out, "DCIM");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Path, "DCIM/Camera");
  EXPECT_TRUE(entries[0].IsDir);
  // The 3452 that ls prints is the size of the folder's own record, not of what it holds, so a
  // folder reports 0.
  EXPECT_EQ(entries[0].Size, 0);
  // The listing carries no zone and no seconds, so 09:15 is read as 09:15:00 UTC.
  EXPECT_EQ(FormatRFC3339NanoUTC(entries[0].Modified), "2024-03-01T09:15:00Z");
  // The name is taken as listed: rebuilding it from fields would lose the doubled blanks.
  EXPECT_EQ(entries[1].Name, "My  Trip  photo.jpg");
  EXPECT_EQ(entries[1].Path, "DCIM/My  Trip  photo.jpg");
  EXPECT_EQ(entries[1].Size, 123456);
  EXPECT_EQ(FormatRFC3339NanoUTC(entries[1].Modified), "2024-03-01T09:16:00Z");
  // One blank after the time is the separator; the second belongs to the file name.
  EXPECT_EQ(entries[2].Name, " leading blank.txt");
  // A size or date that cannot be read does not drop the file: it stays listed with size 0 and a
  // zero time.
  EXPECT_EQ(entries[3].Name, "odd.bin");
  EXPECT_EQ(entries[3].Size, 0);
  EXPECT_TRUE(IsZero(entries[3].Modified));
  // The line is well formed, but a year as far off as 4048 is treated as no date at all.
  EXPECT_TRUE(
      IsZero(parseADBList("-rw-r--r-- 1 u g 5 4048-03-01 09:16 far.jpg\n", "")[0].Modified));
  // With an empty folder the path is the name alone, without a slash in front.
  auto top = parseADBList("drwx------ 2 u g 0 2024-01-01 00:00 DCIM\n", "");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Path, "DCIM");
}

// The pair is total and available bytes, worked out from 1K blocks: 1000 blocks give 1024000 and
// 600 available give 614400, while the used column is left aside. Output that cannot be read gives
// 0 for both.
TEST(ParseDFLine, Table) {
  EXPECT_EQ(parseDFLine(recorded("df.txt")),
            (std::pair<int64_t, int64_t>{115247656LL * 1024, 67124776LL * 1024}));
  EXPECT_EQ(parseDFLine("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                        "/data 1000 400 600 40% /data\n"),
            (std::pair<int64_t, int64_t>{1024000, 614400}));
  EXPECT_EQ(parseDFLine("df: /sdcard: Permission denied\n"), (std::pair<int64_t, int64_t>{0, 0}));
  // Multiplied by 1024 the total would be about 1.02e20, past the 9.22e18 an int64_t can hold. The
  // whole line is then refused, although its available column would fit.
  EXPECT_EQ(parseDFLine("/x 99999999999999999 1 9 1% /x\n"), (std::pair<int64_t, int64_t>{0, 0}));
}

// -1 means no reading, which covers a level above 100, a word in place of the number and a missing
// level line. Zero is a real level and has to stay distinct from that.
TEST(ParseBatteryLevel, Table) {
  EXPECT_EQ(parseBatteryLevel(recorded("battery.txt")), 87);
  EXPECT_EQ(parseBatteryLevel("  level: 101\n"), -1);
  EXPECT_EQ(parseBatteryLevel("  level: full\n"), -1);
  EXPECT_EQ(parseBatteryLevel("  scale: 100\n"), -1);
  // The first line also mentions a level and ends in a number, but the reading has to come from
  // the second.
  EXPECT_EQ(parseBatteryLevel("  Max level note: 5\n  level: 0\n"), 0);
}

// Nothing can be escaped inside single quotes, so a quote in the name closes the string, adds \'
// and opens it again: Bob's becomes 'Bob'\''s'.
TEST(ShellQuote, SingleQuotes) { EXPECT_EQ(shellQuote("/sdcard/Bob's"), "'/sdcard/Bob'\\''s'"); }

// Candidates are added from the weakest place up and stay on disk, so each later find also shows
// what it beats. PATH and HOME point into the test's folder to keep the machine's own adb out of
// the result.
TEST(ADBPath, Lookup) {
  vl::testing::TempDir dir("vl-adbpath");
  vl::testing::ScopedEnv path("PATH", dir.path());
  vl::testing::ScopedEnv home("HOME", dir.path());
  vl::testing::ScopedEnv ah("ANDROID_HOME", nullptr);
  vl::testing::ScopedEnv asr("ANDROID_SDK_ROOT", nullptr);
  {
    vl::testing::ScopedEnv set("VL_ADB_PATH", dir.path());  // a folder is passed over
    EXPECT_EQ(adbPath(), "");
    // When nothing is found, the message depends on VL_ADB_PATH: a value that is not a file is
    // quoted back so it can be corrected, while a blank one gives the general text.
    adbProvider p;
    auto [ok, detail] = p.Available();
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail, "adb was not found: VL_ADB_PATH names \"" + dir.path() +
                          "\", which is not a file — correct or unset it, or install Android "
                          "platform-tools");
  }
  {
    vl::testing::ScopedEnv set("VL_ADB_PATH", dir.path() + "/missing/adb");
    auto [ok, detail] = adbProvider().Available();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(detail.starts_with("adb was not found: VL_ADB_PATH names \"" + dir.path() +
                                   "/missing/adb\", which is not a file"))
        << detail;
  }
  {
    vl::testing::ScopedEnv unset("VL_ADB_PATH", " ");
    EXPECT_EQ(adbProvider().Available().second, kADBMissing);
  }
  ASSERT_TRUE(MkdirAll(dir.path() + "/sdk/platform-tools"));
  ASSERT_TRUE(WriteFile(dir.path() + "/sdk/platform-tools/adb", "#!/bin/sh\n", 0755));
  {
    // The blanks around the value are trimmed before platform-tools/adb is added to it.
    vl::testing::ScopedEnv sdk("ANDROID_SDK_ROOT", " " + dir.path() + "/sdk ");
    EXPECT_EQ(adbPath(), dir.path() + "/sdk/platform-tools/adb");
  }
  ASSERT_TRUE(MkdirAll(dir.path() + "/Android/Sdk/platform-tools"));
  ASSERT_TRUE(WriteFile(dir.path() + "/Android/Sdk/platform-tools/adb", "#!/bin/sh\n", 0755));
  EXPECT_EQ(adbPath(), dir.path() + "/Android/Sdk/platform-tools/adb");
  // Wins over the copy under Android/Sdk in HOME, which is still there.
  ASSERT_TRUE(WriteFile(dir.path() + "/adb", "#!/bin/sh\n", 0755));
  EXPECT_EQ(adbPath(), dir.path() + "/adb");
  // Wins over the adb just found through PATH.
  vl::testing::ScopedEnv set("VL_ADB_PATH", fakeADB());
  EXPECT_EQ(adbPath(), fakeADB());
}

// The provider over the fake adb and a fixture tree.
class ADBProviderTest : public ::testing::Test {
 protected:
  // The apostrophe and the doubled blank are there to catch a path that is quoted wrongly or
  // rebuilt from split fields. The five bytes of content are the size the tests look for.
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(root_.path() + "/DCIM/Bob's pics"));
    ASSERT_TRUE(WriteFile(root_.path() + "/DCIM/Bob's pics/a  b.jpg", "12345"));
  }
  // Returns one list of arguments per adb call. Each "--" closes a call by opening the next list,
  // which leaves an empty one at the end for pop_back to remove: devices, -l, -- gives {{devices,
  // -l}}. No log file means no call was made, and the result is empty.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out(1);
    auto text = ReadFile(log_.File("log"));
    if (!text) return {};
    for (const auto& l : Split(*text, "\n")) {
      if (l == "--") {
        out.emplace_back();
      } else if (!l.empty()) {
        out.back().push_back(l);
      }
    }
    out.pop_back();
    return out;
  }
  // The two folders come before the variables because members are built in order of declaration
  // and the variables take their values from these paths.
  vl::testing::TempDir root_{"vl-phone"};
  vl::testing::TempDir log_{"vl-adblog"};
  vl::testing::ScopedEnv adb_{"VL_ADB_PATH", fakeADB()};
  vl::testing::ScopedEnv fr_{"FAKE_ADB_ROOT", root_.path()};
  vl::testing::ScopedEnv fl_{"FAKE_ADB_LOG", log_.File("log")};
};

// Goes from device to listing to copy and hands the listed path to Copy unchanged, so the two must
// agree on how a path is written.
TEST_F(ADBProviderTest, ListsQuotedFoldersAndPullsExactNames) {
  adbProvider p;
  auto devs = p.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  ASSERT_EQ(devs->size(), 1u);
  const Device& d = (*devs)[0];
  auto entries = p.List(d, "DCIM/Bob's pics");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "DCIM/Bob's pics/a  b.jpg");
  EXPECT_EQ((*entries)[0].Size, 5);
  vl::testing::TempDir out("vl-pull");
  auto n = p.Copy(d, (*entries)[0].Path, out.File("x.jpg"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5);
  auto missing = p.Copy(d, "DCIM/none.jpg", out.File("y.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "adb pull: adb: error: remote object '/sdcard/DCIM/none.jpg' does not exist");

  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"devices", "-l"}));
  // The command passes through the phone's shell, so the folder has to be quoted. The pull below
  // takes its path literally, and quotes there would become part of the name.
  EXPECT_EQ(c[1], (std::vector<std::string>{"-s", "R58M12ABCD", "shell",
                                            "ls -lA '/sdcard/DCIM/Bob'\\''s pics' 2>/dev/null"}));
  EXPECT_EQ(c[2],
            (std::vector<std::string>{"-s", "R58M12ABCD", "pull", "-a",
                                      "/sdcard/DCIM/Bob's pics/a  b.jpg", out.File("x.jpg")}));
}

TEST_F(ADBProviderTest, PathsFromThePhonesTopMeanTheSameFolders) {
  adbProvider p;
  auto devs = p.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  const Device& d = (*devs)[0];
  // "/sdcard/DCIM" arrives cleaned as "sdcard/DCIM"; entries come back below /sdcard.
  for (const std::string folder : {"sdcard/DCIM/Bob's pics", "DCIM/Bob's pics"}) {
    auto entries = p.List(d, folder);
    ASSERT_TRUE(entries) << folder << ": " << entries.error().message();
    ASSERT_EQ(entries->size(), 1u) << folder;
    EXPECT_EQ((*entries)[0].Path, "DCIM/Bob's pics/a  b.jpg");
  }
  // Listing the storage root itself must strip the whole prefix: the entry is DCIM, not
  // sdcard/DCIM.
  auto top = p.List(d, "sdcard");
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Path, "DCIM");
  vl::testing::TempDir out("vl-pull");
  auto n = p.Copy(d, "sdcard/DCIM/Bob's pics/a  b.jpg", out.File("x.jpg"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5);
  // A folder that is not there says which one, not only the shell's exit status.
  auto none = p.List(d, "DCIM/none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(
      "could not list /sdcard/DCIM/none on the phone (no such folder, or not readable): "))
      << none.error().message();
}

// A folder whose listing passes the output cap is there and readable: the error says only that
// adb printed too much.
TEST(ADBProvider, AListingPastTheCapIsNotAMissingFolder) {
  vl::testing::TempDir dir("vl-adbcap");
  std::string adb = dir.File("adb");
  // The devices command gets a short answer so that a device is found; other commands print
  // 70000000 zero bytes, which is past the cap of 64 MiB, or 67108864 bytes.
  ASSERT_TRUE(
      WriteFile(adb,
                "#!/bin/sh\n"
                "[ \"$1\" = devices ] && { printf 'List of devices attached\\nS device\\n'; "
                "exit 0; }\n"
                "exec head -c 70000000 /dev/zero\n"));
  // The script was written without a mode, and it cannot be started unless it is executable.
  ASSERT_EQ(::chmod(adb.c_str(), 0755), 0);
  vl::testing::ScopedEnv path("VL_ADB_PATH", adb);
  adbProvider p;
  auto devs = p.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  ASSERT_EQ(devs->size(), 1u);
  auto list = p.List((*devs)[0], "DCIM");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "adb printed more than 64 MiB; stopped");
}

// The device is built by hand with nothing but an ID, which is enough for these calls to address
// the phone.
TEST_F(ADBProviderTest, StatsAndContactsFromRecordings) {
  adbProvider p;
  Device d;
  d.ID = "adb:R58M12ABCD";
  auto st = p.Stats(d);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->StorageTotal, 115247656LL * 1024);
  EXPECT_EQ(st->Battery, 87);
  EXPECT_EQ(st->Model, "SM-A525F");
  EXPECT_EQ(st->OSVersion, "Android 14");
  // Read before Contacts adds its own call to the same log; the contacts query is then checked as
  // the last entry.
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"-s", "R58M12ABCD", "shell", "df", "/sdcard"}));
  EXPECT_EQ(c[3], (std::vector<std::string>{"-s", "R58M12ABCD", "shell", "getprop",
                                            "ro.build.version.release"}));

  auto contacts = p.Contacts(d);
  ASSERT_TRUE(contacts) << contacts.error().message();
  ASSERT_EQ(contacts->size(), 3u);
  EXPECT_EQ((*contacts)[0].Name, "Anna Berg");
  ASSERT_EQ((*contacts)[0].Phones.size(), 1u);
  EXPECT_EQ((*contacts)[0].Phones[0].Label, "CELL");
  // The comma and blank in this name and in the organisation below are also what separates columns
  // in the raw rows, so a plain split would cut both short.
  EXPECT_EQ((*contacts)[1].Name, "Bo, Chen");
  EXPECT_EQ((*contacts)[1].Org, "Acme, Inc.");
  EXPECT_EQ((*contacts)[1].Phones[0].Label, "MAIN");
  // An entry with nothing in it is still returned by the provider; the free function Contacts
  // leaves such entries out.
  EXPECT_TRUE((*contacts)[2].Empty());
  EXPECT_EQ(calls().back(),
            (std::vector<std::string>{"-s", "R58M12ABCD", "shell", "content", "query", "--uri",
                                      "content://com.android.contacts/data", "--projection",
                                      "contact_id:mimetype:display_name:data1:data2:data3"}));
}

// A shell that refuses each command does not make Stats fail. Figures that could not be read are
// absent from the JSON, and the battery shows -1, its mark for no reading.
TEST_F(ADBProviderTest, StatsOfARefusingShell) {
  vl::testing::TempDir rec("vl-adbrec");
  for (const char* f :
       {"df.txt", "battery.txt", "getprop.ro.product.model", "getprop.ro.build.version.release"}) {
    ASSERT_TRUE(WriteFile(rec.File(f), "/system/bin/sh: not allowed\n"));
    ASSERT_TRUE(WriteFile(rec.File(std::string(f) + ".rc"), "1"));
  }
  vl::testing::ScopedEnv dir("FAKE_ADB_DIR", rec.path());
  adbProvider p;
  Device d;
  d.ID = "adb:S";
  auto st = p.Stats(d);
  ASSERT_TRUE(st);
  EXPECT_EQ(json::Marshal(*st), R"({"battery":-1})");
}

// Both halves end in exit status 1, so the printed text alone decides the kind of error. A
// security exception is reported as unsupported, which callers can test for with Is, and other
// text as a plain read failure.
TEST_F(ADBProviderTest, PermissionDenialWrapsUnsupported) {
  vl::testing::TempDir rec("vl-adbrec");
  ASSERT_TRUE(WriteFile(rec.File("contacts.txt"),
                        "Error while accessing provider:com.android.contacts\n"
                        "java.lang.SecurityException: Permission Denial: opening provider\n"));
  ASSERT_TRUE(WriteFile(rec.File("contacts.txt.rc"), "1"));
  vl::testing::ScopedEnv dir("FAKE_ADB_DIR", rec.path());
  adbProvider p;
  Device d;
  d.ID = "adb:S";
  auto c = p.Contacts(d);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrContactsUnsupported()));
  EXPECT_TRUE(c.error().message().starts_with(
      "this connection cannot read contacts: this handset refuses the shell user access"));
  ASSERT_TRUE(WriteFile(rec.File("contacts.txt"), "boom\n"));
  auto other = p.Contacts(d);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrContactsUnsupported()));
  EXPECT_EQ(other.error().message(), "reading contacts: exit status 1");
}

}  // namespace
}  // namespace vl::devicesync
