#include "platform/desktop_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vl::platform {
namespace {

TEST(DesktopRecordArgs, NamedParametersWithWholeValues) {
  auto o = ParseDesktopRecordArgs({"-mode", "Screenshot", "-DURATION", "3600", "-Fps", "8",
                                   "-Scale", "0.50", "-Label", "-Mode record", "-StopFile",
                                   "/tmp/x.stop", "-Format", "gif", "-Encoder", "hardware",
                                   "-OutputPath", "out/a.gif"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Mode, "Screenshot");
  EXPECT_EQ(o->Duration, 3600);
  EXPECT_EQ(o->Fps, 8);
  EXPECT_DOUBLE_EQ(o->Scale, 0.5);
  EXPECT_EQ(o->Label, "-Mode record");
  EXPECT_EQ(o->StopFile, "/tmp/x.stop");
  EXPECT_EQ(o->Format, "gif");
  EXPECT_EQ(o->Encoder, "hardware");
  EXPECT_EQ(o->OutputPath, "out/a.gif");

  auto d = ParseDesktopRecordArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Mode, "record");
  EXPECT_EQ(d->Duration, 5);
  EXPECT_EQ(d->Fps, 4);
  EXPECT_DOUBLE_EQ(d->Scale, 0.75);
  EXPECT_EQ(d->Format, "mp4");
  EXPECT_EQ(d->Encoder, "software");
}

TEST(DesktopRecordArgs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-Color", "red"}, "unknown parameter -Color"},
      {{"-Label"}, "parameter -Label needs a value"},
      {{"record"}, "unexpected argument \"record\" (parameters are -Name value)"},
      {{"-Fps", "fast"}, "cannot read -Fps value \"fast\" as a whole number"},
      {{"-Scale", "big"}, "cannot read -Scale value \"big\" as a number"},
  };
  for (const auto& c : cases) {
    auto o = ParseDesktopRecordArgs(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().message(), c.error);
  }
}

TEST(DesktopRecordSize, FitsTheFormat) {
  struct Case {
    int w, h;
    double scale;
    const char* format;
    int want_w, want_h;
  } cases[] = {
      {1366, 768, 0.75, "mp4", 1024, 576},  // 1024.5 rounds to the even 1024
      {2560, 1600, 0.75, "mp4", 1920, 1200},
      {2560, 1600, 0.75, "gif", 1280, 800},
      {5760, 1080, 0.75, "mp4", 4096, 768},
      {640, 480, 1, "mp4", 640, 480},
      {1, 1, 0.75, "mp4", 2, 2},
      {101, 75, 1, "gif", 102, 76},  // odd sides are raised to even
  };
  for (const auto& c : cases) {
    auto [w, h] = RecordFrameSize(c.w, c.h, c.scale, c.format);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " " << c.format;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " " << c.format;
  }
}

TEST(DesktopRecordResult, LineIsASCII) {
  json::Object o;
  o["label"] = "caf\xc3\xa9 \xf0\x9f\x8e\xa5 <a>\x7f";
  o["success"] = true;
  EXPECT_EQ(ASCIIJSON(o), R"({"label":"caf\u00e9 \ud83c\udfa5 <a>\u007f","success":true})");
}

TEST(DesktopRecordResult, PNGSize) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x02\x80\0\0\x01\xe0", 24);
  auto size = PNGSize(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 640);
  EXPECT_EQ(size->second, 480);
  EXPECT_FALSE(PNGSize(png.substr(0, 20)));
  EXPECT_FALSE(PNGSize("GIF89a" + png));
}

}  // namespace
}  // namespace vl::platform
