#include "api/modules/services/actions_routes.h"

#include <map>

#include "actions/docker.h"
#include "actions/inspect.h"
#include "actions/k8s_forward.h"
#include "actions/kubectl.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/exec/kubectl_guard.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/services/action_handlers.h"
#include "api/modules/services/env_runner.h"
#include "api/modules/services/protected_services.h"
#include "api/modules/services/reachability.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

// The body holds names and at most a few variables of 32 KiB each.
constexpr size_t kRunBodyLimit = 1 << 20;

constexpr std::string_view kUnknownAction = "unknown action: ";
constexpr std::string_view kRevealOnly =
    "reveal is only meaningful for service.inspect and service.describe";
constexpr std::string_view kRevealWords = "revealing secret values";
constexpr std::string_view kNativeKinds =
    "native actions currently support docker/linux/k8s environments only";
constexpr std::string_view kClusterInfoNotK8s =
    "cluster.info reads a kubernetes environment, and %s is not one";
constexpr std::string_view kDescribeNotK8s =
    "describe reads a Kubernetes workload; for a container, the Inspect tab has its "
    "configuration";
constexpr std::string_view kReplicasRequired =
    "replicas is required: how many the deployment should run";
constexpr std::string_view kAutoscalerSentence =
    "%s is managed by the autoscaler %s, which keeps it between %d and %d replicas";
constexpr std::string_view kAutoscalerTail =
    ". It will move the count back inside that range; change the autoscaler to change it for "
    "good.";

// The SSH client refuses before dialling when it has nothing to sign in with.
constexpr std::string_view kNoCredentials = "no SSH credentials for ";
constexpr std::string_view kCannotReach =
    "failed to connect to %s: %s (no SSH credentials are set for it either)";

bool nativeKind(std::string_view type) {
  return type.empty() || type == "linux" || type == "docker" || type == "k8s";
}

// Why a run failed, in the words of what stops it first. Missing credentials are found before
// any dialling, so a host that does not even take connections would be blamed on them: the
// environment's address is tried as the reachability check does, and when it fails that is what
// the answer says, in the same words as the overview.
std::string runFailureText(const Context& ctx, const Error& err, const actions::Env& env) {
  if (!Contains(err.message(), kNoCredentials)) return err.message();
  ReachResult reach = probeEnv(ctx, env);
  if (reach.Reachable || reach.Local) return err.message();
  return Sprintf(kCannotReach, reach.Target, reach.Error);
}

// A host whose docker command finds no daemon: the host's container service is down, which
// is a state of that host (503, as for a host that did not answer), not a fault of the panel.
constexpr std::string_view kNoDockerDaemon[] = {"Cannot connect to the Docker daemon",
                                                "Is the docker daemon running"};

int runFailureStatus(const std::optional<Error>& err) {
  if (err) {
    for (std::string_view m : kNoDockerDaemon)
      if (Contains(err->message(), m)) return 503;
  }
  return api::core::RunFailureStatus(err, 500);
}

void writeOutput(http::ResponseWriter& w, std::string_view output) {
  json::Object o;
  o["output"] = output;
  api::core::WriteJSON(w, 200, o);
}

// One element of the autoscalers answer: the deployment as requested, then the autoscaler's
// own members at the same level.
struct scaledAutoscaler {
  std::string Deployment;
  actions::K8sAutoscaler Autoscaler;
};

json::Value JsonEncode(const scaledAutoscaler& s) {
  json::Object o;
  o["deployment"] = s.Deployment;
  json::Value own = json::ToValue(s.Autoscaler);
  for (const auto& kv : own.get_object()) o[kv.key()] = kv.value();
  return o;
}

// The autoscalers that govern the scaled deployments; failed reads are not reported.
std::vector<scaledAutoscaler> autoscalersFor(const actions::Runner& run,
                                             const std::vector<std::string>& services,
                                             const actions::Env& rt) {
  std::vector<scaledAutoscaler> out;
  if (!rt.IsK8s()) return out;
  std::map<std::string, std::vector<actions::K8sAutoscaler>> by_namespace;
  for (const auto& requested : services) {
    auto ref = actions::K8sWorkloadRef(requested, rt);
    if (!ref) continue;
    const auto& [ns, name] = *ref;
    auto it = by_namespace.find(ns);
    if (it == by_namespace.end()) {
      std::vector<actions::K8sAutoscaler> list;
      if (auto cmd = actions::K8sAutoscalersCommand(ns, rt)) {
        auto res = run(*cmd);
        if (res.ok()) list = actions::ParseK8sAutoscalers(res.output);
      }
      it = by_namespace.emplace(ns, std::move(list)).first;
    }
    if (auto a = actions::AutoscalerFor(it->second, name)) {
      out.push_back(scaledAutoscaler{requested, *a});
    }
  }
  return out;
}

