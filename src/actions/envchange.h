// EnvChange: a requested change of a service's environment variables (which to set to which
// values, which to remove), with its limits, its check and the way it is applied to a list of
// "NAME=value" entries. Both the Kubernetes set-env command and the container re-creation carry
// it out; everything here is pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::actions {

// The longest value a change may set, in bytes.
inline constexpr size_t kMaxEnvValueBytes = 32768;

struct EnvChange {
  std::map<std::string, std::string> Set;  // variables to create or change
  std::vector<std::string> Unset;          // variables to remove

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("set", &EnvChange::Set, json::kOmitEmpty),
                           json::Field("unset", &EnvChange::Unset, json::kOmitEmpty));
  }

  // True when the change neither sets nor removes anything.
  bool Empty() const { return Set.empty() && Unset.empty(); }
  // The first problem of the change, or success.
  Result<void> Validate() const;
  // The current "NAME=value" entries with the change applied: removed names dropped, set names
  // replaced in place (every entry of a repeated name), new names appended in ascending order.
  std::vector<std::string> Apply(const std::vector<std::string>& current) const;

  bool operator==(const EnvChange&) const = default;
};

// A variable name must match ^[-._A-Za-z][-._A-Za-z0-9]*$, must not be "." nor begin with "..",
// and must not begin with "-": such a name would reach kubectl as an option ('-x=1', '-x-').
Result<void> checkEnvVarName(std::string_view name);

}  // namespace vl::actions
