/*
 * Keeps the process's device providers and answers device requests through them. A request takes a
 * ranked snapshot of the registry, so the lock is not held while a provider talks to a device.
 * Devices merges what the usable providers report, while resolveDevice turns an id back into its
 * provider and a freshly listed device; Browse and Stats both start from that. File categories
 * come from a fixed extension table that classify reads.
 */
#include "devicesync/registry.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "devicesync/paths.h"

namespace vl::devicesync {
namespace {

std::shared_mutex registry_mu;
std::vector<ProviderPtr>& registry() {
  static std::vector<ProviderPtr> r;  // guarded by registry_mu
  return r;
}

// Lower ranks are listed first and so win when two providers report the same device. Unknown names
// share rank 3 and keep their registration order, as the sort is stable.
int rank(const std::string& name) {
  if (name == "adb") return 0;
  if (name == "imobile") return 1;
  if (name == "wpd") return 2;
  return 3;
}

// Keys are lower case with the leading dot, the form in which classify looks them up; any other
// key would never match.
const std::map<std::string, Category, std::less<>>& categoryTable() {
  static const std::map<std::string, Category, std::less<>> table = [] {
    std::map<std::string, Category, std::less<>> t;
    auto add = [&t](const Category& c, std::initializer_list<const char*> exts) {
      for (const char* e : exts) t[e] = c;
    };
    add("photo", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic", ".heif", ".tif",
                  ".tiff", ".dng", ".raw", ".cr2", ".nef", ".arw", ".svg"});
    add("video", {".mp4", ".mov", ".m4v", ".3gp", ".avi", ".mkv", ".webm", ".wmv", ".mpg", ".mpeg",
                  ".hevc"});
    add("audio", {".mp3", ".m4a", ".wav", ".aac", ".ogg", ".flac", ".opus", ".amr", ".wma"});
    add("document", {".pdf",  ".doc",   ".docx",    ".xls", ".xlsx", ".ppt",  ".pptx",
                     ".txt",  ".rtf",   ".odt",     ".ods", ".odp",  ".csv",  ".md",
                     ".epub", ".pages", ".numbers", ".key", ".zip",  ".json", ".xml"});
    return t;
  }();
  return table;
}

}  // namespace

const Error& ErrDeviceGone() {
  static const Error e = Error::Sentinel("device is no longer connected");
  return e;
}
const Error& ErrImportBusy() {
  static const Error e = Error::Sentinel("an import from this device is already running");
  return e;
}
const Error& ErrNoTransport() {
  static const Error e = Error::Sentinel("no way to reach a USB device on this host");
  return e;
}
const Error& ErrContactsUnsupported() {
  static const Error e = Error::Sentinel("this connection cannot read contacts");
  return e;
}
const Error& ErrNoVCards() {
  static const Error e = Error::Sentinel("this file does not contain any vCards");
  return e;
}
const Error& ErrNoThumbnail() {
  static const Error e = Error::Sentinel("no thumbnail for this file");
  return e;
}

std::string durationText(Duration d, Duration unit) {
  return FormatDuration(RoundDuration(d, unit));
}

bool Contact::Empty() const { return TrimSpace(Name).empty() && Phones.empty() && Emails.empty(); }

void Register(ProviderPtr p) {
  std::unique_lock lock(registry_mu);
  registry().push_back(std::move(p));
}

std::vector<ProviderPtr> Providers() {
  std::vector<ProviderPtr> out;
  {
    // Only the pointers are copied under the lock; shared ownership keeps a provider alive for
    // this caller even if the registry is swapped meanwhile.
    std::shared_lock lock(registry_mu);
    out = registry();
  }
  std::stable_sort(out.begin(), out.end(), [](const ProviderPtr& a, const ProviderPtr& b) {
    return rank(a->Name()) < rank(b->Name());
  });
  return out;
}

std::vector<ProviderPtr> swapProvidersForTest(std::vector<ProviderPtr> providers) {
  std::unique_lock lock(registry_mu);
  std::swap(registry(), providers);
  return providers;
}

std::vector<ProviderStatus> ProviderStatuses() {
  std::vector<ProviderStatus> out;
  for (const auto& p : Providers()) {
    auto [ok, detail] = p->Available();
    out.push_back({p->Name(), ok, detail});
  }
  return out;
}

