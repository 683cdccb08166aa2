/*
 * Opens, lists and closes local ports that lead to a service, either through an SSH tunnel to a
 * host or through a kubectl process that is restarted when it ends. An open reserves a slot and a
 * local port in the registry, starts the forward, waits for it to work and then commits it. A
 * background task per forward keeps its state current. Closing takes the forward out of the
 * registry and cancels its stop context, which ends that task. Locks are taken registry first,
 * then the forward's own.
 */
#include "api/modules/services/forwards/portforwards.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "actions/k8s_forward.h"
#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/core/with_deps.h"
#include "api/modules/services/forwards/bytepipe.h"
#include "api/modules/services/forwards/portforwards_internal.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "platform/host_commands.h"
#include "ssh/connection.h"
#include "ssh/interactive.h"
#include "ssh/pool.h"
#include "ssh/tunnel.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;

// Counted per scope, not for the whole process.
constexpr size_t kMaxForwards = 16;
// Runs in a row that forwarded for less than timings.shortRun.
constexpr int kGiveUpAfter = 6;
constexpr size_t kMaxLine = 64 * 1024;
constexpr int kRemoteCols = 200;
constexpr int kRemoteRows = 24;
constexpr size_t kBodyLimit = 1 << 20;

const api::core::DesktopGate kPortForwardGate{
    "VL_PORTFORWARD", "port forwarding",
    "a forwarded port opens on the Velmora's own machine, and this panel is serving a workspace "
    "over the network -- that machine is shared infrastructure, and a port on it is not one you "
    "could reach. Set VL_PORTFORWARD=1 if this is a desktop instance reached through a proxy."};

constexpr std::string_view kBadPort = "port must be the port the service listens on (1-65535)";
constexpr std::string_view kBadLocalPort =
    "localPort must be 1-65535, or left out for the same port";
constexpr std::string_view kInvalidService = "invalid service name";
constexpr std::string_view kTooMany = "%d port forwards are already open; stop one first";
constexpr std::string_view kPortInUse =
    "localhost:%d is already in use on this machine; pick another local port";
constexpr std::string_view kNoSuchForward = "no such port forward";

// The process-wide registry. Its lock guards the maps only and is never held while anything
// starts, stops or waits. It lives for the process, like the supervisors that may outlast a
// shutdown.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<portForward>> forwards;
  // Opens of a workspace that passed the limit and have not finished yet.
  std::map<std::string, size_t> pending;
  // Local ports chosen by those opens.
  std::set<int> reservedPorts;

  // Opens still in progress count too: 14 forwards and 2 pending opens make 16, and the next open
  // of that scope is refused.
  size_t CountLocked(const std::string& scope) const {
    size_t n = 0;
    for (const auto& [id, f] : forwards) n += f->scope() == scope ? 1 : 0;
    auto it = pending.find(scope);
    return n + (it == pending.end() ? 0 : it->second);
  }
  // Looks across scopes, because all forwards share this machine's ports. A forward whose kubectl
  // is restarting may have nothing bound, yet its port has to stay taken, so the comparison goes
  // by the recorded address and not by what is listening.
  bool ReservedLocked(int port) const {
    if (reservedPorts.contains(port)) return true;
    const std::string local = Sprintf("127.0.0.1:%d", port);
    for (const auto& [id, f] : forwards) {
      if (f->snapshot().Local == local) return true;
    }
    return false;
  }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The watchers and supervisors of the open forwards; each ends with its forward.
TaskGroup& forwardTaskGroup() {
  // Never deleted, so no destructor runs at exit while a task is still in the group.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

// Takes back an open's reservation unless the open completed.
class Reservation {
 public:
  // The caller has already counted the open in pending and inserted the port, under the same lock;
  // the object only undoes that. Its destructor takes the registry lock, so it must not run on a
  // thread that holds it.
  Reservation(std::string scope, int port) : scope_(std::move(scope)), port_(port) {}
  ~Reservation() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    ReleaseLocked(reg);
  }
  // Reserves `port` in place of the reserved one.
  void MoveLocked(Registry& reg, int port) {
    reg.reservedPorts.erase(port_);
    port_ = port;
    reg.reservedPorts.insert(port_);
  }
  // Adds the forward and drops the reservation in one step.
  void Commit(std::shared_ptr<portForward> f) {
    // Both changes happen under one lock, so a count sees the open either as pending or as a
    // forward, never as both or neither, and the port has no moment in which it looks free.
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.forwards[f->id()] = std::move(f);
    ReleaseLocked(reg);
  }

 private:
  void ReleaseLocked(Registry& reg) {
    // Commit releases first and the destructor runs later; without the flag the count would drop
    // twice.
    if (released_) return;
    released_ = true;
    if (--reg.pending[scope_] == 0) reg.pending.erase(scope_);
    reg.reservedPorts.erase(port_);
  }
  std::string scope_;
  int port_;
  bool released_ = false;
};

