// Host-key trust: the server's key is compared with a known_hosts file (one per workspace in
// workspace mode); an unknown host is trusted on first use and recorded unless strict mode
// (VL_SSH_STRICT=1) forbids it, and a host whose key changed is always refused.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::ssh {

// ASCII letters, digits, "-" and "_" kept; every other character (each byte of a multi-byte one
// counted once per character) becomes "_".
std::string safeScope(std::string_view scope);

// The known_hosts file of a host-key scope: VL_KNOWN_HOSTS or config/known_hosts for the empty
// scope, config/known_hosts.d/<safeScope> otherwise. Relative to the working directory.
std::string knownHostsPath(std::string_view scope);

// "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire encoding.
std::string Fingerprint(ssh_key key);

// The host-key check of one connection, built by hostKeyCallback.
class HostKeyCheck {
 public:
  HostKeyCheck() = default;
  HostKeyCheck(std::string path, bool strict) : path_(std::move(path)), strict_(strict) {}

  const std::string& path() const { return path_; }
  bool strict() const { return strict_; }

  // Points the session's known_hosts lookups at this check's file (and nothing else).
  Result<void> Configure(ssh_session session) const;
  // Checks the key the server of `session` offered after key exchange; `host_name` is the
  // "host:port" the connection was made for. Accepts, records a new host, or refuses.
  Result<void> Check(ssh_session session, const std::string& host_name) const;

 private:
  std::string path_;
  bool strict_ = false;
};

// Prepares the scope's file (folders 0755, file 0600 when missing), makes sure it can be read,
// and reads strict mode.
Result<HostKeyCheck> hostKeyCallback(std::string_view scope);

// Appends one plain line for `host_name` ("host:port") and the key.
Result<void> appendKnownHost(const std::string& path, const std::string& host_name, ssh_key key);

// The host as a known_hosts line names it: the host alone for port 22, else "[host]:port".
std::string knownHostsName(const std::string& host_name);

}  // namespace vl::ssh
