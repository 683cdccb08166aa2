// Closing the panel cleanly from outside: the session watcher and stopping the copy that runs
// from the same data directory.
//
// On this platform a session end arrives as a signal: SIGTERM (an installer's -stop, the
// system shutting down) or SIGHUP (the terminal or login session going away). The watcher turns
// the first one into the panel's orderly quit and makes sure the process is gone within a
// grace period. A running panel leaves its process id in "velmora.pid" in its data directory,
// which is how -stop finds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace vl::winsession {

// ---- Session watcher --------------------------------------------------------------------------

// Runs a quit handler once for any number of close requests, with a watchdog that ends the
// process (status 0) when the handler has not returned the process to its caller in time.
class SessionWatcher {
 public:
  // `force_exit` ends the process; the default flushes standard output and exits with 0.
  explicit SessionWatcher(Duration grace = std::chrono::seconds(10),
                          std::function<void()> force_exit = nullptr);
  // Cancels a watchdog that has not fired yet.
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // Installs the handler; false (and nothing changes) when it is empty or one is installed.
  bool Install(std::function<void()> handler);
  // A close request, `why` naming where it came from. The first one starts the watchdog, logs
  // that the panel was asked to close and runs the handler on the calling thread; later ones do
  // nothing. False when no handler is installed.
  bool Close(std::string_view why);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide watcher: OnShutdown installs its handler once (a missing handler or a
// second call does nothing); RequestClose is what the signal thread calls for SIGTERM and
// SIGHUP, false when OnShutdown has not run.
void OnShutdown(std::function<void()> handler);
bool RequestClose(std::string_view why);

// ---- Stopping the other copy -----------------------------------------------------------------

// The pid file of a data directory.
std::string PidFilePath(const std::string& data_dir);
// Records this process as the panel of the data directory.
Result<void> WritePidFile(const std::string& data_dir);
// Removes the pid file when it still names this process.
void RemovePidFile(const std::string& data_dir);

struct StopOptions {
  Duration timeout = std::chrono::seconds(15);   // for the copy to close when asked
  Duration kill_wait = std::chrono::seconds(5);  // for an ended copy to be gone
  Duration pause = std::chrono::seconds(4);      // after one closed, before returning
};

struct StopResult {
  int found = 0;
  int closed = 0;              // closed when asked
  int ended = 0;               // had to be ended
  std::optional<Error> error;  // every per-process failure, joined by "; "
};

// Asks the panel named by the pid file to close (SIGTERM), waits for it until the time-out,
// ends it (SIGKILL) when it did not close, and pauses once one is gone. Only a process running
// this same executable file counts: a stale pid file, or one naming another program, finds
// nothing.
StopResult StopOthers(const std::string& pid_file, const StopOptions& opts = {});

}  // namespace vl::winsession
