/*
 * Checks which credentials a client record offers, how its pool key is built and how it connects.
 * The SshAuthMethods tests need no server: key files and an agent decide the result. The
 * SshThisMachine tests put an echo server on loopback, whose accept count shows whether a refusal
 * came before the connect. SshRealServer adds a fresh known_hosts file per test, and SshBastions
 * three sshd processes that accept one key, from which chains are built. Workspace mode, the
 * dial-control hook and environment variables belong to the whole process, so a test that sets one
 * must put it back before it ends.
 */
#include "ssh/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/wait.h"
#include "ssh/connect.h"
#include "ssh/connection.h"
#include "ssh/pool.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace vl::ssh {
namespace {

using vl::testing::WaitUntil;

using namespace std::chrono_literals;
using testing::Agent;
using testing::ClientFor;
using testing::ScopedEnv;
using testing::Sshd;
using testing::SshdOptions;
using testing::TempDir;

// HOME has to be set: getenv returns null for a missing variable, and a std::string cannot be
// built from null.
std::string Home() { return std::getenv("HOME"); }

// Writes a key pair made by ssh-keygen into `dir` and returns the private key's path.
std::string KeyIn(const std::string& dir, const std::string& name, const std::string& pass = "",
                  const std::string& type = "ed25519") {
  // An empty `pass` gives ssh-keygen an empty -N, which writes the key unencrypted.
  std::string path = dir + "/" + name;
  // EXPECT, because ASSERT returns without a value and so does not compile in a function that
  // returns a string. After a failure the path is still returned, and the caller's own checks fail
  // on it.
  auto r = testing::RunTool({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", pass, "-f", path});
  EXPECT_TRUE(r) << r.error().message();
  return path;
}

// Keeps the order of the set, so a comparison with the result also checks the order in which the
// methods are offered.
std::vector<AuthMethod::Kind> Kinds(const AuthSet& set) {
  std::vector<AuthMethod::Kind> out;
  for (const auto& m : set.methods) out.push_back(m.kind);
  return out;
}

// Keeps two places for keys apart: `dir_` for keys a test names in KeyPath or loads into an agent,
// and `ssh_dir_` for the default files that are found without being named.
class SshAuthMethods : public ::testing::Test {
 protected:
  // HOME must point at a directory that may be lost, since TearDown removes its whole .ssh
  // directory and not just the keys the test wrote.
  void SetUp() override {
    auto d = TempDir::Make("vl-keys");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    ssh_dir_ = Home() + "/.ssh";
    ASSERT_TRUE(MkdirAll(ssh_dir_, 0700));
  }
  void TearDown() override {
    // The error code keeps remove_all from throwing, so a failed removal does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(ssh_dir_, ec);
  }
  std::unique_ptr<TempDir> dir_;
  std::string ssh_dir_;
};

// With neither password nor agent, the missing file leaves no method, so authMethods fails and its
// message carries the reason for the key. AuthSummary turns the same failure into "none". The user
// in the hint is root because the record names none, which also needs USERNAME to be unset.
TEST_F(SshAuthMethods, AMissingKeyAloneIsNoCredential) {
  Client c;
  c.Host = "h.example";
  c.KeyPath = dir_->File("nope");
  auto set = authMethods(c);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            Sprintf("no SSH credentials for h.example: set a password for this environment, or "
                    "authorize a key with `ssh-copy-id root@h.example` (keys tried \xE2\x80\x94 "
                    "%s: open %s: no such file or directory)",
                    c.KeyPath, c.KeyPath));
  EXPECT_EQ(c.AuthSummary(), "none");
}

// A password keeps the set usable, so the key problem becomes a label instead of an error. Two
// methods face two labels here, but not one to one: both methods stand behind "password", and the
// unusable key has no method.
TEST_F(SshAuthMethods, UnusableKeysAreReportedOnlyForANamedKey) {
  // Lies in the default place for the whole test. The first half must not mention it, because a
  // named key replaces the default files.
  ASSERT_TRUE(WriteFile(ssh_dir_ + "/id_ed25519", "not a key", 0600));
  Client c;
  c.Host = "h";
  c.Password = "pw";
  c.KeyPath = dir_->File("missing");
  auto named = authMethods(c);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(Kinds(*named),
            (std::vector{AuthMethod::Kind::kPassword, AuthMethod::Kind::kKeyboardInteractive}));
  EXPECT_EQ(named->labels,
            (std::vector<std::string>{"password", Sprintf("unusable key %s: open %s: no such file "
                                                          "or directory",
                                                          c.KeyPath, c.KeyPath)}));
  c.KeyPath.clear();  // the default files: the unreadable one is left out silently
  auto defaults = authMethods(c);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->labels, std::vector<std::string>{"password"});
}

// The RSA key is written first and still comes second, so the order comes from the list of default
// names and not from the age of the files.
TEST_F(SshAuthMethods, DefaultKeyFilesInTheirOrder) {
  std::string rsa = KeyIn(ssh_dir_, "id_rsa", "", "rsa");
  std::string ed = KeyIn(ssh_dir_, "id_ed25519");
  Client c;
  c.Host = "h";
  EXPECT_EQ(c.AuthSummary(), "key " + ed + ", key " + rsa);
}

// Whether the key opened is read from the labels. In the third row the set still succeeds, because
// the password is a method of its own, but the key is not among the labels.
TEST_F(SshAuthMethods, EncryptedKeysOpenWithThePassphraseOrElseThePassword) {
  std::string key = KeyIn(dir_->path(), "id_enc", "s3cret");
  struct Case {
    const char* passphrase;
    const char* password;
    bool usable;
  } cases[] = {
      {"s3cret", "", true},
      {"", "s3cret", true},
      {"wrong", "s3cret", false},  // a passphrase wins over the password
      {"", "", false},
  };
  for (const auto& cs : cases) {
    Client c;
    c.Host = "h";
    c.KeyPath = key;
    c.Passphrase = cs.passphrase;
    c.Password = cs.password;
    auto set = authMethods(c);
    // Selects the last row alone: with no password and a locked key no method is left, so
    // authMethods itself fails. The first row has an empty password too, but its key opens.
    if (std::string(cs.password).empty() && !cs.usable) {
      ASSERT_FALSE(set);
      EXPECT_NE(set.error().message().find(key + ": ssh: this private key is passphrase protected"),
                std::string::npos)
          << set.error().message();
      continue;
    }
    ASSERT_TRUE(set) << set.error().message();
    // An opened key is listed before the password, so the first label is enough to tell. For the
    // wrong passphrase the label found there is not the key's.
    bool has_key = !set->labels.empty() && set->labels[0] == "key " + key;
    EXPECT_EQ(has_key, cs.usable) << cs.passphrase << "/" << cs.password;
  }
}

// Goes through four states of the agent: empty, holding a key, not named in the environment, and
// named by a socket that does not exist. In three of them the summary is just the password, so an
// agent that cannot help is left out without an error.
TEST_F(SshAuthMethods, TheAgentComesFirstWhenItHoldsKeys) {
  auto agent = Agent::Start();
  ASSERT_TRUE(agent) << agent.error().message();
  Client c;
  c.Host = "h";
  c.Password = "pw";
  {
    // The inner block limits the variable: once it closes, SSH_AUTH_SOCK has its earlier value
    // again. The check after the block expects that to be unset.
    ScopedEnv sock("SSH_AUTH_SOCK", (*agent)->socket());
    EXPECT_EQ(c.AuthSummary(), "password") << "an agent without keys offers nothing";
    ASSERT_TRUE((*agent)->Add(KeyIn(dir_->path(), "id_agent")));
    EXPECT_EQ(c.AuthSummary(), "ssh-agent, password");
  }
  EXPECT_EQ(c.AuthSummary(), "password") << "without SSH_AUTH_SOCK the agent is not asked";
  ScopedEnv dead("SSH_AUTH_SOCK", dir_->File("no-such-socket"));
  EXPECT_EQ(c.AuthSummary(), "password");
}

// Agent, default key file and password are all in place before the mode is switched on, so what
// vanishes from the summary vanishes because of the mode.
TEST_F(SshAuthMethods, WorkspaceModeOffersOnlyTheEnvironmentsOwnCredentials) {
  auto agent = Agent::Start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE((*agent)->Add(KeyIn(dir_->path(), "id_agent")));
  ScopedEnv sock("SSH_AUTH_SOCK", (*agent)->socket());
  KeyIn(ssh_dir_, "id_ed25519");
  std::string named = KeyIn(dir_->path(), "id_env");
  Client c;
  c.Host = "h";
  c.Password = "pw";
  // Must stay before SetWorkspaceMode(true): a failing ASSERT leaves the test at once, and the
  // mode would stay on for the tests that follow. Between the two switches there are only EXPECTs
  // for the same reason.
  ASSERT_EQ(c.AuthSummary(), "ssh-agent, key " + ssh_dir_ + "/id_ed25519, password");
  SetWorkspaceMode(true);
  EXPECT_EQ(c.AuthSummary(), "password");
  c.KeyPath = named;
  EXPECT_EQ(c.AuthSummary(), "key " + named + ", password");
  c.Password.clear();
  c.KeyPath.clear();
  // Without a named key or a password nothing is left, although the agent and the default key file
  // are still there.
  EXPECT_EQ(c.AuthSummary(), "none");
  SetWorkspaceMode(false);
}

// The first and last checks run without the scoped variable, so "root" is expected only where
// USERNAME is unset in the environment of the test run.
TEST(SshClientRecord, UserAndAddressDefaults) {
  Client c;
  c.Host = "h";
  EXPECT_EQ(addr(c), "h:22");
  EXPECT_EQ(userOrDefault(c), "root");
  {
    ScopedEnv user("USERNAME", "alice");
    EXPECT_EQ(userOrDefault(c), "alice");
  }
  c.Port = 2222;
  c.User = "bob";
  EXPECT_EQ(addr(c), "h:2222");
  EXPECT_EQ(userOrDefault(c), "bob");
}

// Spells the pool key out in full, because two clients with equal strings share connections. It
// starts as user@host:port:key, with the port as given (0, not 22). Marks for the machine flag,
// the secrets, the scope and the bastion follow only when they apply.
TEST(SshClientRecord, Signature) {
  Client base;
  base.Host = "h";
  base.User = "u";
  base.KeyPath = "/k";
  // A record nobody cleared is held off this machine, and pooled apart from one that is not.
  Client held = base;
  // `held` was copied before the flag is cleared on `base`, so it keeps the default and gets the
  // extra mark.
  EXPECT_EQ(held.Signature(), "u@h:0:/k|not-here");
  base.RefuseThisMachine = false;
  EXPECT_EQ(base.Signature(), "u@h:0:/k");

  Client pw = base;
  pw.Password = "secret";
  // The secrets enter as 16 hex digits and not as text. Password alone, password with passphrase,
  // and passphrase alone give three different values, so a change to either one leads to a new
  // connection.
  EXPECT_EQ(pw.Signature(), "u@h:0:/k|pw:b6ee1274488c3da8");
  pw.Passphrase = "pp";
  EXPECT_EQ(pw.Signature(), "u@h:0:/k|pw:5319d08dc739ece3");
  Client phrase_only = base;
  phrase_only.Passphrase = "pp";
  EXPECT_EQ(phrase_only.Signature(), "u@h:0:/k|pw:7935a17bff2d8c63");

  Client slow = base;
  slow.Timeout = 99s;
  EXPECT_EQ(slow.Signature(), base.Signature()) << "the time-out does not split the pool";

  Client scoped = base;
  scoped.HostKeyScope = "ws-a";
  scoped.RefuseThisMachine = false;
  EXPECT_EQ(scoped.Signature(), "u@h:0:/k|scope:ws-a");

  Client hop = base;
  hop.Bastion = std::make_shared<Client>(scoped);
  hop.HostKeyScope = "ws-a";
  // The bastion's whole signature follows "via:", its scope included. Two clients for the same
  // target through different bastions therefore do not share a connection.
  EXPECT_EQ(hop.Signature(), "u@h:0:/k|scope:ws-a|via:u@h:0:/k|scope:ws-a");
}

// ---- Callers who may not reach this machine ----

// This machine's first interface address other than loopback, or "" when it has none.
std::string OwnAddress() {
  // Link-local addresses are passed over too: an IPv6 one cannot be dialled without also naming
  // its interface.
  for (const IP& ip : InterfaceAddrs()) {
    if (!ip.IsLoopback() && !ip.IsLinkLocal()) return ip.String();
  }
  return "";
}

// A listener waits at the port in question, so a connect that slipped through would be counted.
// The first part runs each spelling of this machine with the flag set; the second clears the flag
// and expects the connect to arrive.
TEST(SshThisMachine, AClientHeldOffThisMachineConnectsToNoAddressOfIt) {
  auto kh = TempDir::Make("vl-kh");
  ASSERT_TRUE(kh);
  ScopedEnv known_hosts("VL_KNOWN_HOSTS", (*kh)->File("known_hosts"));
  auto echo = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo) << echo.error().message();
  const int port = (*echo)->port();
  struct Case {
    std::string host;
    std::string dialled;  // the address the refusal names; empty: whichever comes first
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"localhost", ""}, {"127.0.0.2", "127.0.0.2"}};
  // The interface address is the row that loopback tests cannot replace: it looks like any other
  // host's address and is known as local only by comparing it with the interfaces. A machine
  // without one just loses the row.
  if (std::string own = OwnAddress(); !own.empty()) {
    cases.push_back({own, own});
  } else {
    std::fprintf(stderr, "this machine has no address besides loopback: no interface row\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Client held;
    held.Host = c.host;
    held.Port = port;
    held.Password = "x";
    held.RefuseThisMachine = true;
    auto out = held.Run("true");
    ASSERT_FALSE(out);
    const std::string& text = out.error().message();
    EXPECT_TRUE(text.starts_with("failed to connect to " + c.host + ": dial tcp ")) << text;
    EXPECT_TRUE(text.ends_with(" is an address of this machine, which the caller may not reach"))
        << text;
    // "localhost" may resolve to an IPv4 or an IPv6 address, so the full text is compared only
    // where the address is known beforehand.
    if (!c.dialled.empty()) {
      EXPECT_EQ(text, Sprintf("failed to connect to %s: dial tcp %s: refused: %s is an address "
                              "of this machine, which the caller may not reach",
                              c.host, JoinHostPort(c.dialled, std::to_string(port)), c.dialled));
    }
    // The refusal must still be recognised under the "failed to connect to" text that Run puts
    // around it, and must not count as a host that failed to answer.
    EXPECT_TRUE(IsThisMachineRefusal(out.error()));
    EXPECT_FALSE(HostDidNotAnswer(out.error()));
    // Through the pool as well: a pooled connection is never lent across the flag.
    EXPECT_FALSE(RunPooled(held, "true").ok());
  }
  // Covers both ways in, Run and RunPooled, for all rows at once.
  EXPECT_EQ((*echo)->accepted(), 0) << "a refused client connected";

  // Without the flag the same address is dialled (the echo server is no SSH server).
  Client free;
  free.RefuseThisMachine = false;
  free.Host = "127.0.0.1";
  free.Port = port;
  free.Password = "x";
  // Bounds the wait for a server that does not speak SSH; the default would allow 30 s.
  free.HandshakeTimeout = 2s;
  auto out = free.Run("true");
  ASSERT_FALSE(out);
  EXPECT_FALSE(IsThisMachineRefusal(out.error())) << out.error().message();
  // The server may count the connection a little after the client has seen it open, so the count
  // is waited for.
  EXPECT_TRUE(WaitUntil([&] { return (*echo)->accepted() >= 1; }, 10s));
}

