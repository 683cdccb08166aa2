// Connects over this machine's backend against real peers: Debian's openvpn as the server on
// loopback (inside a network namespace of the test's own, where it may make its tun device), and
// Debian's oathtool for the one-time codes a custom command receives.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/own_network.h"
#include "base/testing/processes.h"
#include "base/testing/scoped_env.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {
namespace {

using namespace std::chrono_literals;
using vl::testing::InOwnNetwork;
using vl::testing::ScopedEnv;
using vl::testing::ServiceScript;
using vl::testing::TempDir;

// Polls every 50 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. The predicate runs many times and must bear repeating.
template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Finds the password files by the start of their name, directly in the folder and not below it.
std::vector<std::string> PasswordFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::string_view(name).starts_with(".vl-ovpn.txt.vl-secret-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Waits up to 20 seconds for the attempt to leave dialing. On a timeout it returns what it read
// last, which may be empty or still dialing, so callers check both.
std::optional<Attempt> Outcome(std::string_view client) {
  std::optional<Attempt> a;
  Within(20s, [&] {
    a = lastAttempt(client);
    return a && a->State != "dialing";
  });
  return a;
}

std::vector<std::string> CmdLine(pid_t pid) {
  auto raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return {};
  // The kernel ends each argument with a zero byte, so "a\0b\0" splits into a, b and an empty
  // piece, which is dropped below. The length of 1 is needed because a plain "\0" would convert to
  // an empty separator.
  std::vector<std::string> out = Split(*raw, std::string_view("\0", 1));
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    clearAttempts();
    ASSERT_TRUE(MkdirAll(bin_.path()).has_value());
  }
  // Background work must end before the members are destroyed, since it may still use the folders
  // and the environment they restore.
  void TearDown() override { WaitBackground(); }

  vl::testing::WorkDir wd_{"vl-vpn-peers"};
  // The folders are declared before the variables that use their paths. Members are destroyed in
  // reverse, so the environment is restored before the folders go.
  TempDir bin_{"vl-vpn-bin"};
  TempDir conf_{"vl-vpn-conf"};
  TempDir tmp_{"vl-vpn-tmp"};
  // The test's own folder comes first and /usr/sbin is left out, so the openvpn found is the one a
  // test puts there, not the installed one.
  ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", conf_.path()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

bool Gone(pid_t pid) {
  return Within(10s, [&] { return !vl::testing::Alive(pid); });
}

// Connect, Disconnect and a refused sign-in against a real OpenVPN server: the openvpn the panel
// starts is followed until the tunnel is up or it ends, and Disconnect ends it.
TEST_F(RealPeers, OpenVPNSignsInWithSavedCredentials) {
  if (!FileExists("/usr/sbin/openvpn")) GTEST_SKIP() << "openvpn is not installed";
  // A link under the test's folder gives the client a path of its own to check in the command
  // line, and can later be swapped for a broken program.
  ASSERT_EQ(::symlink("/usr/sbin/openvpn", bin_.File("openvpn").c_str()), 0);
  std::string why = InOwnNetwork([&] {
    auto server =
        ServiceScript::Start("openvpn.sh", "vl-ovpn-server", "the OpenVPN server", {"s3cret pass"});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    // The script prints two words, which go into the config below as the server's port and the
    // path of its CA file.
    auto words = Split(TrimSpace((*server)->output()), " ");
    ASSERT_EQ(words.size(), 2u) << (*server)->output();
    std::string arrived = (*server)->dir().File("arrived.txt");
    std::string pidfile = tmp_.File("client.pid");
    // The config lies one folder deeper to show that subfolders are searched; the profile is still
    // called just Lab.
    std::string config = conf_.File("openvpn/work/Lab.ovpn");
    ASSERT_TRUE(MkdirAll(DirName(config)).has_value());
    // With "dev null" the client makes no tunnel device of its own, and writepid tells the test
    // which process to inspect.
    ASSERT_TRUE(WriteFile(config, "client\ndev null\nproto udp\nremote 127.0.0.1 " + words[0] +
                                      "\nca " + words[1] + "\nnobind\nwritepid " + pidfile +
                                      "\nverb 3\n")
                    .has_value());

    auto st = Detect();
    ASSERT_EQ(st.Clients.size(), 1u);
    EXPECT_EQ(st.Clients[0].ID, "openvpn");
    // Nothing was started yet, so there is nothing to disconnect; this changes only while a
    // started openvpn is being followed.
    EXPECT_FALSE(st.Clients[0].CanDisconnect);
    ASSERT_EQ(st.Clients[0].Profiles.size(), 1u);
    EXPECT_EQ(st.Clients[0].Profiles[0].Name, "Lab");

    auto t0 = std::chrono::steady_clock::now();
    // The profile is asked for as "lab", and the messages still use the stored spelling Lab. The
    // call returns while dialing, and the result is picked up through lastAttempt.
    auto a = ConnectWithCreds("openvpn", "lab", {"ann", "s3cret pass", "", ""});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->State, "dialing");
    EXPECT_EQ(a->Message, "OpenVPN is connecting Lab with saved credentials.");
    auto out = Outcome("openvpn");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->State, "connected") << out->Message;
    EXPECT_EQ(out->Message, "OpenVPN connected Lab.");

    // The password file waits for OpenVPN to read it, private to the panel's account.
    auto files = PasswordFiles(tmp_.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat sb {};
    ASSERT_EQ(::stat(files[0].c_str(), &sb), 0);
    // The mask keeps the permission and special bits and drops the file type, so this demands
    // exactly read and write for the owner.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(*ReadFile(files[0]), "ann\ns3cret pass\n");

    ASSERT_TRUE(Within(10s, [&] { return FileExists(pidfile); }));
    pid_t pid = vl::testing::PidIn(pidfile);
    // The command line names the password file only, because other accounts can usually read a
    // process's arguments. OpenVPN takes the user name from the file's first line and the password
    // from its second.
    EXPECT_EQ(CmdLine(pid), (std::vector<std::string>{bin_.File("openvpn"), "--config", config,
                                                      "--auth-user-pass", files[0]}));
    EXPECT_EQ(ReadFile(arrived).value_or(""), "ann\ns3cret pass\n");
    // In a process group of its own, which the panel ends.
    EXPECT_EQ(::getpgid(pid), pid);

    st = Detect();
    EXPECT_TRUE(st.Clients[0].CanDisconnect);
    EXPECT_EQ(st.Clients[0].State, "connected");
    EXPECT_EQ(st.Clients[0].Profiles[0].State, "connected");
    EXPECT_TRUE(st.Clients[0].Profiles[0].CanDisconnect);

    auto d = Disconnect("openvpn", "Lab");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->State, "disconnected");
    EXPECT_EQ(d->Message, "Disconnected Lab.");
    EXPECT_TRUE(Gone(pid));
    EXPECT_TRUE(vl::testing::ProcessesWithArg(config).empty());
    // Once the process is gone, the profile has no state at all rather than a disconnected one.
    st = Detect();
    EXPECT_FALSE(st.Clients[0].CanDisconnect);
    EXPECT_TRUE(st.Clients[0].Profiles[0].State.empty());

    // A wrong password: OpenVPN hears AUTH_FAILED and ends, and the attempt says so.
    a = ConnectWithCreds("openvpn", "Lab", {"ann", "wrong", "", ""});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    out = Outcome("openvpn");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->State, "failed");
    EXPECT_TRUE(Contains(out->Message, "AUTH_FAILED")) << out->Message;
    EXPECT_TRUE(out->Message.starts_with("OpenVPN could not connect Lab: ")) << out->Message;
    EXPECT_EQ(ReadFile(arrived).value_or(""), "ann\nwrong\n");
    // The failed client has to end by itself; no Disconnect is called here.
    EXPECT_TRUE(Within(10s, [&] { return vl::testing::ProcessesWithArg(config).empty(); }));
    EXPECT_FALSE(Detect().Clients[0].CanDisconnect);

    // Gone ten seconds after the start at the latest.
    WaitBackground();
    // The clock started before the first connection, whose password file is kept for about ten
    // seconds. Nine allows some slack while still showing that the file was not removed early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
    EXPECT_TRUE(PasswordFiles(tmp_.path()).empty());

    // A program that does not start takes its password file along at once.
    ASSERT_EQ(::unlink(bin_.File("openvpn").c_str()), 0);
    ASSERT_TRUE(WriteFile(bin_.File("openvpn"), "not a program").has_value());
    // The call itself succeeds even though the program cannot run; the failure arrives as the
    // outcome of the attempt.
    auto failed = ConnectWithCreds("openvpn", "Lab", {"ann", "pw", "", ""});
    ASSERT_TRUE(failed.has_value()) << failed.error().message();
    out = Outcome("openvpn");
    EXPECT_EQ(out->State, "failed");
    EXPECT_TRUE(out->Message.starts_with("Could not start OpenVPN: ")) << out->Message;
    EXPECT_TRUE(PasswordFiles(tmp_.path()).empty());
  });
  // The text is empty when the block ran; otherwise it says why no namespace could be made, and
  // the test is skipped, not failed.
  if (!why.empty()) GTEST_SKIP() << "no network namespace of our own here: " << why;
}