// ---- Processes and tunnels --------------------------------------------------------------------

class localForwardProc : public forwardProc {
 public:
  static Result<std::unique_ptr<forwardProc>> Start(const std::string& command,
                                                    const actions::Env& env) {
    platform::Command cmd =
        env.IsPowerShell() ? platform::PowerShellCommand(command) : platform::ShellCommand(command);
    cmd.spec.merge_stderr = true;
    auto p = Process::Start(cmd.spec);
    if (!p) return Fail(p.error());
    return std::unique_ptr<forwardProc>(new localForwardProc(std::move(*p)));
  }
  // The order matters. Stop ends the process, CloseRead frees the waiter if it is blocked writing
  // into a full pipe, and only then can the join return.
  ~localForwardProc() override {
    Stop();
    out_.CloseRead();
    waiter_.join();
  }
  ssh::Reader& Output() override { return out_; }
  void Stop() override { platform::KillShellTree(proc_.get()); }
  Result<void> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  explicit localForwardProc(std::unique_ptr<Process> p) : proc_(std::move(p)) {
    // Started in the body and not in the initializer list: mu_, cv_ and done_ are declared after
    // waiter_ and would not exist yet.
    waiter_ = std::thread([this] {
      ProcessResult res =
          proc_->Wait(Context::Background(), [this](std::string_view chunk) { out_.Write(chunk); });
      // Ends the reader's stream before the exit is announced, so whoever learns of the end can
      // read the output through to its last byte.
      out_.CloseWrite();
      std::lock_guard lock(mu_);
      if (!res.Success()) err_ = Error(res.StatusText());
      done_ = true;
      cv_.notify_all();
    });
  }

  std::unique_ptr<Process> proc_;
  BytePipe out_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
};

class remoteForwardProc : public forwardProc {
 public:
  explicit remoteForwardProc(std::unique_ptr<ssh::Shell> shell) : shell_(std::move(shell)) {}
  ssh::Reader& Output() override { return *shell_->Stdout; }
  void Stop() override { (void)shell_->Close(); }
  Result<void> Wait() override { return shell_->Wait(); }

 private:
  std::unique_ptr<ssh::Shell> shell_;
};

// Binds and listens for a moment, so the answer holds for that instant; failure to get a socket
// counts as not free. The registry's reservation keeps other opens of this process away, but not
// other programs.
bool PortFreeOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A port the system assigns on 127.0.0.1, or 0.
int AnyFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// An SSH tunnel from `local` to `remote` through the client; the result closes it.
Result<std::function<void()>> openForwardTunnel(const ssh::Client& client,
                                                const std::string& remote,
                                                const std::string& local) {
  auto t = ssh::OpenTunnelAt(&client, remote, local);
  if (!t) return Fail(t.error());
  // std::function needs a callable that can be copied, so the tunnel is held by a shared pointer
  // and lives as long as a copy of the closer.
  std::shared_ptr<ssh::Tunnel> tunnel = std::move(*t);
  return std::function<void()>([tunnel] { (void)tunnel->Close(); });
}

// The command line under a 200 x 24 terminal on the SSH host.
Result<std::unique_ptr<forwardProc>> startRemoteForward(const ssh::Client& client,
                                                        const std::string& command) {
  // With exec the command takes the place of the remote shell, so no shell stays between the
  // session and kubectl.
  auto shell = ssh::OpenShell(client, "exec " + command, kRemoteCols, kRemoteRows);
  if (!shell) return Fail(shell.error());
  return std::unique_ptr<forwardProc>(new remoteForwardProc(std::move(*shell)));
}

