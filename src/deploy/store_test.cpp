#include "deploy/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "events/hub.h"

namespace vl::deploy {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

Time At(int64_t seconds, int64_t nanos = 0) { return FromUnix(seconds, nanos); }

Record Rec(std::string env, std::string build, std::string result = "ok", Time t = {}) {
  Record r;
  r.ID = "id-" + env + "-" + build + "-" + result;
  r.EnvID = std::move(env);
  r.Build = std::move(build);
  r.Result = std::move(result);
  r.Time = t;
  return r;
}

std::shared_ptr<Store> MustOpen(const std::string& path, const Clock& clock = SystemClock()) {
  auto s = Store::Open(path, clock);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

TEST(DeployStore, AMissingFileIsAnEmptyHistoryCreatedPrivate) {
  TempDir dir;
  std::string path = dir.File("logs/sub/deploy_history.jsonl");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->HistoryFor("", "", 0).empty());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DeployStore, LinesAreWrittenInFieldOrderInUTCAndReadBack) {
  TempDir dir;
  FakeClock clock(At(1700000000, 120000000));
  std::string path = dir.File("h.jsonl");
  auto s = MustOpen(path, clock);
  Record full = Rec("prod", "b1");
  full.Tenant = "acme";
  full.Source = "jenkins";
  full.Services = {"api", "web"};
  full.User = "ada";
  full.Note = "<note>";
  full.RolledBackTo = "b0";
  auto stored = s->Add(full);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Time, At(1700000000, 120000000));
  Record bare;
  bare.ID = "0123456789abcdef";
  bare.Time = At(1700000001);
  ASSERT_TRUE(s->Add(bare));
  EXPECT_EQ(ReadFile(path).value(),
            "{\"id\":\"id-prod-b1-ok\",\"time\":\"2023-11-14T22:13:20.12Z\",\"tenant\":\"acme\","
            "\"envId\":\"prod\",\"source\":\"jenkins\",\"build\":\"b1\",\"services\":[\"api\","
            "\"web\"],\"user\":\"ada\",\"result\":\"ok\",\"note\":\"\\u003cnote\\u003e\","
            "\"rolledBackTo\":\"b0\"}\n"
            "{\"id\":\"0123456789abcdef\",\"time\":\"2023-11-14T22:13:21Z\",\"envId\":\"\","
            "\"source\":\"\",\"user\":\"\",\"result\":\"\"}\n");
  s.reset();
  auto again = MustOpen(path);
  auto all = again->HistoryFor("", "", 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], *stored);
  EXPECT_EQ(all[0], bare);
}

TEST(DeployStore, LoadingSkipsLinesWithoutIdAndEndsAnUnfinishedLastLine) {
  TempDir dir;
  std::string path = dir.File("h.jsonl");
  ASSERT_TRUE(WriteFile(
      path,
      "{}\n"
      "{\"id\":\"\",\"envId\":\"x\"}\n"
      "not json\n"
      "{\"id\":\"a\",\"envId\":\"x\",\"unknown\":1,\"time\":\"2024-01-01T01:00:00+01:00\"}\n"
      "{\"id\":7}\n"
      "\n"
      "{\"id\":\"b\",\"envId\":\"x\",\"bui"));
  auto s = MustOpen(path);
  auto all = s->HistoryFor("", "", 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[0].Time, At(1704067200));
  // The cut-off line stays a line of its own; the next record is not joined to it.
  ASSERT_TRUE(s->Add(Rec("x", "b2")));
  s.reset();
  auto again = MustOpen(path);
  all = again->HistoryFor("", "x", 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ID, "a");
  EXPECT_EQ(all[0].Build, "b2");
}

TEST(DeployStore, ALineOverOneMebibyteFailsTheOpening) {
  TempDir dir;
  std::string path = dir.File("h.jsonl");
  std::string note(1 << 20, 'n');
  ASSERT_TRUE(WriteFile(path, "{\"id\":\"a\",\"note\":\"" + note + "\"}\n"));
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("longer than"), std::string::npos) << s.error().message();
}

TEST(DeployStore, HistoryFiltersSortsNewestFirstAndLimits) {
  TempDir dir;
  auto s = MustOpen(dir.File("h.jsonl"));
  auto add = [&](std::string tenant, std::string env, std::string id, Time t) {
    Record r;
    r.ID = std::move(id);
    r.Tenant = std::move(tenant);
    r.EnvID = std::move(env);
    r.Time = t;
    ASSERT_TRUE(s->Add(r));
  };
  add("", "prod", "p1", At(100));
  add("acme", "prod", "a1", At(300));
  add("", "prod", "p2", At(200));
  add("", "prod", "p3", At(200));  // same time as p2: file order
  add("", "dev", "d1", At(400));
  auto ids = [](const std::vector<Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(s->HistoryFor("", "", 0)), (V{"d1", "a1", "p2", "p3", "p1"}));
  EXPECT_EQ(ids(s->HistoryFor("", "prod", -1)), (V{"a1", "p2", "p3", "p1"}));
  EXPECT_EQ(ids(s->HistoryFor("acme", "", 0)), (V{"a1"}));
  EXPECT_EQ(ids(s->HistoryFor("", "prod", 2)), (V{"a1", "p2"}));
  EXPECT_TRUE(s->HistoryFor("other", "", 0).empty());
}

