// The access vocabulary of the panel: ordered roles, per-environment roles that only lower a
// role, personas and the features they grant.
//
// Everything here is a pure function over fixed tables; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::auth {

// A higher role includes every right of the lower ones. Stored records keep roles by name.
enum class Role : int64_t {
  kNone = 0,
  kViewer = 1,
  kOperator = 2,
  kDeployer = 3,
  kAdmin = 4,
};

// The role's name, or "unknown" for kNone and any unnamed value.
std::string String(Role r);
// Matches the four names without regard to case; nothing is trimmed.
Result<Role> ParseRole(std::string_view name);

// Environment id -> role. Absent or empty means no restriction.
using EnvRoles = std::map<std::string, Role>;
// The stored form: environment id -> role name.
using EnvRoleNames = std::map<std::string, std::string>;

// Trims the ids and parses the names; an empty table gives an empty table.
Result<EnvRoles> ParseEnvRoles(const EnvRoleNames& names);
// The stored form of a table ("unknown" for unnamed values).
EnvRoleNames EnvRoleNamesOf(const EnvRoles& roles);
// The role on one environment: the per-environment entry when it is lower, else the base.
Role EffectiveRole(Role base, const EnvRoles& env_roles, std::string_view env_id);

// A job profile. The empty persona grants every feature.
class Persona {
 public:
  Persona() = default;
  explicit Persona(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }
  // Every feature for the empty persona; the column of the persona table otherwise; nothing
  // for a text that names no persona.
  bool Allows(std::string_view feature) const;
  // The allowed members of AllFeatures(), in its order.
  std::vector<std::string> FeatureList() const;

  bool operator==(const Persona&) const = default;

 private:
  std::string name_;
};

// The empty text gives the empty persona; otherwise one of the six names, matched without
// regard to case and returned in its canonical lower-case form.
Result<Persona> ParsePersona(std::string_view name);

// The six personas in canonical order.
const std::vector<std::string>& AllPersonas();
// The nineteen feature names in their fixed order.
const std::vector<std::string>& AllFeatures();

}  // namespace vl::auth
