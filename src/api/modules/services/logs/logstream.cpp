/*
 * Serves a service's log either followed live over a websocket or downloaded whole as a text file.
 * A follow request passes its checks and has its command built before the upgrade, while a plain
 * HTTP error can still be sent. It then goes to a follower for SSH, a local process, PowerShell or
 * a local file; the command followers pump output on the handler's thread until the log ends, the
 * browser leaves or the time limit passes. A process-wide count of open streams makes the last one
 * to close schedule a delayed heap trim, whose function is set when the routes are registered.
 */
#include "api/modules/services/logs/logstream.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/kubectl.h"
#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/exec/service_logs.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/core/with_deps.h"
#include "api/modules/services/logs/logstream_internal.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "ssh/interactive.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;

// Size of one read from the SSH stream, and so the largest binary frame streamOverSSH sends.
constexpr size_t kSSHChunk = 4096;
constexpr size_t kLocalChunk = 8192;
constexpr Duration kTrimDelay = 500ms;
constexpr Duration kDownloadTimeout = 120s;

constexpr std::string_view kCrossOrigin = "cross-origin websocket rejected";
constexpr std::string_view kNotYours = "this token may not act on ";
constexpr std::string_view kStreamUnsupported =
    "live log following supports docker/linux/k8s/windows environments only";
constexpr std::string_view kNoRemoteHost =
    "this environment is the machine the panel runs on; there is no remote host to follow";
constexpr std::string_view kInvalidService = "invalid service name";
constexpr std::string_view kNoProcessFollower =
    "following the log of a process of this machine is not available on this panel";
constexpr std::string_view kDownloadUnsupported =
    "downloading the complete log currently supports docker/linux/k8s environments only";
constexpr std::string_view kCouldNotFollow = "*** could not follow logs: ";

}  // namespace

// Shared with the host-service logs route.
extern const api::core::DesktopGate kLocalLogsGate;
// A const object at namespace scope is private to its file by default; the extern declaration
// before it is what lets the other route link to it.
const api::core::DesktopGate kLocalLogsGate{
    "VL_LOCALLOGS", "following logs on this machine",
    "these logs are files on the Velmora's own machine, and this panel is serving a workspace "
    "over the network — that machine is shared infrastructure, not yours to read. Set "
    "VL_LOCALLOGS=1 if this is a desktop instance reached through a proxy."};

namespace {

// The heap trim, when the registration gives none.
void trimHeap() { ::malloc_trim(0); }

// The open follow sockets of the whole process and their trim: the memory diagnostics'
// process-log follower counts with the log streams, so the count is one for the process.
struct Globals {
  std::atomic<int> open{0};
  std::atomic<int> pendingTrims{0};
  // Guards trim alone; the two counters are atomic and are used without it.
  std::mutex mu;
  // The log routes' registration gives it.
  std::function<void()> trim = trimHeap;
  // The delayed trim; one pending trim covers every stream that ends meanwhile.
  TaskGroup trims{1};
};

// Lives for the process: a delayed trim may still be pending when it ends.
Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

// The type of the panel's own machine ("windows" for a Windows panel): its services' logs are
// files of this machine.
bool LocalHostType(const actions::Env& env) {
  return env.Type == "windows" || env.Type == api::core::kLocalType;
}

void Audit(const http::Request& r, std::string_view action, std::string target,
           std::string result) {
  api::core::AuditRequest(r, std::string(action), std::move(target), "", std::move(result));
}

// For use after the upgrade, when an HTTP status can no longer be sent: the reason goes to the
// browser as a line of text.
void CouldNotFollow(wsterm::Conn& conn, const Error& err) {
  (void)conn.WriteText(std::string(kCouldNotFollow) + err.message() + " ***\r\n");
}

// A run-once stop shared by the tasks of one stream.
class Stopper {
 public:
  explicit Stopper(std::function<void()> stop) : stop_(std::move(stop)) {}
  // The time limit, the browser's departure and the normal end may all call this, from different
  // threads. call_once runs the stop for one of them and makes callers that come meanwhile wait
  // until it is done. The once_flag cannot be copied, so the callbacks hold a reference, and the
  // Stopper must outlive them.
  void operator()() { std::call_once(once_, stop_); }

