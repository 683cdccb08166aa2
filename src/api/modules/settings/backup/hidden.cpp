/*
 * Takes secrets out of panel documents that leave the machine and puts them back when such a
 * document returns. Going out, HidePanelSecrets picks a hider by document name; it edits a copy,
 * or has redacted text made, and compares that with the original to list the hidden places. Coming
 * in, each restore function parses the incoming and the stored text, fills the markers from the
 * stored one and serializes again only when there is something to change. An unset result tells
 * the caller to use the bytes it already has.
 */
#include "api/modules/settings/backup/hidden.h"

#include "api/core/config/redact.h"
#include "api/modules/settings/backup/items.h"
#include "api/modules/settings/environments/doc.h"
#include "base/strings.h"
#include "dbclient/config/config.h"
#include "dbclient/config/restore.h"

namespace vl::modules::settings::backup {
namespace {

using environments::EntryID;

constexpr std::string_view kEnvironments = "environments.json";
constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kDBClient = "dbclient.yaml";
constexpr std::string_view kAPIEnvs = "api_envs.json";
constexpr std::string_view kAPIGlobals = "api_globals.json";
constexpr std::string_view kPasswordHash = "adminPasswordHash";
constexpr std::string_view kPasswordSet = "adminPasswordSet";

// The places of `before` that `after` changes or lacks; members `after` adds (the "<field>Set"
// flags of a hidden secret) are no place of `before`.
void ChangedPlaces(const json::Value& before, const json::Value& after, const std::string& at,
                   std::vector<std::string>& out) {
  // Objects are matched by key and walked down to the differing leaf: {"a":{"b":1}} against
  // {"a":{"b":2}} gives "a.b".
  if (before.is_object() && after.is_object()) {
    for (const auto& kv : before.get_object()) {
      std::string path = at.empty() ? std::string(kv.key()) : at + "." + std::string(kv.key());
      const json::Value* now = after.get_object().if_contains(kv.key());
      if (now == nullptr) {
        out.push_back(std::move(path));
      } else {
        ChangedPlaces(kv.value(), *now, path, out);
      }
    }
    return;
  }
  // Only arrays of equal length can be paired by index; with another length the whole array is
  // reported as one place below.
  if (before.is_array() && after.is_array() &&
      before.get_array().size() == after.get_array().size()) {
    for (size_t i = 0; i < before.get_array().size(); i++) {
      ChangedPlaces(before.get_array()[i], after.get_array()[i], at + "[" + std::to_string(i) + "]",
                    out);
    }
    return;
  }
  if (before != after) out.push_back(at);
}

std::optional<std::string> HideConfig(std::string_view data, std::vector<std::string>& places) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return std::nullopt;
  json::Value hid = *v;
  // Only the copy is redacted; *v stays whole because ChangedPlaces needs both sides.
  api::core::RedactConfigSecrets(hid.get_object());
  // Items without an id keep the reference of their position ("#2") that the redaction gives
  // them, so that an import pairs each with its stored item and puts its secrets back.
  if (const json::Value* hash = hid.get_object().if_contains(kPasswordHash)) {
    // As the settings page is told: whether there is one.
    bool set = !(hash->is_string() && hash->get_string().empty());
    // `hash` points into this object, so `set` has to be worked out before the erase.
    hid.get_object().erase(kPasswordHash);
    hid.get_object()[kPasswordSet] = set;
  }
  ChangedPlaces(*v, hid, "", places);
  // Looks at the whole vector, so it means "nothing hidden here" only if the caller passed
  // `places` in empty.
  if (places.empty()) return std::nullopt;
  return json::WriteIndent(hid) + "\n";
}

std::optional<std::string> HideDBClient(std::string_view data, std::vector<std::string>& places) {
  auto before = dbclient::config::Parse(data);
  if (!before) return std::nullopt;
  auto redacted = dbclient::config::RedactedDocument(data);
  if (!redacted) return std::nullopt;
  // The redacted text is parsed only to find which connections differ; what is returned is the
  // text itself.
  auto after = dbclient::config::Parse(*redacted);
  if (!after) return std::nullopt;
  for (const auto& [name, c] : before->Connections) {
    auto it = after->Connections.find(name);
    if (it == after->Connections.end() || it->second.DSN != c.DSN) {
      places.push_back("connections." + name + ".dsn");
    }
  }
  if (places.empty()) return std::nullopt;
  return std::move(*redacted);
}

// The whole value must equal the marker; a longer string that contains it is ordinary data.
bool IsMarker(const json::Value& v) {
  return v.is_string() && v.get_string() == api::core::kRedacted;
}

// "targetKey", "targetKey and password", "targetKey, bastionKey and password"
std::string Listed(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += i + 1 == fields.size() ? " and " : ", ";
    out += fields[i];
  }
  return out;
}

