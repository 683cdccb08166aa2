#include "api/core/config/redact.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/core/config/secret_refs.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using Fields = std::vector<std::string_view>;
using Path = std::vector<std::string_view>;
using Names = std::vector<std::pair<std::string_view, std::string_view>>;

// What the briefing's settings page reads as a stored secret.
constexpr std::string_view kBriefingMask = "__set__";

// How a place of secrets lies in its document.
enum class Shape {
  kSection,  // one object
  kItems,    // a list of objects; the answer gives each a reference (kItemRef) the save sends
  kEntries,  // a list of objects named by their own "id"
  kURLs,     // a list of URL strings
  // A list of objects paired with the stored ones by the address in their `urls` (without its
  // password), wherever they stand.
  kAddressed,
};

// What a save does with a secret field that the page left out.
enum class LeftOut {
  kKept,     // the stored secret stays (the settings page sends only what it shows)
  kCleared,  // the field goes (the environments page leaves empty fields out)
};

// One place of a settings document that holds secrets, and what says where they are sent.
struct SecretPlace {
  std::string_view document;
  Path path;  // members from the top of the document; empty for the document itself
  Shape shape = Shape::kSection;
  std::string_view what;      // its name in sentences: "alert channel", "the report digest"
  Fields secrets;             // hidden whole, with a "<field>Set" flag
  Fields urls;                // hidden only in the password of their user information
  Fields keys;                // hidden whole, with a flag, while they hold a private key's text
  bool secret_names = false;  // also every string member named like a password, secret or token
  std::string_view headers;   // the member whose values are hidden one by one, without a flag
  std::string_view kind;      // the member naming what kind of item it is
  Fields destinations;        // the members naming where the secrets go
  // Where the item sends its secrets by destination `field`, where that is more than the
  // member's text (read from the item with its defaults); none: the member's text.
  std::string (*destination)(const json::Object& item, std::string_view field) = nullptr;
  Fields switches;  // booleans that, switched on, send the secrets somewhere new
  LeftOut left_out = LeftOut::kKept;
  // Keys its route keeps elsewhere (the vault), shown as "[SAVED]" (a reference as itself). Sent
  // back blank, absent, as shown or as the stored reference they ask for the stored key: the
  // restore only checks their destinations and leaves them blank for the route to keep.
  Fields kept;
  Fields connections;                   // hidden only in their password (answers only)
  std::string_view marker = kRedacted;  // what stands for a secret hidden whole
  bool flags = true;                    // whether such a secret gets "<field>Set": true
  Names names;                          // what sentences call a field, where not its own name
};

// Where an environment entry logs in, as its connection settings are made from it: the host and
// the target host (white space and letter case aside), the port (22 when none), and the users
// that apply (through a bastion, the target's and the bastion's, "centos" by default; else the
// target user, the user name, or root).
std::string EnvironmentDestination(const json::Object& entry, std::string_view field) {
  auto text = [&](std::string_view key) {
    const json::Value* v = entry.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(TrimSpace(v->get_string())) : "";
  };
  if (field == "port") {
    const json::Value* v = entry.if_contains("port");
    std::string port;
    if (v != nullptr && v->is_string()) port = TrimSpace(v->get_string());
    if (v != nullptr && v->is_number()) port = json::Write(*v);
    return port.empty() || port == "0" ? "22" : port;
  }
  if (field == "user") {
    auto either = [](std::string a, std::string_view b) { return a.empty() ? std::string(b) : a; };
    if (!text("bastionKey").empty()) {
      return either(text("targetUser"), "centos") + " through " +
             either(text("bastionUser"), "centos");
    }
    return either(text("targetUser"), either(text("username"), "root"));
  }
  return ToLower(text(field));
}

