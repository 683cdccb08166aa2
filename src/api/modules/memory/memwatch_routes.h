// Memory timelines of environments: the registry of recordings (one per workspace and
// environment), the samplers that feed them, the marker hook other modules call, the event
// journal, and the /api/memwatch/ routes. Start-up makes one MemWatch, installs its hooks and
// hands it to the route registration; tests make their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "api/core/exec/memwatch.h"
#include "api/modules/memory/memwatch_journal.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/task_group.h"
#include "cfgstore/store.h"
#include "memwatch/memwatch.h"
#include "procmem/procmem.h"

namespace vl::modules::memory {

// What a memory request resolved to: the environment, its timeline kind ("docker", "k8s" or
// "windows-local") and whether it is this machine.
struct mwTarget {
  actions::Env env;
  std::string kind;
  bool local = false;
};

using SamplerFactory = std::function<std::shared_ptr<memwatch::Sampler>(
    const std::shared_ptr<cfgstore::Store>& store, const mwTarget& target)>;

// What the timeline module runs on; empty members take the production behaviour.
struct MemWatchDeps {
  std::function<Time()> now;
  // Deadlines and pauses of the recordings; the system timer when empty.
  std::shared_ptr<memwatch::Timer> timer;
  // Starts a recording's sampling loop (a thread of its own when empty).
  std::function<void(std::function<void()>)> spawn_loop;
  SamplerFactory sampler_factory;
  // The journal's root folder (DefaultEventsDir when empty).
  std::function<std::string()> events_dir;
  // False: no janitor and no journal flush task (tests call Sweep and flush themselves).
  bool background = true;
  // This machine's process table, for /api/memwatch/now (procmem::ReadLocal when empty).
  std::function<Result<std::pair<procmem::Host, std::vector<procmem::Process>>>()> read_local;
};

struct mwEntry {
  std::string scope;
  std::string envID;
  std::shared_ptr<memwatch::Session> sess;
  actions::Env env;
  std::string kind;
  bool local = false;
  std::string startedBy;
};

struct mwStartResult {
  std::shared_ptr<mwEntry> entry;
  bool created = false;
  bool resumed = false;
};

// The module's state: the registry, the journal and the hooks.
class MemWatch : public std::enable_shared_from_this<MemWatch> {
 public:
  static std::shared_ptr<MemWatch> New(MemWatchDeps deps = {});
  ~MemWatch();

  // Starts or joins the recording of one environment and adds the holders; the error is one of
  // the two caps. The environment's alert is read under `ctx`, the starting request's.
  Result<mwStartResult> start(const Context& ctx, const std::string& scope,
                              const std::shared_ptr<cfgstore::Store>& store, const mwTarget& target,
                              Duration interval, bool fresh, const std::string& user,
                              const std::vector<memwatch::Holder>& holders);
  std::shared_ptr<mwEntry> get(const std::string& scope, const std::string& env_id);
  std::vector<std::shared_ptr<mwEntry>> inScope(const std::string& scope);
  // Expires lapsed holders and forgets recordings past their keep time.
  void sweep();

  // Stops every recording and waits up to `limit` for the recordings' threads (loops and
  // samples) and the janitor; true when none is left. New recordings are refused from then on.
  bool Shutdown(Duration limit);

  // The hook other modules mark through (api::core::MarkMemWatch), handed to them by start-up.
  std::shared_ptr<api::core::MemWatchHooks> Hooks();

  mwJournal& journal() { return *journal_; }
  const MemWatchDeps& deps() const { return deps_; }
  Time now() const { return deps_.now(); }

  struct nowState;
  nowState& nowCache() { return *now_; }

 private:
  explicit MemWatch(MemWatchDeps deps);
  MemWatchDeps deps_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<mwEntry>> m_;
  uint64_t seq_ = 0;
  // Every thread of every recording runs here, so that shutdown can wait for them.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  std::once_flag janitor_once_;
  std::jthread janitor_;
  std::unique_ptr<mwJournal> journal_;
  std::unique_ptr<nowState> now_;
};

// Registers /api/memwatch/start, stop, live, mark, events, summary, sessions, export and now
// (viewer, feature "metrics"). A null `mw` makes one with the production behaviour.
void RegisterMemWatchRoutes(http::ServeMux& mux, std::shared_ptr<MemWatch> mw = nullptr);

// The production sampler factory: k8s, this machine, else Docker.
SamplerFactory DefaultSamplerFactory();

// Per-kind intervals.
Duration mwDefaultInterval(std::string_view kind);
Duration mwMinInterval(std::string_view kind);

// The environment of a memory request, or nullopt after answering.
std::optional<mwTarget> resolveMemWatchEnv(http::ResponseWriter& w, http::Request& r,
                                           std::string_view id);
bool mwVisible(const http::Request& r, bool local, const actions::Env& env);
// Whether the desktop gate lets this caller record this machine's services.
bool mwLocalAllowed(const http::Request& r);
auth::Role callerRoleOn(const http::Request& r, std::string_view env_id);
bool requireRoleOn(http::ResponseWriter& w, const http::Request& r, std::string_view env_id,
                   auth::Role min, std::string_view action);

// "still recording: ..." from the holders that remain.
std::string holdersNote(const std::vector<memwatch::Holder>& holders);
// The download name: "memory-<env>-<yyyymmdd>-<hhmmss>.<format>" in the panel's local time.
std::string mwExportName(std::string_view env_id, Time now, std::string_view format);
// Process ids of the "pid" query values.
Result<std::vector<int>> nowPIDs(const std::vector<std::string>& values);
// The environment's memAlertMb from environments.json; 0 when absent or unreadable.
double envMemAlertMBIn(const Context& ctx, cfgstore::Store& store, std::string_view env_id);

}  // namespace vl::modules::memory
