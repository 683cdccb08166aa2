// Protected services and service groups: one step at a time on one environment's entry.
#include <functional>

#include "api/core/config/cfg.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/settings/environments/doc.h"
#include "api/modules/settings/environments/handlers.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::settings::environments {
namespace {

using api::core::Role;

// Counted in UTF-8 bytes after cleaning: 33 two-byte letters make 66 and are refused.
constexpr size_t kMaxGroupName = 64;
constexpr size_t kMaxServiceID = 200;
constexpr size_t kMaxGroupServices = 500;
// Checked only when "add" creates a group. Adding to an existing group, or reading a stored list,
// does not look at it.
constexpr size_t kMaxGroups = 100;
constexpr size_t kBodyLimit = 1 << 20;

// Spells out the number of kMaxGroupServices, so the two must change together. The request check
// and the merge in applyGroupOp share it.
constexpr std::string_view kTooManyServices = "a group holds at most 500 services";

// A field absent from the body keeps its default, so a request without "protect" takes the
// protection away.
struct protectServiceRequest {
  std::string EnvID, Service;
  bool Protect = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using P = protectServiceRequest;
    return std::make_tuple(Field("envId", &P::EnvID), Field("service", &P::Service),
                           Field("protect", &P::Protect));
  }
};

// Which fields count depends on the op: add uses name and services, remove only services, rename
// name and newName, delete only name. The others are still cleaned and checked, and can still
// cause a refusal.
struct serviceGroupsRequest {
  std::string EnvID, Op, Name, NewName;
  std::vector<std::string> Services;
  static constexpr auto JsonFields() {
    using json::Field;
    using G = serviceGroupsRequest;
    return std::make_tuple(Field("envId", &G::EnvID), Field("op", &G::Op), Field("name", &G::Name),
                           Field("newName", &G::NewName), Field("services", &G::Services));
  }
};

// Control characters below 0x20, DEL with the range up to 0x9F, and whatever IsSpaceRune counts as
// a space.
bool spaceOrControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsSpaceRune(c); }

// The one rule for when two ids mean the same service: "api" and "API" do. Each comparison of
// service ids in this file goes through it.
bool sameService(std::string_view a, std::string_view b) { return EqualFold(a, b); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (sameService(x, s)) return true;
  }
  return false;
}

// The cleaned services of a group request, or the refusal.
Result<std::vector<std::string>> cleanGroupServices(const std::vector<std::string>& services) {
  // The first spelling wins and order is kept: [" a", "A", ""] comes out as ["a"]. One bad id
  // refuses the whole request.
  std::vector<std::string> out;
  for (const auto& raw : services) {
    std::string s(TrimSpace(raw));
    if (s.empty()) continue;
    // Tested after trimming, so only inner tabs and line breaks count. A comma inside an id would
    // also blur the audit detail, which joins the ids with commas.
    if (s == "all" || s.size() > kMaxServiceID || s.find_first_of(",\r\n\t") != std::string::npos) {
      return Fail("not a service id: " + s);
    }
    if (contains(out, s)) continue;
    out.push_back(std::move(s));
  }
  // Counted after blanks and repeats are gone, so 501 ids with one repeat still pass.
  if (out.size() > kMaxGroupServices) return Fail(std::string(kTooManyServices));
  return out;
}

// Takes the services out of every group but `keep` (an index, or npos) and drops the groups left
// empty.
void takeOut(std::vector<ServiceGroup>& groups, const std::vector<std::string>& services,
             size_t keep) {
  // Builds a new list because dropped groups shift those behind them; `keep` is an index into the
  // list as it was before the call. Strings are moved out of the old groups, so `services` must
  // not be a list inside `groups`.
  std::vector<ServiceGroup> out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == keep) {
      out.push_back(std::move(groups[i]));
      continue;
    }
    std::vector<std::string> left;
    for (auto& s : groups[i].services) {
      if (!contains(services, s)) left.push_back(std::move(s));
    }
    if (left.empty()) continue;
    out.push_back({std::move(groups[i].name), std::move(left)});
  }
  groups = std::move(out);
}

// The first match wins, ignoring case. The npos for "not found" is also what takeOut reads as
// "keep no group".
size_t findGroup(const std::vector<ServiceGroup>& groups, std::string_view name) {
  for (size_t i = 0; i < groups.size(); ++i) {
    if (EqualFold(groups[i].name, name)) return i;
  }
  return std::string::npos;
}

