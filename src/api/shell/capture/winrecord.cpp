// Desktop snapshots and recordings of the panel's own machine, taken by the recorder child.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "api/core/exec/env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/shell/capture/capture.h"
#include "audit/writer.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::shell::capture {

// Captures the desktop of the machine the panel runs on by starting a recorder child process and
// reading the JSON result it prints. A request without an action runs one capture and waits for
// it; "start" leaves the recorder running in a background task, "status" looks at it, and "stop"
// signals it through a file and collects the result. At most one started recording is current,
// held in a process-wide state that the handlers and the shutdown routine share under locks.
// StopDesktopRecording blocks further starts, then lets the current recording finish or cuts it
// off and removes its file.
void RegisterWindowRecordingRoute(http::ServeMux& mux, const CaptureDeps& deps);

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kGateVar = "VL_DESKTOPRECORD";
// The message spells out the variable's name by hand, so a new value for kGateVar has to be
// repeated in it.
const api::core::DesktopGate kDesktopRecordGate{
    kGateVar, "desktop recording",
    "desktop recording captures the Velmora's own screen, and this panel is serving a workspace "
    "over the network \xe2\x80\x94 record this browser tab instead, or set VL_DESKTOPRECORD=1 if "
    "this is a desktop instance reached through a proxy."};
constexpr std::string_view kNotYourScreen =
    "desktop recording captures the Velmora's own screen, not yours \xe2\x80\x94 open the panel on "
    "that machine, or record this browser tab instead";
// The method, the gate, then the caller's place: the screen captured is this machine's.
const api::core::MachineRule kDesktopRecordRule{
    .Methods = {"POST"}, .Gate = &kDesktopRecordGate, .Elsewhere = kNotYourScreen};
constexpr std::string_view kNoDisplay =
    "desktop capture needs an X display on the panel's machine (DISPLAY is not set)";
constexpr std::string_view kNoFFmpeg = "desktop capture needs ffmpeg on the panel's machine";
// This platform's recorder is this build's own command; the Windows build names its script.
constexpr std::string_view kFailedPrefix = "desktop recording failed: ";
constexpr std::string_view kAlreadyRunning =
    "a desktop recording is already running \xe2\x80\x94 stop it first";
constexpr std::string_view kNoRecording = "no desktop recording with that id";
constexpr std::string_view kNoRecordingToStop =
    "no desktop recording with that id \xe2\x80\x94 it may already have been stopped";
// Sent with 504 while the recording stays current, so the same id can be stopped again.
constexpr std::string_view kStopLate =
    "the recorder did not stop in time \xe2\x80\x94 try Stop again";
constexpr std::string_view kStopping =
    "the panel is stopping \xe2\x80\x94 start the recording again once it is back";
// winRecordScriptStale searches the script for this line and refuses a script without it as one
// that cannot be stopped.
constexpr std::string_view kMarker = "# velmora-recorder: stoppable";
// How long a recorder ended at shutdown may take to go once its group is killed.
constexpr auto kKilledWait = 1s;
// The recorder here is the executable itself, never a script left on disk by an older release.
constexpr bool kRecorderIsScript = false;
constexpr size_t kDetailLimit = 200;

// One stoppable recording.
struct winRecording {
  // Status and stop requests must present this id; see currentWinRecording.
  std::string id;
  WinRecordRequest req;
  // The signal is that this file exists; nothing is written into it. Stop or the shutdown creates
  // it, and it is removed once the run is over.
  std::string stopFile;
  // The file the recorder writes, named by the panel so that a recording cut at shutdown can be
  // removed; a GIF fallback takes the same name with ".gif".
  std::string output;
  // Who started it, for the audit line of a stop at shutdown.
  std::string user, role, remote;
  // Taken from the steady clock, so a change of the system time does not disturb the elapsed
  // seconds.
  SteadyClock::time_point started;
  // `res`, `status` and `errMsg` are written before `done` is raised under `mu`, and read only
  // after it has been seen.
  std::mutex mu;
  // The _any variant is needed because Stop waits with the request's token as well as a deadline,
  // which std::condition_variable does not offer.
  std::condition_variable_any cv;
  bool done = false;
  winRecordResult res;
  // The HTTP status for the answer to Stop, decided by the task when the recorder ends.
  int status = 0;
  std::string errMsg;

