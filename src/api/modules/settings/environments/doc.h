// environments.json as the settings routes handle it: a list of free-form objects, so that keys
// this module does not model (protectedServices, serviceGroups, colours, the page's own) survive
// every rewrite. Documents are written with two-space indentation, keys in alphabetical order and
// a final line feed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::environments {

inline constexpr std::string_view kEnvironmentsDoc = "environments.json";
inline constexpr std::string_view kServicesDoc = "services.json";

// The entries of a list of objects (a null member counts as an empty object); an error for any
// other shape, in the decoder's words.
Result<std::vector<json::Object>> DecodeEntries(const json::Value& v);
// DecodeEntries of the text.
Result<std::vector<json::Object>> ParseEntries(std::string_view text);

// The text of the member, or empty when it is absent or not a string.
std::string Str(const json::Object& o, std::string_view key);
// The id of an entry, trimmed.
std::string EntryID(const json::Object& o);

// The deepest nesting a stored settings document may have. Indented text grows with the square
// of the depth, so a small body nested thousands deep would be stored as hundreds of megabytes.
inline constexpr int kMaxDocDepth = 64;
// How deeply arrays and objects nest in v (0 for a scalar, 1 for a flat list or object).
int NestingDepth(const json::Value& v);

// The document text: two-space indented, object keys sorted at every level, and a line feed.
std::string EncodeSorted(const json::Value& v);
std::string EncodeEntries(const std::vector<json::Object>& entries);

// Serialises the read-change-write of environments.json by the routes of this module, so that
// an ETag check and the write that follows it cannot be overtaken by another save.
std::mutex& DocMutex();

}  // namespace vl::modules::settings::environments
