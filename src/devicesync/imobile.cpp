#include "devicesync/imobile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "devicesync/exec.h"
#include "devicesync/ios_lockdown.h"
#include "devicesync/paths.h"

namespace vl::devicesync {
namespace {

using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

const std::vector<std::string> kIOSRoots = {"DCIM", "Downloads", "Recordings"};

bool hexDigit(char c) { return HexDigit(c) >= 0; }

std::string udidOf(const Device& d) { return d.ref.empty() ? deviceSerial(d) : d.ref; }

Error escapes(const std::string& path) { return Errorf("path %q escapes the device mount", path); }

Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::vector<std::string> parseUDIDs(std::string_view out) {
  std::vector<std::string> ids;
  for (const auto& raw : Split(out, "\n")) {
    std::string_view l = TrimSpace(raw);
    if (l.size() != 40 && l.size() != 24 && l.size() != 25) continue;
    bool ok = true;
    for (size_t i = 0; i < l.size() && ok; ++i)
      ok = hexDigit(l[i]) || (l.size() == 25 && i == 8 && l[i] == '-');
    if (ok) ids.emplace_back(l);
  }
  return ids;
}

std::pair<Status, std::string> classifyIMobileError(std::string_view output) {
  std::string o = ToLower(output);
  auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return Contains(o, w); });
  };
  if (has({"pairing", "trust", "not paired", "invalidhostid"}))
    return {"untrusted",
            "Unlock the device and tap Trust on the “Trust This Computer?” prompt, then refresh."};
  if (has({"passcode", "locked"}))
    return {"locked", "Unlock the device with its passcode, then refresh."};
  if (has({"no device found", "not connected"}))
    return {"charging",
            "The device stopped responding. Unplug and replug the cable, then refresh."};
  return {"locked", "Unlock the device and make sure this computer is trusted, then refresh."};
}

Result<std::string> resolveUnderRoot(const std::string& base, const std::string& path) {
  auto clean = cleanDevicePath(path);
  if (!clean) return Fail(clean.error());
  std::string joined = CleanPath(clean->empty() ? base : base + "/" + *clean);
  if (!withinRoot(base, joined)) return Fail(escapes(path));
  return joined;
}

Result<int> openUnderRoot(const std::string& base, const std::string& path, bool dir) {
  auto resolved = resolveUnderRoot(base, path);
  if (!resolved) return Fail(resolved.error());
  std::string clean = *cleanDevicePath(path);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + base, errno));
  std::vector<std::string> parts = clean.empty() ? std::vector<std::string>{} : Split(clean, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    // Below the last component only folders; a file is opened without blocking so that a FIFO
    // on a crafted device cannot hold the import.
    if (!last || dir)
      flags |= O_DIRECTORY;
    else
      flags |= O_NONBLOCK;
    int next = ::openat(fd, parts[i].c_str(), flags);
    int err = errno;
    if (next < 0) {
      struct stat st;
      bool link =
          ::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (err == ELOOP || link) return Fail(escapes(path));
      return Fail(Error::FromErrno("open " + *resolved, err));
    }
    ::close(fd);
    fd = next;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || (!dir && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return Fail(Sprintf("%s is not a regular file", *resolved));
  }
  if (!dir) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::vector<Entry>> listLocalTree(const std::string& base, const std::string& folder) {
  auto fd = openUnderRoot(base, folder, true);
  if (!fd) return Fail(fd.error());
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    int err = errno;
    ::close(*fd);
    return Fail(Error::FromErrno("reading " + folder, err));
  }
  std::string clean = *cleanDevicePath(folder);
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) continue;
    Entry en;
    en.Name = name;
    en.Path = CleanPath(clean.empty() ? name : clean + "/" + name);
    en.IsDir = S_ISDIR(st.st_mode);
    en.Modified = mtimeOf(st);
    en.Size = en.IsDir ? 0 : static_cast<int64_t>(st.st_size);
    out.push_back(std::move(en));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

