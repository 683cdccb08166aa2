#include "assistant/catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "actions/actions.h"
#include "assistant/literal.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"

namespace vl::assistant {

namespace {

using auth::Role;

constexpr std::string_view kProposalNote =
    " THIS IS A PROPOSAL: calling it runs nothing. The operator is shown a card with exactly "
    "these arguments and it runs only if they confirm. Propose it only when the operator asked "
    "for this change.";

json::Object schemaOf(std::string_view type, std::string_view description) {
  json::Object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

json::Object listOf(std::string_view description) {
  json::Object o = schemaOf("array", description);
  json::Object items;
  items["type"] = "string";
  o["items"] = std::move(items);
  return o;
}

// The shared parameter schemas, in their fixed table.
const std::map<std::string, json::Object, std::less<>>& paramSchemas() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, json::Object, std::less<>>();
    auto& t = *m;
    t["envId"] =
        schemaOf("string",
                 "The environment id, exactly as returned by list_environments. Never invent one.");
    t["services"] = listOf(
        "Service or container names, exactly as returned by service.status. Omit for all "
        "services.");
    t["lines"] = schemaOf("integer",
                          "How many trailing log lines to fetch. Keep it small (50-200) unless "
                          "more is clearly needed.");
    t["namespaces"] = listOf(
        "Kubernetes environments only: the namespaces to read. A list holding the single entry "
        "* reads every namespace; omit it for the environment's own namespaces.");
    t["detail"] = schemaOf("boolean",
                           "cluster.info only: also read the network -- pod and service ranges, "
                           "NodePort range, cluster DNS, the API server's addresses.");
    {
      json::Object r = schemaOf("integer",
                                "service.scale only: how many replicas the deployment should "
                                "run. 0 stops it the way service.stop does.");
      r["minimum"] = 0;
      r["maximum"] = 100;
      t["replicas"] = std::move(r);
    }
    {
      json::Object r = schemaOf(
          "string",
          "Address the docker containers (\"docker\") or the Kubernetes deployments (\"k8s\") on "
          "the environment's host instead of its own services, for example a Windows host's "
          "Docker Desktop or a Linux virtual machine's cluster. Omit it for the environment's own "
          "services; runtime.detect says which a host has.");
      json::Array e;
      e.emplace_back("docker");
      e.emplace_back("k8s");
      r["enum"] = std::move(e);
      t["runtime"] = std::move(r);
    }
    t["uptime"] = schemaOf("boolean", "Include host uptime.");
    t["load"] = schemaOf("boolean", "Include load average.");
    t["net"] = schemaOf("boolean", "Include network counters.");
    t["days"] = schemaOf("integer", "Window in days, 1 to 365. Defaults to 30.");
    t["env"] = schemaOf("string",
                        "The environment a metric was recorded against, as returned by "
                        "list_metrics.");
    t["metric"] = schemaOf(
        "string", "The metric name, exactly as returned by list_metrics. Never invent one.");
    t["hours"] = schemaOf("integer",
                          "How far back to read, in hours. Up to 2160 (90 days). Defaults to 24, "
                          "or to 168 (a week) for metric_insight.");
    t["threshold"] = schemaOf(
        "number",
        "A level to project the trend to, in the metric's own units: an alert line or a limit "
        "the operator named. Omit it unless they gave one.");
    t["path"] = schemaOf("string", "Absolute path of the file to read on the panel host.");
    t["command"] =
        schemaOf("string", "The exact shell command the operator asked for. Never add to it.");
    {
      json::Object setv;
      setv["type"] = "object";
      json::Object str;
      str["type"] = "string";
      setv["additionalProperties"] = std::move(str);
      setv["description"] =
          "Variables to set or change, name to new value. Only the ones that change.";
      json::Object props;
      props["set"] = std::move(setv);
      props["unset"] = listOf("Names of variables to remove.");
      json::Object c = schemaOf(
          "object",
          "The environment-variable change to make: only what the operator asked to set or "
          "remove.");
      c["properties"] = std::move(props);
      t["changes"] = std::move(c);
    }
    t["baseRun"] = schemaOf("string",
                            "The id of the earlier load-test run, the one to compare against, "
                            "exactly as returned by list_loadtest_runs.");
    t["run"] = schemaOf("string",
                        "The id of the later load-test run, exactly as returned by "
                        "list_loadtest_runs. Never invent one.");
    t["suite"] = schemaOf("string",
                          "A load-test suite's name, exactly as it appears in list_loadtest_runs.");
    return m;
  }();
  return *table;
}

json::Object buildSchema(const std::vector<std::string>& params,
                         const std::vector<std::string>& required) {
  const auto& table = paramSchemas();
  json::Object props;
  for (const auto& p : params) {
    if (auto it = table.find(p); it != table.end()) props[p] = it->second;
  }
  json::Array req;
  for (const auto& r : required) {
    if (props.contains(r)) req.emplace_back(r);
  }
  json::Object s;
  s["type"] = "object";
  s["properties"] = std::move(props);
  if (!req.empty()) s["required"] = std::move(req);
  return s;
}

// A text argument, only when the value is text.
std::optional<std::string> textArg(const json::Value& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  const auto* v = args.get_object().if_contains(name);
  if (v == nullptr || !v->is_string() || NumberLiteral(*v)) return std::nullopt;
  return std::string(v->get_string());
}
const json::Value* rawArg(const json::Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  return args.get_object().if_contains(name);
}
bool blank(const std::optional<std::string>& s) { return !s || TrimSpace(*s).empty(); }
std::optional<bool> flagArg(const json::Value& args, std::string_view name) {
  const auto* v = rawArg(args, name);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

Error envIDRequired() { return Errorf("envId is required -- call %s first", "list_environments"); }

RequestBuilder get(std::string path) {
  return [path](const json::Value&) -> Result<ToolRequest> { return ToolRequest{"GET", path, ""}; };
}
RequestBuilder envScoped(std::string path) {
  return [path](const json::Value& args) -> Result<ToolRequest> {
    auto id = textArg(args, "envId");
    if (blank(id)) return Fail(envIDRequired());
    return ToolRequest{"GET", withQuery(path, {{"envId", *id}}), ""};
  };
}

Result<ToolRequest> routeDeliveryReport(const json::Value& args) {
  std::vector<std::pair<std::string, std::string>> q;
  if (auto d = intArg(rawArg(args, "days"))) q.emplace_back("days", std::to_string(*d));
  return ToolRequest{"GET", withQuery("/api/report/summary", q), ""};
}
Result<ToolRequest> routeDeployHistory(const json::Value& args) {
  std::vector<std::pair<std::string, std::string>> q;
  if (auto id = textArg(args, "envId"); !blank(id)) q.emplace_back("env", *id);
  return ToolRequest{"GET", withQuery("/api/deploy/history", q), ""};
}
constexpr std::string_view kMetricRequired =
    "env and metric are both required -- call list_metrics first to see which exist";
Result<ToolRequest> routeMetricHistory(const json::Value& args) {
  auto env = textArg(args, "env");
  auto metric = textArg(args, "metric");
  if (blank(env) || blank(metric)) return Fail(std::string(kMetricRequired));
  std::vector<std::pair<std::string, std::string>> q{{"env", *env}, {"name", *metric}};
  if (auto h = intArg(rawArg(args, "hours"))) q.emplace_back("hours", std::to_string(*h));
  return ToolRequest{"GET", withQuery("/api/env-metrics/series", q), ""};
}
Result<ToolRequest> routeMetricInsight(const json::Value& args) {
  auto env = textArg(args, "env");
  auto metric = textArg(args, "metric");
  if (blank(env) || blank(metric)) return Fail(std::string(kMetricRequired));
  std::vector<std::pair<std::string, std::string>> q{{"env", std::string(TrimSpace(*env))},
                                                     {"name", std::string(TrimSpace(*metric))}};
  if (auto h = intArg(rawArg(args, "hours"))) q.emplace_back("hours", std::to_string(*h));
  if (auto t = threshold(rawArg(args, "threshold"))) q.emplace_back("threshold", *t);
  return ToolRequest{"GET", withQuery("/api/env-metrics/insight", q), ""};
}
Result<ToolRequest> routeReadFile(const json::Value& args) {
  auto path = textArg(args, "path");
  if (blank(path)) return Fail("path is required");
  json::Object body;
  body["path"] = *path;
  return ToolRequest{"POST", "/api/fs/read", json::Write(body)};
}
Result<ToolRequest> routeRunShell(const json::Value& args) {
  auto cmd = textArg(args, "command");
  if (blank(cmd)) return Fail("command is required");
  json::Object body;
  body["command"] = *cmd;
  body["wait"] = true;
  return ToolRequest{"POST", "/api/shell/run", json::Write(body)};
}
Result<ToolRequest> routeLoadtestCompare(const json::Value& args) {
  auto a = textArg(args, "baseRun");
  auto b = textArg(args, "run");
  if (blank(a) || blank(b)) {
    return Fail(
        "baseRun and run are both required -- call list_loadtest_runs first to see which runs "
        "exist");
  }
  return ToolRequest{"GET",
                     withQuery("/api/loadtest/compare", {{"a", std::string(TrimSpace(*a))},
                                                         {"b", std::string(TrimSpace(*b))}}),
                     ""};
}
Result<ToolRequest> routeLoadtestTrend(const json::Value& args) {
  auto s = textArg(args, "suite");
  if (blank(s)) {
    return Fail("suite is required -- call list_loadtest_runs first to see which suites have runs");
  }
  return ToolRequest{"GET",
                     withQuery("/api/loadtest/trend", {{"suite", std::string(TrimSpace(*s))}}), ""};
}

struct RouteRow {
  std::string name;
  std::string description;
  std::vector<std::string> params;
  std::vector<std::string> required;
  Role min_role;
  std::string feature;
  bool advanced;
  bool mutating;
  RequestBuilder build;
};

const std::vector<RouteRow>& routeRows() {
  static const std::vector<RouteRow> rows = {
      {"list_environments",
       "List the environments this panel OPERATES: id, name, type (docker, k8s, linux, windows) "
       "and host. These are the machines it can run commands against, and every "
       "environment-scoped tool needs an envId from here -- never invent one. This is NOT the "
       "list of everything the panel watches. Monitored services are grouped under their own "
       "labels, which often name cloud or hosted environments that have no entry here at all. If "
       "a name the operator used is missing from this list, do not conclude it is unknown -- "
       "call monitor_status.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/environments")},
      {"list_services",
       "List the services this panel is configured to watch, with the environment each belongs "
       "to. This is the configured inventory, not what is currently running -- use "
       "service.status for that.",
       {},
       {},
       Role::kViewer,
       "services",
       false,
       false,
       get("/api/services")},
      {"monitor_status",
       "Current health of every monitored service: up, down or unreachable, the last check "
       "time, response latency, HTTP status, the failure class, and uptime over the last 24 "
       "hours. Each target also carries the environment label it belongs to. START HERE for any "
       "question about whether something is healthy, what is up or down, or the status of an "
       "environment -- including cloud or hosted environments. Those labels live only here and "
       "are not the same set as list_environments, so this is the only way to learn them.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/monitor/status")},
      {"status_overview",
       "A per-service summary of current state together with that service's most recent "
       "incident (when it started, when it ended, whether it is still open). Use it for \"has "
       "this been flapping\", and alongside monitor_status when asked how an environment is "
       "doing overall.",
       {},
       {},
       Role::kViewer,
       "status",
       false,
       false,
       get("/api/status/overview")},
      {"delivery_report",
       "Delivery and reliability metrics over a window of days: deploy count, incident count, "
       "mean time to recovery, change-failure rate and uptime/SLA, per environment and for the "
       "fleet. These figures are computed by the panel -- report them as given rather than "
       "recalculating them.",
       {"days"},
       {},
       Role::kViewer,
       "",
       false,
       false,
       routeDeliveryReport},
      {"deploy_history",
       "Recent deployments: what was deployed, when, by whom, and whether it succeeded or was "
       "rolled back. Pass an envId to narrow it to one environment and also get that "
       "environment's current build. This is what you correlate an incident against when asked "
       "why something broke.",
       {"envId"},
       {},
       Role::kViewer,
       "deploy",
       false,
       false,
       routeDeployHistory},
      {"list_metrics",
       "Which recorded metrics exist, for which environments, with each one's most recent "
       "value. Call this before metric_history to learn the exact metric names -- never guess "
       "one.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/env-metrics/latest")},
      {"metric_history",
       "The recorded history of one metric on one environment, as timestamped samples, going "
       "back up to 90 days. Use it to answer what a number has been doing over time. Do not "
       "compute a trend or a forecast from these samples yourself -- report what they show, and "
       "say plainly if a question needs analysis you cannot do reliably.",
       {"env", "metric", "hours"},
       {"env", "metric"},
       Role::kViewer,
       "",
       false,
       false,
       routeMetricHistory},
      {"metric_insight",
       "What one metric's history shows, worked out by the panel: whether it is rising, falling "
       "or flat, how fast and how well a straight line fits; whether the latest reading is "
       "unusual for that hour of the week; and whether the series changed level at some point, "
       "with any deployments recorded just before. Pass a threshold (an alert line or a "
       "capacity limit, in the metric's own units) to also learn whether the trend is heading "
       "for it and when it would get there. Use this for any question about a trend, a "
       "forecast, \"when will it run out\", or \"is this normal\". Report its figures and its "
       "notes as given: say \"flat\", \"not projected\" or \"too little history\" when it does, "
       "and never extend a projection it declined to make. It reads a week unless told "
       "otherwise.",
       {"env", "metric", "hours", "threshold"},
       {"env", "metric"},
       Role::kViewer,
       "",
       false,
       false,
       routeMetricInsight},
      {"host_metrics",
       "CPU, memory and disk of the machine the Velmora itself is running on -- not of a "
       "managed environment. Use it when asked about the panel's own host.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/host/metrics")},
      {"environments_reachable",
       "Whether the panel can currently reach each environment, with the address tried and how "
       "long it took. Read this first when another tool fails against an environment: an "
       "unreachable host is a different problem from a service that is down, and the fix "
       "belongs to different people.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/environments/reachable")},
      {"list_processes",
       "The processes running inside one environment, with the memory each is using. Use it "
       "when service.stats shows a service is heavy and the question is which process inside "
       "it.",
       {"envId"},
       {"envId"},
       Role::kViewer,
       "metrics",
       false,
       false,
       envScoped("/api/processes")},
      {"host_processes",
       "Processes on the machine the panel itself runs on, with memory, ports and command "
       "lines. This is the panel's own host, not a managed environment -- use list_processes "
       "for those.",
       {},
       {},
       Role::kOperator,
       "",
       false,
       false,
       get("/api/host/processes")},
      {"panel_memory",
       "Memory of the machine the panel itself runs on: total, used, free and swap. Use it when "
       "asked whether the panel's own host is under pressure.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/app/memory")},
      {"list_custom_actions",
       "The custom actions configured on this panel -- the named jobs an operator can run from "
       "the Actions screen. Use it to answer what can be run here. You cannot run them; say so "
       "if asked.",
       {},
       {},
       Role::kViewer,
       "customactions",
       false,
       false,
       get("/api/custom-actions/list")},
      {"list_heapdumps",
       "The heap dumps captured for one environment: which service, when, and how large. Use "
       "it to answer whether there is already a dump to look at before suggesting a new one.",
       {"envId"},
       {"envId"},
       Role::kOperator,
       "metrics",
       false,
       false,
       envScoped("/api/heapdump/list")},
      {"heapdump_rules",
       "The automatic heap-dump rules for one environment: which service, the memory threshold "
       "that arms a dump, and whether it has fired. Use it to answer what will trigger a dump, "
       "and to explain why one appeared.",
       {"envId"},
       {"envId"},
       Role::kOperator,
       "metrics",
       false,
       false,
       envScoped("/api/heapdump/rules")},
      {"update_status",
       "The panel's own version and update state: what it is running, whether a newer release "
       "exists, and whether updates are configured at all.",
       {},
       {},
       Role::kViewer,
       "",
       false,
       false,
       get("/api/updates")},
      {"recent_activity",
       "The panel's recent audit trail: who did what, to which target, and whether it succeeded "
       "or was refused. Use it for \"who restarted this\" and \"what changed before it broke\".",
       {},
       {},
       Role::kOperator,
       "",
       false,
       false,
       get("/api/monitor/activity")},
      {"list_loadtest_runs",
       "The load-test runs kept on this panel: each run's id, the script or suite it ran, when "
       "it ran, whether it finished, whether it has a report, and whether it passed its "
       "pass/fail criteria. Call this first for any load-test question: loadtest_compare needs "
       "two run ids from here and loadtest_trend needs a suite name from here. Never invent "
       "either.",
       {},
       {},
       Role::kViewer,
       "jmeter",
       false,
       false,
       get("/api/jmeter/reports")},
      {"loadtest_compare",
       "What changed between two load-test runs of the same suite: for the whole run and for "
       "each step, the earlier and later figure of every metric, by how much it got worse, and "
       "whether that is a regression. The panel computed these -- report them as given rather "
       "than recalculating them. Both runs need a report (hasReport in list_loadtest_runs).",
       {"baseRun", "run"},
       {"baseRun", "run"},
       Role::kViewer,
       "jmeter",
       false,
       false,
       routeLoadtestCompare},
      {"loadtest_trend",
       "Every run of one load-test suite, oldest first, with each run's headline figures. Use "
       "it to answer how a suite has been doing over time. Describe what the runs show; do not "
       "fit a trend line or forecast from them.",
       {"suite"},
       {"suite"},
       Role::kViewer,
       "jmeter",
       false,
       false,
       routeLoadtestTrend},
      {"read_file",
       "Read a file on the panel host, within the directories the panel is allowed to read. Use "
       "it only when the operator has named a file or the answer clearly requires one; never go "
       "looking through the filesystem on your own initiative.",
       {"path"},
       {"path"},
       Role::kViewer,
       "files",
       true,
       false,
       routeReadFile},
      {"run_shell",
       "Propose a shell command to run on the panel host. THIS CAN CHANGE THINGS. Propose only "
       "a command the operator has explicitly asked for in this conversation, and only the "
       "command they asked for. Never chain extra commands onto it and never propose one to "
       "satisfy your own curiosity. If you are unsure, describe the command you would propose "
       "and ask first.",
       {"command"},
       {"command"},
       Role::kOperator,
       "",
       true,
       true,
       routeRunShell},
  };
  return rows;
}

}  // namespace

