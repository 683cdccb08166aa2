#include "api/core/config/ssh_spec.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/core/config/creds_access.h"
#include "api/core/config/secret_refs.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::api::core {
namespace {

std::string TempRoot() {
  if (const char* t = ::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// True when the file at `path` is this user's own regular file, mode 0600, holding `text`.
bool OwnKeyFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0600 && st.st_size == static_cast<off_t>(text.size());
  std::string have;
  if (ok) {
    have.resize(text.size());
    size_t got = 0;
    while (got < have.size()) {
      ssize_t n = ::read(fd, have.data() + got, have.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == text.size() && have == text;
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::string> keyFolder() {
  std::string dir = JoinPath(TempRoot(), Sprintf("vl_keys_%d", ::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + dir, errno));
  }
  // The temporary folder is shared: somebody else may have made this name first.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(
        Sprintf("refusing key folder %s: it is not a folder that only this user can enter", dir));
  }
  return dir;
}

Result<std::string> MaterializeKey(std::string_view key_text) {
  auto dir = keyFolder();
  if (!dir) return Fail(dir.error());
  std::string path = JoinPath(*dir, "vl_key_" + HexEncode(Sha256(key_text).substr(0, 8)));
  if (OwnKeyFile(path, key_text)) return path;

  std::string tmp = path + ".tmp" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  std::string_view rest = key_text;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("write " + path, e));
  }
  return path;
}

std::string resolveKey(std::string_view value) {
  if (value.empty()) return "";
  std::string v(value);
  if (IsRef(value)) {
    if (auto resolved = ResolveSecret(value)) {
      if (resolved->find("-----BEGIN") != std::string::npos) {
        if (auto path = MaterializeKey(*resolved)) return *path;
      }
      v = std::move(*resolved);
    }
  }
  if (IsAbs(v)) return v;
  if (v.find('/') == std::string::npos && v.find('\\') == std::string::npos) {
    std::string home = vl::HomeDir();
    if (!home.empty()) {
      std::string candidate = JoinPath(JoinPath(home, ".ssh"), v);
      if (FileExists(candidate)) return candidate;
    }
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return v;
  return JoinPath(buf, v);
}

std::string envPassword(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env) {
  if (!env.Password.empty()) {
    if (!IsRef(env.Password)) return env.Password;
    auto resolved = ResolveSecret(env.Password);
    return resolved ? *resolved : "";
  }
  if (env.ID.empty()) return "";
  return CredsFor(store)->Password(env.ID);
}

ssh::Client EnvSSHSpec(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env) {
  const std::string password = envPassword(store, env);
  const std::string scope = cfgstore::ScopeOf(*store);
  ssh::Client c;
  c.Password = password;
  c.Port = env.Port;
  c.Timeout = kSSHConnectTimeout;
  c.HostKeyScope = scope;
  c.RefuseThisMachine = env.RefuseThisMachine;
  if (!env.BastionKey.empty()) {
    c.Host = env.TargetHost;
    c.User = env.TargetUser.empty() ? "centos" : env.TargetUser;
    c.KeyPath = resolveKey(env.TargetKey);
    auto b = std::make_shared<ssh::Client>();
    b->Host = env.Host;
    b->User = env.BastionUser.empty() ? "centos" : env.BastionUser;
    b->KeyPath = resolveKey(env.BastionKey);
    b->Password = password;
    b->Timeout = kSSHConnectTimeout;
    b->HostKeyScope = scope;
    b->RefuseThisMachine = env.RefuseThisMachine;
    c.Bastion = std::move(b);
    return c;
  }
  c.Host = env.Host;
  c.User = !env.TargetUser.empty() ? env.TargetUser : !env.Username.empty() ? env.Username : "root";
  c.KeyPath = resolveKey(env.TargetKey);
  return c;
}

ssh::Client DockerSpec(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env) {
  return EnvSSHSpec(store, env);
}

}  // namespace vl::api::core
