/*
 * Serves a WebSocket that carries an interactive shell. A request first passes a chain of checks,
 * and a refusal is answered as JSON with an HTTP status, which is possible only while the
 * connection has not been upgraded. After the checks come the opening audit entry, the upgrade and
 * the start of a back end, which is either an SSH shell or a local pseudo terminal. Both back ends
 * share one interface, so a single pump loop copies shell output to the socket on the request's
 * thread, while a read callback turns browser messages into keystrokes or resizes.
 */
#include "api/modules/terminal/terminal.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/docker.h"
#include "actions/kubectl.h"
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
#include "api/modules/terminal/terminal_internal.h"
#include "base/process.h"
#include "localpty/localpty.h"
#include "ssh/interactive.h"

namespace vl::modules::terminal {
namespace {

using namespace std::chrono_literals;

// Upper bound of one binary frame to the browser: a burst of 20000 bytes takes at least three
// frames.
constexpr size_t kOutputChunk = 8192;
// The size the shell starts with; it holds until the browser sends a resize message.
constexpr int kStartCols = 80;
constexpr int kStartRows = 24;

constexpr std::string_view kCrossOrigin = "cross-origin websocket rejected";
constexpr std::string_view kUnsupported =
    "the web terminal supports docker/linux/k8s environments only";
constexpr std::string_view kInvalidService = "invalid service name";
constexpr std::string_view kThisMachine =
    "this environment is the machine the panel runs on; the web terminal opens a shell in one "
    "of its containers (Services → Exec into container), not on the machine itself";
constexpr std::string_view kLocalCluster =
    "a shell in a workload on a local cluster is not supported; add the cluster as an SSH "
    "environment";
constexpr std::string_view kShellFailed = "\r\n*** failed to open shell: ";

// Both LocalShellAvailable and handleLocalTerminal ask this one object, so what the page is told
// and what the route enforces cannot drift apart.
const api::core::DesktopGate kLocalShellGate{
    "VL_LOCALSHELL", "the container shell on this machine",
    "a shell in a container on the Velmora's own machine runs on that machine, and this panel is "
    "serving a workspace over the network — that machine is shared infrastructure, not yours to "
    "shell into. Add an SSH environment for the docker host instead, or set VL_LOCALSHELL=1 if "
    "this is a desktop instance reached through a proxy."};

// The SSH back end: the shell's terminal streams.
class sshTerm : public termBackend {
 public:
  explicit sshTerm(std::unique_ptr<ssh::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> Close() override { return shell_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return shell_->Stdout->Read(buf, n); }
  Result<void> Resize(int cols, int rows) override { return shell_->Resize(cols, rows); }
  // The stream's own result is used for its error alone, so success is reported as the full length
  // of data.
  Result<size_t> Write(std::string_view data) override {
    if (auto w = shell_->Stdin->Write(data); !w) return Fail(w.error());
    return data.size();
  }

 private:
  std::unique_ptr<ssh::Shell> shell_;
};

// The local back end: the program in a pseudo terminal of this machine.
class ptyTerm : public termBackend {
 public:
  explicit ptyTerm(std::unique_ptr<localpty::PTY> pty) : pty_(std::move(pty)) {}
  Result<void> Close() override { return pty_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return pty_->Read(buf, n); }
  Result<void> Resize(int cols, int rows) override { return pty_->Resize(cols, rows); }
  Result<size_t> Write(std::string_view data) override { return pty_->Write(data); }

