/*
 * Drives a Session through memory and heap samples and checks the points, status, markers and
 * alerts that come out. The clock, timer and sampler from Rig script the durations, so a 90 s
 * time-out needs no real waiting. One group of tests takes single samples with SampleNow, while
 * the two loop tests run the session's loop on a real thread and step it by advancing the clock
 * and firing the timer. The sampling tests hold the session first, because a sample that finishes
 * while nothing is recording is dropped. The loop tests stop the session before they join its
 * thread, since the loop ends only with its context.
 */
#include <gtest/gtest.h>

#include <thread>

#include "memwatch/internal.h"
#include "memwatch/test_support.h"

namespace vl::memwatch {
namespace {

using namespace std::chrono_literals;
using testing::OkSource;
using testing::Reading;
using testing::Rig;

Sample<MemReading> one(double mb, std::string key = "docker:web") {
  return Sample<MemReading>{{Reading(key, mb)}, {OkSource()}};
}

TEST(Sampling, LadderMovesUpOnSlowSamplesAndBackDown) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.sampler->Push(one(100), 4s);
  s->SampleNow(Context::Background());
  EXPECT_EQ(s->GetStatus().EffectiveIntervalSec, 10);  // need 6 s -> the 10 s rung
  // A 1 s sample needs only 1.5 s, so the 5 s rung below 10 s is wide enough to step down to.
  rig.sampler->Push(one(100), 1s);
  s->SampleNow(Context::Background());
  EXPECT_EQ(s->GetStatus().EffectiveIntervalSec, 5);  // one rung down, never under Interval
  // The interval is back at the configured 5 s, so another sample has nowhere lower to go.
  s->SampleNow(Context::Background());
  EXPECT_EQ(s->GetStatus().EffectiveIntervalSec, 5);
}

TEST(Sampling, MidpointStamp) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  const int64_t start = rig.NowMs();
  rig.sampler->Push(one(100), 800ms);
  s->SampleNow(Context::Background());
  Batch b = s->Since("", 0);
  ASSERT_EQ(b.points.size(), 1u);
  // The point sits halfway through the 800 ms the sample took, while the source's LastOKAt below
  // is the moment the sample ended.
  EXPECT_EQ(b.points[0].T, start + 400);
  EXPECT_EQ(b.status.LastSampleAt, start + 400);
  EXPECT_EQ(b.sources.at(0).LastOKAt, start + 800);
}

// Blocks until released, whatever its context says.
class HangingSampler : public Sampler {
 public:
  Sample<MemReading> SampleMem(const Context&) override {
    std::unique_lock lock(mu);
    calls++;
    // Tells a waiting test that the call has begun; the count is raised under the same mutex the
    // test waits with.
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {};
  }
  Sample<HeapReading> SampleHeap(const Context&) override { return {}; }
  // Must be called before the test ends, or the sampler task would wait on released for good.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
};

// With the default 5 s interval the time-out is max(3 x 5 s, 20 s) = 20 s, and the next rung at or
// above that gives the 30 s back-off.
TEST(Sampling, HangingSamplerTimesOutAndLaterTicksAreSkipped) {
  Rig rig;
  auto hanging = std::make_shared<HangingSampler>();
  auto s = Session::New(
      "mw1", hanging, [&] { return rig.clock.Now(); }, Config{},
      Runtime{.timer = rig.timer, .spawn_loop = [](std::function<void()>) {}});
  s->Hold(Rig::Viewer());
  // SampleNow blocks until a result or the time-out, so it needs its own thread while this one
  // moves the clock.
  std::thread tick([&] { s->SampleNow(Context::Background()); });
  ASSERT_TRUE(rig.timer->WaitPending(1));
  rig.clock.Advance(20s);
  rig.timer->Fire();
  tick.join();
  Status st = s->GetStatus();
  EXPECT_EQ(st.Failed, 1);
  EXPECT_EQ(st.LastError, "the environment did not answer within 20s");
  EXPECT_EQ(st.EffectiveIntervalSec, 30);
  // The timed-out call still occupies the sampler, so its busy flag stays set and these ticks
  // return at once, counted as skipped.
  for (int i = 1; i <= 3; ++i) {
    s->SampleNow(Context::Background());
    EXPECT_EQ(s->GetStatus().Skipped, i);
  }
  {
    std::unique_lock lock(hanging->mu);
    // The tick can time out before the task has entered the sampler, so wait for that first call
    // before counting.
    hanging->cv.wait_for(lock, 30s, [&] { return hanging->calls > 0; });
    EXPECT_EQ(hanging->calls, 1);  // skipped ticks call nothing
  }
  hanging->Release();
}

