#include "api/core/config/redact.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using Fields = std::vector<std::string_view>;

// One kind of place that holds secrets, and what says where they are sent.
struct Place {
  Fields secrets;            // hidden whole
  Fields destinations;       // where the secrets go; a secret is filled only while these stay
  std::string_view kind;     // the member naming what kind of item it is, "" for none
  std::string_view headers;  // the member whose values are hidden one by one, "" for none
  Fields urls;               // hidden only in the password of their user information
};

const Place kChannel = {{"password", "routingKey", "url"}, {"host", "url"}, "type", "headers", {}};
const Place kTarget = {{"connection"}, {"env", "url"}, "type", "", {"url"}};
const Place kDigest = {{"password"}, {"smtpHost"}, "", "", {}};
const Place kOIDC = {{"clientSecret"}, {"issuer"}, "", "", {}};
const Place kForward = {
    {"hecToken", "url"}, {"url", "hecUrl", "address"}, "", "headers", {"hecUrl"}};

// Provider name -> its secret fields; read-only after start. The providers' endpoints are
// fixed, so their secrets name no destination.
const std::map<std::string_view, Place> kSocialProviders = {
    {"google", {{"clientSecret"}, {}, "", "", {}}},
    {"microsoft", {{"clientSecret"}, {}, "", "", {}}},
    {"facebook", {{"clientSecret"}, {}, "", "", {}}},
    {"apple", {{"privateKey"}, {}, "", "", {}}}};
const std::map<std::string_view, Place> kGitProviders = {
    {"github", {{"clientSecret"}, {}, "", "", {}}},
    {"gitlab", {{"clientSecret"}, {}, "", "", {}}},
    {"bitbucket", {{"clientSecret"}, {}, "", "", {}}}};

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

// A string member's text; a missing member or one of another type reads as "".
std::string FieldText(const json::Object* o, std::string_view key) {
  if (o == nullptr) return "";
  auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// Whether a stored member holds something a marker could stand for.
bool HoldsSecret(const json::Value* v) {
  return v != nullptr && !(v->is_string() && v->get_string().empty());
}

// ---- The password inside a URL ---------------------------------------------------------------

struct Span {
  size_t at = 0, size = 0;
};

// Where the password of "scheme://user:password@host/..." lies; none when the URL has no
// user information or its password is empty. The last "@" of the authority ends it, as the
// HTTP client reads it.
std::optional<Span> URLPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::nullopt;
  return Span{start + colon + 1, at - colon - 1};
}

std::string WithURLPassword(std::string_view url, Span p, std::string_view password) {
  return std::string(url.substr(0, p.at)) + std::string(password) +
         std::string(url.substr(p.at + p.size));
}

// The URL without its password (and the colon before it): what says where it goes.
std::string URLWithoutPassword(std::string_view url) {
  auto p = URLPassword(url);
  if (!p) return std::string(url);
  return std::string(url.substr(0, p->at - 1)) + std::string(url.substr(p->at + p->size));
}

bool HoldsHiddenURLPassword(const json::Object* o, std::string_view field) {
  std::string url = FieldText(o, field);
  auto p = URLPassword(url);
  return p && std::string_view(url).substr(p->at, p->size) == kRedacted;
}

void redactURLPassword(json::Object* o, std::string_view field) {
  auto* v = o->if_contains(field);
  if (v == nullptr || !v->is_string()) return;
  std::string url(v->get_string());
  if (auto p = URLPassword(url)) *v = WithURLPassword(url, *p, kRedacted);
}

// ---- Hiding ------------------------------------------------------------------------------------

void redactPlace(json::Object* o, const Place& place) {
  if (o == nullptr) return;
  for (auto f : place.secrets) {
    auto* v = o->if_contains(f);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) continue;
    *v = kRedacted;
    (*o)[FlagOf(f)] = true;
  }
  if (!place.headers.empty()) {
    if (auto* headers = ObjectAt(*o, place.headers)) {
      for (auto& kv : *headers) {
        if (kv.value().is_string() && !kv.value().get_string().empty()) kv.value() = kRedacted;
      }
    }
  }
  for (auto f : place.urls) redactURLPassword(o, f);
}

// ---- Putting back ------------------------------------------------------------------------------

