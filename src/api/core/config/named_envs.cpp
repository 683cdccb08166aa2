#include "api/core/config/named_envs.h"

#include <set>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/config/config.h"
#include "loadgen/suite.h"
#include "monitor/config.h"

namespace vl::api::core {
namespace {

using auth::Role;

constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kDBClient = "dbclient.yaml";
constexpr std::string_view kActions = "custom_actions.json";
constexpr std::string_view kLoadSuites = "loadtest-suites.json";
constexpr std::string_view kThisMachine = "local";

// One item of a document and an environment it names; two items are the same when their
// values are equal as JSON.
struct Item {
  NamedEnv named;
  json::Value value;
};
using Items = std::vector<Item>;

// Where a custom action run by id goes: an empty target and "panel" are this machine.
std::string RunTarget(std::string_view target) {
  std::string env(TrimSpace(target));
  if (env.empty() || env == "panel") return std::string(kThisMachine);
  return env;
}

void Add(Items& out, std::string env, std::string what, Role min, json::Value value) {
  out.push_back({{std::move(env), std::move(what), min}, std::move(value)});
}

// The monitor's checks inside an environment, the self-healing rules and the notification rules
// that run an action: read as the monitor reads the settings. Saving config.json needs admin.
void ConfigItems(std::string_view data, Items& out) {
  monitor::Config cfg = monitor::LoadConfigFrom(data);
  for (const auto& t : cfg.Targets) {
    if (!t.IsEnv()) continue;
    std::string env(TrimSpace(t.Env));
    if (env.empty()) continue;  // the prober finds no environment for it
    Add(out, env, Sprintf("the monitoring target %q checks environment %s", t.Name, env),
        Role::kAdmin, json::ToValue(t));
  }
  for (const auto& h : cfg.Alerts.SelfHealing) {
    std::string env = RunTarget(h.EnvironmentID);
    Add(out, env,
        Sprintf("the self-healing rule for %q runs action %q on environment %s", h.EndpointName,
                h.ActionID, env),
        Role::kAdmin, json::ToValue(h));
  }
  for (const auto& n : cfg.Alerts.NotificationTriggers) {
    if (TrimSpace(n.RunActionID).empty()) continue;
    std::string env = RunTarget(n.RunEnvID);
    Add(out, env,
        Sprintf("the notification rule %q runs action %q on environment %s", n.Label(),
                n.RunActionID, env),
        Role::kAdmin, json::ToValue(n));
  }
}

// The tunnels of saved connections, which scheduled backups open with no caller. The database
// client's routes need operator.
void DBClientItems(std::string_view data, Items& out) {
  auto cfg = dbclient::config::Parse(data);
  if (!cfg) return;
  for (const auto& [name, c] : cfg->Connections) {
    std::string via(TrimSpace(c.Via));
    if (via.empty()) continue;
    json::Object value{{"name", name}, {"type", c.Type}, {"dsn", c.DSN}, {"via", c.Via}};
    Add(out, via, Sprintf("the database connection %q tunnels through environment %s", name, via),
        Role::kOperator, std::move(value));
  }
}

std::string Member(const json::Object& o, std::string_view key) {
  const json::Value* v = json::detail::FindMember(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Custom actions run on their schedule environments (or their target) when they have a cron
// text or capture snapshots, and wherever a self-healing rule of the stored settings names them.
// Saving custom actions needs admin.
void ActionItems(std::string_view data, const StoredDocuments& stored_documents, Items& out) {
  auto doc = json::Parse(data);
  if (!doc || !doc->is_array()) return;
  std::vector<monitor::SelfHealingConfig> rules;
  if (stored_documents) {
    if (auto config = stored_documents(kConfig)) {
      rules = monitor::LoadConfigFrom(*config).Alerts.SelfHealing;
    }
  }
  for (const auto& e : doc->get_array()) {
    if (!e.is_object()) continue;
    const json::Object& a = e.get_object();
    const std::string id = Member(a, "id");
    const json::Value* snapshot = json::detail::FindMember(a, "snapshot");
    const bool scheduled = !TrimSpace(Member(a, "cron")).empty() ||
                           (snapshot != nullptr && snapshot->is_bool() && snapshot->get_bool());
    std::vector<std::string> envs;
    if (scheduled) {
      std::set<std::string> seen;
      if (const json::Value* list = json::detail::FindMember(a, "scheduleEnvs");
          list != nullptr && list->is_array()) {
        for (const auto& s : list->get_array()) {
          if (!s.is_string()) continue;
          std::string env(TrimSpace(s.get_string()));
          if (!env.empty() && seen.insert(env).second) envs.push_back(std::move(env));
        }
      }
      if (envs.empty() && TrimSpace(Member(a, "target")) != "env") {
        envs.push_back(RunTarget(Member(a, "target")));
      }
    }
    for (const auto& env : envs) {
      Add(out, env, Sprintf("the custom action %q runs on schedule on environment %s", id, env),
          Role::kAdmin, e);
    }
    for (const auto& rule : rules) {
      if (rule.ActionID != id) continue;
      std::string env = RunTarget(rule.EnvironmentID);
      Add(out, env,
          Sprintf("the custom action %q runs on environment %s when %q is down", id, env,
                  rule.EndpointName),
          Role::kAdmin, e);
    }
  }
}

// The environment a load-test suite watches while it runs, on its schedule and after deploys
// too. Saving and running suites needs operator.
void SuiteItems(std::string_view data, Items& out) {
  auto doc = json::Parse(data);
  if (!doc || !doc->is_array()) return;
  for (const auto& e : doc->get_array()) {
    loadgen::Suite s;
    if (!e.is_object()) continue;
    (void)json::FromValue(e, s);
    if (!s.Monitor) continue;
    std::string env(TrimSpace(s.Monitor->Environment));
    if (env.empty()) continue;
    Add(out, env, Sprintf("the load-test suite %q watches environment %s", s.Name, env),
        Role::kOperator, e);
  }
}

Items ItemsOf(std::string_view name, std::string_view data,
              const StoredDocuments& stored_documents) {
  Items out;
  if (name == kConfig) ConfigItems(data, out);
  if (name == kDBClient) DBClientItems(data, out);
  if (name == kActions) ActionItems(data, stored_documents, out);
  if (name == kLoadSuites) SuiteItems(data, out);
  return out;
}

// The items of `from` that `other` does not hold as they are.
std::vector<NamedEnv> NotIn(Items from, const Items& other) {
  std::vector<NamedEnv> out;
  for (auto& item : from) {
    bool kept = false;
    for (const auto& o : other) {
      if (o.named.env == item.named.env && o.value == item.value) {
        kept = true;
        break;
      }
    }
    if (!kept) out.push_back(std::move(item.named));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& DocumentsNamingEnvironments() {
  static const std::vector<std::string_view> kDocuments = {kConfig, kDBClient, kActions,
                                                           kLoadSuites};
  return kDocuments;
}

std::vector<NamedEnv> NamedEnvironments(std::string_view name, std::string_view data,
                                        const StoredDocuments& stored_documents) {
  std::vector<NamedEnv> out;
  for (auto& item : ItemsOf(name, data, stored_documents)) out.push_back(std::move(item.named));
  return out;
}

std::vector<NamedEnv> NewlyNamedEnvironments(std::string_view name,
                                             const std::optional<std::string>& stored,
                                             std::string_view incoming,
                                             const StoredDocuments& stored_documents) {
  Items before;
  if (stored) before = ItemsOf(name, *stored, stored_documents);
  return NotIn(ItemsOf(name, incoming, stored_documents), before);
}

std::vector<NamedEnv> ChangedNamedEnvironments(std::string_view name,
                                               const std::optional<std::string>& stored,
                                               std::string_view incoming,
                                               const StoredDocuments& stored_documents) {
  Items before;
  if (stored) before = ItemsOf(name, *stored, stored_documents);
  Items after = ItemsOf(name, incoming, stored_documents);
  std::vector<NamedEnv> out = NotIn(after, before);
  for (auto& dropped : NotIn(std::move(before), after)) out.push_back(std::move(dropped));
  return out;
}

}  // namespace vl::api::core
