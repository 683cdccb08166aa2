/*
 * Checks a recording session and its marker store against a rig whose clock the tests advance by
 * hand. The session tests call methods such as Hold, Release, Expire and Apply, then read the
 * outcome from GetStatus, from the markers gathered in rig.hooked and from the loop starts counted
 * in rig.loops. The marker tests use markerStore directly for merging, and go through the session
 * for renaming, eviction and removal, where Since with an earlier cursor shows what a follower
 * receives. Sessions made from one rig share its clock, so the expected times depend on the order
 * of the calls.
 */
#include <gtest/gtest.h>

#include "memwatch/internal.h"
#include "memwatch/test_support.h"

namespace vl::memwatch {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

TEST(Session, NewRecordingStatus) {
  Rig rig;
  auto s = rig.Make();
  Status st = s->GetStatus();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.StartedAt, 0);
  EXPECT_TRUE(st.Holders.empty());
  EXPECT_EQ(st.IntervalSec, 5);
  EXPECT_EQ(st.EffectiveIntervalSec, 5);
  EXPECT_EQ(st.WindowSec, 3600);
  EXPECT_EQ(st.SeriesCap, 200);
  EXPECT_EQ(st.Failed, 0);
  // The empty list has to marshal as an array, not as null, so a reader can iterate over it
  // without a check.
  EXPECT_EQ(json::Marshal(st.Holders), "[]");
  // The floor lifts a shorter interval.
  auto floored = rig.Make(Config{.Interval = 2s, .MinInterval = 10s});
  EXPECT_EQ(floored->GetStatus().IntervalSec, 10);
}

TEST(Session, HoldStartsResumesAndRenews) {
  Rig rig;
  auto s = rig.Make();
  // The first flag says that this call started the recording, the second that the start was a
  // resume after a stop. The three calls in this test give (true, false), (false, false) and
  // (true, true).
  EXPECT_EQ(s->Hold(Rig::Viewer()), std::make_pair(true, false));
  EXPECT_TRUE(rig.hooked.empty());  // a first start places no marker
  EXPECT_EQ(rig.loops, 1);
  EXPECT_EQ(s->GetStatus().StartedAt, rig.NowMs());
  const int64_t first = rig.NowMs();

  rig.clock.Advance(100s);
  // The lease is counted anew from the current time, not added to what is left: it now ends 340 s
  // after the start, not 480 s.
  EXPECT_EQ(s->Hold(Rig::Viewer()), std::make_pair(false, false));
  EXPECT_EQ(s->GetStatus().Holders.at(0).ExpiresAt, rig.NowMs() + 240000);  // renewed

  s->Stop("user");
  ASSERT_EQ(rig.hooked.size(), 1u);
  EXPECT_EQ(rig.hooked[0].Label, "Recording stopped");
  rig.clock.Advance(10s);
  EXPECT_EQ(s->Hold(Rig::Viewer()), std::make_pair(true, true));
  ASSERT_EQ(rig.hooked.size(), 2u);
  EXPECT_EQ(rig.hooked[1].Kind, "session");
  EXPECT_EQ(rig.hooked[1].Label, "Recording resumed");
  EXPECT_EQ(s->GetStatus().StartedAt, first);  // a resume keeps the first start
  EXPECT_EQ(rig.loops, 2);
}

TEST(Session, PinLeaseNeverPassesTheHoldCap) {
  Rig rig;
  auto s = rig.Make();
  const Time start = rig.clock.Now();
  s->Hold(Holder{.Kind = "pin", .ID = "pin", .User = "ann", .Expires = start + 10h});
  // Ten hours were asked for, but the cap cuts the lease to four.
  EXPECT_EQ(s->GetStatus().Holders.at(0).ExpiresAt, UnixMillis(start + 4h));
  rig.clock.Advance(2h);
  // Two hours in, a further four would end six hours after the start. The cap counts from the
  // first hold, so the end stays at four hours.
  s->Hold(Holder{.Kind = "pin", .ID = "pin", .Expires = rig.clock.Now() + 4h});
  EXPECT_EQ(s->GetStatus().Holders.at(0).ExpiresAt, UnixMillis(start + 4h));
  EXPECT_EQ(s->GetStatus().Holders.at(0).User, "ann");  // an empty user keeps the old one

  auto open = rig.Make();
  // A pin without an expiry gets the full four hours.
  open->Hold(Holder{.Kind = "pin", .ID = "pin"});
  EXPECT_EQ(open->GetStatus().Holders.at(0).ExpiresAt, UnixMillis(rig.clock.Now() + 4h));
}

