// Inside the SSH layer: the pieces of a connect that the pool and the tests use. Callers outside
// the layer use ssh/client.h and ssh/pool.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/hostkey.h"
#include "ssh/keys.h"

namespace vl::ssh {

class Connection;

// "Host:port" with port 22 for 0.
std::string addr(const Client& c);
std::string userOrDefault(const Client& c);
std::vector<std::string> candidateKeys(const Client& c);

// One method offered to the server, in the order of AuthSet::methods.
struct AuthMethod {
  enum class Kind { kAgent, kKey, kPassword, kKeyboardInteractive };
  Kind kind;
  KeyPtr key;                // kKey
  std::string secret;        // kPassword, kKeyboardInteractive
  std::string agent_socket;  // kAgent
};

// The methods and the labels AuthSummary shows: password and keyboard-interactive share one
// label, and an "unusable key" label stands for no method.
struct AuthSet {
  std::vector<AuthMethod> methods;
  std::vector<std::string> labels;
};

Result<AuthSet> authMethods(const Client& c);

// What a handshake needs: built before any network traffic, so that missing credentials or an
// unreadable known_hosts file fail first.
struct ClientConfig {
  std::string user;
  AuthSet auth;
  HostKeyCheck host_key;
  Duration timeout{0};          // TCP connect limit
  Duration handshake_limit{0};  // key exchange and authentication
};

Result<ClientConfig> clientConfig(const Client& c);

// An authenticated connection through the host gate (and the bastion chain, when set).
Result<std::shared_ptr<Connection>> connect(const Client& c);

}  // namespace vl::ssh
