// The JMeter child process of a run: started through posix_spawn in a process group of its
// own, its standard output and error going straight into the run's console.log, with an
// environment cut down to what a JVM needs, and stopped with its whole tree.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/modules/load_tests/registry.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::modules::load_tests {

// The panel's own environment filtered to PATH, HOME, LANG, LC_*, TZ, TMPDIR, JAVA_HOME,
// JVM_ARGS and the proxy variables: JMeter would otherwise inherit the master key, DSNs and
// tokens of the panel.
std::vector<std::string> jmeterEnvironment(const std::vector<std::string>& environ_entries);
std::vector<std::string> jmeterEnvironment();

// The Windows tree kill's arguments, kept as the text a Windows build would run.
std::vector<std::string> taskkillArgs(pid_t pid);

// `execProc`: a started command and its open console file.
class execProc : public loadProc {
 public:
  // Starts `program` with `args` in the panel's working directory, its output appended to the
  // open file `console_fd` (the object takes it over). `grace` is how long a stop waits after
  // SIGTERM to the group before SIGKILL.
  static Result<std::shared_ptr<execProc>> Start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 int console_fd, Duration grace);
  ~execProc() override;

  std::unique_ptr<ConsoleWriter> Console() override;
  Result<void> Stop() override;
  Result<void> Wait() override;
  pid_t pid() const { return pid_; }

 private:
  execProc() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  Duration grace_{0};
  std::atomic<bool> exited_{false};
};

// Ends the process group `pgid`: SIGTERM, then SIGKILL once `grace` has passed with members
// left. No error for a group that is already gone.
Result<void> killProcessTree(pid_t pgid, Duration grace);

}  // namespace vl::modules::load_tests