// How one item is put back: its label in sentences ("alert channel 2", "the report digest"),
// and for a list item, what it is called and whether the stored item it names is gone.
struct ItemLabel {
  std::string label;
  std::string_view what;  // "alert channel"; empty for a section
  bool gone = false;
};

// What a sentence calls a destination field's kind of place.
std::string_view NounOf(std::string_view destination) {
  if (destination == "host" || destination == "smtpHost") return "server";
  if (destination == "env") return "environment";
  if (destination == "type") return "destination";
  return "address";
}

// The stored secrets that the restore would put into `in`, by the names a sentence gives them;
// empty when nothing would be filled.
std::vector<std::string> Fills(const json::Object* in, const json::Object* stored,
                               const Place& place, const RestorePolicy& policy) {
  std::vector<std::string> out;
  if (stored == nullptr) return out;
  for (auto f : place.secrets) {
    auto* v = in->if_contains(f);
    bool asks = IsRedacted(v) || (v == nullptr && !policy.sending);
    if (asks && HoldsSecret(stored->if_contains(f))) out.emplace_back(f);
  }
  if (!place.headers.empty()) {
    const json::Object* headers = ObjectAt(*in, place.headers);
    const json::Object* old = ObjectAt(*stored, place.headers);
    if (headers != nullptr && old != nullptr) {
      for (const auto& kv : *headers) {
        if (IsRedacted(&kv.value()) && HoldsSecret(old->if_contains(kv.key()))) {
          out.push_back(std::string(kv.key()) + " header");
        }
      }
    }
  }
  for (auto f : place.urls) {
    if (HoldsHiddenURLPassword(in, f) && URLPassword(FieldText(stored, f))) {
      out.push_back("password in the " + std::string(f));
    }
  }
  return out;
}

// The destination an item names in `field`: a hidden or kept secret is the stored one, and a
// URL is taken without its password.
std::string DestinationOf(const json::Object* in, const json::Object* stored,
                          std::string_view field, const Place& place, const RestorePolicy& policy) {
  const bool secret =
      std::find(place.secrets.begin(), place.secrets.end(), field) != place.secrets.end();
  auto* v = in->if_contains(field);
  if (secret && (IsRedacted(v) || (v == nullptr && !policy.sending))) {
    return URLWithoutPassword(FieldText(stored, field));
  }
  return URLWithoutPassword(FieldText(in, field));
}

// The member of `in` that sends its secrets elsewhere than the stored item's: its kind or one
// of its destinations; none when all are the same.
std::optional<std::string_view> MovedField(const json::Object* in, const json::Object* stored,
                                           const Place& place, const RestorePolicy& policy) {
  if (!place.kind.empty() &&
      !EqualFoldASCII(FieldText(in, place.kind), FieldText(stored, place.kind))) {
    return place.kind;
  }
  // A destination that was set is named before one that was cleared.
  std::optional<std::string_view> cleared;
  for (auto f : place.destinations) {
    std::string now = DestinationOf(in, stored, f, place, policy);
    if (now == URLWithoutPassword(FieldText(stored, f))) continue;
    if (!now.empty()) return f;
    if (!cleared) cleared = f;
  }
  return cleared;
}

// Leaves every hidden secret of an item that moved empty, so the stored ones stay behind;
// a field left out stays out.
void withhold(json::Object* in, const Place& place) {
  for (auto f : place.secrets) {
    in->erase(FlagOf(f));
    if (auto* v = in->if_contains(f); IsRedacted(v)) *v = "";
  }
  if (!place.headers.empty()) {
    if (auto* headers = ObjectAt(*in, place.headers)) {
      for (auto& kv : *headers) {
        if (IsRedacted(&kv.value())) kv.value() = "";
      }
    }
  }
  for (auto f : place.urls) {
    if (HoldsHiddenURLPassword(in, f)) (*in)[f] = URLWithoutPassword(FieldText(in, f));
  }
}

