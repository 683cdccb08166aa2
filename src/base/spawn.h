// What every child of the panel starts with: its signals unblocked and back at their defaults
// (the panel blocks its shutdown signals in every thread and ignores SIGPIPE), a process group
// or a session of its own, and the program its first word names. The process runner, the
// browser launcher and the local terminal share it.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vl {

enum class ChildGroup {
  kOwnGroup,    // a process group of its own: signalling the group reaches its children too
  kOwnSession,  // a session of its own: it outlives the panel and a Ctrl-C in its terminal
};

// The posix_spawn attributes of a child in `group`; freed with the object.
class SpawnAttr {
 public:
  explicit SpawnAttr(ChildGroup group);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// posix_spawn file actions; freed with the object.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &fa_; }
  // Closes every descriptor above 2 in the child: a library's socket or file opened without
  // close-on-exec would stay open in it (and keep a connection alive after the panel closed
  // it). Added last, after the actions that set up 0-2.
  void KeepOnlyStdio();

 private:
  posix_spawn_file_actions_t fa_;
};

// Pointers to each string and a final null, as exec wants them; `strings` must outlive them.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// The program the command's first word names: the word itself when it holds a slash, else its
// first match on PATH. Errors: "exec: no command", "fork/exec <word>: ..." for a missing path,
// and `exec: "<word>": executable file not found in $PATH`.
Result<std::string> FindProgram(const std::vector<std::string>& argv);

}  // namespace vl
