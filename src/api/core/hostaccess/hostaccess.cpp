#include "api/core/hostaccess/hostaccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/core/config/target_env.h"
#include "api/core/exec/fsguard.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "audit/redact.h"
#include "base/child_guard.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "platform/host_commands.h"

namespace vl::api::core::hostaccess {
namespace {

using auth::Role;
using http::Request;
using http::ResponseWriter;

// The Windows variables that name folders and the user, in upper case.
constexpr std::array<std::string_view, 15> kExpandable = {
    "TEMP",         "TMP",         "USERNAME",     "USERPROFILE",  "WINDIR",
    "SYSTEMROOT",   "SYSTEMDRIVE", "HOMEDRIVE",    "HOMEPATH",     "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "COMPUTERNAME", "PROGRAMFILES", "PROGRAMFILES(X86)"};

// One entry of /api/fs/list.
struct FileInfo {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::string Modified;  // local "2006-01-02 15:04:05"

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &FileInfo::Name), json::Field("isDir", &FileInfo::IsDir),
        json::Field("size", &FileInfo::Size), json::Field("modified", &FileInfo::Modified));
  }
};

void PlainFailure(ResponseWriter& w, std::string_view text, int code) {
  http::PlainError(w, text, code);
}

// Successful answers go out as the value and a line break, with the content type left to
// sniffing (the pages read them as JSON either way).
template <class T>
void Encode(ResponseWriter& w, const T& v) {
  (void)w.Write(json::Marshal(v) + "\n");
}

// Reads the body into `dest`; a missing or malformed body leaves its fields empty. False (the
// answer written) only for a body over the limit.
template <class T>
bool DecodeBody(ResponseWriter& w, Request& r, T& dest) {
  constexpr auto kTooLarge = httpx::BodyError("request body too large")
                                 .AsText()
                                 .WithStatus(413)
                                 .Tolerating(httpx::Tolerate::kBadJSON);
  return httpx::DecodeBody(w, r, dest, kMaxBody, kTooLarge);
}

// Decodes and guards the path. On success `path` is the browser's path as this machine names
// it and `target` the very file the guard approved (symbolic links resolved), which is the one
// the handler then touches, so a link in the path cannot lead the operation elsewhere.
bool PreparePath(ResponseWriter& w, Request& r, FsRequest& req, std::string& target) {
  if (!DecodeBody(w, r, req)) return false;
  req.Path = ClientPath(req.Path);
  if (!FsGuardCheck(w, r, req.Path)) return false;
  target = normalizePath(req.Path);
  return true;
}

bool EnsureWrite(ResponseWriter& w, Request& r, const std::string& path) {
  return EnsureRole(w, r, FsWriteRole(path), "writing to " + DirName(path));
}

std::string TempFolder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

void auditFsWrite(Request& r, std::string_view action, const std::string& path,
                  const Result<void>& outcome) {
  if (UnderRoot(path, TempFolder())) return;
  auto [user, role] = RequestUser(r);
  audit::Entry e;
  e.User = user;
  e.Role = role;
  e.Action = std::string(action);
  e.Target = path;
  e.Result = outcome ? "ok" : "error: " + outcome.error().message();
  AuditLog(r, std::move(e));
}

// Opens without following a link at the last step: the guard approved the resolved path, and a
// link put there since must not redirect the write.
Result<void> WriteAll(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write " + path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close " + path, errno));
  return Ok();
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": is a directory");
  }
  std::string out;
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxRead) {
      ::close(fd);
      return Fail(Sprintf("read %s: file is larger than %d MiB", path, kMaxRead >> 20));
    }
  }
  ::close(fd);
  return out;
}

// Standard base64 as the usual decoder reads it (line breaks ignored); the error names the
// first byte that cannot be part of it.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  size_t bad = std::string_view::npos;
  size_t pos = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pos++;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok && bad == std::string_view::npos) bad = pos;
    clean.push_back(c);
    pos++;
  }
  if (bad != std::string_view::npos)
    return Fail(Sprintf("illegal base64 data at input byte %d", bad));
  auto decoded = Base64Decode(clean);
  if (!decoded) return Fail(Sprintf("illegal base64 data at input byte %d", clean.size()));
  return *decoded;
}