// Every place that holds secrets. Hiding, restoring, the test routes and clones read this table;
// a new secret field is one entry here. (The monitor and the forwarder, which sit below the
// settings, name addresses through HideURLPassword.) The providers' endpoints are fixed, so their
// secrets name no destination.
const SecretPlace kSecretPlaces[] = {
    {.document = kConfigDocument,
     .path = {"monitoring", "alerts", "channels"},
     .shape = Shape::kItems,
     .what = "alert channel",
     .secrets = {"password", "routingKey", "url"},
     .headers = "headers",
     .kind = "type",
     .destinations = {"host", "url"}},
    {.document = kConfigDocument,
     .path = {"monitoring", "targets"},
     .shape = Shape::kItems,
     .what = "monitoring target",
     .secrets = {"connection"},
     .urls = {"url"},
     .kind = "type",
     .destinations = {"env", "url"}},
    {.document = kConfigDocument,
     .path = {"reports", "digest"},
     .what = "the report digest",
     .secrets = {"password"},
     .destinations = {"smtpHost"}},
    {.document = kConfigDocument,
     .path = {"oidc"},
     .what = "the single sign-on settings",
     .secrets = {"clientSecret"},
     .destinations = {"issuer"}},
    {.document = kConfigDocument,
     .path = {"auditForward"},
     .what = "audit forwarding",
     .secrets = {"hecToken", "url"},
     .urls = {"hecUrl"},
     .headers = "headers",
     .destinations = {"url", "hecUrl", "address"},
     .switches = {"insecureSkipVerify"}},
    {.document = kConfigDocument,
     .path = {"social", "apple"},
     .what = "the apple sign-in",
     .secrets = {"privateKey"}},
    {.document = kConfigDocument,
     .path = {"social", "facebook"},
     .what = "the facebook sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"social", "google"},
     .what = "the google sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"social", "microsoft"},
     .what = "the microsoft sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"gitAccounts", "bitbucket"},
     .what = "the bitbucket sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"gitAccounts", "github"},
     .what = "the github sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"gitAccounts", "gitlab"},
     .what = "the gitlab sign-in",
     .secrets = {"clientSecret"}},
    {.document = kConfigDocument,
     .path = {"healthCheckUrls"},
     .shape = Shape::kURLs,
     .what = "health-check URL"},
    {.document = kConfigDocument,
     .path = {"hostServices"},
     .what = "the host services settings",
     .urls = {"ciUrl"},
     .destinations = {"ciUrl"}},
    {.document = kEnvironmentsDocument,
     .shape = Shape::kEntries,
     .what = "environment",
     .keys = {"targetKey", "bastionKey"},
     .secret_names = true,
     .kind = "type",
     .destinations = {"host", "targetHost", "port", "user"},
     .destination = EnvironmentDestination,
     .left_out = LeftOut::kCleared},
    // The assistant's keys live in the vault (or as a reference); the speech key goes only to
    // the speech address it was saved with.
    {.document = kAssistantDocument,
     .what = "the assistant settings",
     .kept = {"apiKey"},
     .names = {{"apiKey", "API key"}}},
    {.document = kAssistantDocument,
     .path = {"voice"},
     .what = "the assistant's voice",
     .urls = {"ttsUrl"},
     .destinations = {"ttsUrl"},
     .kept = {"ttsKey"},
     .names = {{"ttsKey", "speech key"}, {"ttsUrl", "speech address"}}},
    // The briefing's page sends its lists back in any order: a URL's password follows its
    // address. An emptied secret is removed.
    {.document = kBriefingDocument,
     .path = {"watches"},
     .shape = Shape::kAddressed,
     .what = "page watch",
     .urls = {"url"}},
    {.document = kBriefingDocument,
     .path = {"jsonWatches"},
     .shape = Shape::kAddressed,
     .what = "JSON watch",
     .urls = {"url"}},
    {.document = kBriefingDocument,
     .path = {"feeds"},
     .shape = Shape::kAddressed,
     .what = "feed",
     .urls = {"url"}},
    {.document = kBriefingDocument,
     .path = {"bookmarks"},
     .shape = Shape::kAddressed,
     .what = "bookmark",
     .urls = {"url"}},
    {.document = kBriefingDocument,
     .path = {"mail"},
     .what = "the mail settings",
     .secrets = {"password"},
     .destinations = {"host"},
     .left_out = LeftOut::kCleared,
     .marker = kBriefingMask,
     .flags = false},
    {.document = kBriefingDocument,
     .path = {"stocks"},
     .what = "the stocks settings",
     .secrets = {"apiKey"},
     .left_out = LeftOut::kCleared,
     .marker = kBriefingMask,
     .flags = false},
    {.document = kBriefingDocument,
     .path = {"weather"},
     .what = "the weather settings",
     .secrets = {"apiKey"},
     .left_out = LeftOut::kCleared,
     .marker = kBriefingMask,
     .flags = false},
    // Answers for every reader. An unnamed database target is named by its connection string.
    {.document = kMonitorStatusAnswer,
     .path = {"targets"},
     .shape = Shape::kAddressed,
     .what = "monitoring target",
     .urls = {"url"},
     .connections = {"connection", "name"}},
    {.document = kMonitorStatusAnswer,
     .path = {"incidents"},
     .shape = Shape::kAddressed,
     .what = "incident",
     .connections = {"target"}},
    {.document = kBriefingAnswer,
     .path = {"bookmarks"},
     .shape = Shape::kAddressed,
     .what = "bookmark",
     .urls = {"url"}},
};

