// A fresh TempDir made the working directory for the life of the guard, for code that writes
// relative paths (a data directory's config/, logs/). The old working directory comes back first,
// then the folder goes.
#pragma once

#include <string>
#include <string_view>

#include "base/testing/temp_dir.h"

namespace vl::testing {

class WorkDir {
 public:
  // Ends the process when the folder cannot be entered, as TempDir does when it cannot be made.
  explicit WorkDir(std::string_view prefix = "vl-work");
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace vl::testing
