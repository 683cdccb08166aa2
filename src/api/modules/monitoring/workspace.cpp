// Per-workspace monitors: each workspace has its own settings, history file, checker and
// notifier; the registry starts and stops them as workspaces come and go.
#include <sys/stat.h>

#include "api/core/gate/tenancy.h"
#include "api/modules/monitoring/internal.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "base/files.h"
#include "base/log.h"
#include "cfgstore/store.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;

// The workspace's settings, read afresh at every use; an unreadable document counts as empty.
monitor::Config readWorkspaceConfig(const Wiring& w,
                                    const std::shared_ptr<cfgstore::Store>& store) {
  std::string doc;
  if (auto data = store->Read(Context::Background(), "config.json")) doc = std::move(*data);
  monitor::Config cfg = monitor::LoadConfigFrom(doc);
  if (cfg.MonitorDatabases) {
    WorkspaceDBTargets lister;
    {
      // The lister is copied under w.mu and called after the lock is released, so a slow listing
      // does not hold the mutex.
      std::lock_guard lock(w.mu);
      lister = w.db_targets;
    }
    if (lister) cfg = cfg.AppendTargets(lister(store));
  }
  return cfg;
}

// Workspace connections reach only public addresses unless internal egress is allowed.
Result<void> workspaceAddressRule(const std::string& address) {
  return api::core::SaasDialControl("tcp", address, -1);
}

}  // namespace

// Every byte other than an ASCII letter, digit, hyphen or underscore becomes one underscore, so
// the length stays the same and no slash or dot survives: acme.eu/1 gives acme_eu_1.
std::string safeFileName(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// Builds a workspace's history, notifier and checker and wires them together, but does not start
// the checker; Get does that. If the folder cannot be made or the history cannot be opened, it
// returns that error before anything else is built.
Result<std::shared_ptr<MonitorSet>> NewWorkspaceMonitor(const Wiring& w,
                                                        const std::string& workspace_id,
                                                        std::shared_ptr<cfgstore::Store> store,
                                                        const std::string& dir) {
  // The reader holds w by reference and the store by shared pointer, so the wiring must outlive
  // every set built from it.
  auto reader = [&w, store] { return readWorkspaceConfig(w, store); };
  monitor::Config initial = reader();
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  // Retention and failure threshold are taken from the settings as they stand now; the notifier,
  // event handler and checker get the reader itself.
  auto history = monitor::NewStore(dir + "/" + safeFileName(workspace_id) + ".jsonl",
                                   initial.RetentionDays, initial.FailureThreshold);
  if (!history) return Fail(history.error());

  auto set = std::make_shared<MonitorSet>();
  set->Store = *history;
  set->Config = reader;
  monitor::Notifier::Options opts;
  opts.http_timeout = 10s;
  opts.address_rule = workspaceAddressRule;
  // The workspace dial control holds its sends and checks off the panel host's addresses, as
  // the operator sets it (VL_ALLOW_INTERNAL_EGRESS opens internal addresses to every workspace).
  opts.ctx = Context::SystemReach();
  opts.panel_account_sender = true;
  set->Notifier = monitor::NewNotifier(
      [reader] {
        // Once monitoring is switched off, the next read gives the notifier a default alert
        // configuration.
        monitor::Config cfg = reader();
        return cfg.Enabled ? cfg.Alerts : monitor::AlertConfig{};
      },
      nullptr, opts);

  // The checker is given the event handler, so a weak pointer stops the handler from keeping the
  // notifier alive; once the notifier is gone, its send is skipped.
  std::weak_ptr<monitor::Notifier> notifier = set->Notifier;
  std::shared_ptr<settings::mobile_app::Phones> phones;
  {
    std::lock_guard lock(w.mu);
    phones = w.phones;
  }
  auto events = [workspace_id, reader, notifier, phones, store](const monitor::Event& e) {
    if (!reader().Enabled) return;
    log::Printf("monitor[%s]: %s %s: %s", workspace_id, e.Type, e.Target.Name, e.Message);
    if (auto n = notifier.lock()) n->Send(e);
    if (phones) {
      settings::mobile_app::NotifyPhones(*phones, workspace_id, store, e, reader().Alerts);
    }
  };
  set->Checker = std::make_shared<monitor::Checker>(set->Store, reader, events);
  WorkspaceDBProber prober;
  {
    std::lock_guard lock(w.mu);
    prober = w.db_prober;
  }
  if (prober) {
    set->Checker->DBProber = [prober, store](const Context& ctx, const std::string& connection) {
      return prober(ctx, store, connection);
    };
  }
  set->Checker->EnvProber = [store](const Context& ctx, const std::string& env_id,
                                    const std::string& url) {
    monitor::Checker::EnvProbe p;
    auto status = EnvHTTPStatus(ctx, store, env_id, url);
    if (status) {
      p.status = *status;
    } else {
      p.error = status.error();
    }
    return p;
  };
  set->Checker->AddressRule = workspaceAddressRule;
  set->Checker->Reach = Context::SystemReach();
  return set;
}

MonitorRegistry::MonitorRegistry(const Wiring& w, std::string dir, StoreLookup lookup)
    : wiring_(w), dir_(std::move(dir)), lookup_(std::move(lookup)) {}

MonitorRegistry::~MonitorRegistry() { Close(); }

// Returns the running set, building and starting it on first use. mu_ stays held throughout, so
// two callers cannot start two checkers for one workspace, and lookup_ must not call back into the
// registry. A failure is logged, returns null and is not stored, so the next call tries again.
std::shared_ptr<MonitorSet> MonitorRegistry::Get(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  if (auto it = sets_.find(workspace_id); it != sets_.end()) return it->second;
  auto store = lookup_ ? lookup_(workspace_id) : nullptr;
  if (!store) {
    log::Printf("monitor: could not start for tenant %s: %v", workspace_id,
                Error("no configuration store for this workspace"));
    return nullptr;
  }
  auto set = NewWorkspaceMonitor(wiring_, workspace_id, store, dir_);
  if (!set) {
    log::Printf("monitor: could not start for tenant %s: %v", workspace_id, set.error());
    return nullptr;
  }
  (*set)->Checker->Start();
  sets_[workspace_id] = *set;
  return *set;
}

// Brings the running sets in line with the given ids: with a and b running and b and c active, a
// is closed, b is left alone and c is started.
void MonitorRegistry::Sync(const std::vector<std::string>& active_ids) {
  std::vector<std::shared_ptr<MonitorSet>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = sets_.begin(); it != sets_.end();) {
      if (std::find(active_ids.begin(), active_ids.end(), it->first) == active_ids.end()) {
        closing.push_back(std::move(it->second));
        it = sets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing after the lock is released keeps a slow stop from holding up Get and Running.
  for (auto& s : closing) s->Close();
  for (const auto& id : active_ids) Get(id);
}

// Swaps the map out under the lock and closes the sets outside it. A second call, such as the
// destructor's, finds an empty map and does nothing.
void MonitorRegistry::Close() {
  std::map<std::string, std::shared_ptr<MonitorSet>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(sets_);
  }
  for (auto& [id, s] : old) s->Close();
}

size_t MonitorRegistry::Running() const {
  std::lock_guard lock(mu_);
  return sets_.size();
}

}  // namespace vl::modules::monitoring