// Tests the dialer and the host gate directly, without a Client, and gives the same address in
// several spellings. A check on the text of the host would miss some of them; a check on the
// resolved address catches them all.
TEST(SshThisMachine, TheDialerChecksEveryResolvedAddressBeforeConnecting) {
  auto echo = vl::testing::EchoServer::Start();
  ASSERT_TRUE(echo) << echo.error().message();
  const std::string port = std::to_string((*echo)->port());
  const std::string addr = "127.0.0.1:" + port;
  // All name 127.0.0.1. "127.1" is the short form, and 2130706433 is the address as one number:
  // 127 * 16777216 + 1.
  std::vector<std::string> spellings = {addr, "127.1:" + port, "localhost:" + port,
                                        "2130706433:" + port};
  if (std::string own = OwnAddress(); !own.empty()) spellings.push_back(JoinHostPort(own, port));
  // A dial that names no reach carries none, like one whose reach leaves this machine out.
  const std::pair<const char*, DialOptions> held[] = {
      {"no reach", {}},
      {"reach without this machine", {.reach = Context::WithReach(Context::Background(), false)}},
  };
  for (const auto& [name, options] : held) {
    for (const std::string& at : spellings) {
      auto refused = DialTCP(at, 5s, options);
      ASSERT_FALSE(refused) << name << ", " << at;
      EXPECT_TRUE(IsThisMachineRefusal(refused.error())) << refused.error().message();
      // Callers tell a refusal from a failed connect by this, so the two kinds must not overlap.
      EXPECT_FALSE(IsDialError(refused.error())) << "nothing was dialled";
      // The host gate leaves no mark for it: the host did answer nothing, it was not asked.
      auto gated = DefaultHostGate().Dial(at, 5s, options);
      ASSERT_FALSE(gated) << name << ", " << at;
      EXPECT_TRUE(IsThisMachineRefusal(gated.error()));
    }
  }
  EXPECT_EQ((*echo)->accepted(), 0);

  // The gate has just refused this address many times. That it now lets the dial through shows
  // that those refusals did not mark the host as dead.
  auto dialled = DefaultHostGate().Dial(addr, 5s, {.reach = Context::SystemReach()});
  ASSERT_TRUE(dialled) << dialled.error().message();
  // Exactly one connection in the whole test: this one.
  EXPECT_TRUE(WaitUntil([&] { return (*echo)->accepted() == 1; }, 10s));
  // A name that leads nowhere is not refused for being here.
  auto elsewhere = DialTCP("no-such-host.invalid:22", 5s);
  // The dial names no reach, yet the error is the failed lookup: there is no address to judge.
  // Names under .invalid are reserved and do not resolve.
  ASSERT_FALSE(elsewhere);
  EXPECT_FALSE(IsThisMachineRefusal(elsewhere.error())) << elsewhere.error().message();
  EXPECT_EQ(elsewhere.error().message(), "dial tcp: lookup no-such-host.invalid: no such host");
}

