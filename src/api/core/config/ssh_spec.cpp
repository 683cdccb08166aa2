#include "api/core/config/ssh_spec.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/core/config/creds_access.h"
#include "api/core/config/secret_refs.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::api::core {
namespace {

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

// Where a key file setting that is not a reference points: an absolute path as it is, a bare
// file name in ~/.ssh when a file of that name is there, anything else below the working folder.
std::string keyPathOf(std::string v) {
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

// The opening of a PEM block: text holding it is key material.
constexpr std::string_view kKeyMarker = "-----BEGIN";
// No key file is larger; the client reads no more either.
constexpr size_t kKeyFileLimit = 1 << 20;
// Longer text, or text of more than one line, is no path.
constexpr size_t kPathLimit = 4096;

// The key text a reference resolved to: the text itself when it holds a key, else the content
// of the key file the text names. The errors say why in words of their own: the resolved text
// may be any file or variable of this machine, so none of it is repeated.
Result<std::string> keyTextOf(const std::string& resolved) {
  const std::string kNoKey = "not a private key";
  if (resolved.find(kKeyMarker) != std::string::npos) return resolved;
  if (resolved.empty() || resolved.size() > kPathLimit ||
      resolved.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(kNoKey);
  }
  constexpr std::string_view kUnreadable = "the key file it names cannot be read";
  const std::string path = keyPathOf(resolved);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(kUnreadable, errno));
  if (!S_ISREG(st.st_mode)) return Fail(kNoKey);
  auto text = ReadFileLimit(path, kKeyFileLimit);
  if (!text) return Fail(Error::FromCode(kUnreadable, text.error().code()));
  if (text->find(kKeyMarker) == std::string::npos) return Fail(kNoKey);
  return std::move(*text);
}

}  // namespace

Result<std::string> keyFolder() {
  std::string dir = JoinPath(TempFolder(), Sprintf("vl_keys_%d", ::geteuid()));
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

KeyFile resolveKey(std::string_view value) {
  if (value.empty()) return {};
  if (!IsRef(value)) return {keyPathOf(std::string(value)), ""};
  auto resolved = ResolveSecret(value);
  if (!resolved) {
    std::string why = resolved.error().message();
    // A refusal that names the reference already ("file:/dev/zero: larger than ...") is not
    // prefixed twice.
    if (!why.starts_with(std::string(value) + ": ")) why = std::string(value) + ": " + why;
    return {std::string(value), std::move(why)};
  }
  auto text = keyTextOf(*resolved);
  if (!text) return {std::string(value), std::string(value) + ": " + text.error().message()};
  // Key text is read from a file of the key folder, so that the setting's file or variable is
  // named nowhere: not in the credentials a test shows, not in an error.
  auto path = MaterializeKey(*text);
  if (!path) {
    return {std::string(value),
            std::string(value) +
                ": the key could not be written to a key file: " + path.error().message()};
  }
  return {std::move(*path), ""};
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

namespace {

void setKey(ssh::Client& c, std::string_view setting) {
  KeyFile key = resolveKey(setting);
  c.KeyPath = std::move(key.path);
  c.KeyProblem = std::move(key.problem);
}

}  // namespace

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
    setKey(c, env.TargetKey);
    auto b = std::make_shared<ssh::Client>();
    b->Host = env.Host;
    b->User = env.BastionUser.empty() ? "centos" : env.BastionUser;
    setKey(*b, env.BastionKey);
    b->Password = password;
    b->Timeout = kSSHConnectTimeout;
    b->HostKeyScope = scope;
    b->RefuseThisMachine = env.RefuseThisMachine;
    c.Bastion = std::move(b);
    return c;
  }
  c.Host = env.Host;
  c.User = !env.TargetUser.empty() ? env.TargetUser : !env.Username.empty() ? env.Username : "root";
  setKey(c, env.TargetKey);
  return c;
}

ssh::Client DockerSpec(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env) {
  return EnvSSHSpec(store, env);
}

}  // namespace vl::api::core