  // Takes `mu` itself, so calling it with `mu` already held would deadlock. Callers may hold the
  // recording lock or tasks_mu, which are taken before `mu` and never after it.
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The current recording and the background tasks of started ones.
struct Recordings {
  std::mutex mu;  // the recording lock: guards `current` and `closing`
  std::shared_ptr<winRecording> current;
  bool closing = false;  // the panel is stopping: no recording starts any more
  // Guards `tasks` apart from `mu`, so that joining threads in Prune does not hold up a lookup of
  // the current recording.
  std::mutex tasks_mu;
  // Destroying a jthread requests its stop and joins it, so removing an entry that is still
  // running would end its recording. Prune therefore drops finished ones only.
  std::vector<std::pair<std::shared_ptr<winRecording>, std::jthread>> tasks;

  // Joins the tasks whose recorder has finished (each is at its very end).
  void Prune() {
    std::lock_guard lock(tasks_mu);
    std::erase_if(tasks, [](auto& t) { return t.first->Done(); });
  }
};

// A local static is built on first use, even with several threads arriving at once, and gives the
// process one shared state.
Recordings& State() {
  static Recordings r;
  return r;
}

// Follows the /proc link to the running binary; when that cannot be read, the bare program name is
// used.
std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "velmora" : p.string();
}

// For the id "abc" and the temporary folder /tmp this is "/tmp/vl-winrec-abc.stop".
std::string stopFilePath(const std::string& id) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return JoinPath(ec ? "/tmp" : dir.string(), "vl-winrec-" + id + ".stop");
}

// Returns a shared pointer, so the caller may go on using the record after the lock is released
// and even after another recording has become current.
std::shared_ptr<winRecording> currentWinRecording(const std::string& id) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (id.empty() || !s.current || s.current->id != id) return nullptr;
  return s.current;
}

// An empty `msg` is what marks success for finishWinRecord; `status` matters for failures.
struct RunOutcome {
  int status = 200;
  std::string msg;  // empty on success
  winRecordResult res;
};

// Runs the recorder to its end and turns exit state and output into one outcome. Success needs a
// clean exit and a result that reports success; anything else gets a message and a 500, or a 504
// for a timeout.
RunOutcome runWinRecordScript(const ProcessSpec& spec, const Context& ctx) {
  RunOutcome out;
  auto ran = RunProcess(spec, ctx);
  if (!ran) {
    out.status = 500;
    out.msg = ran.error().message();
    return out;
  }
  std::string output(TrimSpace(ran->out));
  auto found = winRecordResultIn(output);
  // Also true when the output held no result line at all: the search then succeeds with nothing
  // found, `res` keeps its defaults, and the message is taken from the output below.
  bool decoded = found.has_value();
  if (decoded) out.res = found->res;
  bool exited_ok = ran->exit_code == 0 && !ran->timed_out && !ran->canceled;
  if (exited_ok && !decoded) {
    out.status = 500;
    out.msg = "failed to parse recording result: " + output;
    return out;
  }
  if (exited_ok && out.res.Success) return out;
  // The most specific text wins: the recorder's own error, then its raw output, then the process
  // status. If all are empty, a fixed sentence is used.
  std::string msg = out.res.Error;
  if (msg.empty()) msg = output;
  if (msg.empty() && !ran->Success()) msg = ran->StatusText();
  // A timeout replaces whatever the recorder printed, since output from a run that was cut off
  // does not explain why it ended.
  if (ran->timed_out) {
    out.status = 504;
    out.msg = "recording timed out";
  } else {
    out.status = 500;
    out.msg = msg.empty() ? "the recorder exited without reporting a result" : msg;
  }
  return out;
}