json::Value groupsValue(const std::vector<ServiceGroup>& groups) {
  json::Array out;
  for (const auto& g : groups) {
    json::Object o;
    o["name"] = g.name;
    o["services"] = json::ToValue(g.services);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Reads environments.json, lets `change` edit the one entry of `env_id` and fill the answer,
// writes the document back and audits. The caller's scope is checked first; `change` may refuse,
// and then nothing is written.
void rewriteEntry(
    http::ResponseWriter& w, http::Request& r, const std::string& env_id, audit::Entry entry,
    const std::function<std::optional<GroupRefusal>(json::Object&, json::Object&)>& change) {
  // Comes before the lookup, so a caller outside the scope gets the same answer whether or not the
  // entry exists.
  if (!api::core::EnsureEnvAllowed(w, r, env_id)) return;
  auto store = api::core::Cfg(r);
  // Held until the function returns, so no other holder of DocMutex can save between this read and
  // the write below.
  std::lock_guard lock(DocMutex());
  auto data = store->Read(r.ctx, kEnvironmentsDoc);
  // Folds a failed read and unusable content into one error, and both get the same 500 answer.
  Result<std::vector<json::Object>> entries =
      data ? ParseEntries(*data) : Result<std::vector<json::Object>>(Fail(data.error()));
  if (!entries) {
    return api::core::WriteJSONError(w, 500,
                                     "could not read environments: " + entries.error().message());
  }
  // Points into *entries, so what `change` does to the entry is what EncodeEntries writes later.
  // The vector must not grow or shrink in between.
  json::Object* target = nullptr;
  for (auto& e : *entries) {
    // EntryID trims the stored id, and the handlers trim env_id before the call. With duplicate
    // ids the first entry is the one edited.
    if (EntryID(e) == env_id) {
      target = &e;
      break;
    }
  }
  if (target == nullptr)
    return api::core::WriteJSONError(w, 404, api::core::UnknownEnvironment(env_id));
  json::Object answer;
  answer["envId"] = env_id;
  // A refusal needs no undo, because only the copy in memory was touched. It is not audited here
  // either.
  if (auto refused = change(*target, answer)) {
    return api::core::WriteJSONError(w, refused->status, refused->message);
  }
  auto written = store->Write(r.ctx, kEnvironmentsDoc, EncodeEntries(*entries));
  // Audits a failed save as well, with the error as its outcome, and therefore runs before the
  // result is examined.
  api::core::AuditRequest(r, entry.Action, env_id, std::move(entry.Detail),
                          written ? "ok" : "error: " + written.error().message());
  if (!written) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save environments: " + written.error().message());
  }
  api::core::WriteJSON(w, 200, json::Value(std::move(answer)));
}

}  // namespace