std::string LocalStamp(const struct timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void handleFsExists(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target)) return;
  struct stat st {};
  // Only a path that is not there counts as missing; one that cannot be examined exists.
  bool exists = ::stat(target.c_str(), &st) == 0 || errno != ENOENT;
  json::Object o;
  o["exists"] = exists;
  Encode(w, json::Value(std::move(o)));
}

void handleFsRead(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target)) return;
  auto content = ReadWhole(target);
  if (!content) return PlainFailure(w, content.error().message(), 500);
  json::Object o;
  o["content"] = *content;
  Encode(w, json::Value(std::move(o)));
}

void handleFsWrite(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target) || !EnsureWrite(w, r, req.Path)) return;
  auto written = WriteAll(target, req.Content, O_TRUNC);
  auditFsWrite(r, "fs.write", req.Path, written);
  if (!written) return PlainFailure(w, written.error().message(), 500);
  json::Object o;
  o["ok"] = true;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleFsWriteB64(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target) || !EnsureWrite(w, r, req.Path)) return;
  auto data = DecodeBase64(req.Content);
  if (!data) return PlainFailure(w, "invalid base64: " + data.error().message(), 400);
  (void)MkdirAll(DirName(target), 0755);
  auto written = WriteAll(target, *data, O_TRUNC);
  auditFsWrite(r, "fs.writeb64", req.Path, written);
  if (!written) return PlainFailure(w, written.error().message(), 500);
  w.WriteHeader(200);
}

void handleFsAppend(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target) || !EnsureWrite(w, r, req.Path)) return;
  auto written = WriteAll(target, req.Content, O_APPEND);
  auditFsWrite(r, "fs.append", req.Path, written);
  if (!written) return PlainFailure(w, written.error().message(), 500);
  w.WriteHeader(200);
}

void handleFsList(ResponseWriter& w, Request& r) {
  FsRequest req;
  std::string target;
  if (!PreparePath(w, r, req, target)) return;
  DIR* dir = ::opendir(target.c_str());
  if (dir == nullptr)
    return PlainFailure(w, Error::FromErrno("open " + target, errno).message(), 500);
  std::vector<FileInfo> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(
        {name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), LocalStamp(st.st_mtim)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  Encode(w, entries);
}

// The commands started without `wait`, owned here so that shutdown ends them: one group of live
// processes for the whole panel.
TaskGroup& backgroundRuns() {
  static TaskGroup* runs = new TaskGroup(kMaxBackgroundRuns);
  return *runs;
}

// Runs the command until its process group is empty, its time limit passes or the group of
// runs is stopped; the last two end the whole process group. The output is discarded.
void runInBackground(const ProcessSpec& spec, Duration limit, std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + limit;
  ProcessSpec limited = spec;
  limited.timeout = limit;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
  auto p = Process::Start(limited);
  if (!p) return;
  ProcessResult res = (*p)->Wait(ctx, [](std::string_view) {});
  if (res.timed_out || res.canceled) return;
  // The shell has ended, but what it put in the background ("cmd &") lives on in its group: it
  // is held to the same limits. The group's id is not handed out again while it has members.
  const pid_t group = (*p)->pid();
  // Its members end with the panel too, as the shell would have.
  GuardProcessGroup(group);
  struct Release {
    pid_t group;
    ~Release() { ReleaseProcessGroup(group); }
  } release{group};
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (::kill(-group, 0) == 0) {
    Duration left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || stop.stop_requested()) {
      ::kill(-group, SIGKILL);
      return;
    }
    (void)cv.wait_for(lock, stop, std::min<Duration>(left, std::chrono::seconds(1)),
                      [] { return false; });
  }
}

void auditShell(Request& r, const std::string& detail, std::string result) {
  auto [user, role] = RequestUser(r);
  audit::Entry e;
  e.User = user;
  e.Role = role;
  e.Action = "shell.run";
  e.Detail = detail;
  e.Result = std::move(result);
  AuditLog(r, std::move(e));
}