 private:
  std::unique_ptr<localpty::PTY> pty_;
};

std::string Param(const http::Request& r, std::string_view name) { return r.Query().Get(name); }

// Names the shell in the audit log: "box" with service "web" gives "box/web", and an empty service
// gives plain "box".
std::string AuditTarget(std::string_view env_id, std::string_view service) {
  std::string target(env_id);
  if (!service.empty()) target += "/" + std::string(service);
  return target;
}

void Audit(const http::Request& r, std::string_view action, const std::string& target) {
  api::core::AuditRequest(r, std::string(action), target, "", "ok");
}

// For failures after the upgrade, when an HTTP status can no longer be sent: the reason goes out
// as a text frame, then the socket closes. pumpTerminal has not run, so no close entry is audited.
void FailShell(wsterm::Conn& conn, const Error& err) {
  (void)conn.WriteText(std::string(kShellFailed) + err.message() + " ***\r\n");
  (void)conn.Close();
}

// Handles a browser message: JSON data and resize messages, anything else typed as it is.
void Input(termBackend& backend, const std::string& msg) {
  // The brace is a cheap filter before parsing. Input that starts with one but does not decode,
  // such as {"type":"data","data":5}, falls through and is typed whole.
  if (!msg.empty() && msg[0] == '{') {
    termClientMsg m;
    // An empty type counts as typed text too, while a non-empty type other than the two below is
    // dropped.
    if (json::Unmarshal(msg, m) && !m.Type.empty()) {
      if (m.Type == "data") {
        (void)backend.Write(m.Data);
      } else if (m.Type == "resize") {
        (void)backend.Resize(m.Cols, m.Rows);
      }
      return;
    }
  }
  (void)backend.Write(msg);
}

void handleLocalTerminal(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                         const std::string& env_id, const std::string& service,
                         const actions::Env& effective) {
  // Asked before anything else, so a machine with the switch off answers 403 whatever service or
  // runtime was requested.
  if (std::string reason = kLocalShellGate.Unavailable(r); !reason.empty()) {
    return api::core::WriteJSONError(w, 403, reason);
  }
  if (service.empty()) return api::core::WriteJSONError(w, 501, kThisMachine);
  if (effective.IsK8s()) return api::core::WriteJSONError(w, 501, kLocalCluster);
  // The command built here is discarded; building it serves to check the service name. A name such
  // as "-x" is refused, since docker would read it as an option rather than a container.
  actions::Env docker;
  docker.Type = "docker";
  actions::CommandOptions opts;
  opts.Services = {service};
  if (!actions::BuildDockerCommand("service.logs", docker, opts)) {
    return api::core::WriteJSONError(w, 400, kInvalidService);
  }
  const std::string target = AuditTarget(env_id, service);
  // Written before the upgrade, so an attempt is on record even when the shell then fails to
  // start.
  Audit(r, "terminal.open", target);
  auto upgraded = wsterm::Upgrade(w, r);
  if (!upgraded) return;
  wsterm::Conn& conn = **upgraded;
  const std::vector<std::string> argv = localExecArgv(dockerCLI(), service);
  auto console = deps.local_console ? deps.local_console(argv, kStartCols, kStartRows)
                                    : startLocalPty(argv, kStartCols, kStartRows);
  if (!console) return FailShell(conn, console.error());
  // The lambda borrows r and target, which works because pumpTerminal calls it before returning.
  pumpTerminal(conn, **console, deps.max_life, [&] { Audit(r, "terminal.close", target); });
}

}  // namespace

Result<std::unique_ptr<termBackend>> startLocalPty(const std::vector<std::string>& argv, int cols,
                                                   int rows) {
  auto pty = localpty::PTY::Start(argv, cols, rows);
  if (!pty) return Fail(pty.error());
  return std::unique_ptr<termBackend>(std::make_unique<ptyTerm>(std::move(*pty)));
}

bool LocalShellAvailable(const http::Request& r) { return kLocalShellGate.Available(r); }

// The service is pasted unquoted into a shell command line, so callers must validate it first, as
// handleTerminal does. An empty service wins over the environment type: the result is the empty
// command even for Kubernetes.
Result<std::string> remoteShellCommand(std::string_view service, const actions::Env& effective) {
  if (service.empty()) return std::string();
  if (effective.IsK8s()) return actions::K8sExecCommand(service, effective);
  std::string cmd = "docker exec -it " + std::string(service) + " /bin/sh";
  if (effective.Sudo) cmd = "sudo " + cmd;
  return cmd;
}

std::string dockerCLI() {
  // The Windows install folders of Docker Desktop have no counterpart here.
  std::string path = LookPath("docker");
  return path.empty() ? "docker" : path;
}

// The service travels as its own argument, so no shell on this machine parses it. The script runs
// inside the container, and exec replaces the probing sh with the chosen shell.
std::vector<std::string> localExecArgv(std::string_view docker, std::string_view service) {
  return {std::string(docker),
          "exec",
          "-it",
          std::string(service),
          "/bin/sh",
          "-c",
          "if [ -x /bin/bash ]; then exec /bin/bash; else exec /bin/sh; fi"};
}

// Ending a session always goes through the read loop: the time limit and a closed socket both
// close the back end, which makes a blocked Read return, while a shell that exits ends Read by
// itself.
void pumpTerminal(wsterm::Conn& conn, termBackend& backend, Duration max_life,
                  const std::function<void()>& ended) {
  // The session's time limit closes the back end from the process-wide deadline timer, which
  // ends the read below; so the output is pumped on this thread and the session costs no other.
  auto [life, end_life] = Context::WithTimeout(Context::Background(), max_life);
  // Destroying a std::stop_callback waits for a callback already running on another thread, so the
  // timer cannot touch the back end after this function returns.
  std::stop_callback at_limit(life.Token(), [&backend] { (void)backend.Close(); });
  // Keystrokes are read without a thread of their own.
  conn.ReadAsync([&](std::string msg) { Input(backend, msg); },
                 [&](const Error&) { (void)backend.Close(); });

  std::string buf(kOutputChunk, '\0');
  for (;;) {
    auto n = backend.Read(buf.data(), buf.size());
    // Bytes are sent before the end is tested. A failed send, a read error and a read of 0 all
    // leave the loop the same way.
    if (n && *n > 0 && !conn.WriteBinary(std::string_view(buf.data(), *n))) break;
    if (!n || *n == 0) break;
  }
  // Closing the back end ends the shell.
  end_life();
  (void)backend.Close();
  if (ended) ended();
  // The input ends when the socket closes: by the browser, or here.
  (void)conn.Close();
  // Has to precede the return: the read callbacks hold a reference to the back end, which the
  // caller destroys next.
  conn.StopReading();
}

void handleTerminal(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // Browsers do not apply the same-origin policy to WebSocket handshakes, so the handler has to
  // compare the origin itself.
  if (!api::core::SameOriginWS(r)) return api::core::WriteJSONError(w, 403, kCrossOrigin);
  const std::string env_id = Param(r, "env");
  const std::string service = Param(r, "service");
  const std::string runtime = Param(r, "runtime");
  // A shell acts on the environment as a whole: a caller scoped to other environments has none.
  auto store = api::core::Cfg(r);
  // The host guard comes after the local and unsupported cases, which answer first.
  auto loaded = api::core::LoadEnvForRequest(w, r, env_id, {.host_guard = false});
  if (!loaded) return;
  const auto& stored = *loaded;
  // The runtime parameter can change how the shell is reached inside the environment, so the
  // command is built from the effective environment. Where the machine is and how to connect still
  // come from the stored one.
  auto effective = api::core::RuntimeEnv(runtime, stored);
  if (!effective) return api::core::WriteJSONError(w, 400, effective.error().message());
  if (api::core::IsLocalEnv(stored))
    return handleLocalTerminal(deps, w, r, env_id, service, *effective);
  if (!stored.IsPosix()) return api::core::WriteJSONError(w, 501, kUnsupported);
  if (!api::core::GuardHostTarget(w, r, stored)) return;
  // Must come before remoteShellCommand, which does no checking: "web;rm" stops here with a 400.
  if (!service.empty() && !api::core::ValidServiceNameFor(service, *effective)) {
    return api::core::WriteJSONError(w, 400, kInvalidService);
  }
  auto command = remoteShellCommand(service, *effective);
  if (!command) return api::core::WriteJSONError(w, 400, command.error().message());

  const std::string target = AuditTarget(env_id, service);
  Audit(r, "terminal.open", target);
  auto upgraded = wsterm::Upgrade(w, r);
  if (!upgraded) return;
  wsterm::Conn& conn = **upgraded;
  auto shell =
      ssh::OpenShell(api::core::EnvSSHSpec(store, stored), *command, kStartCols, kStartRows);
  if (!shell) return FailShell(conn, shell.error());
  sshTerm backend(std::move(*shell));
  pumpTerminal(conn, backend, deps.max_life, [&] { Audit(r, "terminal.close", target); });
}

void RegisterTerminalRoutes(http::ServeMux& mux, Deps deps) {
  // The role check is the outer wrapper and the feature check the inner one; both stand in front
  // of the handler.
  mux.Handle("/api/terminal",
             api::core::RequireRole(
                 auth::Role::kAdmin,
                 api::core::RequireFeature("terminal", api::core::WithDeps(deps, handleTerminal))));
}

}  // namespace vl::modules::terminal