TEST_F(RealPeers, WithoutSavedCredentialsOpenVPNHasNoWindowToAsk) {
  // A script that does nothing is enough, since the connection is refused for want of credentials.
  // It must be executable to be found as a program.
  ASSERT_TRUE(WriteFile(bin_.File("openvpn"), "#!/bin/sh\n").has_value());
  ASSERT_EQ(::chmod(bin_.File("openvpn").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(conf_.File("openvpn")).has_value());
  ASSERT_TRUE(WriteFile(conf_.File("openvpn/Lab.ovpn"), "client\n").has_value());
  auto a = Connect("openvpn", "Lab");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(errNoWindow));
  EXPECT_EQ(a.error().message(),
            "OpenVPN has no window on this machine to ask for a sign-in; save a user name and "
            "password for this connection");
  // A password without a user name does not make a sign-in either.
  EXPECT_FALSE(ConnectWithCreds("openvpn", "Lab", {"", "pw", "", "JBSWY3DP"}).has_value());
}

// A failure comes back as text instead of stopping the test, so the comparison with a code fails
// and prints the reason.
std::string Oathtool(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {"oathtool"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = RunProcess(spec);
  if (!r || !r->Success()) return "oathtool failed: " + (r ? r->err : r.error().message());
  return std::string(TrimSpace(r->out));
}

TEST_F(RealPeers, CustomCommandGetsTheCodeOathtoolGives) {
  if (LookPath("oathtool").empty()) GTEST_SKIP() << "oathtool is not installed";
  const std::string secret = "JBFHX9CSUMMI2IFV";
  std::string got = wd_.File("env.txt");
  // The command writes the four variables it receives, separated by bars. An empty password still
  // takes up its place, so the split gives four fields.
  auto saved = SaveCustomProfile({"", "Office", "",
                                  "printf '%s|%s|%s|%s' \"$VL_VPN_PROFILE\" "
                                  "\"$VL_VPN_USER\" \"$VL_VPN_PASS\" \"$VL_VPN_OTP\" > " +
                                      got,
                                  "", true});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The second spelling is the same secret in lower case with spaces, as people often copy it, and
  // must give the same codes.
  for (std::string written : {secret, std::string("jbsw y3dp ehpk 3pxp")}) {
    std::string before = Oathtool({"--totp", "-b", secret});
    auto a = ConnectWithCreds("custom", "office", {"ann", "", "", written});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The command runs in the background; its file and its outcome can be read only once it has
    // finished.
    WaitBackground();
    std::string after = Oathtool({"--totp", "-b", secret});
    auto out = lastAttempt("custom");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->State, "connected") << out->Message;
    auto fields = Split(ReadFile(got).value_or(""), "|");
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "Office");
    EXPECT_EQ(fields[1], "ann");
    EXPECT_EQ(fields[2], "");
    // The code is compared as text of six characters, so leading zeros have to be kept.
    ASSERT_EQ(fields[3].size(), 6u);
    // The code of the moment the command started: the step may turn meanwhile.
    EXPECT_TRUE(fields[3] == before || fields[3] == after)
        << fields[3] << " vs " << before << "/" << after;
  }

  // The same codes at fixed times, step edges included.
  for (int64_t t : {59LL, 1111111109LL, 1234567890LL, 1800000029LL, 1800000030LL}) {
    auto code = GenerateTOTP(secret, FromUnix(t));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, Oathtool({"--totp", "-b", "--now", "@" + std::to_string(t), secret})) << t;
  }
}

}  // namespace
}  // namespace vl::vpnclient
