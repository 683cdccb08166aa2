// Reading what the Windows Portable Devices scripts print (one JSON line, possibly after
// warnings or inside PowerShell's serialised error stream), the iPhone name cache that the
// portable-device and iOS providers share, and the quoting of values put into those scripts.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "devicesync/model.h"

namespace vl::devicesync {

struct wpdResult {
  bool ok = false;
  std::string step;
  std::string error;
  std::string name;
  json::Raw items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ok", &wpdResult::ok), json::Field("step", &wpdResult::step),
                           json::Field("error", &wpdResult::error),
                           json::Field("name", &wpdResult::name),
                           json::Field("items", &wpdResult::items));
  }
};

struct wpdDevice {
  std::string name;
  std::string path;
  int64_t readable = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &wpdDevice::name),
                           json::Field("path", &wpdDevice::path),
                           json::Field("readable", &wpdDevice::readable));
  }
};

struct wpdStore {
  std::string name;
  int64_t capacity = 0;
  int64_t free = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &wpdStore::name),
                           json::Field("capacity", &wpdStore::capacity),
                           json::Field("free", &wpdStore::free));
  }
};

struct wpdEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  std::string modified;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &wpdEntry::name), json::Field("isDir", &wpdEntry::isDir),
        json::Field("size", &wpdEntry::size), json::Field("modified", &wpdEntry::modified));
  }
};

// The record a script printed and, when it did not succeed, why.
struct wpdParsed {
  wpdResult result;
  std::optional<Error> err;
};
wpdParsed parseWPDResult(std::string_view output);

// `items` as a list: empty or null is none; a single object is a list of one.
template <class T>
Result<std::vector<T>> unmarshalItems(const json::Raw& raw) {
  std::string_view t = raw.text;
  while (!t.empty() &&
         (t.front() == ' ' || t.front() == '\n' || t.front() == '\r' || t.front() == '\t'))
    t.remove_prefix(1);
  if (t.empty() || t == "null") return std::vector<T>{};
  auto list = json::Unmarshal<std::vector<T>>(raw.text);
  if (list) return list;
  return json::Unmarshal<std::vector<T>>("[" + raw.text + "]");
}

Result<std::vector<wpdDevice>> parseWPDDevices(const json::Raw& items);
Result<std::vector<wpdStore>> parseWPDStorage(const json::Raw& items);
Result<std::vector<Entry>> parseWPDEntries(const json::Raw& items, std::string_view folder);
// ISO 8601 with a zone, else without one (as UTC); the zero time otherwise.
Time parseWPDTime(std::string_view text);
// "ios", "android" or "unknown" from a display name.
Kind wpdKind(std::string_view name);
// The UDID inside a shell path, lower-cased; "" when there is none.
std::string extractIOSUDID(std::string_view path);

// The iPhone name cache (UDID in lower case to display name).
std::optional<std::string> iosCachedName(const std::string& udid);
void iosCacheName(const std::string& udid, const std::string& name);
void iosPruneNameCache(const std::set<std::string>& keep);
// How iosDisplayName asks the phone for its name (the lockdown client; tests replace it).
std::function<Result<std::string>(std::string_view udid)>& iosNameLookup();
// The cached name, else the phone's own (cached on success), else "".
std::string iosDisplayName(const std::string& udid);

// A single-quoted PowerShell literal: the five characters PowerShell takes for a single quote
// are doubled, nothing else is touched.
std::string psQuote(std::string_view value);

}  // namespace vl::devicesync
