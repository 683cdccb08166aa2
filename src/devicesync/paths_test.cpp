/*
 * Checks the path helpers of device imports with tables of inputs and with real folders on disk.
 * The string rules (device paths, leaf names, root containment) are compared as text, while the
 * destination and numbering tests work inside temporary folders. The numbering tests call
 * uniquePath, which picks a free name without taking it, and writeUniqueFile, which takes it, and
 * then list the folder to see exactly what was left there.
 */
#include "devicesync/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::devicesync {
namespace {

// The returned object owns the descriptor and closes it. A failed open is not reported here: it
// leaves -1 in the object, so a caller must pass a folder that exists.
heldFolder openHeld(const std::string& path) {
  return heldFolder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
}

// A set makes the comparison independent of the order in which the directory is read. Dangling
// links and stray temporary files are listed too, so a leftover shows up as a difference.
std::set<std::string> entries(const std::string& path) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path))
    out.insert(e.path().filename().string());
  return out;
}

TEST(CleanDevicePath, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error containing `err`
    const char* err;
  };
  // One leading slash is dropped, so "/DCIM" passes, but "//server/x" still starts with a slash
  // after that and is refused, which is why its message quotes "/server/x". "DCIM/../.." fails
  // because the second ".." steps above the top.
  const Case cases[] = {
      {"  ", "", nullptr},
      {"\\DCIM\\\\Camera\\", "DCIM/Camera", nullptr},
      {"/DCIM", "DCIM", nullptr},
      {"a/./b/../c", "a/c", nullptr},
      {".", "", nullptr},
      {"DCIM/../..", nullptr, "escapes the device root"},
      {"../x", nullptr, "device path \"../x\" escapes the device root"},
      {"//server/x", nullptr, "device path \"/server/x\" must be relative"},
      {"C:/x", nullptr, "must be relative"},
  };
  for (const auto& c : cases) {
    auto got = cleanDevicePath(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(Contains(got.error().message(), c.err)) << c.in << ": " << got.error().message();
    }
  }
  // The explicit length 3 keeps the NUL in the string; built from a plain literal it would end at
  // "a" and be a valid path.
  auto nul = cleanDevicePath(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "device path contains a NUL byte");
}

TEST(SafeLeafName, Table) {
  struct Case {
    std::string in, want;
  };
  // An invalid byte costs one underscore each: the two-byte overlong form gives two, the
  // three-byte surrogate three. A valid but unprintable character gives one underscore whatever
  // its length. The last input is split into two literals because "\xa9b" would be read as a
  // single hex escape.
  const Case cases[] = {
      {"a<b>:c.jpg", "a_b__c.jpg"},
      {"name. . ", "name"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {"con.txt", "_con.txt"},
      {"Lpt3", "_Lpt3"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {".con", ".con"},
      {"DCIM/x.jpg", "x.jpg"},
      {"a\\b\\c.png", "c.png"},
      {"tab\there", "tab_here"},
      {"zero\u200bwidth", "zero_width"},  // a format character is not printable
      {"caf\u00e9 \u65e5.jpg", "caf\u00e9 \u65e5.jpg"},
      {"a\xc1\xa9"
       "b\xed\xa0\x80.jpg",
       "a__b___.jpg"},  // overlong form, surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(safeLeafName(c.in), c.want) << c.in;

  // 200 bytes in all: the five of ".jpeg" are kept and the stem shrinks to 175.
  std::string long_jpeg = std::string(195, 'a') + ".jpeg";
  std::string got = safeLeafName(long_jpeg);
  EXPECT_EQ(got.size(), 180u);
  EXPECT_TRUE(got.ends_with(".jpeg"));

  // The part after the dot is far over the 16 bytes an extension may have, so the name is cut
  // plainly: 100 + 1 + 79 bytes.
  std::string long_ext = std::string(100, 'b') + "." + std::string(99, 'c');
  EXPECT_EQ(safeLeafName(long_ext), long_ext.substr(0, 180));
}

TEST(SafeLeafName, MultiByteNameIsCutOnACharacterBoundary) {
  // 66 three-byte characters and ".jpg": 202 bytes; a byte cut would split a character.
  std::string name;
  for (int i = 0; i < 66; ++i) name += "\u65e5";
  name += ".jpg";
  ASSERT_EQ(name.size(), 202u);
  std::string got = safeLeafName(name);
  EXPECT_LE(got.size(), 180u);
  EXPECT_TRUE(got.ends_with(".jpg"));
  EXPECT_TRUE(ValidUTF8(got)) << got;
  // ".jpg" leaves 176 bytes for the stem; 58 characters take 174 and a 59th would need 177, so the
  // result is 178 bytes, not 180.
  EXPECT_EQ(got.size(), 58 * 3 + 4u);

  std::string no_ext;
  for (int i = 0; i < 70; ++i) no_ext += "\u00e9";  // 140 bytes of two-byte characters
  no_ext += std::string(61, 'z');
  std::string cut = truncateLeaf("\u00e9" + no_ext, 180);
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_LE(cut.size(), 180u);
}

TEST(DestinationPath, LabelsAndDates) {
  testing::TempDir root("vl-dest");
  testing::ScopedEnv env("VL_DEVICE_IMPORT_DIR", root.path());
  // Noon keeps the date at 5 March even when it is formatted in a zone several hours away from
  // UTC.
  Time day = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 5).time_since_epoch() +
                  std::chrono::hours(12));
  auto plain = destinationPath("Pixel 7", "", day);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, root.path() + "/Pixel 7-2025-03-05");
  // The label is reduced to its last component and replaces both the device name and the date.
  auto escaped = destinationPath("Pixel 7", "../../Windows", day);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, root.path() + "/Windows");
  // Labels that hold nothing but dots or spaces count as no label, so the name-and-date folder is
  // used.
  EXPECT_EQ(*destinationPath("Pixel 7", "...", day), *plain);
  EXPECT_EQ(*destinationPath("Pixel 7", "   ", day), *plain);
  EXPECT_EQ(*destinationPath("???", "", day), root.path() + "/___-2025-03-05");
  EXPECT_EQ(*destinationPath("...", "", day), root.path() + "/device-2025-03-05");

  auto made = destinationDir("Pixel 7", "Trip", day);
  ASSERT_TRUE(made);
  EXPECT_TRUE(DirExists(root.path() + "/Trip"));
}

