/*
 * Keeps one recording per workspace and environment and decides who may start, see or mark it. A
 * request passes resolveMemWatchEnv(), which turns an id into a checked target; start() then joins
 * the entry under that key or builds one with a sampler, a session and a journal callback. One
 * mutex guards the map, and lookups hand out shared pointers, so callers use the sessions after it
 * is released. sweep(), run by a background thread or by tests, expires holders and drops old
 * entries. Shutdown() stops the sessions before it waits for their threads.
 */
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/memory/memwatch_now.h"
#include "api/modules/memory/memwatch_routes.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::memory {

using namespace std::chrono_literals;

namespace {

constexpr int kScopeCap = 4;
constexpr int kPanelCap = 12;
constexpr Duration kSweepEvery = 15s;

const api::core::DesktopGate kTimelineGate{
    "VL_LOCALSERVICES", "the memory timeline of this machine's services",
    "these services run on the velmora's own machine, and this panel is serving a workspace over "
    "the network — that machine is shared infrastructure, not yours to watch. Set "
    "VL_LOCALSERVICES=1 if this is a desktop instance reached through a proxy."};

class mwHooks : public api::core::MemWatchHooks {
 public:
  explicit mwHooks(std::weak_ptr<MemWatch> mw) : mw_(std::move(mw)) {}
  void Mark(const http::Request& r, const api::core::MemWatchMark& mark) override {
    auto mw = mw_.lock();
    if (!mw) return;
    const std::string scope = cfgstore::ScopeOf(*api::core::Cfg(r));
    const std::string user = api::core::RequestUser(r).first;
    // inScope() returns a copy, so the sessions are marked without the registry's lock. A mark
    // with an environment id reaches that one recording; without one it reaches every running
    // recording of the workspace that this caller may see.
    for (const auto& e : mw->inScope(scope)) {
      if (!mark.EnvID.empty() && mark.EnvID != e->envID) continue;
      if (!e->sess->Running()) continue;
      if (!mwVisible(r, e->local, e->env)) continue;
      e->sess->Mark(memwatch::MarkInput{.Kind = mark.Kind.empty() ? "api" : mark.Kind,
                                        .Label = mark.Label,
                                        .By = user,
                                        .Ref = mark.Ref,
                                        .Group = mark.Group,
                                        .GroupLabel = mark.GroupLabel,
                                        .Hint = mark.Hint,
                                        .Level = mark.Level});
    }
  }

 private:
  // Weak, so that other modules can keep the hook without keeping the registry alive; once that is
  // gone, Mark() does nothing.
  std::weak_ptr<MemWatch> mw_;
};

std::string describeEnvType(const actions::Env& env) {
  if (env.Type == "windows") return "remote Windows";
  if (env.Type.empty()) return "plain host";
  return env.Type;
}

}  // namespace

// No default may lie below mwMinInterval() for its kind: 15 s against 10 s for k8s, 2 s against 2
// s for docker, 2 s against 1 s otherwise.
Duration mwDefaultInterval(std::string_view kind) { return kind == "k8s" ? 15s : 2s; }
Duration mwMinInterval(std::string_view kind) {
  if (kind == "k8s") return 10s;
  if (kind == "docker") return 2s;
  return 1s;
}

MemWatch::MemWatch(MemWatchDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return vl::Now(); };
  if (!deps_.sampler_factory) deps_.sampler_factory = DefaultSamplerFactory();
  if (!deps_.events_dir) deps_.events_dir = DefaultEventsDir;
  if (!deps_.read_local) deps_.read_local = [] { return procmem::ReadLocal(); };
  // The journal is handed events_dir, so the empty members must be filled in before it is built.
  journal_ = std::make_unique<mwJournal>(deps_.events_dir, deps_.background);
  now_ = std::make_unique<nowState>();
}

MemWatch::~MemWatch() { Shutdown(std::chrono::seconds(5)); }

bool MemWatch::Shutdown(Duration limit) {
  std::vector<std::shared_ptr<mwEntry>> entries;
  std::jthread janitor;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : m_) entries.push_back(e);
    // Only the copying happens under the lock. The janitor's sweep() takes the same mutex, so
    // joining that thread with the lock held could wait forever. Moving the thread out also leaves
    // a second call, such as the destructor's, nothing to join.
    janitor = std::move(janitor_);
  }
  // Stopping cancels each recording's context, which ends its loop and the samples under way.
  for (const auto& e : entries) {
    if (e->sess->Running()) e->sess->Stop("shutdown");
  }
  tasks_->Stop();
  if (janitor.joinable()) {
    janitor.request_stop();
    janitor.join();
  }
  return tasks_->Wait(limit);
}

std::shared_ptr<MemWatch> MemWatch::New(MemWatchDeps deps) {
  // The private constructor rules out make_shared, and a shared owner is needed for
  // weak_from_this() in Hooks() to give a usable pointer.
  return std::shared_ptr<MemWatch>(new MemWatch(std::move(deps)));
}