std::string deviceSerial(const Device& d) {
  size_t colon = d.ID.find(':');
  return colon == std::string::npos ? std::string() : d.ID.substr(colon + 1);
}

// The ids adb:ABC and wpd:abc share the key abc and are merged; without a serial, the name stands
// in.
std::string identity(const Device& d) {
  std::string key = ToLower(TrimSpace(deviceSerial(d)));
  if (!key.empty()) return key;
  return ToLower(TrimSpace(d.Name));
}

Result<DeviceList> Devices(std::vector<std::string>* notes_out) {
  auto providers = Providers();
  DeviceList list;
  if (providers.empty()) return Fail(ErrNoTransport());
  bool usable = false;
  std::unordered_set<std::string> seen;
  for (const auto& p : providers) {
    auto [ok, detail] = p->Available();
    if (!ok) {
      if (!detail.empty()) list.notes.push_back(detail);
      continue;
    }
    // Set before enumeration, so a provider that is available but fails to list still counts: the
    // result is then a list, perhaps empty, with a note instead of ErrNoTransport.
    usable = true;
    auto devs = p->Devices();
    if (!devs) {
      list.notes.push_back(p->Name() + ": " + devs.error().message());
      continue;
    }
    for (auto& d : *devs) {
      // The first provider to report an identity keeps it, so rank decides which id the merged
      // device carries.
      if (seen.insert(identity(d)).second) list.devices.push_back(std::move(d));
    }
  }
  if (notes_out) *notes_out = list.notes;
  if (!usable) return Fail(ErrNoTransport());
  return list;
}

// Asks the named provider directly, so an id that the merged list dropped as a duplicate still
// resolves. It enumerates on each call, so a device unplugged since gives ErrDeviceGone, as does
// an unknown provider name.
Result<Resolved> resolveDevice(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return Fail(Sprintf("malformed device id %q", id));
  std::string_view name = id.substr(0, colon);
  for (const auto& p : Providers()) {
    if (p->Name() != name) continue;
    auto [ok, detail] = p->Available();
    if (!ok) return Fail(detail);
    auto devs = p->Devices();
    if (!devs) return Fail(devs.error());
    for (auto& d : *devs) {
      if (d.ID == id) return Resolved{p, std::move(d)};
    }
    return Fail(ErrDeviceGone());
  }
  return Fail(ErrDeviceGone());
}

Result<std::vector<Entry>> Browse(std::string_view id, std::string_view folder) {
  auto res = resolveDevice(id);
  if (!res) return Fail(res.error());
  auto clean = cleanDevicePath(folder);
  if (!clean) return Fail(clean.error());
  auto entries = res->provider->List(res->device, *clean);
  if (!entries) return Fail(entries.error());
  for (auto& e : *entries) {
    if (!e.IsDir) e.Category = classify(e.Name);
  }
  // Folders come first, then names without regard to case; names equal but for case keep the
  // provider's order.
  std::stable_sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return entries;
}

Result<DeviceStats> Stats(std::string_view id) {
  auto res = resolveDevice(id);
  if (!res) return Fail(res.error());
  // A provider without this optional interface yields default statistics, not an error.
  if (auto* sr = dynamic_cast<StatsReporter*>(res->provider.get())) return sr->Stats(res->device);
  return DeviceStats{};
}

// Uses the last dot, if it follows the last slash: DCIM/A.HEIC looks up .heic and gives photo,
// a.b/readme gives other, and x.tar.gz looks up .gz, which the table lacks.
Category classify(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "other";
  auto it = categoryTable().find(ToLower(name.substr(dot)));
  return it == categoryTable().end() ? "other" : it->second;
}

// Unknown names are dropped: Photo and music give photo alone. When nothing known is left, as with
// an empty list, all categories are wanted.
CategorySet newCategorySet(const std::vector<std::string>& names) {
  static const std::set<std::string> kKnown = {"photo", "video", "audio", "document", "other"};
  CategorySet cs;
  for (const auto& n : names) {
    std::string c = ToLower(TrimSpace(n));
    if (kKnown.count(c)) cs.set.insert(c);
  }
  cs.all = cs.set.empty();
  return cs;
}

}  // namespace vl::devicesync