std::optional<int64_t> intArg(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto lit = NumberLiteral(*v)) {
    auto n = json::Parse(*lit);
    return n && n->is_number() ? intArg(&*n) : std::nullopt;
  }
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view t = TrimSpace(std::string_view(v->get_string()));
    if (t.starts_with('+')) t.remove_prefix(1);
    return ParseNumber<int64_t>(t);
  }
  return std::nullopt;
}

std::vector<std::string> assistantStrings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (e.is_string() && !NumberLiteral(e) &&
          !TrimSpace(std::string_view(e.get_string())).empty()) {
        out.emplace_back(e.get_string());
      }
    }
  } else if (v->is_string() && !NumberLiteral(*v) &&
             !TrimSpace(std::string_view(v->get_string())).empty()) {
    out.emplace_back(v->get_string());
  }
  return out;
}

std::optional<std::string> threshold(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto lit = NumberLiteral(*v)) {
    auto n = json::Parse(*lit);
    return n && n->is_number() ? threshold(&*n) : std::nullopt;
  }
  double d = 0;
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    d = v->get_double();
  } else if (v->is_string()) {
    std::string_view t = TrimSpace(std::string_view(v->get_string()));
    if (t.starts_with('+')) t.remove_prefix(1);
    auto n = ParseNumber<double>(t);
    if (!n) return std::nullopt;
    d = *n;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf, end);
}