// Whether the SSH connection of a host forward still works (a session can be opened on it).
Result<void> checkHostConnection(const ssh::Client& client, const Context& ctx) {
  auto session = ssh::getSession(client, ctx);
  if (!session) return Fail(session.error());
  (*session)->Close();
  return Ok();
}

// ---- Choosing ---------------------------------------------------------------------------------

bool SSHType(const actions::Env& env) {
  return env.Type == "k8s" || env.Type.empty() || env.Type == "linux" || env.Type == "docker";
}

// A port the system assigns that no other forward holds. Called under the registry lock.
Result<int> systemPortLocked(const Registry& reg, const std::function<int()>& free_port) {
  // The system may offer a port that belongs to a forward with nothing listening at the moment,
  // such as one between two kubectl runs, so each offer is checked and another is asked for, up to
  // 8 times.
  for (int attempt = 0; attempt < 8; attempt++) {
    int p = free_port ? free_port() : AnyFreePort();
    if (p == 0) return Fail(Sprintf("no free local port: %v", Error::FromErrno("listen", errno)));
    if (!reg.ReservedLocked(p)) return p;
  }
  return Fail("no free local port: every port offered is taken by another forward");
}

// The local port: the wanted one, else the service's own, else one the system assigns.
// Called under the registry lock.
Result<int> pickLocalPortLocked(const Registry& reg, int port, int want,
                                const std::function<int()>& free_port) {
  auto usable = [&](int p) { return !reg.ReservedLocked(p) && PortFreeOnLoopback(p); };
  // A port asked for by number is taken or refused, never swapped. Without one, service port 8080
  // gives local 8080 when that is free, and otherwise a port from the system.
  if (want > 0) {
    if (usable(want)) return want;
    return Fail(Sprintf(kPortInUse, want));
  }
  if (usable(port)) return port;
  return systemPortLocked(reg, free_port);
}

// The SSH tunnel of a remote kubectl: from the panel's fixed local port to the port kubectl
// bound on the SSH host, which may change from run to run.
struct relay {
  std::mutex mu;
  std::string target;
  std::function<void()> close;

  Result<void> Check(const ssh::Client& client, int reported, int local) {
    std::lock_guard lock(mu);
    std::string want = Sprintf("127.0.0.1:%d", reported);
    if (close && target == want) return Ok();
    // The old tunnel has to go first, since both listen on the same local port. If kubectl
    // reported 40001 before and reports 40217 now, the tunnel to 40001 is closed and one to 40217
    // opened.
    if (close) close();
    // Cleared before the attempt, so that after a failure the next Check opens a tunnel and
    // Cleanup does not close the old one again.
    close = nullptr;
    target.clear();
    auto t = openForwardTunnel(client, want, Sprintf("127.0.0.1:%d", local));
    if (!t) return Fail(t.error());
    close = std::move(*t);
    target = want;
    return Ok();
  }
  void Cleanup() {
    std::lock_guard lock(mu);
    if (close) close();
    close = nullptr;
    target.clear();
  }
};

struct kubectlRunner {
  StartFn start;
  PortCheckFn check;
  std::function<void()> cleanup;
};

Result<kubectlRunner> kubectlForwardRunner(const std::shared_ptr<cfgstore::Store>& store,
                                           forwardPlan plan, const std::string& service, int local,
                                           int port, const actions::Env& env,
                                           const actions::Env& view) {
  kubectlRunner k;
  if (plan == forwardPlan::kLocalKubectl) {
    auto cmd = actions::K8sPortForwardCommand(service, local, port, view);
    if (!cmd) return Fail(cmd.error());
    k.start = [cmd = *cmd, env] { return localForwardProc::Start(cmd, env); };
    // The address shown to the user is fixed, so a kubectl listening elsewhere counts as a failed
    // run.
    k.check = [local](int reported) -> Result<void> {
      if (reported == local) return Ok();
      return Fail(Sprintf("kubectl forwarded localhost:%d, not the localhost:%d asked for",
                          reported, local));
    };
    k.cleanup = [] {};
    return k;
  }
  // Local port 0 lets kubectl take any port on the SSH host; the check then points the relay at
  // the one it reports.
  auto cmd = actions::K8sPortForwardCommand(service, 0, port, view);
  if (!cmd) return Fail(cmd.error());
  ssh::Client client = api::core::EnvSSHSpec(store, env);
  // Shared by check and cleanup, and captured by value with the rest, because the supervisor uses
  // these closures after the request has ended.
  auto r = std::make_shared<relay>();
  k.start = [client, cmd = *cmd] { return startRemoteForward(client, cmd); };
  k.check = [client, r, local](int reported) { return r->Check(client, reported, local); };
  k.cleanup = [r] { r->Cleanup(); };
  return k;
}