std::string autoscalerNote(const std::vector<scaledAutoscaler>& list) {
  std::vector<std::string> parts;
  for (const auto& s : list) {
    parts.push_back(Sprintf(kAutoscalerSentence, s.Deployment, s.Autoscaler.Name, s.Autoscaler.Min,
                            s.Autoscaler.Max));
  }
  return Join(parts, "; ") + std::string(kAutoscalerTail);
}

// The inspection answer of service.inspect.
void writeInspectionWith(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                         std::string_view output, const std::shared_ptr<cfgstore::Store>& store,
                         const actions::Env& loaded, const actions::Env& rt) {
  auto parsed = actions::ParseInspection(output, rt.IsK8s());
  if (!parsed) {
    api::core::WriteJSONError(w, 502, parsed.error().message());
    return;
  }
  actions::Inspection in = std::move(*parsed);
  if (rt.IsK8s()) enrichK8sInspection(EnvRunner(store, loaded), in, rt);
  json::Object o;
  if (!req.Reveal) {
    o["inspection"] = json::ToValue(in.Redact());
    o["revealed"] = false;
    api::core::WriteJSON(w, 200, o);
    return;
  }
  api::core::AuditRequest(r, "action.service.inspect.reveal", req.EnvID, "service=" + in.Name,
                          "ok");
  in.Redacted = in.Redact().Redacted;
  o["inspection"] = json::ToValue(in);
  o["revealed"] = true;
  api::core::WriteJSON(w, 200, o);
}

// The environment whose names a removal addresses, for the protected-services match: the
// runtime's view when the runtime applies, and the kubeconfig context's namespace for a
// cluster that watches no namespace of its own.
std::pair<actions::Env, std::string> protectionScope(http::Request& r, const ActionRunRequest& req,
                                                     const actions::Env& loaded) {
  auto rt = api::core::RuntimeEnv(req.Runtime, loaded);
  actions::Env env = rt ? *rt : loaded;
  std::string context_ns;
  if (env.IsK8s()) {
    if (auto ns = actions::EnvNamespaces(env); ns && ns->empty()) {
      auto store = api::core::Cfg(r);
      context_ns = api::core::K8sContextNamespace(*store, EnvRunner(store, loaded), env);
    }
  }
  return {env, context_ns};
}

}  // namespace

void handleActionsList(http::ResponseWriter& w, http::Request& r) {
  // The table is fixed for the life of the process, so its answer is written once.
  static const std::string body = [] {
    json::Object o;
    o["actions"] = json::ToValue(actions::ActionTable());
    return json::Write(json::Value(std::move(o))) + "\n";
  }();
  static const std::string length = std::to_string(body.size());
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  // Its length given, the server sends the answer with its head from this string, uncopied.
  h.Set("Content-Length", length);
  w.WriteHeader(200);
  (void)w.Write(body);
}