 private:
  std::function<void()> stop_;
  std::once_flag once_;
};

// Reads the remote command's output in a blocking loop on the handler's thread. The loop cannot
// watch the clock or the browser itself, so both of them close the stream from outside, which ends
// the read.
void streamOverSSH(wsterm::Conn& conn, const ssh::Client& client, const std::string& command,
                   Duration max_life) {
  auto opened = ssh::OpenStream(client, command);
  if (!opened) return CouldNotFollow(conn, opened.error());
  std::shared_ptr<ssh::StreamSession> stream = std::move(*opened);
  Stopper stop([stream] { (void)stream->Close(); });
  // The time limit closes the stream from the process-wide deadline timer; the output is
  // pumped on this thread.
  auto [life, end_life] = Context::WithTimeout(Context::Background(), max_life);
  // Declared after stop and therefore destroyed before it; the destructor of a stop_callback waits
  // for a callback running on another thread, so the reference to stop stays valid.
  std::stop_callback at_limit(life.Token(), [&stop] { stop(); });
  // The browser's frames only tell that it went away; they are read without a thread.
  conn.ReadAsync([](std::string) {}, [&](const Error&) { stop(); });
  std::string buf(kSSHChunk, '\0');
  for (;;) {
    auto n = stream->Stdout->Read(buf.data(), buf.size());
    // An error and an end of output are treated alike: the follow is over and the cleanup below
    // runs.
    if (!n || *n == 0) break;
    if (!conn.WriteBinary(std::string_view(buf.data(), *n))) break;
  }
  end_life();
  // Needed when the log ended by itself or a write failed; if the limit or the browser has already
  // stopped the stream, this does nothing.
  stop();
  (void)conn.Close();
  // The read callback refers to stop in this frame, so reading has to end before the function
  // returns.
  conn.StopReading();
}

// Runs the command of a remote Windows host through the local PowerShell, which this
// platform may not have.
void followOverWinRM(wsterm::Conn& conn, platform::Command cmd, const actions::Env& env,
                     Duration max_life) {
  // Checked before starting, so that a missing PowerShell gives a message naming the environment
  // and not a bare start error.
  if (LookPath(cmd.spec.argv.front()).empty()) {
    return CouldNotFollow(conn, Error(Sprintf(api::core::kWinRMUnavailable, env.ID)));
  }
  streamLocalFollow(conn, std::move(cmd), max_life);
}

// On the panel's own machine the log file is found and followed directly; for a remote host the
// search and the following are done by one PowerShell script.
void streamWindowsLogFollow(wsterm::Conn& conn, const std::string& service, int lines,
                            const actions::Env& env, Duration max_life) {
  if (api::core::IsLocalEnv(env)) {
    // An empty path means that no file was found; the places tried are then listed to the browser,
    // so the user can see which directory setting to look at.
    auto [path, tried] = api::core::ResolveServiceLogFile(env.RootPath, env.LogsPath, service);
    if (!path.empty()) {
      api::core::LogConnOf<wsterm::Conn> logconn(conn);
      return api::core::StreamLocalFileFollow(logconn, path, lines);
    }
    (void)conn.WriteBinary(Sprintf("No log file found for '%s'. Looked in:\r\n", service));
    for (const auto& place : tried) (void)conn.WriteBinary(Sprintf("  - %s\r\n", place));
    return;
  }
  platform::Command cmd = platform::PowerShellCommand(windowsLogFollowScript(service, lines, env));
  cmd.spec.merge_stderr = true;
  followOverWinRM(conn, std::move(cmd), env, max_life);
}

// Keeps the open-stream count for one handler.
struct Counted {
  // Bound to the handler's scope, so the count also goes down when the upgrade fails or a follower
  // returns early.
  Counted() { LogStreamOpened(); }
  ~Counted() { LogStreamClosed(); }
};

}  // namespace