// Keeps a host forward's state honest: the tunnel dials through the environment's SSH
// connection for every connection it accepts, so a broken connection shows only here.
void watchHostForward(std::shared_ptr<portForward> f, ssh::Client client) {
  // Refused only once shutdown has begun, which ends the forward anyway.
  (void)forwardTaskGroup().Go([f = std::move(f), client = std::move(client)](std::stop_token) {
    const std::string name = f->snapshot().EnvName;
    while (!f->stop().WaitFor(f->timings().hostCheck)) {
      auto ok = checkHostConnection(client, f->stop());
      // A close during the probe can make it fail; that must not be shown as a broken connection.
      if (f->stop().Done()) return;
      if (ok) {
        f->set("forwarding", "");
      } else {
        f->set("reconnecting", Sprintf("the SSH connection to %s is broken: %v", name, ok.error()));
      }
    }
  });
}

void Audit(const http::Request& r, std::string_view action, const portForwardView& v) {
  api::core::AuditRequest(r, std::string(action), Sprintf("%s/%s:%d", v.EnvID, v.Service, v.Port),
                          "local=" + v.Local, "ok");
}

std::string scopeOf(const http::Request& r, const cfgstore::Store& store) {
  // The prefixes keep the two kinds of identifier apart, so a store scope "a" and a tenant "a" do
  // not share forwards; an empty scope is the single-host panel.
  if (std::string scope = cfgstore::ScopeOf(store); !scope.empty()) return "w:" + scope;
  // A workspace request whose store is unknown shares nothing with the single-host panel.
  if (auto [id, found] = api::core::TenantOf(r); found) return "t:" + id;
  return "";
}

