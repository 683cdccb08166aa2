#include "api/core/exec/kubectl_guard.h"

#include <map>
#include <semaphore>

#include "actions/k8s_errors.h"
#include "api/core/exec/exec.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kHoldFor = 60s;
constexpr Duration kMinRun = 5s;
constexpr size_t kTailBytes = 4096;
constexpr Duration kCatalogFresh = 15min;
constexpr Duration kContextFresh = 60s;

// The address the Azure device-code prompt prints, and its opening words, in lower case.
constexpr std::string_view kWatched[] = {"microsoft.com/devicelogin",
                                         "to sign in, use a web browser"};

std::counting_semaphore<4>& slots() {
  static std::counting_semaphore<4> s(4);
  return s;
}

struct kubectlHold {
  Time until;
  std::string why;
};

std::mutex holds_mu;
std::map<std::string, kubectlHold> holds;

struct k8sCatalogEntry {
  int count = 0;
  Time at;
};
std::mutex catalog_mu;
std::map<std::string, k8sCatalogEntry> catalog;

struct k8sContextNSEntry {
  std::string ns;
  Time at;
};
std::mutex context_mu;
std::map<std::string, k8sContextNSEntry> context_ns;

Time now() { return kubectlClock()(); }

std::string k8sCatalogKey(const cfgstore::Store& store, const actions::Env& env) {
  std::string key = cfgstore::ScopeOf(store);
  for (const std::string* part :
       {&env.ID, &env.Host, &env.TargetHost, &env.Kubeconfig, &env.Context}) {
    key += '\0';
    key += *part;
  }
  return key;
}

int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(RoundDuration(d, 1s)).count();
}

}  // namespace

const Error& ErrKubectlDeviceCode() {
  static const Error err = Error::Sentinel(
      "kubectl stopped at an interactive Azure sign-in (device code) that the panel cannot "
      "answer: sign in from a terminal (kubectl get ns), or switch the kubeconfig to the Azure "
      "CLI login (kubelogin convert-kubeconfig -l azurecli, after az login)");
  return err;
}

std::function<Time()>& kubectlClock() {
  static std::function<Time()> clock = [] { return Now(); };
  return clock;
}

outputWatch::outputWatch(Error reason)
    : outputWatch(Context::WithCancel(Context::Background()), std::move(reason)) {}

outputWatch::outputWatch(std::pair<Context, Context::CancelFunc> abort, Error reason)
    : ctx_(std::move(abort.first)), cancel_(std::move(abort.second)), reason_(std::move(reason)) {}

size_t outputWatch::Write(std::string_view data) {
  std::string lower;
  {
    std::lock_guard lock(mu_);
    tail_.append(data);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    lower = ToLower(tail_);
  }
  for (std::string_view w : kWatched) {
    if (lower.find(w) != std::string::npos) {
      std::call_once(once_, [this] {
        fired_ = true;
        cancel_();
      });
      break;
    }
  }
  return data.size();
}

std::unique_ptr<outputWatch> newSignInWatch() {
  return std::make_unique<outputWatch>(ErrKubectlDeviceCode());
}

std::string kubectlHoldKey(const actions::Env& env) {
  std::string key = env.ID;
  key += '\0';
  key += TrimSpace(env.Kubeconfig);
  key += '\0';
  key += TrimSpace(env.Context);
  return key;
}

std::optional<Error> kubectlHeldOff(const actions::Env& env) {
  std::lock_guard lock(holds_mu);
  auto it = holds.find(kubectlHoldKey(env));
  if (it == holds.end()) return std::nullopt;
  Time t = now();
  if (it->second.until <= t) {
    holds.erase(it);
    return std::nullopt;
  }
  return Error(Sprintf(
      "%s; the panel is holding kubectl off for this environment for %ds so it does not queue "
      "more processes on the same sign-in",
      it->second.why, WholeSeconds(it->second.until - t)));
}

void holdKubectl(std::string reason, const actions::Env& env) {
  std::lock_guard lock(holds_mu);
  holds[kubectlHoldKey(env)] = kubectlHold{now() + kHoldFor, std::move(reason)};
}

void releaseKubectl(const actions::Env& env) {
  std::lock_guard lock(holds_mu);
  holds.erase(kubectlHoldKey(env));
}

Duration kubectlRunTime(Duration timeout, Duration waited) {
  return std::max(timeout - waited, kMinRun);
}

actions::RunResult runLocalKubectl(std::string_view command, Duration timeout,
                                   const actions::Env& env) {
  if (auto held = kubectlHeldOff(env)) return {"", *held};
  Time start = now();
  if (!slots().try_acquire_for(timeout)) {
    return {"", Error(Sprintf("timed out after %s waiting for other kubectl commands to finish",
                              timeout))};
  }
  struct Release {
    ~Release() { slots().release(); }
  } release;
  // Another run may have set a hold while this one waited.
  if (auto held = kubectlHeldOff(env)) return {"", *held};

  Duration run_for = kubectlRunTime(timeout, now() - start);
  auto watch = newSignInWatch();
  actions::RunResult res = runLocalShell(command, run_for, watch.get());
  if (watch->fired()) {
    holdKubectl("kubectl stopped at an interactive Azure sign-in", env);
    res.error = ErrKubectlDeviceCode();
  } else if (res.error && res.error->message().starts_with("timed out after")) {
    holdKubectl(Sprintf("kubectl timed out after %s", RoundDuration(run_for, 1s)), env);
  } else if (!res.error) {
    releaseKubectl(env);
  }
  return res;
}

void NoteK8sNamespaceCatalog(const cfgstore::Store& store, int count, const actions::Env& env) {
  if (count <= 0) return;
  std::lock_guard lock(catalog_mu);
  catalog[k8sCatalogKey(store, env)] = k8sCatalogEntry{count, now()};
}

int K8sNamespaceCatalogSize(const cfgstore::Store& store, const actions::Env& env) {
  std::lock_guard lock(catalog_mu);
  auto it = catalog.find(k8sCatalogKey(store, env));
  if (it == catalog.end() || now() - it->second.at > kCatalogFresh) return 0;
  return it->second.count;
}

std::string K8sContextNamespace(const cfgstore::Store& store, const actions::Runner& runner,
                                const actions::Env& env) {
  std::string key = k8sCatalogKey(store, env);
  {
    std::lock_guard lock(context_mu);
    auto it = context_ns.find(key);
    if (it != context_ns.end() && now() - it->second.at < kContextFresh) return it->second.ns;
  }
  auto command = actions::K8sContextNamespaceCommand(env);
  if (!command) return "";
  auto res = runner(*command);
  if (!res.ok()) return "";
  std::string ns = actions::ParseK8sContextNamespace(res.output);
  std::lock_guard lock(context_mu);
  context_ns[key] = k8sContextNSEntry{ns, now()};
  return ns;
}

}  // namespace vl::api::core
