/*
 * Saves the variable's old value, applies the new one and restores on destruction.
 */
#include "base/testing/scoped_env.h"

#include <cstdlib>

namespace vl::testing {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied now, since changing the environment may invalidate getenv's pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vl::testing