std::shared_ptr<portForward> findPortForward(const std::string& scope, const std::string& env_id,
                                             std::string_view runtime, const std::string& service,
                                             int port) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  std::string_view rt = TrimSpace(runtime);
  // The local port is not compared: a request for the same service with another localPort gets the
  // forward that is already open.
  for (const auto& [id, f] : reg.forwards) {
    if (f->scope() != scope) continue;
    portForwardView v = f->snapshot();
    if (v.EnvID == env_id && TrimSpace(v.Runtime) == rt && v.Service == service && v.Port == port) {
      return f;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

Result<std::string> newDebugTunnelID() { return Base64URLEncode(RandomBytes(9)); }

std::string requestScope(const http::Request& r) { return scopeOf(r, *api::core::Cfg(r)); }

int forwardTasks() { return static_cast<int>(forwardTaskGroup().Running()); }

bool PortForwardAvailable(const http::Request& r) { return kPortForwardGate.Available(r); }

// ---- One forward ------------------------------------------------------------------------------

portForward::portForward(portForwardView view, std::string scope, forwardTimings timings)
    : view_(std::move(view)), scope_(std::move(scope)), timings_(std::move(timings)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
}

portForwardView portForward::snapshot() const {
  std::lock_guard lock(mu_);
  return view_;
}

void portForward::set(std::string_view state, std::string_view message) {
  std::lock_guard lock(mu_);
  view_.State = std::string(state);
  // Going to "forwarding" clears the message; in other states an empty message leaves the last
  // reason standing.
  if (!message.empty() || state == "forwarding") view_.Message = std::string(message);
}

void portForward::addRestart() {
  std::lock_guard lock(mu_);
  view_.Restarts++;
}

void portForward::end() {
  // Repeated calls do nothing. Cancelling comes first, so the watcher is told to stop before the
  // tunnel is closed. A kubectl forward has no release; its supervisor cleans up after the cancel.
  std::call_once(ended_, [this] {
    cancel_();
    if (release) release();
  });
}

// ---- The supervisor ---------------------------------------------------------------------------

kubectlRun runKubectlOnce(portForward& f, const StartFn& start, const PortCheckFn& check,
                          const std::function<void()>& started) {
  // One run from start to end. Two threads feed State: the reader turns output into a port and a
  // last line, the waiter records the exit. This thread waits for a port, the exit, a stop or the
  // time limit, whichever is first. An error in the result means forwarding never began; a run
  // that did forward returns its duration and no error.
  auto proc = start();
  if (!proc) return {"", Duration{0}, proc.error()};
  forwardProc& p = **proc;

  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<int> port;
    bool ended = false;
    std::optional<Error> endError;
    std::string last;
  } st;

  std::thread reader([&] {
    auto handle = [&](std::string_view raw) {
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      std::string_view line = TrimSpace(raw);
      if (line.empty() || line.starts_with("Handling connection for")) return;
      std::lock_guard lock(st.mu);
      if (auto port = actions::ParseForwardingPort(line)) {
        if (!st.port) {
          st.port = *port;
          st.cv.notify_all();
        }
        return;
      }
      if (line.starts_with("Forwarding from")) return;
      st.last = std::string(line);
    };
    std::string pending;
    std::string buf(4096, '\0');
    bool discarding = false;  // a line longer than the limit ends the reading of this run
    for (;;) {
      auto n = p.Output().Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      // Reading goes on without keeping anything: a full pipe would block the process, and its
      // exit would not be seen.
      if (discarding) continue;
      pending.append(buf.data(), *n);
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        handle(std::string_view(pending).substr(0, at));
        pending.erase(0, at + 1);
      }
      if (pending.size() > kMaxLine) {
        discarding = true;
        pending.clear();
      }
    }
    if (!discarding && !pending.empty()) handle(pending);
  });
  std::thread waiter([&] {
    auto res = p.Wait();
    std::lock_guard lock(st.mu);
    st.ended = true;
    if (!res) st.endError = res.error();
    st.cv.notify_all();
  });
  // Each path out has to call this once: both threads use locals of this function, and a
  // std::thread destroyed while joinable ends the program. The process is stopped without the
  // lock, which the waiter needs to record the exit, and joining the reader means the last line is
  // final.
  auto finish = [&] {
    {
      std::unique_lock lock(st.mu);
      if (!st.ended) {
        lock.unlock();
        p.Stop();
      }
    }
    waiter.join();
    reader.join();
  };
  auto lastLine = [&] {
    std::lock_guard lock(st.mu);
    return st.last;
  };

  std::unique_lock lock(st.mu);
  st.cv.wait_for(lock, f.stop().Token(), f.timings().startLimit,
                 [&] { return st.ended || st.port.has_value(); });
  const bool ended = st.ended;
  const std::optional<int> port = st.port;
  lock.unlock();

  // Tested first, so a close during startup is not reported as a timeout.
  if (f.stop().Done()) {
    finish();
    return {lastLine(), Duration{0}, Error("stopped")};
  }
  // Also taken when a port was printed before the exit: nothing is listening any more. The reason
  // falls back from the last line to the exit error to a fixed text.
  if (ended) {
    finish();  // the output is read to its end: the reason is kubectl's last word
    std::string reason = lastLine();
    std::optional<Error> endError;
    {
      std::lock_guard g(st.mu);
      endError = st.endError;
    }
    if (reason.empty() && endError) reason = endError->message();
    if (reason.empty()) reason = "kubectl ended before it started forwarding";
    return {reason, Duration{0}, Error(reason)};
  }
  if (!port) {
    finish();
    std::string last = lastLine();
    if (last.empty()) last = "no answer";
    return {last, Duration{0},
            Error(Sprintf("kubectl did not start forwarding within %s: %s", f.timings().startLimit,
                          last))};
  }
  // For a remote kubectl this opens the tunnel, so a reported port alone does not yet make a
  // working forward.
  if (auto ok = check(*port); !ok) {
    finish();
    return {lastLine(), Duration{0}, ok.error()};
  }
  // Set before started(), which wakes the handler that opened the forward; its reply is a snapshot
  // and should already say "forwarding".
  f.set("forwarding", "");
  started();
  auto since = std::chrono::steady_clock::now();
  lock.lock();
  st.cv.wait(lock, f.stop().Token(), [&] { return st.ended; });
  lock.unlock();
  finish();
  auto forwarded = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - since);
  return {lastLine(), forwarded, std::nullopt};
}

