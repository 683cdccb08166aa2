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

// The key setting as a file path: a reference is resolved and PEM key text is written to a
// private key file; a bare file name is looked up in ~/.ssh; other relative paths are joined to
// the working folder.
std::string resolveKey(std::string_view value);

// Writes key text to its own file, named after the first 8 bytes of its SHA-256, mode 0600, in
// a folder of the system's temporary folder that only this user can enter. An existing file is
// reused only when it is this user's own regular file with mode 0600 and the same content;
// anything else in its place is replaced by a freshly created file.
Result<std::string> MaterializeKey(std::string_view key_text);
// The private folder of materialised keys (created with mode 0700 on first use).
Result<std::string> keyFolder();

}  // namespace vl::api::core
