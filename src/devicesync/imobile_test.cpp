/*
 * Checks the parsing of UDIDs and tool errors on plain strings, then drives the provider against
 * fake command-line tools. The fixture puts those tools first on PATH; tests write scenario files
 * that set what a tool prints and its exit status, then read a call log to count mounts and
 * unmounts. Mounts are watched from three sides: the mount table, the log and the folders left in
 * a private TMPDIR. The environment and the default lockdown client belong to the whole process,
 * so a test that changes them puts them back before it ends.
 */
#include "devicesync/imobile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/ios_lockdown.h"

namespace vl::devicesync {
namespace {

using namespace std::chrono_literals;

// The two hyphenation shapes: 40 hex digits in mixed case, and 8 digits, a hyphen and 16 more,
// which makes 25 characters.
constexpr const char* kUDID40 = "0123456789abcdef0123456789ABCDEF01234567";
constexpr const char* kUDID25 = "00008030-001A2B3C4D5E6F70";

TEST(ParseUDIDs, ShapesAndNoise) {
  std::string out = std::string("ERROR: something to say first\n\n  ") + kUDID40 +
                    "  \n"
                    "00008030001A2B3C4D5E6F7\n"   // 23
                    "001A2B3C4D5E6F7000112233\n"  // 24
                    "00008030-001A2B3C4D5E6F70\n"
                    "0000803000-1A2B3C4D5E6F70\n"  // hyphen elsewhere
                    "0123456789abcdef0123456789abcdef0123456g\n"
                    "0000803000112A2B3C4D5E6F7\n"  // 25 digits
                    "00008030-001A2B3C4D5E6F7\n"   // hyphen in a 24-character line
                    "List of devices\n";
  // Surrounding blanks are trimmed, letter case is kept and the order is that of the input. Length
  // alone does not decide: the 40-character line ending in "g" and the 25-character line with its
  // hyphen after ten digits are both dropped, while 25 plain digits pass.
  EXPECT_EQ(parseUDIDs(out), (std::vector<std::string>{kUDID40, "001A2B3C4D5E6F7000112233", kUDID25,
                                                       "0000803000112A2B3C4D5E6F7"}));
}

TEST(ClassifyIMobileError, Table) {
  struct Case {
    const char* out;
    const char* status;
    const char* hint_part;
  };
  // The last two rows are the fallback: empty or unrecognised output also gives "locked", but with
  // a general hint about trust. Only the hint tells it from a real passcode lock, so both columns
  // are checked.
  const Case cases[] = {
      {"ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)", "untrusted",
       "tap Trust"},
      {"Please accept the trust dialog", "untrusted", "tap Trust"},
      {"ERROR: InvalidHostID", "untrusted", "tap Trust"},
      {"Device is locked with a passcode", "locked", "with its passcode"},
      {"ERROR: No device found!", "charging", "Unplug and replug"},
      {"device not connected", "charging", "Unplug and replug"},
      {"", "locked", "make sure this computer is trusted"},
      {"ERROR: Device 0000 not found!", "locked", "make sure this computer is trusted"},
  };
  for (const auto& c : cases) {
    auto [status, hint] = classifyIMobileError(c.out);
    EXPECT_EQ(status, c.status) << c.out;
    EXPECT_TRUE(Contains(hint, c.hint_part)) << c.out << " → " << hint;
  }
}

// VL_SOURCE_DIR must be set in the environment, because a null result from getenv cannot be made
// into a string.
std::string fakeTools() {
  return std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/fixtures/fake_ios";
}

// The fake tools first on PATH, a scenario folder, and a private temporary folder for mounts.
class FakeIOS {
 public:
  // The two folders are declared before the environment members, so their paths exist when PATH,
  // FAKE_IOS_DIR and TMPDIR are set from them.
  FakeIOS()
      : scenario_("vl-fake-ios"),
        tmp_("vl-ios-tmp"),
        path_("PATH", fakeTools() + ":" + std::string(std::getenv("PATH"))),
        dir_("FAKE_IOS_DIR", scenario_.path()),
        tmpdir_("TMPDIR", tmp_.path()) {
    // Short enough for a test to see a mount expire within its wait. Tests that need a mount to
    // stay raise it to an hour before mounting.
    provider.mounts->idle = 300ms;
    EXPECT_TRUE(MkdirAll(media() + "/DCIM/100APPLE"));
    // Tests rely on these lengths: "heic-bytes" is listed as 10 bytes and "jpeg" is copied as 4.
    EXPECT_TRUE(WriteFile(media() + "/DCIM/100APPLE/IMG_0001.HEIC", "heic-bytes"));
    EXPECT_TRUE(WriteFile(media() + "/DCIM/100APPLE/IMG_0002.JPG", "jpeg"));
  }
  // The provider is declared before the environment members and so is destroyed after them.
  // Releasing here unmounts while PATH still finds the fake tools and the temporary folders still
  // exist.
  ~FakeIOS() { provider.mounts->releaseAll(); }
  // A ".txt" file holds what a tool prints and a ".rc" file its exit status. Both stay in force
  // until they are overwritten or removed, so a later step in the same test inherits them.
  void put(const std::string& name, const std::string& content) {
    EXPECT_TRUE(WriteFile(scenario_.path() + "/" + name, content));
  }
  std::string media() const { return scenario_.path() + "/media"; }
  // Before any tool has run there may be no log, which reads as no calls, so a count is then 0.
  std::string calls() const {
    auto r = ReadFile(scenario_.path() + "/calls.log");
    return r ? *r : "";
  }
  int count(const std::string& tool) const {
    int n = 0;
    // The added space makes the tool's name match whole, not as the start of a longer one.
    for (const auto& l : Split(calls(), "\n")) n += l.starts_with(tool + " ") ? 1 : 0;
    return n;
  }
  // Folders left in the private temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp_.path().c_str());
    // When the folder cannot be opened, the null entry ends the loop at once and the list stays
    // empty.
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (std::string(e->d_name).starts_with("vl-device-")) out.push_back(e->d_name);
    if (d) ::closedir(d);
    return out;
  }
  // The ID carries the provider prefix, while `ref` is the bare UDID, the form in which the mount
  // table keys its mounts.
  Device device(const std::string& udid = kUDID25) {
    Device d;
    d.ID = "imobile:" + udid;
    d.Provider = "imobile";
    d.ref = udid;
    return d;
  }

