/*
 * Renders an access matrix as JSON or CSV and builds the short texts a grant or matrix can carry.
 * JSON keeps the grants in the order given, while CSV sorts a copy of them. The text helpers share
 * no state and depend only on their arguments.
 */
#include "report/access.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "report/report.h"

namespace vl::report {
namespace {

std::string Day(Time t) { return FormatRFC3339NanoUTC(t).substr(0, 10); }

}  // namespace

json::Value JsonEncode(const Grant& g) {
  json::Object o;
  o["principal"] = g.Principal;
  o["kind"] = g.Kind;
  o["role"] = g.Role;
  // An empty list means every environment, so it goes out as null; an empty array could be read as
  // no access.
  o["envs"] = g.Envs.empty() ? json::Value(nullptr) : json::ToValue(g.Envs);
  if (!g.Detail.empty()) o["detail"] = g.Detail;
  return o;
}

json::Value JsonEncode(const AccessMatrix& m) {
  json::Object o;
  o["generatedAt"] = m.GeneratedAt;
  o["grants"] = m.Grants.empty() ? json::Value(nullptr) : json::ToValue(m.Grants);
  // The key is left out when there are no notes, so its presence alone tells that the list is
  // partial.
  if (!m.Incomplete.empty()) o["incomplete"] = json::ToValue(m.Incomplete);
  return o;
}

std::string AccessMatrix::CSV() const {
  std::string out = Sprintf("# Access review \xe2\x80\x94 generated %s\n", GeneratedAt);
  for (const auto& note : Incomplete) out += Sprintf("# INCOMPLETE: %s\n", note);
  out += csvRecord({"principal", "kind", "role", "environments", "detail"});
  std::vector<Grant> sorted = Grants;
  // Kinds compare as text, so tokens come before users; grants equal in both keys keep their given
  // order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Grant& a, const Grant& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Principal < b.Principal;
  });
  for (const auto& g : sorted) {
    out += csvRecord(
        {g.Principal, g.Kind, g.Role, g.Envs.empty() ? "*" : Join(g.Envs, ";"), g.Detail});
  }
  return out;
}

std::string reviewStamp(Time t) {
  // Cutting to whole seconds keeps a fraction out of the stamp: 14:05:09.250 gives 14:05:09Z.
  Time whole = std::chrono::floor<std::chrono::seconds>(t);
  return FormatRFC3339NanoUTC(whole);
}

std::string accessNarrowing(const std::string& persona,
                            const std::map<std::string, std::string>& env_roles,
                            const std::vector<std::string>& notes) {
  std::vector<std::string> parts;
  for (const auto& n : notes) {
    if (!n.empty()) parts.push_back(n);
  }
  if (!persona.empty()) parts.push_back("persona " + persona);
  if (!env_roles.empty()) {
    std::vector<std::string> pairs;
    // The map iterates by environment name, so the text does not depend on insertion order.
    for (const auto& [env, role] : env_roles) pairs.push_back(env + " " + role);
    parts.push_back("lowered on " + Join(pairs, ", "));
  }
  return Join(parts, "; ");
}

std::string tokenDetail(const std::optional<Time>& expires, const std::optional<Time>& last_used) {
  std::vector<std::string> parts;
  if (expires) parts.push_back("expires " + Day(*expires));
  if (last_used) parts.push_back("last used " + Day(*last_used));
  return Join(parts, "; ");
}

}  // namespace vl::report