// Called for successful outcomes alone, hence the constant "success". Format and fallback are left
// out when empty.
json::Object resultMap(const winRecordResult& res) {
  json::Object m;
  m["success"] = true;
  m["mode"] = res.Mode;
  m["name"] = res.Name;
  m["url"] = res.URL;
  m["width"] = res.Width;
  m["height"] = res.Height;
  m["duration"] = res.Duration;
  m["frames"] = res.Frames;
  m["fps"] = res.Fps;
  m["bytes"] = res.Bytes;
  m["label"] = res.Label;
  if (!res.Format.empty()) m["format"] = res.Format;
  if (!res.Fallback.empty()) m["fallback"] = res.Fallback;
  return m;
}

void auditWinRecord(const http::Request& r, std::string target, std::string detail,
                    std::string result) {
  api::core::AuditRequest(r, "screenrecord.windows", std::move(target), std::move(detail),
                          std::move(result));
}

// The audit detail of a finished capture: its label with a summary of what was written.
std::string resultDetail(const WinRecordRequest& req, const winRecordResult& res) {
  // A 12.34 second recording at 4 fps with 1000 bytes reads "record (12.3s @ 4fps), 1000 bytes". A
  // label goes in front and puts the summary in brackets.
  std::string summary = res.Mode == "record" ? Sprintf("%s (%.1fs @ %dfps), %d bytes", res.Mode,
                                                       res.Duration, res.Fps, res.Bytes)
                                             : Sprintf("%s, %d bytes", res.Mode, res.Bytes);
  if (!res.Format.empty()) summary += ", " + res.Format;
  if (!res.Fallback.empty()) summary += " (fallback: " + res.Fallback + ")";
  return req.Label.empty()
             ? summary
             : api::core::truncateDetail(req.Label + " (" + summary + ")", kDetailLimit);
}

// Shared by the single capture and by Stop, so both write the same audit line and answer in the
// same form.
void finishWinRecord(http::ResponseWriter& w, const http::Request& r, const WinRecordRequest& req,
                     const RunOutcome& o) {
  if (!o.msg.empty()) {
    auditWinRecord(r, req.Mode, api::core::truncateDetail(o.msg, kDetailLimit), "error: " + o.msg);
    // Relies on the wording set in runWinRecordScript: a parse failure is already a full sentence
    // and gets no prefix.
    std::string text =
        o.msg.starts_with("failed to parse") ? o.msg : std::string(kFailedPrefix) + o.msg;
    return api::core::WriteJSONError(w, o.status, text);
  }
  auditWinRecord(r, o.res.Name, resultDetail(req, o.res), "ok");
  api::core::WriteJSON(w, 200, resultMap(o.res));
}

// Blocks until the capture ends. The context descends from the request's, so cancelling the
// request cancels the run, and the time allowed is the duration plus a grace period. The empty
// stop file leaves out the -StopFile argument.
void runOnce(const CaptureDeps& deps, http::ResponseWriter& w, http::Request& r,
             const WinRecordRequest& req) {
  auto [ctx, cancel] =
      Context::WithTimeout(r.ctx, std::chrono::seconds(req.Duration) + deps.once_grace);
  auto outcome =
      runWinRecordScript(winRecordArgs(deps, req, static_cast<int>(req.Duration), ""), ctx);
  cancel();
  finishWinRecord(w, r, req, outcome);
}

