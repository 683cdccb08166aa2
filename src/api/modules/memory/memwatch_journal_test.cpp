/*
 * Tests the journal against real files in a temporary folder: file names and modes, merging of
 * changes, compaction, paging, damaged lines and removal. The fixture turns the background task
 * off, so the disk changes only when a test flushes, lists, finds or removes. That makes exact
 * line counts predictable.
 */
#include "api/modules/memory/memwatch_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/config/cfg_testing.h"
#include "base/files.h"
#include "base/hash.h"

namespace vl::modules::memory {
namespace {

using api::core::testutil::TempDir;
using memwatch::Marker;

Marker mk(std::string id, int64_t at, std::string label = "x") {
  Marker m;
  m.ID = std::move(id);
  m.At = at;
  m.Kind = "manual";
  m.Label = std::move(label);
  m.Count = 1;
  m.Level = "info";
  return m;
}

// Gives -1 for a file that can't be read, so a missing file is not mistaken for an empty one.
int lineCount(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return -1;
  return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
}

class Journal : public ::testing::Test {
 protected:
  // Declared before the journal, so the folder outlives it; the journal's callback reads this
  // member.
  TempDir dir_;
  mwJournal j_{[this] { return dir_.path(); }, false};
};

TEST_F(Journal, PathsAndModes) {
  EXPECT_EQ(j_.path("", "shop/prod"),
            dir_.path() + "/local/shop_prod-" + Sha256Hex("shop/prod").substr(0, 8) + ".jsonl");
  EXPECT_NE(j_.path("ws", "a/b"), j_.path("ws", "a?b"));  // same cleaned name, other hash
  EXPECT_EQ(DirName(j_.path("  ", "x")), dir_.path() + "/local");
  // The cut at 64 comes before the accented letter is reached, so no underscore appears.
  EXPECT_EQ(mwCleanName(std::string(70, 'z') + "é"), std::string(64, 'z'));
  j_.put("", "e", mk("m1", 1));
  j_.flush();
  struct stat st {};
  ASSERT_EQ(::stat(j_.path("", "e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Journal, ChangesWithinOneFlushWriteOnce) {
  for (const char* label : {"a", "b", "c"}) j_.put("", "e", mk("m1", 1, label));
  auto page = j_.list("", "e", 0, "", 0);  // a listing flushes first
  ASSERT_TRUE(page);
  ASSERT_EQ(page->markers.size(), 1u);
  EXPECT_EQ(page->markers[0].Label, "c");
  EXPECT_EQ(lineCount(j_.path("", "e")), 1);
}

TEST_F(Journal, CompactsWhenMostLinesAreSuperseded) {
  struct tc {
    int lines, markers;
    bool compacted;
  };
  // The second case fails the ratio, as 300 is not above 400. The third passes it, as 255 is above
  // 100, but falls one line short of the 256 minimum.
  for (const tc& c : std::vector<tc>{{300, 100, true}, {300, 200, false}, {255, 50, false}}) {
    const std::string env = "e" + std::to_string(c.lines) + "-" + std::to_string(c.markers);
    for (int i = 0; i < c.lines; ++i) {
      j_.put("", env, mk("m" + std::to_string(i % c.markers), i % c.markers));
      // Flushing after each put writes a line every time; otherwise repeated ids would merge in
      // the queue and the file would stay short.
      j_.flush();
    }
    auto page = j_.list("", env, 0, "", 500);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->markers.size(), static_cast<size_t>(c.markers));
    EXPECT_EQ(lineCount(j_.path("", env)), c.compacted ? c.markers : c.lines) << env;
  }
  // Compacted oldest first.
  auto text = ReadFile(j_.path("", "e300-100"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 10), "{\"id\":\"m0\"");
}

TEST_F(Journal, PagingHasNoGapsOrRepeats) {
  // m-5 to m-10 share time 100, so with pages of three the second page starts inside the tie and
  // the id has to decide. The pages are 9 8 7, then 6 5 10, then 4 3 2, then 1.
  for (int i = 1; i <= 10; ++i) j_.put("", "e", mk("m-" + std::to_string(i), i >= 5 ? 100 : i));
  std::vector<std::string> seen;
  int64_t at = 0;
  std::string id;
  // The bound ends the test if the cursor ever stops advancing; four pages are enough.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = j_.list("", "e", at, id, 3);
    ASSERT_TRUE(page);
    for (const auto& m : page->markers) seen.push_back(m.ID);
    if (!page->more) break;
    at = page->markers.back().At;
    id = page->markers.back().ID;
  }
  // Newest first; equal times by id as text, descending (so m-9 before m-10).
  EXPECT_EQ(seen, (std::vector<std::string>{"m-9", "m-8", "m-7", "m-6", "m-5", "m-10", "m-4", "m-3",
                                            "m-2", "m-1"}));
  for (int limit : {0, -1, 501}) {
    EXPECT_EQ(j_.list("", "e", 0, "", limit)->markers.size(), 10u) << limit;
  }
}

TEST_F(Journal, BadLinesAreSkipped) {
  const std::string p = j_.path("ws", "e");
  ASSERT_TRUE(MkdirAll(DirName(p)));
  // The third line is valid JSON but has no id, so it is dropped like the unparsable one.
  ASSERT_TRUE(WriteFile(p,
                        "{\"id\":\"a\",\"at\":1,\"kind\":\"manual\",\"label\":\"one\"}\n"
                        "not json\n"
                        "{\"at\":5}\n"
                        "{\"id\":\"b\",\"at\":2,\"kind\":\"manual\",\"label\":\"two\"}\n",
                        0600));
  auto page = j_.list("ws", "e", 0, "", 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->markers.size(), 2u);
  EXPECT_EQ(page->markers[0].ID, "b");
  auto none = j_.list("ws", "nothing-here", 0, "", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->markers.empty());
}

TEST_F(Journal, RemoveRewritesOrDeletes) {
  for (int i = 1; i <= 4; ++i) j_.put("", "e", mk("m" + std::to_string(i), i * 1000));
  // Times run from 1000 to 4000, so m1 and m2 go while m3 and m4 stay.
  auto n = j_.remove("", "e", [](const Marker& m) { return m.At < 3000; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(lineCount(j_.path("", "e")), 2);
  EXPECT_EQ(*j_.remove("", "e", [](const Marker&) { return false; }), 0);
  // m1 was removed above; an id that is not found is left out without an error.
  auto found = j_.find("", "e", {"m4", "m1"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // With no marker left the file itself is deleted, not rewritten empty.
  EXPECT_EQ(*j_.remove("", "e", [](const Marker&) { return true; }), 2);
  EXPECT_FALSE(PathExists(j_.path("", "e")));
}

TEST_F(Journal, FolderSetting) {
  api::core::testutil::ScopedEnv blank("VL_MEMWATCH_EVENTS_DIR", "   ");
  EXPECT_EQ(DefaultEventsDir(), "logs/memwatch-events");
  api::core::testutil::ScopedEnv set("VL_MEMWATCH_EVENTS_DIR", " /srv/events ");
  EXPECT_EQ(DefaultEventsDir(), "/srv/events");
}

}  // namespace
}  // namespace vl::modules::memory
