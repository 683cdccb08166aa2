// The handlers the action route hands a request to once its common checks passed (method,
// body, roles, the caller's environments, the environment and its host target). Each writes the
// whole answer. Two environments travel with every call: `loaded`, as stored in
// environments.json, decides where commands run; `rt`, the same environment mapped to the
// requested runtime, decides how they are written.
//
// Internal to the services module.
#pragma once

#include "actions/actions.h"
#include "actions/inspect.h"
#include "actions/k8s_view.h"
#include "api/modules/services/actions_routes.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace vl::modules::services {

// runtime.detect: which container platforms the environment's host has.
void handleRuntimeDetect(http::ResponseWriter& w, http::Request& r, const actions::Env& loaded);

// service.setenv on a container: plan, or (with confirm) carry out, the re-creation of the one
// named container with the changed variables. `def` is the action's row; `settle` is how long
// the new container must run before the old one goes.
void handleDockerSetEnv(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                        const actions::Env& loaded, const actions::Env& rt, const actions::Def& def,
                        Duration settle);

// service.status and service.stats of a Kubernetes runtime, plain or (status only) streamed.
void handleK8sRead(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                   const actions::Env& loaded, const actions::Env& rt);
// cluster.info: the cluster overview, with the network part when `detail` is set.
void handleK8sClusterInfo(http::ResponseWriter& w, http::Request& r, bool detail,
                          const actions::Env& loaded, const actions::Env& rt);
// service.describe of one Deployment, masked unless an admin asked for the reveal.
void handleK8sDescribe(http::ResponseWriter& w, http::Request& r, const ActionRunRequest& req,
                       const actions::Env& loaded, const actions::Env& rt);

// Completes a parsed Kubernetes inspection with the Deployment's pods; trouble goes into
// PodsError, never into the answer's status.
void enrichK8sInspection(const actions::Runner& run, actions::Inspection& in,
                         const actions::Env& rt);

// {"output", "k8s", "error" when every namespace failed} of a reading.
json::Object k8sReadBody(const actions::K8sRead& reading);

// Streams a status reading as newline-delimited JSON, one line per finished part and a final
// line with done: true; the status is 200 whatever happens. Returns the reading.
actions::K8sRead streamK8sStatus(http::ResponseWriter& w, const actions::Runner& run,
                                 const actions::Env& rt, const actions::K8sView& view);

}  // namespace vl::modules::services