std::shared_ptr<api::core::MemWatchHooks> MemWatch::Hooks() {
  return std::make_shared<mwHooks>(weak_from_this());
}

Result<mwStartResult> MemWatch::start(const Context& ctx, const std::string& scope,
                                      const std::shared_ptr<cfgstore::Store>& store,
                                      const mwTarget& target, Duration interval, bool fresh,
                                      const std::string& user,
                                      const std::vector<memwatch::Holder>& holders) {
  // Held to the end, so two requests cannot both create the same recording or both take the last
  // free place. Nothing called from here may use get(), inScope() or sweep(), which lock the same
  // mutex.
  std::lock_guard lock(mu_);
  const auto key = std::make_pair(scope, target.env.ID);
  auto it = m_.find(key);
  if (it != m_.end() && fresh && !it->second->sess->Running()) {
    m_.erase(it);
    it = m_.end();
  }
  // The caps apply whenever a recording would begin to run, whether new or stopped and taken up
  // again; joining a running one skips them. With three others running in the workspace a fourth
  // passes, and with four the next is refused.
  if (it == m_.end() || !it->second->sess->Running()) {
    int in_scope = 0, total = 0;
    for (const auto& [k, e] : m_) {
      if (k == key || !e->sess->Running()) continue;
      total++;
      if (k.first == scope) in_scope++;
    }
    if (in_scope >= kScopeCap) {
      return Fail(Sprintf(
          "this workspace is already recording %d environments; stop one before starting another",
          kScopeCap));
    }
    if (total >= kPanelCap) {
      return Fail(
          Sprintf("the panel is already recording %d environments; try again once one has stopped",
                  kPanelCap));
    }
  }
  mwStartResult res;
  const double alert = store ? envMemAlertMBIn(ctx, *store, target.env.ID) : 0;
  if (it != m_.end()) {
    res.entry = it->second;
    res.entry->env = target.env;
    res.entry->sess->SetMemAlert(alert);
    if (interval > Duration::zero()) res.entry->sess->Apply(interval, Duration(-1));
  } else {
    seq_++;
    memwatch::Config cfg;
    cfg.Interval = interval > Duration::zero() ? interval : mwDefaultInterval(target.kind);
    cfg.MinInterval = mwMinInterval(target.kind);
    cfg.MemAlertMB = alert;
    mwJournal* journal = journal_.get();
    const std::string env_id = target.env.ID;
    // The callback holds a bare pointer, so it may run only while this MemWatch, the journal's
    // owner, is alive. Scope and id are copied because the caller's strings need not outlast the
    // call.
    cfg.OnMarker = [journal, scope, env_id](const memwatch::Marker& m) {
      journal->put(scope, env_id, m);
    };
    auto entry = std::make_shared<mwEntry>();
    entry->scope = scope;
    entry->envID = target.env.ID;
    entry->env = target.env;
    entry->kind = target.kind;
    entry->local = target.local;
    entry->startedBy = user;
    entry->sess = memwatch::Session::New(
        "mw" + std::to_string(seq_), deps_.sampler_factory(store, target), deps_.now,
        std::move(cfg),
        memwatch::Runtime{.timer = deps_.timer, .tasks = tasks_, .spawn_loop = deps_.spawn_loop});
    m_[key] = entry;
    res.entry = entry;
    res.created = true;
    if (deps_.background) {
      std::call_once(janitor_once_, [this] {
        janitor_ = std::jthread([this](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          while (true) {
            std::unique_lock l(m);
            // The predicate is always false, so wait_for() returns false on a timeout and on a
            // stop alike; the stop_requested() test is what ends the thread. A stop request wakes
            // the wait at once instead of after up to 15 s.
            if (cv.wait_for(l, stop, kSweepEvery, [] { return false; }) || stop.stop_requested()) {
              return;
            }
            l.unlock();
            sweep();
          }
        });
      });
    }
  }
  for (const auto& h : holders) {
    auto [started, resumed] = res.entry->sess->Hold(h);
    if (started && resumed) res.resumed = true;
  }
  return res;
}

std::shared_ptr<mwEntry> MemWatch::get(const std::string& scope, const std::string& env_id) {
  std::lock_guard lock(mu_);
  auto it = m_.find({scope, env_id});
  return it == m_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<mwEntry>> MemWatch::inScope(const std::string& scope) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<mwEntry>> out;
  for (const auto& [k, e] : m_) {
    if (k.first == scope) out.push_back(e);  // map order is id order within a scope
  }
  return out;
}

void MemWatch::sweep() {
  std::vector<std::shared_ptr<mwEntry>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, e] : m_) all.push_back(e);
  }
  for (const auto& e : all) {
    e->sess->Expire();
    const Time until = e->sess->RetainUntil();
    // A zero time means that no moment for forgetting it is set; otherwise the clock must be
    // strictly past it.
    if (IsZero(until) || !(now() > until)) continue;
    std::lock_guard lock(mu_);
    auto it = m_.find({e->scope, e->envID});
    // The lock was free in between, so a fresh start may have put a new entry under this key;
    // comparing the pointers keeps that one.
    if (it != m_.end() && it->second == e) m_.erase(it);
  }
}

