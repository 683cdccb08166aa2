// Desktop capture of the panel's machine for real: a panel whose DISPLAY is an Xvfb server of
// this test (its own display number, a Unix socket only) painted by xsetroot, recorded through
// the panel's own record-desktop command and Debian's ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// An Xvfb server on a free display number until the object goes.
class Xvfb {
 public:
  Xvfb(int width, int height) {
    for (int n = 90 + static_cast<int>(::getpid() % 400); n < 1000; n++) {
      if (PathExists("/tmp/.X" + std::to_string(n) + "-lock") ||
          PathExists("/tmp/.X11-unix/X" + std::to_string(n))) {
        continue;
      }
      ProcessSpec spec;
      // -noreset: the painter's leaving would otherwise reset the server and its background.
      spec.argv = {"Xvfb",      ":" + std::to_string(n),
                   "-nolisten", "tcp",
                   "-noreset",  "-screen",
                   "0",         std::to_string(width) + "x" + std::to_string(height) + "x24"};
      spec.merge_stderr = true;
      spec.timeout = 300s;
      auto p = Process::Start(spec);
      if (!p) {
        ADD_FAILURE() << "Xvfb: " << p.error().message();
        return;
      }
      proc_ = std::move(*p);
      waiter_ = std::thread([this] { proc_->Wait(); });
      for (int i = 0; i < 200; i++) {
        if (PathExists("/tmp/.X11-unix/X" + std::to_string(n))) {
          display_ = ":" + std::to_string(n);
          return;
        }
        std::this_thread::sleep_for(25ms);
      }
      ADD_FAILURE() << "Xvfb did not come up on :" << n;
      return;
    }
  }
  ~Xvfb() {
    if (proc_) proc_->Signal(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  const std::string& display() const { return display_; }

  // Paints the root window in one colour ("#3366cc").
  void Paint(const std::string& colour) const {
    ProcessSpec spec;
    spec.argv = {"xsetroot", "-display", display_, "-solid", colour};
    spec.timeout = 10s;
    auto r = RunProcess(spec);
    ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
  }

 private:
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::string display_;
};

json::Value PostJSON(testing::PanelProcess& panel, std::string_view path, std::string body,
                     int want_status) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.timeout = 60s;
  auto r = http::Do(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return nullptr;
  EXPECT_EQ(r->status, want_status) << r->body;
  auto v = json::Parse(TrimSpace(r->body));
  EXPECT_TRUE(v) << r->body;
  return v ? *v : json::Value(nullptr);
}

// The first pixel of an image file as "rrggbb", through ffmpeg.
std::string FirstPixel(const std::string& path) {
  ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error",    "-i",       path,    "-frames:v",
               "1",      "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"};
  spec.timeout = 30s;
  auto r = RunProcess(spec);
  if (!r || !r->Success() || r->out.size() < 3) return "";
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", static_cast<unsigned char>(r->out[0]),
                static_cast<unsigned char>(r->out[1]), static_cast<unsigned char>(r->out[2]));
  return hex;
}

// "WxH" of a video's first stream, through ffprobe.
std::string ProbeSize(const std::string& path) {
  ProcessSpec spec;
  spec.argv = {"ffprobe",
               "-v",
               "error",
               "-select_streams",
               "v:0",
               "-show_entries",
               "stream=width,height",
               "-of",
               "csv=p=0:s=x",
               path};
  spec.timeout = 30s;
  auto r = RunProcess(spec);
  return r && r->Success() ? std::string(TrimSpace(r->out)) : "";
}

// The top-level box types of an MP4 file, in order.
std::vector<std::string> TopLevelBoxes(const std::string& data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; i++) size = size << 8 | static_cast<unsigned char>(data[at + i]);
    out.push_back(data.substr(at + 4, 4));
    if (size == 1 && at + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; i++) size = size << 8 | static_cast<unsigned char>(data[at + i]);
    }
    if (size == 0) break;
    if (size < 8) break;
    at += size;
  }
  return out;
}

std::string SnapshotPath(testing::PanelProcess& panel, const json::Value& res) {
  return panel.data() + "/web/static/snapshots/" + json::GetString(res, "name");
}

