// Changing a container's environment means replacing the container. The panel never removes the
// old container before its replacement runs: it stops the old one and renames it aside, starts
// the new one under the old name, checks that it runs, and only then removes the old one. When
// the new one does not run, the new one is removed and the old one gets its name back and is
// started again. These are the command lines of that exchange; the handler that runs them is
// handleDockerSetEnv (action_handlers.h).
#pragma once

#include <string>
#include <string_view>

#include "actions/actions.h"
#include "actions/recreate.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::modules::services {

// What the old container is called while its replacement starts.
inline constexpr std::string_view kAsideSuffix = "-vl-previous";

struct recreateSwap {
  std::string Aside;      // the old container's name while it is set aside
  std::string Stop;       // stop the old container
  std::string SetAside;   // rename it to Aside
  std::string Run;        // start the new container under the old name
  std::string Check;      // prints the new container's state ("running" when it runs)
  std::string RemoveOld;  // remove the old container, once the new one runs
  // Putting the old container back after the new one failed:
  std::string RemoveNew;  // remove whatever the failed start left under the name
  std::string PutBack;    // rename the old container back
  std::string StartOld;   // start it again
};

// The commands of replacing the container with one of `spec`, every value quoted for the
// environment's shell and every docker call preceded by "sudo " when the environment says so.
// Fails as DockerRecreate does.
Result<recreateSwap> RecreateSwap(const actions::Env& env, const actions::RunSpec& spec);

}  // namespace vl::modules::services
