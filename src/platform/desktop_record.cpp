#include "platform/desktop_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"

extern char** environ;

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSnapshotsDir = "web/static/snapshots";
// H.264 as this recorder writes it takes at most this frame size; a GIF stays small.
constexpr double kMaxMP4Width = 4096, kMaxMP4Height = 2304, kMaxGIFSide = 1280;
constexpr auto kStopPoll = 250ms;
// After "q", ffmpeg writes the index and ends; one that does not is interrupted, then killed.
constexpr auto kFinishWait = 30s;
constexpr auto kInterruptWait = 5s;
constexpr size_t kErrTail = 16 << 10;

// One ffmpeg run: what it printed and how it ended.
struct FFmpegRun {
  int exit_code = -1;
  int signal = 0;
  std::string out;  // standard output, kept when asked for
  std::string err;  // the tail of standard error
  int64_t frames = 0;
  int64_t out_time_us = 0;
  bool stopped = false;  // the stop file ended it
  bool ok() const { return exit_code == 0; }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The value of "key=" on the last line of `progress` that has it.
void ReadProgress(std::string& pending, FFmpegRun& run) {
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string_view line = TrimSpace(std::string_view(pending).substr(0, nl));
    if (line.starts_with("frame=")) {
      if (auto n = ParseNumber<int64_t>(line.substr(6))) run.frames = *n;
    } else if (line.starts_with("out_time_us=")) {
      if (auto n = ParseNumber<int64_t>(line.substr(12)); n && *n > 0) run.out_time_us = *n;
    }
    pending.erase(0, nl + 1);
  }
}