// The far end of a bastion hop, which the bastion dials, is judged here as a direct connect is:
// by the reach, and by the dial-control hook at the address it resolves to.
TEST(SshThisMachine, TheFarEndOfABastionHopIsJudgedToo) {
  // Port 22 needs no listener here, since CheckHopTarget judges the address and the connect is
  // left to the bastion.
  std::vector<std::string> here = {"127.0.0.1:22", "localhost:22", "127.1:22"};
  if (std::string own = OwnAddress(); !own.empty()) here.push_back(JoinHostPort(own, "22"));
  for (const std::string& at : here) {
    auto held = CheckHopTarget(at, 2s, Context::Background());
    ASSERT_FALSE(held) << at;
    EXPECT_TRUE(IsThisMachineRefusal(held.error())) << held.error().message();
    // The same spelling passes once the reach covers this machine, so the refusal above came from
    // the reach and not from the name.
    EXPECT_TRUE(CheckHopTarget(at, 2s, Context::SystemReach())) << at;
  }
  // A name only the bastion knows is the bastion's to resolve.
  EXPECT_TRUE(CheckHopTarget("db.no-such-host.invalid:5432", 2s, Context::Background()));
  EXPECT_TRUE(CheckHopTarget("192.0.2.10:22", 2s, Context::Background()));

  std::vector<std::string> shown;
  // The hook holds a reference to the local `shown`, so it must be removed before the test
  // returns.
  SetDialControl([&](std::string_view network, std::string_view address, int) -> Result<void> {
    shown.push_back(std::string(network) + " " + std::string(address));
    return Fail("this address is not reachable");
  });
  auto controlled = CheckHopTarget("192.0.2.10:22", 2s, Context::SystemReach());
  // Comes before the ASSERT, which would otherwise leave the test with the hook still installed.
  SetDialControl(nullptr);
  ASSERT_FALSE(controlled);
  EXPECT_EQ(controlled.error().message(), "dial tcp 192.0.2.10:22: this address is not reachable");
  // The hook is asked once, and with the resolved form: the network is "tcp4", although the error
  // text says plain "tcp".
  EXPECT_EQ(shown, std::vector<std::string>{"tcp4 192.0.2.10:22"});
}