TEST(Session, ExpireStopsAnUnwatchedRecording) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.clock.Advance(239s);
  EXPECT_FALSE(s->Expire());
  EXPECT_TRUE(s->Running());
  rig.clock.Advance(1s);  // the lease ends at exactly 240 s: it no longer ends after now
  EXPECT_TRUE(s->Expire());
  EXPECT_FALSE(s->Running());
  Status st = s->GetStatus();
  EXPECT_EQ(st.StoppedReason, "idle");
  EXPECT_EQ(rig.hooked.back().Label, "Recording stopped (nobody was watching)");
  // Retention counts from the stop, not from the start of the recording.
  EXPECT_EQ(s->RetainUntil(), rig.clock.Now() + 1h);
  EXPECT_FALSE(s->Expire());  // already stopped

  auto pinned = rig.Make();
  // The kind of holder whose lease ran out decides the reason: a viewer gives "idle", a pin gives
  // "holder-ended", each with its own marker label.
  pinned->Hold(Holder{.Kind = "pin", .ID = "pin", .Expires = rig.clock.Now() + 1min});
  rig.clock.Advance(1min);
  EXPECT_TRUE(pinned->Expire());
  EXPECT_EQ(pinned->GetStatus().StoppedReason, "holder-ended");
  EXPECT_EQ(rig.hooked.back().Label, "Recording stopped (the run that held it ended)");
}

TEST(Session, TouchReleaseAndFail) {
  Rig rig;
  auto s = rig.Make();
  // Touch does not add a holder that is absent. It reports false and leaves the list empty, so it
  // cannot stand in for Hold.
  EXPECT_FALSE(s->Touch(Rig::Viewer()));
  EXPECT_TRUE(s->GetStatus().Holders.empty());
  s->Hold(Rig::Viewer("ann:a"));
  s->Hold(Rig::Viewer("ann:b"));
  // Release returns true when it removes the last holder and thereby stops the recording. With two
  // viewers the first release leaves it running.
  EXPECT_FALSE(s->Release("viewer", "ann:a", "user"));
  EXPECT_TRUE(s->Running());
  EXPECT_TRUE(s->Release("viewer", "ann:b", "user"));
  EXPECT_EQ(s->GetStatus().StoppedReason, "user");

  const size_t markers = rig.hooked.size();
  // Failing a stopped recording still replaces the reason "user" with "error" and stores the
  // message.
  s->Fail("the environment no longer exists");
  EXPECT_EQ(s->GetStatus().StoppedReason, "error");
  EXPECT_EQ(s->GetStatus().Error, "the environment no longer exists");
  EXPECT_EQ(rig.hooked.size(), markers);  // no marker on a stopped recording

  auto running = rig.Make();
  running->Hold(Rig::Viewer());
  running->Fail("gone");
  EXPECT_EQ(rig.hooked.back().Label, "Recording stopped (the environment could not be read)");
}

TEST(Session, ApplyChangesIntervalsAndRestartsTheLoop) {
  Rig rig;
  auto floored = rig.Make(Config{.Interval = 5s, .MinInterval = 5s});
  // Three seconds lie below the floor of five, so the interval in force does not change and the
  // first flag stays false. The negative second value changes nothing either.
  EXPECT_EQ(floored->Apply(3s, -1s), std::make_pair(false, false));

  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  ASSERT_EQ(rig.loops, 1);
  // The flags report a change of the sampling interval and of the JVM interval separately. A zero
  // argument leaves its interval as it was.
  EXPECT_EQ(s->Apply(10s, 0s), std::make_pair(true, false));
  EXPECT_EQ(s->GetStatus().EffectiveIntervalSec, 10);
  EXPECT_EQ(rig.loops, 2);
  // Applying the same value again must not restart the loop; the count of 3 below leaves room for
  // just the restart caused by the JVM interval.
  EXPECT_EQ(s->Apply(10s, 0s), std::make_pair(false, false));
  EXPECT_EQ(s->Apply(0s, 30s), std::make_pair(false, true));
  EXPECT_EQ(s->GetStatus().JVMIntervalSec, 30);
  EXPECT_EQ(rig.loops, 3);
}

