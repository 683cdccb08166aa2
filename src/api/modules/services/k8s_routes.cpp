// The Kubernetes readings of the action route: Deployment status (also streamed) and pod usage,
// the cluster overview, a Deployment's describe with its Secrets, and the pods of an inspected
// Deployment. Commands are built for the runtime environment and run through the environment
// runner of the loaded one.
#include "actions/k8s_cluster.h"
#include "actions/k8s_describe.h"
#include "actions/k8s_errors.h"
#include "actions/k8s_pods.h"
#include "actions/k8s_view.h"
#include "actions/kubectl.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/exec.h"
#include "api/core/exec/kubectl_guard.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/action_handlers.h"
#include "api/modules/services/env_runner.h"
#include "base/strings.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kNDJSON = "application/x-ndjson; charset=utf-8";

// One line of newline-delimited JSON, sent at once. A client that went away makes the writes
// fail; the reading goes on to its end regardless.
void writeLine(http::ResponseWriter& w, const json::Value& v) {
  (void)w.Write(json::Write(v) + "\n");
  (void)w.Flush();
}

void writeRunFailure(http::ResponseWriter& w, const std::optional<Error>& err) {
  api::core::WriteJSONError(w, api::core::RunFailureStatus(err, 500),
                            actions::K8sErrorMessage(err));
}

// The Secrets whose values were read: no error and at least one key.
std::vector<std::string> secretsWithValues(const std::vector<actions::K8sSecretValues>& values) {
  std::vector<std::string> names;
  for (const auto& v : values) {
    if (v.Error.empty() && !v.Keys.empty()) names.push_back(v.Secret);
  }
  return names;
}

}  // namespace

// The body shared by the plain answer and the last streamed line. The rows are given twice, as
// text with a newline after each and inside the structured reading. The "error" key exists only
// for a failed reading, so its presence alone tells failure.
json::Object k8sReadBody(const actions::K8sRead& reading) {
  json::Object o;
  std::string output;
  for (const auto& row : reading.Rows) output += row + "\n";
  o["output"] = output;
  o["k8s"] = json::ToValue(reading);
  if (reading.Failed()) o["error"] = reading.Summary();
  return o;
}

// Sends one line per part and then a closing line with the whole reading, so three parts make four
// lines. The status 200 goes out before the first command runs; a later failure can be told only
// by "error" in the closing line.
actions::K8sRead streamK8sStatus(http::ResponseWriter& w, const actions::Runner& run,
                                 const actions::Env& rt, const actions::K8sView& view) {
  w.Header().Set("Content-Type", std::string(kNDJSON));
  // These two headers ask proxies not to cache, rewrite or buffer the answer; a buffering proxy
  // would hold the lines back until the reading is over.
  w.Header().Set("Cache-Control", "no-cache, no-transform");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)w.Flush();
  // Parts arrive one at a time under the reading's own lock, so lines never interleave.
  actions::K8sRead reading =
      actions::ReadK8sStatusStream(view, run, rt, [&w](const actions::K8sReadPart& part) {
        json::Object line;
        line["part"] = json::ToValue(part);
        writeLine(w, line);
      });
  json::Object last = k8sReadBody(reading);
  // Marks the closing line: the part lines carry "part" and no "done", which is how a client tells
  // them apart.
  last["done"] = true;
  writeLine(w, last);
  return reading;
}

void handleK8sRead(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                   const actions::Env& loaded, const actions::Env& rt) {
  auto store = api::core::Cfg(r);
  actions::Runner run = EnvRunner(store, loaded);
  std::string context_ns;
  // The context's namespace is looked up only when the environment's own list was read and is
  // empty. If reading the list fails, context_ns stays empty and PlanK8sView gets to decide.
  if (auto watched = actions::EnvNamespaces(rt); watched && watched->empty()) {
    context_ns = api::core::K8sContextNamespace(*store, run, rt);
  }
  // A namespace selection that cannot be planned is answered with 400 before any status or usage
  // reading starts.
  auto view = actions::PlanK8sView(req.Namespaces, context_ns, rt);
  if (!view) {
    api::core::WriteJSONError(w, 400, view.error().message());
    return;
  }
  view->Catalog = api::core::K8sNamespaceCatalogSize(*store, rt);

  // Streaming needs both the status action and the flag; a usage reading with the flag set falls
  // through to the single JSON answer.
  if (req.Action == "service.status" && req.Stream) {
    actions::K8sRead reading = streamK8sStatus(w, run, rt, *view);
    // The closing line has already been sent here, so on this path the catalog size is noted after
    // the answer.
    api::core::NoteK8sNamespaceCatalog(*store, reading.Catalog, rt);
    return;
  }
  // Any action other than "service.stats" is read as a status here; the choice of actions that
  // reach this handler is up to its caller.
  actions::K8sRead reading = req.Action == "service.stats" ? actions::ReadK8sStats(*view, run, rt)
                                                           : actions::ReadK8sStatus(*view, run, rt);
  // Noted before the answer goes out, so that the caller's next reading can already use it.
  api::core::NoteK8sNamespaceCatalog(*store, reading.Catalog, rt);
  // A failed reading answers 500 but keeps the full body, so rows that were read still reach the
  // client beside the error.
  api::core::WriteJSON(w, reading.Failed() ? 500 : 200, k8sReadBody(reading));
}

