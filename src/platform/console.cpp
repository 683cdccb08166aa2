#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vl::platform {

bool AttachParentConsole() {
  struct stat st;
  return ::fstat(STDOUT_FILENO, &st) == 0;
}

bool DetachOwnConsole() { return false; }

}  // namespace vl::platform
