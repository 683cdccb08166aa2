/*
 * Checks how the registry ranks providers, merges the devices they list, resolves device ids and
 * browses folders, and how file names and category lists are sorted into categories. The Registry
 * tests fill FakeProvider objects, install them through a RegistryGuard and then call free
 * functions that read the swapped registry. The guard must outlive those calls, since its
 * destructor puts the previous providers back. The two table tests at the end work on plain values
 * and install no registry.
 */
#include "devicesync/registry.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "devicesync/test_fakes.h"

namespace vl::devicesync {
namespace {

using fakes::FakeProvider;
using fakes::RegistryGuard;

// The providers go in as x, wpd, adb and must come out ranked adb, wpd, x. "r58m" and "R58M" count
// as one device, and the adb entry wins by rank. A device with an empty key is matched by its
// name, trimmed and without regard to case, so four entries become two.
TEST(Registry, MergesByIdentityInRankOrder) {
  auto x = std::make_shared<FakeProvider>("x");
  auto adb = std::make_shared<FakeProvider>("adb");
  x->addDevice("r58m", "Other view");
  x->addDevice("", "My Camera");
  adb->addDevice("R58M", "Galaxy");
  auto wpd = std::make_shared<FakeProvider>("wpd");
  wpd->addDevice("", "  my camera ");
  RegistryGuard guard({x, wpd, adb});

  auto ranked = Providers();
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0]->Name(), "adb");
  EXPECT_EQ(ranked[1]->Name(), "wpd");
  EXPECT_EQ(ranked[2]->Name(), "x");

  auto list = Devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->devices.size(), 2u);
  EXPECT_EQ(list->devices[0].ID, "adb:R58M");
  EXPECT_EQ(list->devices[1].ID, "wpd:");  // the name-keyed camera, from the higher rank
  EXPECT_TRUE(list->notes.empty());
}

// A failed listing leaves a note prefixed with the provider's name, an unusable provider leaves
// its detail unchanged, and neither keeps the third provider's device off the list.
TEST(Registry, NotesFromFailingAndUnusableProviders) {
  auto adb = std::make_shared<FakeProvider>("adb");
  adb->devices_error = "exit status 1";
  auto wpd = std::make_shared<FakeProvider>("wpd");
  wpd->available = false;
  wpd->detail = "install the thing";
  auto other = std::make_shared<FakeProvider>("other");
  other->addDevice("k", "Kept");
  RegistryGuard guard({adb, wpd, other});
  auto list = Devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->devices.size(), 1u);
  EXPECT_EQ(list->notes, (std::vector<std::string>{"adb: exit status 1", "install the thing"}));
}

TEST(Registry, NoTransport) {
  {
    // The inner block ends this guard's life, so the previous registry is back before the second
    // guard is made.
    RegistryGuard guard({});
    auto list = Devices();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Is(ErrNoTransport()));
  }
  auto a = std::make_shared<FakeProvider>("adb");
  a->available = false;
  a->detail = "adb was not found";
  auto b = std::make_shared<FakeProvider>("imobile");
  b->available = false;  // no detail: no note
  RegistryGuard guard({a, b});
  std::vector<std::string> notes;
  // A failed result has no list to carry notes, so they come back through the out-parameter.
  auto list = Devices(&notes);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrNoTransport()));
  EXPECT_EQ(list.error().message(), "no way to reach a USB device on this host");
  EXPECT_EQ(notes, std::vector<std::string>{"adb was not found"});
  auto st = ProviderStatuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].name, "adb");
  EXPECT_FALSE(st[0].available);
  EXPECT_EQ(st[0].detail, "adb was not found");
}

