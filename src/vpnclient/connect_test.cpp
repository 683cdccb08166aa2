#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "vpnclient/fake_test.h"

namespace vl::vpnclient {
namespace {

const std::string kPF = "C:\\Program Files";
const std::string kBook = "C:\\ProgramData\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
const std::string kRasdial = "C:\\Windows\\System32\\rasdial.exe";
const std::string kRasphone = "C:\\Windows\\System32\\rasphone.exe";
using Args = std::vector<std::string>;

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vl-vpnconnect-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
    clearAttempts();
    sys.vars["ProgramFiles"] = kPF;
    sys.vars["ProgramData"] = "C:\\ProgramData";
  }
  void TearDown() override {
    dials.Stop();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    clearAttempts();
  }
  Result<Attempt> connect(std::string_view id, std::string_view profile,
                          std::optional<Credentials> creds = std::nullopt) {
    auto a = connectWithCreds(sys, windowsPlatform(), dials, id, profile, creds);
    dials.Stop();
    return a;
  }
  size_t Watched() {
    std::lock_guard l(sys.mu);
    return sys.watched.size();
  }
  template <class Pred>
  static bool Within(Pred pred) {
    for (int i = 0; i < 200 && !pred(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  FakeSystem sys;
  Dials dials;
  std::filesystem::path old_;
  std::string dir_;
};

TEST_F(ConnectTest, WindowsDials) {
  sys.contents[kBook] = "[Office]\nType=2\n[Lab]\nType=2\n";
  struct Case {
    std::string name;
    std::optional<Credentials> creds;
    runResult result;
    bool startFails;
    Args rasdial;
    Args rasphone;  // empty: no dialog
    std::string state, message;
  } cases[] = {
      {"saved credentials",
       Credentials{"ann", "pw", "", ""},
       {0, "", {}},
       false,
       {"Office", "ann", "pw", "/PHONEBOOK:" + kBook},
       {},
       "connected",
       "Windows connected Office."},
      {"empty user name",
       Credentials{"", "pw", "", ""},
       {0, "", {}},
       false,
       {"Office", "/PHONEBOOK:" + kBook},
       {},
       "connected",
       "Windows connected Office."},
      {"error line",
       std::nullopt,
       {691, "Verbinde...\r\nRemote Access error 691 - Access was denied.\r\n", {}},
       false,
       {"Office", "/PHONEBOOK:" + kBook},
       {"-f", kBook, "-d", "Office"},
       "handed-off",
       "Windows could not connect Office on its own (error 691: Access was denied.), so its "
       "connect dialog is open. Finish there."},
      {"exit code only",
       std::nullopt,
       {3, "", {}},
       true,
       {"Office", "/PHONEBOOK:" + kBook},
       {"-f", kBook, "-d", "Office"},
       "failed",
       "Windows could not connect Office (error 3), and its connect dialog would not open: "
       "denied"},
      {"time-out",
       std::nullopt,
       {-1, "", errTimedOut},
       false,
       {"Office", "/PHONEBOOK:" + kBook},
       {},
       "failed",
       "Windows had not connected Office after 90 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAttempts();
    sys.runs.clear();
    sys.started.clear();
    sys.results = {c.result};
    sys.startErr = c.startFails ? std::optional<Error>(Error("denied")) : std::nullopt;
    auto a = connect("windows", "office", c.creds);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->State, "dialing");
    EXPECT_EQ(a->Message, "Windows is connecting Office.");
    ASSERT_EQ(sys.runs.size(), 1u);
    EXPECT_EQ(sys.runs[0].exe, kRasdial);
    EXPECT_EQ(sys.runs[0].args, c.rasdial);
    EXPECT_EQ(sys.runs[0].timeout, std::chrono::seconds(90));
    if (c.rasphone.empty()) {
      EXPECT_TRUE(sys.started.empty());
    } else {
      ASSERT_EQ(sys.started.size(), 1u);
      EXPECT_EQ(sys.started[0].exe, kRasphone);
      EXPECT_EQ(sys.started[0].args, c.rasphone);
    }
    auto last = lastAttempt("windows");
    EXPECT_EQ(last->State, c.state);
    EXPECT_EQ(last->Message, c.message);
    EXPECT_EQ(last->Profile, "Office");
  }
}

TEST_F(ConnectTest, ProfileChoiceAndBusy) {
  sys.contents[kBook] = "[Office]\nType=2\n[Lab]\nType=2\n";
  EXPECT_TRUE(connect("windows", "").error().Is(errPickProfile));
  EXPECT_TRUE(connect("windows", "nope").error().Is(errNoProfile));
  EXPECT_TRUE(connect("Windows", "Office").error().Is(errNoApp));
  // A dial still waiting blocks a second one of the same client only.
  ASSERT_TRUE(begin(sys, "windows", {"Lab", "dialing", "", {}}));
  EXPECT_TRUE(connect("windows", "Office").error().Is(errBusy));
  sys.isSupported = false;
  EXPECT_TRUE(connect("windows", "Office").error().Is(errUnsupported));
  EXPECT_TRUE(disconnect(sys, windowsPlatform(), "windows", "Office").error().Is(errUnsupported));
}

TEST_F(ConnectTest, OpenVPNGuiAndCommandLine) {
  sys.exes.insert(kPF + "\\OpenVPN\\bin\\openvpn-gui.exe");
  sys.trees[kPF + "\\OpenVPN\\config"] = {kPF + "\\OpenVPN\\config\\Work.ovpn"};
  const Credentials creds{"ann", "s3cret", "", ""};

  auto a = connect("openvpn", "", creds);  // no openvpn.exe: the GUI
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State, "opened");
  EXPECT_EQ(sys.started.back().args, (Args{"--connect", "Work"}));
  sys.processes.insert("openvpn-gui.exe");
  ASSERT_TRUE(connect("openvpn", "work"));
  EXPECT_EQ(sys.started.back().args, (Args{"--command", "connect", "Work"}));
  sys.startErr = Error("no such file");
  EXPECT_EQ(connect("openvpn", "Work").error().message(),
            "could not start OpenVPN GUI: no such file");
  sys.startErr.reset();

  sys.exes.insert(kPF + "\\OpenVPN\\bin\\openvpn.exe");
  sys.started.clear();
  Dials live;  // not stopped: the dial follows the program
  a = connectWithCreds(sys, windowsPlatform(), live, "openvpn", "Work", creds);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Message, "OpenVPN is connecting Work with saved credentials.");
  ASSERT_TRUE(Within([&] { return Watched() == 1; }));
  ASSERT_EQ(sys.started.size(), 1u);
  EXPECT_EQ(sys.started[0].args, (Args{"--config", kPF + "\\OpenVPN\\config\\Work.ovpn",
                                       "--auth-user-pass", "/tmp/vl-ovpn-1.txt"}));
  EXPECT_EQ(sys.tempData, (Args{"ann\ns3cret\n"}));
  sys.play(0, {"Initialization Sequence Completed"}, std::nullopt);
  ASSERT_TRUE(Within([&] { return lastAttempt("openvpn")->State != "dialing"; }));
  EXPECT_EQ(lastAttempt("openvpn")->State, "connected");
  live.Stop();
  EXPECT_EQ(sys.removed, (Args{"/tmp/vl-ovpn-1.txt"}));  // removed at shutdown at the latest

  // A connect while one runs ends that one first.
  sys.startErr = Error("exec format error");
  ASSERT_TRUE(connect("openvpn", "Work", creds));
  EXPECT_EQ(sys.ended, (std::vector<int>{0}));
  EXPECT_EQ(lastAttempt("openvpn")->Message, "Could not start OpenVPN: exec format error");
  EXPECT_EQ(sys.removed.size(), 2u);
}

// The openvpn the panel starts on this platform: followed until the tunnel is up or it ends,
// ended by Disconnect.
TEST_F(ConnectTest, PosixOpenVPNIsFollowedAndEnded) {
  sys.vars = {{"PATH", "/usr/sbin"}, {"HOME", "/h"}};
  sys.exes = {"/usr/sbin/openvpn"};
  sys.trees["/h/.config/openvpn"] = {"/h/.config/openvpn/lab.ovpn"};
  const Credentials creds{"ann", "wrong", "", ""};
  Dials live;
  auto dial = [&](int id) {
    auto a = connectWithCreds(sys, posixPlatform(), live, "openvpn", "lab", creds);
    EXPECT_TRUE(a && a->State == "dialing");
    EXPECT_TRUE(Within([&] { return Watched() == static_cast<size_t>(id) + 1; }));
  };
  auto outcome = [&] {
    EXPECT_TRUE(Within([&] { return lastAttempt("openvpn")->State != "dialing"; }));
    return *lastAttempt("openvpn");
  };
  auto row = [&] { return detect(sys, posixPlatform()).Clients.at(0); };

  // A refused sign-in: the attempt fails with OpenVPN's own line, not with its last words.
  dial(0);
  EXPECT_TRUE(row().CanDisconnect);  // it runs: the panel can end it
  sys.play(0,
           {"2026-12-28 12:07:57 TLS: tls_multi_process: initial untrusted session promoted",
            "2026-12-28 12:07:57 AUTH: Received control message: AUTH_FAILED",
            "2026-12-28 12:07:57 SIGTERM[soft,auth-failure] received, process exiting"},
           "");
  Attempt a = outcome();
  EXPECT_EQ(a.State, "failed");
  EXPECT_EQ(a.Message,
            "OpenVPN could not connect lab: AUTH: Received control message: AUTH_FAILED");
  EXPECT_FALSE(row().CanDisconnect);

  // Up, then Disconnect: the program's group is asked to end, and everything says so.
  dial(1);
  sys.play(1, {"2026-12-28 12:08:00 Initialization Sequence Completed"}, std::nullopt);
  a = outcome();
  EXPECT_EQ(a.State, "connected");
  EXPECT_EQ(a.Message, "OpenVPN connected lab.");
  Client c = row();
  EXPECT_EQ(c.State, "connected");
  EXPECT_TRUE(c.CanDisconnect);
  EXPECT_EQ(c.Profiles.at(0).State, "connected");
  EXPECT_FALSE(c.LastAttempt.has_value());  // the row says it
  auto d = disconnect(sys, posixPlatform(), "openvpn", "lab");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->State, "disconnected");
  EXPECT_EQ(d->Message, "Disconnected lab.");
  EXPECT_EQ(sys.ended, (std::vector<int>{1}));
  EXPECT_FALSE(row().CanDisconnect);
  d = disconnect(sys, posixPlatform(), "openvpn", "lab");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "OpenVPN is not connecting lab from the panel, so the panel cannot end it");

  // A tunnel that drops by itself says why.
  dial(2);
  sys.play(2, {"Initialization Sequence Completed"}, std::nullopt);
  EXPECT_EQ(outcome().State, "connected");
  sys.play(2,
           {"ERROR: Cannot ioctl TUNSETIFF tun: Device or resource busy (errno=16)",
            "Exiting due to fatal error"},
           "exit status 1");
  a = *lastAttempt("openvpn");
  EXPECT_EQ(a.State, "failed");
  EXPECT_EQ(a.Message,
            "OpenVPN ended lab: ERROR: Cannot ioctl TUNSETIFF tun: Device or resource busy "
            "(errno=16)");

  // An options error before anything else.
  dial(3);
  sys.play(3,
           {"Options error: --ca fails with 'ca.pem': No such file or directory (errno=2)",
            "Options error: Please correct these errors.", "Use --help for more information."},
           "exit status 1");
  EXPECT_EQ(outcome().Message,
            "OpenVPN could not connect lab: Options error: --ca fails with 'ca.pem': No such file "
            "or directory (errno=2)");
}

