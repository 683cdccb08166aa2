#include "vpnclient/posix_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/pending_output.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"

extern char** environ;

namespace vl::vpnclient {
namespace {

constexpr size_t kMaxFiles = 200;
constexpr size_t kReadLimit = 1 << 20;
constexpr auto kReapEvery = std::chrono::milliseconds(200);
// How long a program asked to end may take before its group is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);
// A line longer than this is passed on in pieces.
constexpr size_t kLineLimit = 16 << 10;
// The flags of /sys/class/net/<name>/tun_flags.
constexpr unsigned kTunFlagTap = 0x0002;

std::string readSmall(const std::string& path) {
  auto data = ReadFileLimit(path, 4096);
  return data ? std::string(TrimSpace(*data)) : "";
}

// The kind of an interface as detection reads it.
std::string interfaceKind(const std::string& name, int type) {
  const std::string sys = "/sys/class/net/" + name;
  std::string tun = readSmall(sys + "/tun_flags");
  if (!tun.empty()) {
    unsigned flags = static_cast<unsigned>(std::strtoul(tun.c_str(), nullptr, 16));
    return (flags & kTunFlagTap) != 0 ? "tap" : "tun";
  }
  std::string devtype;
  if (auto uevent = ReadFileLimit(sys + "/uevent", 4096)) {
    for (const auto& line : Split(*uevent, "\n")) {
      if (std::string_view(line).starts_with("DEVTYPE="))
        devtype = std::string(TrimSpace(line.substr(8)));
    }
  }
  if (!devtype.empty()) return devtype;
  if (type == ARPHRD_PPP) return "ppp";
  char buf[4096];
  ssize_t n = ::readlink((sys + "/device/driver").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view link(buf, static_cast<size_t>(n));
  return std::string(link.substr(link.rfind('/') + 1));
}

bool extIs(std::string_view name, std::string_view ext) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && EqualFold(name.substr(dot), ext);
}

void walk(const std::string& dir, int depth, int max_depth, std::string_view ext,
          std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (out.size() >= kMaxFiles) return;
    std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 <= max_depth) walk(path, depth + 1, max_depth, ext, out);
    } else if (extIs(n, ext)) {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

PosixSystem::PosixSystem() = default;

PosixSystem::~PosixSystem() {
  Stop();
  (void)reapers_.Wait(std::chrono::seconds(5));
}

void PosixSystem::Stop() {
  // Followed programs get a moment to end cleanly (OpenVPN tells its server it goes); the
  // cancellation below kills the groups of those that do not.
  std::vector<std::shared_ptr<Process>> running;
  {
    std::lock_guard l(watched_mu_);
    for (auto& [id, proc] : watched_) running.push_back(proc);
  }
  for (auto& proc : running) proc->Signal(SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!running.empty() && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard l(watched_mu_);
      if (watched_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ctx_.second();
  reapers_.Stop();
}

Result<std::vector<adapter>> PosixSystem::adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno("getifaddrs", errno));
  std::vector<std::string> order;
  std::map<std::string, unsigned> flags;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    std::string name = i->ifa_name;
    if (!flags.contains(name)) order.push_back(name);
    flags[name] |= i->ifa_flags;
  }
  ::freeifaddrs(list);
  std::vector<adapter> out;
  for (const auto& name : order) {
    std::string type_text = readSmall("/sys/class/net/" + name + "/type");
    int type = type_text.empty() ? -1 : std::atoi(type_text.c_str());
    adapter a;
    a.FriendlyName = name;
    a.Description = interfaceKind(name, type);
    a.Up = (flags[name] & IFF_UP) != 0 && (flags[name] & IFF_RUNNING) != 0;
    a.PPP = type == ARPHRD_PPP;
    out.push_back(std::move(a));
  }
  return out;
}

std::string PosixSystem::env(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

std::vector<std::string> PosixSystem::files(const std::string& root, std::string_view ext,
                                            int max_depth) {
  std::vector<std::string> out;
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  walk(dir, 0, max_depth, ext, out);
  return out;
}

bool PosixSystem::isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Time PosixSystem::now() { return Now(); }

Result<std::string> PosixSystem::readFile(const std::string& path) {
  return ReadFileLimit(path, kReadLimit);
}

runResult PosixSystem::runCmd(const runOpts& o) {
  ProcessSpec spec;
  spec.argv = {o.exe};
  if (o.shell) {
    spec.shell = true;
  } else {
    spec.argv.insert(spec.argv.end(), o.args.begin(), o.args.end());
  }
  spec.env_set = o.env;
  if (!o.stdin_text.empty()) spec.stdin_data = o.stdin_text;
  spec.timeout = o.timeout;
  spec.merge_stderr = true;
  auto r = RunProcess(spec, ctx_.first);
  if (!r) return {-1, "", r.error()};
  if (r->timed_out) return {-1, r->out, errTimedOut};
  if (r->canceled) return {-1, r->out, Error("the panel is shutting down")};
  if (r->signal != 0) return {-1, r->out, Error(r->StatusText())};
  return {r->exit_code, r->out, std::nullopt};
}

bool PosixSystem::running(std::string_view exe_name) {
  std::string_view want = exe_name.substr(0, std::min<size_t>(exe_name.size(), 15));
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (EqualFold(readSmall("/proc/" + std::string(n) + "/comm"), want)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

Result<void> PosixSystem::start(const std::string& exe, const std::vector<std::string>& args) {
  return spawn(exe, {}, args);
}

Result<void> PosixSystem::startDetached(const std::string& exe, const std::vector<std::string>& env,
                                        const std::vector<std::string>& args) {
  return spawn(exe, env, args);
}

// The program gets a session of its own: a tunnel it holds stays up when the panel ends, as a
// VPN application would. A waiting task reaps it so that it leaves no zombie behind.
Result<void> PosixSystem::spawn(const std::string& exe, const std::vector<std::string>& env,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string program = exe;
  if (exe.find('/') == std::string::npos) {
    auto found = FindProgram(argv);
    if (!found) return Fail(found.error());
    program = *found;
  }
  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& add) {
      return std::string_view(add).substr(0, add.find('=')) == name;
    });
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());

  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr(ChildGroup::kOwnSession);
  std::vector<char*> argp = CStrings(argv);
  std::vector<char*> envp = CStrings(envs);
  pid_t pid = -1;
  fa.KeepOnlyStdio();
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argp.data(), envp.data());
  if (rc != 0) return Fail(Error::FromErrno(Sprintf("fork/exec %s", program), rc));
  (void)reapers_.Go([pid](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) return;
      std::unique_lock l(m);
      cv.wait_for(l, stop, kReapEvery, [] { return false; });
      if (stop.stop_requested()) return;
    }
  });
  return Ok();
}

