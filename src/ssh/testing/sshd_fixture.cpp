#include "ssh/testing/sshd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"

extern char** environ;

namespace vl::ssh::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kLockFile = "/tmp/vl-ssh-fixture.lock";

// parent pid of every process, from /proc.
std::map<pid_t, pid_t> ParentMap() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (!IsDigits(e->d_name)) continue;
    auto stat = ReadFileLimit(std::string("/proc/") + e->d_name + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) continue;
    out[static_cast<pid_t>(std::atoi(e->d_name))] =
        static_cast<pid_t>(std::atoi(fields[1].c_str()));
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> Descendants(pid_t root) {
  auto parents = ParentMap();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : parents) {
      if (ppid == p) {
        out.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return out;
}

// Starts a program with its output appended to `log`, in a process group of its own.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno("spawn " + argv[0], rc));
  return pid;
}

// Ends a process we started: `sig` first, SIGKILL after a grace period; reaps it.
void EndProcess(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool Exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::string> RunTool(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env_set,
                            const std::string& stdin_data) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.env_set = env_set;
  if (!stdin_data.empty()) spec.stdin_data = stdin_data;
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(spec);
  if (!r) return Fail(r.error());
  if (!r->Success()) {
    return Fail(Sprintf("%s: %s: %s", argv[0], r->StatusText(), std::string(TrimSpace(r->err))));
  }
  return r->out;
}