TEST(OpenVPNReason, Lines) {
  EXPECT_EQ(openVPNReason({}), "");
  EXPECT_EQ(openVPNReason({"2026-12-28 12:07:57 all fine",
                           "2026-12-28 12:07:58 SIGTERM[hard,] "
                           "received, process exiting"}),
            "all fine");
  EXPECT_EQ(openVPNReason({"RESOLVE: Cannot resolve host address: vpn.example:1194",
                           "Restart pause, 5 second(s)", "SIGTERM received, process exiting"}),
            "RESOLVE: Cannot resolve host address: vpn.example:1194");
}

TEST_F(ConnectTest, PosixOpenVPNWithoutCredentialsHasNoWindow) {
  sys.vars = {{"PATH", "/usr/sbin"}, {"HOME", "/h"}};
  sys.exes = {"/usr/sbin/openvpn"};
  sys.trees["/h/.config/openvpn"] = {"/h/.config/openvpn/lab.ovpn"};
  auto a = connectWithCreds(sys, posixPlatform(), dials, "openvpn", "lab", std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(errNoWindow));
  EXPECT_TRUE(sys.started.empty());

  // Without profiles there is nothing to dial and no window to open either.
  sys.trees.clear();
  a = connectWithCreds(sys, posixPlatform(), dials, "openvpn", "",
                       Credentials{"ann", "pw", "", ""});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(errNoWindow));
  EXPECT_TRUE(sys.started.empty());
  EXPECT_FALSE(lastAttempt("openvpn").has_value());
}