// ---- Against a real sshd ----

class SshRealServer : public ::testing::Test {
 protected:
  // The servers' host keys are recorded in a file that goes away with the test, so neither the
  // user's own entries nor another test's can affect the check.
  void SetUp() override {
    auto d = TempDir::Make("vl-kh");
    ASSERT_TRUE(d);
    kh_ = std::move(*d);
    env_ = std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", kh_->File("known_hosts"));
  }
  std::unique_ptr<TempDir> kh_;
  // Declared after `kh_` and so destroyed before it: the variable is restored while the directory
  // it points into still exists.
  std::unique_ptr<ScopedEnv> env_;
};

// Each server accepts a single kind of authentication, so a login proves that this very method
// worked and no other stepped in.
TEST_F(SshRealServer, EveryAuthenticationForm) {
  struct Case {
    const char* name;
    SshdOptions server;
    // Fills the client; may start an agent kept in `agent`.
    std::function<void(const Sshd&, Client&, std::unique_ptr<Agent>&)> setup;
  };
  SshdOptions keys_only{.password = false, .keyboard_interactive = false};
  SshdOptions password_only{.password = true, .keyboard_interactive = false, .pubkey = false};
  SshdOptions kbdint_only{.password = false, .keyboard_interactive = true, .pubkey = false};
  Case cases[] = {
      {"agent", keys_only,
       [](const Sshd& s, Client& c, std::unique_ptr<Agent>& agent) {
         auto a = Agent::Start();
         ASSERT_TRUE(a);
         agent = std::move(*a);
         auto key = s.AddKey("id_agent");
         ASSERT_TRUE(key);
         ASSERT_TRUE(agent->Add(*key));
         c.KeyPath.clear();
       }},
      {"plain key file", keys_only,
       [](const Sshd& s, Client& c, std::unique_ptr<Agent>&) {
         auto key = s.AddKey("id_plain");
         ASSERT_TRUE(key);
         c.KeyPath = *key;
       }},
      {"encrypted key with its passphrase", keys_only,
       [](const Sshd& s, Client& c, std::unique_ptr<Agent>&) {
         auto key = s.AddKey("id_enc", "k-pass");
         ASSERT_TRUE(key);
         c.KeyPath = *key;
         c.Passphrase = "k-pass";
       }},
      {"encrypted key opened with the password", keys_only,
       [](const Sshd& s, Client& c, std::unique_ptr<Agent>&) {
         // The key was encrypted with the text that is then given as the password, and the server
         // takes keys only. The login can succeed only if the password opened the key.
         auto key = s.AddKey("id_enc2", "shared-secret");
         ASSERT_TRUE(key);
         c.KeyPath = *key;
         c.Password = "shared-secret";
       }},
      {"encrypted RSA key in PEM form", keys_only,
       [](const Sshd& s, Client& c, std::unique_ptr<Agent>&) {
         auto key = s.AddKey("id_rsa_pem", "pem-pass", "rsa", true);
         ASSERT_TRUE(key);
         c.KeyPath = *key;
         c.Passphrase = "pem-pass";
       }},
      {"password", password_only,
       [](const Sshd&, Client& c, std::unique_ptr<Agent>&) {
         c.KeyPath.clear();
         c.Password = testing::kTestPassword;
       }},
      {"keyboard-interactive", kbdint_only,
       [](const Sshd&, Client& c, std::unique_ptr<Agent>&) {
         c.KeyPath.clear();
         c.Password = testing::kTestPassword;
       }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    VL_SKIP_WITHOUT_TEST_USER();
    auto sshd = Sshd::Start(cs.server);
    ASSERT_TRUE(sshd) << sshd.error().message();
    Client c = ClientFor(**sshd, "");
    std::unique_ptr<Agent> agent;
    // An ASSERT inside the setup leaves just the lambda. The loop goes on with a half-filled
    // client, and the failure then shows a second time at Run.
    cs.setup(**sshd, c, agent);
    // Declared after `agent`, so the variable is restored before the agent is destroyed. It stays
    // empty for the rows without an agent.
    std::optional<ScopedEnv> sock;
    if (agent) sock.emplace("SSH_AUTH_SOCK", agent->socket());
    auto out = c.Run("id -un");
    ASSERT_TRUE(out) << out.error().message() << "\n" << (*sshd)->Log();
    // The remote user's own name proves which account was logged in to, not merely that a command
    // ran.
    EXPECT_EQ(*out, std::string(testing::kTestUser) + "\n");
  }
}

// The list in the message shows that one password was tried in both forms. "none" is the opening
// request by which an SSH client learns what the server accepts.
TEST_F(SshRealServer, AWrongPasswordIsRefused) {
  VL_SKIP_WITHOUT_TEST_USER();
  auto sshd = Sshd::Start({.pubkey = false});
  ASSERT_TRUE(sshd);
  Client c = ClientFor(**sshd, "", "not-the-password");
  auto out = c.Run("true");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "failed to connect to 127.0.0.1: ssh: handshake failed: ssh: unable to authenticate, "
            "attempted methods [none password keyboard-interactive], no supported methods remain");
}

