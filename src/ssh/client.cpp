#include "ssh/client.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/net.h"
#include "base/strings.h"
#include "ssh/agent.h"
#include "ssh/connect.h"
#include "ssh/connection.h"
#include "ssh/output_buffer.h"
#include "ssh/relay.h"

namespace vl::ssh {

namespace {

constexpr size_t kRunStdoutLimit = 8 * 1024 * 1024;
constexpr size_t kRunStderrLimit = 64 * 1024;
constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultHandshakeLimit = std::chrono::seconds(30);

// The default key files, tried in this order in ~/.ssh.
constexpr const char* kDefaultKeyNames[] = {"id_ed25519",    "id_ecdsa", "id_ecdsa_sk",
                                            "id_ed25519_sk", "id_rsa",   "id_dsa"};

std::atomic<bool> g_workspace_mode{false};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string keyPassphrase(const Client& c) {
  return !c.Passphrase.empty() ? c.Passphrase : c.Password;
}

// Closes the stream when the handshake takes longer than its limit.
class HandshakeTimer {
 public:
  HandshakeTimer(int fd, Duration limit)
      : thread_([this, fd, limit](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            fired_ = true;
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}

  // Stops the timer; true when it had fired.
  bool Stop() {
    thread_.request_stop();
    thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
  std::jthread thread_;
};

const char* MethodName(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kAgent:
    case AuthMethod::Kind::kKey:
      return "publickey";
    case AuthMethod::Kind::kPassword:
      return "password";
    case AuthMethod::Kind::kKeyboardInteractive:
      return "keyboard-interactive";
  }
  return "none";
}

int MethodBit(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kAgent:
    case AuthMethod::Kind::kKey:
      return SSH_AUTH_METHOD_PUBLICKEY;
    case AuthMethod::Kind::kPassword:
      return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::kKeyboardInteractive:
      return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

int TryMethod(ssh_session s, const AuthMethod& m) {
  switch (m.kind) {
    case AuthMethod::Kind::kAgent:
      return ssh_userauth_agent(s, nullptr);
    case AuthMethod::Kind::kKey:
      return ssh_userauth_publickey(s, nullptr, m.key.get());
    case AuthMethod::Kind::kPassword:
      return ssh_userauth_password(s, nullptr, m.secret.c_str());
    case AuthMethod::Kind::kKeyboardInteractive: {
      // Every question of every challenge is answered with the password.
      int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      for (int round = 0; rc == SSH_AUTH_INFO && round < 16; ++round) {
        int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
          ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), m.secret.c_str());
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
    }
  }
  return SSH_AUTH_DENIED;
}

// User authentication with the methods in order, each that the server still accepts.
Result<void> Authenticate(ssh_session s, const AuthSet& auth) {
  std::vector<std::string> attempted{"none"};
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Fail(Sprintf("ssh: handshake failed: %s", ssh_get_error(s)));
  int allowed = ssh_userauth_list(s, nullptr);
  for (const auto& m : auth.methods) {
    if ((allowed & MethodBit(m.kind)) == 0) continue;
    std::string name = MethodName(m.kind);
    if (std::find(attempted.begin(), attempted.end(), name) == attempted.end()) {
      attempted.push_back(name);
    }
    rc = TryMethod(s, m);
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Fail(Sprintf("ssh: handshake failed: %s", ssh_get_error(s)));
    if (rc == SSH_AUTH_PARTIAL) allowed = ssh_userauth_list(s, nullptr);
  }
  return Fail(Sprintf(
      "ssh: handshake failed: ssh: unable to authenticate, attempted methods %v, no supported "
      "methods remain",
      attempted));
}

// Key exchange, host-key check and user authentication on an open stream. The session takes
// the stream; on failure both are gone.
Result<ssh_session> handshake(UniqueFd stream, const std::string& host_name,
                              const ClientConfig& cfg) {
  auto hp = SplitHostPort(host_name);
  if (!hp) return Fail(hp.error());
  ssh_session s = ssh_new();
  if (s == nullptr) return Fail("ssh: cannot create a session");
  std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> guard(s, ssh_free);

  const Duration limit = cfg.handshake_limit;
  bool process_config = false;  // no ~/.ssh/config or /etc/ssh/ssh_config: the record decides
  unsigned int port = static_cast<unsigned>(std::atoi(hp->second.c_str()));
  long secs =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + 5;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->first.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  for (const auto& m : cfg.auth.methods) {
    if (m.kind == AuthMethod::Kind::kAgent) {
      ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, m.agent_socket.c_str());
    }
  }
  if (auto ok = cfg.host_key.Configure(s); !ok) return Fail(ok.error());
  socket_t fd = stream.Release();
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);  // the session owns the socket from here on

