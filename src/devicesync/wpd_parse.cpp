/*
 * Turns the text printed by the portable-device scripts into typed records, times and paths, and
 * quotes values that go into those scripts. parseWPDResult comes first: it decodes the record,
 * whose raw items then go to the parser for devices, storage or folder entries. An iPhone's name
 * takes another path: extractIOSUDID gives a lower-case key, and iosDisplayName looks in a
 * process-wide map before it asks the phone. Functions that touch that map directly hold cacheMu
 * while they do.
 */
#include "devicesync/wpd_parse.h"

#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "devicesync/exec.h"
#include "devicesync/ios_lockdown.h"

namespace vl::devicesync {
namespace {

std::mutex cacheMu;
// Allocated once and never freed, so the map is not destroyed while the process exits. Callers
// hold cacheMu for as long as they use the reference.
std::unordered_map<std::string, std::string>& cache() {
  static auto* m = new std::unordered_map<std::string, std::string>();
  return *m;
}

bool isHex(char c) { return HexDigit(c) >= 0; }
bool allHex(std::string_view s) {
  for (char c : s)
    if (!isHex(c)) return false;
  return true;
}

}  // namespace

wpdParsed parseWPDResult(std::string_view output) {
  wpdParsed out;
  std::string cleaned = stripCLIXML(output);
  std::string_view t = TrimSpace(cleaned);
  if (t.empty()) {
    out.err = Error("the PowerShell helper returned nothing");
    return out;
  }
  // Warnings come before the record, so only the last line is decoded: "WARNING: x\r\n{...}"
  // leaves "{...}".
  size_t nl = t.rfind('\n');
  std::string_view line = TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
  auto decoded = json::Unmarshal<wpdResult>(line);
  if (!decoded) {
    out.err = Error(Sprintf("unreadable reply from the PowerShell helper: %s",
                            firstLine(cleaned, decoded.error())));
    return out;
  }
  out.result = std::move(*decoded);
  if (!out.result.ok) {
    std::string reason = out.result.error.empty() ? "no reason given" : out.result.error;
    if (out.result.step.empty() || out.result.step == "done") {
      out.err = Error(reason);
    } else {
      out.err = Error(Sprintf("%s (at step %q)", reason, out.result.step));
    }
  }
  return out;
}

Result<std::vector<wpdDevice>> parseWPDDevices(const json::Raw& items) {
  auto r = unmarshalItems<wpdDevice>(items);
  if (!r) return Fail(Errorf("reading device list: %w", r.error()));
  return r;
}

Result<std::vector<wpdStore>> parseWPDStorage(const json::Raw& items) {
  auto r = unmarshalItems<wpdStore>(items);
  if (!r) return Fail(Errorf("reading device storage: %w", r.error()));
  return r;
}

Result<std::vector<Entry>> parseWPDEntries(const json::Raw& items, std::string_view folder) {
  auto r = unmarshalItems<wpdEntry>(items);
  if (!r) return Fail(Errorf("reading folder: %w", r.error()));
  std::vector<Entry> out;
  for (const auto& e : *r) {
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    Entry en;
    en.Name = e.name;
    // At the device root the folder is empty; joining with a slash regardless would give "/DCIM"
    // instead of "DCIM".
    std::string joined = folder.empty() ? e.name : std::string(folder) + "/" + e.name;
    en.Path = CleanPath(joined);
    en.IsDir = e.isDir;
    en.Size = e.isDir ? 0 : e.size;
    en.Modified = parseWPDTime(e.modified);
    out.push_back(std::move(en));
  }
  return out;
}

Time parseWPDTime(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Time{};
  if (auto z = ParseRFC3339(t)) return *z;
  // Date and time with seconds and no zone: taken as UTC.
  if (auto z = ParseRFC3339(std::string(t) + "Z")) return *z;
  return Time{};
}

Kind wpdKind(std::string_view name) {
  std::string n = ToLower(name);
  // The iOS words are tried first, so a name holding words from both lists is "ios".
  for (const char* w : {"iphone", "ipad", "ipod"})
    if (Contains(n, w)) return "ios";
  for (const char* w : {"android", "pixel", "galaxy", "oneplus", "xiaomi", "redmi", "moto", "nokia",
                        "oppo", "vivo"})
    if (Contains(n, w)) return "android";
  return "unknown";
}

std::string extractIOSUDID(std::string_view path) {
  // (?i)([0-9a-f]{40}|[0-9a-f]{8}-[0-9a-f]{16}): the first match from the left, the 40-digit
  // form tried first at each position.
  for (size_t i = 0; i < path.size(); ++i) {
    if (i + 40 <= path.size() && allHex(path.substr(i, 40))) return ToLower(path.substr(i, 40));
    // 25 characters are 8 digits, a dash and 16 digits. A GUID such as 6ac27878-a6fa-4155 does not
    // match, because another dash follows after only four digits.
    if (i + 25 <= path.size() && allHex(path.substr(i, 8)) && path[i + 8] == '-' &&
        allHex(path.substr(i + 9, 16)))
      return ToLower(path.substr(i, 25));
  }
  return "";
}

std::optional<std::string> iosCachedName(const std::string& udid) {
  std::lock_guard l(cacheMu);
  auto it = cache().find(udid);
  if (it == cache().end()) return std::nullopt;
  return it->second;
}

void iosCacheName(const std::string& udid, const std::string& name) {
  std::lock_guard l(cacheMu);
  cache()[udid] = name;
}

void iosPruneNameCache(const std::set<std::string>& keep) {
  std::lock_guard l(cacheMu);
  for (auto it = cache().begin(); it != cache().end();) {
    if (keep.count(it->first) == 0) {
      // erase hands back the next element; the old iterator is invalid from here on.
      it = cache().erase(it);
    } else {
      ++it;
    }
  }
}

std::function<Result<std::string>(std::string_view udid)>& iosNameLookup() {
  static auto* f = new std::function<Result<std::string>(std::string_view)>(
      [](std::string_view udid) { return iOSDeviceName(udid); });
  return *f;
}

// The lock is not held during the lookup, so a slow phone does not block other readers, but two
// threads may both ask for the same name. A failed lookup is not stored, so the next call asks
// again.
std::string iosDisplayName(const std::string& udid) {
  if (auto n = iosCachedName(udid)) return *n;
  auto n = iosNameLookup()(udid);
  if (!n) return "";
  iosCacheName(udid, *n);
  return *n;
}

std::string psQuote(std::string_view value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    auto [c, n] = DecodeRune(value.substr(i));
    // The character's own bytes are copied, not re-encoded, and a quote is then added a second
    // time: a'b becomes 'a''b'.
    std::string_view ch = value.substr(i, n);
    out += ch;
    if (c == 0x27 || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B) out += ch;
    i += n;
  }
  return out + "'";
}

}  // namespace vl::devicesync
