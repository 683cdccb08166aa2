// Fakes the device import tests share: a provider over an in-memory tree and a guard that swaps
// the registry for the length of a test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "devicesync/registry.h"

namespace vl::devicesync::fakes {

// A device tree of folders and files (by path), with hooks for failures and blocking.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string name = "fake") : name_(std::move(name)) {}

  std::pair<bool, std::string> Available() override { return {available, detail}; }
  Result<std::vector<Device>> Devices() override {
    if (!devices_error.empty()) return Fail(devices_error);
    return devices;
  }
  Result<std::vector<Entry>> List(const Device&, const std::string& folder) override {
    ++list_calls[folder];
    if (generate && folder == generate_folder) return generate();
    auto it = tree.find(folder);
    if (it == tree.end()) return Fail("no such folder " + folder);
    return it->second;
  }
  Result<int64_t> Copy(const Device&, const std::string& path, const std::string& dest) override {
    if (on_copy) on_copy(path);
    copies.push_back(path);
    // "{dest}" in a failure stands for the path the copy was given, as adb names it.
    if (auto it = fail_copy.find(path); it != fail_copy.end()) {
      return Fail(ReplaceAll(it->second, "{dest}", dest));
    }
    std::string content = contents.count(path) ? contents[path] : std::string(sizeOf(path), 'x');
    if (auto w = WriteFile(dest, content); !w) return Fail(w.error());
    return static_cast<int64_t>(content.size());
  }
  std::string Name() const override { return name_; }

  // Adds a device "<name>:<key>" named `display`.
  Device& addDevice(const std::string& key, const std::string& display,
                    std::vector<std::string> roots = {}) {
    Device d;
    d.ID = name_ + ":" + key;
    d.Provider = name_;
    d.Name = display;
    d.Kind = "android";
    d.Status = "ready";
    d.Roots = std::move(roots);
    devices.push_back(d);
    return devices.back();
  }
  // Adds a file (and the folders above it) of `size` bytes.
  void addFile(const std::string& path, int64_t size, Time modified = Time{}) {
    addEntry(path, false, size, modified);
  }
  void addDir(const std::string& path) { addEntry(path, true, 0, Time{}); }

  bool available = true;
  std::string detail;
  std::string devices_error;
  std::vector<Device> devices;
  std::map<std::string, std::vector<Entry>> tree;
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> fail_copy;
  std::map<std::string, int> list_calls;
  std::vector<std::string> copies;
  std::function<void(const std::string&)> on_copy;
  std::string generate_folder;
  std::function<std::vector<Entry>()> generate;

 private:
  int64_t sizeOf(const std::string& path) const {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    auto it = tree.find(parent);
    if (it == tree.end()) return 0;
    for (const auto& e : it->second)
      if (e.Path == path) return e.Size;
    return 0;
  }
  void addEntry(const std::string& path, bool dir, int64_t size, Time modified) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!parent.empty() && !known(parent)) addEntry(parent, true, 0, Time{});
    tree[parent];  // the parent folder lists even when empty
    if (dir) tree[path];
    for (const auto& e : tree[parent])
      if (e.Path == path) return;
    Entry e;
    e.Path = path;
    e.Name = name;
    e.IsDir = dir;
    e.Size = size;
    e.Modified = modified;
    tree[parent].push_back(e);
  }
  bool known(const std::string& folder) const { return tree.count(folder) > 0; }
  std::string name_;
};

// Installs `providers` as the whole registry until the guard goes.
class RegistryGuard {
 public:
  explicit RegistryGuard(std::vector<ProviderPtr> providers)
      : old_(swapProvidersForTest(std::move(providers))) {}
  ~RegistryGuard() { swapProvidersForTest(std::move(old_)); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;

 private:
  std::vector<ProviderPtr> old_;
};

}  // namespace vl::devicesync::fakes
