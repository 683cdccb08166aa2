// The entries of a settings document as the export dialog shows them, and the rewriting of
// documents for an export narrowed to chosen entries: one environment, one saved request, one
// database connection. Everything here works on document bytes in memory and never touches a
// store; a document that does not parse in its expected shape gives no result, and the caller
// then exports it unchanged. No state; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::modules::settings::backup {

// One listed entry: the key the dialog sends back, what it shows, and a short detail.
struct exportItem {
  std::string Key;
  std::string Label;
  std::string Detail;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &exportItem::Key),
                           json::Field("label", &exportItem::Label),
                           json::Field("detail", &exportItem::Detail, json::kOmitEmpty));
  }
  bool operator==(const exportItem&) const = default;
};

// The word for a document's entries ("environments", "saved requests"); empty for documents
// without one (config.json, credentials.json).
std::string_view ItemLabel(std::string_view document);

// The entries of a document: in document order for lists, sorted by key for the text document
// and the keyed documents; nullopt when the content does not parse in its kind.
std::optional<std::vector<exportItem>> documentItems(std::string_view name,
                                                     std::string_view content);
// The document reduced to the entries whose keys are chosen; nullopt when it does not parse in
// its kind.
std::optional<std::string> filterExportDocument(std::string_view name, std::string_view content,
                                                const std::vector<std::string>& keys);
// The ids of environments.json that are not chosen (trimmed; empty ids ignored); empty when the
// document is not a list of objects with string ids.
std::set<std::string> newEnvSelection(std::string_view environments,
                                      const std::vector<std::string>& chosen);
// The document with its references to excluded environments removed; nullopt when it is not one
// of config.json, services.json, toolchains.json and custom_actions.json, does not parse, or
// needs no change.
std::optional<std::string> cascadeExcludedEnvs(std::string_view name, std::string_view content,
                                               const std::set<std::string>& excluded);

// ---- The JSON layer's literal-keeping reading, as these documents need it ---------------------

// Parses one JSON value with every number kept as its literal text (json/raw_number.h), so
// that writing it again gives the digits as they were read.
Result<json::Value> ParseKeepingLiterals(std::string_view text);
// Two-space indented JSON of the value with its top-level members sorted (when an object),
// followed by a line feed.
std::string IndentSortedTop(const json::Value& v);

}  // namespace vl::modules::settings::backup