TEST(DesktopCapture, SnapshotIsTheDisplayAsPainted) {
  Xvfb x(640, 480);
  ASSERT_FALSE(x.display().empty());
  x.Paint("#3366cc");
  testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display()});
  auto session = http::Get(vl::Context::SystemReach(), panel.URL("/api/session"));
  ASSERT_TRUE(session);
  auto doc = json::Parse(session->body);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->at("desktopRecord").as_bool());

  auto res =
      PostJSON(panel, "/api/record-windows", R"({"mode": "screenshot", "label": "Zoë"})", 200);
  ASSERT_TRUE(res.is_object());
  std::string name = json::GetString(res, "name");
  EXPECT_TRUE(name.starts_with("winshot_") && name.ends_with(".png")) << name;
  EXPECT_EQ(json::GetString(res, "url"), "/static/snapshots/" + name);
  EXPECT_EQ(res.at("width").to_number<int>(), 640);
  EXPECT_EQ(res.at("height").to_number<int>(), 480);
  EXPECT_EQ(json::GetString(res, "label"), "Zoë");
  std::string path = SnapshotPath(panel, res);
  EXPECT_EQ(FirstPixel(path), "3366cc");
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(res.at("bytes").to_number<int64_t>(), static_cast<int64_t>(bytes->size()));
  // Served behind the panel's own gate.
  auto served = http::Get(vl::Context::SystemReach(), panel.URL("/static/snapshots/" + name));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, *bytes);
}

TEST(DesktopCapture, StoppedRecordingIsAnMP4WithItsIndexFirst) {
  Xvfb x(640, 480);
  ASSERT_FALSE(x.display().empty());
  x.Paint("#33cc66");
  testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display()});
  auto start = PostJSON(panel, "/api/record-windows",
                        R"({"mode": "record", "action": "start", "fps": 4, "scale": 0.75,
                            "label": "Board"})",
                        202);
  ASSERT_TRUE(start.is_object());
  std::string id = json::GetString(start, "id");
  std::this_thread::sleep_for(3s);
  auto status =
      PostJSON(panel, "/api/record-windows", R"({"action": "status", "id": ")" + id + "\"}", 200);
  EXPECT_TRUE(status.at("recording").as_bool()) << json::Write(status);
  auto res =
      PostJSON(panel, "/api/record-windows", R"({"action": "stop", "id": ")" + id + "\"}", 200);
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(json::GetString(res, "format"), "mp4");
  EXPECT_FALSE(res.as_object().contains("fallback"));
  EXPECT_EQ(res.at("width").to_number<int>(), 480);
  EXPECT_EQ(res.at("height").to_number<int>(), 360);
  double seconds = res.at("duration").to_number<double>();
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 8);
  EXPECT_GE(res.at("frames").to_number<int>(), 4);
  std::string path = SnapshotPath(panel, res);
  EXPECT_TRUE(json::GetString(res, "name").starts_with("winrec_"));
  EXPECT_EQ(ProbeSize(path), "480x360");
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  auto boxes = TopLevelBoxes(*data);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
  EXPECT_EQ(res.at("bytes").to_number<int64_t>(), static_cast<int64_t>(data->size()));
  // The result line said why it ended; the stop file is gone.
  EXPECT_FALSE(PathExists(
      (std::filesystem::temp_directory_path() / ("vl-winrec-" + id + ".stop")).string()));
}

TEST(DesktopCapture, FFmpegWithoutH264WritesAGIFAndSaysWhy) {
  Xvfb x(320, 240);
  ASSERT_FALSE(x.display().empty());
  x.Paint("#cc3366");
  vl::testing::TempDir bin{"vl-nox264"};
  std::string real = LookPath("ffmpeg");
  ASSERT_FALSE(real.empty());
  // The stand-in lists no libx264 and otherwise is the real ffmpeg.
  ASSERT_TRUE(WriteFile(bin.File("ffmpeg"),
                        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = -encoders ]; then\n    " +
                            real + " \"$@\" | grep -v libx264\n    exit 0\n  fi\ndone\nexec " +
                            real + " \"$@\"\n",
                        0755));
  std::string path_env = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display(), "PATH=" + path_env});
  auto res = PostJSON(panel, "/api/record-windows", R"({"mode": "record", "duration": 2})", 200);
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(json::GetString(res, "format"), "gif");
  EXPECT_EQ(json::GetString(res, "fallback"),
            "H.264 encoder unavailable: this ffmpeg has no libx264 encoder");
  EXPECT_TRUE(json::GetString(res, "name").ends_with(".gif"));
  auto data = ReadFile(SnapshotPath(panel, res));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("GIF89a"));
  EXPECT_EQ(res.at("width").to_number<int>(), 240);
  EXPECT_EQ(res.at("height").to_number<int>(), 180);
}

