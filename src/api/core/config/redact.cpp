#include "api/core/config/redact.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/random.h"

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

bool HoldsMarker(const json::Object* o, const Fields& fields) {
  for (auto f : fields) {
    if (IsRedacted(o->if_contains(f))) return true;
  }
  return false;
}

// The first secret field that holds the marker but has nothing stored to fill it.
std::optional<std::string_view> UnfilledMarker(const json::Object* in, const json::Object* stored,
                                               const Fields& fields) {
  for (auto f : fields) {
    if (!IsRedacted(in->if_contains(f))) continue;
    auto* old = stored != nullptr ? stored->if_contains(f) : nullptr;
    if (old == nullptr || (old->is_string() && old->get_string().empty())) return f;
  }
  return std::nullopt;
}

// Puts back the secrets of one list (alert channels, monitoring targets). Each item of the
// answer carried a reference; an item is filled only from the stored item its reference names,
// so removing or reordering items never hands one item's secret to another.
Result<void> restoreList(const std::vector<json::Object*>& items,
                         const std::vector<const json::Object*>& olds, const Fields& fields,
                         std::string_view what, std::string_view whats, SecretsMissing missing) {
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < items.size(); i++) {
    json::Object* item = items[i];
    std::string ref = FieldText(item, kItemRef);
    const json::Object* from = nullptr;
    if (!ref.empty()) {
      if (auto [it, fresh] = seen.emplace(ref, i); !fresh) {
        if (missing == SecretsMissing::kRefuse) {
          return Fail(Sprintf("%s %d and %d carry the same id %q; reload the settings", whats,
                              it->second + 1, i + 1, ref));
        }
        ref.clear();  // a second item never takes the first one's secrets
      }
      for (size_t j = 0; j < olds.size() && from == nullptr && !ref.empty(); j++) {
        if (ConfigItemRef(*olds[j], j) == ref) from = olds[j];
      }
    }
    if (auto field = UnfilledMarker(item, from, fields);
        field && missing == SecretsMissing::kRefuse) {
      if (from == nullptr) {
        return Fail(
            Sprintf("%s %d holds a hidden %s, but the saved %s it was read from no longer "
                    "exists; enter the %s again",
                    what, i + 1, *field, what, *field));
      }
      return Fail(Sprintf("%s %d holds a hidden %s, but none is saved; enter the %s again", what,
                          i + 1, *field, *field));
    }
    if (from != nullptr || HoldsMarker(item, fields)) restoreFields(item, from, fields);
    for (auto f : fields) item->erase(FlagOf(f));
    // A position reference only lasts until this save: the item gets an id of its own.
    if (ref.empty() || ref.starts_with('#')) (*item)[kItemRef] = RandomHex(6);
  }
  return {};
}

// Puts back the secrets of one section (the digest, sign-in providers, forwarding).
Result<void> restoreSection(json::Object* in, const json::Object* stored, const Fields& fields,
                            std::string_view what, SecretsMissing missing) {
  if (in == nullptr) return {};
  if (auto field = UnfilledMarker(in, stored, fields);
      field && missing == SecretsMissing::kRefuse) {
    return Fail(Sprintf("%s holds a hidden %s, but none is saved; enter the %s again", what, *field,
                        *field));
  }
  restoreFields(in, stored, fields);
  return {};
}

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
  // Every item of a list says which stored item it is, so the save puts each secret back where
  // it was read from.
  for (auto list : {Channels(settings), Targets(settings)}) {
    for (size_t i = 0; i < list.size(); i++) {
      if (FieldText(list[i], kItemRef).empty()) (*list[i])[kItemRef] = ConfigItemRef(*list[i], i);
    }
  }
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

std::string ConfigItemRef(const json::Object& item, size_t index) {
  std::string id = FieldText(&item, kItemRef);
  return id.empty() ? "#" + std::to_string(index) : id;
}

Result<void> RestoreConfigSecrets(json::Object& incoming, const json::Object& stored,
                                  SecretsMissing missing) {
  if (auto r = restoreList(Channels(incoming), Channels(stored), kChannelFields, "alert channel",
                           "alert channels", missing);
      !r) {
    return r;
  }
  if (auto r = restoreList(Targets(incoming), Targets(stored), kTargetFields, "monitoring target",
                           "monitoring targets", missing);
      !r) {
    return r;
  }
  if (auto r = restoreSection(ObjectPath(incoming, {"reports", "digest"}),
                              ObjectPath(stored, {"reports", "digest"}), kDigestFields,
                              "the report digest", missing);
      !r) {
    return r;
  }
  if (auto r = restoreSection(ObjectAt(incoming, "oidc"), ObjectAt(stored, "oidc"), kOIDCFields,
                              "the single sign-on settings", missing);
      !r) {
    return r;
  }
  json::Object* forward = ObjectAt(incoming, "auditForward");
  const json::Object* old_forward = ObjectAt(stored, "auditForward");
  if (auto r = restoreSection(forward, old_forward, kForwardFields, "audit forwarding", missing);
      !r) {
    return r;
  }
  if (forward != nullptr) {
    restoreHeaderValues(ObjectAt(*forward, "headers"),
                        old_forward != nullptr ? ObjectAt(*old_forward, "headers") : nullptr);
  }
  for (auto [place, table] : {std::pair{std::string_view("social"), &kSocialProviders},
                              std::pair{std::string_view("gitAccounts"), &kGitProviders}}) {
    const json::Object* old_providers = ObjectAt(stored, place);
    json::Object* providers = ObjectAt(incoming, place);
    if (providers == nullptr) continue;
    for (const auto& [name, fields] : *table) {
      json::Object* p = ObjectAt(*providers, name);
      if (p == nullptr) continue;
      const json::Object* old = old_providers != nullptr ? ObjectAt(*old_providers, name) : nullptr;
      if (auto r = restoreSection(p, old, fields, Sprintf("the %s sign-in", name), missing); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace vl::api::core
