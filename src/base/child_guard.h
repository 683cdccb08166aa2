// The process groups of the panel's children end with the panel, however it ends.
//
// A signal on the panel's death (PR_SET_PDEATHSIG) reaches only the one process that asked for
// it, and only when the thread that started it ends: `git clone` would leave its `git
// remote-http` helpers running, and a child started from a worker thread would die with that
// thread. A subreaper does not help either, since orphans go to it only when it is their
// ancestor, and the panel itself is the one that gets killed. So one small guard process,
// forked once at start, holds the read end of a pipe whose write end only the panel holds: the
// panel tells it each child's process group as the child starts and ends, and when the pipe
// reaches its end (the panel has gone, by exit, crash or kill -9) the guard kills every group it
// still knows and ends too. It lives in a group of its own, so a signal to the panel's group does
// not take it down first.
#pragma once

#include <sys/types.h>

namespace vl {

// Forks the guard; later calls do nothing. Without it the two calls below do nothing, as in
// tests that run no guard.
void StartChildGuard();

// A child's process group, to be killed when the panel ends, and the same group once its leader
// has been reaped.
void GuardProcessGroup(pid_t pgid);
void ReleaseProcessGroup(pid_t pgid);

}  // namespace vl