void superviseKubectlForward(std::shared_ptr<portForward> f, StartFn start, PortCheckFn check,
                             std::function<void()> cleanup,
                             std::shared_ptr<std::promise<std::optional<Error>>> result) {
  bool started = false;
  bool sent = false;
  auto send = [&](std::optional<Error> e) {
    // A promise takes one value; a second set_value would throw.
    if (sent) return;
    sent = true;
    result->set_value(std::move(e));
  };
  auto onStarted = [&] {
    if (started) return;
    started = true;
    send(std::nullopt);
  };
  int failures = 0;
  for (;;) {
    kubectlRun run = runKubectlOnce(*f, start, check, onStarted);
    if (f->stop().Done()) {
      // The opener is blocked on the promise and needs an answer even when the forward is stopped
      // before it ever worked.
      if (!started) send(Error("stopped"));
      cleanup();
      return;
    }
    if (!started) {
      send(run.error.value_or(Error(run.line)));  // a first start is never retried
      cleanup();
      return;
    }
    // A run that lasted at least shortRun wipes the count, so only quick endings in a row lead to
    // giving up. Restarts that never forwarded report a duration of 0 and count as well.
    failures = run.forwarded < f->timings().shortRun ? failures + 1 : 0;
    std::string reason = !run.line.empty() ? run.line
                         : run.error       ? run.error->message()
                                           : std::string("kubectl ended");
    if (failures >= kGiveUpAfter) {
      f->set("failed",
             Sprintf("stopped retrying after %d failures in a row: %s", failures, reason));
      // Idles until the forward is closed, which leaves it listed as failed with its reason;
      // cleanup waits until then.
      while (!f->stop().WaitFor(24h)) {
      }
      cleanup();
      return;
    }
    f->addRestart();
    f->set("reconnecting", reason);
    const auto& backoff = f->timings().backoff;
    // After a long run failures is 0 and the first delay applies; the first short one uses the
    // second entry, and counts beyond the list keep its last entry. The list must not be empty.
    Duration delay = backoff[std::min<size_t>(static_cast<size_t>(failures), backoff.size() - 1)];
    if (f->stop().WaitFor(delay)) {
      cleanup();
      return;
    }
  }
}

Result<forwardPlan> planForward(const actions::Env& env, const actions::Env& view) {
  // env says how the machine is reached, view which runtime is asked for. A remote linux host
  // viewed as k8s runs kubectl over SSH, viewed as docker it gets a tunnel, and this machine
  // viewed as k8s runs kubectl itself.
  const bool here = api::core::IsLocalEnv(env);
  if (env.Type == "windows" && !here) {
    return Fail(
        Sprintf("environment %q is a remote Windows host, reached over WinRM, which cannot carry a "
                "forwarded port; a forward needs an SSH route or this machine",
                env.ID));
  }
  if (view.Type == "k8s") {
    if (here) return forwardPlan::kLocalKubectl;
    if (SSHType(env)) return forwardPlan::kRemoteKubectl;
    return Fail(Sprintf("environment %q has no route for a forward", env.ID));
  }
  if (here) {
    return Fail(Sprintf(
        "environment %q is this machine: a port its services listen on is already on localhost",
        env.ID));
  }
  if (SSHType(env)) return forwardPlan::kHostTunnel;
  return Fail(Sprintf("environment %q (type %q) has no route for a forward", env.ID, env.Type));
}

// ---- Routes -----------------------------------------------------------------------------------