// The place of `document` that sentences call `what`; the callers name places it holds.
const SecretPlace& PlaceOf(std::string_view document, std::string_view what) {
  for (const auto& p : kSecretPlaces) {
    if (p.document == document && p.what == what) return p;
  }
  std::abort();
}

std::string FlagOf(std::string_view field) { return std::string(field) + "Set"; }

// What a sentence calls a field of the place.
std::string NameOf(const SecretPlace& place, std::string_view field) {
  for (const auto& [f, name] : place.names) {
    if (f == field) return std::string(name);
  }
  return std::string(field);
}

bool Has(const Fields& fields, std::string_view f) {
  return std::find(fields.begin(), fields.end(), f) != fields.end();
}

json::Object* ObjectAt(json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const json::Object* ObjectAt(const json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// The value at a non-empty path below `root`, through objects only; nullptr when a step is
// missing or of another type.
template <class Obj>
auto ValueAt(Obj& root, const Path& path) -> decltype(root.if_contains("")) {
  if (path.empty()) return nullptr;
  auto* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    cur = ObjectAt(*cur, path[i]);
    if (cur == nullptr) return nullptr;
  }
  return cur->if_contains(path.back());
}

template <class Obj>
auto ObjectAtPath(Obj& root, const Path& path) -> decltype(ObjectAt(root, "")) {
  auto* v = ValueAt(root, path);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// The object a section's path leads to; the document itself for an empty path.
template <class Obj>
auto SectionAt(Obj& root, const Path& path) -> decltype(ObjectAt(root, "")) {
  return path.empty() ? &root : ObjectAtPath(root, path);
}

template <class Obj>
auto ArrayAtPath(Obj& root, const Path& path) -> decltype(&ValueAt(root, path)->get_array()) {
  auto* v = ValueAt(root, path);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// The objects of a list, in order; elements of other types are skipped.
template <class Arr>
auto ObjectsOf(Arr* list) {
  using Ptr = decltype(&list->begin()->get_object());
  std::vector<Ptr> out;
  if (list == nullptr) return out;
  for (auto& e : *list) {
    if (e.is_object()) out.push_back(&e.get_object());
  }
  return out;
}

bool IsMarker(const json::Value* v, std::string_view marker) {
  return v != nullptr && v->is_string() && v->get_string() == marker;
}

bool IsRedacted(const json::Value* v) { return IsMarker(v, kRedacted); }

// A string member's text; a missing member or one of another type reads as "".
std::string FieldText(const json::Object* o, std::string_view key) {
  if (o == nullptr) return "";
  auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

bool FieldOn(const json::Object* o, std::string_view key) {
  if (o == nullptr) return false;
  auto* v = o->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Whether a stored member holds something a marker could stand for.
bool HoldsSecret(const json::Value* v) {
  return v != nullptr && !(v->is_string() && v->get_string().empty());
}

// Whether a text holds a private key itself rather than naming one (a path, a file name or a
// secret reference).
bool HoldsKeyText(std::string_view text) {
  size_t begin = text.find("-----BEGIN ");
  return begin != std::string_view::npos &&
         text.find("PRIVATE KEY-----", begin) != std::string_view::npos;
}

bool NamedLikeASecret(std::string_view key) {
  return ContainsFold(key, "password") || ContainsFold(key, "secret") || ContainsFold(key, "token");
}

// The members of `o` the place hides whole: its declared secrets and key fields and, where the
// place says so, every string member of `o` named like a secret.
std::vector<std::string> WholeFields(const SecretPlace& place, const json::Object* o) {
  std::vector<std::string> out(place.secrets.begin(), place.secrets.end());
  out.insert(out.end(), place.keys.begin(), place.keys.end());
  if (place.secret_names && o != nullptr) {
    for (const auto& kv : *o) {
      std::string_view key = kv.key();
      if (kv.value().is_string() && NamedLikeASecret(key) &&
          std::find(out.begin(), out.end(), key) == out.end()) {
        out.emplace_back(key);
      }
    }
  }
  return out;
}

// Whether the hidden field shows a "<field>Set" flag beside it.
bool Flagged(const SecretPlace& place, std::string_view f) {
  return place.flags && (Has(place.secrets, f) || Has(place.keys, f));
}

// Whether a kept key sent as `v` asks for the stored one, shown as `old`: absent, blank,
// "[SAVED]" or the reference shown.
bool AsksForKept(const json::Value* v, const json::Value* old) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  std::string_view sent = TrimSpace(v->get_string());
  if (sent.empty() || sent == kSavedKey) return true;
  return old != nullptr && old->is_string() && TrimSpace(old->get_string()) == sent;
}

const json::Value* MemberOf(const json::Object* o, std::string_view key) {
  return o != nullptr ? o->if_contains(key) : nullptr;
}

bool HoldsHiddenURLPassword(const json::Object* o, std::string_view field) {
  return HasHiddenURLPassword(FieldText(o, field));
}

// ---- Hiding ------------------------------------------------------------------------------------

void redactPlace(json::Object* o, const SecretPlace& place) {
  if (o == nullptr) return;
  for (const auto& f : WholeFields(place, o)) {
    auto* v = o->if_contains(f);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) continue;
    if (Has(place.keys, f) && !HoldsKeyText(v->get_string())) continue;
    *v = place.marker;
    if (Flagged(place, f)) (*o)[FlagOf(f)] = true;
  }
  for (auto f : place.kept) {
    auto* v = o->if_contains(f);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view key = TrimSpace(v->get_string());
    if (!key.empty()) *v = IsRef(key) ? std::string(key) : std::string(kSavedKey);
  }
  for (auto f : place.connections) {
    auto* v = o->if_contains(f);
    if (v != nullptr && v->is_string()) *v = HideConnectionPassword(v->get_string());
  }
  if (!place.headers.empty()) {
    if (auto* headers = ObjectAt(*o, place.headers)) {
      for (auto& kv : *headers) {
        if (kv.value().is_string() && !kv.value().get_string().empty()) kv.value() = kRedacted;
      }
    }
  }
  for (auto f : place.urls) {
    auto* v = o->if_contains(f);
    if (v != nullptr && v->is_string()) *v = HideURLPassword(v->get_string());
  }
}

void redactURLs(json::Array* list) {
  if (list == nullptr) return;
  for (auto& e : *list) {
    if (e.is_string()) e = HideURLPassword(e.get_string());
  }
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
  if (destination == "host" || destination == "smtpHost" || destination == "targetHost" ||
      destination == "port") {
    return "server";
  }
  if (destination == "user") return "account";
  if (destination == "env") return "environment";
  if (destination == "type") return "destination";
  return "address";
}

// The sentence that asks for a secret again when its item now sends it elsewhere.
constexpr std::string_view kEnterAgain =
    "%s has a new %s; enter the %s again to send it to a new %s";

// Whether the incoming value `v` asks for the stored secret: the marker, or (where a save keeps
// what the page leaves out) no value at all.
bool AsksForStored(const json::Value* v, const SecretPlace& place, const RestorePolicy& policy) {
  if (IsMarker(v, place.marker)) return true;
  return v == nullptr && place.left_out == LeftOut::kKept && !policy.sending;
}

// The stored secrets that the restore would put into `in`, by the names a sentence gives them;
// empty when nothing would be filled.
std::vector<std::string> Fills(const json::Object* in, const json::Object* stored,
                               const SecretPlace& place, const RestorePolicy& policy) {
  std::vector<std::string> out;
  if (stored == nullptr) return out;
  for (const auto& f : WholeFields(place, in)) {
    if (AsksForStored(in->if_contains(f), place, policy) && HoldsSecret(stored->if_contains(f))) {
      out.push_back(NameOf(place, f));
    }
  }
  for (auto f : place.kept) {
    if (AsksForKept(in->if_contains(f), stored->if_contains(f)) &&
        HoldsSecret(stored->if_contains(f))) {
      out.push_back(NameOf(place, f));
    }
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
      out.push_back("password in the " + NameOf(place, f));
    }
  }
  return out;
}

// The destination an item names in `field`: a hidden or kept secret is the stored one, and a
// URL is taken without its password.
std::string DestinationOf(const json::Object* in, const json::Object* stored,
                          std::string_view field, const SecretPlace& place,
                          const RestorePolicy& policy) {
  if (place.destination != nullptr) return place.destination(*in, field);
  if (Has(place.secrets, field) && AsksForStored(in->if_contains(field), place, policy)) {
    return URLWithoutPassword(FieldText(stored, field));
  }
  return URLWithoutPassword(FieldText(in, field));
}

// The member of `in` that sends its secrets elsewhere than the stored item's: its kind, one of
// its destinations, or a switch turned on; none when all are the same.
std::optional<std::string_view> MovedField(const json::Object* in, const json::Object* stored,
                                           const SecretPlace& place, const RestorePolicy& policy) {
  if (!place.kind.empty() &&
      !EqualFoldASCII(FieldText(in, place.kind), FieldText(stored, place.kind))) {
    return place.kind;
  }
  // A destination that was set is named before one that was cleared.
  std::optional<std::string_view> cleared;
  for (auto f : place.destinations) {
    std::string now = DestinationOf(in, stored, f, place, policy);
    std::string was = place.destination != nullptr ? place.destination(*stored, f)
                                                   : URLWithoutPassword(FieldText(stored, f));
    if (now == was) continue;
    if (!now.empty()) return f;
    if (!cleared) cleared = f;
  }
  // A secret sent where its peer is no longer checked may reach whoever answers there.
  for (auto f : place.switches) {
    if (FieldOn(in, f) && !FieldOn(stored, f)) return f;
  }
  return cleared;
}

// Leaves every hidden secret of an item that moved empty, so the stored ones stay behind;
// a field left out stays out.
void withhold(json::Object* in, const json::Object* stored, const SecretPlace& place) {
  for (const auto& f : WholeFields(place, in)) {
    in->erase(FlagOf(f));
    if (auto* v = in->if_contains(f); IsMarker(v, place.marker)) *v = "";
  }
  // A kept key is blank either way; its route learns from the count that it was withheld.
  for (auto f : place.kept) {
    if (auto* v = in->if_contains(f); v != nullptr && AsksForKept(v, MemberOf(stored, f))) *v = "";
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
                                          const SecretPlace& place) {
  for (const auto& f : WholeFields(place, in)) {
    if (!IsMarker(in->if_contains(f), place.marker)) continue;
    if (stored == nullptr || !HoldsSecret(stored->if_contains(f))) return NameOf(place, f);
  }
  for (auto f : place.kept) {
    const json::Value* v = in->if_contains(f);
    if (v == nullptr || !v->is_string() || TrimSpace(v->get_string()) != kSavedKey) continue;
    if (!HoldsSecret(MemberOf(stored, f))) return NameOf(place, f);
  }
  for (auto f : place.urls) {
    if (!HoldsHiddenURLPassword(in, f)) continue;
    if (stored == nullptr || !URLPassword(FieldText(stored, f))) {
      return "password in the " + NameOf(place, f);
    }
  }
  return std::nullopt;
}

void restoreFields(json::Object* in, const json::Object* stored, const SecretPlace& place,
                   const RestorePolicy& policy) {
  for (const auto& f : WholeFields(place, in)) {
    if (Flagged(place, f)) in->erase(FlagOf(f));
    auto* v = in->if_contains(f);
    if (v != nullptr && !IsMarker(v, place.marker)) continue;  // a new, cleared or other value
    if (v == nullptr && !AsksForStored(v, place, policy)) continue;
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
  // The route keeps the stored key for a blank one.
  for (auto f : place.kept) {
    if (auto* v = in->if_contains(f); v != nullptr && AsksForKept(v, MemberOf(stored, f))) *v = "";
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
Result<void> restoreItem(json::Object* in, const json::Object* stored, const SecretPlace& place,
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
        return Fail(
            Sprintf(kEnterAgain, item.label, NameOf(place, *moved), fills.front(), NounOf(*moved)));
      }
      withheld += fills.size();
      withhold(in, stored, place);
      return {};
    }
  }
  restoreFields(in, stored, place, policy);
  return {};
}

// Puts back the secrets of one list of referenced items (alert channels, monitoring targets).
// Each item of the answer carried a reference; an item is filled only from the stored item its
// reference names, so removing or reordering items never hands one item's secret to another.
Result<void> restoreItems(const std::vector<json::Object*>& items,
                          const std::vector<const json::Object*>& olds, const SecretPlace& place,
                          const RestorePolicy& policy, size_t& withheld) {
  // Two items with one id are told before any item is looked at: the page is out of date.
  std::map<std::string, size_t> seen;
  std::vector<std::string> refs;
  for (size_t i = 0; i < items.size(); i++) {
    std::string ref = FieldText(items[i], kItemRef);
    if (!ref.empty()) {
      if (auto [it, fresh] = seen.emplace(ref, i); !fresh) {
        if (policy.missing == SecretsMissing::kRefuse) {
          return Fail(Sprintf("%ss %d and %d carry the same id %q; reload the settings", place.what,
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
    for (size_t j = 0; j < olds.size() && from == nullptr && !ref.empty(); j++) {
      if (ConfigItemRef(*olds[j], j) == ref) from = olds[j];
    }
    ItemLabel label{Sprintf("%s %d", place.what, i + 1), place.what, from == nullptr};
    if (auto r = restoreItem(item, from, place, label, policy, withheld); !r) return r;
    // A position reference only lasts until this save: the item gets an id of its own.
    if (ref.empty() || ref.starts_with('#')) (*item)[kItemRef] = RandomHex(6);
  }
  return {};
}

// Puts back the password hidden in the URL `e`, the `position`th of its list, from the stored
// URL of `olds` with the same address; without one it is refused, or (under kDrop) left without
// its password.
Result<void> restoreListedURL(json::Value& e, const std::vector<const json::Value*>& olds,
                              const SecretPlace& place, const RestorePolicy& policy,
                              size_t position) {
  const std::string where = URLWithoutPassword(e.get_string());
  for (const json::Value* old : olds) {
    if (old != nullptr && old->is_string() && URLPassword(old->get_string()) &&
        URLWithoutPassword(old->get_string()) == where) {
      e = *old;
      return {};
    }
  }
  if (policy.missing == SecretsMissing::kRefuse) {
    return Fail(
        Sprintf("%s %d holds a hidden password, but none is saved; enter the password again",
                place.what, position));
  }
  e = where;
  return {};
}

// Puts back the passwords of a list of URLs: each hidden one takes the password of the stored
// URL with the same address, wherever it stands in the list.
Result<void> restoreURLs(json::Array* list, const json::Array* olds, const SecretPlace& place,
                         const RestorePolicy& policy) {
  if (list == nullptr) return {};
  std::vector<const json::Value*> stored;
  for (size_t j = 0; olds != nullptr && j < olds->size(); j++) stored.push_back(&(*olds)[j]);
  for (size_t i = 0; i < list->size(); i++) {
    json::Value& e = (*list)[i];
    if (!e.is_string() || !HasHiddenURLPassword(e.get_string())) continue;
    if (auto r = restoreListedURL(e, stored, place, policy, i + 1); !r) return r;
  }
  return {};
}

// The same for a list of objects: each hidden password takes the one of the stored object whose
// field holds the same address.
Result<void> restoreAddressed(const std::vector<json::Object*>& items,
                              const std::vector<const json::Object*>& olds,
                              const SecretPlace& place, const RestorePolicy& policy) {
  for (size_t i = 0; i < items.size(); i++) {
    for (auto f : place.urls) {
      json::Value* e = items[i]->if_contains(f);
      if (e == nullptr || !e->is_string() || !HasHiddenURLPassword(e->get_string())) continue;
      std::vector<const json::Value*> stored;
      for (const auto* old : olds) stored.push_back(old->if_contains(f));
      if (auto r = restoreListedURL(*e, stored, place, policy, i + 1); !r) return r;
    }
  }
  return {};
}

// The label of an entry of a list named by its own ids: `environment "prod"`.
ItemLabel EntryLabel(const json::Object& entry, const json::Object* stored,
                     const SecretPlace& place) {
  return ItemLabel{Sprintf("%s %q", place.what, TrimSpace(FieldText(&entry, "id"))), place.what,
                   stored == nullptr};
}

// The stored entry whose trimmed id is the entry's.
const json::Object* StoredEntry(const json::Object& entry,
                                const std::vector<const json::Object*>& olds) {
  const std::string id(TrimSpace(FieldText(&entry, "id")));
  if (id.empty()) return nullptr;
  for (const auto* old : olds) {
    if (std::string(TrimSpace(FieldText(old, "id"))) == id) return old;
  }
  return nullptr;
}

}  // namespace

std::vector<json::Object*> ConfigChannels(json::Object& settings) {
  return ObjectsOf(ArrayAtPath(settings, PlaceOf(kConfigDocument, "alert channel").path));
}

std::vector<json::Object*> ConfigTargets(json::Object& settings) {
  return ObjectsOf(ArrayAtPath(settings, PlaceOf(kConfigDocument, "monitoring target").path));
}

namespace {

// Hides the secrets of every place of `document` (an object) in `root`.
void redactDocument(std::string_view document, json::Object& root) {
  for (const auto& place : kSecretPlaces) {
    if (place.document != document) continue;
    switch (place.shape) {
      case Shape::kSection:
        redactPlace(SectionAt(root, place.path), place);
        break;
      case Shape::kItems: {
        // Every item says which stored item it is, so the save puts each secret back where it
        // was read from.
        auto items = ObjectsOf(ArrayAtPath(root, place.path));
        for (size_t i = 0; i < items.size(); i++) {
          if (FieldText(items[i], kItemRef).empty()) {
            (*items[i])[kItemRef] = ConfigItemRef(*items[i], i);
          }
          redactPlace(items[i], place);
        }
        break;
      }
      case Shape::kAddressed:
        for (auto* item : ObjectsOf(ArrayAtPath(root, place.path))) redactPlace(item, place);
        break;
      case Shape::kURLs:
        redactURLs(ArrayAtPath(root, place.path));
        break;
      case Shape::kEntries:
        break;
    }
  }
}

Result<size_t> restoreDocument(std::string_view document, json::Object& incoming,
                               const json::Object& stored, const RestorePolicy& policy) {
  size_t withheld = 0;
  for (const auto& place : kSecretPlaces) {
    if (place.document != document) continue;
    Result<void> r;
    switch (place.shape) {
      case Shape::kSection:
        if (auto* in = SectionAt(incoming, place.path)) {
          r = restoreItem(in, SectionAt(stored, place.path), place,
                          ItemLabel{std::string(place.what), "", false}, policy, withheld);
        }
        break;
      case Shape::kItems:
        r = restoreItems(ObjectsOf(ArrayAtPath(incoming, place.path)),
                         ObjectsOf(ArrayAtPath(stored, place.path)), place, policy, withheld);
        break;
      case Shape::kAddressed:
        r = restoreAddressed(ObjectsOf(ArrayAtPath(incoming, place.path)),
                             ObjectsOf(ArrayAtPath(stored, place.path)), place, policy);
        break;
      case Shape::kURLs:
        r = restoreURLs(ArrayAtPath(incoming, place.path), ArrayAtPath(stored, place.path), place,
                        policy);
        break;
      case Shape::kEntries:
        break;
    }
    if (!r) return std::unexpected(r.error());
  }
  return withheld;
}

}  // namespace

void RedactConfigSecrets(json::Object& settings) { redactDocument(kConfigDocument, settings); }

std::string ConfigItemRef(const json::Object& item, size_t index) {
  std::string id = FieldText(&item, kItemRef);
  return id.empty() ? "#" + std::to_string(index) : id;
}

Result<size_t> RestoreConfigSecrets(json::Object& incoming, const json::Object& stored,
                                    RestorePolicy policy) {
  return restoreDocument(kConfigDocument, incoming, stored, policy);
}

void RedactEnvironmentSecrets(json::Object& entry) {
  redactPlace(&entry, PlaceOf(kEnvironmentsDocument, "environment"));
}

Result<size_t> RestoreEnvironmentSecrets(json::Object& entry, const json::Object* stored,
                                         RestorePolicy policy) {
  const SecretPlace& place = PlaceOf(kEnvironmentsDocument, "environment");
  size_t withheld = 0;
  if (auto r =
          restoreItem(&entry, stored, place, EntryLabel(entry, stored, place), policy, withheld);
      !r) {
    return std::unexpected(r.error());
  }
  return withheld;
}

std::string EnvironmentSecretMoved(const json::Object& entry, const json::Object& stored,
                                   std::string_view secret) {
  const SecretPlace& place = PlaceOf(kEnvironmentsDocument, "environment");
  auto moved = MovedField(&entry, &stored, place, {});
  if (!moved) return "";
  return Sprintf(kEnterAgain, EntryLabel(entry, &stored, place).label, NameOf(place, *moved),
                 secret, NounOf(*moved));
}

void RedactSecrets(std::string_view document, json::Value& doc) {
  if (document == kEnvironmentsDocument) {
    if (doc.is_array()) {
      for (auto* entry : ObjectsOf(&doc.get_array())) RedactEnvironmentSecrets(*entry);
    }
    return;
  }
  if (doc.is_object()) redactDocument(document, doc.get_object());
}

Result<size_t> RestoreSecrets(std::string_view document, json::Value& incoming,
                              const json::Value& stored, RestorePolicy policy) {
  size_t withheld = 0;
  if (document == kEnvironmentsDocument) {
    if (!incoming.is_array()) return withheld;
    auto olds = ObjectsOf(stored.is_array() ? &stored.get_array() : nullptr);
    for (auto* entry : ObjectsOf(&incoming.get_array())) {
      auto r = RestoreEnvironmentSecrets(*entry, StoredEntry(*entry, olds), policy);
      if (!r) return r;
      withheld += *r;
    }
    return withheld;
  }
  if (!incoming.is_object()) return withheld;
  static const json::Object kNone;
  return restoreDocument(document, incoming.get_object(),
                         stored.is_object() ? stored.get_object() : kNone, policy);
}

}  // namespace vl::api::core