std::string TestUserRefusal() {
  for (const char* name : {"CI", "VL_TEST_SYSTEM_USER"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return "";
  }
  return Sprintf(
      "this test logs in to sshd as the system user %s, which the tests create only where CI or "
      "VL_TEST_SYSTEM_USER is set (it changes the machine)",
      kTestUser);
}

Result<void> EnsureTestUser() {
  if (std::string why = TestUserRefusal(); !why.empty()) return Fail(why);
  int lock = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return Fail(Error::FromErrno("open " + std::string(kLockFile), errno));
  ::flock(lock, LOCK_EX);
  Result<void> result = Ok();
  if (!RunTool({"/usr/bin/id", "-u", kTestUser})) {
    auto made = RunTool({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", kTestUser});
    if (!made) result = Fail(made.error());
  }
  if (result) {
    auto set =
        RunTool({"/usr/sbin/chpasswd"}, {}, std::string(kTestUser) + ":" + kTestPassword + "\n");
    if (!set) result = Fail(set.error());
  }
  // sshd refuses to start without its privilege separation folder.
  if (result && !DirExists("/run/sshd")) {
    if (auto made = MkdirAll("/run/sshd", 0755); !made) result = Fail(made.error());
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

Result<int> FreeLoopbackPort() { return vl::testing::ClosedLoopbackPort(); }

Result<std::unique_ptr<Sshd>> Sshd::Start(const SshdOptions& options) {
  if (auto user = EnsureTestUser(); !user) return Fail(user.error());
  auto dir = TempDir::Make("vl-sshd", kServerReadable);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<Sshd> s(new Sshd());
  s->dir_ = std::move(*dir);
  const std::string key = s->dir_->File("host_ed25519_key");
  if (auto k = RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                        "vl-test-host", "-f", key});
      !k) {
    return Fail(k.error());
  }
  auto pub = ReadFile(key + ".pub");
  if (!pub) return Fail(pub.error());
  s->host_key_pub_ = std::string(TrimSpace(*pub));
  const std::string keys = s->dir_->File("authorized_keys");
  if (auto w = WriteFile(keys, "", 0644); !w) return Fail(w.error());

  auto yes = [](bool b) { return b ? "yes" : "no"; };
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    // sshd keeps the first value of a keyword, so the caller's lines go first.
    std::string cfg;
    for (const auto& line : options.extra_config) cfg += line + "\n";
    cfg += Sprintf(
        "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile %s\n"
        "StrictModes no\nUsePAM yes\nPasswordAuthentication %s\nKbdInteractiveAuthentication %s\n"
        "PubkeyAuthentication %s\nPermitRootLogin no\nMaxSessions %d\nMaxStartups 200\n"
        "AllowTcpForwarding yes\nAllowAgentForwarding no\nX11Forwarding no\nPrintMotd no\n"
        "UseDNS no\nLogLevel VERBOSE\n",
        *port, key, s->dir_->File("sshd.pid"), keys, yes(options.password),
        yes(options.keyboard_interactive), yes(options.pubkey), options.max_sessions);
    const std::string cfg_path = s->dir_->File("sshd_config");
    if (auto w = WriteFile(cfg_path, cfg, 0644); !w) return Fail(w.error());
    const std::string log = s->dir_->File("sshd.log");
    (void)WriteFile(log, "", 0644);
    auto pid = Spawn({kSshd, "-D", "-e", "-f", cfg_path}, log);
    if (!pid) return Fail(pid.error());
    s->pid_ = *pid;
    s->port_ = *port;
    const std::string ready = Sprintf("Server listening on 127.0.0.1 port %d.", *port);
    for (int i = 0; i < 500; ++i) {
      if (Exited(s->pid_)) break;
      auto text = ReadFile(log);
      if (text && Contains(*text, ready) && PortAnswers(*port)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = ReadFile(log).value_or("");
    EndProcess(s->pid_, SIGKILL);
    s->pid_ = -1;
    if (!Contains(text, "Address already in use")) {
      return Fail(Sprintf("sshd did not start: %s", std::string(TrimSpace(text))));
    }
  }
  return Fail("sshd did not start: no free port");
}

Sshd::~Sshd() { Stop(); }

void Sshd::Stop() {
  if (pid_ <= 0) return;
  // Collect the connection processes first: once the listener is gone they are orphans.
  auto sessions = Descendants(pid_);
  ::kill(pid_, SIGTERM);
  for (pid_t p : sessions) {
    ::kill(p, SIGKILL);
    ::kill(p, SIGCONT);
  }
  EndProcess(pid_, SIGTERM);
  pid_ = -1;
}

std::string Sshd::KnownHostsLine() const {
  auto f = Fields(host_key_pub_);
  return Sprintf("[127.0.0.1]:%d %s %s", port_, f.size() > 0 ? f[0] : "", f.size() > 1 ? f[1] : "");
}

std::string Sshd::HostKeyFingerprint() const {
  auto out = RunTool(
      {"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", dir_->File("host_ed25519_key.pub")});
  if (!out) return "";
  auto f = Fields(*out);
  return f.size() > 1 ? f[1] : "";
}

Result<std::string> Sshd::MakeKey(const std::string& name, const std::string& passphrase,
                                  const std::string& type, bool pem) const {
  std::string path = dir_->File(name);
  std::vector<std::string> argv{
      "/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", path};
  if (type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  if (auto r = RunTool(argv); !r) return Fail(r.error());
  // The key belongs to root but the tests read it; sshd only reads the public half.
  ::chmod(path.c_str(), 0600);
  return path;
}

Result<void> Sshd::Authorize(const std::string& private_key_path) const {
  auto pub = ReadFile(private_key_path + ".pub");
  if (!pub) return Fail(pub.error());
  return AppendFile(dir_->File("authorized_keys"), *pub, 0644);
}

Result<std::string> Sshd::AddKey(const std::string& name, const std::string& passphrase,
                                 const std::string& type, bool pem) const {
  auto path = MakeKey(name, passphrase, type, pem);
  if (!path) return path;
  if (auto a = Authorize(*path); !a) return Fail(a.error());
  return path;
}

std::vector<pid_t> Sshd::SessionPids() const {
  if (pid_ <= 0) return {};
  return Descendants(pid_);
}

void Sshd::KillSessions() const {
  for (pid_t p : SessionPids()) ::kill(p, SIGKILL);
}

void Sshd::PauseSessions() const {
  for (pid_t p : SessionPids()) ::kill(p, SIGSTOP);
}

void Sshd::ResumeSessions() const {
  for (pid_t p : SessionPids()) ::kill(p, SIGCONT);
}

std::string Sshd::Log() const { return ReadFile(dir_->File("sshd.log")).value_or(""); }

Result<std::unique_ptr<Agent>> Agent::Start() {
  auto dir = TempDir::Make("vl-agent");
  if (!dir) return Fail(dir.error());
  std::unique_ptr<Agent> a(new Agent());
  a->dir_ = std::move(*dir);
  a->socket_ = a->dir_->File("agent.sock");
  auto pid = Spawn({"/usr/bin/ssh-agent", "-D", "-a", a->socket_}, a->dir_->File("agent.log"));
  if (!pid) return Fail(pid.error());
  a->pid_ = *pid;
  for (int i = 0; i < 500; ++i) {
    if (PathExists(a->socket_)) return a;
    if (Exited(a->pid_)) {
      a->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("ssh-agent did not start: " + ReadFile(a->dir_->File("agent.log")).value_or(""));
}

Agent::~Agent() { EndProcess(pid_, SIGTERM); }

Result<void> Agent::Add(const std::string& private_key_path) const {
  auto r = RunTool({"/usr/bin/ssh-add", "-q", private_key_path}, {"SSH_AUTH_SOCK=" + socket_});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::ssh::testing
