// The console the panel writes to.
//
// A program started from a shell here already holds that shell's terminal (or its redirected
// streams), and a panel started from a desktop launcher has none and owns no console window,
// so there is nothing to attach or release; these report what is there.
#pragma once

namespace vl::platform {

// True when standard output exists and can be examined (a terminal, a file or a pipe): output
// can then be seen. Changes nothing.
bool AttachParentConsole();

// Always false: no console window belongs to this process alone, so none is released.
bool DetachOwnConsole();

}  // namespace vl::platform