// A 30 s interval gives a time-out of 3 x 30 s = 90 s. That is over the ladder's top rung of 60 s,
// so the back-off is the time-out itself.
TEST(Sampling, TimeOutAboveTheLadderBacksOffToItself) {
  Rig rig;
  auto hanging = std::make_shared<HangingSampler>();
  auto s = Session::New(
      "mw1", hanging, [&] { return rig.clock.Now(); }, Config{.Interval = 30s},
      Runtime{.timer = rig.timer, .spawn_loop = [](std::function<void()>) {}});
  s->Hold(Rig::Viewer());
  std::thread tick([&] { s->SampleNow(Context::Background()); });
  ASSERT_TRUE(rig.timer->WaitPending(1));
  rig.clock.Advance(90s);
  rig.timer->Fire();
  tick.join();
  EXPECT_EQ(s->GetStatus().LastError, "the environment did not answer within 1m30s");
  EXPECT_EQ(s->GetStatus().EffectiveIntervalSec, 90);
  hanging->Release();
}

// An empty sample counts as one failure however many sources report trouble, and only when no
// source was OK. The error kept is the first non-empty one, so "a" is passed over and "boom" wins
// over "later".
TEST(Sampling, FailuresWithoutReadings) {
  struct tc {
    const char* name;
    std::vector<SourceStatus> statuses;
    int failed;
    std::string err;
  };
  for (const tc& c : std::vector<tc>{
           {"failing statuses",
            {{.ID = "a", .OK = false}, {.ID = "b", .Error = "boom"}, {.ID = "c", .Error = "later"}},
            1,
            "boom"},
           {"no statuses", {}, 1, "no reading came back"},
           {"an OK source with nothing to say", {OkSource()}, 0, ""},
       }) {
    Rig rig;
    auto s = rig.Make();
    s->Hold(Rig::Viewer());
    rig.sampler->Push(Sample<MemReading>{{}, c.statuses});
    s->SampleNow(Context::Background());
    EXPECT_EQ(s->GetStatus().Failed, c.failed) << c.name;
    EXPECT_EQ(s->GetStatus().LastError, c.err) << c.name;
  }
}

TEST(Sampling, MemoryAlertsFireOnceAndReArm) {
  Rig rig;
  auto s = rig.Make(Config{.MemAlertMB = 1000});
  s->Hold(Rig::Viewer());
  auto sampleAt = [&](double mb) {
    // The host reading is far above the limit in every sample, so an alert for it would upset the
    // counts below.
    rig.sampler->Push(Sample<MemReading>{{Reading("docker:web", mb), Reading("host", 5000, "host")},
                                         {OkSource()}});
    s->SampleNow(Context::Background());
  };
  auto alerts = [&] {
    int n = 0;
    for (const auto& m : rig.hooked) n += m.Kind == "threshold";
    return n;
  };
  sampleAt(990);
  EXPECT_EQ(alerts(), 0);
  sampleAt(1005);
  ASSERT_EQ(alerts(), 1);
  EXPECT_EQ(rig.hooked.back().Label, "docker:web over 1000 MB (1005 MB)");
  EXPECT_EQ(rig.hooked.back().Level, "warn");
  EXPECT_EQ(rig.hooked.back().Series, "docker:web");
  // Still over the limit, but the alert was disarmed when it fired and needs a reading below 950
  // first.
  sampleAt(1010);
  EXPECT_EQ(alerts(), 1);
  sampleAt(940);  // below 95 %: armed again
  rig.clock.Advance(30s - 0ms);
  sampleAt(1001);
  EXPECT_EQ(alerts(), 1);  // within 60 s of the firing
  // At least 70 s after the first firing. The crossing held back at 30 s left the alert armed, so
  // no new dip is needed.
  rig.clock.Advance(40s);
  sampleAt(1001);
  EXPECT_EQ(alerts(), 2);  // the host series above the limit never fired
}

TEST(Sampling, FormatMB) {
  EXPECT_EQ(FormatMB(905), "905 MB");
  EXPECT_EQ(FormatMB(1536), "1.5 GB");
  EXPECT_EQ(FormatMB(2048), "2 GB");
  EXPECT_EQ(FormatMB(512.4), "512 MB");
  // 1023.6 is under 1024 and so stays in MB, even though it rounds up to 1024.
  EXPECT_EQ(FormatMB(1023.6), "1024 MB");
}