// The error carries the exit status and stderr. What the command wrote to stdout before it failed
// is not part of the message.
TEST_F(SshRealServer, RunKeepsStderrForAFailedCommand) {
  VL_SKIP_WITHOUT_TEST_USER();
  auto sshd = Sshd::Start();
  ASSERT_TRUE(sshd);
  auto key = (*sshd)->AddKey("id");
  ASSERT_TRUE(key);
  auto out = ClientFor(**sshd, *key).Run("echo partial; echo broken >&2; exit 2");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "command execution failed: Process exited with status 2, stderr: broken\n");
}

// The TCP connect succeeds and then nothing is said, so the connect limit cannot end the wait and
// HandshakeTimeout has to.
TEST_F(SshRealServer, AHandshakeThatNeverCompletesTimesOut) {
  auto mute = vl::testing::MuteListener::Start();
  ASSERT_TRUE(mute);
  Client c;
  c.RefuseThisMachine = false;
  c.Host = "127.0.0.1";
  c.Port = (*mute)->port();
  c.Password = "x";
  c.HandshakeTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto out = c.Run("true");
  ASSERT_FALSE(out);
  // 10 s leaves room for a slow machine above the 1 s limit and is still well below the 30 s
  // default, so ignoring the field would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out.error().message(),
            Sprintf("failed to connect to 127.0.0.1: ssh handshake with 127.0.0.1:%d timed out "
                    "after 1s",
                    (*mute)->port()));
}

