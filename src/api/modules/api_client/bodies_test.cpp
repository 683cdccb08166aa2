// The kept-body store on fake time, and the keeping decision.
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include "api/modules/api_client/test_support.h"
#include "base/files.h"

namespace vl::modules::api_client {
namespace {

// Tests the store that keeps response bodies on disk, the decision whether a body is kept, and the
// separation between workspaces. Time is a plain field: the function handed to the store captures
// this object by address, so moving t forward ages the stored bodies without waiting, and the
// clock must outlive the store. The limits are lowered through the store's own fields, and the
// keeping decision gets a stand-alone callback in place of the store, so neither needs large
// bodies.
struct Clock {
  Time t = FromUnix(1'800'000'000);
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

// Counts only files with the store's prefix. A directory that cannot be opened counts as zero,
// since the loop then ends at once.
int filesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string_view(e->d_name).starts_with("vl-http-body-")) n++;
  if (d) ::closedir(d);
  return n;
}

TEST(BodyStore, ExpiryPerOwnerAndTotalLimits) {
  vl::testing::TempDir dir("vl-bodies");
  Clock clock;
  httpBodyStore store(dir.path(), clock.fn());
  auto a = store.put("alice", "one");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id.size(), 32u);
  EXPECT_TRUE(store.get(a->id, "alice"));
  // Knowing the id is not enough: another owner gets the same empty answer as for an unknown id.
  EXPECT_FALSE(store.get(a->id, "bob"));
  EXPECT_FALSE(store.get("", "alice"));
  // After 31 minutes the body can no longer be fetched and its file is gone from the directory as
  // well.
  clock.t += std::chrono::minutes(31);
  EXPECT_FALSE(store.get(a->id, "alice"));
  EXPECT_EQ(filesIn(dir.path()), 0);

  // Four per owner: the fifth drops that owner's oldest, not another's.
  auto b = store.put("bob", "b");
  std::vector<std::string> ids;
  // Each put is one second later than the last, so the ages differ and "oldest" is well defined.
  for (int i = 0; i < 5; i++) {
    clock.t += std::chrono::seconds(1);
    ids.push_back(store.put("alice", "x")->id);
  }
  EXPECT_FALSE(store.get(ids[0], "alice"));
  EXPECT_TRUE(store.get(ids[4], "alice"));
  EXPECT_TRUE(store.get(b->id, "bob"));

  // Past the total, the oldest of any owner goes first.
  store.maxTotal = 10;
  // Five one-byte bodies are held at this point, four of alice's and one of bob's. Nine more bytes
  // would make 14 against a total of 10, so old ones must go, and bob's was stored before alice's
  // remaining four.
  clock.t += std::chrono::seconds(1);
  auto big = store.put("carol", "123456789");
  ASSERT_TRUE(big);
  EXPECT_FALSE(store.get(b->id, "bob"));
  EXPECT_TRUE(store.get(big->id, "carol"));

  // A body over the limit is shortened rather than refused: of "123456" the first four bytes are
  // kept, and size reports the kept length.
  store.maxBody = 4;
  auto cut = store.put("carol", "123456");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->size, 4);
  EXPECT_EQ(ReadFile(store.get(cut->id, "carol")->path).value_or(""), "1234");
}

TEST(BodyStore, TheFirstPutSweepsOldFilesOfAnEarlierRun) {
  vl::testing::TempDir dir("vl-bodies");
  std::string old = dir.File("vl-http-body-old"), fresh = dir.File("vl-http-body-new"),
              other = dir.File("unrelated");
  for (const auto& p : {old, fresh, other}) ASSERT_TRUE(WriteFile(p, "x"));
  // Sets both file times to 1,000,000 seconds after the epoch, in January 1970. The unrelated file
  // is made just as old, which proves that the sweep needs the store's prefix as well as the age.
  struct utimbuf times {
    1'000'000, 1'000'000
  };
  ::utime(old.c_str(), &times);
  ::utime(other.c_str(), &times);
  // The real clock is used here because the new file carries the real time of its creation; on the
  // fake clock its age would mean nothing.
  httpBodyStore store(dir.path(), [] { return vl::Now(); });
  ASSERT_TRUE(store.put("a", "body"));
  EXPECT_FALSE(FileExists(old));
  EXPECT_TRUE(FileExists(fresh));
  EXPECT_TRUE(FileExists(other));
}

