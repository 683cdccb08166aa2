// The guard around local kubectl runs, and two small Kubernetes caches.
//
// A kubeconfig that signs in interactively (Azure's device code) makes kubectl print a prompt
// and wait for minutes for a person who never comes. So at most four local kubectl processes
// run at once, their output is watched for the prompt, a run that prompts or times out is
// killed, and the environment's kubectl commands are then refused for 60 s with the reason.
// Every table here has its own lock, never held across a process run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"

namespace vl::api::core {

// The error of a run stopped at the Azure device-code prompt.
const Error& ErrKubectlDeviceCode();

// An output sink that raises its abort signal, once, when the output shows a watched prompt.
// Writes always succeed. One writer at a time; fired() and done() may be asked from anywhere.
class outputWatch {
 public:
  explicit outputWatch(Error reason);
  outputWatch(const outputWatch&) = delete;
  outputWatch& operator=(const outputWatch&) = delete;

  size_t Write(std::string_view data);
  // Whether the abort signal has been raised (does not wait).
  bool fired() const { return fired_.load(); }
  // A context that is cancelled when the abort signal is raised.
  const Context& done() const { return ctx_; }
  const Error& reason() const { return reason_; }

 private:
  outputWatch(std::pair<Context, Context::CancelFunc> abort, Error reason);

  std::mutex mu_;
  std::string tail_;
  std::once_flag once_;
  std::atomic<bool> fired_{false};
  Context ctx_;
  Context::CancelFunc cancel_;
  Error reason_;
};

// A fresh watch for the Azure sign-in prompt, with the device-code error as its reason.
std::unique_ptr<outputWatch> newSignInWatch();

// Runs one kubectl command line locally under the guard; `timeout` bounds the wait for a slot
// and the run together.
actions::RunResult runLocalKubectl(std::string_view command, Duration timeout,
                                   const actions::Env& env);

// The refusal while the environment's hold lasts; removes an expired hold.
std::optional<Error> kubectlHeldOff(const actions::Env& env);
// Holds the environment's kubectl commands off for 60 s from now, replacing an earlier hold.
void holdKubectl(std::string reason, const actions::Env& env);
void releaseKubectl(const actions::Env& env);
// id, kubeconfig and context (trimmed), joined by zero bytes.
std::string kubectlHoldKey(const actions::Env& env);
// The time a run gets after waiting `waited` for a slot: what is left of `timeout`, at least 5 s.
Duration kubectlRunTime(Duration timeout, Duration waited);

// "Now" of the hold logic and the run timing; the wall clock unless a test replaces it.
std::function<Time()>& kubectlClock();

// Remembers that the environment's cluster listed `count` namespaces (0 or less is ignored).
void NoteK8sNamespaceCatalog(const cfgstore::Store& store, int count, const actions::Env& env);
// The remembered count, 0 when none was noted in the last 15 minutes.
int K8sNamespaceCatalogSize(const cfgstore::Store& store, const actions::Env& env);
// The namespace of the kubeconfig's current context, read through `runner` and cached for 60 s
// (failures are not cached); empty when it cannot be read.
std::string K8sContextNamespace(const cfgstore::Store& store, const actions::Runner& runner,
                                const actions::Env& env);

}  // namespace vl::api::core