  imobileProvider provider;

 private:
  testing::TempDir scenario_, tmp_;
  testing::ScopedEnv path_, dir_, tmpdir_;
};

TEST(IMobile, DevicesWithNamesAndHints) {
  FakeIOS ios;
  ios.put("idevice_id.txt", std::string("noise before\n") + kUDID25 + "\n" + kUDID40 +
                                "\n001A2B3C4D5E6F7000112233\n\ntrailing words\n");
  ios.put(std::string("info.") + kUDID25 + ".txt", "  Ana's iPhone \n");
  ios.put(std::string("info.") + kUDID40 + ".txt",
          "ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)\n");
  // The exit status marks the failure; the printed text then decides between "untrusted" and
  // "locked".
  ios.put(std::string("info.") + kUDID40 + ".rc", "255");
  ios.put("info.001A2B3C4D5E6F7000112233.txt", "ERROR: Device is locked with a passcode\n");
  ios.put("info.001A2B3C4D5E6F7000112233.rc", "1");
  auto devs = ios.provider.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  ASSERT_EQ(devs->size(), 3u);
  EXPECT_EQ((*devs)[0].ID, std::string("imobile:") + kUDID25);
  EXPECT_EQ((*devs)[0].Name, "Ana's iPhone");
  EXPECT_EQ((*devs)[0].Status, "ready");
  EXPECT_EQ((*devs)[0].Hint, "");
  EXPECT_EQ((*devs)[0].Kind, "ios");
  EXPECT_EQ((*devs)[0].Roots, (std::vector<std::string>{"DCIM", "Downloads", "Recordings"}));
  // With no name to be had from the failed query, the UDID stands in for it.
  EXPECT_EQ((*devs)[1].Name, kUDID40);
  EXPECT_EQ((*devs)[1].Status, "untrusted");
  EXPECT_EQ((*devs)[1].Hint,
            "Unlock the device and tap Trust on the “Trust This Computer?” prompt, then refresh.");
  EXPECT_EQ((*devs)[2].Status, "locked");
  EXPECT_EQ((*devs)[2].Hint, "Unlock the device with its passcode, then refresh.");
  EXPECT_TRUE(Contains(ios.calls(), std::string("ideviceinfo -u ") + kUDID25 + " -k DeviceName"));

  // Without usbmuxd the tool fails with its own words; the listing says what that means.
  ios.put("idevice_id.txt", "ERROR: Unable to retrieve device list!\n");
  ios.put("idevice_id.rc", "255");
  auto failed = ios.provider.Devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kNoIPhoneService);
  // Any other failure carries what the tool printed, not only its exit status.
  ios.put("idevice_id.txt", "\nERROR: usbmuxd protocol mismatch\n");
  // The printed text starts with an empty line, which the expected message no longer has.
  ios.put("idevice_id.rc", "1");
  failed = ios.provider.Devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ERROR: usbmuxd protocol mismatch");
}

