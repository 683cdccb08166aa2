// The host readings: the parser's table, the remote sampler's guards on a fake runner, and a
// real POSIX host over the sshd fixture.
#include "api/modules/load_tests/target_sampler.h"

#include <gtest/gtest.h>

#include <future>

#include "api/core/exec/exec.h"
#include "base/random.h"
#include "base/testing/scoped_env.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::load_tests {
namespace {

// Compares all four figures in each case, so a case also proves that the figures it gives as {}
// stay unset.
TEST(HostMetrics, ParseTable) {
  struct Case {
    std::string name, output;
    std::optional<double> cpu, mem, disk, load;
  };
  // The free -m case ends its lines in \r\n and gives (800 - 300) / 800 = 62.5%. With an idle
  // figure of 101 the result would be -1, which is clamped to 0.
  std::vector<Case> cases = {
      {"top idle", "%Cpu(s):  2.0 us,  1.0 sy,  0.0 ni, 96.5 id,  0.0 wa", 3.5, {}, {}, {}},
      {"idle above 100", "%Cpu(s): 0.0 us, 101.0 id", 0.0, {}, {}, {}},
      {"free -m",
       "              total        used        free      shared  buff/cache   available\r\n"
       "Mem:            800         400         100           0         300         300\r\n",
       {},
       62.5,
       {},
       {}},
      {"short Mem line", "Mem: 800 400", {}, {}, {}, {}},
      {"load", "0.52 0.40 0.33 2/345 12345", {}, {}, {}, 0.52},
      {"busy load", "17.44 7.94 9.36 7/300 27958\n", {}, {}, {}, 17.44},
      {"load with one decimal", "0.5 0.40 0.33 2/345 12345", {}, {}, {}, {}},
      {"df",
       "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 20G 9.1G 10G 48% /",
       {},
       {},
       48.0,
       {}},
      {"later line wins", "0.10 0.40 0.33 2/345 1\n1.25 0.40 0.33 2/345 1", {}, {}, {}, 1.25},
      {"date only", "2025-03-14 09:15:02 UTC", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseHostMetrics(c.output);
    EXPECT_EQ(r.CPU, c.cpu) << c.name;
    EXPECT_EQ(r.Mem, c.mem) << c.name;
    EXPECT_EQ(r.Disk, c.disk) << c.name;
    EXPECT_EQ(r.Load, c.load) << c.name;
  }
}

// Takes one sampler through its refusals in order: a caller that times out, one that comes while
// the command is still held, and an answer without usable figures. The second check needs the busy
// flag left set by the first.
TEST(HostMetrics, RemoteSamplerGuards) {
  actions::Env env;
  env.ID = "box";
  env.Type = "linux";
  env.Host = "10.0.0.9";
  // The fake runner blocks on this, which keeps the command in flight until the test lets it go.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The df row does set Disk, but the sampler wants CPU, memory or load, so this counts as no
  // reading.
  std::string answer = "2025-03-14 09:15:02 UTC\n/dev/sda1 20G 9.1G 10G 48% /\n";
  // The store may be null here, since only the default runner uses it.
  auto s = targetSampler(nullptr, env, [&](std::string_view cmd, Duration timeout) {
    EXPECT_EQ(timeout, std::chrono::seconds(20));
    EXPECT_NE(std::string(cmd).find("cat /proc/loadavg"), std::string::npos);
    released.wait();
    return actions::RunResult{answer, std::nullopt};
  });
  ASSERT_TRUE(s);
  // Far below the command's 20 s, so the caller gives up while the task goes on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto first = (*s)(ctx);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the host did not answer in time");
  // This context has no deadline, so the refusal can only come from the busy flag.
  auto busy = (*s)(Context::Background());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "the previous reading has not come back yet");
  release.set_value();
  Result<loadgen::TargetReading> r = Fail("not yet");
  // The released command still has to return and clear the flag. Retrying every 10 ms, 200 times
  // at most, gives it about 2 s.
  for (int i = 0; i < 200; i++) {
    r = (*s)(Context::Background());
    if (r || r.error().message() != "the previous reading has not come back yet") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the host's answer had no readings in it");

  // The type is checked before a command is built, so no runner is needed.
  env.Type = "k8s";
  auto k8s = targetSampler(nullptr, env);
  ASSERT_FALSE(k8s);
  EXPECT_EQ(k8s.error().message(), "host readings are not available for a Kubernetes environment");
}

// Runs the real command over SSH, to show that a host's actual output yields all four figures.
TEST(HostMetrics, PosixHostOverSSH) {
  VL_SKIP_WITHOUT_TEST_USER();
  ASSERT_TRUE(ssh::testing::EnsureTestUser());
  auto sshd = ssh::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  vl::testing::ScopedEnv known("VL_KNOWN_HOSTS", (*sshd)->dir() + "/known_hosts");
  vl::testing::ScopedEnv no_key("VL_CRED_KEY", nullptr);
  auto key = (*sshd)->AddKey("id_env");
  ASSERT_TRUE(key) << key.error().message();
  actions::Env env;
  env.ID = "box-" + RandomHex(4);
  env.Type = "";  // an SSH host; a loopback "linux" one would be the panel's own machine
  env.Host = (*sshd)->host();
  env.Port = (*sshd)->port();
  env.Username = ssh::testing::kTestUser;
  env.TargetKey = *key;
  env.RefuseThisMachine = false;  // the sshd fixture listens here; the reading is the test's own
  // The aliasing constructor with an empty owner: the pointer refers to the desktop store without
  // owning it, so nothing is deleted when it goes.
  std::shared_ptr<cfgstore::Store> store(std::shared_ptr<cfgstore::Store>(),
                                         &cfgstore::DesktopStore());
  std::string seen;
  // Does the default runner's work and also keeps the raw output, which is printed when a figure
  // is missing.
  auto s = targetSampler(store, env, [&](std::string_view cmd, Duration timeout) {
    auto r = api::core::RunEnvCommandTimeout(store, cmd, timeout, env);
    seen = r.output;
    return r;
  });
  ASSERT_TRUE(s) << s.error().message();
  // The background task writes seen before it stores its result, so seen can be read once this
  // call has returned a reading.
  auto r = (*s)(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->CPU.has_value()) << seen;
  EXPECT_TRUE(r->Mem.has_value()) << seen;
  EXPECT_TRUE(r->Load.has_value()) << seen;
  EXPECT_TRUE(r->Disk.has_value()) << seen;
}

}  // namespace
}  // namespace vl::modules::load_tests
