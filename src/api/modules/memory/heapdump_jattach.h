// The attach tool that the panel lends to a container without a dump tool: its executable
// header check and its installation on a Docker host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/error.h"
#include "cfgstore/store.h"

namespace vl::modules::memory {

struct elfInfo {
  std::string arch;  // "amd64", "arm64" or empty for another machine
  bool dynamic = false;
};
// The architecture and linking of a 64-bit ELF executable, or why the file is unusable.
Result<elfInfo> readELF(std::string_view contents);
// "amd64" or "arm64" from `uname -m`; empty for anything else.
std::string NormalizeArch(std::string_view uname);

// Installs "tools/jattach-linux-<arch>" of the panel's working directory on the environment's
// host and returns what was installed ("<host path> (<size> bytes, <arch>)").
Result<std::string> InstallJattachForEnv(const std::shared_ptr<cfgstore::Store>& store,
                                         const actions::Env& env);

}  // namespace vl::modules::memory