TEST(ImportRoot, EnvironmentThenDefault) {
  // A blank variable must count as unset, otherwise the default below would never be reached.
  testing::ScopedEnv env("VL_DEVICE_IMPORT_DIR", "  ");
  Configure("  ");
  EXPECT_EQ(ImportRoot(), "imports");
  Configure("phone-files");
  EXPECT_EQ(ImportRoot(), "phone-files");
  {
    testing::ScopedEnv set("VL_DEVICE_IMPORT_DIR", " /srv/in ");
    EXPECT_EQ(ImportRoot(), "/srv/in");
  }
  // The default belongs to the whole process, so it is put back for the tests that run after this
  // one.
  Configure("imports");
}

TEST(UniquePath, NumbersAfterTakenNames) {
  testing::TempDir dir("vl-unique");
  ASSERT_TRUE(WriteFile(dir.File("IMG_1.jpg"), "a"));
  ASSERT_TRUE(WriteFile(dir.File("IMG_1 (2).jpg"), "b"));
  ASSERT_TRUE(WriteFile(dir.File("README"), "c"));
  EXPECT_EQ(*uniquePath(dir.path(), "IMG_1.jpg"), dir.File("IMG_1 (3).jpg"));
  EXPECT_EQ(*uniquePath(dir.path(), "README"), dir.File("README (2)"));
  EXPECT_EQ(*uniquePath(dir.path(), "new.jpg"), dir.File("new.jpg"));
  EXPECT_EQ(*uniquePath(dir.path(), "a:b.jpg"), dir.File("a_b.jpg"));

  // A written file is moved in whole under the next free number, a second writer's under the
  // one after it.
  heldFolder held = openHeld(dir.path());
  // The uniquePath calls above created nothing, so number 3 is still free for the first writer.
  auto first = writeUniqueFile(held, "IMG_1.jpg", "one", 0600);
  auto second = writeUniqueFile(held, "IMG_1.jpg", "two", 0600);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir.File("IMG_1 (3).jpg"));
  EXPECT_EQ(*second, dir.File("IMG_1 (4).jpg"));
  EXPECT_EQ(*ReadFile(*first), "one");
  EXPECT_EQ(*ReadFile(*second), "two");
  struct stat st;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"IMG_1 (2).jpg", "IMG_1 (3).jpg",
                                                        "IMG_1 (4).jpg", "IMG_1.jpg", "README"}));
}

TEST(UniquePath, WrittenFileNeverReplacesALink) {
  testing::TempDir dir("vl-unique");
  testing::TempDir outside("vl-unique-out");
  ASSERT_TRUE(WriteFile(outside.File("kept.txt"), "keep"));
  ASSERT_EQ(::symlink(outside.File("kept.txt").c_str(), dir.File("note.txt").c_str()), 0);
  // A dangling link is the harder case: a check that follows links sees no file there, and a write
  // through it would create missing.txt outside the folder.
  ASSERT_EQ(::symlink(outside.File("missing.txt").c_str(), dir.File("note (2).txt").c_str()), 0);
  auto got = writeUniqueFile(openHeld(dir.path()), "note.txt", "new", 0600);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir.File("note (3).txt"));
  EXPECT_EQ(*ReadFile(outside.File("kept.txt")), "keep");
  EXPECT_FALSE(PathExists(outside.File("missing.txt")));
  EXPECT_EQ(entries(outside.path()), std::set<std::string>{"kept.txt"});
}

TEST(UniquePath, AllNumbersTaken) {
  testing::TempDir dir("vl-unique");
  ASSERT_TRUE(WriteFile(dir.File("x.txt"), ""));
  // With x.txt itself this makes 999 files, the whole sequence.
  for (int n = 2; n <= 999; ++n)
    ASSERT_TRUE(WriteFile(dir.File("x (" + std::to_string(n) + ").txt"), ""));
  auto got = uniquePath(dir.path(), "x.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "x.txt: too many files with this name already in the destination");
  auto written = writeUniqueFile(openHeld(dir.path()), "x.txt", "data", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "x.txt: too many files with this name already in the destination");
  EXPECT_EQ(entries(dir.path()).size(), 999u);  // no temporary left behind
}

TEST(WithinRoot, Table) {
  EXPECT_TRUE(withinRoot("/data/imports", "/data/imports"));
  EXPECT_TRUE(withinRoot("/data/imports", "/data/imports/a/b"));
  EXPECT_TRUE(withinRoot("/data/imports/", "/data/imports/a/../b"));
  EXPECT_FALSE(withinRoot("/data/imports", "/data"));
  // Sharing the leading text is not enough; the root must be followed by a separator or end the
  // path.
  EXPECT_FALSE(withinRoot("/data/imports", "/data/imports-other"));
  EXPECT_FALSE(withinRoot("/data/imports", "/data/imports/../x"));
  EXPECT_FALSE(withinRoot("/data/imports", "relative/x"));
  // "..x" is an ordinary name, not a step up.
  EXPECT_TRUE(withinRoot("/data/imports", "/data/imports/..x"));
}

}  // namespace
}  // namespace vl::devicesync
