// Screen capture: screenshots and browser recordings saved into the snapshots folder, and
// snapshots and recordings of the panel machine's own desktop.
//
// The browser uploads a still (/api/screenshot, JSON with base64) or a recording
// (/api/recording, the raw video streamed to a file, never held); each lands under a random
// name in web/static/snapshots and is answered with its /static/snapshots/ link.
// /api/record-windows lets an administrator at the panel's machine capture its desktop through
// the recorder child (this executable's `record-desktop` command); at most one stoppable
// recording runs at a time.
//
// None of the three routes exists in workspace mode: the folder is one folder for every caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "base/process.h"

namespace vl::shell::capture {

// Where captures are written, below the working directory, served at /static/snapshots/.
inline constexpr std::string_view kSnapshotsDir = "web/static/snapshots";
inline constexpr size_t kScreenshotBodyLimit = 32u << 20;    // 33,554,432
inline constexpr size_t kScreenshotImageLimit = 16u << 20;   // 16,777,216
inline constexpr int64_t kRecordingBodyLimit = 300LL << 20;  // 314,572,800
inline constexpr size_t kWinRecordBodyLimit = 64u << 10;     // 65,536
inline constexpr int kMaxRecordSeconds = 3600;

// What the desktop routes need beyond the request; start-up passes the defaults, tests their
// own recorder and shorter waits.
struct CaptureDeps {
  // The recorder program, run with "record-desktop" and its parameters; empty: this executable.
  std::string recorder;
  // Added to a run-once's duration for its time-out.
  Duration once_grace = std::chrono::seconds(20);
  // The time-out of a started recording (beyond its own 3600 s ceiling).
  Duration started_timeout = std::chrono::seconds(3660);
  // How long a stop waits for the recorder to finish.
  Duration stop_wait = std::chrono::seconds(120);
};

// /api/screenshot, /api/recording and /api/record-windows; nothing in workspace mode.
void RegisterScreenshotRoutes(http::ServeMux& mux, const CaptureDeps& deps = {});

// Whether the session document may offer the desktop items: the desktop gate lets this caller
// through, and this machine has an X display and ffmpeg.
bool DesktopRecordAvailable(const http::Request& r);

// At shutdown: a stoppable recording under way is stopped as Stop does (ffmpeg told to finish,
// the file whole) within `limit`; one that has not finished by then is ended and its file
// removed. Either is audited. No recording starts afterwards. True when no recorder is left.
bool StopDesktopRecording(Duration limit);

// ---- Parts exposed for tests ----------------------------------------------------------------

// The lower-cased media type of a Content-Type header without its parameters; empty when the
// header does not parse.
std::string ParseMediaType(std::string_view header);

// The audit detail of an upload: label + " (N bytes)", or "N bytes" for an empty label, cut to
// 200 bytes + "…[truncated]".
std::string UploadDetail(std::string_view label, int64_t bytes);

struct WinRecordRequest {
  std::string Mode;
  std::string Action;
  std::string ID;
  int64_t Duration = 0;
  int64_t Fps = 0;
  double Scale = 0;
  std::string Label;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("mode", &WinRecordRequest::Mode),
        json::Field("action", &WinRecordRequest::Action), json::Field("id", &WinRecordRequest::ID),
        json::Field("duration", &WinRecordRequest::Duration),
        json::Field("fps", &WinRecordRequest::Fps), json::Field("scale", &WinRecordRequest::Scale),
        json::Field("label", &WinRecordRequest::Label));
  }
};

// The body (JSON only when the media type is application/json, with or without parameters),
// the query over it, then the normalised values. A body that does not read is never answered:
// nothing is written to `w`.
WinRecordRequest readWinRecordRequest(http::ResponseWriter& w, http::Request& r);
// Mode, action, duration, fps and scale brought into their ranges.
void normaliseWinRecordRequest(WinRecordRequest& req);

// The recorder's result line.
struct winRecordResult {
  bool Success = false;
  std::string Mode;
  std::string Name;
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  int64_t Frames = 0;
  int64_t Fps = 0;
  int64_t Bytes = 0;
  std::string Label;
  std::string Error;
  std::string Format;
  std::string Fallback;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("success", &winRecordResult::Success), Field("mode", &winRecordResult::Mode),
        Field("name", &winRecordResult::Name), Field("url", &winRecordResult::URL),
        Field("width", &winRecordResult::Width), Field("height", &winRecordResult::Height),
        Field("duration", &winRecordResult::Duration), Field("frames", &winRecordResult::Frames),
        Field("fps", &winRecordResult::Fps), Field("bytes", &winRecordResult::Bytes),
        Field("label", &winRecordResult::Label), Field("error", &winRecordResult::Error),
        Field("format", &winRecordResult::Format), Field("fallback", &winRecordResult::Fallback));
  }
};

// The result in the recorder's output: the last line that starts with "{" (after blanks) and
// holds a JSON object with `success`. None gives an empty result and no error; an error means
// the line was found but did not decode into the record.
struct ResultFound {
  winRecordResult res;
  bool found = false;
};
Result<ResultFound> winRecordResultIn(std::string_view output);

// The recorder's command: this executable (or deps.recorder) with "record-desktop" and the
// named parameters, in the working directory. `stop_file` empty: a run of fixed length.
ProcessSpec winRecordArgs(const CaptureDeps& deps, const WinRecordRequest& req, int duration,
                          const std::string& stop_file);

// Why a stoppable recording cannot use the recorder script at `path`; empty when it can.
std::string winRecordScriptStale(const std::string& path);

// The reason desktop capture is refused for this request (the desktop gate, then the caller's
// place), or empty.
std::string desktopRecordUnavailable(const http::Request& r);
// Why this machine cannot capture its desktop (no X display, no ffmpeg), or empty.
std::string desktopCaptureMissing();

}  // namespace vl::shell::capture
