// The service action routes: GET /api/actions/list answers the action table, POST
// /api/actions/run runs one action on the services of an environment. The run route makes every
// common check (the action's role, reveal, the caller's environments, the environment itself,
// protected services, the runtime), then hands the request to its specialised handler
// (runtime detection, container environment change, Kubernetes readings) or builds, runs and
// audits one command line and shapes its output.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "actions/envchange.h"
#include "base/duration.h"
#include "base/http/mux.h"
#include "base/json/json.h"

namespace vl::modules::services {

// The body of POST /api/actions/run; unknown members are ignored.
struct ActionRunRequest {
  std::string Action;
  std::string EnvID;
  std::string Runtime;  // "", "docker" or "k8s"
  std::vector<std::string> Services;
  int Lines = 0;
  bool Uptime = false;
  bool Load = false;
  bool Net = false;
  bool Reveal = false;
  actions::EnvChange Env;
  std::string Container;
  std::vector<std::string> Namespaces;
  bool Stream = false;
  bool Detail = false;
  bool Confirm = false;
  std::optional<int> Replicas;  // required by service.scale

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using R = ActionRunRequest;
    return std::make_tuple(
        Field("action", &R::Action), Field("envId", &R::EnvID),
        Field("runtime", &R::Runtime, kOmitEmpty), Field("services", &R::Services),
        Field("lines", &R::Lines), Field("uptime", &R::Uptime), Field("load", &R::Load),
        Field("net", &R::Net), Field("reveal", &R::Reveal, kOmitEmpty),
        Field("env", &R::Env, kOmitEmpty), Field("container", &R::Container, kOmitEmpty),
        Field("namespaces", &R::Namespaces, kOmitEmpty), Field("stream", &R::Stream, kOmitEmpty),
        Field("detail", &R::Detail, kOmitEmpty), Field("confirm", &R::Confirm, kOmitEmpty),
        Field("replicas", &R::Replicas, kOmitEmpty));
  }
};

// What the action routes take; tests give their own.
struct ActionRouteDeps {
  // How long a re-created container must have been running before the old one is removed, so
  // that a container that exits at once is caught; tests that have no time to wait shorten it.
  Duration recreate_settle = std::chrono::seconds(2);
};

// Registers /api/actions/list and /api/actions/run behind the gate: role viewer, then the
// feature "services". Called once from the route table during start-up.
void RegisterActionRoutes(http::ServeMux& mux, ActionRouteDeps deps = {});

// The handlers themselves, without the gate (the route table wraps them).
void handleActionsList(http::ResponseWriter& w, http::Request& r);
void handleActionRun(const ActionRouteDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::services
