/*
 * Checks a requested environment change and merges it into a list of "NAME=value" entries.
 * Validate stops at the first problem and runs every name through checkEnvVarName, while Apply
 * checks nothing and relies on Validate having passed. That matters most for a name that is both
 * set and removed: Apply would drop its entry and then append it again with the new value.
 */
#include "actions/envchange.h"

#include <set>

#include "base/format.h"

namespace vl::actions {
namespace {

bool NameChar(char c, bool first) {
  if (c == '-' || c == '.' || c == '_') return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && c >= '0' && c <= '9';
}

// An entry without "=" counts as a bare name, so a change can still match it. Only the first "="
// splits: "A=b=c" has the name "A".
std::string_view EntryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

Result<void> checkEnvVarName(std::string_view name) {
  bool ok = !name.empty();
  for (size_t i = 0; ok && i < name.size(); i++) ok = NameChar(name[i], i == 0);
  // "-x=1" or "-x-" would be read by kubectl as an option, not as an assignment.
  if (ok && (name == "." || name.starts_with("..") || name.starts_with("-"))) ok = false;
  if (!ok) return Fail(Sprintf("invalid environment variable name %q", name));
  return Ok();
}

// Names are checked before their values, so the later messages can print a name as it stands. A
// value of exactly kMaxEnvValueBytes passes.
Result<void> EnvChange::Validate() const {
  if (Set.empty() && Unset.empty()) return Fail("no environment changes were requested");
  for (const auto& [name, value] : Set) {
    if (auto r = checkEnvVarName(name); !r) return r;
    if (value.size() > kMaxEnvValueBytes) {
      return Fail(Sprintf("the value for %s is %d bytes; the limit is %d", name, value.size(),
                          kMaxEnvValueBytes));
    }
    if (value.find('\0') != std::string::npos) {
      return Fail(Sprintf("the value for %s contains a NUL byte", name));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Fail(
          Sprintf("the value for %s contains a line break, which cannot be set from here", name));
    }
  }
  for (const auto& name : Unset) {
    if (auto r = checkEnvVarName(name); !r) return r;
  }
  for (const auto& name : Unset) {
    if (Set.contains(name)) return Fail(Sprintf("%s is both set and removed by this change", name));
  }
  return Ok();
}

std::vector<std::string> EnvChange::Apply(const std::vector<std::string>& current) const {
  std::set<std::string, std::less<>> removed(Unset.begin(), Unset.end());
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  out.reserve(current.size() + Set.size());
  // With A=1, B=2, A=3 as input, A set to 9, C set to 5 and B removed, the result is A=9, A=9,
  // C=5.
  for (const auto& entry : current) {
    std::string_view name = EntryName(entry);
    if (removed.contains(name)) continue;
    // Set has no transparent comparator, unlike the two local sets, so the lookup needs a real
    // std::string.
    if (auto it = Set.find(std::string(name)); it != Set.end()) {
      out.push_back(it->first + "=" + it->second);
    } else {
      out.push_back(entry);
    }
    seen.emplace(name);
  }
  // std::map iterates in ascending byte order, the order new names are appended in.
  for (const auto& [name, value] : Set) {
    if (!seen.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace vl::actions