Result<int64_t> copyFromFD(int src, const std::string& dst) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(src);
    return Fail(Error::FromErrno("create " + dst, err));
  }
  int64_t total = 0;
  char buf[1 << 16];
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Error::FromErrno("read", errno);
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = Error::FromErrno("write " + dst, errno);
        break;
      }
      off += w;
      total += w;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(out) != 0) failure = Error::FromErrno("sync " + dst, errno);
  ::close(out);
  ::close(src);
  if (failure) return Fail(*failure);
  return total;
}

Result<int64_t> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno("open " + src, errno));
  return copyFromFD(in, dst);
}

void unmount(const std::string& dir) {
  if (!LookPath("fusermount").empty()) {
    if (runTool(seconds(15), "fusermount", {"-u", dir}).ok()) return;
  }
  (void)runTool(seconds(15), "umount", {dir});
}

mountTable::lease& mountTable::lease::operator=(lease&& o) noexcept {
  if (this != &o) {
    lease old(std::move(*this));  // gives up the use held so far
    table_ = std::move(o.table_);
    udid_ = std::move(o.udid_);
    dir_ = std::move(o.dir_);
  }
  return *this;
}

mountTable::lease::~lease() {
  if (!table_) return;
  std::lock_guard l(table_->mu_);
  auto it = table_->active_.find(udid_);
  if (it != table_->active_.end() && it->second->dir == dir_) {
    auto& m = *it->second;
    if (m.uses > 0) --m.uses;
    m.deadline = SteadyClock::now() + table_->idle;
  }
  table_->cv_.notify_all();
  table_.reset();
}

Result<mountTable::lease> mountTable::ensure(const std::string& udid) {
  std::lock_guard l(mu_);
  if (auto it = active_.find(udid); it != active_.end()) {
    it->second->deadline = SteadyClock::now() + idle;
    ++it->second->uses;
    cv_.notify_all();
    return lease(shared_from_this(), udid, it->second->dir);
  }
  std::string tmpl = TempFolder() + "/vl-device-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(Errorf("creating mount point: %w", Error::FromErrno("mkdtemp", errno)));
  std::string dir = tmpl;
  auto r = runTool(seconds(30), "ifuse", {"-u", udid, dir});
  if (!r.ok()) {
    ::rmdir(dir.c_str());
    return Fail(Sprintf("mounting device: %s", firstLine(r.output, r.err)));
  }
  auto m = std::make_shared<mount>();
  m->dir = dir;
  m->uses = 1;
  m->deadline = SteadyClock::now() + idle;
  // The timer is the table's own: shutdown and the table's end join it.
  auto timed = timers_.Go([this, udid, m](std::stop_token) { timer(udid, m); });
  if (!timed) {
    unmount(dir);
    ::rmdir(dir.c_str());
    return Fail(timed.error());
  }
  active_[udid] = m;
  return lease(shared_from_this(), udid, dir);
}

// The mount's idle timer: a mount still in use when it fires is kept and timed again.
void mountTable::timer(std::string udid, std::shared_ptr<mount> m) {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait_until(l, m->deadline, [&] { return m->gone || SteadyClock::now() >= m->deadline; });
    if (m->gone) return;
    if (SteadyClock::now() < m->deadline) continue;
    if (m->uses > 0) {
      m->deadline = SteadyClock::now() + idle;
      continue;
    }
    break;
  }
  // Taken out under the same lock that saw it unused, so no ensure can pick it up meanwhile.
  auto it = active_.find(udid);
  if (it != active_.end() && it->second == m) active_.erase(it);
  m->gone = true;
  cv_.notify_all();
  l.unlock();
  unmount(m->dir);
  ::rmdir(m->dir.c_str());
}

void mountTable::release(const std::string& udid) {
  std::shared_ptr<mount> m;
  {
    std::lock_guard l(mu_);
    auto it = active_.find(udid);
    if (it == active_.end()) return;
    m = it->second;
    m->gone = true;
    active_.erase(it);
    cv_.notify_all();
  }
  unmount(m->dir);
  ::rmdir(m->dir.c_str());
}