TEST(Sampling, LastMemAge) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.sampler->Push(one(100));
  s->SampleNow(Context::Background());
  EXPECT_EQ(s->LastMem(10s).first.size(), 1u);
  rig.clock.Advance(12s);
  EXPECT_TRUE(s->LastMem(10s).first.empty());
  EXPECT_EQ(s->LastMem(10s).second, 0);
  s->Stop("user");
  // The sample is well within 1 h, but a stopped session reports no current memory.
  EXPECT_TRUE(s->LastMem(1h).first.empty());
}

TEST(Sampling, LoopTicksOnTheTimerAndEndsWithTheRecording) {
  Rig rig;
  std::thread loop_thread;
  auto s = Session::New(
      "mw1", rig.sampler, [&] { return rig.clock.Now(); }, Config{},
      Runtime{.timer = rig.timer, .spawn_loop = [&](std::function<void()> f) {
                loop_thread = std::thread(std::move(f));
              }});
  rig.sampler->Push(one(100));
  s->Hold(Rig::Viewer());
  // The first tick runs at once; then the loop waits 5 s on the timer.
  ASSERT_TRUE(rig.timer->WaitPendingFor(5s));
  rig.clock.Advance(5s);
  rig.timer->Fire();
  ASSERT_TRUE(rig.timer->WaitPendingFor(5s));
  s->Stop("user");
  loop_thread.join();
  // One point from the tick at the start and one from the fired timer; stopping keeps the buffer
  // readable.
  EXPECT_EQ(s->Since("", 0).points.size(), 2u);
}

TEST(Sampling, HeapTicksStoreRowsAndAlertAtNinetyPercent) {
  Rig rig;
  std::thread loop_thread;
  auto s = Session::New(
      "mw1", rig.sampler, [&] { return rig.clock.Now(); }, Config{.JVMInterval = 10s},
      Runtime{.timer = rig.timer, .spawn_loop = [&](std::function<void()> f) {
                loop_thread = std::thread(std::move(f));
              }});
  rig.sampler->Push(one(100, "proc:app"));
  // The first heap tick names a key the buffer does not know: no row, no change.
  rig.sampler->PushHeap(
      {{HeapReading{.Key = "proc:other", .UsedMB = 5}}, {SourceStatus{.ID = "jvm", .OK = true}}});
  // 905 is over 90 % of 1000, so this reading alerts. The second has no maximum, so it has no
  // limit to cross.
  rig.sampler->PushHeap({{HeapReading{.Key = "proc:app", .UsedMB = 905, .MaxMB = 1000},
                          HeapReading{.Key = "proc:app", .UsedMB = 10, .MaxMB = 0}},
                         {}});
  s->Hold(Rig::Viewer());
  // Heap ticks run as separate tasks, so poll in real time, for up to 3000 x 10 ms = 30 s.
  auto wait = [&](auto pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  // The heap ticker's first tick runs at once; the next one after 10 s on the fake clock.
  ASSERT_TRUE(rig.timer->WaitPendingFor(10s));
  // Only a heap tick reports the "jvm" source, so its presence proves that the first one has been
  // recorded.
  ASSERT_TRUE(wait([&] {
    auto src = s->Since("", 0).sources;
    return std::any_of(src.begin(), src.end(), [](const auto& x) { return x.ID == "jvm"; });
  }));
  EXPECT_TRUE(s->Since("", 0).points.size() == 1);  // the unknown key stored no heap row
  const std::string c0 = s->Since("", 0).cursor;
  // The part after the cursor's last dot is the change number in base 36; it must grow once a heap
  // row is stored.
  const uint64_t seq_before = std::stoull(c0.substr(c0.rfind('.') + 1), nullptr, 36);
  rig.clock.Advance(10s);
  rig.timer->Fire();
  ASSERT_TRUE(wait([&] {
    for (const auto& m : s->Since("", 0).markers) {
      if (m.Kind == "threshold") return true;
    }
    return false;
  }));
  Batch b = s->Since("", 0);
  bool heap_point = false;
  for (const auto& p : b.points) heap_point = heap_point || !p.Heap.empty();
  EXPECT_TRUE(heap_point);
  EXPECT_EQ(b.markers.back().Label, "proc:app heap over 90% of max (905 MB of 1000 MB)");
  EXPECT_GT(std::stoull(b.cursor.substr(b.cursor.rfind('.') + 1), nullptr, 36), seq_before);
  s->Stop("user");
  loop_thread.join();
}

}  // namespace
}  // namespace vl::memwatch