// ---- Markers ---------------------------------------------------------------------------------

MarkInput api(int64_t at, std::string label = "GET /", std::string level = "") {
  return MarkInput{.Kind = "api", .Label = std::move(label), .At = at, .Level = std::move(level)};
}

TEST(Markers, ApiMarksMergeWhenClose) {
  struct tc {
    const char* name;
    std::vector<int64_t> offsets;
    size_t markers;
  };
  for (const tc& c : std::vector<tc>{{"1.5 s apart merge", {0, 1500}, 1},
                                     {"2.5 s apart do not", {0, 2500}, 2},
                                     {"earlier than the newest starts anew", {5000, 4000}, 2},
                                     {"merging follows the end", {0, 1900, 3800, 5700}, 1}}) {
    // Each case needs its own store, or its first mark could merge with one left by the case
    // before.
    markerStore store(1000, "m1-");
    uint64_t rev = 0;
    for (int64_t off : c.offsets) store.add(api(100000 + off), ++rev);
    EXPECT_EQ(store.list().size(), c.markers) << c.name;
  }
  markerStore store(1000, "m1-");
  store.add(api(1000, "GET /a"), 1);
  // The merged marker takes the revision of the latest add, so a reader that has already seen
  // revision 1 is sent it again.
  Marker m = store.add(api(2500, "GET /b"), 2);
  EXPECT_EQ(m.Count, 2);
  EXPECT_EQ(m.End, 2500);
  ASSERT_EQ(m.Steps.size(), 2u);
  EXPECT_EQ(m.Steps[1].Label, "GET /b");
  EXPECT_EQ(m.Rev, 2u);
}

TEST(Markers, BurstsKeepFiftyStepsAndWarnSticks) {
  markerStore store(1000, "m1-");
  // Sixty marks 10 ms apart span 590 ms and merge into one. Only the fourth is a warning, and the
  // later "info" marks must not lower the level again.
  for (int i = 0; i < 60; ++i) store.add(api(1000 + i * 10, "r", i == 3 ? "warn" : "info"), i + 1);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].Count, 60);
  EXPECT_EQ(store.list()[0].Steps.size(), 50u);
  EXPECT_EQ(store.list()[0].Level, "warn");

  markerStore grouped(1000, "m1-");
  // These marks are an hour apart, far too distant to merge by time; the shared group alone joins
  // them.
  for (int i = 0; i < 60; ++i) {
    grouped.add(MarkInput{.Kind = "loadtest",
                          .Label = "step",
                          .At = 1000 + i * 3600000LL,
                          .Group = "run-1",
                          .GroupLabel = "Load test run-1"},
                i + 1);
  }
  ASSERT_EQ(grouped.list().size(), 1u);  // however long ago the group began
  EXPECT_EQ(grouped.list()[0].Count, 60);
  EXPECT_EQ(grouped.list()[0].Steps.size(), 50u);
  EXPECT_EQ(grouped.list()[0].Label, "Load test run-1");
}

TEST(Markers, CleanLabel) {
  EXPECT_EQ(CleanLabel("  deploy\t\tv2\r\nnow "), "deploy v2 now");
  // The literal is split because a hex escape takes in every hex digit that follows, so an
  // adjoining b would become part of it. The control character itself turns into a space.
  EXPECT_EQ(CleanLabel("a\x01"
                       "b"),
            "a b");
  EXPECT_EQ(CleanLabel(" \t "), "");
  std::string longer(130, 'x');
  std::string cut = CleanLabel(longer);
  // The limit of 120 includes the ellipsis, so a cut label keeps 119 characters, while one of
  // exactly 120 stays whole.
  EXPECT_EQ(cut, std::string(119, 'x') + "\u2026");
  EXPECT_EQ(CleanLabel(std::string(120, 'y')), std::string(120, 'y'));
  // Code points, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\u00e9";
  std::string got = CleanLabel(wide);
  // In UTF-8 the accented letter takes two bytes and the ellipsis three, which gives 241 bytes for
  // 120 code points.
  EXPECT_EQ(got.size(), 119u * 2 + 3);
}