void handleActionRun(const ActionRouteDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ActionRunRequest req;
  if (!httpx::DecodeBody(w, r, req, kRunBodyLimit)) return;
  auto def = actions::Lookup(req.Action);
  if (!def) {
    api::core::WriteJSONError(w, 400, std::string(kUnknownAction) + req.Action);
    return;
  }
  if (!api::core::EnsureRole(w, r, def->MinRole, "action " + def->Name)) return;
  if (req.Reveal) {
    if (req.Action != "service.inspect" && req.Action != "service.describe") {
      api::core::WriteJSONError(w, 400, kRevealOnly);
      return;
    }
    if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, kRevealWords)) return;
  }
  auto store = api::core::Cfg(r);
  // The action's role is held on the environment too: a per-environment role lowers it there.
  const std::string words = "action " + def->Name;
  auto found =
      api::core::LoadEnvForRequest(w, r, req.EnvID, {.role = def->MinRole, .words = words});
  if (!found) return;
  const auto& loaded = *found;
  if (req.Action == "service.remove") {
    auto [scope, context_ns] = protectionScope(r, req, loaded);
    if (!refuseProtectedRemoval(w, r, req.Services, scope, context_ns)) return;
  }
  if (req.Action == "runtime.detect") {
    handleRuntimeDetect(w, r, loaded);
    return;
  }

  auto mapped = api::core::RuntimeEnv(req.Runtime, loaded);
  if (!mapped) {
    api::core::WriteJSONError(w, 400, mapped.error().message());
    return;
  }
  const actions::Env& rt = *mapped;
  if (!nativeKind(rt.Type)) {
    api::core::WriteJSONError(w, 501, kNativeKinds);
    return;
  }
  if (rt.IsK8s()) {
    if (req.Action == "service.stats" || req.Action == "service.status") {
      handleK8sRead(w, r, req, loaded, rt);
      return;
    }
    if (req.Action == "cluster.info") {
      handleK8sClusterInfo(w, r, req.Detail, loaded, rt);
      return;
    }
  }
  if (req.Action == "cluster.info") {
    api::core::WriteJSONError(w, 400, Sprintf(kClusterInfoNotK8s, req.EnvID));
    return;
  }
  if (req.Action == "service.setenv" && !rt.IsK8s()) {
    handleDockerSetEnv(w, r, req, loaded, rt, *def, deps.recreate_settle);
    return;
  }
  if (req.Action == "service.describe") {
    if (!rt.IsK8s()) {
      api::core::WriteJSONError(w, 400, kDescribeNotK8s);
      return;
    }
    handleK8sDescribe(w, r, req, loaded, rt);
    return;
  }
  const bool scale = req.Action == "service.scale";
  if (scale && !req.Replicas) {
    api::core::WriteJSONError(w, 400, kReplicasRequired);
    return;
  }

  actions::CommandOptions opts;
  opts.Services = req.Services;
  opts.Lines = req.Lines;
  opts.Uptime = req.Uptime;
  opts.Load = req.Load;
  opts.Net = req.Net;
  opts.Env = req.Env;
  opts.Container = req.Container;
  opts.Replicas = scale ? *req.Replicas : 0;
  auto command = actions::BuildServiceCommand(req.Action, rt, opts);
  if (!command) {
    api::core::WriteJSONError(w, 400, command.error().message());
    return;
  }

  // Built for the runtime, carried by the environment as stored.
  actions::RunResult res = RunOnEnv(store, *command, loaded);

  if (def->Mutating) {
    std::string detail = Sprintf("services=%v", req.Services);
    if (scale) detail += Sprintf(" replicas=%d", *req.Replicas);
    if (!req.Runtime.empty()) detail += " runtime=" + req.Runtime;
    api::core::AuditRequest(r, "action." + req.Action, req.EnvID, std::move(detail),
                            res.ok() ? "ok" : "error: " + res.error->message());
  }
  if (!res.ok()) {
    api::core::WriteJSONError(w, runFailureStatus(res.error),
                              runFailureText(r.ctx, *res.error, loaded));
    return;
  }

  if (req.Action == "service.status") {
    writeOutput(w, actions::CompactDockerStatus(res.output));
    return;
  }
  if (req.Action == "service.inspect") {
    writeInspectionWith(w, r, req, res.output, store, loaded, rt);
    return;
  }
  if (scale && *req.Replicas > 0) {
    json::Object o;
    o["output"] = res.output;
    o["replicas"] = *req.Replicas;
    auto governed = autoscalersFor(EnvRunner(store, loaded), req.Services, rt);
    if (!governed.empty()) {
      o["autoscalers"] = json::ToValue(governed);
      o["note"] = autoscalerNote(governed);
    }
    api::core::WriteJSON(w, 200, o);
    return;
  }
  writeOutput(w, res.output);
}

void RegisterActionRoutes(http::ServeMux& mux, ActionRouteDeps deps) {
  mux.Handle("/api/actions/list",
             api::core::RequireRole(auth::Role::kViewer,
                                    api::core::RequireFeature("services", handleActionsList)));
  mux.Handle("/api/actions/run",
             api::core::RequireRole(auth::Role::kViewer,
                                    api::core::RequireFeature("services", [deps](auto& w, auto& r) {
                                      handleActionRun(deps, w, r);
                                    })));
}

}  // namespace vl::modules::services