Result<tempFile> PosixSystem::writeTempFile(std::string_view pattern, std::string_view data) {
  std::string dir = env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // "vl-ovpn-*.txt" -> ".vl-ovpn.txt.vl-secret-<hex>": the random part goes at the end.
  std::string name = ReplaceAll(pattern, "-*", "");
  name.erase(std::remove(name.begin(), name.end(), '*'), name.end());
  std::string path = dir + "/" + PendingOutputName(name, "secret");
  // Noted before it exists, so a kill at any point leaves nothing the next start keeps.
  auto note = std::make_shared<PendingOutput>(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(std::string(op) + " " + path, err));
  };
  // The umask may have taken bits away, never added any; this only makes sure.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return fail("chmod");
  }
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close");
  return tempFile{path, [path, note] {
                    ::unlink(path.c_str());
                    *note = PendingOutput();
                  }};
}

Result<int> PosixSystem::startWatched(const std::string& exe, const std::vector<std::string>& args,
                                      watchHooks hooks) {
  ProcessSpec spec;
  spec.argv = {exe};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.merge_stderr = true;
  auto started = Process::Start(spec);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> proc = std::move(*started);
  const int id = proc->pid();
  {
    std::lock_guard l(watched_mu_);
    watched_[id] = proc;
  }
  auto followed = reapers_.Go([this, proc, id, hooks = std::move(hooks)](std::stop_token) {
    std::string partial;
    auto emit = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (hooks.line) hooks.line(line);
    };
    ProcessResult r = proc->Wait(ctx_.first, [&](std::string_view chunk) {
      partial += chunk;
      for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        emit(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      if (partial.size() > kLineLimit) emit(std::exchange(partial, std::string()));
    });
    if (!partial.empty()) emit(std::move(partial));
    {
      std::lock_guard l(watched_mu_);
      watched_.erase(id);
    }
    if (hooks.ended) hooks.ended(r.canceled ? "the panel is shutting down" : r.StatusText());
  });
  if (!followed) {
    {
      std::lock_guard l(watched_mu_);
      watched_.erase(id);
    }
    return Fail(followed.error());  // the Process, let go, ends its group and reaps it
  }
  return id;
}

void PosixSystem::endWatched(int id) {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard l(watched_mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    proc = it->second;
  }
  proc->Signal(SIGTERM);
  (void)reapers_.Go([this, proc, id](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto until = std::chrono::steady_clock::now() + kEndGrace;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(watched_mu_);
        if (!watched_.contains(id)) return;
      }
      std::unique_lock l(m);
      cv.wait_for(l, stop, std::chrono::milliseconds(100), [] { return false; });
      if (stop.stop_requested()) return;
    }
    proc->Signal(SIGKILL);
  });
}

}  // namespace vl::vpnclient