void mountTable::releaseAllExcept(const std::vector<std::string>& keep) {
  std::vector<std::string> drop;
  {
    std::lock_guard l(mu_);
    for (const auto& [udid, m] : active_)
      if (std::find(keep.begin(), keep.end(), udid) == keep.end()) drop.push_back(udid);
  }
  for (const auto& u : drop) release(u);
}

void mountTable::releaseAll() { releaseAllExcept({}); }

bool mountTable::shutdown(Duration limit) {
  timers_.Stop();
  releaseAll();
  return timers_.Wait(limit);
}

mountTable::~mountTable() {
  std::lock_guard l(mu_);
  for (auto& [udid, m] : active_) m->gone = true;
  cv_.notify_all();
}

std::map<std::string, std::string> mountTable::mounts() {
  std::lock_guard l(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [udid, m] : active_) out[udid] = m->dir;
  return out;
}

imobileProvider::~imobileProvider() { mounts->releaseAll(); }

std::pair<bool, std::string> imobileProvider::Available() {
  if (LookPath("idevice_id").empty()) return {false, std::string(kIMobileMissing)};
  if (LookPath("ifuse").empty()) return {false, std::string(kIFuseMissing)};
  return {true, ""};
}

Result<std::vector<Device>> imobileProvider::Devices() {
  auto r = runTool(seconds(15), "idevice_id", {"-l"});
  if (r.err) {
    if (Contains(r.output, "Unable to retrieve device list"))
      return Fail(std::string(kNoIPhoneService));
    return Fail(firstLine(r.output, r.err));
  }
  auto udids = parseUDIDs(r.output);
  mounts->releaseAllExcept(udids);
  std::vector<Device> out;
  for (const auto& udid : udids) {
    Device d;
    d.ID = "imobile:" + udid;
    d.Provider = "imobile";
    d.Name = udid;
    d.Kind = "ios";
    d.Roots = kIOSRoots;
    d.ref = udid;
    auto info = runTool(seconds(15), "ideviceinfo", {"-u", udid, "-k", "DeviceName"});
    if (info.ok()) {
      if (std::string_view n = TrimSpace(info.output); !n.empty()) d.Name = std::string(n);
      d.Status = "ready";
    } else {
      auto [status, hint] = classifyIMobileError(info.output);
      d.Status = status;
      d.Hint = hint;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Entry>> imobileProvider::List(const Device& d, const std::string& folder) {
  auto m = mounts->ensure(udidOf(d));
  if (!m) return Fail(m.error());
  return listLocalTree(m->dir(), folder);
}

Result<int64_t> imobileProvider::Copy(const Device& d, const std::string& path,
                                      const std::string& dest) {
  auto m = mounts->ensure(udidOf(d));
  if (!m) return Fail(m.error());
  auto fd = openUnderRoot(m->dir(), path, false);
  if (!fd) return Fail(fd.error());
  return copyFromFD(*fd, dest);
}

Result<DeviceStats> imobileProvider::Stats(const Device& d) {
  DeviceStats st;
  auto info = iOSDeviceInfo(udidOf(d));
  if (!info) return st;
  st.Name = info->name;
  st.Model = info->model;
  st.OSVersion = info->osVersion;
  if (info->total > 0 && info->free > 0) {
    st.StorageTotal = info->total;
    st.StorageFree = info->free;
    st.Source = "lockdown";
  }
  return st;
}

std::shared_ptr<imobileProvider> sharedIMobileProvider() {
  static auto* p = new std::shared_ptr<imobileProvider>(std::make_shared<imobileProvider>());
  return *p;
}

bool ReleaseDeviceMounts(Duration limit) {
  return sharedIMobileProvider()->mounts->shutdown(limit);
}

}  // namespace vl::devicesync