TEST(IMobile, MountsAreReusedThenReleasedWhenIdle) {
  FakeIOS ios;
  auto first = ios.provider.List(ios.device(), "DCIM/100APPLE");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Path, "DCIM/100APPLE/IMG_0001.HEIC");
  EXPECT_EQ((*first)[0].Size, 10);
  auto dir1 = ios.provider.mounts->mounts().at(kUDID25);
  EXPECT_TRUE(BaseName(dir1).starts_with("vl-device-"));
  auto top = ios.provider.List(ios.device(), "");
  ASSERT_TRUE(top);
  // The media folder holds nothing but DCIM, so the empty path lists one entry.
  ASSERT_EQ(top->size(), 1u);
  EXPECT_TRUE((*top)[0].IsDir);
  EXPECT_EQ((*top)[0].Size, 0);
  // Both listings fall within one idle period, so the second finds the first one's mount and ifuse
  // runs once.
  EXPECT_EQ(ios.count("ifuse"), 1) << ios.calls();
  EXPECT_TRUE(Contains(ios.calls(), std::string("ifuse -u ") + kUDID25 + " " + dir1));

  // Unused for longer than the idle time: unmounted and its folder removed.
  ASSERT_TRUE(testing::Eventually([&] { return ios.provider.mounts->mounts().empty(); }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return !PathExists(dir1); }, 2s));
  EXPECT_EQ(ios.count("fusermount"), 1) << ios.calls();
  EXPECT_TRUE(Contains(ios.calls(), "fusermount -u " + dir1));

  auto again = ios.provider.List(ios.device(), "DCIM");
  ASSERT_TRUE(again);
  EXPECT_EQ(ios.count("ifuse"), 2);
  // A released folder is not taken up again: the new mount gets a folder of its own.
  EXPECT_NE(ios.provider.mounts->mounts().at(kUDID25), dir1);
}

TEST(IMobile, AMountInUseOutlivesItsTimer) {
  FakeIOS ios;
  auto lease = ios.provider.mounts->ensure(kUDID25);
  ASSERT_TRUE(lease) << lease.error().message();
  std::string dir = lease->dir();
  // A long copy holds the mount across several idle periods.
  std::this_thread::sleep_for(1s);
  // One second spans three idle periods of 300 ms, so the use count is what keeps the mount here.
  EXPECT_EQ(ios.provider.mounts->mounts().count(kUDID25), 1u);
  EXPECT_EQ(ios.count("fusermount"), 0);
  // The copy takes its own hold on the mount already in use; the final ifuse count of 1 shows that
  // it did not mount again.
  auto copied =
      ios.provider.Copy(ios.device(), "DCIM/100APPLE/IMG_0002.JPG", lease->dir() + "/../copy.jpg");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 4);
  *lease = mountTable::lease();
  // Assigning an empty lease dropped the last hold, which restarted the idle timer, so the mount
  // may go now.
  ASSERT_TRUE(testing::Eventually([&] { return ios.provider.mounts->mounts().empty(); }, 5s));
  EXPECT_EQ(ios.count("ifuse"), 1);
}