void handleK8sClusterInfo(http::ResponseWriter& w, http::Request& r, bool detail,
                          const actions::Env& loaded, const actions::Env& rt) {
  auto store = api::core::Cfg(r);
  auto info = actions::ReadK8sClusterInfo(EnvRunner(store, loaded), detail, rt);
  if (!info) {
    api::core::WriteJSONError(w, 400, info.error().message());
    return;
  }
  // The cluster reading lists the namespaces anyway, so their number refreshes the stored catalog
  // size that handleK8sRead puts into its view.
  api::core::NoteK8sNamespaceCatalog(*store, static_cast<int>(info->Namespaces.size()), rt);
  json::Object o;
  o["cluster"] = json::ToValue(*info);
  api::core::WriteJSON(w, 200, o);
}

// Runs up to three kinds of command in a fixed order: the inspection finds the Deployment's name,
// namespace and selector, the describes need those, and Secret values are read last and only for a
// reveal. A failure of the inspection or of the Deployment's describe ends the request; a failure
// for the pods does not.
void handleK8sDescribe(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                       const actions::Env& loaded, const actions::Env& rt) {
  auto store = api::core::Cfg(r);
  actions::Runner run = EnvRunner(store, loaded);

  actions::CommandOptions opts;
  opts.Services = req.Services;
  auto inspect = actions::BuildServiceCommand("service.inspect", rt, opts);
  if (!inspect) {
    api::core::WriteJSONError(w, 400, inspect.error().message());
    return;
  }
  auto got = run(*inspect);
  if (!got.ok()) {
    writeRunFailure(w, got.error);
    return;
  }
  auto deployment = actions::ParseInspection(got.output, /*kubernetes=*/true);
  if (!deployment) {
    // 502 rather than 400: the command was built and ran, but its output could not be understood.
    api::core::WriteJSONError(w, 502, deployment.error().message());
    return;
  }

  actions::K8sDescribe d;
  d.Name = deployment->Name;
  d.Namespace = deployment->Namespace;
  // Secret uses that cannot be parsed leave the list empty, and the describe goes on without them.
  if (auto uses = actions::ParseK8sSecretUses(got.output)) d.Secrets = std::move(*uses);

  auto describe = actions::K8sDescribeDeploymentCommand(d.Namespace, d.Name, rt);
  if (!describe) {
    api::core::WriteJSONError(w, 400, describe.error().message());
    return;
  }
  auto described = run(*describe);
  if (!described.ok()) {
    writeRunFailure(w, described.error);
    return;
  }
  d.Deployment = described.output;

  // Failures to build or run the pods command go into PodsError, so the Deployment's text is still
  // answered with 200.
  if (auto pods = actions::K8sDescribePodsCommand(d.Namespace, deployment->Selector, rt); !pods) {
    d.PodsError = pods.error().message();
  } else if (auto res = run(*pods); !res.ok()) {
    d.PodsError = actions::K8sErrorMessage(res.error);
  } else {
    d.Pods = res.output;
  }

  // Both texts are masked even for a reveal, because Redacted, which the audit condition below
  // needs, comes from whether masking hid something. The raw texts stay in d until the branch
  // below chooses.
  auto [masked_deployment, hid_deployment] = actions::RedactDescribe(d.Deployment);
  auto [masked_pods, hid_pods] = actions::RedactDescribe(d.Pods);
  d.Redacted = hid_deployment || hid_pods;

  json::Object o;
  // The masked texts must replace the raw ones before d is turned into JSON, and this branch
  // returns before any Secret value is read.
  if (!req.Reveal) {
    d.Deployment = std::move(masked_deployment);
    d.Pods = std::move(masked_pods);
    o["describe"] = json::ToValue(d);
    o["revealed"] = false;
    api::core::WriteJSON(w, 200, o);
    return;
  }
  // Only an admin gets here: the route asked for the role before.
  d.SecretValues =
      actions::ReadK8sSecretValues(run, d.Namespace, actions::K8sSecretNames(d.Secrets), rt);
  auto revealed = secretsWithValues(d.SecretValues);
  // An audit entry is written only if the answer discloses something: text that masking would
  // hide, or at least one Secret with values. The detail holds names and no values, for example
  // "service=shop/web secrets=db,tls".
  if (d.Redacted || !revealed.empty()) {
    std::string detail = "service=" + d.Namespace + "/" + d.Name;
    if (!revealed.empty()) detail += " secrets=" + Join(revealed, ",");
    api::core::AuditRequest(r, "action.service.describe.reveal", req.EnvID, std::move(detail),
                            "ok");
  }
  o["describe"] = json::ToValue(d);
  o["revealed"] = true;
  api::core::WriteJSON(w, 200, o);
}

// Adds the pods to an inspection that is already complete. Each failure, in building, running or
// parsing, puts its message into PodsError and returns before ApplyK8sPods, so the caller can
// still answer with the rest.
void enrichK8sInspection(const actions::Runner& run, actions::Inspection& in,
                         const actions::Env& rt) {
  auto command = actions::K8sPodsCommand(in.Namespace, in.Selector, rt);
  if (!command) {
    in.PodsError = command.error().message();
    return;
  }
  auto res = run(*command);
  if (!res.ok()) {
    in.PodsError = actions::K8sErrorMessage(res.error);
    return;
  }
  auto pods = actions::ParseK8sPods(res.output, in.Name);
  if (!pods) {
    in.PodsError = pods.error().message();
    return;
  }
  actions::ApplyK8sPods(in, *pods);
}

}  // namespace vl::modules::services