// A run of spaces and controls is only remembered in `gap`, and written as one space before the
// next kept character. That drops it at both ends: "  Web \t tier " becomes "Web tier".
std::string cleanGroupName(std::string_view name) {
  std::string out;
  bool gap = false;
  while (!name.empty()) {
    auto [c, n] = DecodeRune(name);
    if (spaceOrControl(c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      // Copies the source bytes rather than encoding the decoded rune again, so a byte that is not
      // valid UTF-8 comes through unchanged.
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

// Skips what it cannot use instead of failing: members that are not objects, groups without a
// name, ids that are blank or not strings, and groups left with no service. Limits and repeats are
// not checked here.
std::vector<ServiceGroup> readServiceGroups(const json::Value* stored) {
  std::vector<ServiceGroup> out;
  if (stored == nullptr || !stored->is_array()) return out;
  for (const auto& g : stored->get_array()) {
    if (!g.is_object()) continue;
    ServiceGroup group;
    group.name = cleanGroupName(Str(g.get_object(), "name"));
    if (group.name.empty()) continue;
    if (const json::Value* svcs = json::Get(g, "services"); svcs && svcs->is_array()) {
      for (const auto& s : svcs->get_array()) {
        if (!s.is_string()) continue;
        std::string id(TrimSpace(std::string_view(s.get_string())));
        if (!id.empty()) group.services.push_back(std::move(id));
      }
    }
    if (!group.services.empty()) out.push_back(std::move(group));
  }
  return out;
}

std::optional<GroupRefusal> applyGroupOp(std::vector<ServiceGroup>& groups, std::string_view op,
                                         const std::string& name, const std::string& new_name,
                                         const std::vector<std::string>& services) {
  // All work is done on a copy that replaces `groups` only at the end, so a refusal leaves the
  // caller's list as it was, even after takeOut has run.
  std::vector<ServiceGroup> next = groups;
  if (op == "add") {
    size_t at = findGroup(next, name);
    if (at == std::string::npos) {
      // Must run before the count: with 100 groups, taking the only service of one leaves 99 and
      // makes room for the new group.
      takeOut(next, services, std::string::npos);
      if (next.size() >= kMaxGroups)
        return GroupRefusal{400, "an environment has at most 100 groups"};
      next.push_back({name, services});
    } else {
      // The group's other services come first and the requested ones follow, so an id added again
      // moves to the end in its new spelling: [a, b] plus [A] gives [b, A].
      std::vector<std::string> merged;
      for (const auto& s : next[at].services) {
        if (!contains(services, s)) merged.push_back(s);
      }
      merged.insert(merged.end(), services.begin(), services.end());
      if (merged.size() > kMaxGroupServices)
        return GroupRefusal{400, std::string(kTooManyServices)};
      next[at].services = std::move(merged);
      // Runs last because it may drop groups in front of `at` and make the index stale. `at`
      // itself is kept, or the services just merged would be taken out again.
      takeOut(next, services, at);
    }
  } else if (op == "remove") {
    // The group name plays no part, as a service is removed wherever it is. An id found in no
    // group changes nothing and is still a success.
    takeOut(next, services, std::string::npos);
  } else if (op == "delete") {
    size_t at = findGroup(next, name);
    if (at == std::string::npos) return GroupRefusal{404, "no group called " + name};
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (op == "rename") {
    size_t at = findGroup(next, name);
    if (at == std::string::npos) return GroupRefusal{404, "no group called " + name};
    for (size_t i = 0; i < next.size(); ++i) {
      // Leaving out the group itself allows a rename that changes only the case, such as "web" to
      // "WEB".
      if (i != at && EqualFold(next[i].name, new_name)) {
        return GroupRefusal{409, "there is already a group called " + next[i].name};
      }
    }
    next[at].name = new_name;
  } else {
    return GroupRefusal{400, "op must be add, remove, rename or delete"};
  }
  groups = std::move(next);
  return std::nullopt;
}

void handleProtectService(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::EnsureRole(w, r, Role::kAdmin, "protecting services")) return;
  protectServiceRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  std::string env_id(TrimSpace(req.EnvID));
  std::string service(TrimSpace(req.Service));
  if (env_id.empty() || service.empty()) {
    return api::core::WriteJSONError(w, 400, "envId and service are required");
  }
  if (service == "all" || service.find_first_of(",\r\n") != std::string::npos) {
    return api::core::WriteJSONError(w, 400, "name one service");
  }
  audit::Entry entry{.Action = req.Protect ? "service.protect" : "service.unprotect",
                     .Detail = "service=" + service};
  rewriteEntry(w, r, env_id, std::move(entry), [&](json::Object& e, json::Object& answer) {
    // Rebuilds the list without any spelling of the service, then appends the requested one when
    // protecting: ["api", " web "] with "API" becomes ["web", "API"]. Repeating a request
    // therefore adds no duplicate.
    std::vector<std::string> list;
    if (auto it = e.find("protectedServices"); it != e.end() && it->value().is_array()) {
      for (const auto& s : it->value().get_array()) {
        if (!s.is_string()) continue;
        std::string id(TrimSpace(std::string_view(s.get_string())));
        if (!id.empty() && !sameService(id, service)) list.push_back(std::move(id));
      }
    }
    if (req.Protect) list.push_back(service);
    // An empty list is stored as no key at all, while the answer still carries [].
    if (list.empty()) {
      e.erase("protectedServices");
    } else {
      e["protectedServices"] = json::ToValue(list);
    }
    answer["protectedServices"] = json::ToValue(list);
    return std::optional<GroupRefusal>();
  });
}

void handleServiceGroups(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::EnsureRole(w, r, Role::kAdmin, "grouping services")) return;
  serviceGroupsRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  std::string env_id(TrimSpace(req.EnvID));
  std::string name = cleanGroupName(req.Name);
  std::string new_name = cleanGroupName(req.NewName);
  if (env_id.empty()) return api::core::WriteJSONError(w, 400, "envId is required");
  // Runs for every op, so a rename or delete with a malformed service list is refused too.
  auto services = cleanGroupServices(req.Services);
  if (!services) return api::core::WriteJSONError(w, 400, services.error().message());
  const std::string& op = req.Op;
  if (op == "add") {
    if (name.empty() || services->empty()) {
      return api::core::WriteJSONError(w, 400,
                                       "a group name and at least one service are required");
    }
  } else if (op == "remove") {
    if (services->empty()) return api::core::WriteJSONError(w, 400, "name at least one service");
  } else if (op == "rename") {
    if (name.empty() || new_name.empty()) {
      return api::core::WriteJSONError(w, 400, "name and newName are required");
    }
  } else if (op == "delete") {
    if (name.empty()) return api::core::WriteJSONError(w, 400, "name the group");
  } else {
    return api::core::WriteJSONError(w, 400, "op must be add, remove, rename or delete");
  }
  if (name.size() > kMaxGroupName || new_name.size() > kMaxGroupName) {
    return api::core::WriteJSONError(w, 400, "a group name is at most 64 characters");
  }

  std::string detail = "op=" + op + " group=" + name;
  if (!new_name.empty()) detail += " newName=" + new_name;
  if (!services->empty()) detail += " services=" + Join(*services, ",");
  audit::Entry entry{.Action = "service.group", .Detail = std::move(detail)};
  // Capturing by reference is enough, because rewriteEntry calls the lambda before it returns and
  // req, the names and the services outlive that call.
  rewriteEntry(w, r, env_id, std::move(entry),
               [&](json::Object& e, json::Object& answer) -> std::optional<GroupRefusal> {
                 auto it = e.find("serviceGroups");
                 // Only the groups readServiceGroups accepts are written back, so a successful
                 // operation also drops unusable stored members and puts names in their cleaned
                 // form.
                 auto groups = readServiceGroups(it != e.end() ? &it->value() : nullptr);
                 if (auto refused = applyGroupOp(groups, op, name, new_name, *services)) {
                   return refused;
                 }
                 if (groups.empty()) {
                   e.erase("serviceGroups");
                 } else {
                   e["serviceGroups"] = groupsValue(groups);
                 }
                 answer["serviceGroups"] = groupsValue(groups);
                 return std::nullopt;
               });
}

}  // namespace vl::modules::settings::environments
