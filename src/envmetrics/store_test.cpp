#include "envmetrics/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "envmetrics/parse.h"
#include "events/hub.h"

namespace vl::envmetrics {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

const Time kNow = ParseRFC3339("2025-03-01T12:00:00Z").value();

Sample S(std::string env, std::string name, double v, Time t = kNow, Labels labels = {}) {
  return Sample{t, std::move(env), "act", std::move(name), std::move(labels), v};
}

std::vector<std::string> Lines(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  auto lines = Split(*text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string HistoryOf(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& s : samples) out += EncodeLine(s).value() + "\n";
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  Opened Open(StoreOptions opts = {}, int cap = 0) {
    opts.clock = &clock_;
    opts.hub = &hub_;
    return NewStore(path_, 0s, cap, std::move(opts));
  }
  int Events() {
    int n = 0;
    while (auto m = sub_->TryReceive()) {
      EXPECT_EQ(m->Type, "envmetrics");
      EXPECT_TRUE(m->Payload.is_null());
      n++;
    }
    return n;
  }

  TempDir dir_{"vl-envmetrics"};
  std::string path_ = dir_.File("logs/env_metrics.jsonl");
  FakeClock clock_{kNow};
  events::Hub hub_;
  std::unique_ptr<events::Subscription> sub_ = hub_.Subscribe();
};

TEST_F(StoreTest, AddsAppendsAndAnnounces) {
  auto [st, err] = Open();
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(st->Latest().empty());
  EXPECT_TRUE(st->Envs().empty());

  // The same key twice in one batch keeps only the later value, at the earlier place.
  ASSERT_TRUE(st->Add({S("prod", "disk", 1), S("dev", "disk", 5), S("prod", "disk", 2),
                       S("prod", "cpu", std::nan(""))}));
  EXPECT_EQ(Events(), 1);
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);  // the NaN sample is not written
  EXPECT_NE(lines[0].find("\"env\":\"prod\",\"action\":\"act\",\"name\":\"disk\",\"value\":2}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"env\":\"dev\""), std::string::npos);
  EXPECT_EQ(st->HistoryLines(), 2);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DirName(path_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // ... but it stays in memory.
  auto latest = st->Latest();
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest[0].Env, "dev");
  EXPECT_EQ(latest[1].Name, "cpu");
  EXPECT_TRUE(std::isnan(latest[1].Value));
  EXPECT_EQ(latest[2].Value, 2);
  EXPECT_EQ(st->Envs(), (std::vector<std::string>{"dev", "prod"}));
  EXPECT_TRUE(st->Add({}));
  EXPECT_EQ(Events(), 0);

  // Reopened, the history holds what was written.
  auto again = Open();
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.store->Latest().size(), 2u);
}

TEST_F(StoreTest, SeriesInterleavesLabelSetsByTime) {
  auto [st, err] = Open();
  ASSERT_TRUE(st->Add({S("prod", "disk", 1, kNow - 3h, {{"mount", "/"}})}));
  ASSERT_TRUE(st->Add({S("prod", "disk", 2, kNow - 2h, {{"mount", "/data"}})}));
  ASSERT_TRUE(st->Add({S("prod", "disk", 3, kNow - 1h, {{"mount", "/"}})}));
  ASSERT_TRUE(st->Add({S("prod", "disk", 9, kNow - 5h, {{"mount", "/old"}})}));
  ASSERT_TRUE(st->Add({S("prod", "cpu", 7, kNow), S("dev", "disk", 8, kNow)}));
  std::vector<double> got;
  for (const auto& s : st->Series("prod", "disk", 4h)) got.push_back(s.Value);
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(st->Series("prod", "disk", 24h).size(), 4u);
  EXPECT_TRUE(st->Series("prod", "nothing", 24h).empty());
  EXPECT_TRUE(st->Series("qa", "disk", 24h).empty());
}

TEST_F(StoreTest, RetentionAndCap) {
  auto [st, err] = Open({}, 500);
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(st->Add({S("prod", "q", i, kNow - std::chrono::seconds(500 - i))}));
  }
  ASSERT_EQ(st->Series("prod", "q", 24h).size(), 500u);
  // The 501st drops the first one added.
  ASSERT_TRUE(st->Add({S("prod", "q", 500)}));
  auto all = st->Series("prod", "q", 24h);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Value, 1);
  EXPECT_EQ(all.back().Value, 500);

  // A month later, an append drops everything older than 30 days from its series.
  clock_.Advance(24h * 30 + 1s);
  ASSERT_TRUE(st->Add({S("prod", "q", 1000, clock_.Now())}));
  EXPECT_EQ(st->Series("prod", "q", 24h * 90).size(), 1u);
  // A sample already past the retention leaves no series behind.
  ASSERT_TRUE(st->Add({S("old", "q", 1, kNow - 24h)}));
  EXPECT_EQ(st->Envs(), std::vector<std::string>{"prod"});
}