void startWinRecording(const CaptureDeps& deps, http::ResponseWriter& w, http::Request& r,
                       const WinRecordRequest& req) {
  if (kRecorderIsScript) {
    std::string path = JoinPath("scripts", "record_windows.ps1");
    if (auto reason = winRecordScriptStale(path); !reason.empty()) {
      auditWinRecord(r, "record", api::core::truncateDetail(reason, kDetailLimit),
                     "error: " + reason);
      return api::core::WriteJSONError(w, 500, reason);
    }
  }
  auto& s = State();
  // Done before the recording lock is taken, because it may wait for a finishing thread to exit.
  s.Prune();
  auto rec = std::make_shared<winRecording>();
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return api::core::WriteJSONError(w, 503, kStopping);
    // The check and the assignment to `current` happen under one lock, so of two simultaneous
    // starts one gets 409.
    if (s.current && !s.current->Done()) {
      return api::core::WriteJSONError(w, 409, kAlreadyRunning);
    }
    rec->id = api::core::NewID();
    rec->req = req;
    rec->stopFile = stopFilePath(rec->id);
    // Gives a name such as "winrec_1700000000_0a1b2c3d.mp4". The shutdown code cuts the last four
    // characters to find the GIF twin, so the extension has to keep that length.
    rec->output = JoinPath(
        kSnapshotsDir,
        Sprintf("winrec_%d_%s.mp4", static_cast<int64_t>(std::time(nullptr)), RandomHex(4)));
    // Copied now, because at shutdown there is no request left to ask.
    std::tie(rec->user, rec->role) = api::core::RequestUser(r);
    rec->remote = api::core::ClientIP(r);
    rec->started = SteadyClock::now();
    s.current = rec;  // an uncollected finished recording goes with its result
  }
  // The maximum length is passed as the duration, so a recording that nobody stops still ends by
  // itself.
  ProcessSpec spec = winRecordArgs(deps, req, kMaxRecordSeconds, rec->stopFile);
  spec.argv.push_back("-OutputPath");
  spec.argv.push_back(rec->output);
  Duration limit = deps.started_timeout;
  // Everything is captured by value, since the thread outlives this request. Holding `rec` keeps
  // its mutex and condition variable alive until the last notify.
  std::jthread task([rec, spec, limit](std::stop_token stop) {
    // The run ends with the panel (a stop of the task), never with the request that started it.
    auto [base, cancel_base] = Context::WithCancel(Context::Background());
    // Links the thread's stop token to the context, so request_stop on the task cancels the
    // running process.
    std::stop_callback on_stop(stop, [&cancel_base] { cancel_base(); });
    auto [ctx, cancel] = Context::WithTimeout(base, limit);
    RunOutcome o = runWinRecordScript(spec, ctx);
    cancel();
    ::unlink(rec->stopFile.c_str());
    {
      // The result fields and `done` change under one lock, so whoever sees `done` also sees the
      // complete result.
      std::lock_guard lock(rec->mu);
      rec->res = o.res;
      rec->status = o.status;
      rec->errMsg = o.msg;
      rec->done = true;
    }
    rec->cv.notify_all();
  });
  {
    // The thread must move into the shared list: left as a local, its destructor would stop the
    // recorder and wait for it when this function returns.
    std::lock_guard lock(s.tasks_mu);
    s.tasks.emplace_back(rec, std::move(task));
  }
  auditWinRecord(r, "record",
                 api::core::truncateDetail("started " + rec->id + " " + req.Label, kDetailLimit),
                 "ok");
  json::Object out;
  out["recording"] = true;
  out["id"] = rec->id;
  out["maxSeconds"] = kMaxRecordSeconds;
  api::core::WriteJSON(w, 202, out);
}

// Only looks: a finished recording keeps its result until Stop collects it or a new start replaces
// it.
void winRecordingStatus(http::ResponseWriter& w, const WinRecordRequest& req) {
  auto rec = currentWinRecording(req.ID);
  if (!rec) return api::core::WriteJSONError(w, 404, kNoRecording);
  json::Object out;
  out["id"] = rec->id;
  std::lock_guard lock(rec->mu);
  out["recording"] = !rec->done;
  out["elapsed"] = std::chrono::duration<double>(SteadyClock::now() - rec->started).count();
  if (rec->done && !rec->errMsg.empty()) out["error"] = rec->errMsg;
  api::core::WriteJSON(w, 200, out);
}