TEST(DesktopCapture, H264ThatRefusesTheFirstFrameFallsBackToGIF) {
  Xvfb x(320, 240);
  ASSERT_FALSE(x.display().empty());
  vl::testing::TempDir bin{"vl-badx264"};
  std::string real = LookPath("ffmpeg");
  ASSERT_FALSE(real.empty());
  // The stand-in lists libx264 but fails as soon as it is asked to encode with it.
  ASSERT_TRUE(WriteFile(bin.File("ffmpeg"),
                        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = libx264 ]; then\n    echo "
                        "'[libx264] the encoder refused the frame' >&2\n    exit 1\n  fi\ndone\n"
                        "exec " +
                            real + " \"$@\"\n",
                        0755));
  std::string path_env = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display(), "PATH=" + path_env});
  auto res = PostJSON(panel, "/api/record-windows", R"({"mode": "record", "duration": 1})", 200);
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(json::GetString(res, "format"), "gif");
  EXPECT_EQ(json::GetString(res, "fallback"),
            "H.264 encoder failed on the first frame: [libx264] the encoder refused the frame");
  EXPECT_TRUE(json::GetString(res, "name").ends_with(".gif"));
  EXPECT_TRUE(FileExists(SnapshotPath(panel, res)));
  // The MP4 it could not write is gone.
  std::string mp4 = SnapshotPath(panel, res);
  mp4.replace(mp4.size() - 3, 3, "mp4");
  EXPECT_FALSE(PathExists(mp4));
}

// The recorder command itself, as the panel runs it: its one result line and its stop file.
struct RecorderRun {
  int exit_code = -1;
  std::string out;
  json::Value line;
};

RecorderRun RunRecorder(const std::string& dir, const std::string& display,
                        std::vector<std::string> args, const std::string& stop_file = "",
                        Duration stop_after = Duration::zero()) {
  ProcessSpec spec;
  spec.argv = {VL_PANEL_BINARY, "record-desktop"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"DISPLAY=" + display};
  spec.dir = dir;
  spec.timeout = 90s;
  std::thread stopper;
  if (!stop_file.empty() && stop_after > Duration::zero()) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(stop_after);
      (void)WriteFile(stop_file, "");
    });
  }
  auto r = RunProcess(spec);
  if (stopper.joinable()) stopper.join();
  RecorderRun out;
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return out;
  out.exit_code = r->exit_code;
  out.out = r->out;
  if (auto v = json::Parse(TrimSpace(r->out))) out.line = *v;
  return out;
}

TEST(DesktopCapture, RecorderCommandStopsAtItsStopFileWithOneASCIILine) {
  Xvfb x(320, 240);
  ASSERT_FALSE(x.display().empty());
  x.Paint("#336699");
  vl::testing::TempDir dir{"vl-recorder"};
  std::string stop = dir.File("stop");
  auto run = RunRecorder(dir.path(), x.display(),
                         {"-Mode", "record", "-Duration", "60", "-Fps", "4", "-Scale", "1.00",
                          "-Label", "-Zoë", "-StopFile", stop},
                         stop, 2s);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // One line, ASCII only.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_NE(run.out.find(R"("label":"-Zo\u00eb")"), std::string::npos) << run.out;
  EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x7f; }));
  ASSERT_TRUE(run.line.is_object()) << run.out;
  EXPECT_EQ(json::GetString(run.line, "stopped"), "stop");
  EXPECT_EQ(json::GetString(run.line, "format"), "mp4");
  EXPECT_EQ(json::GetString(run.line, "label"), "-Zoë");
  EXPECT_EQ(run.line.at("width").to_number<int>(), 320);
  EXPECT_EQ(run.line.at("fpsRequested").to_number<int>(), 4);
  EXPECT_GE(run.line.at("frames").to_number<int>(), 2);
  EXPECT_LT(run.line.at("duration").to_number<double>(), 30);
  EXPECT_TRUE(
      FileExists(dir.path() + "/web/static/snapshots/" + json::GetString(run.line, "name")));

  // A stop file that is there from the start still gives a recording of its first frames.
  auto early = RunRecorder(dir.path(), x.display(),
                           {"-Mode", "record", "-Duration", "60", "-StopFile", stop});
  EXPECT_EQ(early.exit_code, 0) << early.out;
  EXPECT_EQ(json::GetString(early.line, "stopped"), "stop");
  EXPECT_GE(early.line.at("frames").to_number<int>(), 1);
}