TEST_F(ConnectTest, Cisco) {
  sys.exes.insert(kPF + "\\Cisco\\Cisco Secure Client\\UI\\csc_ui.exe");
  sys.exes.insert(kPF + "\\Cisco\\Cisco Secure Client\\vpncli.exe");
  const std::string cli = kPF + "\\Cisco\\Cisco Secure Client\\vpncli.exe";

  auto a = connect("cisco", "", Credentials{"ann", "pw", "", ""});  // no server: the window
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State, "opened");
  EXPECT_EQ(a->Message,
            "Cisco Secure Client is open. Connect there; the panel sees the tunnel come up by "
            "itself.");
  EXPECT_TRUE(sys.runs.empty());

  struct Case {
    std::string name;
    std::string secret;
    runResult result;
    std::string state, message;
  } cases[] = {
      {"ok",
       "",
       {0, "  >> state: Connected\n", {}},
       "connected",
       "Cisco Secure Client connected to vpn.example.com."},
      {"error on exit 0",
       "",
       {0, "  >> ERROR: Login failed.\n", {}},
       "failed",
       "Cisco Secure Client failed: >> ERROR: Login failed."},
      {"time-out",
       "",
       {-1, "", errTimedOut},
       "failed",
       "Cisco Secure Client timed out after 90 seconds."},
      {"bad secret",
       "not-base32",
       {0, "", {}},
       "failed",
       "Invalid TOTP secret: invalid base32 TOTP secret: illegal base32 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAttempts();
    sys.runs.clear();
    sys.results = {c.result};
    a = connect("cisco", "", Credentials{"ann", "pw", "vpn.example.com", c.secret});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Message, "Cisco Secure Client is connecting to vpn.example.com.");
    EXPECT_EQ(lastAttempt("cisco")->State, c.state);
    EXPECT_EQ(lastAttempt("cisco")->Message, c.message);
    if (c.secret.empty()) {
      ASSERT_EQ(sys.runs.size(), 1u);
      EXPECT_EQ(sys.runs[0].exe, cli);
      EXPECT_EQ(sys.runs[0].args, (Args{"-s"}));
      EXPECT_EQ(sys.runs[0].stdin_text, "connect vpn.example.com\nann\npw\ny\n");
    } else {
      EXPECT_TRUE(sys.runs.empty());
    }
  }
  // With a code the script carries it before the confirmation.
  sys.runs.clear();
  const std::string secret = "JBSWY3DPEHPK3PXP";
  ASSERT_TRUE(connect("cisco", "", Credentials{"ann", "", "h", secret}));
  EXPECT_EQ(sys.runs[0].stdin_text,
            "connect h\nann\n\n" + *GenerateTOTP(secret, sys.clock) + "\ny\n");
}