TEST(Markers, RenameChecksInOrder) {
  Rig rig;
  auto s = rig.Make();
  Marker mine = s->Mark(MarkInput{.Kind = "manual", .Label = "deploy", .By = "ann"});
  Marker alert = s->Mark(MarkInput{.Kind = "threshold", .Label = "over", .Level = "warn"});
  struct tc {
    std::string id, label, user;
    bool op;
    const Error* want;
  };
  // Each row passes the checks that come before the one it expects to fail: blank label, unknown
  // ID, kind, then owner. The first row breaks two rules at once to prove which is tested first.
  for (const tc& c : std::vector<tc>{
           {"nope", "  ", "ann", true, &ErrNeedLabel()},  // a blank label comes first
           {"nope", "x", "ann", true, &ErrNoSuchMarker()},
           {alert.ID, "x", "ann", true, &ErrNotManual()},
           {mine.ID, "x", "bob", false, &ErrNotOwner()},
       }) {
    auto r = s->Rename(c.id, c.label, c.user, c.op);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
  }
  const uint64_t before = s->Since("", 0).markers.back().Rev;
  // With the last argument true, bob may rename a marker that ann made. The new label is cleaned
  // like any other, so the line break becomes a space.
  auto ok = s->Rename(mine.ID, " rolled\nback ", "bob", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Label, "rolled back");
  EXPECT_GT(ok->Rev, before);
  EXPECT_EQ(rig.hooked.back().Label, "rolled back");
}

TEST(Markers, CapDropsTheOldestWithoutARemoval) {
  Rig rig;
  auto s = rig.Make();
  Marker first = s->Mark(MarkInput{.Kind = "manual", .Label = "m0"});
  Batch b0 = s->Since("", 0);
  for (int i = 1; i <= 1000; ++i) s->Mark(MarkInput{.Kind = "manual", .Label = "m"});
  EXPECT_FALSE(s->MarkerByID(first.ID).second);
  // Eviction at the cap shows up neither as a reset nor as a removal, so a follower that mirrors
  // the list has to apply the cap itself.
  Batch b = s->Since(b0.cursor, 0);
  EXPECT_FALSE(b.reset);
  EXPECT_TRUE(b.removed.empty());
  EXPECT_EQ(b.markers.size(), 1000u);
}

TEST(Markers, EndRangeAndRemove) {
  Rig rig;
  auto s = rig.Make();
  Marker m = s->Mark(MarkInput{.Kind = "loadtest", .Label = "run", .At = 5000, .Ref = "r1"});
  EXPECT_FALSE(s->EndRange("", 9000));
  // The call succeeds although 4000 lies before the start; the end is raised to 5000.
  EXPECT_TRUE(s->EndRange("r1", 4000));
  EXPECT_EQ(s->MarkerByID(m.ID).first.End, 5000);  // never before its start
  Batch before = s->Since("", 0);
  EXPECT_TRUE(s->Remove([](const Marker&) { return false; }).empty());
  EXPECT_EQ(s->Since(before.cursor, 0).cursor, before.cursor);  // nothing changed
  EXPECT_EQ(s->Remove([&](const Marker& x) { return x.ID == m.ID; }),
            std::vector<std::string>{m.ID});
  // Unlike eviction at the cap, an explicit removal is reported by ID to a reader that continues
  // from an older cursor.
  Batch after = s->Since(before.cursor, 0);
  EXPECT_FALSE(after.reset);
  EXPECT_EQ(after.removed, std::vector<std::string>{m.ID});
}

}  // namespace
}  // namespace vl::memwatch
