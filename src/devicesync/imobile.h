// iPhones and iPads over the libimobiledevice tools: idevice_id and ideviceinfo find them, ifuse
// mounts their media into a temporary folder while it is in use, and the lockdown client gives
// their storage and identity. Every outside program runs through the tool runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/task_group.h"
#include "devicesync/registry.h"

namespace vl::devicesync {

inline constexpr std::string_view kIMobileMissing =
    "libimobiledevice is not installed — install it (and ifuse) to import from an iPhone or iPad";
inline constexpr std::string_view kIFuseMissing =
    "ifuse is not installed — libimobiledevice can see iOS devices but cannot mount their media "
    "without it";
// idevice_id's "Unable to retrieve device list!": usbmuxd, through which iPhones are reached, is
// not running (it starts when an iPhone is plugged in).
inline constexpr std::string_view kNoIPhoneService =
    "no iPhone service is running (usbmuxd), so no iPhone can be reached; it starts by itself "
    "when an iPhone is plugged in";

// The ifuse mounts of the process, one per UDID. A mount is held by a use count while a listing
// or a copy reads it, and its timer releases it once it has been unused for `idle`.
class mountTable : public std::enable_shared_from_this<mountTable> {
 public:
  // Keeps a mount in use; the last one to go restarts the idle timer.
  class lease {
   public:
    lease() = default;
    lease(std::shared_ptr<mountTable> t, std::string udid, std::string dir)
        : table_(std::move(t)), udid_(std::move(udid)), dir_(std::move(dir)) {}
    lease(lease&& o) noexcept = default;
    lease& operator=(lease&& o) noexcept;
    ~lease();
    const std::string& dir() const { return dir_; }

   private:
    std::shared_ptr<mountTable> table_;
    std::string udid_;
    std::string dir_;
  };

  Duration idle = std::chrono::seconds(180);

  mountTable() = default;
  // Ends the idle timers (the mounts stay as they are) and joins them.
  ~mountTable();
  mountTable(const mountTable&) = delete;
  mountTable& operator=(const mountTable&) = delete;

  // The UDID's mount folder, mounting first ("vl-device-*" in the temporary folder).
  Result<lease> ensure(const std::string& udid);
  void release(const std::string& udid);
  void releaseAllExcept(const std::vector<std::string>& keep);
  // Every mount, at shutdown.
  void releaseAll();
  // At shutdown: refuses new mounts, releases every mount and waits up to `limit` for the idle
  // timers; true when none is left.
  bool shutdown(Duration limit);
  // UDID to folder, for tests and diagnostics.
  std::map<std::string, std::string> mounts();

 private:
  struct mount {
    std::string dir;
    int uses = 0;
    bool gone = false;
    std::chrono::steady_clock::time_point deadline;
  };
  void timer(std::string udid, std::shared_ptr<mount> m);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<mount>> active_;
  // Last: the timers are joined before the state they use goes.
  TaskGroup timers_;
};

// Detaches a folder: `fusermount -u`, else `umount`.
void unmount(const std::string& dir);

class imobileProvider : public Provider, public StatsReporter {
 public:
  imobileProvider() : mounts(std::make_shared<mountTable>()) {}
  ~imobileProvider() override;
  std::pair<bool, std::string> Available() override;
  Result<int64_t> Copy(const Device& d, const std::string& path, const std::string& dest) override;
  Result<std::vector<Device>> Devices() override;
  Result<std::vector<Entry>> List(const Device& d, const std::string& folder) override;
  std::string Name() const override { return "imobile"; }
  Result<DeviceStats> Stats(const Device& d) override;

  std::shared_ptr<mountTable> mounts;
};

// The process's provider (registered at start-up; its mounts are released at shutdown).
std::shared_ptr<imobileProvider> sharedIMobileProvider();
// At shutdown: releases the process's mounts and waits up to `limit` for their timers.
bool ReleaseDeviceMounts(Duration limit);

// UDID-shaped lines of `idevice_id -l`, in order.
std::vector<std::string> parseUDIDs(std::string_view out);
// Status and hint of a failed ideviceinfo from what it printed.
std::pair<Status, std::string> classifyIMobileError(std::string_view output);

// The entries of a device folder below `base`; links and special files are left out.
Result<std::vector<Entry>> listLocalTree(const std::string& base, const std::string& folder);
// The local path of a device path below `base` (lexical check only).
Result<std::string> resolveUnderRoot(const std::string& base, const std::string& path);
// Opens a device path below `base` one component at a time without following links:
// "path %q escapes the device mount" for a link anywhere on the way.
Result<int> openUnderRoot(const std::string& base, const std::string& path, bool dir);
// Copies a local file; the bytes written.
Result<int64_t> copyFile(const std::string& src, const std::string& dst);
// The same from an open descriptor (which it closes).
Result<int64_t> copyFromFD(int src, const std::string& dst);

}  // namespace vl::devicesync