// `moved` picks the reason and the number of fields the pronoun: {"targetKey"} with false gives
// "hidden targetKey left out: no saved environment of this id holds it; enter it again".
std::string Why(const std::vector<std::string>& fields, bool moved) {
  const bool one = fields.size() == 1;
  std::string out = "hidden " + Listed(fields) + " left out: ";
  out += moved ? "the saved environment of this id has another type, host or targetHost, and a "
                 "saved secret goes only to its own destination"
               : std::string("no saved environment of this id holds ") + (one ? "it" : "them");
  return out + "; enter " + (one ? "it" : "them") + " again";
}

}  // namespace

Restored RestoreHiddenSecrets(std::string_view incoming, const std::optional<std::string>& stored) {
  Restored out;
  auto doc = ParseKeepingLiterals(incoming);
  if (!doc || !doc->is_array()) return out;
  // Owns the stored entries for the whole call, because stored_entry hands out pointers into it.
  json::Array olds;
  if (stored) {
    if (auto s = ParseKeepingLiterals(*stored); s && s->is_array())
      olds = std::move(s->get_array());
  }
  auto stored_entry = [&](const std::string& id) -> const json::Object* {
    // Entries without an id never match each other; among stored entries with the same id the
    // first wins.
    if (id.empty()) return nullptr;
    for (const auto& o : olds) {
      if (o.is_object() && EntryID(o.get_object()) == id) return &o.get_object();
    }
    return nullptr;
  };
  bool changed = false;
  // A secret that cannot go back is left out of its entry instead of refusing the document.
  const api::core::RestorePolicy policy{api::core::SecretsMissing::kDrop,
                                        api::core::SecretsMoved::kWithhold};
  json::Array& entries = doc->get_array();
  for (size_t i = 0; i < entries.size(); i++) {
    if (!entries[i].is_object()) continue;
    json::Object& entry = entries[i].get_object();
    // Noted before the restore, which overwrites or drops these fields; afterwards nothing would
    // tell which ones had been hidden.
    std::vector<std::string> markers;
    for (const auto& kv : entry) {
      if (IsMarker(kv.value())) markers.emplace_back(kv.key());
    }
    const json::Object before = entry;
    std::string id = EntryID(entry);
    auto withheld = api::core::RestoreEnvironmentSecrets(entry, stored_entry(id), policy);
    std::vector<std::string> gone;
    for (const auto& f : markers) {
      auto* v = entry.if_contains(f);
      // Each noted field ends in one of three ways: still a marker, filled with a value, or absent
      // or empty. The last is erased and reported, as is a marker after a failed restore.
      if (v != nullptr && IsMarker(*v)) {
        // A marker the restore did not take is in no secret field of ours; after a failed
        // restore none stays.
        if (withheld) continue;
      } else if (v != nullptr && !(v->is_string() && v->get_string().empty())) {
        continue;  // put back
      }
      entry.erase(f);
      gone.push_back(f);
    }
    // Compares the whole entry, so a change the restore made outside the noted fields also causes
    // a rewrite.
    if (entry != before) changed = true;
    if (gone.empty()) continue;
    // An entry without an id is named by its position counted from 1, so index 0 becomes "#1".
    out.left_out.push_back({std::string(kEnvironments),
                            id.empty() ? "#" + std::to_string(i + 1) : id,
                            Why(gone, withheld && *withheld > 0)});
  }
  // With no change `bytes` stays unset, and the caller's text keeps its own layout and member
  // order.
  if (changed) out.bytes = IndentSortedTop(*doc);
  return out;
}