TEST_F(ConnectTest, CustomDials) {
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", "", "lab-up", "", false}));
  const std::string secret = "JBSWY3DPEHPK3PXP";
  struct Case {
    std::string name;
    std::optional<Credentials> creds;
    runResult result;
    Args env;  // empty: not run
    std::string state, message;
  } cases[] = {
      {"no credentials",
       std::nullopt,
       {0, "ignored error:", {}},
       {"VL_VPN_PROFILE=Lab"},
       "connected",
       "Connected Lab."},
      {"credentials and code",
       Credentials{"ann", "", "", secret},
       {0, "", {}},
       {"VL_VPN_PROFILE=Lab", "VL_VPN_USER=ann",
        "VL_VPN_PASS=", "VL_VPN_OTP=" + *GenerateTOTP(secret, FromUnix(1'800'000'000))},
       "connected",
       "Connected Lab."},
      {"exit 3 silent",
       std::nullopt,
       {3, "", {}},
       {"VL_VPN_PROFILE=Lab"},
       "failed",
       "Lab failed: "},
      {"output clipped",
       std::nullopt,
       {1, std::string(300, 'x'), {}},
       {"VL_VPN_PROFILE=Lab"},
       "failed",
       "Lab failed: " + std::string(220, 'x') + "..."},
      {"time-out",
       std::nullopt,
       {-1, "", errTimedOut},
       {"VL_VPN_PROFILE=Lab"},
       "failed",
       "Lab timed out after 90 seconds."},
      {"bad code",
       Credentials{"ann", "pw", "", "-"},
       {0, "", {}},
       {},
       "failed",
       "Invalid TOTP secret for Lab: invalid base32 TOTP secret: illegal base32 data at input "
       "byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAttempts();
    sys.runs.clear();
    sys.results = {c.result};
    auto a = connect("custom", "", c.creds);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Message, "Connecting Lab\u2026");
    if (c.env.empty()) {
      EXPECT_TRUE(sys.runs.empty());
    } else {
      ASSERT_EQ(sys.runs.size(), 1u);
      EXPECT_TRUE(sys.runs[0].shell);
      EXPECT_EQ(sys.runs[0].exe, "lab-up");
      EXPECT_EQ(sys.runs[0].env, c.env);
      EXPECT_TRUE(sys.runs[0].stdin_text.empty());
    }
    EXPECT_EQ(lastAttempt("custom")->State, c.state);
    EXPECT_EQ(lastAttempt("custom")->Message, c.message);
  }
}

TEST_F(ConnectTest, Disconnects) {
  sys.exes.insert(kPF + "\\OpenVPN\\bin\\openvpn-gui.exe");
  sys.exes.insert(kPF + "\\Cisco\\Cisco Secure Client\\UI\\csc_ui.exe");
  sys.contents[kBook] = "[Office]\nType=2\n";
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", "", "up", "", false}));
  ASSERT_TRUE(SaveCustomProfile({"", "Home", "", "up", "home-down", false}));
  struct Case {
    std::string id, profile;
    runResult result;
    std::string err;  // empty: success
    std::string message;
  } cases[] = {
      {"openvpn", "", {}, "disconnect is not supported for OpenVPN GUI", ""},
      {"cisco", "", {}, "vpncli.exe not found", ""},
      {"custom", "lab", {}, "no disconnect command configured for Lab", ""},
      {"custom", "", {}, "say which of its connections to connect", ""},
      {"custom", "home", {0, "", {}}, "", "Disconnected Home."},
      {"custom", "home", {-1, "", errTimedOut}, "disconnect failed (-1): timed out", ""},
      {"windows", "", {0, "", {}}, "", "Disconnected Office."},
      {"windows",
       "",
       {1, "error 623 - not found", {}},
       "could not disconnect Office: error 623: not found",
       ""},
      {"Custom", "home", {}, "no such VPN app on this machine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.profile);
    sys.runs.clear();
    sys.results = {c.result};
    auto a = disconnect(sys, windowsPlatform(), c.id, c.profile);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->State, "disconnected");
      EXPECT_EQ(a->Message, c.message);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.err);
    }
  }
  sys.runs.clear();
  ASSERT_TRUE(disconnect(sys, windowsPlatform(), "custom", "Home"));
  EXPECT_EQ(sys.runs[0].env, (Args{"VL_VPN_PROFILE=Home"}));
  sys.runs.clear();
  ASSERT_TRUE(disconnect(sys, windowsPlatform(), "windows", "office"));
  EXPECT_EQ(sys.runs[0].args, (Args{"Office", "/DISCONNECT"}));
}

TEST(Clip, Texts) {
  EXPECT_EQ(clip("short", 10), "short");
  EXPECT_EQ(clip("abcdef", 4), "abcd...");
  EXPECT_EQ(clip("ab\xC3\xA9z", 3), "ab...");  // never splits a character
  EXPECT_EQ(clip("a\xFF\xFE"
                 "b",
                 10),
            "a?b");
}

TEST(RasdialReason, Lines) {
  EXPECT_EQ(rasdialReason({691, "x\nRemote Access ERROR 691: denied \n", {}}), "error 691: denied");
  EXPECT_EQ(rasdialReason({5, "error 720\n", {}}), "error 720");
  EXPECT_EQ(rasdialReason({-1, "", Error("could not start")}), "could not start");
  EXPECT_EQ(rasdialReason({7, "nothing useful", {}}), "error 7");
}

}  // namespace
}  // namespace vl::vpnclient