// Signals the recorder, waits for its task to publish the result, then detaches the recording and
// answers as a single capture would. A second Stop after that gets 404.
void stopWinRecording(const CaptureDeps& deps, http::ResponseWriter& w, http::Request& r,
                      const WinRecordRequest& req) {
  auto rec = currentWinRecording(req.ID);
  if (!rec) return api::core::WriteJSONError(w, 404, kNoRecordingToStop);
  // A recording that has already ended, for example at its maximum length, needs no signal and
  // goes straight to collection.
  if (!rec->Done()) {
    // Without O_EXCL a repeated Stop succeeds although the file from the first try is still there.
    int fd = ::open(rec->stopFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return api::core::WriteJSONError(
          w, 500,
          "could not signal the recorder to stop: " +
              Error::FromErrno("open " + rec->stopFile, errno).message());
    }
    ::close(fd);
  }
  {
    std::unique_lock lock(rec->mu);
    auto deadline = SteadyClock::now() + deps.stop_wait;
    // Ends when the recorder is done, the deadline passes or the request is cancelled; the lines
    // below tell these apart.
    rec->cv.wait_until(lock, r.ctx.Token(), deadline, [&] { return rec->done; });
    if (!rec->done) {
      if (r.ctx.Done()) return;  // nobody to answer; the recording stays to be stopped again
      return api::core::WriteJSONError(w, 504, kStopLate);
    }
  }
  ::unlink(rec->stopFile.c_str());
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    // Another start may have replaced the finished recording in the meantime, and that newer one
    // must not be cleared.
    if (s.current == rec) s.current.reset();
  }
  RunOutcome o;
  {
    std::lock_guard lock(rec->mu);
    o.res = rec->res;
    o.status = rec->status;
    o.msg = rec->errMsg;
  }
  // Passes the request that started the recording, since the label and mode belong to it and not
  // to the stop request.
  finishWinRecord(w, r, rec->req, o);
}

// The action has been trimmed and put in lower case by readWinRecordRequest, so plain comparisons
// are enough. An empty action means one capture within this request.
void handleWindowRecording(const CaptureDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (auto missing = desktopCaptureMissing(); !missing.empty()) {
    return api::core::WriteJSONError(w, 501, missing);
  }
  WinRecordRequest req = readWinRecordRequest(w, r);
  if (req.Action.empty()) return runOnce(deps, w, r, req);
  if (req.Action == "start") return startWinRecording(deps, w, r, req);
  if (req.Action == "status") return winRecordingStatus(w, req);
  if (req.Action == "stop") return stopWinRecording(deps, w, r, req);
  api::core::WriteJSONError(w, 400,
                            "unknown action " + Quote(req.Action) + ": use start, status or stop");
}

}  // namespace

// Empty when allowed. It asks the same rule that guards the route, so the two cannot disagree.
std::string desktopRecordUnavailable(const http::Request& r) {
  return kDesktopRecordRule.Unavailable(r);
}

// Gives the reason as text, or an empty string when capture can run. A DISPLAY that is set but
// empty counts as not set.
std::string desktopCaptureMissing() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::string(kNoDisplay);
  if (LookPath("ffmpeg").empty()) return std::string(kNoFFmpeg);
  return "";
}

bool DesktopRecordAvailable(const http::Request& r) {
  return desktopRecordUnavailable(r).empty() && desktopCaptureMissing().empty();
}