TEST_F(StoreTest, StartRewritesAHistoryOfMostlyExpiredLines) {
  std::vector<Sample> old;
  for (int i = 0; i < 900; i++)
    old.push_back(S("prod", "m", i, kNow - 24h * 40 + std::chrono::seconds(i)));
  std::vector<Sample> live;
  for (int i = 0; i < 300; i++)
    live.push_back(S("prod", "m" + std::to_string(i % 3), i, kNow - std::chrono::minutes(300 - i)));
  ASSERT_TRUE(MkdirAll(DirName(path_)));
  ASSERT_TRUE(WriteFile(path_, HistoryOf(old) + HistoryOf(live), 0600));

  auto [st, err] = Open();
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(Lines(path_).size(), 300u);
  EXPECT_EQ(st->HistoryLines(), 300);
  EXPECT_EQ(st->NextCompaction(), 1000);
  // Rewritten in time order, and nothing of the temporary file is left.
  auto lines = Lines(path_);
  EXPECT_EQ(lines.front(), EncodeLine(live.front()).value());
  EXPECT_EQ(lines.back(), EncodeLine(live.back()).value());
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(DirName(path_))) {
    EXPECT_EQ(e.path().filename(), "env_metrics.jsonl");
    files++;
  }
  EXPECT_EQ(files, 1);

  // 700 more lines reach the compaction point again: the file is rewritten to the live ones,
  // 300 + 700 samples, and the next point is twice that.
  for (int i = 0; i < 700; i++) ASSERT_TRUE(st->Add({S("dev", "n" + std::to_string(i), i)}));
  EXPECT_EQ(st->HistoryLines(), 1000);
  EXPECT_EQ(st->NextCompaction(), 2000);
  EXPECT_EQ(Lines(path_).size(), 1000u);
}

TEST_F(StoreTest, AHistoryThatFailsToLoadIsNeverRewritten) {
  std::vector<Sample> kept;
  for (int i = 0; i < 1500; i++) kept.push_back(S("prod", "m" + std::to_string(i), i, kNow - 1h));
  ASSERT_TRUE(MkdirAll(DirName(path_)));
  ASSERT_TRUE(WriteFile(path_, HistoryOf(kept), 0600));

  // The first read succeeds, the second fails as a broken disk would.
  int reads = 0;
  StoreOptions opts;
  opts.read = [&](int fd, char* buf, size_t n) -> ssize_t {
    if (++reads > 1) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buf, n);
  };
  auto [st, err] = Open(opts);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("read " + path_), std::string::npos) << err->message();
  size_t loaded = st->Latest().size();
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, 1500u);

  // Appends go on; the lines never read stay in the file however much is added.
  for (int i = 0; i < 2500; i++) {
    ASSERT_TRUE(st->Add({S("dev", "x", i)}));
    ASSERT_EQ(Events(), 1);
  }
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 4000u);
  for (int i = 0; i < 1500; i++) ASSERT_EQ(lines[i], EncodeLine(kept[i]).value());
}

TEST_F(StoreTest, AnUnopenableHistoryIsKeptAndNewSamplesStillWork) {
  ASSERT_TRUE(MkdirAll(path_));  // a folder where the file should be: open succeeds, reads fail
  auto [st, err] = Open();
  ASSERT_TRUE(err);
  EXPECT_TRUE(st->Latest().empty());
  EXPECT_FALSE(st->Add({S("prod", "m", 1)}));  // cannot append to a folder
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(st->Latest().size(), 1u);  // the batch stays in memory
}

TEST_F(StoreTest, AnOverlongLineHidesNothingAfterIt) {
  std::vector<Sample> before{S("prod", "a", 1)}, expired, after;
  for (int i = 0; i < 1500; i++) expired.push_back(S("prod", "old", i, kNow - 24h * 31));
  for (int i = 0; i < 200; i++) after.push_back(S("prod", "b" + std::to_string(i), i, kNow - 1h));
  std::string huge =
      R"({"time":"2025-03-01T11:00:00Z","env":"prod","name":"big","value":1,"pad":")" +
      std::string(kMaxLineBytes + 10, 'x') + "\"}\n";
  ASSERT_TRUE(MkdirAll(DirName(path_)));
  ASSERT_TRUE(WriteFile(
      path_, HistoryOf(before) + huge + "not json\n" + HistoryOf(expired) + HistoryOf(after),
      0600));

  auto [st, err] = Open();
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(st->Latest().size(), 201u);
  // 1,703 lines with 201 live: rewritten at once, and every sample after the long line survives.
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 201u);
  for (const auto& s : after) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), EncodeLine(s).value()), lines.end());
  }
  EXPECT_EQ(st->NextCompaction(), 1000);
}

TEST_F(StoreTest, WithoutAPathNothingIsWrittenOrAnnounced) {
  auto [st, err] = NewStore("", 0s, 0, StoreOptions{&clock_, &hub_, nullptr});
  ASSERT_FALSE(err);
  ASSERT_TRUE(st->Add({S("prod", "m", 1)}));
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(st->Latest().size(), 1u);
}

}  // namespace
}  // namespace vl::envmetrics
