/*
 * Moves the whole process, all its threads included, into a new temporary folder and back.
 */
#include "base/testing/work_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vl::testing {

WorkDir::WorkDir(std::string_view prefix) : dir_(prefix) {
  char buf[4096];
  // With "/" as fallback the destructor still has a directory to return to.
  old_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
  if (::chdir(dir_.path().c_str()) != 0) {
    std::fprintf(stderr, "WorkDir: chdir %s: %s\n", dir_.path().c_str(), std::strerror(errno));
    std::abort();
  }
}

WorkDir::~WorkDir() { (void)::chdir(old_.c_str()); }

}  // namespace vl::testing