void LogStreamOpened() { globals().open.fetch_add(1); }

void LogStreamClosed() {
  // Only the decrement that reaches zero trims, so streams ending together trim once.
  // Counted as pending before the stream stops counting as open, so a caller that sees no open
  // stream and no pending trim knows none is on its way.
  globals().pendingTrims.fetch_add(1);
  // fetch_sub returns the value before the decrement. With two streams open, the first to close
  // sees 2, takes its pending mark back and leaves; the second sees 1 and schedules the trim.
  if (globals().open.fetch_sub(1) != 1) {
    globals().pendingTrims.fetch_sub(1);
    return;
  }
  auto started = globals().trims.Go([](std::stop_token stop) {
    // Declared first in the task, so it is destroyed last: the pending count drops after the trim
    // has run, and also when the task returns early.
    struct Done {
      ~Done() { globals().pendingTrims.fetch_sub(1); }
    } done;
    // Nobody notifies this condition variable and its predicate is always false, so the wait is a
    // sleep of 500 ms that a stop request cuts short.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, kTrimDelay, [] { return false; });
    // A stop request, as StopLogStreamTrims makes, skips the trim instead of running it early.
    if (stop.stop_requested()) return;
    std::function<void()> trim;
    {
      // The function is copied under the lock and called after it is released, so a slow trim does
      // not hold up a registration that wants to replace it.
      std::lock_guard g(globals().mu);
      trim = globals().trim;
    }
    if (trim) trim();
  });
  // If the group did not take the task, no Done exists to lower the count, so the mark is taken
  // back here.
  if (!started) globals().pendingTrims.fetch_sub(1);
}

// Stop comes first, because it wakes a task still in its delay; the wait is then for that task to
// finish, for at most the given limit.
bool StopLogStreamTrims(Duration limit) {
  globals().trims.Stop();
  return globals().trims.Wait(limit);
}

int PendingMemoryTrims() { return globals().pendingTrims.load(); }

int OpenLogStreams() { return globals().open.load(); }

// True for the panel's own machine when a runtime is named or the environment is Kubernetes. A
// local "linux" environment gives true with the runtime "docker" and false with a blank one, while
// a local "k8s" one needs no runtime.
bool canFollowLocally(std::string_view runtime, const actions::Env& env) {
  return api::core::IsLocalEnv(env) && (!TrimSpace(runtime).empty() || env.Type == "k8s");
}

// Puts -f right after "docker logs ", keeping a leading sudo: "sudo docker logs --tail 100 web"
// becomes "sudo docker logs -f --tail 100 web". A command of any other form comes back unchanged.
std::string insertFollowFlag(std::string_view command) {
  std::string_view prefix;
  std::string_view rest = command;
  if (rest.starts_with("sudo ")) {
    prefix = rest.substr(0, 5);
    rest.remove_prefix(5);
  }
  constexpr std::string_view kLogs = "docker logs ";
  if (!rest.starts_with(kLogs)) return std::string(command);
  return std::string(prefix) + std::string(kLogs) + "-f " + std::string(rest.substr(kLogs.size()));
}