// Call it once the panel is going down: after it, every start is refused with 503. It returns true
// when no recorder is left running, which includes one that had to be killed and whose file was
// removed.
bool StopDesktopRecording(Duration limit) {
  auto& s = State();
  std::shared_ptr<winRecording> rec;
  {
    std::lock_guard lock(s.mu);
    // Set under the lock that start holds for its own check, so no recording can become current
    // after this point.
    s.closing = true;
    rec = s.current;
  }
  if (!rec || rec->Done()) return true;
  const auto deadline = SteadyClock::now() + limit;
  // As Stop does: the stop file makes the recorder send "q" to ffmpeg, which writes the index.
  if (int fd = ::open(rec->stopFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  // Remembers whether the recorder finished in time by itself. Done() cannot tell that later,
  // because it also turns true after a kill.
  bool finished;
  {
    std::unique_lock lock(rec->mu);
    finished = rec->cv.wait_until(lock, deadline, [&] { return rec->done; });
  }
  if (!finished) {
    // Its task's stop kills the recorder's process group.
    {
      std::lock_guard lock(s.tasks_mu);
      for (auto& [r, task] : s.tasks)
        if (r == rec) task.request_stop();
    }
    // Gives the killed recorder a moment to go before its files are removed.
    std::unique_lock lock(rec->mu);
    rec->cv.wait_for(lock, kKilledWait, [&] { return rec->done; });
  }
  ::unlink(rec->stopFile.c_str());
  // Filled by hand from what was saved at the start, as the usual audit helper needs a request.
  audit::Entry e;
  e.User = rec->user;
  e.Role = rec->role;
  e.Remote = rec->remote;
  e.Action = "screenrecord.windows";
  if (finished) {
    std::lock_guard lock(rec->mu);
    if (rec->errMsg.empty()) {
      e.Target = rec->res.Name;
      e.Detail = "stopped by the panel's shutdown: " + resultDetail(rec->req, rec->res);
      e.Result = "ok";
    } else {
      e.Target = "record";
      e.Detail = api::core::truncateDetail(rec->errMsg, kDetailLimit);
      e.Result = "error: " + rec->errMsg;
    }
  } else {
    // A file cut short has no index and plays nowhere: nothing is left of it.
    for (const std::string& p :
         {rec->output, rec->output.substr(0, rec->output.size() - 4) + ".gif"})
      ::unlink(p.c_str());
    std::string why = Sprintf(
        "the recording did not finish within %s of the panel's shutdown; its file %s was removed",
        FormatDuration(limit), BaseName(rec->output));
    e.Target = BaseName(rec->output);
    e.Detail = why;
    e.Result = "error: " + why;
  }
  audit::Write(e);
  return rec->Done();
}

// Forces each field into its range. A duration below 1 becomes 5 and one above the maximum is cut
// to it; an fps of 0 becomes 4 and 60 becomes 15.
void normaliseWinRecordRequest(WinRecordRequest& req) {
  req.Action = ToLower(TrimSpace(req.Action));
  req.Mode = ToLower(TrimSpace(req.Mode));
  // A started recording is always "record", whatever mode was sent; an unknown mode becomes
  // "record" too.
  req.Mode = req.Mode == "screenshot" && req.Action != "start" ? "screenshot" : "record";
  if (req.Duration < 1) req.Duration = 5;
  if (req.Duration > kMaxRecordSeconds) req.Duration = kMaxRecordSeconds;
  if (req.Fps < 1) req.Fps = 4;
  if (req.Fps > 15) req.Fps = 15;
  // Out-of-range values are replaced, not clamped: 0, 1.5 and NaN all become 0.75. The negated
  // comparison matters because every comparison with NaN is false.
  if (!(req.Scale > 0) || req.Scale > 1 || std::isnan(req.Scale)) req.Scale = 0.75;
}

WinRecordRequest readWinRecordRequest(http::ResponseWriter& w, http::Request& r) {
  WinRecordRequest req;
  // A type with parameters ("application/json; charset=utf-8") is JSON as well: reading only
  // the bare type turned a body's stop into a new recording.
  if (ParseMediaType(r.header.Get("Content-Type")) == "application/json" && r.content_length > 0) {
    // A body that does not read is never answered; what decoded before a fault stays.
    constexpr auto kIgnored =
        httpx::BodyError("").Tolerating(httpx::Tolerate::kAnything).KeepingWhatDecoded();
    (void)httpx::DecodeBody(w, r, req, kWinRecordBodyLimit, kIgnored);
  }
  const auto& q = r.Query();
  // The query overrides the body, but an empty or absent parameter leaves the body's value in
  // place.
  auto text = [&](std::string_view key, std::string& dest) {
    if (auto v = q.Get(key); !v.empty()) dest = v;
  };
  text("mode", req.Mode);
  text("action", req.Action);
  text("id", req.ID);
  text("label", req.Label);
  // Zero, negative or unreadable numbers are ignored: with 20 in the body, "duration=0" keeps 20
  // and "duration=8" gives 8.
  if (auto n = ParseNumber<int64_t>(q.Get("duration")); n && *n > 0) req.Duration = *n;
  if (auto n = ParseNumber<int64_t>(q.Get("fps")); n && *n > 0) req.Fps = *n;
  if (auto n = ParseNumber<double>(q.Get("scale")); n && *n > 0) req.Scale = *n;
  // Comes last so that values from both sources pass through the same limits.
  normaliseWinRecordRequest(req);
  return req;
}

// Searches from the last line upwards for a JSON object with a "success" key, because other
// messages may surround the result. The first match decides: if it cannot be decoded, the call
// fails without trying earlier lines. No match is not an error; `found` just stays false.
Result<ResultFound> winRecordResultIn(std::string_view output) {
  ResultFound out;
  auto lines = Split(output, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimLeft(*it, " \t\r");
    if (!line.starts_with("{")) continue;
    auto v = json::ParseFirst(line);
    if (!v || !v->value.is_object()) continue;
    const auto* success = json::Get(v->value, "success");
    if (success == nullptr) continue;
    out.found = true;
    if (auto d = json::FromValue(v->value, out.res); !d) return Fail(d.error());
    return out;
  }
  return out;
}

// Builds the recorder's command line as separate arguments with no shell involved. An empty
// stop_file means a run that cannot be stopped early through a file.
ProcessSpec winRecordArgs(const CaptureDeps& deps, const WinRecordRequest& req, int duration,
                          const std::string& stop_file) {
  ProcessSpec spec;
  std::string program = deps.recorder.empty() ? ownExecutable() : deps.recorder;
  // Each parameter's value is the element after its name, whatever it starts with, so a label
  // such as "-Mode" stays a label.
  spec.argv = {program,     "record-desktop",           "-Mode",  req.Mode,
               "-Duration", std::to_string(duration),   "-Fps",   std::to_string(req.Fps),
               "-Scale",    Sprintf("%.2f", req.Scale), "-Label", req.Label};
  if (!stop_file.empty()) {
    spec.argv.push_back("-StopFile");
    spec.argv.push_back(stop_file);
  }
  // Error text then arrives in the same output that runWinRecordScript searches for a result and
  // quotes in its message.
  spec.merge_stderr = true;
  spec.stdout_limit = 1 << 20;
  return spec;
}

// Returns why the script cannot be used, or an empty string when it can. It tests in turn that the
// file exists, that it can be read and that it holds kMarker.
std::string winRecordScriptStale(const std::string& path) {
  std::string shown = AbsPath(path);
  if (shown.empty()) shown = path;
  if (!PathExists(path)) {
    return "the desktop recorder script is missing (" + shown +
           ") \xe2\x80\x94 restart the Velmora to restore it";
  }
  auto text = ReadFile(path);
  if (!text) {
    return "the desktop recorder script (" + shown + ") could not be read (" +
           text.error().message() +
           "). Remove it \xe2\x80\x94 keep a copy first if you changed it on purpose \xe2\x80\x94 "
           "and restart the Velmora to have it write this release's version";
  }
  if (text->find(kMarker) == std::string::npos) {
    return "the desktop recorder script (" + shown +
           ") is from an older release, or was changed, and cannot be stopped; the Velmora's "
           "startup log says why it was not updated. Delete it \xe2\x80\x94 keep a copy first if "
           "you changed it on purpose \xe2\x80\x94 and restart the Velmora to have it write this "
           "release's version";
  }
  return "";
}

// The handler keeps its own copy of `deps`, because it runs long after this call has returned and
// the caller's object may be gone.
void RegisterWindowRecordingRoute(http::ServeMux& mux, const CaptureDeps& deps) {
  mux.Handle("/api/record-windows",
             api::core::RequireRole(
                 auth::Role::kAdmin,
                 api::core::OnThisMachine(kDesktopRecordRule,
                                          [deps](http::ResponseWriter& w, http::Request& r) {
                                            handleWindowRecording(deps, w, r);
                                          })));
}

}  // namespace vl::shell::capture