  HandshakeTimer timer(fd, limit);
  std::optional<Error> failure;
  if (ssh_connect(s) != SSH_OK) {
    failure = Error(ssh_get_error(s));
  } else if (auto ok = cfg.host_key.Check(s, host_name); !ok) {
    failure = ok.error();
  } else if (auto ok = Authenticate(s, cfg.auth); !ok) {
    failure = ok.error();
  }
  if (timer.Stop()) {
    return Fail(Sprintf("ssh handshake with %s timed out after %s", host_name, limit));
  }
  if (failure) return Fail(*failure);
  return guard.release();
}

}  // namespace

void SetWorkspaceMode(bool on) { g_workspace_mode.store(on); }
bool WorkspaceMode() { return g_workspace_mode.load(); }

std::string addr(const Client& c) {
  return c.Host + ":" + std::to_string(c.Port == 0 ? 22 : c.Port);
}

std::string userOrDefault(const Client& c) {
  if (!c.User.empty()) return c.User;
  std::string u = Env("USERNAME");
  return !u.empty() ? u : "root";
}

std::vector<std::string> candidateKeys(const Client& c) {
  if (!c.KeyPath.empty()) return {c.KeyPath};
  // The panel's own key files belong to the panel's machine, not to a workspace's hosts.
  if (WorkspaceMode()) return {};
  std::string home = HomeDir();
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* name : kDefaultKeyNames) {
    std::string p = JoinPath(JoinPath(home, ".ssh"), name);
    if (FileExists(p)) out.push_back(p);
  }
  return out;
}

Result<AuthSet> authMethods(const Client& c) {
  AuthSet set;
  std::string sock = Env("SSH_AUTH_SOCK");
  if (!sock.empty() && !WorkspaceMode()) {
    auto count = AgentKeyCount(sock);
    if (count && *count > 0) {
      set.methods.push_back({AuthMethod::Kind::kAgent, nullptr, "", sock});
      set.labels.push_back("ssh-agent");
    }
  }
  std::vector<std::string> unusable;
  std::string pass = keyPassphrase(c);
  for (const auto& path : candidateKeys(c)) {
    if (path == c.KeyPath && !c.KeyProblem.empty()) {
      unusable.push_back(c.KeyProblem);
      continue;
    }
    auto key = LoadPrivateKey(path, pass);
    if (!key) {
      unusable.push_back(Sprintf("%s: %v", path, key.error()));
      continue;
    }
    set.methods.push_back({AuthMethod::Kind::kKey, *key, "", ""});
    set.labels.push_back("key " + path);
  }
  if (!c.Password.empty()) {
    set.methods.push_back({AuthMethod::Kind::kPassword, nullptr, c.Password, ""});
    set.methods.push_back({AuthMethod::Kind::kKeyboardInteractive, nullptr, c.Password, ""});
    set.labels.push_back("password");
  }
  if (!set.methods.empty()) {
    if (!unusable.empty() && !c.KeyPath.empty()) {
      set.labels.push_back("unusable key " + Join(unusable, "; "));
    }
    return set;
  }
  std::string msg = Sprintf(
      "no SSH credentials for %s: set a password for this environment, or authorize a key with "
      "`ssh-copy-id %s@%s`",
      c.Host, userOrDefault(c), c.Host);
  if (!unusable.empty()) msg += " (keys tried \xE2\x80\x94 " + Join(unusable, "; ") + ")";
  return Fail(msg);
}

Result<ClientConfig> clientConfig(const Client& c) {
  auto auth = authMethods(c);
  if (!auth) return Fail(auth.error());
  auto check = hostKeyCallback(c.HostKeyScope);
  if (!check) return Fail(check.error());
  ClientConfig cfg;
  cfg.user = userOrDefault(c);
  cfg.auth = std::move(*auth);
  cfg.host_key = std::move(*check);
  cfg.timeout = c.Timeout > Duration::zero() ? c.Timeout : kDefaultConnectTimeout;
  cfg.handshake_limit =
      c.HandshakeTimeout > Duration::zero() ? c.HandshakeTimeout : kDefaultHandshakeLimit;
  return cfg;
}