std::string withQuery(std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  if (values.empty()) return std::string(path);
  http::Values q;
  for (const auto& [k, v] : values) q.Add(k, v);
  return std::string(path) + "?" + q.Encode();
}

std::vector<Tool> Catalog() {
  std::vector<Tool> out;
  for (const auto& r : routeRows()) {
    out.push_back(Tool{r.name, r.description, buildSchema(r.params, r.required), r.min_role,
                       r.feature, r.advanced, r.mutating});
  }
  for (const auto& def : actions::ActionTable()) {
    std::vector<std::string> params, required;
    for (const auto& p : def.Params) {
      std::string name = p;
      if (name == "envId") required.push_back(name);
      if (def.Mutating && name == "env") {
        name = "changes";
        required.push_back(name);
      }
      if (name == "replicas") required.push_back(name);
      params.push_back(name);
    }
    if (def.Mutating) required.push_back("services");
    out.push_back(Tool{def.Name, def.Summary, buildSchema(params, required), def.MinRole, "", false,
                       def.Mutating});
  }
  return out;
}

bool Proposable(std::string_view name) {
  for (std::string_view p : {"run_shell", "service.start", "service.stop", "service.restart",
                             "service.remove", "service.setenv"}) {
    if (p == name) return true;
  }
  return false;
}

