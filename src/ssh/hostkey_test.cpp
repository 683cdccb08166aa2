/*
 * Tests host-key trust from the naming of files up to whole connects against a test SSH server.
 * The first tests call the path and callback functions directly; the fixture tests run commands
 * through a Client and then compare the known_hosts file and the full error text. Environment
 * overrides choose the shared file and strict mode, and last only for their scope.
 */
#include "ssh/hostkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace vl::ssh {
namespace {

using testing::ClientFor;
using testing::ScopedEnv;
using testing::Sshd;

// Each replaced character gives exactly one "_": the six characters of "../../" give six, and two
// three-byte characters give two.
TEST(SshSafeScope, KeepsOnlyPortableCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Team A.1", "Team_A_1"},
      {"ab-c_D9", "ab-c_D9"},
      {"../../etc/passwd", "______etc_passwd"},  // cannot leave the folder
      {"caf\xC3\xA9", "caf_"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeScope(c.in), c.want) << c.in;
}

TEST(SshKnownHostsPath, SharedFileOrOnePerWorkspace) {
  {
    ScopedEnv env("VL_KNOWN_HOSTS", nullptr);
    EXPECT_EQ(knownHostsPath(""), "config/known_hosts");
  }
  ScopedEnv env("VL_KNOWN_HOSTS", "/srv/kh");
  EXPECT_EQ(knownHostsPath(""), "/srv/kh");
  EXPECT_EQ(knownHostsPath("Team A.1"), "config/known_hosts.d/Team_A_1");
}

TEST(SshHostKeyCallback, CreatesTheWorkspaceFileAndReadsStrictMode) {
  testing::WorkDir work;
  struct Case {
    const char* value;
    bool strict;
  } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"", false}};
  // The first pass creates the folder and file; the later passes run the same call on a file that
  // already exists.
  for (const auto& c : cases) {
    ScopedEnv strict("VL_SSH_STRICT", c.value);
    auto check = hostKeyCallback("ws 1");
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->path(), "config/known_hosts.d/ws_1");
    EXPECT_EQ(check->strict(), c.strict) << c.value;
  }
  // The folder may be listed by others, but the file itself is for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat("config/known_hosts.d/ws_1", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("config/known_hosts.d", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(SshHostKeyCallback, AnUnusableFileFailsBeforeAnyConnect) {
  testing::WorkDir work;
  ASSERT_TRUE(MkdirAll("kh-is-a-folder"));
  ScopedEnv env("VL_KNOWN_HOSTS", "kh-is-a-folder");
  Client c;
  c.Host = "127.0.0.1";
  c.Port = 1;  // nothing would answer; the error must come first
  c.Password = "x";
  auto r = c.Run("true");
  ASSERT_FALSE(r);
  // Opening a folder for reading alone would succeed; the O_CREAT in hostKeyCallback makes the
  // open fail here. The text has no "failed to connect" prefix, unlike the refusals that come from
  // Check.
  EXPECT_EQ(r.error().message(),
            "opening known_hosts kh-is-a-folder: open kh-is-a-folder: is a directory");
}

class SshHostKeys : public testing::SshdTest {
 protected:
  std::string HostName() const { return sshd_->addr(); }
  // "<missing>" keeps an absent file apart from an empty one, which the strict-mode test relies
  // on.
  std::string Lines() const { return ReadFile(known_hosts_).value_or("<missing>"); }
};

TEST_F(SshHostKeys, FirstUseRecordsOneLineAndLaterConnectsAcceptIt) {
  testing::LogCapture log;
  ASSERT_TRUE(client_.Run("true"));
  ASSERT_TRUE(client_.Run("true"));
  // Compares the whole file, so a second line for the same host would fail the test as well.
  EXPECT_EQ(Lines(), sshd_->KnownHostsLine() + "\n");
  std::string trusted = Sprintf("ssh: trusted new host %s (%s), recorded in %s", HostName(),
                                sshd_->HostKeyFingerprint(), known_hosts_);
  std::string text = log.Text();
  size_t first = text.find(trusted);
  ASSERT_NE(first, std::string::npos) << text;
  // Searches again from just behind the first match, so a repeated log message is found.
  EXPECT_EQ(text.find(trusted, first + 1), std::string::npos) << "logged twice";
}

// Covers both refusing results of the libssh lookup, a changed key and a key of another type,
// which share one message.
TEST_F(SshHostKeys, AChangedKeyIsRefusedEvenWithoutStrictMode) {
  // The host is on record with another key, of the same type and of another type.
  for (const char* type : {"ed25519", "rsa"}) {
    auto other = sshd_->MakeKey(std::string("other_") + type, "", type);
    ASSERT_TRUE(other) << other.error().message();
    auto pub = ReadFile(*other + ".pub");
    ASSERT_TRUE(pub);
    // A public key file holds type, base64 and an optional comment; a known_hosts line needs only
    // the first two.
    auto f = Fields(*pub);
    // The server does not listen on port 22, so the host must stand in brackets with its port; a
    // bare address would not match and the host would count as unknown.
    std::string line = Sprintf("[127.0.0.1]:%d %s %s\n", sshd_->port(), f[0], f[1]);
    ASSERT_TRUE(WriteFile(known_hosts_, line, 0600));
    // With strict mode off an unknown host would be accepted, so the refusal can only come from
    // the record that does not match.
    ScopedEnv strict("VL_SSH_STRICT", nullptr);
    auto r = client_.Run("true");
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().message(),
              Sprintf("failed to connect to 127.0.0.1: ssh: HOST KEY MISMATCH for %s \xE2\x80\x94 "
                      "got %s, which does not match %s. This can indicate a man-in-the-middle "
                      "attack. If the host was legitimately reinstalled, remove its line from %s "
                      "and reconnect",
                      HostName(), sshd_->HostKeyFingerprint(), known_hosts_, known_hosts_))
        << type;
    EXPECT_EQ(Lines(), line) << "the file must stay as it was";
  }
}

TEST_F(SshHostKeys, StrictModeRefusesAnUnknownHostAndAcceptsAKnownOne) {
  ScopedEnv strict("VL_SSH_STRICT", "1");
  auto r = client_.Run("true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            Sprintf("failed to connect to 127.0.0.1: ssh: unknown host %s (key %s); "
                    "VL_SSH_STRICT=1 forbids trust-on-first-use \xE2\x80\x94 add the host to %s",
                    HostName(), sshd_->HostKeyFingerprint(), known_hosts_));
  // The file exists because hostKeyCallback creates it before the connect, but strict mode returns
  // before anything is appended.
  EXPECT_EQ(Lines(), "");
  // Strict mode is still on here. A matching record is accepted before the strict flag is looked
  // at, and the "#" line is skipped as a comment.
  ASSERT_TRUE(WriteFile(known_hosts_, "# hosts\n" + sshd_->KnownHostsLine() + "\n", 0600));
  auto ok = client_.Run("echo ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ok\n");
}

// The scope alone selects the file: the relative path is made from "Team A.1", and the shared file
// must not even be created.
TEST_F(SshHostKeys, AWorkspaceScopeKeepsItsOwnFile) {
  testing::WorkDir work;
  client_.HostKeyScope = "Team A.1";
  ASSERT_TRUE(client_.Run("true"));
  EXPECT_EQ(ReadFile("config/known_hosts.d/Team_A_1").value_or(""), sshd_->KnownHostsLine() + "\n");
  EXPECT_FALSE(FileExists(known_hosts_))
      << "the shared file (VL_KNOWN_HOSTS) plays no part for a workspace";
}

}  // namespace
}  // namespace vl::ssh