TEST(IMobile, UnpluggedDeviceIsReleasedAtTheNextListing) {
  FakeIOS ios;
  // With an hour of idle time the timer cannot be what empties the table; only the device listing
  // can.
  ios.provider.mounts->idle = 1h;
  ios.put("idevice_id.txt", std::string(kUDID25) + "\n");
  ASSERT_TRUE(ios.provider.List(ios.device(), "DCIM"));
  ASSERT_TRUE(ios.provider.Devices());
  EXPECT_EQ(ios.provider.mounts->mounts().size(), 1u);
  // Empty output with a zero exit status means no devices, not a failure, so the listing succeeds
  // and drops the mount of the absent UDID.
  ios.put("idevice_id.txt", "");
  ASSERT_TRUE(ios.provider.Devices());
  EXPECT_TRUE(ios.provider.mounts->mounts().empty());
  EXPECT_TRUE(ios.leftovers().empty());
}

TEST(IMobile, LinksAndEscapesAreRefused) {
  FakeIOS ios;
  testing::TempDir outside("vl-outside");
  ASSERT_TRUE(WriteFile(outside.path() + "/secret.txt", "the panel's own file"));
  ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(),
                      (ios.media() + "/DCIM/100APPLE/link.JPG").c_str()),
            0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (ios.media() + "/DCIM/out").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
  // copy that did so would hang the test.
  ASSERT_EQ(::mkfifo((ios.media() + "/DCIM/pipe.JPG").c_str(), 0600), 0);
  testing::TempDir dest("vl-ios-dest");

  auto listed = ios.provider.List(ios.device(), "DCIM");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);  // the folder only: no link, no FIFO
  EXPECT_EQ((*listed)[0].Name, "100APPLE");
  auto inner = ios.provider.List(ios.device(), "DCIM/100APPLE");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), 2u);

  struct Case {
    std::string path;
    std::string err;
  };
  // A ".." is refused from the text of the path, with its own wording ("device root"). Links are
  // refused with "device mount", whether the link is the last component (link.JPG) or a folder on
  // the way (out).
  const Case cases[] = {
      {"DCIM/100APPLE/link.JPG", "path \"DCIM/100APPLE/link.JPG\" escapes the device mount"},
      {"DCIM/out/secret.txt", "path \"DCIM/out/secret.txt\" escapes the device mount"},
      {"../secret.txt", "device path \"../secret.txt\" escapes the device root"},
      {"DCIM/pipe.JPG", "is not a regular file"},
      {"DCIM/100APPLE", "is not a regular file"},
      {"DCIM/none.JPG", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ios.provider.Copy(ios.device(), c.path, dest.path() + "/x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Contains(ToLower(r.error().message()), ToLower(c.err)))
        << c.path << " → " << r.error().message();
  }
  auto dirLink = ios.provider.List(ios.device(), "DCIM/out");
  ASSERT_FALSE(dirLink);
  EXPECT_EQ(dirLink.error().message(), "path \"DCIM/out\" escapes the device mount");
  // All the refused copies shared this destination, so one check shows that none of them created
  // it.
  EXPECT_FALSE(PathExists(dest.path() + "/x"));
  // A regular file from the same mount still copies, so the refusals above are not a mount that
  // fails for everything.
  auto ok = ios.provider.Copy(ios.device(), "DCIM/100APPLE/IMG_0001.HEIC", dest.path() + "/y");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ReadFile(dest.path() + "/y"), "heic-bytes");
}