Result<std::shared_ptr<Connection>> connect(const Client& c) {
  // Missing credentials or an unreadable known_hosts file fail before any network traffic.
  auto cfg = clientConfig(c);
  if (!cfg) return Fail(cfg.error());
  const std::string target = addr(c);
  const Context reach = Context::WithReach(Context::Background(), !c.RefuseThisMachine);

  if (!c.Bastion || c.Bastion->Host.empty()) {
    auto fd = DefaultHostGate().Dial(target, cfg->timeout, {.reach = reach});
    if (!fd) return Fail(Errorf("failed to connect to %s: %w", c.Host, fd.error()));
    auto s = handshake(std::move(*fd), target, *cfg);
    if (!s) return Fail(Errorf("failed to connect to %s: %w", c.Host, s.error()));
    return Connection::Start(*s, target);
  }

  // The first hop is this layer's own connect: it holds the caller's limits whatever the
  // bastion's record says.
  Client first_hop = *c.Bastion;
  first_hop.RefuseThisMachine = first_hop.RefuseThisMachine || c.RefuseThisMachine;
  auto bastion = connect(first_hop);
  if (!bastion) return Fail(Errorf("failed to connect to bastion: %w", bastion.error()));
  std::shared_ptr<Connection> via = *bastion;
  // The bastion dials the far end, but where it leads is judged here as every other connect is.
  if (auto ok = CheckHopTarget(target, cfg->timeout, reach); !ok) {
    via->Close();
    return Fail(Errorf("failed to dial target from bastion: %w", ok.error()));
  }
  auto channel = via->OpenDirectTCPIP(c.Host, c.Port == 0 ? 22 : c.Port);
  if (!channel) {
    via->Close();
    return Fail(Errorf("failed to dial target from bastion: %w", channel.error()));
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    via->Close();
    return Fail(
        Errorf("failed to dial target from bastion: %w", Error::FromErrno("socketpair", errno)));
  }
  UniqueFd inner(pair[0]);
  auto outer = std::make_shared<UniqueFd>(pair[1]);
  std::shared_ptr<Channel> hop = *channel;
  // The bridge ends when the inner connection closes its end; the bastion goes with it. It is
  // detached: it ends by itself once the inner connection, which the caller owns, is closed,
  // and the pointers it holds keep the hop alive until then.
  std::thread([outer, hop, via] {
    Relay(outer->get(), *hop);
    hop->Close();
    via->Close();
  }).detach();

  auto s = handshake(std::move(inner), target, *cfg);
  if (!s) {
    via->Close();
    return Fail(Errorf("failed to create target ssh connection: %w", s.error()));
  }
  auto conn = Connection::Start(*s, target);
  conn->OnEnd([via] { via->Close(); });
  return conn;
}

std::string Client::AuthSummary() const {
  auto set = authMethods(*this);
  if (!set) return "none";
  return Join(set->labels, ", ");
}

Result<std::string> Client::Run(std::string_view command) const {
  auto conn = connect(*this);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<Connection> c = *conn;
  auto ch = c->OpenSession();
  if (!ch) {
    c->Close();
    return Fail(Errorf("failed to create session: %w", ch.error()));
  }
  // The sinks run on the connection's thread and own what they write into.
  auto out = std::make_shared<OutputBuffer>(kRunStdoutLimit);
  auto err = std::make_shared<OutputBuffer>(kRunStderrLimit);
  (*ch)->SetStdoutSink([out](std::string_view d) { out->Write(d); });
  (*ch)->SetStderrSink([err](std::string_view d) { err->Write(d); });
  auto run = (*ch)->Exec(std::string(command));
  if (run) run = (*ch)->Wait();
  (*ch)->Close();
  c->Close();
  if (!run) {
    return Fail(Errorf("command execution failed: %v, stderr: %s", run.error(), err->String()));
  }
  return out->String();
}

std::string Client::Signature() const {
  std::string pw;
  if (!Password.empty() || !Passphrase.empty()) {
    std::string digest = Sha256(Password + std::string(1, '\0') + Passphrase);
    pw = "|pw:" + HexEncode(digest.substr(0, 8));
  }
  // Connections checked against one workspace's known_hosts are never lent to another.
  std::string scope = HostKeyScope.empty() ? "" : "|scope:" + HostKeyScope;
  std::string via = Bastion ? "|via:" + Bastion->Signature() : "";
  // A connection opened for a caller who reaches this machine is never lent to one who does not.
  std::string refuse = RefuseThisMachine ? "|not-here" : "";
  return Sprintf("%s@%s:%d:%s%s%s%s%s", User, Host, Port, KeyPath, pw, scope, via, refuse);
}

}  // namespace vl::ssh
