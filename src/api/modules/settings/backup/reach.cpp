#include "api/modules/settings/backup/reach.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "api/core/config/redact.h"
#include "api/core/config/target_env.h"
#include "api/core/exec/env.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/settings/backup/items.h"
#include "api/modules/settings/environments/doc.h"
#include "api/modules/settings/environments/place.h"
#include "auth/role.h"
#include "dbclient/config/config.h"

namespace vl::modules::settings::backup {
namespace {

using environments::EntryID;
using environments::Str;

constexpr std::string_view kEnvironments = "environments.json";
constexpr std::string_view kServices = "services.json";
constexpr std::string_view kToolchains = "toolchains.json";
constexpr std::string_view kCredentials = "credentials.json";
constexpr std::string_view kActions = "custom_actions.json";
constexpr std::string_view kDefaultList = "default";
// The key of toolchains.json for this machine.
constexpr std::string_view kPanelKey = "panel";

constexpr std::string_view kNotAList =
    "it is not a list of environments, so the records you may not change could not be kept";
constexpr std::string_view kNotAnObject =
    "it is not a JSON object, so the records you may not change could not be kept";
constexpr std::string_view kStoredNotAList =
    "the stored document is not a list of environments, so the records you may not change "
    "could not be kept";
constexpr std::string_view kStoredNotAnObject =
    "the stored document is not a JSON object, so the records you may not change could not be "
    "kept";

// A list element as the environment routes read it: null is an empty entry.
const json::Object* EntryOf(const json::Value& v) {
  static const json::Object kEmpty;
  if (v.is_null()) return &kEmpty;
  return v.is_object() ? &v.get_object() : nullptr;
}

// Why the caller may not change the entry of environments.json by its id: as the routes read it
// (trimmed) and, where they differ, as a lookup reads it (exactly as stored).
std::string EntryOutOfReach(const Reach& reach, const json::Object& entry) {
  std::string id = EntryID(entry);
  std::string why = reach.record(kEnvironments, id);
  if (std::string raw = Str(entry, "id"); why.empty() && raw != id) {
    why = reach.record(kEnvironments, raw);
  }
  return why;
}

Result<json::Array> ListOf(std::string_view text, std::string_view not_a_list) {
  auto v = ParseKeepingLiterals(text);
  if (!v || !v->is_array()) return Fail(std::string(not_a_list));
  for (const auto& e : v->get_array()) {
    if (EntryOf(e) == nullptr) return Fail(std::string(not_a_list));
  }
  return std::move(v->get_array());
}

Result<Held> HoldEnvironments(const std::optional<std::string>& stored, std::string_view incoming,
                              const Reach& reach) {
  auto in = ListOf(incoming, kNotAList);
  if (!in) return Fail(in.error());
  json::Array before;
  if (stored) {
    auto s = ListOf(*stored, kStoredNotAList);
    if (!s) return Fail(s.error());
    before = std::move(*s);
  }
  std::map<std::string, std::vector<const json::Value*>> stored_by_id;
  for (const auto& s : before) stored_by_id[EntryID(*EntryOf(s))].push_back(&s);

  json::Array out;
  Held held;
  std::set<std::string> placed;  // ids whose stored entries are in `out`
  std::set<std::string> named;   // ids the import names
  for (const auto& e : *in) {
    const json::Object& entry = *EntryOf(e);
    std::string id = EntryID(entry);
    named.insert(id);
    auto it = stored_by_id.find(id);
    const json::Value* was = it != stored_by_id.end() ? it->second.front() : nullptr;
    std::string why = EntryOutOfReach(reach, entry);
    if (why.empty()) why = reach.place(entry, was != nullptr ? EntryOf(*was) : nullptr);
    if (why.empty()) {
      out.push_back(e);
      continue;
    }
    if (was != nullptr && placed.insert(id).second) {
      for (const json::Value* s : it->second) out.push_back(*s);
    }
    if (was == nullptr || *was != e) held.kept.push_back({std::string(kEnvironments), id, why});
  }
  // What the import leaves out of the list is removed only within reach.
  std::set<std::string> reported;
  for (const auto& s : before) {
    const json::Object& entry = *EntryOf(s);
    std::string id = EntryID(entry);
    if (placed.contains(id)) continue;
    std::string why = EntryOutOfReach(reach, entry);
    if (why.empty()) continue;
    out.push_back(s);
    if (!named.contains(id) && reported.insert(id).second) {
      held.kept.push_back({std::string(kEnvironments), id, why});
    }
  }
  if (!held.kept.empty()) held.bytes = IndentSortedTop(json::Value(std::move(out)));
  return held;
}

Result<json::Object> ObjectOf(std::string_view text, std::string_view not_an_object) {
  auto v = ParseKeepingLiterals(text);
  if (!v || !v->is_object()) return Fail(std::string(not_an_object));
  return std::move(v->get_object());
}

Result<Held> HoldKeyed(std::string_view name, const std::optional<std::string>& stored,
                       std::string_view incoming, const Reach& reach) {
  auto in = ObjectOf(incoming, kNotAnObject);
  if (!in) return Fail(in.error());
  json::Object before;
  if (stored) {
    auto s = ObjectOf(*stored, kStoredNotAnObject);
    if (!s) return Fail(s.error());
    before = std::move(*s);
  }
  json::Object out;
  Held held;
  for (const auto& kv : *in) {
    std::string key(kv.key());
    std::string why = reach.record(name, key);
    if (why.empty()) {
      out[key] = kv.value();
      continue;
    }
    const json::Value* was = before.if_contains(key);
    if (was != nullptr) out[key] = *was;
    if (was == nullptr || *was != kv.value()) held.kept.push_back({std::string(name), key, why});
  }
  for (const auto& kv : before) {
    std::string key(kv.key());
    if (in->contains(key)) continue;
    std::string why = reach.record(name, key);
    if (why.empty()) continue;
    out[key] = kv.value();
    held.kept.push_back({std::string(name), key, why});
  }
  if (name == kServices) {
    // The default list is the list of every environment without one of its own, those the
    // caller may not change among them.
    const json::Value* now = out.if_contains(kDefaultList);
    const json::Value* was = before.if_contains(kDefaultList);
    bool changed = (now == nullptr) != (was == nullptr) || (now != nullptr && *now != *was);
    for (const auto& env : reach.lowered) {
      if (!changed || out.contains(env)) continue;
      std::string why = reach.record(name, env);
      if (why.empty()) continue;
      if (was != nullptr) {
        out[kDefaultList] = *was;
      } else {
        out.erase(kDefaultList);
      }
      held.kept.push_back({std::string(name), std::string(kDefaultList),
                           "environment " + env + " has no list of its own and takes it: " + why});
      break;
    }
  }
  if (!held.kept.empty()) held.bytes = IndentSortedTop(json::Value(std::move(out)));
  return held;
}

// Why the caller may not point environment `via` at this machine (empty `via`: an entry
// without an id).
std::string MachineOutOfReach(const http::Request& r, std::string_view via) {
  return api::core::MachineOutOfReach(
      r,
      via.empty() ? std::string("the entry points at this machine")
                  : "environment " + std::string(via) + " points at this machine",
      auth::Role::kAdmin);
}

std::string PlaceOutOfReach(const http::Request& r, const json::Object& entry) {
  actions::Env env = environments::PlaceOf(entry);
  // A workspace reaches no address of the panel's host, whoever saves the entry.
  if (std::string why = api::core::HostTargetError(env); !why.empty()) return why;
  // Environment local is held by its own scope, which the caller's reach of it already asked.
  if (env.ID == api::core::kPanelHostEnv || !api::core::IsThisMachine(env) ||
      api::core::MachineReachAllowed(r, auth::Role::kAdmin)) {
    return "";
  }
  return MachineOutOfReach(r, env.ID);
}

// A password or key given as a reference (env:, file:, vault:) reads this machine's variables,
// files or vault token when the entry is used, and a key given as a path its files: one the entry
// adds or changes needs the reach of environment local. The fields are read as a lookup decodes the
// entry.
std::string SecretRefsOutOfReach(const http::Request& r, const json::Object& entry,
                                 const json::Object* stored) {
  actions::Env now, was;
  (void)json::FromValue(json::Value(entry), now);
  if (stored != nullptr) (void)json::FromValue(json::Value(*stored), was);
  if (now.Password != was.Password) {
    if (std::string why = api::core::SecretRefOutOfReach(r, now.Password); !why.empty()) {
      return why;
    }
  }
  // A key given as a path names a file of this machine as a reference does.
  const std::pair<const std::string&, const std::string&> keys[] = {
      {now.TargetKey, was.TargetKey}, {now.BastionKey, was.BastionKey}};
  for (const auto& [value, before] : keys) {
    if (value == before) continue;
    if (std::string why = api::core::KeyOutOfReach(r, value); !why.empty()) return why;
  }
  return "";
}

// A pin of toolchains.json is the runtime chosen on an environment, or on this machine under
// "panel", whose scope is that of environment local.
std::string ToolchainOutOfReach(const http::Request& r, cfgstore::Store& store,
                                std::string_view key) {
  if (key.empty() || key == kPanelKey || key == api::core::kPanelHostEnv) {
    return EnvOutOfReach(r, api::core::kPanelHostEnv);
  }
  if (std::string why = EnvOutOfReach(r, key); !why.empty()) return why;
  if (api::core::MachineReachAllowed(r, auth::Role::kAdmin)) return "";
  auto [env, found] = api::core::LoadEnvByID(r.ctx, store, key);
  return found && api::core::IsThisMachine(env) ? MachineOutOfReach(r, key) : "";
}

// The machine rule of the routes that save documents for this machine: the reach of
// environment local, with the role of the backup routes there.
std::string MachineDocumentOutOfReach(const http::Request& r) {
  return api::core::MachineOutOfReach(r, "", auth::Role::kAdmin);
}

// Which stored environments point at this machine, read once per request and only for a
// caller who may not reach it: such an environment is held as environment local is.
class MachineEnvironments {
 public:
  MachineEnvironments(const http::Request& r, std::shared_ptr<cfgstore::Store> store)
      : r_(r), store_(std::move(store)) {}