// Builds a script that tries the file patterns in order, the configured log directory first, and
// stops at the first pattern with a match, taking its newest file. A newer file under a later
// pattern is therefore not chosen. Service, paths and host go in through PsQuote as PowerShell
// literals. Get-Content -Wait does not end by itself, so the follow lasts until the caller stops
// it.
std::string windowsLogFollowScript(std::string_view service, int lines, const actions::Env& env) {
  const std::string host = api::core::PsQuote(env.Host);
  const std::string parts[] = {
      Sprintf("$svc = %s", api::core::PsQuote(service)),
      Sprintf("$root = %s", api::core::PsQuote(env.RootPath)),
      Sprintf("$logsDir = %s", api::core::PsQuote(env.LogsPath)),
      Sprintf("$max = %d", lines),
      "$candidates = @()",
      "if ($logsDir) { $candidates += (Join-Path $logsDir ($svc + '*.log')) }",
      "$candidates += (Join-Path $root ('services\\' + $svc + '\\logs\\*.log'))",
      "$candidates += (Join-Path $root ('services\\' + $svc + '\\*.log'))",
      "$candidates += (Join-Path $root ('logs\\' + $svc + '*.log'))",
      "$found = $null",
      "foreach ($pattern in $candidates) {",
      "  $hit = Get-ChildItem -Path $pattern -ErrorAction SilentlyContinue |",
      "         Sort-Object LastWriteTime -Descending | Select-Object -First 1",
      "  if ($hit) { $found = $hit.FullName; break }",
      "}",
      "if ($found) {",
      Sprintf("  Write-Output ('Streaming ' + $found + ' on ' + %s + ' ...')", host),
      "  Get-Content -Path $found -Tail $max -Wait",
      "} else {",
      Sprintf("  Write-Output ('No log file found for ' + $svc + ' on ' + %s)", host),
      "}",
  };
  std::string script;
  for (const auto& line : parts) {
    if (!script.empty()) script += '\n';
    script += line;
  }
  return api::core::WinrmWrap(script, env);
}