// ---- Request checks -----------------------------------------------------------------------------

std::optional<mwTarget> resolveMemWatchEnv(http::ResponseWriter& w, http::Request& r,
                                           std::string_view raw_id) {
  const std::string id(TrimSpace(raw_id));
  if (id.empty()) {
    api::core::WriteJSONError(w, 400, "envId is required");
    return std::nullopt;
  }
  // Permission is checked before the lookup, so a caller barred from an id is refused before a 404
  // could tell whether it exists.
  if (!api::core::EnsureEnvAllowed(w, r, id)) return std::nullopt;
  auto [env, found] = api::core::LoadEnvByID(r.ctx, *api::core::Cfg(r), id);
  if (!found) {
    if (id != "local") {
      api::core::WriteJSONError(w, 404, api::core::UnknownEnvironment(id));
      return std::nullopt;
    }
    // "local" always names this machine, listed or not.
    env = actions::Env{};
    env.ID = "local";
    env.Type = std::string(api::core::kLocalType);
    env.Host = "localhost";
    env = api::core::WithRuntimeShell(env);
  }
  if (!api::core::EnsureEnvReach(w, r, env)) return std::nullopt;
  mwTarget t;
  t.local = api::core::IsLocalEnv(env);
  if (t.local) {
    if (std::string why = kTimelineGate.Unavailable(r); !why.empty()) {
      api::core::RefuseRequest(w, r, why);
      return std::nullopt;
    }
  } else if (!api::core::GuardHostTarget(w, r, env)) {
    return std::nullopt;
  }
  if (env.Type == "k8s") {
    t.kind = "k8s";
  } else if (env.Type == "docker") {
    t.kind = "docker";
  } else if (t.local) {
    // The kind keeps its wire name; on this platform it is read from /proc.
    t.kind = "windows-local";
  } else {
    api::core::WriteJSONError(
        w, 400,
        "the memory timeline does not record " + describeEnvType(env) +
            " environments yet: it records docker, kubernetes and this machine's own Windows "
            "services");
    return std::nullopt;
  }
  t.env = std::move(env);
  return t;
}

bool mwVisible(const http::Request& r, bool local, const actions::Env& env) {
  if (!api::core::RequestEnvAllowed(r, env.ID)) return false;
  if (local) return kTimelineGate.Available(r);
  return api::core::HostTargetError(env).empty();
}

bool mwLocalAllowed(const http::Request& r) { return kTimelineGate.Available(r); }

auth::Role callerRoleOn(const http::Request& r, std::string_view env_id) {
  if (const auth::Session* s = api::core::SessionFrom(r)) {
    if (env_id.empty()) return s->Role;
    return auth::EffectiveRole(s->Role, s->EnvRoles, env_id);
  }
  if (const auth::Token* t = api::core::TokenFrom(r)) {
    auto role = auth::ParseRole(t->Role);
    return role ? *role : auth::Role::kViewer;
  }
  return auth::Role::kAdmin;
}

bool requireRoleOn(http::ResponseWriter& w, const http::Request& r, std::string_view env_id,
                   auth::Role min, std::string_view action) {
  // Relies on auth::Role being ordered from fewest to most rights. On false the refusal has been
  // sent, so the caller must return without writing a reply.
  if (callerRoleOn(r, env_id) >= min) return true;
  api::core::RefuseRequest(
      w, r,
      std::string(action) + " requires the " + auth::String(min) + " role on this environment");
  return false;
}

double envMemAlertMBIn(const Context& ctx, cfgstore::Store& store, std::string_view env_id) {
  auto text = store.Read(ctx, "environments.json");
  if (!text) return 0;
  auto doc = json::Parse(*text);
  if (!doc) return 0;
  const json::Array* list = nullptr;
  if (doc->is_array()) {
    list = &doc->as_array();
  } else if (doc->is_object()) {
    if (auto* envs = doc->as_object().if_contains("environments"); envs && envs->is_array()) {
      list = &envs->as_array();
    }
  }
  if (list == nullptr) return 0;
  for (const auto& v : *list) {
    if (!v.is_object()) continue;
    const auto* idv = v.as_object().if_contains("id");
    // The first entry with the id settles the answer: {"id":"shop/prod","memAlertMb":900} gives
    // 900, and a later duplicate is not read. An entry without a numeric limit gives 0.
    if (idv == nullptr || !idv->is_string() || idv->as_string() != env_id) continue;
    const auto* mb = v.as_object().if_contains("memAlertMb");
    if (mb == nullptr || !mb->is_number()) return 0;
    auto n = json::detail::ToDouble(*mb, "memAlertMb");
    return n ? *n : 0;
  }
  return 0;
}

}  // namespace vl::modules::memory
