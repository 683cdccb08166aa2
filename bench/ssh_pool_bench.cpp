// Sequential short commands through the SSH pool against a local sshd, side by side with
// OpenSSH's own client multiplexing over a ControlMaster connection. Run by hand (as root) with
// bench/ssh_pool_bench.sh; prints the times and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/process.h"
#include "ssh/pool.h"
#include "ssh/testing/sshd_fixture.h"
#include "ssh/testing/targets.h"

namespace {

using Steady = std::chrono::steady_clock;

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives back 1 so that main can end with `return Die(...)`. Returning, unlike a call to exit, runs
// the destructors of main's locals, the sshd fixture among them.
int Die(const std::string& what) {
  std::fprintf(stderr, "ssh_pool_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vl;
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  // atoi yields 0 for text that is not a number, so "abc", "0" and "-3" all end up as 200. The
  // divisions by runs at the end rely on a value above zero.
  if (runs <= 0) runs = 200;
  if (::geteuid() != 0) return Die("run as root: the local sshd logs in a test user");

  auto sshd = ssh::testing::Sshd::Start();
  if (!sshd) return Die(sshd.error().message());
  auto key = (*sshd)->AddKey("id_bench");
  if (!key) return Die(key.error().message());
  const std::string dir = (*sshd)->dir();
  ::setenv("VL_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  ::unsetenv("SSH_AUTH_SOCK");

  // The pool: the first run connects, the timed ones reuse the connection.
  ssh::Client c = ssh::testing::ClientFor(**sshd, *key);
  if (auto warm = ssh::RunPooled(c, "true"); !warm.ok()) return Die(warm.error->message());
  auto start = Steady::now();
  // Each command has to finish before the next starts, so this measures latency per command and
  // not throughput. One failed command ends the whole run, since a command that stopped early
  // would pull the average down.
  for (int i = 0; i < runs; ++i) {
    auto r = ssh::RunPooled(c, "true");
    if (!r.ok()) return Die(r.error->message());
  }
  double pool_ms = Millis(Steady::now() - start);

  // OpenSSH with a persistent master connection; every run is one client process over it.
  std::vector<std::string> base = {"/usr/bin/ssh",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=" + dir + "/openssh_known_hosts",
                                   "-o",
                                   "ControlMaster=auto",
                                   "-o",
                                   "ControlPath=" + dir + "/cm-%C",
                                   "-o",
                                   "ControlPersist=120",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   *key,
                                   "-p",
                                   std::to_string((*sshd)->port()),
                                   std::string(ssh::testing::kTestUser) + "@127.0.0.1"};
  // The extra words land behind the destination. There {"true"} is the remote command, while
  // {"-O", "exit"} is still taken as an option, because ssh goes on parsing options after the host
  // name.
  auto ssh_run = [&](const std::vector<std::string>& extra) {
    ProcessSpec spec;
    spec.argv = base;
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.timeout = std::chrono::seconds(30);
    return RunProcess(spec);
  };
  // With ControlMaster=auto this first client sets up the master connection, and ControlPersist
  // keeps it open after the client exits. Without this run the first timed one would also pay for
  // the key exchange and login. The message is the client's stderr if it ran and the launch error
  // if it did not.
  if (auto warm = ssh_run({"true"}); !warm || !warm->Success()) {
    return Die("openssh warm-up failed: " + (warm ? warm->err : warm.error().message()));
  }
  start = Steady::now();
  for (int i = 0; i < runs; ++i) {
    auto r = ssh_run({"true"});
    if (!r || !r->Success())
      return Die("openssh run failed: " + (r ? r->err : r.error().message()));
  }
  // Read before the master is told to exit, so its shutdown is not counted. The figure does
  // include starting one ssh process per command, a cost the pool, running inside this process,
  // does not have.
  double openssh_ms = Millis(Steady::now() - start);
  (void)ssh_run({"-O", "exit"});

  std::printf("%d sequential `true` commands against a local sshd\n", runs);
  std::printf("  velmora pool:            %8.1f ms  (%.2f ms per command)\n", pool_ms,
              pool_ms / runs);
  std::printf("  openssh ControlMaster:   %8.1f ms  (%.2f ms per command)\n", openssh_ms,
              openssh_ms / runs);
  // Above 1 the pool is the quicker one: 800 ms for OpenSSH against 200 ms for the pool prints
  // 4.00.
  std::printf("  ratio openssh / pool:    %8.2f\n", openssh_ms / pool_ms);
  return 0;
}
