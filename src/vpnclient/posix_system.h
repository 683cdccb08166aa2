// The machine backend of a POSIX host: network interfaces from getifaddrs and /sys/class/net,
// processes from /proc, commands through /bin/sh, programs started in sessions of their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/process.h"
#include "base/task_group.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {

class PosixSystem : public System {
 public:
  PosixSystem();
  // Stop() and then waits for the reapers.
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

  // Ends the commands under way (they report an error) and the reapers of started programs,
  // which go on running on their own; later starts are not reaped. Safe to call twice.
  void Stop();

  // Each interface once: FriendlyName its name, Description its kind ("tun", "tap",
  // "wireguard", "ppp", the device type) or else its driver, Up when both IFF_UP and
  // IFF_RUNNING are set, PPP for the link type ARPHRD_PPP.
  Result<std::vector<adapter>> adapters() override;
  std::string env(std::string_view name) override;
  // Paths below `root` in name order, a folder's contents right after it; folders deeper than
  // `max_depth` below the root are not entered; at most 200 paths.
  std::vector<std::string> files(const std::string& root, std::string_view ext,
                                 int max_depth) override;
  // A regular file, also when reached through a symbolic link (programs on PATH often are).
  bool isFile(const std::string& path) override;
  Time now() override;
  Result<std::string> readFile(const std::string& path) override;
  runResult runCmd(const runOpts& opts) override;
  // Matches /proc/<pid>/comm, which the kernel cuts to 15 bytes.
  bool running(std::string_view exe_name) override;
  Result<void> start(const std::string& exe, const std::vector<std::string>& args) override;
  Result<void> startDetached(const std::string& exe, const std::vector<std::string>& env,
                             const std::vector<std::string>& args) override;
  bool supported() override { return true; }
  // In $TMPDIR (else /tmp), mode 0600, under a pending-output name (".<pattern without
  // *>.vl-secret-<hex>") noted for the start-up sweep until `cleanup` runs.
  Result<tempFile> writeTempFile(std::string_view pattern, std::string_view data) override;
  // The program's group is known to the child guard; Stop ends it.
  Result<int> startWatched(const std::string& exe, const std::vector<std::string>& args,
                           watchHooks hooks) override;
  void endWatched(int id) override;

  // Started programs whose reaper still waits (tests).
  size_t waiting() const { return reapers_.Running(); }

 private:
  Result<void> spawn(const std::string& exe, const std::vector<std::string>& env,
                     const std::vector<std::string>& args);

  // Cancelled by Stop: the commands under way end.
  std::pair<Context, Context::CancelFunc> ctx_ = Context::WithCancel(Context::Background());
  TaskGroup reapers_;
  // Programs startWatched started that have not ended, by id (their pid).
  std::mutex watched_mu_;
  std::map<int, std::shared_ptr<Process>> watched_;
};

}  // namespace vl::vpnclient
