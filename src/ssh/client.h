// The panel's SSH client: the target record, the authentication methods it offers, bastion
// chains and the opening of one authenticated connection with a bounded handshake.
//
// Every TCP connect the layer makes itself passes the host gate (ssh/hostgate.h) and the
// dial-control hook (SetDialControl); every server key passes the known_hosts check
// (ssh/hostkey.h). Pooled use of connections lives in ssh/pool.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "ssh/hostgate.h"
#include "ssh/netdial.h"

namespace vl::ssh {

// An SSH target as the caller fills it; the layer never changes it.
struct Client {
  std::string Host;                       // name or address, without port
  std::string User;                       // empty: $USERNAME, else root
  std::string KeyPath;                    // when set, the only key file tried
  std::string Password;                   // password and keyboard-interactive; passphrase fallback
  std::string Passphrase;                 // of encrypted keys
  std::shared_ptr<const Client> Bastion;  // jump host, may have its own
  Duration Timeout{0};                    // TCP connect limit; 0 means 10 s
  int Port = 0;                           // 0 means 22
  std::string HostKeyScope;               // selects the known_hosts file; empty: the shared one
  Duration HandshakeTimeout{0};           // key exchange and authentication; 0 means 30 s
  // The caller this connection is made for may not reach the panel's own machine: a host (the
  // bastion, the first hop, and the target reached through it too) that resolves to an address
  // of this machine (loopback, unspecified, an interface's) is refused before anything is
  // connected. Set unless cleared: only the door that hands out an environment against a
  // caller's reach, or the panel's own work, clears it.
  bool RefuseThisMachine = true;
  // Why the key named in KeyPath cannot be used, told in its place among the unusable keys
  // ("file:/etc/shadow: not a private key"); KeyPath is then not read. A key setting that
  // holds a secret reference is named by the reference, never by what it resolved to.
  std::string KeyProblem;

  // The labels of the credentials that would be offered, joined by ", ", or "none". Reads the key
  // files and asks the agent, but opens no SSH connection.
  std::string AuthSummary() const;
  // Runs one command on a connection of its own and returns its standard output.
  Result<std::string> Run(std::string_view command) const;
  // The pool key: clients with equal signatures share connections.
  std::string Signature() const;
};

// Workspace mode: the panel's own agent and default key files are not offered to any host, only
// the key the environment names. Set once by start-up: the whole process is in workspace mode or
// not, and a flag that every caller had to copy into each Client would offer the panel's keys
// wherever one was forgotten.
void SetWorkspaceMode(bool on);
bool WorkspaceMode();

}  // namespace vl::ssh
