/*
 * Drives whole recordings through a test rig and checks the text they export: timestamps, number
 * format, CSV cell guarding, marker wording, range filtering and the layout of an empty JSON
 * export. Samples are pushed into the rig's sampler and taken by SampleNow, then read back through
 * csvOf or ExportJSON. Expected times derive from the rig's clock, so results do not depend on the
 * wall clock.
 */
#include <gtest/gtest.h>

#include "memwatch/internal.h"
#include "memwatch/test_support.h"

namespace vl::memwatch {
namespace {

using namespace std::chrono_literals;
using testing::Reading;
using testing::Rig;

// Joins the chunks into one string; the callback must answer true, since false stops the export.
std::string csvOf(Session& s, int64_t from = 0, int64_t to = 0) {
  std::string out;
  auto r = s.ExportCSV(
      [&](std::string_view chunk) {
        out += chunk;
        return true;
      },
      from, to);
  EXPECT_TRUE(r);
  return out;
}

TEST(Export, TimesAndNumbers) {
  EXPECT_EQ(csvTime(1709287205000), "2024-03-01T10:00:05Z");
  EXPECT_EQ(csvTime(1709287205250), "2024-03-01T10:00:05.25Z");
  EXPECT_EQ(fnum(512), "512");
  // 512.25 is an exact binary tie: half away from zero gives 512.3, where half-to-even would give
  // 512.2.
  EXPECT_EQ(fnum(512.25), "512.3");
  EXPECT_EQ(fnum(0.04), "0");
}

TEST(Export, CSVGuardsEveryTextCell) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  MemReading r = Reading("=cmd|calc", 512.25, "@kind");
  r.Meta.Service = "-svc";
  r.HasCPU = true;
  r.CPUPct = 12.5;
  // Pushed with 500ms; the row is expected at T0 + 250, the midpoint.
  rig.sampler->Push(Sample<MemReading>{{r}, {}}, 500ms);
  s->SampleNow(Context::Background());
  const int64_t at = UnixMillis(testing::T0()) + 250;  // inside the exported range
  s->Mark(MarkInput{.Kind = "manual", .Label = "=SUM(A1)", .At = at});
  // The cell starts with the kind, so here the formula sign comes first and needs the apostrophe.
  s->Mark(MarkInput{.Kind = "=HYPERLINK(x)", .Label = "deploy, v2", .At = at});
  s->Stop("user");
  std::string csv = csvOf(*s);
  const std::string t = csvTime(UnixMillis(testing::T0()) + 250);
  const std::string ms = std::to_string(UnixMillis(testing::T0()) + 250);
  std::vector<std::string> lines;
  // Each line must end in a newline, the last one too, for `at` to reach csv.size().
  for (size_t at = 0; at < csv.size();) {
    size_t nl = csv.find('\n', at);
    lines.push_back(csv.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "time,epoch_ms,series,service,kind,metric,value,unit,label");
  EXPECT_EQ(lines[1], t + "," + ms + ",'=cmd|calc,'-svc,'@kind,mem_mb,512.3,MB,");
  EXPECT_EQ(lines[2], t + "," + ms + ",'=cmd|calc,'-svc,'@kind,cpu_pct,12.5,% of one core,");
  // The whole label is checked: "manual: =SUM(A1)" starts with a letter.
  EXPECT_NE(csv.find(",,,marker,,,manual: =SUM(A1)\n"), std::string::npos) << csv;
  // A marker kind from a hook caller is guarded too, and a comma quotes the cell.
  EXPECT_NE(csv.find(",,,marker,,,\"'=HYPERLINK(x): deploy, v2\"\n"), std::string::npos) << csv;
}

TEST(Export, MarkerTextAndRange) {
  Rig rig;
  auto s = rig.Make();
  s->Hold(Rig::Viewer());
  rig.sampler->Push(Sample<MemReading>{{Reading("a", 1)}, {}});
  s->SampleNow(Context::Background());
  const int64_t t0 = rig.NowMs();
  s->Mark(MarkInput{
      .Kind = "manual", .Label = "deploy", .At = t0 - 60000, .End = t0 + 300000, .Group = "g"});
  // Same group and kind, so this and the next call merge into the first marker: Count becomes 3,
  // and the later end t0 + 300000 stays.
  s->Mark(MarkInput{.Kind = "manual", .Label = "deploy", .At = t0 - 50000, .Group = "g"});
  s->Mark(MarkInput{.Kind = "manual", .Label = "deploy", .At = t0 - 40000, .Group = "g"});
  s->Mark(MarkInput{.Kind = "manual", .Label = "late", .At = t0 + 3600000});
  // The merged marker starts a minute before t0, outside the range, but its span reaches into it;
  // "late" lies an hour after.
  std::string csv = csvOf(*s, t0 - 1000, t0 + 1000);
  EXPECT_NE(csv.find("manual: deploy (x3) until " + csvTime(t0 + 300000)), std::string::npos)
      << csv;
  EXPECT_EQ(csv.find("late"), std::string::npos);
}

TEST(Export, EmptyRecordingJSONHasLists) {
  Rig rig;
  auto s = rig.Make();
  std::string out;
  ASSERT_TRUE(s->ExportJSON(
      [&](std::string_view c) {
        out += c;
        return true;
      },
      0, 0));
  auto v = json::Parse(out);
  ASSERT_TRUE(v);
  auto& o = v->as_object();
  // Lists without entries must appear as [], neither null nor left out.
  for (const char* k : {"series", "points", "markers"}) {
    EXPECT_TRUE(o[k].is_array() && o[k].as_array().empty()) << k;
  }
  EXPECT_EQ(out.substr(0, 3), "{\n ");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(csvOf(*s), "time,epoch_ms,series,service,kind,metric,value,unit,label\n");
}

TEST(Export, WriteFailureIsReported) {
  Rig rig;
  auto s = rig.Make();
  // Even an empty recording writes its header, so the refusing callback is reached.
  auto r = s->ExportCSV([](std::string_view) { return false; }, 0, 0);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vl::memwatch