TEST(DeployStore, CurrentBuildAndRollbackTargetFollowTheOrderOfAdding) {
  struct Case {
    const char* name;
    std::vector<Record> records;  // oldest first
    const char* current;          // build, or nullptr
    const char* previous;
  } cases[] = {
      {"example",
       {Rec("e", "b1"), Rec("e", "b2"), Rec("e", "b3", "failed"), Rec("e", "b2")},
       "b2",
       "b1"},
      {"one build only", {Rec("e", "b1"), Rec("e", "b1"), Rec("e", "b1")}, "b1", nullptr},
      {"no build is never current", {Rec("e", "b1"), Rec("e", "")}, "b1", nullptr},
      {"letter case makes another build", {Rec("e", "B1"), Rec("e", "b1")}, "b1", "B1"},
      {"failed records are skipped", {Rec("e", "b1", "failed")}, nullptr, nullptr},
      {"other environments and the empty id",
       {Rec("e", "b1"), Rec("f", "b2"), Rec("", "b3")},
       "b1",
       nullptr},
      {"time plays no part",
       {Rec("e", "b1", "ok", At(500)), Rec("e", "b2", "ok", At(100))},
       "b2",
       "b1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = MustOpen(dir.File("h.jsonl"));
    for (auto r : c.records) ASSERT_TRUE(s->Add(r));
    auto cur = s->LastSuccessfulFor("", "e");
    auto prev = s->PreviousSuccessfulFor("", "e");
    EXPECT_EQ(cur ? cur->Build : "<none>", c.current ? c.current : "<none>") << c.name;
    EXPECT_EQ(prev ? prev->Build : "<none>", c.previous ? c.previous : "<none>") << c.name;
  }
  // An empty environment id matches only records without one.
  TempDir dir;
  auto s = MustOpen(dir.File("h.jsonl"));
  ASSERT_TRUE(s->Add(Rec("e", "b1")));
  EXPECT_FALSE(s->LastSuccessfulFor("", ""));
  ASSERT_TRUE(s->Add(Rec("", "b2")));
  EXPECT_EQ(s->LastSuccessfulFor("", "")->Build, "b2");
}

TEST(DeployStore, TenantsAreKeptApart) {
  TempDir dir;
  auto s = MustOpen(dir.File("h.jsonl"));
  Record a = Rec("prod", "a1");
  a.Tenant = "acme";
  ASSERT_TRUE(s->Add(a));
  Record b = Rec("prod", "b1");
  b.Tenant = "beta";
  ASSERT_TRUE(s->Add(b));
  EXPECT_EQ(s->LastSuccessfulFor("acme", "prod")->Build, "a1");
  EXPECT_EQ(s->LastSuccessfulFor("", "prod")->Build, "b1");
  EXPECT_FALSE(s->PreviousSuccessfulFor("acme", "prod"));
}

TEST(DeployStore, AddPublishesTheRecord) {
  TempDir dir;
  auto s = MustOpen(dir.File("h.jsonl"));
  auto sub = events::Subscribe();
  Record r = Rec("prod", "b7");
  r.Tenant = "acme";
  ASSERT_TRUE(s->Add(r));
  std::optional<events::Message> m;
  while ((m = sub->TryReceive()) && m->Type != "deploy") {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(json::GetString(m->Payload, "tenant"), "acme");
  EXPECT_EQ(json::GetString(m->Payload, "build"), "b7");
}

// Lets the file grow no further, so that appends fail with EFBIG, for the life of the guard.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(DeployStore, ARecordThatCannotBeWrittenIsNeitherKeptNorPublished) {
  TempDir dir;
  std::string path = dir.File("h.jsonl");
  auto s = MustOpen(path);
  ASSERT_TRUE(s->Add(Rec("prod", "b1")));
  auto size = std::filesystem::file_size(path);
  auto sub = events::Subscribe();
  {
    FileSizeLimit limit(size);
    auto failed = s->Add(Rec("prod", "b2"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("writing " + path), std::string::npos)
        << failed.error().message();
  }
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(s->HistoryFor("", "prod", 0).size(), 1u);
  EXPECT_EQ(s->LastSuccessfulFor("", "prod")->Build, "b1");
  // The history goes on once the file can grow again.
  ASSERT_TRUE(s->Add(Rec("prod", "b3")));
  s.reset();
  auto again = MustOpen(path);
  EXPECT_EQ(again->LastSuccessfulFor("", "prod")->Build, "b3");
  EXPECT_EQ(again->HistoryFor("", "", 0).size(), 2u);
}

}  // namespace
}  // namespace vl::deploy
