// The data directory: where config/, logs/, scripts/, the .env files and web/ overrides live.
#pragma once

#include <string>

#include "base/error.h"

namespace vl::apppaths {

// Chooses the data directory, creates it (0755), seeds it from an application bundle when the
// executable sits in one, and makes it the working directory. Returns its absolute path.
Result<std::string> Establish();

// The pieces of the choice, for tests: the executable's path and the per-user folder are
// looked up through these.
struct Environment {
  std::string data_dir_var;  // VL_DATA_DIR
  std::string cwd;           // working directory at start
  std::string executable;    // resolved path of the executable ("" when unknown)
  std::string user_config;   // the user's configuration folder ("" when unknown)
};
// The directory Establish would choose (no side effects except the write probe).
Result<std::string> Choose(const Environment& env);
// Copies the bundle's first-run files into the data directory (never overwriting).
void SeedFromBundle(const std::string& executable, const std::string& data_dir);
// True when the executable's folder is X.app/Contents/MacOS.
bool InBundle(const std::string& executable);

}  // namespace vl::apppaths