// The first hidden secret of `in` that has nothing stored to fill it. Header values are not
// asked for: a header without a stored value is dropped.
std::optional<std::string> UnfilledMarker(const json::Object* in, const json::Object* stored,
                                          const Place& place) {
  for (auto f : place.secrets) {
    if (!IsRedacted(in->if_contains(f))) continue;
    if (stored == nullptr || !HoldsSecret(stored->if_contains(f))) return std::string(f);
  }
  for (auto f : place.urls) {
    if (!HoldsHiddenURLPassword(in, f)) continue;
    if (stored == nullptr || !URLPassword(FieldText(stored, f))) {
      return "password in the " + std::string(f);
    }
  }
  return std::nullopt;
}

void restoreFields(json::Object* in, const json::Object* stored, const Place& place,
                   const RestorePolicy& policy) {
  for (auto f : place.secrets) {
    in->erase(FlagOf(f));
    auto* v = in->if_contains(f);
    if (v != nullptr && !IsRedacted(v)) continue;  // a new secret, a cleared one, another type
    if (v == nullptr && policy.sending) continue;
    if (stored != nullptr) {
      if (auto* old = stored->if_contains(f)) {
        (*in)[f] = *old;
        continue;
      }
    }
    if (v != nullptr && policy.sending) {
      *v = "";
    } else if (v != nullptr) {
      in->erase(f);
    }
  }
  if (!place.headers.empty()) {
    if (auto* headers = ObjectAt(*in, place.headers)) {
      const json::Object* old = stored != nullptr ? ObjectAt(*stored, place.headers) : nullptr;
      std::vector<std::string> drop;
      for (auto& kv : *headers) {
        if (!IsRedacted(&kv.value())) continue;
        const json::Value* was = old != nullptr ? old->if_contains(kv.key()) : nullptr;
        if (was != nullptr) {
          kv.value() = *was;
        } else if (policy.sending) {
          kv.value() = "";
        } else {
          drop.emplace_back(kv.key());
        }
      }
      for (const auto& k : drop) headers->erase(k);
    }
  }
  for (auto f : place.urls) {
    if (!HoldsHiddenURLPassword(in, f)) continue;
    // Only the password was hidden, and the rest equals the stored URL: that URL is the one.
    std::string old = FieldText(stored, f);
    if (URLPassword(old) && URLWithoutPassword(old) == URLWithoutPassword(FieldText(in, f))) {
      (*in)[f] = old;
    } else {
      (*in)[f] = URLWithoutPassword(FieldText(in, f));
    }
  }
}

// Puts back the secrets of one item from its stored counterpart (none when nothing stored
// matches). Adds to `withheld` the secrets kept from a new destination.
Result<void> restoreItem(json::Object* in, const json::Object* stored, const Place& place,
                         const ItemLabel& item, const RestorePolicy& policy, size_t& withheld) {
  if (auto field = UnfilledMarker(in, stored, place);
      field && policy.missing == SecretsMissing::kRefuse) {
    if (item.gone) {
      return Fail(
          Sprintf("%s holds a hidden %s, but the saved %s it was read from no longer exists; "
                  "enter the %s again",
                  item.label, *field, item.what, *field));
    }
    return Fail(Sprintf("%s holds a hidden %s, but none is saved; enter the %s again", item.label,
                        *field, *field));
  }
  if (auto fills = Fills(in, stored, place, policy); !fills.empty()) {
    if (auto moved = MovedField(in, stored, place, policy)) {
      if (policy.moved == SecretsMoved::kRefuse) {
        return Fail(Sprintf("%s has a new %s; enter the %s again to send it to a new %s",
                            item.label, *moved, fills.front(), NounOf(*moved)));
      }
      withheld += fills.size();
      withhold(in, place);
      return {};
    }
  }
  restoreFields(in, stored, place, policy);
  return {};
}