void handlePortForwardList(http::ResponseWriter& w, http::Request& r) {
  const std::string scope = requestScope(r);
  std::vector<portForwardView> views;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& [id, f] : reg.forwards) {
      if (f->scope() != scope) continue;
      portForwardView v = f->snapshot();
      if (api::core::RequestEnvAllowed(r, v.EnvID)) views.push_back(std::move(v));
    }
  }
  // The map is ordered by random ID; this puts the oldest forward first.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.Since < b.Since; });
  json::Object out;
  out["available"] = PortForwardAvailable(r);
  out["forwards"] = json::ToValue(views);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handlePortForwardOpen(const PortForwardDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (std::string reason = kPortForwardGate.Unavailable(r); !reason.empty()) {
    return api::core::WriteJSONError(w, 403, reason);
  }
  portForwardRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  req.Service = std::string(TrimSpace(req.Service));
  if (req.Port < 1 || req.Port > 65535) return api::core::WriteJSONError(w, 400, kBadPort);
  if (req.LocalPort < 0 || req.LocalPort > 65535) {
    return api::core::WriteJSONError(w, 400, kBadLocalPort);
  }
  const std::string env_id(TrimSpace(req.EnvID));
  auto store = api::core::Cfg(r);
  auto loaded = api::core::LoadEnvForRequest(w, r, env_id, {.shown_id = req.EnvID});
  if (!loaded) return;
  const auto& env = *loaded;
  auto view = api::core::RuntimeEnv(req.Runtime, env);
  if (!view) return api::core::WriteJSONError(w, 400, view.error().message());
  if (req.Service.empty() || !api::core::ValidServiceNameFor(req.Service, *view)) {
    return api::core::WriteJSONError(w, 400, kInvalidService);
  }
  auto plan = planForward(env, *view);
  if (!plan) return api::core::WriteJSONError(w, 400, plan.error().message());
  const std::string runtime(TrimSpace(req.Runtime));
  const std::string scope = scopeOf(r, *store);
  // Looked up before the limit, so asking again for an open forward works even when the scope is
  // full.
  if (auto existing = findPortForward(scope, env.ID, runtime, req.Service, req.Port)) {
    json::Object out;
    out["forward"] = json::ToValue(existing->snapshot());
    out["existing"] = true;
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }

  // The limit and the local port are taken under one lock, so that opens running at the same
  // time can neither pass the limit together nor pick the same port.
  int local = 0;
  std::optional<Reservation> reservation;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    size_t open = reg.CountLocked(scope);
    if (open >= kMaxForwards) {
      return api::core::WriteJSONError(w, 429, Sprintf(kTooMany, open));
    }
    auto picked = pickLocalPortLocked(reg, req.Port, req.LocalPort, deps.free_port);
    if (!picked) return api::core::WriteJSONError(w, 409, picked.error().message());
    local = *picked;
    reg.pending[scope]++;
    reg.reservedPorts.insert(local);
    // Created last: the early returns above leave it empty, so no destructor asks for the lock
    // this block still holds. From here every return gives the slot and port back until Commit.
    reservation.emplace(scope, local);
  }
  auto id = newDebugTunnelID();
  if (!id) return api::core::WriteJSONError(w, 500, id.error().message());

  portForwardView v;
  v.ID = *id;
  v.EnvID = env.ID;
  v.EnvName = api::core::EnvDisplayName(env);
  v.Runtime = runtime;
  v.Service = req.Service;
  v.Port = req.Port;
  v.Local = Sprintf("127.0.0.1:%d", local);
  v.URL = Sprintf("http://localhost:%d", local);
  v.Since = Now();
  if (*plan == forwardPlan::kHostTunnel) {
    v.Kind = "host";
    ssh::Client client = api::core::EnvSSHSpec(store, env);
    auto tunnel = openForwardTunnel(client, Sprintf("127.0.0.1:%d", req.Port), v.Local);
    // A port the system offered is free when it is picked, but another program can take it
    // before the tunnel listens on it: then the forward takes another one.
    const bool system_port = req.LocalPort == 0 && local != req.Port;
    // Retries only for a port nobody named. With service port 5432 busy here and 45123 offered
    // instead, losing 45123 leads to another offer; a lost 5432 or requested port is an error.
    for (int again = 0;
         !tunnel && system_port && again < 3 && tunnel.error().code() == std::errc::address_in_use;
         again++) {
      {
        Registry& reg = registry();
        std::lock_guard lock(reg.mu);
        auto moved = systemPortLocked(reg, deps.free_port);
        if (!moved) break;
        local = *moved;
        reservation->MoveLocked(reg, local);
      }
      v.Local = Sprintf("127.0.0.1:%d", local);
      v.URL = Sprintf("http://localhost:%d", local);
      tunnel = openForwardTunnel(client, Sprintf("127.0.0.1:%d", req.Port), v.Local);
    }
    if (!tunnel) {
      return api::core::WriteJSONError(
          w, 502, Sprintf("cannot reach port %d on %s: %v", req.Port, v.EnvName, tunnel.error()));
    }
    v.State = "forwarding";
    auto f = std::make_shared<portForward>(v, scope, deps.timings);
    // In place before Commit, because a close can call end() as soon as the forward is in the
    // registry.
    f->release = std::move(*tunnel);
    watchHostForward(f, client);
    reservation->Commit(f);
    Audit(r, "portforward.open", v);
    json::Object out;
    out["forward"] = json::ToValue(f->snapshot());
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }

  v.Kind = "pod";
  auto runner = kubectlForwardRunner(store, *plan, req.Service, local, req.Port, env, *view);
  if (!runner) return api::core::WriteJSONError(w, 400, runner.error().message());
  v.State = "reconnecting";
  auto f = std::make_shared<portForward>(v, scope, deps.timings);
  auto result = std::make_shared<std::promise<std::optional<Error>>>();
  auto first = result->get_future();
  auto supervised = forwardTaskGroup().Go([=](std::stop_token) {
    superviseKubectlForward(f, runner->start, runner->check, runner->cleanup, result);
  });
  // A refused task will never fill the promise, so this returns before the wait.
  if (!supervised) {
    return api::core::WriteJSONError(w, 503,
                                     "the forward did not start: " + supervised.error().message());
  }
  // Blocks until the first run forwards or fails. The forward is not in the registry yet, so a
  // failed first start leaves no entry, only the reservation to give back.
  if (auto err = first.get()) {
    return api::core::WriteJSONError(w, 502, "the forward did not start: " + err->message());
  }
  reservation->Commit(f);
  Audit(r, "portforward.open", v);
  json::Object out;
  out["forward"] = json::ToValue(f->snapshot());
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handlePortForwardClose(http::ResponseWriter& w, http::Request& r) {
  struct closeRequest {
    std::string ID;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("id", &closeRequest::ID));
    }
  } req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  const std::string id(TrimSpace(req.ID));
  const std::string scope = requestScope(r);
  std::shared_ptr<portForward> f;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    auto it = reg.forwards.find(id);
    // Another scope's forward and a hidden environment answer like an unknown id. Erasing under
    // the lock lets one of two simultaneous closes win; the other gets 404.
    if (it != reg.forwards.end() && it->second->scope() == scope &&
        api::core::RequestEnvAllowed(r, it->second->snapshot().EnvID)) {
      f = it->second;
      reg.forwards.erase(it);
    }
  }
  if (!f) return api::core::WriteJSONError(w, 404, kNoSuchForward);
  f->end();
  Audit(r, "portforward.close", f->snapshot());
  json::Object out;
  out["closed"] = id;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