TEST(IMobile, FailedMountLeavesNothingAndShutdownReleasesAll) {
  FakeIOS ios;
  ios.put("ifuse.rc", "1");
  auto r = ios.provider.List(ios.device(), "DCIM");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mounting device: Failed to connect to lockdownd service on the device.");
  EXPECT_TRUE(ios.leftovers().empty());
  EXPECT_TRUE(ios.provider.mounts->mounts().empty());
  // The parent of the media folder is the scenario folder, so this removes the failing exit status
  // and lets the next mounts succeed.
  ASSERT_TRUE(RemoveFile(ios.media() + "/../ifuse.rc"));

  ios.provider.mounts->idle = 1h;
  ASSERT_TRUE(ios.provider.List(ios.device(kUDID25), "DCIM"));
  ASSERT_TRUE(ios.provider.List(ios.device(kUDID40), "DCIM"));
  EXPECT_EQ(ios.leftovers().size(), 2u);
  // The checks follow without waiting: when this returns, the table is empty and both folders are
  // gone.
  ios.provider.mounts->releaseAll();
  EXPECT_TRUE(ios.provider.mounts->mounts().empty());
  EXPECT_TRUE(ios.leftovers().empty());
  // The log covers the whole test, so a count of 2 is one unmount for each working mount and none
  // for the failed one.
  EXPECT_EQ(ios.count("fusermount"), 2);
}

TEST(IMobile, AvailabilityFollowsThePath) {
  imobileProvider p;
  testing::TempDir bin("vl-ios-bin");
  {
    // PATH holds just this empty folder, so neither tool is found. Linking in idevice_id alone
    // then moves the answer on to the missing ifuse.
    testing::ScopedEnv path("PATH", bin.path());
    EXPECT_EQ(p.Available(), (std::pair<bool, std::string>{false, std::string(kIMobileMissing)}));
    ASSERT_EQ(
        ::symlink((fakeTools() + "/idevice_id").c_str(), (bin.path() + "/idevice_id").c_str()), 0);
    EXPECT_EQ(p.Available(), (std::pair<bool, std::string>{false, std::string(kIFuseMissing)}));
  }
  // PATH is back to its real value here. The remaining checks need the real tools and a machine
  // with no iPhone attached, since a listed device would fail them.
  if (LookPath("idevice_id").empty() || LookPath("ifuse").empty())
    GTEST_SKIP() << "libimobiledevice-utils and ifuse are not installed";
  EXPECT_EQ(p.Available(), (std::pair<bool, std::string>{true, ""}));
  // The real tool with no phone: an empty list, or (no usbmuxd running) the sentence for that.
  testing::ScopedEnv tmp("TMPDIR", bin.path());
  auto devs = p.Devices();
  if (devs) {
    EXPECT_TRUE(devs->empty());
  } else {
    EXPECT_EQ(devs.error().message(), kNoIPhoneService);
  }
}

TEST(IMobile, StatsWithoutLockdownAreEmpty) {
  testing::TempDir dir("vl-ios-stats");
  lockdownClient saved = defaultLockdownClient();
  defaultLockdownClient().socket = dir.path() + "/no-usbmuxd";
  imobileProvider p;
  Device d;
  d.ID = std::string("imobile:") + kUDID25;
  auto st = p.Stats(d);
  // Put back before the first ASSERT, which would leave the test early and keep the changed socket
  // for later tests in the process.
  defaultLockdownClient() = saved;
  ASSERT_TRUE(st);
  // An unreachable socket is still a success with nothing filled in. Battery uses -1 for "not
  // known", because 0 is a possible charge.
  EXPECT_EQ(st->Battery, -1);
  EXPECT_EQ(st->StorageTotal, 0);
  EXPECT_EQ(st->Name, "");
  EXPECT_EQ(st->Source, "");
}

}  // namespace
}  // namespace vl::devicesync
