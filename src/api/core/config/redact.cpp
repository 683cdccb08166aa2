#include "api/core/config/redact.h"

#include <map>
#include <string>
#include <vector>

namespace vl::api::core {
namespace {

using Fields = std::vector<std::string_view>;

const Fields kChannelFields = {"password", "routingKey", "url"};
const Fields kTargetFields = {"connection"};
const Fields kDigestFields = {"password"};
const Fields kOIDCFields = {"clientSecret"};
const Fields kForwardFields = {"hecToken", "url"};

// Provider name -> its secret fields; read-only after start.
const std::map<std::string_view, Fields> kSocialProviders = {{"google", {"clientSecret"}},
                                                             {"microsoft", {"clientSecret"}},
                                                             {"facebook", {"clientSecret"}},
                                                             {"apple", {"privateKey"}}};
const std::map<std::string_view, Fields> kGitProviders = {
    {"github", {"clientSecret"}}, {"gitlab", {"clientSecret"}}, {"bitbucket", {"clientSecret"}}};

std::string FlagOf(std::string_view field) { return std::string(field) + "Set"; }

json::Object* ObjectAt(json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const json::Object* ObjectAt(const json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

template <class Obj>
auto ObjectPath(Obj& o, std::initializer_list<std::string_view> keys) -> decltype(ObjectAt(o, "")) {
  auto* cur = &o;
  for (auto k : keys) {
    cur = ObjectAt(*cur, k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

template <class Obj>
auto ObjectsOfList(Obj& o, std::string_view key) {
  using Ptr = decltype(ObjectAt(o, ""));
  std::vector<Ptr> out;
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (auto& e : v->get_array()) {
    if (e.is_object()) out.push_back(&e.get_object());
  }
  return out;
}

template <class Obj>
auto Channels(Obj& settings) {
  auto* alerts = ObjectPath(settings, {"monitoring", "alerts"});
  using Ptr = decltype(ObjectAt(settings, ""));
  if (alerts == nullptr) return std::vector<Ptr>{};
  return ObjectsOfList(*alerts, "channels");
}

template <class Obj>
auto Targets(Obj& settings) {
  auto* monitoring = ObjectAt(settings, "monitoring");
  using Ptr = decltype(ObjectAt(settings, ""));
  if (monitoring == nullptr) return std::vector<Ptr>{};
  return ObjectsOfList(*monitoring, "targets");
}

bool IsRedacted(const json::Value* v) {
  return v != nullptr && v->is_string() && v->get_string() == kRedacted;
}

void redactFields(json::Object* o, const Fields& fields) {
  if (o == nullptr) return;
  for (auto f : fields) {
    auto* v = o->if_contains(f);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) continue;
    *v = kRedacted;
    (*o)[FlagOf(f)] = true;
  }
}

void restoreFields(json::Object* in, const json::Object* stored, const Fields& fields) {
  if (in == nullptr) return;
  for (auto f : fields) {
    in->erase(FlagOf(f));
    auto* v = in->if_contains(f);
    if (v != nullptr && !IsRedacted(v)) continue;  // a new secret, a cleared one, another type
    if (stored != nullptr) {
      if (auto* old = stored->if_contains(f)) {
        (*in)[f] = *old;
        continue;
      }
    }
    if (v != nullptr) in->erase(f);
  }
}

void redactHeaderValues(json::Object* headers) {
  if (headers == nullptr) return;
  for (auto& kv : *headers) {
    if (kv.value().is_string() && !kv.value().get_string().empty()) kv.value() = kRedacted;
  }
}

void restoreHeaderValues(json::Object* in, const json::Object* stored) {
  if (in == nullptr) return;
  std::vector<std::string> drop;
  for (auto& kv : *in) {
    if (!IsRedacted(&kv.value())) continue;
    const json::Value* old = stored != nullptr ? stored->if_contains(kv.key()) : nullptr;
    if (old != nullptr) {
      kv.value() = *old;
    } else {
      drop.emplace_back(kv.key());
    }
  }
  for (const auto& k : drop) in->erase(k);
}

// A string member's text; a missing member or one of another type reads as "".
std::string FieldText(const json::Object* o, std::string_view key) {
  auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

std::string ChannelType(const json::Object* c) { return FieldText(c, "type"); }

// Whether the objects are equal once the secret fields and their flags are set aside.
bool SameApartFrom(const json::Object& a, const json::Object& b, const Fields& fields) {
  auto strip = [&](json::Object o) {
    for (auto f : fields) {
      o.erase(f);
      o.erase(FlagOf(f));
    }
    return o;
  };
  return strip(a) == strip(b);
}
std::string TargetName(const json::Object* t) { return FieldText(t, "name"); }

void ForProviders(json::Object& settings, std::string_view place,
                  const std::map<std::string_view, Fields>& table,
                  const std::function<void(json::Object*, std::string_view, const Fields&)>& fn) {
  json::Object* providers = ObjectAt(settings, place);
  if (providers == nullptr) return;
  for (const auto& [name, fields] : table) {
    if (auto* p = ObjectAt(*providers, name)) fn(p, name, fields);
  }
}

}  // namespace

std::vector<json::Object*> ConfigChannels(json::Object& settings) { return Channels(settings); }
std::vector<json::Object*> ConfigTargets(json::Object& settings) { return Targets(settings); }

void RedactConfigSecrets(json::Object& settings) {
  for (auto* c : Channels(settings)) redactFields(c, kChannelFields);
  for (auto* t : Targets(settings)) redactFields(t, kTargetFields);
  redactFields(ObjectPath(settings, {"reports", "digest"}), kDigestFields);
  redactFields(ObjectAt(settings, "oidc"), kOIDCFields);
  json::Object* forward = ObjectAt(settings, "auditForward");
  redactFields(forward, kForwardFields);
  if (forward != nullptr) redactHeaderValues(ObjectAt(*forward, "headers"));
  auto redact = [](json::Object* p, std::string_view, const Fields& f) { redactFields(p, f); };
  ForProviders(settings, "social", kSocialProviders, redact);
  ForProviders(settings, "gitAccounts", kGitProviders, redact);
}

void RestoreConfigSecrets(json::Object& incoming, const json::Object& stored) {
  // Channels carry no identity: the i-th channel pairs with the i-th stored one of its type.
  auto old_channels = Channels(stored);
  auto channels = Channels(incoming);
  for (size_t i = 0; i < channels.size(); i++) {
    const json::Object* counterpart = nullptr;
    if (i < old_channels.size() && ChannelType(old_channels[i]) == ChannelType(channels[i])) {
      counterpart = old_channels[i];
    }
    restoreFields(channels[i], counterpart, kChannelFields);
  }

  // Targets pair by name where the name is given once on each side. A missing, empty or
  // repeated name is no identity: then a target pairs among the stored ones of that name by
  // what else it holds and by its position among them; no stored target pairs twice, so a
  // secret is neither lost nor handed to another target.
  auto targets = Targets(incoming);
  std::map<std::string, std::vector<const json::Object*>> stored_by_name;
  std::map<std::string, std::vector<size_t>> incoming_by_name;
  for (const auto* t : Targets(stored)) stored_by_name[TargetName(t)].push_back(t);
  for (size_t i = 0; i < targets.size(); i++) incoming_by_name[TargetName(targets[i])].push_back(i);
  std::vector<const json::Object*> counterparts(targets.size(), nullptr);
  for (const auto& [name, group] : incoming_by_name) {
    auto it = stored_by_name.find(name);
    if (it == stored_by_name.end()) continue;
    const auto& olds = it->second;
    if (!name.empty() && group.size() == 1 && olds.size() == 1) {
      counterparts[group[0]] = olds[0];
      continue;
    }
    std::vector<bool> used(olds.size(), false);
    // Same place and otherwise the same, then otherwise the same anywhere, then same place and
    // type.
    for (size_t k = 0; k < group.size() && k < olds.size(); k++) {
      if (SameApartFrom(*targets[group[k]], *olds[k], kTargetFields)) {
        counterparts[group[k]] = olds[k];
        used[k] = true;
      }
    }
    for (size_t i : group) {
      if (counterparts[i] != nullptr) continue;
      for (size_t j = 0; j < olds.size(); j++) {
        if (!used[j] && SameApartFrom(*targets[i], *olds[j], kTargetFields)) {
          counterparts[i] = olds[j];
          used[j] = true;
          break;
        }
      }
    }
    for (size_t k = 0; k < group.size(); k++) {
      size_t i = group[k];
      if (counterparts[i] != nullptr || k >= olds.size() || used[k]) continue;
      if (FieldText(olds[k], "type") != FieldText(targets[i], "type")) continue;
      counterparts[i] = olds[k];
      used[k] = true;
    }
  }
  for (size_t i = 0; i < targets.size(); i++) {
    restoreFields(targets[i], counterparts[i], kTargetFields);
  }

  restoreFields(ObjectPath(incoming, {"reports", "digest"}),
                ObjectPath(stored, {"reports", "digest"}), kDigestFields);
  restoreFields(ObjectAt(incoming, "oidc"), ObjectAt(stored, "oidc"), kOIDCFields);
  json::Object* forward = ObjectAt(incoming, "auditForward");
  const json::Object* old_forward = ObjectAt(stored, "auditForward");
  restoreFields(forward, old_forward, kForwardFields);
  if (forward != nullptr) {
    restoreHeaderValues(ObjectAt(*forward, "headers"),
                        old_forward != nullptr ? ObjectAt(*old_forward, "headers") : nullptr);
  }
  for (auto [place, table] : {std::pair{std::string_view("social"), &kSocialProviders},
                              std::pair{std::string_view("gitAccounts"), &kGitProviders}}) {
    const json::Object* old_providers = ObjectAt(stored, place);
    ForProviders(incoming, place, *table,
                 [&](json::Object* p, std::string_view name, const Fields& f) {
                   const json::Object* old =
                       old_providers != nullptr ? ObjectAt(*old_providers, name) : nullptr;
                   restoreFields(p, old, f);
                 });
  }
}

}  // namespace vl::api::core