  // Why the caller may not change the record or password of environment `id` because the
  // stored record points at this machine; empty when it does not, or the caller may.
  std::string OutOfReach(std::string_view id) {
    if (id.empty() || id == api::core::kPanelHostEnv) return "";
    if (api::core::MachineReachAllowed(r_, auth::Role::kAdmin)) return "";
    std::lock_guard lock(mu_);
    if (!read_) {
      read_ = true;
      if (auto envs = api::core::LoadAllEnvs(r_.ctx, *store_)) {
        for (const auto& env : *envs) {
          if (!env.ID.empty() && api::core::IsThisMachine(env)) here_.insert(env.ID);
        }
      }
    }
    return here_.contains(std::string(id)) ? MachineOutOfReach(r_, id) : "";
  }

 private:
  const http::Request& r_;
  std::shared_ptr<cfgstore::Store> store_;
  std::mutex mu_;
  bool read_ = false;
  std::set<std::string> here_;
};

}  // namespace

bool HeldPerRecord(std::string_view name) {
  return name == kEnvironments || name == kServices || name == kToolchains || name == kCredentials;
}

Result<Held> HoldToReach(std::string_view name, const std::optional<std::string>& stored,
                         std::string_view incoming, const Reach& reach) {
  if (name == kEnvironments) return HoldEnvironments(stored, incoming, reach);
  return HoldKeyed(name, stored, incoming, reach);
}

std::optional<std::string> HideSecretsBeyondReach(std::string_view environments, const Reach& reach,
                                                  std::vector<KeptRecord>& hidden) {
  auto doc = ParseKeepingLiterals(environments);
  if (!doc || !doc->is_array()) return std::nullopt;
  bool any = false;
  for (auto& e : doc->get_array()) {
    if (!e.is_object()) continue;
    json::Object& entry = e.get_object();
    std::string why = EntryOutOfReach(reach, entry);
    if (why.empty()) continue;
    json::Object hid = entry;
    api::core::RedactEnvironmentSecrets(hid);
    if (hid == entry) continue;
    entry = std::move(hid);
    hidden.push_back(
        {std::string(kEnvironments), EntryID(entry), "its secrets are hidden: " + why});
    any = true;
  }
  if (!any) return std::nullopt;
  return IndentSortedTop(*doc);
}

std::string EnvOutOfReach(const http::Request& r, std::string_view env) {
  return api::core::EnvOutOfReach(r, env, auth::Role::kAdmin);
}

std::string PasswordOutOfReach(const http::Request& r, std::string_view key) {
  // Tokens of registered repositories and git servers, and the secrets of API file collections:
  // their documents are saved for this machine.
  if (key.starts_with("git:") || key.starts_with("githost:") || key.starts_with("apifile:")) {
    return MachineDocumentOutOfReach(r);
  }
  return EnvOutOfReach(r, key);
}

std::string DocumentOutOfReach(const http::Request& r, std::string_view name) {
  // The documents whose own save routes hold to the machine rule: custom actions (their
  // schedules run here), the registered clones and the API file collections linked to their
  // folders, and the load test suites run from here.
  static constexpr std::string_view kMachineDocuments[] = {
      kActions, "git-repos.json", "api_file_collections.json", "api_file_state.json",
      "loadtest-suites.json"};
  if (std::find(std::begin(kMachineDocuments), std::end(kMachineDocuments), name) ==
      std::end(kMachineDocuments)) {
    return "";
  }
  return MachineDocumentOutOfReach(r);
}

std::string TransferFolderOutOfReach(const http::Request& r,
                                     const std::optional<std::string>& stored,
                                     std::string_view incoming) {
  std::string why = MachineDocumentOutOfReach(r);
  if (why.empty()) return "";
  auto folder = [](std::string_view yaml) -> std::optional<std::string> {
    auto parsed = dbclient::config::Parse(yaml);
    if (!parsed) return std::nullopt;
    return parsed->Defaults.TransferDir;
  };
  // A stored document that does not parse has no transfer folder the database client uses.
  std::string was = stored ? folder(*stored).value_or("") : "";
  auto now = folder(incoming);
  if (now && *now == was) return "";
  return why +
         " (the document changes the database client's transfer folder, a folder of this "
         "machine)";
}

Reach ReachOf(const http::Request& r, const std::shared_ptr<cfgstore::Store>& store) {
  Reach reach;
  auto here = std::make_shared<MachineEnvironments>(r, store);
  reach.record = [&r, &store, here](std::string_view document,
                                    std::string_view key) -> std::string {
    if (document == kToolchains) return ToolchainOutOfReach(r, *store, key);
    std::string why = document == kCredentials ? PasswordOutOfReach(r, key) : EnvOutOfReach(r, key);
    // The record, list and password of an environment that points at this machine are this
    // machine's: they change only with its reach (a vault key of another kind names no
    // environment and is not found there).
    if (why.empty()) why = here->OutOfReach(key);
    return why;
  };
  reach.place = [&r](const json::Object& entry, const json::Object* stored) {
    if (std::string why = PlaceOutOfReach(r, entry); !why.empty()) return why;
    return SecretRefsOutOfReach(r, entry, stored);
  };
  for (const auto& [env, role] : api::core::LoweredEnvRoles(r)) {
    if (role < auth::Role::kAdmin) reach.lowered.push_back(env);
  }
  return reach;
}

json::Array KeptJSON(const std::vector<KeptRecord>& kept) {
  json::Array out;
  for (const auto& k : kept) {
    json::Object o;
    o["document"] = k.document;
    if (!k.entry.empty()) o["entry"] = k.entry;
    o["reason"] = k.reason;
    out.push_back(std::move(o));
  }
  return out;
}

std::string KeptDetail(const std::vector<KeptRecord>& kept, std::string_view what,
                       std::string_view why) {
  if (kept.empty()) return "";
  std::vector<std::pair<std::string, std::vector<std::string>>> by_document;
  for (const auto& k : kept) {
    auto it = std::find_if(by_document.begin(), by_document.end(),
                           [&](const auto& d) { return d.first == k.document; });
    if (it == by_document.end()) it = by_document.insert(by_document.end(), {k.document, {}});
    if (!k.entry.empty()) it->second.push_back(k.entry);
  }
  std::string out = "; " + std::string(what) + " (" + std::string(why) + "): ";
  for (size_t i = 0; i < by_document.size(); i++) {
    if (i > 0) out += "; ";
    out += by_document[i].first;
    for (size_t j = 0; j < by_document[i].second.size(); j++) {
      out += (j == 0 ? " " : ", ") + by_document[i].second[j];
    }
  }
  return out;
}

}  // namespace vl::modules::settings::backup