std::vector<Tool> ForAccess(const Access& a) {
  std::vector<Tool> out;
  for (auto& t : Catalog()) {
    if (t.Name == "read_file" && !a.FileTools) continue;
    if (t.Name == "run_shell" && !a.ShellTools) continue;
    if (t.Mutating && !Proposable(t.Name)) continue;
    if (a.Role < t.MinRole) continue;
    if (!t.Feature.empty() && a.HasFeature && !a.HasFeature(t.Feature)) continue;
    if (t.Mutating) t.Description += kProposalNote;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const Tool& x, const Tool& y) { return x.Name < y.Name; });
  return out;
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

bool CanMutate(const std::vector<Tool>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const Tool& t) { return t.Mutating; });
}

std::optional<Endpoint> EndpointByName(std::string_view name) {
  for (const auto& r : routeRows()) {
    if (r.name == name) return Endpoint{r.name, r.mutating, r.build};
  }
  return std::nullopt;
}

Result<ToolRequest> assistantToolRequest(std::string_view name, const json::Value& args) {
  if (auto ep = EndpointByName(name)) {
    if (!ep->Build) return Fail(Sprintf("no such tool: %s", name));
    if (ep->Mutating)
      return Fail(Sprintf("%s changes state and cannot be run from the assistant", name));
    return ep->Build(args);
  }
  if (auto def = actions::Lookup(name)) {
    if (def->Mutating) {
      return Fail(Sprintf("%s changes state and cannot be run from the assistant", name));
    }
    auto id = textArg(args, "envId");
    if (blank(id)) return Fail(envIDRequired());
    json::Object body;
    body["action"] = name;
    body["envId"] = *id;
    body["services"] = json::ToValue(assistantStrings(rawArg(args, "services")));
    body["namespaces"] = json::ToValue(assistantStrings(rawArg(args, "namespaces")));
    if (auto rt = textArg(args, "runtime")) body["runtime"] = *rt;
    if (auto d = flagArg(args, "detail")) body["detail"] = *d;
    if (auto n = assistantInt(rawArg(args, "lines"))) body["lines"] = *n;
    for (std::string_view f : {"uptime", "load", "net"}) {
      if (auto b = flagArg(args, f)) body[f] = *b;
    }
    return ToolRequest{"POST", "/api/actions/run", json::Write(body)};
  }
  return Fail(Sprintf("no such tool: %s", name));
}

}  // namespace vl::assistant
