/*
 * Turns role and persona names from text into values and decides what they permit. Roles go
 * through one name table in both directions, and their numeric order lets EffectiveRole compare
 * them. A persona keeps only its name: ParsePersona checks it against AllPersonas, and
 * Persona::Allows looks up a non-empty one in a table of feature sets, so a new persona or feature
 * has to be entered in both the table and the matching list.
 */
#include "auth/role.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace vl::auth {
namespace {

struct RoleName {
  Role role;
  std::string_view name;
};
// kNone has no row, which is why String gives "unknown" for it and ParseRole can't return it.
constexpr RoleName kRoles[] = {
    {Role::kViewer, "viewer"},
    {Role::kOperator, "operator"},
    {Role::kDeployer, "deployer"},
    {Role::kAdmin, "admin"},
};

// Built at the first call and never freed, so the reference stays valid until the process ends;
// C++ runs such a static initialiser once even when threads race to it.
const std::map<std::string, std::set<std::string>, std::less<>>& PersonaTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::set<std::string>, std::less<>>;
    auto add = [&](const char* persona, std::vector<std::string> features) {
      (*t)[persona] = std::set<std::string>(features.begin(), features.end());
    };
    add("developer", {"services", "deploy", "files", "console", "customactions", "db.read",
                      "jmeter", "apiclient", "metrics", "monitor", "status", "briefing",
                      "devicesync", "utilities", "assistant"});
    add("devops", {"services", "deploy", "files", "console", "terminal", "customactions", "db.read",
                   "apiclient", "metrics", "monitor", "reports", "status", "briefing", "hostclean",
                   "devicesync", "utilities", "assistant"});
    add("dba", {"customactions", "db.read", "db.write", "metrics", "monitor", "status", "briefing",
                "utilities"});
    add("qa", {"services", "customactions", "db.read", "jmeter", "apiclient", "metrics", "monitor",
               "reports", "status", "briefing", "utilities", "assistant"});
    add("manager", {"services", "metrics", "monitor", "reports", "status", "briefing"});
    add("user", {"customactions", "status", "briefing"});
    return t;
  }();
  return *table;
}

}  // namespace

std::string String(Role r) {
  for (const auto& e : kRoles) {
    if (e.role == r) return std::string(e.name);
  }
  return "unknown";
}

Result<Role> ParseRole(std::string_view name) {
  for (const auto& e : kRoles) {
    if (EqualFold(name, e.name)) return e.role;
  }
  // The names in the message are written out by hand and have to follow kRoles.
  return Fail(Errorf("unknown role %q (valid: viewer, operator, deployer, admin)", name));
}

Result<EnvRoles> ParseEnvRoles(const EnvRoleNames& names) {
  EnvRoles out;
  for (const auto& [id, role_name] : names) {
    std::string trimmed(TrimSpace(id));
    // One bad entry fails the whole table, so a restriction is not silently lost.
    if (trimmed.empty()) return Fail("environment role with an empty environment id");
    auto role = ParseRole(role_name);
    if (!role) return Fail(Errorf("environment %q: %w", trimmed, role.error()));
    out[trimmed] = *role;
  }
  return out;
}

EnvRoleNames EnvRoleNamesOf(const EnvRoles& roles) {
  EnvRoleNames out;
  for (const auto& [id, role] : roles) out[id] = String(role);
  return out;
}

Role EffectiveRole(Role base, const EnvRoles& env_roles, std::string_view env_id) {
  if (env_id.empty() || env_roles.empty()) return base;
  auto it = env_roles.find(std::string(env_id));
  // With a base of kAdmin (4), an entry of kViewer (1) wins; with a base of kViewer, an entry of
  // kAdmin is ignored.
  if (it != env_roles.end() && it->second < base) return it->second;
  return base;
}

bool Persona::Allows(std::string_view feature) const {
  if (name_.empty()) return true;
  const auto& table = PersonaTable();
  auto it = table.find(name_);
  // The public constructor takes any text, so an unchecked name can get here; it is granted
  // nothing.
  if (it == table.end()) return false;
  return it->second.contains(std::string(feature));
}

std::vector<std::string> Persona::FeatureList() const {
  std::vector<std::string> out;
  // A feature that is in the persona table but not in AllFeatures() would pass Allows and still be
  // absent here.
  for (const auto& f : AllFeatures()) {
    if (Allows(f)) out.push_back(f);
  }
  return out;
}

Result<Persona> ParsePersona(std::string_view name) {
  if (name.empty()) return Persona();
  for (const auto& p : AllPersonas()) {
    if (EqualFold(name, p)) return Persona(p);
  }
  return Fail(
      Errorf("unknown persona %q (valid: developer, devops, dba, qa, manager, user)", name));
}

const std::vector<std::string>& AllPersonas() {
  static const std::vector<std::string> k = {"developer", "devops", "dba", "qa", "manager", "user"};
  return k;
}

const std::vector<std::string>& AllFeatures() {
  static const std::vector<std::string> k = {
      "services", "deploy",    "files",      "console",   "terminal", "customactions", "db.read",
      "db.write", "jmeter",    "apiclient",  "metrics",   "monitor",  "reports",       "status",
      "briefing", "hostclean", "devicesync", "utilities", "assistant"};
  return k;
}

}  // namespace vl::auth
