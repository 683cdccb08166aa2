// One environment variable set (or unset) for the life of the guard; the old value, or its
// absence, comes back afterwards. The environment is process-wide: use it where no other thread
// of the test reads the variable meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vl::testing {

class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), value.c_str()) {}
  ScopedEnv(std::string name, const std::string* value)
      : ScopedEnv(std::move(name), value != nullptr ? value->c_str() : nullptr) {}
  ScopedEnv(std::string name, std::nullptr_t)
      : ScopedEnv(std::move(name), static_cast<const char*>(nullptr)) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vl::testing
