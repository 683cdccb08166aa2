// The provider interface, the process-wide registry of providers, the merged device list, the
// resolution of a device id to its provider, folder browsing and device statistics.
//
// Every other part of device import reaches a device through these operations. Providers are
// registered once at start-up; the registry sorts them by rank, so registration order is free.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devicesync/model.h"

namespace vl::devicesync {

// One way of reaching devices. Implementations keep their own state safe for concurrent calls.
class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the provider is usable, and when not, one sentence saying what to install or set.
  virtual std::pair<bool, std::string> Available() = 0;
  // Copies the device file `path` into the local file `dest` (which the provider creates or
  // overwrites); the bytes written.
  virtual Result<int64_t> Copy(const Device& d, const std::string& path,
                               const std::string& dest) = 0;
  // The attached devices, enumerated afresh.
  virtual Result<std::vector<Device>> Devices() = 0;
  // The entries of one clean device folder ("" is the top), with clean paths.
  virtual Result<std::vector<Entry>> List(const Device& d, const std::string& folder) = 0;
  // The fixed short name, also the prefix of the provider's device ids.
  virtual std::string Name() const = 0;
};

// Optional: storage, battery and identity.
class StatsReporter {
 public:
  virtual ~StatsReporter() = default;
  virtual Result<DeviceStats> Stats(const Device& d) = 0;
};

// Optional: the device's address book.
class ContactsReader {
 public:
  virtual ~ContactsReader() = default;
  virtual Result<std::vector<Contact>> Contacts(const Device& d) = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

void Register(ProviderPtr p);
// A copy of the registered providers sorted by rank: adb, imobile, wpd, then the rest.
std::vector<ProviderPtr> Providers();
// Replaces the whole registry and returns what it held (tests install fakes through it).
std::vector<ProviderPtr> swapProvidersForTest(std::vector<ProviderPtr> providers);
// Registers the providers this build has (the Android one), once per process.
void RegisterBuiltinProviders();

std::vector<ProviderStatus> ProviderStatuses();

struct DeviceList {
  std::vector<Device> devices;
  std::vector<std::string> notes;
};
// The devices of every usable provider, merged by identity; ErrNoTransport (with the notes in
// `notes_out`) when none is usable.
Result<DeviceList> Devices(std::vector<std::string>* notes_out = nullptr);

struct Resolved {
  ProviderPtr provider;
  Device device;
};
Result<Resolved> resolveDevice(std::string_view id);
Result<std::vector<Entry>> Browse(std::string_view id, std::string_view folder);
Result<DeviceStats> Stats(std::string_view id);

// The key part of the id (after its first ':').
std::string deviceSerial(const Device& d);
// The merge key: the serial trimmed and lower-cased, else the trimmed lower-cased name.
std::string identity(const Device& d);
Category classify(std::string_view name);
// Whether all categories are wanted, and else the set named.
struct CategorySet {
  bool all = true;
  std::set<Category> set;
  bool wants(const Category& c) const { return all || set.count(c) > 0; }
};
CategorySet newCategorySet(const std::vector<std::string>& names);

}  // namespace vl::devicesync
