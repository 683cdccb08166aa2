// The desktop recorder of this platform: the `record-desktop` command of the panel's executable.
//
// It captures the X display named by DISPLAY through ffmpeg's x11grab: one PNG frame for a
// snapshot, or a recording (H.264 MP4 with its index first, or an animated GIF where this
// ffmpeg has no libx264) that runs until its stop file exists or its duration passes. Files go
// to web/static/snapshots under the working directory. It prints exactly one line of JSON,
// ASCII only, describing the result, and exits 0 after a success and 1 after a failure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::platform {

struct DesktopRecordOptions {
  std::string OutputPath;  // empty: a generated name in the snapshots folder
  int Duration = 5;        // seconds; with StopFile only the ceiling
  int Fps = 4;
  std::string Mode = "record";  // "screenshot" (any case) takes a PNG
  std::string Format = "mp4";
  double Scale = 0.75;
  std::string Label;
  std::string StopFile;
  std::string Encoder = "software";
};

// The named parameters ("-Name value", names without regard to case). Each value is the element
// after its name, even when it starts with "-".
Result<DesktopRecordOptions> ParseDesktopRecordArgs(const std::vector<std::string>& args);

// The frame size of a recording of a `src_w`×`src_h` screen: scaled by `scale`, fitted within
// 4096×2304 for "mp4" and 1280 on the longer side for "gif", rounded half to even, at least 2
// and even.
std::pair<int, int> RecordFrameSize(int src_w, int src_h, double scale, std::string_view format);

// JSON text with every character above code 126 written as \uXXXX (surrogate pairs beyond the
// basic plane), so the line reads the same in any code page.
std::string ASCIIJSON(const json::Value& v);

// The width and height in a PNG's header, or nothing when the bytes are no PNG.
std::optional<std::pair<int, int>> PNGSize(std::string_view png);

// Runs the command with its parameters (the words after "record-desktop"); prints the result
// line on standard output and returns the exit status.
int RunDesktopRecord(const std::vector<std::string>& args);

}  // namespace vl::platform
