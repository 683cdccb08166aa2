// A service that tests talk to, run by a script under tests/services/: "<script> start <dir>
// [args...]" starts it with its files in <dir> and prints what it offers (ports and such), and
// "<script> stop <dir>" ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/testing/temp_dir.h"

namespace vl::testing {

class ServiceScript {
 public:
  // Starts tests/services/<script> of the source tree (VL_SOURCE_DIR) in a new folder
  // "<prefix>-XXXXXX" (mode 0755, so that a service running as another account reaches it).
  // A script that fails gives "<what> did not start: <its output>".
  static Result<std::unique_ptr<ServiceScript>> Start(std::string_view script,
                                                      std::string_view prefix,
                                                      std::string_view what,
                                                      const std::vector<std::string>& args = {});
  // Stops the service and removes its folder.
  ~ServiceScript();
  ServiceScript(const ServiceScript&) = delete;
  ServiceScript& operator=(const ServiceScript&) = delete;

  // What the start printed (standard output and error).
  const std::string& output() const { return output_; }
  const TempDir& dir() const { return *dir_; }
  // "<what> did not start: <output>", for a start whose output makes no sense.
  Error Unexpected() const;

 private:
  ServiceScript() = default;
  std::string script_;
  std::string what_;
  std::string output_;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace vl::testing