TEST(KeepBody, TextBinaryAndCuts) {
  struct Case {
    std::string body, ctype;
    bool more;
    bool kept, binary;
  };
  // The explicit length is needed because the data contains zero bytes, at which a plain
  // conversion from the literal would stop.
  std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  // 0xC3 opens a two-byte UTF-8 character whose second byte is missing, as happens when a body is
  // cut in the middle of a character.
  std::string cutInChar = std::string(10, 'a') + "\xC3";
  // A short, complete text is not kept. The PNG bytes are kept under any type, but a text type
  // keeps them from being flagged binary. For the broken character, "more" decides: with more data
  // to come it is taken as a cut in valid text, without it the body counts as binary.
  std::vector<Case> cases = {
      {"{\"a\":1}", "application/json", false, false, false},
      {png, "image/png", false, true, true},
      {png, "text/plain", false, true, false},
      {png, "application/vnd.api+json", false, true, false},
      {cutInChar, "application/octet-stream", true, true, false},
      {cutInChar, "application/octet-stream", false, true, true},
  };
  for (const auto& c : cases) {
    httpClientResponse resp;
    resp.Headers = {{"content-type", c.ctype}};
    bool called = false;
    // Stands in for the store and records whether keeping was asked for at all.
    keepHTTPBody(resp, c.body, c.more, [&]() -> Result<keptInfo> {
      called = true;
      return keptInfo{"id", 1, false};
    });
    EXPECT_EQ(called, c.kept) << c.ctype;
    EXPECT_EQ(resp.Binary, c.binary) << c.ctype;
  }
  httpClientResponse failed;
  // A failed save does not lose the response; the reason is reported in FullError instead.
  keepHTTPBody(failed, "x", true, []() -> Result<keptInfo> { return Fail("disk full"); });
  EXPECT_EQ(failed.FullError, "disk full");
  // Content types are matched without regard to case.
  EXPECT_TRUE(httpContentTypeIsText("Application/X-YAML"));
  EXPECT_FALSE(httpContentTypeIsText("image/png"));
}

// Both requests use the same token name, so the second half of the key is equal and only the
// workspace can keep them apart.
TEST(Tenancy, BodiesAndJarsAreKeptApartPerWorkspace) {
  api::core::testing::GateScope gate;
  auto inWorkspace = [](std::string id) {
    auto r = http::NewRequest("GET", "/");
    auth::Token t;
    t.Name = "ci";
    api::core::RequestWithToken(*r, t);
    api::core::RequestWithTenant(*r, api::core::Tenant{id, id, ""});
    return r;
  };
  auto one = inWorkspace("w1"), two = inWorkspace("w2");
  auto k1 = callerKey(*one), k2 = callerKey(*two);
  EXPECT_EQ(k1.second, "token:ci");
  EXPECT_EQ(k2.second, "token:ci");
  EXPECT_NE(ownerKey(k1.first, k1.second), ownerKey(k2.first, k2.second));

  vl::testing::TempDir dir("vl-bodies");
  Deps d;
  d.body_dir = dir.path();
  moduleState st(d);
  auto kept = st.bodies.put(ownerKey(k1.first, k1.second), "secret");
  ASSERT_TRUE(kept);
  // The id is valid, yet the other workspace's key does not open the body.
  EXPECT_FALSE(st.bodies.get(kept->id, ownerKey(k2.first, k2.second)));
  auto jar1 = st.jars.jar(k1.first, k1.second, "panel");
  auto jar2 = st.jars.jar(k2.first, k2.second, "panel");
  EXPECT_NE(jar1.get(), jar2.get());
  jar1->SetCookies(*apicookies::ParseURL("http://h.test/"), {apicookies::Record{"sid", "1"}});
  // The second jar was created above but holds no cookie, and it is not listed; the first one is,
  // since it received one.
  EXPECT_EQ(st.jars.jarsOf(k2.first, k2.second).size(), 0u);
  EXPECT_EQ(st.jars.jarsOf(k1.first, k1.second).size(), 1u);
}

}  // namespace
}  // namespace vl::modules::api_client
