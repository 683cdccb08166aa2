/*
 * Wraps what posix_spawn needs: attributes, file actions, a null-terminated argument array and the
 * path of the program. The two classes pair init with destroy, and FindProgram relies on LookPath
 * for the search and adds the error texts.
 */
#include "base/spawn.h"

#include <signal.h>

#include <cerrno>

#include "base/format.h"
#include "base/process.h"

namespace vl {

SpawnAttr::SpawnAttr(ChildGroup group) {
  posix_spawnattr_init(&attr_);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ChildGroup::kOwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Group 0 makes the child's own pid its group id, so kill(-pid) reaches the group.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The signal mask, defaults and group set above take effect just through these flags.
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttr::~SpawnAttr() { posix_spawnattr_destroy(&attr_); }

SpawnFileActions::SpawnFileActions() { posix_spawn_file_actions_init(&fa_); }

SpawnFileActions::~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa_); }

void SpawnFileActions::KeepOnlyStdio() { posix_spawn_file_actions_addclosefrom_np(&fa_, 3); }

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // These pointers go stale when a string is changed or the vector reallocates.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<std::string> FindProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  std::string program = LookPath(argv[0]);
  if (!program.empty()) return program;
  if (argv[0].find('/') != std::string::npos) {
    return Fail(Error::FromErrno(Sprintf("fork/exec %s", argv[0]), ENOENT));
  }
  return Fail(Sprintf("exec: %q: executable file not found in $PATH", argv[0]));
}

}  // namespace vl
