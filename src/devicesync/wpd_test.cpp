/*
 * Tests the portable-device code without PowerShell or a phone. The first tests feed literal
 * replies, times, names and paths to the parsers, and check quoting by reading the literal back
 * with a small model of PowerShell's rules. The script tests look only for expected text in the
 * generated scripts. The provider tests build a FakeShell, which swaps the process-wide script
 * runner and name lookup for canned answers and puts them back when it is destroyed, so it must
 * outlive the provider calls that rely on it.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "devicesync/exec.h"
#include "devicesync/wpd_parse.h"
#include "devicesync/wpd_windows.h"

namespace vl::devicesync {
namespace {

// Runs whole helper outputs through parseWPDResult and compares the error text. The first case has
// a warning line and a trailing line break around the record, so it passes only if trimming
// happens before the last line is picked.
TEST(ParseWPDResult, Replies) {
  struct Case {
    std::string what;
    std::string out;
    std::string err;  // "" when it succeeds
    // When false, only the start of the message is compared, so text after the expected prefix
    // does not matter.
    bool exact = true;
  };
  const Case cases[] = {
      {"warnings first",
       "WARNING: The names of some imported commands include unapproved verbs.\r\n"
       "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"items\":[]}\r\n",
       ""},
      {"clixml without json",
       "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" "
       "xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
       "<S S=\"Error\">New-Object : Retrieving the COM class factory "
       "failed_x000D__x000A_</S></Objs>",
       "unreadable reply from the PowerShell helper: New-Object : Retrieving the COM class factory "
       "failed",
       false},
      {"failure with a step",
       "{\"ok\":false,\"step\":\"navigate\",\"error\":\"folder not found on device: DCIM\"}",
       "folder not found on device: DCIM (at step \"navigate\")"},
      {"no reason, step done", "{\"ok\":false,\"step\":\"done\",\"error\":\"\"}",
       "no reason given"},
      {"no reason, no step", "{\"ok\":false}", "no reason given"},
      {"failure before any step", "{\"ok\":false,\"step\":\"start\",\"error\":\"Access denied\"}",
       "Access denied (at step \"start\")"},
      {"nothing", " \r\n ", "the PowerShell helper returned nothing"},
      {"not json", "hello", "unreadable reply from the PowerShell helper: hello", false},
  };
  for (const auto& c : cases) {
    auto p = parseWPDResult(c.out);
    if (c.err.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when err holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(p.err) << c.what << ": " << p.err->message();
      EXPECT_TRUE(p.result.ok) << c.what;
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below dereference err and must not run without
    // it.
    ASSERT_TRUE(p.err) << c.what;
    if (c.exact) {
      EXPECT_EQ(p.err->message(), c.err) << c.what;
    } else {
      EXPECT_TRUE(p.err->message().starts_with(c.err)) << c.what << ": " << p.err->message();
    }
  }
  // The decoded record comes back with the error.
  auto p = parseWPDResult("{\"ok\":false,\"step\":\"wait\",\"error\":\"x\",\"name\":\"n\"}");
  EXPECT_EQ(p.result.step, "wait");
  EXPECT_EQ(p.result.name, "n");
}

// Covers the shapes that items can take: a list, a lone object, null and nothing. The lone object
// fails to decode as a list and succeeds on the second try, once wrapped in brackets.
TEST(WPDItems, ListsObjectsAndNull) {
  auto one =
      parseWPDDevices(json::Raw{"{\"name\":\"Apple iPhone\",\"path\":\"p\",\"readable\":1}"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "Apple iPhone");
  // The last value has a leading space, which must be skipped before the text is compared with
  // null.
  for (const char* none : {"", "null", " null"}) {
    auto r = parseWPDStorage(json::Raw{none});
    ASSERT_TRUE(r) << none;
    EXPECT_TRUE(r->empty());
  }
  // A bare string fails both as it stands and wrapped as ["x"], and the caller's prefix tells
  // which reading went wrong.
  auto bad = parseWPDStorage(json::Raw{"\"x\""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading device storage: "));
  auto badFolder = parseWPDEntries(json::Raw{"[1]"}, "");
  ASSERT_FALSE(badFolder);
  EXPECT_TRUE(badFolder.error().message().starts_with("reading folder: "));
  auto badList = parseWPDDevices(json::Raw{"[{\"name\":3}]"});
  ASSERT_FALSE(badList);
  EXPECT_TRUE(badList.error().message().starts_with("reading device list: "));

  // Five records go in and two come out: ".", ".." and the empty name are dropped. The folder
  // claims a size of 99 but must report 0.
  auto entries = parseWPDEntries(
      json::Raw{"[{\"name\":\".\",\"isDir\":true},{\"name\":\"..\",\"isDir\":true},{\"name\":\"\"},"
                "{\"name\":\"100APPLE\",\"isDir\":true,\"size\":99,\"modified\":\"\"},"
                "{\"name\":\"IMG_1.HEIC\",\"isDir\":false,\"size\":2048,"
                "\"modified\":\"2024-03-01T09:15:30\"}]"},
      "DCIM");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Path, "DCIM/100APPLE");
  EXPECT_EQ((*entries)[0].Size, 0);
  EXPECT_TRUE(IsZero((*entries)[0].Modified));
  EXPECT_EQ((*entries)[1].Path, "DCIM/IMG_1.HEIC");
  EXPECT_EQ((*entries)[1].Size, 2048);
  EXPECT_EQ(FormatRFC3339NanoUTC((*entries)[1].Modified), "2024-03-01T09:15:30Z");
}

TEST(WPDText, TimesKindsAndUDIDs) {
  // Surrounding spaces are trimmed and the offset is applied: 09:15:30 at +02:00 is 07:15:30 UTC.
  EXPECT_EQ(FormatRFC3339NanoUTC(parseWPDTime(" 2024-03-01T09:15:30+02:00 ")),
            "2024-03-01T07:15:30Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(parseWPDTime("2024-03-01T09:15:30.25Z")),
            "2024-03-01T09:15:30.25Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(parseWPDTime("2024-03-01T09:15:30")), "2024-03-01T09:15:30Z");
  EXPECT_TRUE(IsZero(parseWPDTime("")));
  // Fits neither the zoned form nor the form with "Z" appended, so the result is the zero time and
  // not an error.
  EXPECT_TRUE(IsZero(parseWPDTime("01/03/2024 09:15")));

  struct K {
    const char* name;
    const char* kind;
  };
  const K kinds[] = {{"Apple iPhone", "ios"},           {"Ana's iPad", "ios"},
                     {"SAMSUNG GALAXY S23", "android"}, {"Pixel 8", "android"},
                     {"Canon EOS R6", "unknown"},       {"", "unknown"}};
  for (const auto& k : kinds) EXPECT_EQ(wpdKind(k.name), k.kind) << k.name;

  // The 40-digit form in mixed case comes back in lower case. The GUID behind it is not reached,
  // since the scan stops at the first match.
  EXPECT_EQ(extractIOSUDID("\\\\?\\usb#vid_05ac&pid_12a8#0123456789ABCDEF0123456789abcdef01234567#{"
                           "6ac27878-a6fa-4155-ba85-f98f491d4f33}"),
            "0123456789abcdef0123456789abcdef01234567");
  // 20D04FE0 is eight hex digits too, but a brace follows where the dash should be, so the scan
  // moves on to the real identifier.
  EXPECT_EQ(extractIOSUDID("::{20D04FE0}\\\\?\\usb#vid_05ac#00008030-001A2B3C4D5E6F70#"),
            "00008030-001a2b3c4d5e6f70");
  // The GUID begins with eight digits and a dash, yet the next 16 characters contain dashes, so
  // nothing matches.
  EXPECT_EQ(extractIOSUDID("\\\\?\\usb#vid_04e8#R58M12ABCD#{6ac27878-a6fa-4155-ba85-f98f491d4f33}"),
            "");
}

// PowerShell's reading of a single-quoted literal: any of the five quote characters ends it
// unless the next character is one of them too.
std::pair<std::string, size_t> readPSLiteral(std::string_view s) {
  // Reports the quote's length through n, because the plain quote is one byte in UTF-8 and the
  // other four are three bytes each.
  auto isQuote = [](std::string_view t, size_t i, size_t* n) {
    for (std::string_view q : {"'", "\u2018", "\u2019", "\u201a", "\u201b"}) {
      if (t.substr(i).starts_with(q)) {
        *n = q.size();
        return true;
      }
    }
    return false;
  };
  std::string out;
  size_t n = 0;
  if (!isQuote(s, 0, &n)) return {"", 0};
  size_t i = n;
  while (i < s.size()) {
    if (isQuote(s, i, &n)) {
      size_t m = 0;
      // Two quotes in a row stand for one character: the second is kept and both are skipped. A
      // quote followed by anything else closes the literal, and the returned index is just past
      // it.
      if (isQuote(s, i + n, &m)) {
        out += s.substr(i + n, m);
        i += n + m;
        continue;
      }
      return {out, i + n};
    }
    // Going byte by byte cannot mistake the middle of a character for a quote, since a UTF-8
    // sequence never matches inside another character.
    out += s[i++];
  }
  // The text ran out before a closing quote; npos can't equal the literal's size, so the
  // round-trip test would fail.
  return {out, std::string::npos};
}

// Each value must survive quoting and reading back, and the literal must end exactly at its last
// byte. The second check catches a quote left single: 'it's' would end after "it", at index 4 of
// 6.
TEST(PSQuote, FiveQuoteCharactersRoundTrip) {
  for (std::string v :
       {std::string("plain"), std::string("it's"), std::string("\u2018a\u2019b\u201ac\u201bd'"),
        std::string("'; Remove-Item C:\\ -Recurse; '"), std::string(""),
        std::string("$(Get-Date) `n \"x\""), std::string("\\\\?\\usb#vid_05ac")}) {
    std::string q = psQuote(v);
    auto [back, end] = readPSLiteral(q);
    EXPECT_EQ(back, v) << q;
    EXPECT_EQ(end, q.size()) << "the literal ends early: " << q;
  }
  EXPECT_EQ(psQuote("a'b"), "'a''b'");
  EXPECT_EQ(psQuote("\u2019"), "'\u2019\u2019'");
}

// Checks the scripts as plain text; nothing is executed. The messages and step names are matched
// literally, so rewording one in a script means changing it here as well.
TEST(WPDScripts, StepsMessagesAndQuotedValues) {
  std::string list = wpdDeviceListScript();
  for (const char* part : {"$ErrorActionPreference = 'Stop'", "NameSpace(17)",
                           "This PC is not reachable through the shell", "'open-shell'",
                           "'enumerate'", "ConvertTo-Json -Compress -Depth 4", "readable"})
    EXPECT_TRUE(Contains(list, part)) << part;

  // The name holds a typographic apostrophe, so the script contains the expected text only if
  // psQuote's doubling was applied to the device path.
  std::string dev = "\\\\?\\usb#vid_05ac&pid_12a8#abc#{6ac27878}\\Ana’s iPhone";
  std::string storage = wpdStorageScript(dev);
  EXPECT_TRUE(Contains(storage, "NameSpace(" + psQuote(dev) + ")"));
  for (const char* part : {"'open-device'", "'read-stores'", "System.Capacity", "System.FreeSpace",
                           "device is no longer connected"})
    EXPECT_TRUE(Contains(storage, part)) << part;

  std::string folder = wpdListScript(dev, "DCIM/it's here");
  EXPECT_TRUE(Contains(folder, psQuote("DCIM/it's here") + " -split '/'"));
  for (const char* part :
       {"'navigate'", "'list'", "folder not found on device: ", "System.FileName", "System.Size",
        "System.DateModified", "'yyyy-MM-ddTHH:mm:ss'", "InvariantCulture"})
    EXPECT_TRUE(Contains(folder, part)) << part;

  std::string copy = wpdCopyScript(dev, "DCIM/IMG_1.HEIC", "C:\\imports\\.vl-import-1", 600);
  // The 600 passed as the wait must appear inside AddSeconds. The final entry includes the line
  // break after -Compress, so it would not match a script that adds -Depth there.
  for (const char* part :
       {"'find-file'", "'open-staging'", "'copy'", "'wait'", "no file specified",
        "file not found on device: ", "refusing to copy a folder as a file",
        "staging directory is not reachable: ", "4 + 16 + 512 + 1024", "AddSeconds(600)",
        "the device did not deliver the file within the time allowed", "-Milliseconds 250",
        "'Open', 'Read', 'None'", "ConvertTo-Json -Compress\n"})
    EXPECT_TRUE(Contains(copy, part)) << part;
  EXPECT_FALSE(Contains(copy, "Write-Error"));
  // None of the inputs contains "@@", so finding it would mean that a marker was left unfilled.
  EXPECT_FALSE(Contains(copy, "@@"));
}

// Recorded replies instead of PowerShell.
class FakeShell {
 public:
  // Copies the current runner and lookup before replacing them. The new lambdas capture this, so
  // the object must stay where it is and restore the old ones before it goes away.
  FakeShell() : saved_(wpdScriptRunner()), savedLookup_(iosNameLookup()) {
    wpdScriptRunner() = [this](Duration, std::string_view script) {
      // The script is recorded before onRun is called, and the reply is read afterwards, so a test
      // can change reply or runErr between provider calls.
      scripts.emplace_back(script);
      if (onRun) onRun(std::string(script));
      return ToolResult{reply, runErr};
    };
    iosNameLookup() = [this](std::string_view udid) -> Result<std::string> {
      ++lookups;
      // An empty phoneName plays a phone that can't be asked. Otherwise the name ends in the first
      // four characters of the identifier, which shows which phone was asked about.
      if (phoneName.empty()) return Fail("no usbmuxd");
      return phoneName + " " + std::string(udid).substr(0, 4);
    };
  }
  ~FakeShell() {
    wpdScriptRunner() = saved_;
    iosNameLookup() = savedLookup_;
    // The name cache belongs to the process, so it is emptied here; otherwise a later test could
    // find a name without any lookup.
    iosPruneNameCache({});
  }
  std::string reply;
  std::optional<Error> runErr;
  std::vector<std::string> scripts;
  // Runs while the script would be running; the copy tests use it to drop files into the staging
  // folder.
  std::function<void(const std::string&)> onRun;
  std::string phoneName;
  int lookups = 0;

 private:
  std::function<ToolResult(Duration, std::string_view)> saved_;
  std::function<Result<std::string>(std::string_view)> savedLookup_;
};

TEST(WPDProvider, DevicesWithHintsAndPhoneNames) {
  FakeShell sh;
  const std::string iphone = "\\\\?\\usb#vid_05ac&pid_12a8#00008030-001A2B3C4D5E6F70#{6ac2}";
  // The path's backslashes are doubled because it is placed inside a JSON string. Four records are
  // listed, but "Ghost" has a blank path and is dropped, which leaves three devices.
  sh.reply =
      "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"items\":["
      "{\"name\":\"Apple iPhone\",\"path\":\"" +
      ReplaceAll(iphone, "\\", "\\\\") +
      "\",\"readable\":0},"
      "{\"name\":\"Galaxy A52\",\"path\":\"usb#samsung\",\"readable\":1},"
      "{\"name\":\"Canon EOS\",\"path\":\"usb#canon\",\"readable\":0},"
      "{\"name\":\"Ghost\",\"path\":\"  \",\"readable\":1}]}";
  wpdProvider p;
  sh.phoneName = "Ana's iPhone";
  auto devs = p.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  ASSERT_EQ(devs->size(), 3u);
  // The phone's own name replaces "Apple iPhone" even though the device is locked; "0000" is the
  // start of its identifier.
  EXPECT_EQ((*devs)[0].Name, "Ana's iPhone 0000");
  EXPECT_EQ((*devs)[0].Kind, "ios");
  EXPECT_EQ((*devs)[0].Status, "locked");
  EXPECT_EQ((*devs)[0].Hint, wpdLockedHint("ios"));
  EXPECT_EQ((*devs)[0].ID, "wpd:" + shortHash(iphone));
  EXPECT_EQ((*devs)[1].Kind, "android");
  EXPECT_EQ((*devs)[1].Status, "ready");
  EXPECT_EQ((*devs)[1].Hint, "");
  EXPECT_TRUE((*devs)[1].Roots.empty());
  EXPECT_EQ((*devs)[2].Hint, wpdLockedHint("unknown"));
  EXPECT_TRUE(
      (*devs)[2].Hint.starts_with("The device is connected but is not showing its storage."));
  // The same listing again: the same ids, and the name from the cache.
  auto again = p.Devices();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].ID, (*devs)[0].ID);
  // Two listings but one lookup: the second listing took the name from the cache.
  EXPECT_EQ(sh.lookups, 1);
  EXPECT_EQ(iosCachedName("00008030-001a2b3c4d5e6f70"), "Ana's iPhone 0000");
  // Unplugged: pruned from the cache.
  sh.reply = "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"items\":null}";
  // Null items decode to an empty list, so the listing succeeds and prunes with an empty set of
  // identifiers.
  ASSERT_TRUE(p.Devices());
  EXPECT_FALSE(iosCachedName("00008030-001a2b3c4d5e6f70"));

  sh.reply = "{\"ok\":false,\"step\":\"open-shell\",\"error\":\"Class not registered\"}";
  auto failed = p.Devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Class not registered (at step \"open-shell\")");
}

// Two calls must cause two lookups. Had the first failure been stored as an empty name, the second
// call would not have asked the phone.
TEST(WPDProvider, NameLookupFailureIsNotCached) {
  FakeShell sh;
  EXPECT_EQ(iosDisplayName("0123"), "");
  EXPECT_EQ(iosDisplayName("0123"), "");
  EXPECT_EQ(sh.lookups, 2);
  EXPECT_FALSE(iosCachedName("0123"));
}

TEST(WPDProvider, CopyTakesWhateverTheShellDelivered) {
  testing::TempDir dest("vl-wpd-dest");
  Device d;
  d.ID = "wpd:1";
  d.ref = "usb#phone";
  // Recovers the staging folder from the script: finds the folder's name, goes back to the quote
  // before it, and takes the text up to the next quote. This needs a temporary path without quotes
  // in it.
  auto stagingOf = [&](const std::string& script) {
    size_t at = script.find(".vl-import-");
    size_t start = script.rfind('\'', at) + 1;
    return script.substr(start, script.find('\'', at) - start);
  };
  {
    FakeShell sh;
    // The shell is asked for a HEIC file and delivers a JPG. As the only regular file there it is
    // taken, and it ends up under the requested destination name; 9 is the length of "converted".
    sh.onRun = [&](const std::string& script) {
      EXPECT_TRUE(WriteFile(stagingOf(script) + "/IMG_0001.JPG", "converted"));
    };
    sh.reply = "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"name\":\" IMG_0001.JPG \"}";
    wpdProvider p;
    auto n = p.Copy(d, "DCIM/IMG_0001.HEIC", dest.path() + "/IMG_0001.HEIC");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 9);
    EXPECT_EQ(*ReadFile(dest.path() + "/IMG_0001.HEIC"), "converted");
    EXPECT_TRUE(Contains(sh.scripts[0], psQuote("DCIM/IMG_0001.HEIC")));
  }
  {
    FakeShell sh;
    // With two files present the reported name decides. Only its last part counts, so "b/c.jpg"
    // picks c.jpg and the partial a.tmp is left to the cleanup.
    sh.onRun = [&](const std::string& script) {
      EXPECT_TRUE(WriteFile(stagingOf(script) + "/a.tmp", "partial"));
      EXPECT_TRUE(WriteFile(stagingOf(script) + "/c.jpg", "chosen"));
    };
    sh.reply = "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"name\":\"b/c.jpg\"}";
    wpdProvider p;
    auto n = p.Copy(d, "DCIM/x.jpg", dest.path() + "/x.jpg");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*ReadFile(dest.path() + "/x.jpg"), "chosen");
  }
  struct Case {
    std::string reply;
    std::optional<Error> runErr;
    std::string err;
  };
  // One case for each stage that can fail: the run itself, the script's own report, a blank file
  // name, and a named file that is not in the staging folder.
  const Case cases[] = {
      {"", Error("exit status 1"), "copy from device: exit status 1"},
      {"{\"ok\":false,\"step\":\"find-file\",\"error\":\"file not found on device: x.jpg\"}",
       {},
       "copy from device: file not found on device: x.jpg (at step \"find-file\")"},
      {"{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"name\":\"  \"}",
       {},
       "copy from device: the helper reported success but named no file"},
      {"{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"name\":\"x.jpg\"}",
       {},
       "copy from device did not produce a file: "},
  };
  for (const auto& c : cases) {
    FakeShell sh;
    sh.reply = c.reply;
    sh.runErr = c.runErr;
    wpdProvider p;
    auto n = p.Copy(d, "DCIM/x.jpg", dest.path() + "/y.jpg");
    ASSERT_FALSE(n) << c.reply;
    EXPECT_TRUE(n.error().message().starts_with(c.err)) << n.error().message();
  }
  // No staging folder is left behind.
  DIR* dir = ::opendir(dest.path().c_str());
  // Staging folders are created beside the destination, so one that outlived any of the copies
  // above, failed or not, would show up here.
  while (dirent* e = ::readdir(dir))
    EXPECT_FALSE(std::string(e->d_name).starts_with(".vl-import-"));
  ::closedir(dir);
}

TEST(WPDProvider, StatsAndListing) {
  FakeShell sh;
  Device d;
  d.ID = "wpd:1";
  d.ref = "usb#camera";
  d.Kind = "unknown";
  // The stores are added up: 1000 + 24 gives a total of 1024 and 400 + 0 gives 400 free. The kind
  // is not "ios", so no phone is asked for better figures.
  sh.reply =
      "{\"ok\":true,\"step\":\"done\",\"error\":\"\",\"items\":[{\"name\":\"SD\",\"capacity\":1000,"
      "\"free\":400},{\"name\":\"Internal\",\"capacity\":24,\"free\":0}]}";
  wpdProvider p;
  auto st = p.Stats(d);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->StorageTotal, 1024);
  EXPECT_EQ(st->StorageFree, 400);
  EXPECT_EQ(st->Battery, -1);
  // The reply is still valid, but a failed run takes precedence over it. Stats answers with zero
  // figures, while List returns the error with no prefix of its own.
  sh.runErr = Error("powershell not found");
  auto none = p.Stats(d);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->StorageTotal, 0);
  auto list = p.List(d, "DCIM");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "powershell not found");
}

}  // namespace
}  // namespace vl::devicesync