TEST(DesktopCapture, RecorderCommandFailsWithOneLine) {
  vl::testing::TempDir dir{"vl-recorder"};
  // Display :999 is never served by these tests.
  auto run = RunRecorder(dir.path(), ":999", {"-Mode", "screenshot"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_TRUE(run.line.is_object()) << run.out;
  EXPECT_FALSE(run.line.at("success").as_bool());
  EXPECT_TRUE(json::GetString(run.line, "error").starts_with("screen capture failed: ")) << run.out;
  auto bad = RunRecorder(dir.path(), ":999", {"-Mode", "record", "-Format", "webm"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(json::GetString(bad.line, "error"),
            "Unsupported -Format 'webm' for a recording (use mp4 or gif).");
  EXPECT_FALSE(DirExists(dir.path() + "/web/static/snapshots") &&
               !std::filesystem::is_empty(dir.path() + "/web/static/snapshots"));
}

// The recordings in a data folder's snapshots folder.
std::vector<std::string> Recordings(const std::string& data) {
  std::vector<std::string> out;
  std::string dir = data + "/web/static/snapshots";
  if (!DirExists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("winrec_")) out.push_back(dir + "/" + name);
  }
  return out;
}

std::string StartRecording(testing::PanelProcess& panel) {
  auto start =
      PostJSON(panel, "/api/record-windows",
               R"({"mode": "record", "action": "start", "fps": 4, "label": "Board"})", 202);
  return start.is_object() ? json::GetString(start, "id") : "";
}

TEST(DesktopCapture, StoppingThePanelFinishesTheRecording) {
  Xvfb x(640, 480);
  ASSERT_FALSE(x.display().empty());
  x.Paint("#33cc66");
  vl::testing::TempDir data{"vl-panel-data"};
  {
    testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display()}, nullptr, 120s,
                                data.path());
    ASSERT_FALSE(StartRecording(panel).empty());
    std::this_thread::sleep_for(2s);
    panel.Stop();  // SIGTERM, as a self-update's restart or the system's shutdown stops it
  }
  auto files = Recordings(data.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".mp4")) << files[0];
  EXPECT_EQ(ProbeSize(files[0]), "480x360");
  auto bytes = ReadFile(files[0]);
  ASSERT_TRUE(bytes);
  auto boxes = TopLevelBoxes(*bytes);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end());
  auto audit = ReadFile(data.File("logs/audit.log"));
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find("stopped by the panel's shutdown: Board (record ("), std::string::npos)
      << *audit;
}

TEST(DesktopCapture, ARecordingThatCannotFinishInTimeIsRemovedAndAudited) {
  Xvfb x(320, 240);
  ASSERT_FALSE(x.display().empty());
  vl::testing::TempDir bin{"vl-deaf-ffmpeg"};
  std::string real = LookPath("ffmpeg");
  ASSERT_FALSE(real.empty());
  // The stand-in records without reading its input, so the recorder's "q" goes unheard.
  ASSERT_TRUE(WriteFile(bin.File("ffmpeg"),
                        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = -progress ]; then exec " +
                            real + " -nostdin \"$@\"; fi\ndone\nexec " + real + " \"$@\"\n",
                        0755));
  std::string path_env = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  vl::testing::TempDir data{"vl-panel-data"};
  {
    testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY=" + x.display(), "PATH=" + path_env},
                                nullptr, 120s, data.path());
    ASSERT_FALSE(StartRecording(panel).empty());
    ASSERT_TRUE(testing::Eventually([&] { return !Recordings(data.path()).empty(); }, 20s));
    std::this_thread::sleep_for(1s);
    panel.Stop();
  }
  EXPECT_TRUE(Recordings(data.path()).empty());
  auto audit = ReadFile(data.File("logs/audit.log"));
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find("the recording did not finish within 4s of the panel's shutdown; its "
                        "file winrec_"),
            std::string::npos)
      << *audit;
}

TEST(DesktopCapture, WithoutADisplayTheRouteSaysSo) {
  testing::PanelProcess panel(VL_PANEL_BINARY, {"DISPLAY="});
  auto session = http::Get(vl::Context::SystemReach(), panel.URL("/api/session"));
  ASSERT_TRUE(session);
  auto doc = json::Parse(session->body);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->at("desktopRecord").as_bool());
  auto res = PostJSON(panel, "/api/record-windows", R"({"mode": "screenshot"})", 501);
  EXPECT_EQ(json::GetString(res, "error"),
            "desktop capture needs an X display on the panel's machine (DISPLAY is not set)");
}

}  // namespace
}  // namespace vl