void handleShellRun(const Options& opts, ResponseWriter& w, Request& r) {
  ShellRequest req;
  if (!DecodeBody(w, r, req)) return;
  if (!EnsureRole(w, r, ClassifyShellCommand(req.Command), "this command")) return;
  std::string detail = audit::Truncate(audit::Redact(req.Command), 500);
  platform::Command cmd = platform::ShellCommand(req.Command);
  cmd.spec.merge_stderr = true;
  if (!req.Wait) {
    // Runs on after the answer; its end is not reported anywhere.
    auto started =
        backgroundRuns().Go([spec = cmd.spec, limit = opts.background_run_limit](
                                std::stop_token stop) { runInBackground(spec, limit, stop); });
    if (!started) {
      std::string why = "background command not started: " + started.error().message();
      auditShell(r, detail, "error: " + why);
      return PlainFailure(w, why, 503);
    }
    auditShell(r, detail, "started");
    w.WriteHeader(200);
    return;
  }
  platform::OutputBuffer out(platform::kCommandOutputLimit);
  Result<void> outcome;
  if (auto p = Process::Start(cmd.spec); !p) {
    outcome = Fail(p.error());
  } else {
    ProcessResult res =
        (*p)->Wait(Context::Background(), [&](std::string_view chunk) { out.Write(chunk); });
    if (!res.Success()) outcome = Fail(res.StatusText());
  }
  auditShell(r, detail, outcome ? "ok" : "error: " + outcome.error().message());
  if (!outcome) return PlainFailure(w, out.String() + outcome.error().message(), 500);
  json::Object o;
  o["output"] = out.String();
  Encode(w, json::Value(std::move(o)));
}

void handleShellExpand(ResponseWriter& w, Request& r) {
  ShellRequest req;
  if (!DecodeBody(w, r, req)) return;
  json::Object o;
  o["expanded"] = expandWindowsEnv(req.Command);
  Encode(w, json::Value(std::move(o)));
}

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '(' || c == ')'; }

}  // namespace

size_t BackgroundRuns() { return backgroundRuns().Running(); }

bool StopBackgroundRuns(Duration limit) {
  backgroundRuns().Stop();
  return backgroundRuns().Wait(limit);
}

std::string expandWindowsEnv(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%' || i + 1 >= text.size() || !IsNameStart(text[i + 1])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && IsNameChar(text[j])) j++;
    if (j >= text.size() || text[j] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    std::string written(text.substr(i + 1, j - i - 1));
    std::string upper = ToUpper(written);
    const char* value = nullptr;
    if (std::find(kExpandable.begin(), kExpandable.end(), upper) != kExpandable.end()) {
      value = std::getenv(written.c_str());
      if (value == nullptr && upper != written) value = std::getenv(upper.c_str());
    }
    if (value != nullptr) {
      out += value;
    } else {
      out.append(text.substr(i, j - i + 1));
    }
    i = j + 1;
  }
  return out;
}

void RegisterHostAccessRoutes(http::ServeMux& mux, Options opts) {
  // Every route here acts on the panel's own machine, whatever environment a request names, so
  // the caller's role on that environment is the one that counts.
  auto gate = [](Role min, http::Handler h) {
    return ActsOnEnvironment(std::string(kPanelHostEnv),
                             RequireRole(min, OnThisMachine(kPanelHostOnly, std::move(h))));
  };
  auto files = [](http::Handler h) { return RequireFeature("files", std::move(h)); };
  mux.Handle("/api/fs/exists", gate(Role::kViewer, files(handleFsExists)));
  mux.Handle("/api/fs/read", gate(Role::kViewer, files(handleFsRead)));
  mux.Handle("/api/fs/write", gate(Role::kOperator, files(handleFsWrite)));
  mux.Handle("/api/fs/writeb64", gate(Role::kOperator, files(handleFsWriteB64)));
  mux.Handle("/api/fs/append", gate(Role::kOperator, files(handleFsAppend)));
  mux.Handle("/api/fs/list", gate(Role::kViewer, files(handleFsList)));
  mux.Handle("/api/shell/run", gate(Role::kOperator, [opts](ResponseWriter& w, Request& r) {
               handleShellRun(opts, w, r);
             }));
  mux.Handle("/api/shell/expand", gate(Role::kViewer, handleShellExpand));
}

}  // namespace vl::api::core::hostaccess
