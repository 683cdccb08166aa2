// The parts of port forwards that their tests drive directly: the records, the supervisor and
// its timings.
#pragma once

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "actions/actions.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "ssh/client.h"
#include "ssh/io.h"

namespace vl::modules::services {

struct portForwardRequest {
  std::string EnvID;
  std::string Runtime;
  std::string Service;
  int Port = 0;
  int LocalPort = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("envId", &portForwardRequest::EnvID),
                           Field("runtime", &portForwardRequest::Runtime, kOmitEmpty),
                           Field("service", &portForwardRequest::Service),
                           Field("port", &portForwardRequest::Port),
                           Field("localPort", &portForwardRequest::LocalPort, kOmitEmpty));
  }
};

struct portForwardView {
  std::string ID;
  std::string EnvID;
  std::string EnvName;
  std::string Runtime;
  std::string Service;
  std::string Kind;  // "pod" or "host"
  int Port = 0;
  std::string Local;
  std::string URL;
  std::string State;  // "forwarding", "reconnecting" or "failed"
  std::string Message;
  Time Since{};
  int Restarts = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using V = portForwardView;
    return std::make_tuple(
        Field("id", &V::ID), Field("envId", &V::EnvID), Field("envName", &V::EnvName),
        Field("runtime", &V::Runtime, kOmitEmpty), Field("service", &V::Service),
        Field("kind", &V::Kind), Field("port", &V::Port), Field("local", &V::Local),
        Field("url", &V::URL), Field("state", &V::State), Field("message", &V::Message, kOmitEmpty),
        Field("since", &V::Since), Field("restarts", &V::Restarts));
  }
};

// One open forward. The view's identity fields are fixed once it is built; State, Message and
// Restarts change under `mu`. The stop signal is a context cancelled once by `end`. Its
// supervisor or watcher keeps the timings it was opened with.
class portForward {
 public:
  portForward(portForwardView view, std::string scope, forwardTimings timings = {});
  portForward(const portForward&) = delete;
  portForward& operator=(const portForward&) = delete;

  portForwardView snapshot() const;
  // Stores the state, and the message when it is not empty or the state is "forwarding".
  void set(std::string_view state, std::string_view message);
  void addRestart();
  // Closes the stop signal, then calls the release function; once.
  void end();

  const std::string& id() const { return view_.ID; }
  const std::string& scope() const { return scope_; }
  const Context& stop() const { return stop_; }
  const forwardTimings& timings() const { return timings_; }
  // Set before the forward is shared.
  std::function<void()> release;

 private:
  mutable std::mutex mu_;
  portForwardView view_;
  const std::string scope_;
  const forwardTimings timings_;
  Context stop_ = Context::Background();
  Context::CancelFunc cancel_;
  std::once_flag ended_;
};

// A running `kubectl port-forward`.
class forwardProc {
 public:
  virtual ~forwardProc() = default;
  // Standard output and standard error merged; 0 at their end.
  virtual ssh::Reader& Output() = 0;
  virtual void Stop() = 0;
  // Blocks until the command has ended; its exit error.
  virtual Result<void> Wait() = 0;
};

// Supervisors and host-forward watchers still running (they may outlive their forward's close
// by a moment); tests wait for none before they end.
int forwardTasks();

using StartFn = std::function<Result<std::unique_ptr<forwardProc>>()>;
using PortCheckFn = std::function<Result<void>(int reported_port)>;

struct kubectlRun {
  std::string line;  // the last output line
  Duration forwarded{0};
  std::optional<Error> error;
};

// One run of kubectl: start, wait for its forwarding line, check the port, forward until the
// end or the stop signal.
kubectlRun runKubectlOnce(portForward& f, const StartFn& start, const PortCheckFn& check,
                          const std::function<void()>& started);

// The supervisor loop of a pod forward; `result` gets exactly one value: no error once
// forwarding started, or the first run's error.
void superviseKubectlForward(std::shared_ptr<portForward> f, StartFn start, PortCheckFn check,
                             std::function<void()> cleanup,
                             std::shared_ptr<std::promise<std::optional<Error>>> result);

// The plan of a forward: how its port reaches this machine.
enum class forwardPlan { kLocalKubectl, kRemoteKubectl, kHostTunnel };
Result<forwardPlan> planForward(const actions::Env& env, const actions::Env& view);

void handlePortForwardList(http::ResponseWriter& w, http::Request& r);
void handlePortForwardOpen(const PortForwardDeps& deps, http::ResponseWriter& w, http::Request& r);
void handlePortForwardClose(http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::services
