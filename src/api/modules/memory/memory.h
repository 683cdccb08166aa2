// Memory diagnostics routes: the process table of an environment (this machine's /proc, a
// POSIX host over SSH, the pods and nodes of a Kubernetes cluster), the processes of one
// service, the ending of processes and pods, and the panel's own memory figures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"
#include "procmem/procmem.h"

namespace vl::modules::memory {

// This machine's host figures and process rows.
using LocalTable = Result<std::pair<procmem::Host, std::vector<procmem::Process>>>;

// What the process routes use, given by start-up; tests give their own. Empty members take the
// production behaviour.
struct Deps {
  // When an answer is built.
  std::function<Time()> now;
  // This machine's process table (procmem::ReadLocal).
  std::function<LocalTable()> read_local;
  // The panel's own process id and that of the process that started it.
  std::function<int()> self_pid;
  std::function<int()> parent_pid;
  // Signals a process of this machine; the error names why it failed.
  std::function<Result<void>(int pid, int signal)> signal_local;
  // Runs the PowerShell table script on a remote Windows host.
  std::function<actions::RunResult(const std::shared_ptr<cfgstore::Store>& store,
                                   const std::string& script, const actions::Env& env)>
      run_windows;
};

// Registers /api/processes (viewer, feature "metrics"), /api/processes/service (viewer,
// "services"), /api/processes/kill and /api/processes/pod/delete (operator, "metrics") and
// /api/host/processes (operator).
void RegisterProcessRoutes(http::ServeMux& mux, Deps deps = {});

// Registers /api/heapdump/list (operator), capture and delete (deployer) and fetch (admin), all
// behind the feature "metrics".
void RegisterHeapDumpRoutes(http::ServeMux& mux);
// Registers /api/heapdump/analyze and /api/heapdump/import (deployer, feature "metrics").
void RegisterHeapDumpAnalyzeRoutes(http::ServeMux& mux);

// Registers /api/app/memory (viewer): this machine's memory and the panel's own use.
void RegisterAppMemoryRoutes(http::ServeMux& mux);

}  // namespace vl::modules::memory
