// Test fixtures around OpenSSH: an sshd on a free loopback port with a generated host key, an
// authorized_keys file and a password user, and an ssh-agent on a private socket. Each fixture
// lives in a private temporary folder and stops (with every process it started) when destroyed,
// so tests can run in parallel.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::ssh::testing {

// The login that the fixtures' sshd accepts, with a password known to the tests.
inline constexpr const char* kTestUser = "vltest";
inline constexpr const char* kTestPassword = "vl-Test-pa55word";

// Why the test user may not be set up on this machine, or "" when it may. Making a system
// account changes the machine, so the tests do it only where CI or VL_TEST_SYSTEM_USER is set;
// elsewhere the tests that need the user skip.
std::string TestUserRefusal();

// Creates the test user when missing and sets its password; fails with TestUserRefusal() when
// that is not allowed here. Idempotent and safe to call from parallel test processes. Needs root.
Result<void> EnsureTestUser();

// Skips the running test, saying why, where the test user may not be set up (see
// TestUserRefusal). In a helper that its caller goes on from, check IsSkipped() after it.
#define VL_SKIP_WITHOUT_TEST_USER()                                                        \
  if (std::string vl_refusal = ::vl::ssh::testing::TestUserRefusal(); !vl_refusal.empty()) \
  GTEST_SKIP() << vl_refusal

// A port on 127.0.0.1 that was free a moment ago.
Result<int> FreeLoopbackPort();

// Private folders, removed with everything in them; those that sshd's user side must read (the
// fixtures' own, what a session runs) are made with kServerReadable.
using vl::testing::TempDir;
inline constexpr mode_t kServerReadable = 0755;

struct SshdOptions {
  bool password = true;
  bool keyboard_interactive = true;  // through PAM
  bool pubkey = true;
  int max_sessions = 10;
  std::vector<std::string> extra_config;  // sshd_config lines that win over the defaults
};

class Sshd {
 public:
  static Result<std::unique_ptr<Sshd>> Start(const SshdOptions& options = {});
  // Stops the server and every process serving its connections; removes its folder.
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string addr() const { return host() + ":" + std::to_string(port_); }
  const std::string& dir() const { return dir_->path(); }

  // The known_hosts line of this server's host key ("[127.0.0.1]:port ssh-ed25519 AAAA...").
  std::string KnownHostsLine() const;
  // "SHA256:..." of the host key, as ssh-keygen prints it.
  std::string HostKeyFingerprint() const;

  // A new key pair in the fixture's folder; returns the private key's path. `pem` writes the
  // private key in the PEM format instead of OpenSSH's own.
  Result<std::string> MakeKey(const std::string& name, const std::string& passphrase = "",
                              const std::string& type = "ed25519", bool pem = false) const;
  // Adds the public half of a key made by MakeKey to authorized_keys.
  Result<void> Authorize(const std::string& private_key_path) const;
  // MakeKey and Authorize.
  Result<std::string> AddKey(const std::string& name, const std::string& passphrase = "",
                             const std::string& type = "ed25519", bool pem = false) const;

  // The processes that serve established connections (not the listener).
  std::vector<pid_t> SessionPids() const;
  // Kills them: their connections break at once, the listener stays.
  void KillSessions() const;
  // Stops and resumes them (SIGSTOP/SIGCONT): their connections go silent, as over a dead path.
  void PauseSessions() const;
  void ResumeSessions() const;

  // The server's log so far.
  std::string Log() const;
  void Stop();

 private:
  Sshd() = default;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string host_key_pub_;
};

// An ssh-agent listening on a socket of its own.
class Agent {
 public:
  static Result<std::unique_ptr<Agent>> Start();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& socket() const { return socket_; }
  // ssh-add of an unencrypted key file.
  Result<void> Add(const std::string& private_key_path) const;

 private:
  Agent() = default;
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The shared guards under the names the ssh tests use.
using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::WorkDir;

// Runs a program and fails with its standard error when it does not exit with 0.
Result<std::string> RunTool(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env_set = {},
                            const std::string& stdin_data = "");

}  // namespace vl::ssh::testing
