/*
 * Decides whether a server's host key is accepted, using one known_hosts file per scope. The steps
 * run in order: hostKeyCallback prepares the file and fixes strict mode before any connect,
 * Configure points the libssh session at that file, and Check judges the offered key after key
 * exchange. A host without a record is appended to the file or, in strict mode, refused. One mutex
 * for the process orders the writes to these files.
 */
#include "ssh/hostkey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net.h"

namespace vl::ssh {

namespace {

// Covers creating the folders and files and every append; reading stays outside it.
std::mutex& KnownHostsMu() {
  // Allocated once and never deleted, so a thread still recording a key while the process exits
  // finds a live mutex.
  static auto* mu = new std::mutex;
  return *mu;
}

// Only the exact value "1" turns strict mode on; "true" or "yes" leave it off. The value is read
// for each new check and stored there, so a later change does not affect a check already built.
bool StrictMode() {
  const char* v = std::getenv("VL_SSH_STRICT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

std::string safeScope(std::string_view scope) {
  std::string out;
  for (size_t i = 0; i < scope.size();) {
    unsigned char c = static_cast<unsigned char>(scope[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a multi-byte one.
    size_t len = 1;
    // The lead byte gives the length of the UTF-8 character. A stray continuation byte matches no
    // branch and counts as one character.
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
    }
    // Stops at the first byte that is not a continuation byte, so a cut-off character does not
    // swallow what follows: C3 then "A" becomes "_A".
    size_t j = 1;
    while (j < len && i + j < scope.size() &&
           (static_cast<unsigned char>(scope[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    i += j;
  }
  return out;
}

std::string knownHostsPath(std::string_view scope) {
  if (scope.empty()) {
    const char* v = std::getenv("VL_KNOWN_HOSTS");
    // A variable that is set but empty counts as unset. A non-empty scope never reads the
    // variable.
    if (v != nullptr && *v != '\0') return v;
    return JoinPath("config", "known_hosts");
  }
  return JoinPath(JoinPath("config", "known_hosts.d"), safeScope(scope));
}

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  // Copies the digest out before libssh's buffer is freed on the next line. The 32 bytes give 44
  // base64 characters ending in one "=", so 43 remain after the loop.
  std::string b64 = Base64Encode(std::string_view(reinterpret_cast<char*>(hash), len));
  ssh_clean_pubkey_hash(&hash);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// "db:22" gives "db" and "db:2222" gives "[db]:2222". The form must match the one libssh looks up,
// or a recorded host would be unknown on the next connect. A name that cannot be split is used as
// it is.
std::string knownHostsName(const std::string& host_name) {
  auto hp = SplitHostPort(host_name);
  if (!hp) return host_name;
  if (hp->second == "22") return hp->first;
  return "[" + hp->first + "]:" + hp->second;
}

Result<HostKeyCheck> hostKeyCallback(std::string_view scope) {
  std::string path = knownHostsPath(scope);
  {
    std::lock_guard lock(KnownHostsMu());
    std::string dir = DirName(path);
    if (!dir.empty() && dir != ".") {
      auto made = MkdirAll(dir, 0755);
      if (!made) return Fail(Errorf("creating known_hosts dir: %w", made.error()));
    }
    // O_CREAT without O_TRUNC creates a missing file and leaves existing records untouched; the
    // mode applies only to a new file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(
          Errorf("opening known_hosts %s: %w", path, Error::FromErrno("open " + path, errno)));
    }
    ::close(fd);
  }
  // The library reads the file itself during the check; read it once here so that an unreadable
  // file fails before any network traffic.
  auto content = ReadFile(path);
  if (!content) return Fail(Errorf("loading known_hosts %s: %w", path, content.error()));
  return HostKeyCheck(path, StrictMode());
}

Result<void> HostKeyCheck::Configure(ssh_session session) const {
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, path_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return Fail(Errorf("loading known_hosts %s: %s", path_, ssh_get_error(session)));
  }
  return Ok();
}

Result<void> appendKnownHost(const std::string& path, const std::string& host_name, ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return Fail("cannot encode the host key");
  }
  std::string line =
      knownHostsName(host_name) + " " + ssh_key_type_to_char(ssh_key_type(key)) + " " + b64 + "\n";
  ssh_string_free_char(b64);
  // Taken only for the append, after the line is complete, so first connects running at once
  // cannot mix their lines.
  std::lock_guard lock(KnownHostsMu());
  return AppendFile(path, line, 0600);
}

Result<void> HostKeyCheck::Check(ssh_session session, const std::string& host_name) const {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return Fail("ssh: the server offered no host key");
  }
  // Frees the key on every return path below.
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> guard(key, ssh_key_free);
  std::string fp = Fingerprint(key);

  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
    // The host is on record with a key of another type. Treating that as unknown would record a
    // new key beside the old one, so it is refused like a changed key.
    case SSH_KNOWN_HOSTS_OTHER:
      return Fail(Errorf(
          "ssh: HOST KEY MISMATCH for %s \xE2\x80\x94 got %s, which does not match %s. This can "
          "indicate a man-in-the-middle attack. If the host was legitimately reinstalled, remove "
          "its line from %s and reconnect",
          host_name, fp, path_, path_));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    // The file is missing, for instance removed after hostKeyCallback created it; the host is then
    // handled as unknown.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      break;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Fail(Errorf("loading known_hosts %s: %s", path_, ssh_get_error(session)));
  }
  if (strict_) {
    return Fail(Errorf(
        "ssh: unknown host %s (key %s); VL_SSH_STRICT=1 forbids trust-on-first-use \xE2\x80\x94 "
        "add the host to %s",
        host_name, fp, path_));
  }
  auto appended = appendKnownHost(path_, host_name, key);
  // A key that could not be recorded fails the connect; accepting it would trust the host as new
  // again next time, with nothing to compare.
  if (!appended) {
    return Fail(Errorf("ssh: failed to record host key for %s: %w", host_name, appended.error()));
  }
  log::Printf("ssh: trusted new host %s (%s), recorded in %s", host_name, fp, path_);
  return Ok();
}

}  // namespace vl::ssh
