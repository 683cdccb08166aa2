// A private folder for one test: made fresh under $TMPDIR (or /tmp) with a readable prefix, and
// removed with everything in it when the object goes, so that no run leaves folders behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::testing {

class TempDir {
 public:
  // Makes "<tmp>/<prefix>-XXXXXX" with `mode`; ends the process when it cannot, since no test
  // could go on without its folder.
  explicit TempDir(std::string_view prefix = "vl-test", mode_t mode = 0700);
  // The same for holders that keep the folder behind a pointer: a failure comes back as a value.
  static Result<std::unique_ptr<TempDir>> Make(std::string_view prefix = "vl-test",
                                               mode_t mode = 0700);
  // Removes the folder, even where a test left parts of it read-only. Only the process that made
  // it does so: a forked child that unwinds leaves its parent's folder alone.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name; the file itself is not created.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  struct Adopt {};
  TempDir(Adopt, std::string path) : path_(std::move(path)), owner_(::getpid()) {}
  std::string path_;
  pid_t owner_;
};

}  // namespace vl::testing