TEST_F(SshRealServer, TheDialControlHookCanRefuseTheTarget) {
  VL_SKIP_WITHOUT_TEST_USER();
  auto sshd = Sshd::Start();
  ASSERT_TRUE(sshd);
  SetDialControl([](std::string_view, std::string_view, int) -> Result<void> {
    return Fail("this address is not reachable from workspace mode");
  });
  auto out = ClientFor(**sshd, "", "pw").Run("true");
  // Removed before the ASSERT, so that a failure here does not block the dials of later tests.
  SetDialControl(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            Sprintf("failed to connect to 127.0.0.1: dial tcp %s: this address is not reachable "
                    "from workspace mode",
                    (*sshd)->addr()));
}

// Three separate servers, so that the log and the sessions of each show which hop was reached.
class SshBastions : public SshRealServer {
 protected:
  void SetUp() override {
    SshRealServer::SetUp();
    // An ASSERT or a skip in the base SetUp returns from that function only, so the derived one
    // has to look for itself before it starts servers.
    if (HasFatalFailure() || IsSkipped()) return;
    for (auto* s : {&first_, &second_, &target_}) {
      VL_SKIP_WITHOUT_TEST_USER();
      auto started = Sshd::Start();
      ASSERT_TRUE(started) << started.error().message();
      *s = std::move(*started);
    }
    // Has to follow the loop: the key is made on the first server and authorized on the other two,
    // so all three must exist.
    key_ = dir_key();
  }
  std::string dir_key() {
    // One key, authorized on all three servers.
    auto key = first_->AddKey("id_chain");
    EXPECT_TRUE(key);
    // EXPECT does not stop the function, so the empty string is returned here before the missing
    // key could be used.
    if (!key) return std::string();
    EXPECT_TRUE(second_->Authorize(*key));
    EXPECT_TRUE(target_->Authorize(*key));
    return *key;
  }
  // target <- second <- first: the first hop is dialled directly.
  Client Chain() {
    // Built from the outermost hop inwards, because make_shared copies the record: a hop must be
    // complete before it becomes another's bastion. Changing the returned client later leaves the
    // hops as they are.
    Client hop1 = ClientFor(*first_, key_);
    Client hop2 = ClientFor(*second_, key_);
    hop2.Bastion = std::make_shared<Client>(hop1);
    Client t = ClientFor(*target_, key_);
    t.Bastion = std::make_shared<Client>(hop2);
    return t;
  }
  std::unique_ptr<Sshd> first_, second_, target_;
  std::string key_;
};