TEST(Registry, ResolveDevice) {
  auto adb = std::make_shared<FakeProvider>("adb");
  adb->addDevice("R58M", "Galaxy");
  auto off = std::make_shared<FakeProvider>("off");
  off->available = false;
  off->detail = "switched off here";
  RegistryGuard guard({adb, off});
  struct Case {
    const char* id;
    const char* err;  // nullptr: resolves
    bool gone;
  };
  // Unlike the merge, ids match by exact case, so "adb:r58m" counts as gone. An unknown provider
  // does too, while a known but unusable one answers with its own detail.
  const Case cases[] = {
      {"adb:R58M", nullptr, false},
      {"adb", "malformed device id \"adb\"", false},
      {":R58M", "malformed device id \":R58M\"", false},
      {"nosuch:R58M", "device is no longer connected", true},
      {"adb:r58m", "device is no longer connected", true},
      {"off:1", "switched off here", false},
  };
  for (const auto& c : cases) {
    auto r = resolveDevice(c.id);
    if (!c.err) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(r->device.Name, "Galaxy");
      EXPECT_EQ(r->provider.get(), adb.get());
      continue;
    }
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.err) << c.id;
    EXPECT_EQ(r.error().Is(ErrDeviceGone()), c.gone) << c.id;
  }
}

TEST(Registry, BrowseSortsAndClassifies) {
  auto p = std::make_shared<FakeProvider>("adb");
  p->addDevice("S", "Phone");
  p->addFile("DCIM/c.txt", 1);
  p->addFile("DCIM/IMG.JPG", 2);
  p->addDir("DCIM/B");
  p->addFile("DCIM/x.HEIC", 3);
  p->addDir("DCIM/a");
  p->addFile("DCIM/notes", 4);
  p->addFile("DCIM/archive.tar.gz", 5);
  RegistryGuard guard({p});
  // The fake tree is keyed by "DCIM", so the outer slashes must be stripped for the listing to
  // succeed. Folders come first with an empty category, then files, both ordered without regard to
  // case.
  auto entries = Browse("adb:S", "/DCIM/");
  ASSERT_TRUE(entries);
  std::vector<std::string> order;
  for (const auto& e : *entries) order.push_back(e.Name + "=" + e.Category);
  EXPECT_EQ(order, (std::vector<std::string>{"a=", "B=", "archive.tar.gz=other", "c.txt=document",
                                             "IMG.JPG=photo", "notes=other", "x.HEIC=photo"}));
  // Cleared so that an empty map below shows the path was refused before the provider was asked.
  p->list_calls.clear();
  auto bad = Browse("adb:S", "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Contains(bad.error().message(), "escapes the device root"));
  EXPECT_TRUE(p->list_calls.empty());
}

TEST(Registry, StatsWithoutReporter) {
  auto p = std::make_shared<FakeProvider>("adb");
  p->addDevice("S", "Phone");
  RegistryGuard guard({p});
  auto st = Stats("adb:S");
  ASSERT_TRUE(st);
  // -1 means no battery reading, and it is still written to the JSON.
  EXPECT_EQ(st->Battery, -1);
  EXPECT_EQ(json::Marshal(*st), R"({"battery":-1})");
}

// The last extension decides, whatever its case. A dot in a folder name or at the start of a name
// gives no category.
TEST(Classify, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"IMG.JPG", "photo"},        {"x.HEIC", "photo"},       {"clip.Mp4", "video"},
      {"a.flac", "audio"},         {"b.docx", "document"},    {"notes", "other"},
      {"archive.tar.gz", "other"}, {"dir.jpg/file", "other"}, {".hidden", "other"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(classify(name), want) << name;
}

TEST(NewCategorySet, Table) {
  auto some = newCategorySet({" Photo ", "VIDEO", "pictures"});
  EXPECT_FALSE(some.all);
  EXPECT_EQ(some.set, (std::set<Category>{"photo", "video"}));
  EXPECT_TRUE(some.wants("photo"));
  EXPECT_FALSE(some.wants("audio"));
  // Unknown names are dropped, and a list with none left selects everything, just like an empty
  // list.
  EXPECT_TRUE(newCategorySet({"pictures"}).all);
  EXPECT_TRUE(newCategorySet({}).all);
}

}  // namespace
}  // namespace vl::devicesync
