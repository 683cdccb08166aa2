// How an environment's settings become SSH connection settings: users, bastion, port, the
// host-key scope of its store, and passwords and keys kept as secret references or in the
// credential vault.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "base/error.h"
#include "cfgstore/store.h"
#include "ssh/client.h"

namespace vl::api::core {

// The connect limit of every environment's SSH settings.
inline constexpr Duration kSSHConnectTimeout = std::chrono::seconds(15);

// The SSH settings of an environment: the direct form (host, user from targetUser, username or
// "root"), or with a bastion key the target host reached through the environment's host (users
// default to "centos").
ssh::Client EnvSSHSpec(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env);
// The same, for the web terminal and log stream of Docker hosts.
ssh::Client DockerSpec(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env);

// The environment's password: a secret reference resolved (empty when it cannot be), a plain
// value as it is, or the vault's password for the environment's id.
std::string envPassword(const std::shared_ptr<cfgstore::Store>& store, const actions::Env& env);

// A key setting made ready for the SSH client.
struct KeyFile {
  // The file the client reads. A plain setting is a path: absolute as it is, a bare file name
  // looked up in ~/.ssh first, any other relative path joined to the working folder. A secret
  // reference gives a file of the key folder holding the key it resolves to: its text, or the
  // content of the file its resolved text names as a path. A reference that gives no key keeps
  // its own text here, and `problem` says why.
  std::string path;
  // Why a reference gives no key, named by the reference ("file:/etc/shadow: not a private
  // key"). It never holds a byte of what the reference resolved to: that may be any file or
  // variable of this machine.
  std::string problem;
};

KeyFile resolveKey(std::string_view value);

// Writes key text to its own file, named after the first 8 bytes of its SHA-256, mode 0600, in
// a folder of the system's temporary folder that only this user can enter. An existing file is
// reused only when it is this user's own regular file with mode 0600 and the same content;
// anything else in its place is replaced by a freshly created file.
Result<std::string> MaterializeKey(std::string_view key_text);
// The private folder of materialised keys (created with mode 0700 on first use).
Result<std::string> keyFolder();

}  // namespace vl::api::core