bool HideSecretVariables(json::Value& doc) {
  bool any = false;
  if (doc.is_array()) {
    // The call stands before `|| any` on purpose: the other way round, the first hit would
    // short-circuit and later elements would keep their values.
    for (auto& e : doc.get_array()) any = HideSecretVariables(e) || any;
    return any;
  }
  if (!doc.is_object()) return false;
  json::Object& o = doc.get_object();
  const json::Value* secret = json::detail::FindMember(o, "secret");
  if (secret != nullptr && secret->is_bool() && secret->get_bool()) {
    for (auto& kv : o) {
      // The key is compared without regard to letter case, so "Value" is emptied as well as
      // "value".
      if (!EqualFold(kv.key(), "value") || !kv.value().is_string()) continue;
      if (!kv.value().get_string().empty()) any = true;
      kv.value() = "";
    }
    return any;
  }
  for (auto& kv : o) any = HideSecretVariables(kv.value()) || any;
  return any;
}

std::optional<std::string> RestoreHiddenConfig(std::string_view incoming,
                                               const std::optional<std::string>& stored) {
  auto doc = json::Parse(incoming);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Object& in = doc->get_object();
  // The flag alone marks a hidden hash; a file that carries a hash itself keeps that one.
  const bool hash_hidden = in.contains(kPasswordSet) && !in.contains(kPasswordHash);
  // A plain text search decides first, so a file without markers or hidden hash is not
  // reformatted.
  if (incoming.find(api::core::kRedacted) == std::string_view::npos && !hash_hidden) {
    return std::nullopt;
  }
  // Stays empty when the stored config is absent or unreadable; the restore then finds no stored
  // secrets and drops the markers.
  json::Object old;
  if (stored) {
    if (auto s = json::Parse(*stored); s && s->is_object()) old = std::move(s->get_object());
  }
  // A secret that cannot go back beside its own destination is left out, not refused.
  (void)api::core::RestoreConfigSecrets(
      in, old, {api::core::SecretsMissing::kDrop, api::core::SecretsMoved::kWithhold});
  if (hash_hidden) {
    // The flag stands in for the hash only in the exported file, so it goes even when no stored
    // hash can replace it.
    in.erase(kPasswordSet);
    if (const json::Value* hash = old.if_contains(kPasswordHash)) in[kPasswordHash] = *hash;
  }
  return json::WriteIndent(*doc) + "\n";
}

std::optional<std::string> RestoreHiddenDBClient(std::string_view incoming,
                                                 const std::optional<std::string>& stored) {
  if (!stored || incoming.find(dbclient::config::kMask) == std::string_view::npos) {
    return std::nullopt;
  }
  auto in = dbclient::config::Parse(incoming);
  auto was = dbclient::config::Parse(*stored);
  if (!in || !was) return std::nullopt;
  bool changed = false;
  for (auto& [name, c] : in->Connections) {
    auto it = was->Connections.find(name);
    // A connection new to this panel has nothing to take a password from and keeps its mask.
    if (it == was->Connections.end()) continue;
    // A connection that now leads elsewhere keeps its mask: the password is typed again.
    auto kept = dbclient::config::KeepStoredSecretsFor(name, c, it->second);
    if (kept && *kept != c.DSN) {
      c.DSN = std::move(*kept);
      changed = true;
    }
  }
  // Marshal writes the whole document anew, so it is reached only when at least one connection
  // string was filled.
  if (!changed) return std::nullopt;
  auto out = dbclient::config::Marshal(*in);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> HidePanelSecrets(std::string_view name, std::string_view data,
                                            std::vector<std::string>& places) {
  if (name == kConfig) return HideConfig(data, places);
  if (name == kDBClient) return HideDBClient(data, places);
  if (name != kAPIEnvs && name != kAPIGlobals) return std::nullopt;
  auto v = json::Parse(data);
  if (!v) return std::nullopt;
  json::Value hid = *v;
  // False means no secret variable had a non-empty value, so there is nothing to report.
  if (!HideSecretVariables(hid)) return std::nullopt;
  // For a list such as [{"value":"x","secret":true}] the place reads "[0].value".
  ChangedPlaces(*v, hid, "", places);
  return json::Write(hid);
}

}  // namespace vl::modules::settings::backup