// The output alone would also come from a direct connect, so the logs must show a login on all
// three servers.
TEST_F(SshBastions, ATwoHopChainReachesTheTarget) {
  Client t = Chain();
  auto r = RunPooled(t, "echo through");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, "through\n");
  for (auto* s : {first_.get(), second_.get(), target_.get()}) {
    EXPECT_TRUE(Contains(s->Log(), "Accepted publickey for vltest")) << s->Log();
  }
  // Every hop's key was checked and recorded, each under its own address.
  std::string kh = ReadFile(kh_->File("known_hosts")).value_or("");
  for (auto* s : {first_.get(), second_.get(), target_.get()}) {
    EXPECT_TRUE(Contains(kh, s->KnownHostsLine())) << kh;
  }
}

// The target's connection runs inside the bastion's, so closing the outer handle has to bring down
// both hops.
TEST_F(SshBastions, TheBastionClosesWhenTheTargetConnectionEnds) {
  auto conn = connect(Chain());
  ASSERT_TRUE(conn) << conn.error().message();
  // Makes the later checks meaningful: an empty list proves a close only if there was a session
  // before.
  ASSERT_FALSE(first_->SessionPids().empty());
  (*conn)->Close();
  (*conn)->Wait();
  // Wait covers the target's connection. The servers notice the end of theirs a little later, so
  // their sessions are polled.
  EXPECT_TRUE(WaitUntil([&] { return first_->SessionPids().empty(); }))
      << "the first hop's connection is still open";
  EXPECT_TRUE(WaitUntil([&] { return second_->SessionPids().empty(); }));
}

