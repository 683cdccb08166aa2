// Fetch and update of a clone whose origin is an ssh remote, through OpenSSH's sshd on loopback:
// the authorization header is never handed to git for it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "gitrepo/git_test_support.h"
#include "gitrepo/local.h"
#include "gitrepo/worktree.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::gitrepo {
namespace {

using testing::Sh;

TEST(GitOverSSH, RemoteGetsNoHeader) {
  VL_SKIP_WITHOUT_TEST_USER();
  ASSERT_TRUE(ssh::testing::EnsureTestUser());
  auto sshd = ssh::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto key = (*sshd)->AddKey("git_client");
  ASSERT_TRUE(key) << key.error().message();

  // The remote must be readable and writable by the login user.
  ssh::testing::TempDir tmp("vl-gitssh", ssh::testing::kServerReadable);
  Sh(tmp.path(),
     "git init -q --bare -b main remote.git && git clone -q remote.git seed 2>/dev/null && cd seed "
     "&& echo one > f && git add f && git commit -qm one && git push -q origin main && cd .. && "
     "chmod -R a+rwX remote.git && git config --file remote.git/config core.sharedRepository "
     "world && chown -R " +
         std::string(ssh::testing::kTestUser) + " remote.git");
  std::string url = "ssh://" + std::string(ssh::testing::kTestUser) +
                    "@127.0.0.1:" + std::to_string((*sshd)->port()) + tmp.File("remote.git");
  vl::testing::ScopedEnv ssh_cmd("GIT_SSH_COMMAND",
                                 "ssh -i " + *key +
                                     " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                     "-o BatchMode=yes -o LogLevel=ERROR");
  Sh(tmp.path(), "git clone -q " + url + " clone");
  std::string dir = tmp.File("clone");
  Sh(tmp.File("seed"), "git remote set-url origin " + url);

  // A git that records the configuration entries handed to it through the environment.
  Sh(tmp.path(),
     "mkdir bin && printf '#!/bin/sh\\necho \"count=$GIT_CONFIG_COUNT key=$GIT_CONFIG_KEY_0\" >> " +
         tmp.File("env.log") + "\\nexec /usr/bin/git \"$@\"\\n' > bin/git && chmod +x bin/git");
  const char* path = std::getenv("PATH");
  vl::testing::ScopedEnv env("PATH", tmp.File("bin") + ":" + (path ? path : ""));

  Sh(tmp.path(),
     "cd seed && echo two >> f && git commit -qam two && git -c safe.directory='*' push -q origin "
     "main");
  const std::string header = "Authorization: " + basicAuth("ada", "s3cret-token");
  auto pulled = Pull(Context::Background(), dir, header);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->Commits, 1);
  auto log = ReadFile(tmp.File("env.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("count= key="), std::string::npos) << *log;
  EXPECT_EQ(log->find("extraHeader"), std::string::npos) << *log;
}

}  // namespace
}  // namespace vl::gitrepo
