#include "api/modules/settings/backup/hidden.h"

#include "api/core/config/redact.h"
#include "api/modules/settings/backup/items.h"
#include "api/modules/settings/environments/doc.h"
#include "base/strings.h"

namespace vl::modules::settings::backup {
namespace {

using environments::EntryID;

constexpr std::string_view kEnvironments = "environments.json";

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
  json::Array olds;
  if (stored) {
    if (auto s = ParseKeepingLiterals(*stored); s && s->is_array())
      olds = std::move(s->get_array());
  }
  auto stored_entry = [&](const std::string& id) -> const json::Object* {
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
    if (entry != before) changed = true;
    if (gone.empty()) continue;
    out.left_out.push_back({std::string(kEnvironments),
                            id.empty() ? "#" + std::to_string(i + 1) : id,
                            Why(gone, withheld && *withheld > 0)});
  }
  if (changed) out.bytes = IndentSortedTop(*doc);
  return out;
}

}  // namespace vl::modules::settings::backup