http::Handler PortForwardsHandler(PortForwardDeps deps) {
  http::Handler list = api::core::RequireRole(auth::Role::kViewer, handlePortForwardList);
  http::Handler open = api::core::RequireRole(
      auth::Role::kOperator, api::core::WithDeps(std::move(deps), handlePortForwardOpen));
  http::Handler close = api::core::RequireRole(auth::Role::kOperator, handlePortForwardClose);
  // Each method carries its own role: viewers list, operators open and close. AllowMethods is
  // reached just for other methods and writes the refusal.
  return [list, open, close](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") return list(w, r);
    if (r.method == "POST") return open(w, r);
    if (r.method == "DELETE") return close(w, r);
    api::core::AllowMethods(w, r, {"GET", "POST", "DELETE"});
  };
}

void CloseAllPortForwards() {
  std::vector<std::shared_ptr<portForward>> taken;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto& [id, f] : reg.forwards) taken.push_back(std::move(f));
    reg.forwards.clear();
  }
  for (const auto& f : taken) f->end();
}

bool StopPortForwards(Duration limit) {
  // New tasks are refused first, so that no forward can gain one after the registry has been
  // emptied; the wait then covers the supervisors ending.
  forwardTaskGroup().Stop();
  CloseAllPortForwards();
  return forwardTaskGroup().Wait(limit);
}

}  // namespace vl::modules::services