// Breaks the chain at three points in turn: the dial to the bastion, the dial from the bastion to
// the target, and the login on the target. The three messages start differently, which tells the
// user where to look.
TEST_F(SshBastions, FailuresNameTheHopThatFailed) {
  Client t = ClientFor(*target_, key_);
  // No usable bastion.
  Client dead = ClientFor(*first_, key_);
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  dead.Port = *closed;
  t.Bastion = std::make_shared<Client>(dead);
  auto r = connect(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      Sprintf("failed to connect to bastion: failed to connect to 127.0.0.1: dial tcp "
              "127.0.0.1:%d: connect: connection refused",
              *closed)))
      << r.error().message();

  // The bastion cannot reach the target.
  Client far = ClientFor(*target_, key_);
  // The same closed port as before, but now it is the bastion that gets no connection while its
  // own login works.
  far.Port = *closed;
  far.Bastion = std::make_shared<Client>(ClientFor(*first_, key_));
  r = connect(far);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to dial target from bastion: "))
      << r.error().message();

  // The target refuses the credentials.
  Client stranger = ClientFor(*target_, "", "wrong-password");
  stranger.Bastion = std::make_shared<Client>(ClientFor(*first_, key_));
  r = connect(stranger);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "failed to create target ssh connection: ssh: handshake failed:"))
      << r.error().message();
  // In the last two cases the bastion was already connected when the next step failed, so
  // something has to close it on the error path.
  EXPECT_TRUE(WaitUntil([&] { return first_->SessionPids().empty(); }))
      << "a failed hop must close the bastion connection";
}

TEST_F(SshBastions, AClientHeldOffThisMachineIsRefusedAtTheFirstHop) {
  // Only the target carries the flag: the first hop, dialled by the panel, holds it too.
  Client t = Chain();
  t.RefuseThisMachine = true;
  std::vector<std::string> logs;
  // The log lengths are kept, so that only the lines written after this point count below.
  for (auto* s : {first_.get(), second_.get(), target_.get()}) logs.push_back(s->Log());
  auto r = connect(t);
  ASSERT_FALSE(r);
  // The prefix appears twice because the chain is opened by recursion: the target asks for the
  // second hop, which asks for the first, and each level adds its own.
  EXPECT_EQ(r.error().message(),
            Sprintf("failed to connect to bastion: failed to connect to bastion: failed to "
                    "connect to 127.0.0.1: dial tcp %s: refused: 127.0.0.1 is an address of this "
                    "machine, which the caller may not reach",
                    first_->addr()));
  size_t i = 0;
  for (auto* s : {first_.get(), second_.get(), target_.get()}) {
    // `i` runs in step with the servers: both loops visit them in the same order.
    std::string since = s->Log().substr(logs[i++].size());
    EXPECT_FALSE(Contains(since, "Accepted")) << since;
    EXPECT_TRUE(s->SessionPids().empty());
  }
  // The same chain without the flag goes through.
  auto ok = connect(Chain());
  ASSERT_TRUE(ok) << ok.error().message();
  (*ok)->Close();
}

// An empty Host means no bastion, so the target is dialled directly and the first server sees no
// login.
TEST_F(SshBastions, ABastionWithoutAHostIsIgnored) {
  Client t = ClientFor(*target_, key_);
  t.Bastion = std::make_shared<Client>();
  auto out = t.Run("echo direct");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "direct\n");
  EXPECT_FALSE(Contains(first_->Log(), "Accepted"));
}

}  // namespace
}  // namespace vl::ssh