// The last meaningful line of ffmpeg's error output.
std::string LastErrorLine(std::string_view err) {
  auto lines = Split(err, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

// Runs ffmpeg (in this process's group, so whatever ends the recorder's group ends it too) with
// its standard input open for "q". With `progress` its standard output carries -progress
// key=value lines; otherwise it is kept whole. A non-empty `stop_file` is looked for every
// 250 ms once a frame has been written.
Result<FFmpegRun> RunFFmpeg(const std::string& ffmpeg, const std::vector<std::string>& args,
                            bool progress, const std::string& stop_file) {
  std::vector<std::string> argv{ffmpeg};
  argv.insert(argv.end(), args.begin(), args.end());
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return Fail(Error::FromErrno("pipe", errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Fail(Error::FromErrno("pipe", errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // only 0-2 stay open in the child
  int rc = ::posix_spawn(&pid, ffmpeg.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  if (rc != 0) {
    CloseFd(in_fd), CloseFd(out_fd), CloseFd(err_fd);
    return Fail(Error::FromErrno("fork/exec " + ffmpeg, rc));
  }

  FFmpegRun run;
  std::string pending;
  bool stop_sent = false;
  SteadyClock::time_point stop_at{};
  bool interrupted = false, killed = false;
  auto next_check = SteadyClock::now();
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[2];
    nfds_t nf = 0;
    if (out_fd >= 0) fds[nf++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[nf++] = {err_fd, POLLIN, 0};
    if (nf > 0) {
      (void)::poll(fds, nf, static_cast<int>(kStopPoll.count()));
    } else {
      ::usleep(50'000);
    }
    char buf[65536];
    for (nfds_t i = 0; i < nf; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_fd;
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        CloseFd(is_out ? out_fd : err_fd);
        continue;
      }
      if (is_out) {
        if (progress) {
          pending.append(buf, static_cast<size_t>(n));
          ReadProgress(pending, run);
        } else {
          run.out.append(buf, static_cast<size_t>(n));
        }
      } else {
        run.err.append(buf, static_cast<size_t>(n));
        if (run.err.size() > 2 * kErrTail) run.err.erase(0, run.err.size() - kErrTail);
      }
    }
    pid_t w = ::waitpid(pid, &status, out_fd < 0 && err_fd < 0 ? 0 : WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    auto now = SteadyClock::now();
    if (!stop_file.empty() && !stop_sent && run.frames >= 1 && now >= next_check) {
      next_check = now + kStopPoll;
      if (PathExists(stop_file)) {
        stop_sent = true;
        run.stopped = true;
        stop_at = now;
        (void)::write(in_fd, "q", 1);
        CloseFd(in_fd);
      }
    }
    if (stop_sent && !interrupted && now - stop_at > kFinishWait) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
    if (interrupted && !killed && now - stop_at > kFinishWait + kInterruptWait) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
  }
  // Output still buffered in the pipes after the exit.
  for (int* fd : {&out_fd, &err_fd}) {
    char buf[65536];
    while (*fd >= 0) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n <= 0) {
        CloseFd(*fd);
        break;
      }
      if (fd == &out_fd) {
        if (progress) {
          pending.append(buf, static_cast<size_t>(n));
        } else {
          run.out.append(buf, static_cast<size_t>(n));
        }
      } else {
        run.err.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (progress) {
    pending.push_back('\n');
    ReadProgress(pending, run);
  }
  CloseFd(in_fd);
  if (run.err.size() > kErrTail) run.err.erase(0, run.err.size() - kErrTail);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::string FFmpegFailure(const FFmpegRun& run) {
  std::string line = LastErrorLine(run.err);
  if (!line.empty()) return line;
  if (run.signal != 0) return Sprintf("ffmpeg ended by signal %d", run.signal);
  return Sprintf("ffmpeg exited with status %d", run.exit_code);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void PrintResult(const json::Object& o) {
  std::string line = ASCIIJSON(o) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Failure(std::string_view message) {
  json::Object o;
  o["success"] = false;
  o["error"] = message;
  PrintResult(o);
  return 1;
}

double Round(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::nearbyint(v * f) / f;  // halves to even, as the default rounding mode does
}

std::optional<int> ParseInt(std::string_view s) {
  auto t = TrimSpace(s);
  if (t.starts_with("+")) t.remove_prefix(1);
  return ParseNumber<int>(t);
}

// Where a capture goes: the given path, or a generated name in the snapshots folder.
Result<std::pair<std::string, std::string>> OutputFor(const DesktopRecordOptions& o,
                                                      std::string_view prefix,
                                                      std::string_view ext) {
  if (!o.OutputPath.empty()) {
    std::string dir = DirName(o.OutputPath);
    if (!dir.empty() && dir != ".") {
      if (auto ok = MkdirAll(dir, 0755); !ok) return std::unexpected(ok.error());
    }
    return std::pair{o.OutputPath, BaseName(o.OutputPath)};
  }
  if (auto ok = MkdirAll(std::string(kSnapshotsDir), 0755); !ok) return std::unexpected(ok.error());
  std::string name =
      Sprintf("%s_%d_%s.%s", prefix, static_cast<int64_t>(std::time(nullptr)), RandomHex(4), ext);
  return std::pair{JoinPath(kSnapshotsDir, name), name};
}

std::string WithExtension(const std::string& path, std::string_view ext) {
  std::string old = Ext(path);
  return path.substr(0, path.size() - old.size()) + "." + std::string(ext);
}

int Snapshot(const DesktopRecordOptions& o, const std::string& ffmpeg, const std::string& display) {
  auto where = OutputFor(o, "winshot", "png");
  if (!where) return Failure(where.error().message());
  auto [path, name] = *where;
  auto run =
      RunFFmpeg(ffmpeg,
                {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-i", display, "-frames:v",
                 "1", "-c:v", "png", "-f", "image2", "-update", "1", "-y", path},
                false, "");
  if (!run) return Failure("screen capture failed: " + run.error().message());
  if (!run->ok()) {
    ::unlink(path.c_str());
    return Failure("screen capture failed: " + FFmpegFailure(*run));
  }
  auto png = ReadFileLimit(path, 64 << 10);
  auto size = png ? PNGSize(*png) : std::nullopt;
  if (!size) {
    ::unlink(path.c_str());
    return Failure("screen capture failed: ffmpeg wrote no PNG image");
  }
  json::Object r;
  r["success"] = true;
  r["mode"] = "screenshot";
  r["name"] = name;
  r["url"] = "/static/snapshots/" + name;
  r["width"] = size->first;
  r["height"] = size->second;
  r["bytes"] = FileSize(path);
  r["label"] = o.Label;
  PrintResult(r);
  return 0;
}

// The screen's size, from one frame grabbed as PNG.
Result<std::pair<int, int>> ScreenSize(const std::string& ffmpeg, const std::string& display) {
  auto run = RunFFmpeg(ffmpeg,
                       {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-i", display,
                        "-frames:v", "1", "-c:v", "png", "-f", "image2pipe", "pipe:1"},
                       false, "");
  if (!run) return std::unexpected(run.error());
  if (!run->ok()) return Fail(FFmpegFailure(*run));
  auto size = PNGSize(run->out);
  if (!size) return Fail("ffmpeg gave no frame of the screen");
  return *size;
}

bool HasLibx264(const std::string& ffmpeg) {
  auto run = RunFFmpeg(ffmpeg, {"-hide_banner", "-loglevel", "error", "-encoders"}, false, "");
  return run && run->ok() && Contains(run->out, " libx264 ");
}

std::vector<std::string> RecordArgs(const DesktopRecordOptions& o, const std::string& display,
                                    std::string_view format, int w, int h,
                                    const std::string& path) {
  std::vector<std::string> a{"-hide_banner", "-loglevel",
                             "error",        "-nostats",
                             "-progress",    "pipe:1",
                             "-f",           "x11grab",
                             "-framerate",   std::to_string(o.Fps),
                             "-i",           display,
                             "-t",           std::to_string(o.Duration),
                             "-vf",          Sprintf("scale=%d:%d:flags=bilinear", w, h)};
  if (format == "mp4") {
    for (std::string s : {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf",
                          "0", "-movflags", "+faststart", "-f", "mp4"}) {
      a.push_back(s);
    }
    a.push_back("-g");
    a.push_back(std::to_string(o.Fps * 5));  // a keyframe every 5 s keeps seeking quick
  } else {
    for (std::string s : {"-c:v", "gif", "-loop", "0", "-f", "gif"}) a.push_back(s);
  }
  a.push_back("-y");
  a.push_back(path);
  return a;
}

int Record(DesktopRecordOptions o, const std::string& ffmpeg, const std::string& display) {
  o.Duration = std::clamp(o.Duration, 1, 3600);
  o.Fps = std::clamp(o.Fps, 1, 15);
  std::string format = ToLower(TrimSpace(o.Format));
  if (format != "mp4" && format != "gif") {
    return Failure("Unsupported -Format '" + o.Format + "' for a recording (use mp4 or gif).");
  }
  std::string encoder = ToLower(TrimSpace(o.Encoder));
  if (encoder != "software" && encoder != "hardware") {
    return Failure("Unsupported -Encoder '" + o.Encoder + "' (use software or hardware).");
  }
  if (!(o.Scale > 0) || o.Scale > 1.0) o.Scale = 0.75;
  auto screen = ScreenSize(ffmpeg, display);
  if (!screen) return Failure("screen recording failed: " + screen.error().message());

  std::string fallback;
  if (format == "mp4" && !HasLibx264(ffmpeg)) {
    fallback = "H.264 encoder unavailable: this ffmpeg has no libx264 encoder";
    format = "gif";
  }
  auto where = OutputFor(o, "winrec", format);
  if (!where) return Failure(where.error().message());
  auto [path, name] = *where;
  if (!o.OutputPath.empty() && !fallback.empty()) {
    // A given name follows the format fallen back to, as it does after a failed first frame.
    path = WithExtension(path, format);
    name = WithExtension(name, format);
  }
  for (;;) {
    auto [w, h] = RecordFrameSize(screen->first, screen->second, o.Scale, format);
    auto run = RunFFmpeg(ffmpeg, RecordArgs(o, display, format, w, h, path), true, o.StopFile);
    if (!run) {
      ::unlink(path.c_str());
      return Failure("screen recording failed: " + run.error().message());
    }
    if (!run->ok() || run->frames < 1) {
      ::unlink(path.c_str());
      if (format == "mp4" && run->frames < 1) {
        // H.264 could not take even the first frame here: the recording goes on as a GIF.
        fallback = "H.264 encoder failed on the first frame: " + FFmpegFailure(*run);
        format = "gif";
        path = WithExtension(path, "gif");
        name = WithExtension(name, "gif");
        continue;
      }
      return Failure("screen recording failed: " + FFmpegFailure(*run));
    }
    double interval = 1.0 / o.Fps;
    double seconds = static_cast<double>(run->out_time_us) / 1e6;
    if (seconds <= 0) seconds = static_cast<double>(run->frames - 1) * interval;
    json::Object r;
    r["success"] = true;
    r["mode"] = "record";
    r["name"] = name;
    r["url"] = "/static/snapshots/" + name;
    r["width"] = w;
    r["height"] = h;
    r["bytes"] = FileSize(path);
    r["label"] = o.Label;
    // The last frame lasts one interval.
    r["duration"] = Round(seconds + interval, 1);
    r["frames"] = run->frames;
    int64_t fps = o.Fps;
    if (run->frames >= 2 && seconds > 0) {
      double achieved = static_cast<double>(run->frames - 1) / seconds;
      r["fpsAchieved"] = Round(achieved, 2);
      fps = std::max<int64_t>(1, static_cast<int64_t>(std::round(achieved)));
    }
    r["fps"] = fps;
    r["fpsRequested"] = o.Fps;
    r["format"] = format;
    r["stopped"] = run->stopped ? "stop" : "duration";
    if (!fallback.empty()) r["fallback"] = fallback;
    if (format == "mp4") r["encoder"] = "software (libx264)";
    PrintResult(r);
    return 0;
  }
}

}  // namespace

Result<DesktopRecordOptions> ParseDesktopRecordArgs(const std::vector<std::string>& args) {
  DesktopRecordOptions o;
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string_view raw = args[i];
    if (!raw.starts_with("-") || raw.size() < 2) {
      return Fail(Sprintf("unexpected argument %q (parameters are -Name value)", raw));
    }
    std::string name = ToLower(raw.substr(1));
    if (i + 1 >= args.size()) return Fail(Sprintf("parameter %s needs a value", raw));
    const std::string& v = args[i + 1];
    auto integer = [&](int& dest) -> Result<void> {
      auto n = ParseInt(v);
      if (!n) return Fail(Sprintf("cannot read %s value %q as a whole number", raw, v));
      dest = *n;
      return Ok();
    };
    Result<void> ok = Ok();
    if (name == "outputpath") {
      o.OutputPath = v;
    } else if (name == "duration") {
      ok = integer(o.Duration);
    } else if (name == "fps") {
      ok = integer(o.Fps);
    } else if (name == "mode") {
      o.Mode = v;
    } else if (name == "format") {
      o.Format = v;
    } else if (name == "scale") {
      auto d = ParseNumber<double>(TrimSpace(v));
      if (!d) return Fail(Sprintf("cannot read %s value %q as a number", raw, v));
      o.Scale = *d;
    } else if (name == "label") {
      o.Label = v;
    } else if (name == "stopfile") {
      o.StopFile = v;
    } else if (name == "encoder") {
      o.Encoder = v;
    } else {
      return Fail(Sprintf("unknown parameter %s", raw));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return o;
}

std::pair<int, int> RecordFrameSize(int src_w, int src_h, double scale, std::string_view format) {
  double s = scale;
  double fit = format == "mp4" ? std::min(kMaxMP4Width / (src_w * s), kMaxMP4Height / (src_h * s))
                               : kMaxGIFSide / (std::max(src_w, src_h) * s);
  if (fit < 1) s *= fit;
  auto side = [&](int src) {
    int v = static_cast<int>(std::nearbyint(src * s));
    if (v < 2) v = 2;
    if (v % 2 != 0) v++;
    return v;
  };
  return {side(src_w), side(src_h)};
}

std::string ASCIIJSON(const json::Value& v) {
  std::string text = json::Write(v, json::WriteOptions{"", false});
  std::string out;
  out.reserve(text.size());
  std::string_view s = text;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x7f) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    auto unit = [&](unsigned u) { out += Sprintf("\\u%04x", u); };
    if (r > 0xFFFF) {
      unsigned x = static_cast<unsigned>(r) - 0x10000;
      unit(0xD800 + (x >> 10));
      unit(0xDC00 + (x & 0x3FF));
    } else {
      unit(static_cast<unsigned>(r));
    }
  }
  return out;
}

std::optional<std::pair<int, int>> PNGSize(std::string_view png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3])));
  };
  return std::pair{be32(16), be32(20)};
}

int RunDesktopRecord(const std::vector<std::string>& args) {
  // A write to a closed pipe should fail, not end the recorder before it reports.
  ::signal(SIGPIPE, SIG_IGN);
  auto opts = ParseDesktopRecordArgs(args);
  if (!opts) return Failure(opts.error().message());
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return Failure("there is no X display to capture (DISPLAY is not set)");
  }
  std::string ffmpeg = LookPath("ffmpeg");
  if (ffmpeg.empty()) return Failure("ffmpeg was not found on PATH");
  if (EqualFoldASCII(TrimSpace(opts->Mode), "screenshot")) return Snapshot(*opts, ffmpeg, display);
  return Record(*opts, ffmpeg, display);
}

}  // namespace vl::platform