// Keeps ASCII letters, digits, "-", "." and "_" and replaces the rest, so the name fits between
// the quotes of the download header: no quote, slash or line break can remain. "app/é1" becomes
// "app__1.log".
std::string logFileName(std::string_view service) {
  std::string out;
  // Character by character: a multi-byte character becomes one "_".
  for (size_t i = 0; i < service.size();) {
    unsigned char c = static_cast<unsigned char>(service[i]);
    // The leading bits of a UTF-8 character's first byte give its length, for example 110 for two
    // bytes. A byte that starts no character counts as one.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    // A character cut off at the end is taken byte by byte, so its first two bytes of three give
    // two "_".
    if (i + len > service.size()) len = 1;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out + ".log";
}

// Runs a command on this machine and sends its output, error output included, to the browser. Used
// for local runtimes, and for remote Windows hosts, whose PowerShell client runs here.
void streamLocalFollow(wsterm::Conn& conn, platform::Command cmd, Duration max_life) {
  cmd.spec.merge_stderr = true;
  auto started = Process::Start(cmd.spec);
  if (!started) return CouldNotFollow(conn, started.error());
  std::unique_ptr<Process> proc = std::move(*started);
  Stopper stop([&] { platform::KillShellTree(proc.get()); });
  // The browser's frames only tell that it went away; they are read without a thread.
  conn.ReadAsync([](std::string) {}, [&](const Error&) { stop(); });
  // The program's output goes to the browser from this thread; the time limit ends the wait,
  // which then ends the program.
  auto [life, end_life] = Context::WithTimeout(Context::Background(), max_life);
  // After a failed write the program is stopped, but chunks may still arrive until Wait returns;
  // the flag drops them instead of writing to a closed connection.
  bool sending = true;
  proc->Wait(life, [&](std::string_view chunk) {
    if (sending && !conn.WriteBinary(chunk)) {
      sending = false;
      stop();
    }
  });
  end_life();
  // Wait also returns when the time limit passes, and the program may still be running then. proc
  // must stay alive until reading has stopped, since the browser callback uses it through stop.
  stop();
  (void)conn.Close();
  conn.StopReading();
}

// Decides by runtime, environment type and machine how the log can be followed. Every refusal is
// an HTTP answer given before the upgrade; a failure to start the follow comes later and is
// written into the stream.
void handleLogStream(const LogStreamDeps& deps, http::ResponseWriter& w, http::Request& r) {
  // Browsers do not apply the same-origin policy to websockets, so the server has to compare the
  // origin itself.
  if (!api::core::SameOriginWS(r)) return api::core::WriteJSONError(w, 403, kCrossOrigin);
  const auto& q = r.Query();
  const std::string env_id = q.Get("env");
  const std::string service = q.Get("service");
  const std::string runtime(TrimSpace(q.Get("runtime")));
  const std::string pid = q.Get("pid");
  auto store = api::core::Cfg(r);
  // This route's scope check comes after the lookup and answers in its own words.
  auto loaded = api::core::LoadEnvForRequest(
      w, r, env_id, {.scope = api::core::EnvAccess::Scope::kNone, .host_guard = false});
  if (!loaded) return;
  const auto& env = *loaded;
  if (!api::core::RequestEnvAllowed(r, env_id)) {
    return api::core::WriteJSONError(w, 403, std::string(kNotYours) + env_id);
  }
  // A pid selects the process follower, and service and runtime play no part in it. A panel
  // registered without that follower answers 501.
  if (!pid.empty()) {
    if (!deps.process_logs) return api::core::WriteJSONError(w, 501, kNoProcessFollower);
    return deps.process_logs(w, r, env_id, pid, env);
  }
  if (!(env.IsPosix() || env.Type == "windows")) {
    return api::core::WriteJSONError(w, 501, kStreamUnsupported);
  }
  auto effective = api::core::RuntimeEnv(runtime, env);
  if (!effective) return api::core::WriteJSONError(w, 400, effective.error().message());
  const bool local = canFollowLocally(runtime, env);
  // On the panel's own machine there are three cases: a named runtime or Kubernetes runs a local
  // command, no runtime on a type accepted by LocalHostType reads files, and anything else gets
  // 501.
  const bool localFiles = api::core::IsLocalEnv(env) && LocalHostType(env) && runtime.empty();
  if (localFiles) {
    if (std::string reason = kLocalLogsGate.Unavailable(r); !reason.empty()) {
      return api::core::WriteJSONError(w, 403, reason);
    }
  } else if (api::core::IsLocalEnv(env) && !local) {
    return api::core::WriteJSONError(w, 501, kNoRemoteHost);
  }
  // Log files of this machine have passed their own gate above, so the general check of the host
  // target is for the other cases.
  if (!localFiles) {
    if (std::string reason = api::core::HostTargetError(env); !reason.empty()) {
      return api::core::WriteJSONError(w, 403, reason);
    }
  }
  // Checked against the effective environment, because the permitted names depend on the runtime,
  // and before the name goes into a command, a script or a file pattern.
  if (service.empty() || !api::core::ValidServiceNameFor(service, *effective)) {
    return api::core::WriteJSONError(w, 400, kInvalidService);
  }
  const int lines = api::core::LogStreamLines(r);
  std::string command;
  // Without a runtime, Windows and local files need no command here: streamWindowsLogFollow finds
  // the file or builds its own script.
  if (!(runtime.empty() && (env.Type == "windows" || localFiles))) {
    const actions::Env& target = runtime.empty() ? env : *effective;
    actions::CommandOptions opts;
    opts.Services = {service};
    opts.Lines = lines;
    // For Kubernetes the command builder adds the follow option itself; for other targets
    // insertFollowFlag edits the finished command, so the flag is not set twice.
    opts.Follow = target.IsK8s();
    auto built = actions::BuildServiceCommand("service.logs", target, opts);
    if (!built) return api::core::WriteJSONError(w, 400, built.error().message());
    command = target.IsK8s() ? *built : insertFollowFlag(*built);
  }

  // Written before the upgrade, so "ok" means that the request passed its checks, whatever the
  // stream does later.
  Audit(r, "service.logs.follow", env_id + "/" + service, "ok");
  // Declared before the connection and so destroyed after it: the trim is scheduled once the
  // connection object is gone.
  Counted counted;
  auto upgraded = wsterm::Upgrade(w, r);
  if (!upgraded) return;
  wsterm::Conn& conn = **upgraded;
  // The local case must come first, since a local Windows environment with a runtime would also
  // match the next branch and be sent over WinRM.
  if (local) {
    streamLocalFollow(
        conn,
        env.IsPowerShell() ? platform::PowerShellCommand(command) : platform::ShellCommand(command),
        deps.max_life);
  } else if (env.Type == "windows" && !runtime.empty()) {
    followOverWinRM(conn, api::core::WinRMCommand(command, env), env, deps.max_life);
  } else if (env.Type == "windows" || localFiles) {
    streamWindowsLogFollow(conn, service, lines, env, deps.max_life);
  } else {
    streamOverSSH(conn, api::core::EnvSSHSpec(store, env), command, deps.max_life);
  }
  (void)conn.Close();
}

// Collects the complete log in memory before answering. That costs memory for a large log, but the
// status and the length can still depend on how the command ended.
void handleLogDownload(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auto& q = r.Query();
  const std::string env_id = q.Get("env");
  const std::string service = q.Get("service");
  const std::string runtime = q.Get("runtime");
  auto store = api::core::Cfg(r);
  // This route's scope check comes after the lookup and answers in its own words.
  auto loaded = api::core::LoadEnvForRequest(
      w, r, env_id, {.scope = api::core::EnvAccess::Scope::kNone, .host_guard = false});
  if (!loaded) return;
  const auto& env = *loaded;
  if (!api::core::RequestEnvAllowed(r, env_id)) {
    return api::core::WriteJSONError(w, 403, std::string(kNotYours) + env_id);
  }
  if (!api::core::GuardHostTarget(w, r, env)) return;
  auto effective = api::core::RuntimeEnv(runtime, env);
  if (!effective) return api::core::WriteJSONError(w, 400, effective.error().message());
  if (service.empty() || !api::core::ValidServiceNameFor(service, *effective)) {
    return api::core::WriteJSONError(w, 400, kInvalidService);
  }
  if (!effective->IsPosix()) return api::core::WriteJSONError(w, 501, kDownloadUnsupported);
  actions::CommandOptions opts;
  opts.Services = {service};
  opts.WholeLog = true;
  auto command = actions::BuildServiceCommand("service.logs", *effective, opts);
  if (!command) return api::core::WriteJSONError(w, 400, command.error().message());

  actions::RunResult run = api::core::RunEnvCommandTimeout(store, *command, kDownloadTimeout, env);
  // Unlike the follow, this entry is written after the run and so records its outcome.
  Audit(r, "service.logs.download", env_id + "/" + service,
        run.ok() ? "ok" : "error: " + run.error->message());
  // A failed run is answered with 502 only if it produced nothing but blanks; otherwise the
  // partial log is sent with 200 and a closing note.
  if (!run.ok() && TrimSpace(run.output).empty()) {
    return api::core::WriteJSONError(w, 502, run.error->message());
  }
  std::string body = std::move(run.output);
  if (!run.ok()) {
    // What the host produced before it failed is kept, with a note on why it ends there.
    if (!body.ends_with('\n')) body += '\n';
    body +=
        "\n*** log ends here: the host stopped producing it -- " + run.error->message() + " ***\n";
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Disposition", "attachment; filename=\"" + logFileName(service) + "\"");
  // Taken after the note has been added, so the length covers it.
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// Sets the process-wide trim before the routes can open a stream; an empty function falls back to
// trimHeap. The lock is needed because a delayed trim may be reading the function at that moment.
void RegisterLogStreamRoutes(http::ServeMux& mux, LogStreamDeps deps) {
  {
    std::lock_guard lock(globals().mu);
    globals().trim = deps.memory_trim ? deps.memory_trim : trimHeap;
  }
  mux.Handle(
      "/api/logs/stream",
      api::core::RequireRole(auth::Role::kOperator, api::core::WithDeps(deps, handleLogStream)));
  mux.Handle("/api/logs/download",
             api::core::RequireRole(auth::Role::kOperator, handleLogDownload));
}

}  // namespace vl::modules::services