// Puts back the secrets of one list (alert channels, monitoring targets). Each item of the
// answer carried a reference; an item is filled only from the stored item its reference names,
// so removing or reordering items never hands one item's secret to another.
Result<void> restoreList(const std::vector<json::Object*>& items,
                         const std::vector<const json::Object*>& olds, const Place& place,
                         std::string_view what, std::string_view whats, const RestorePolicy& policy,
                         size_t& withheld) {
  // Two items with one id are told before any item is looked at: the page is out of date.
  std::map<std::string, size_t> seen;
  std::vector<std::string> refs;
  for (size_t i = 0; i < items.size(); i++) {
    std::string ref = FieldText(items[i], kItemRef);
    if (!ref.empty()) {
      if (auto [it, fresh] = seen.emplace(ref, i); !fresh) {
        if (policy.missing == SecretsMissing::kRefuse) {
          return Fail(Sprintf("%s %d and %d carry the same id %q; reload the settings", whats,
                              it->second + 1, i + 1, ref));
        }
        ref.clear();  // a second item never takes the first one's secrets
      }
    }
    refs.push_back(std::move(ref));
  }
  for (size_t i = 0; i < items.size(); i++) {
    json::Object* item = items[i];
    const std::string& ref = refs[i];
    const json::Object* from = nullptr;
    if (!ref.empty()) {
      for (size_t j = 0; j < olds.size() && from == nullptr && !ref.empty(); j++) {
        if (ConfigItemRef(*olds[j], j) == ref) from = olds[j];
      }
    }
    ItemLabel label{Sprintf("%s %d", what, i + 1), what, from == nullptr};
    if (auto r = restoreItem(item, from, place, label, policy, withheld); !r) return r;
    // A position reference only lasts until this save: the item gets an id of its own.
    if (ref.empty() || ref.starts_with('#')) (*item)[kItemRef] = RandomHex(6);
  }
  return {};
}

// Puts back the secrets of one section (the digest, sign-in providers, forwarding).
Result<void> restoreSection(json::Object* in, const json::Object* stored, const Place& place,
                            std::string_view what, const RestorePolicy& policy, size_t& withheld) {
  if (in == nullptr) return {};
  return restoreItem(in, stored, place, ItemLabel{std::string(what), "", false}, policy, withheld);
}

void ForProviders(json::Object& settings, std::string_view place,
                  const std::map<std::string_view, Place>& table,
                  const std::function<void(json::Object*, std::string_view, const Place&)>& fn) {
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
  for (auto* c : Channels(settings)) redactPlace(c, kChannel);
  for (auto* t : Targets(settings)) redactPlace(t, kTarget);
  redactPlace(ObjectPath(settings, {"reports", "digest"}), kDigest);
  redactPlace(ObjectAt(settings, "oidc"), kOIDC);
  redactPlace(ObjectAt(settings, "auditForward"), kForward);
  auto redact = [](json::Object* p, std::string_view, const Place& place) {
    redactPlace(p, place);
  };
  ForProviders(settings, "social", kSocialProviders, redact);
  ForProviders(settings, "gitAccounts", kGitProviders, redact);
}

std::string HideURLPassword(std::string_view url) {
  auto p = URLPassword(url);
  return p ? WithURLPassword(url, *p, kRedacted) : std::string(url);
}

std::string ConfigItemRef(const json::Object& item, size_t index) {
  std::string id = FieldText(&item, kItemRef);
  return id.empty() ? "#" + std::to_string(index) : id;
}

Result<size_t> RestoreConfigSecrets(json::Object& incoming, const json::Object& stored,
                                    RestorePolicy policy) {
  size_t withheld = 0;
  if (auto r = restoreList(Channels(incoming), Channels(stored), kChannel, "alert channel",
                           "alert channels", policy, withheld);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = restoreList(Targets(incoming), Targets(stored), kTarget, "monitoring target",
                           "monitoring targets", policy, withheld);
      !r) {
    return std::unexpected(r.error());
  }
  struct Section {
    json::Object* in;
    const json::Object* stored;
    const Place& place;
    std::string_view what;
  };
  const Section sections[] = {
      {ObjectPath(incoming, {"reports", "digest"}), ObjectPath(stored, {"reports", "digest"}),
       kDigest, "the report digest"},
      {ObjectAt(incoming, "oidc"), ObjectAt(stored, "oidc"), kOIDC, "the single sign-on settings"},
      {ObjectAt(incoming, "auditForward"), ObjectAt(stored, "auditForward"), kForward,
       "audit forwarding"},
  };
  for (const auto& s : sections) {
    if (auto r = restoreSection(s.in, s.stored, s.place, s.what, policy, withheld); !r) {
      return std::unexpected(r.error());
    }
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
      if (auto r =
              restoreSection(p, old, fields, Sprintf("the %s sign-in", name), policy, withheld);
          !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return withheld;
}

}  // namespace vl::api::core
