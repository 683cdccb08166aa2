/*
 * Checks which VPN clients detection reports, in what state and with which profiles, against a
 * fake machine whose programs, adapters, files and clock are plain fields. A test fills those
 * fields, runs detection for the Windows or the POSIX platform, and compares the result or its
 * JSON; the parsers and the attempt functions are also called directly. Two pieces of state live
 * outside the fake: the recorded attempts, which are looked up by client id alone, and
 * config/vpn.json, which is found through the working directory. The fixture resets both around
 * each test, so tests must not run side by side in one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "vpnclient/fake_test.h"

namespace vl::vpnclient {
namespace {

// Windows paths are only strings to the fake, so these tests run on a POSIX host. Paths built from
// this must match detection's own joining of ProgramFiles and a relative path character for
// character.
const std::string kPF = "C:\\Program Files";

// Each test runs in a fresh working directory, so config/vpn.json starts missing.
class VpnTest : public ::testing::Test {
 protected:
  // Attempts outlive a test's FakeSystem, so they are cleared here as well as in TearDown; a
  // leftover one would show up as LastAttempt or make begin report busy.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vl-vpntest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
    clearAttempts();
    sys.vars["ProgramFiles"] = kPF;
  }
  // The working directory is moved back before the temporary one is deleted, so the process is not
  // left standing in a removed folder.
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    clearAttempts();
  }
  // Adds one exact path to the fake's programs. It only adds, so calling it twice leaves both
  // programs installed.
  void install(std::string_view rel) { sys.exes.insert(kPF + "\\" + std::string(rel)); }
  const Client* find(const Status& st, std::string_view id) {
    for (const auto& c : st.Clients) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  }
  FakeSystem sys;
  std::filesystem::path old_;
  std::string dir_;
};

// An empty client list must be written as [] and not left out, on a supported machine and on an
// unsupported one.
TEST_F(VpnTest, NothingInstalledIsSupportedWithAnEmptyList) {
  Status st = detect(sys, windowsPlatform());
  EXPECT_EQ(json::Write(json::ToValue(st)), R"({"supported":true,"clients":[]})");
  sys.isSupported = false;
  EXPECT_EQ(json::Write(json::ToValue(detect(sys, windowsPlatform()))),
            R"({"supported":false,"clients":[]})");
}

// With no matching adapter the answer depends on the app: FortiClient becomes unknown, WireGuard
// disconnected. A list that cannot be read makes WireGuard unknown too, because absence then
// proves nothing.
TEST_F(VpnTest, AdapterStatesOfTableApps) {
  struct Case {
    std::string program;
    std::string id;
    std::optional<adapter> ad;  // nullopt: no matching adapter
    bool unreadable;
    std::string want;
  } cases[] = {
      {"Fortinet\\FortiClient\\FortiClient.exe", "forticlient",
       adapter{"Fortinet SSL VPN Virtual Ethernet Adapter", "Ethernet 3", true, false}, false,
       "connected"},
      {"Fortinet\\FortiClient\\FortiClient.exe", "forticlient",
       adapter{"Fortinet SSL VPN Virtual Ethernet Adapter", "Ethernet 3", false, false}, false,
       "disconnected"},
      {"Fortinet\\FortiClient\\FortiClient.exe", "forticlient", std::nullopt, false, "unknown"},
      {"WireGuard\\wireguard.exe", "wireguard", std::nullopt, false, "disconnected"},
      {"WireGuard\\wireguard.exe", "wireguard", std::nullopt, true, "unknown"},
      {"WireGuard\\wireguard.exe", "wireguard", adapter{"WireGuard Tunnel", "wg0", true, false},
       false, "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.want);
    // The rows share one fake, so the program of the row before must go or the check for exactly
    // one client would fail.
    sys.exes.clear();
    install(c.program);
    // An ordinary adapter that is up is in each readable list, which shows that being up is not
    // enough: the adapter has to match the app.
    std::vector<adapter> list = {{"Intel Ethernet", "Ethernet", true, false}};
    if (c.ad) list.push_back(*c.ad);
    sys.adapterList = list;
    // Must come after the assignment above, since it replaces the whole list with an error.
    if (c.unreadable) sys.adapterList = Fail("the adapter list kept growing while it was read");
    Status st = detect(sys, windowsPlatform());
    ASSERT_EQ(st.Clients.size(), 1u);
    EXPECT_EQ(st.Clients[0].ID, c.id);
    EXPECT_EQ(st.Clients[0].State, c.want);
  }
}

// With only the window program installed, Cisco can merely be opened and the optional JSON keys
// are left out. Finding vpncli.exe turns on credentials, the server field and disconnecting.
TEST_F(VpnTest, CiscoWithAndWithoutItsCommandLine) {
  install("Cisco\\Cisco Secure Client\\UI\\csc_ui.exe");
  Status st = detect(sys, windowsPlatform());
  ASSERT_EQ(st.Clients.size(), 1u);
  auto j = json::Write(json::ToValue(st.Clients[0]));
  EXPECT_EQ(st.Clients[0].Action, "open");
  EXPECT_EQ(j.find("supportsCreds"), std::string::npos) << j;
  EXPECT_EQ(j.find("needsServer"), std::string::npos);
  EXPECT_EQ(j.find("canDisconnect"), std::string::npos);

  // The command line sits in a different product folder from the window program, and is still
  // found for the same client.
  install("Cisco\\Cisco AnyConnect Secure Mobility Client\\vpncli.exe");
  st = detect(sys, windowsPlatform());
  const Client& c = st.Clients[0];
  EXPECT_TRUE(c.SupportsCreds && c.NeedsServer && c.CanDisconnect);
  EXPECT_EQ(c.cliExe, kPF + "\\Cisco\\Cisco AnyConnect Secure Mobility Client\\vpncli.exe");
  std::string cj = json::Write(json::ToValue(c));
  // The text xe": would end both an "exe" and a "cliExe" key, so one search shows that neither
  // program path reaches the JSON.
  EXPECT_EQ(cj.find("xe\":"), std::string::npos) << cj;
}

// Without a profile OpenVPN can only be opened; with one it can be dialled and takes credentials.
TEST_F(VpnTest, OpenVPNProfilesAcrossFolders) {
  install("OpenVPN\\bin\\openvpn-gui.exe");
  Status st = detect(sys, windowsPlatform());
  EXPECT_EQ(st.Clients[0].Action, "open");
  EXPECT_FALSE(st.Clients[0].SupportsCreds);

  sys.vars["USERPROFILE"] = "C:\\Users\\ann";
  // Three files give two profiles: Work.ovpn and work.ovpn differ only in case, and the one in the
  // user's folder wins over the one under Program Files. Home.ovpn lies in a subfolder, and its
  // profile name leaves the subfolder out.
  sys.trees["C:\\Users\\ann\\OpenVPN\\config"] = {"C:\\Users\\ann\\OpenVPN\\config\\Work.ovpn"};
  sys.trees[kPF + "\\OpenVPN\\config"] = {kPF + "\\OpenVPN\\config\\work.ovpn",
                                          kPF + "\\OpenVPN\\config\\sub\\Home.ovpn"};
  st = detect(sys, windowsPlatform());
  const Client& c = st.Clients[0];
  EXPECT_EQ(c.Action, "dial");
  EXPECT_TRUE(c.SupportsCreds);
  ASSERT_EQ(c.Profiles.size(), 2u);
  // Home comes before Work although it was listed last, because the merged list is sorted by name.
  EXPECT_EQ(c.Profiles[0].Name, "Home");
  EXPECT_EQ(c.Profiles[1].Name, "Work");
  EXPECT_EQ(json::Write(json::ToValue(c.Profiles[1])), R"({"name":"Work"})");
  // The lookup ignores case and must settle on the same file as the profile list does, or a
  // connection would use a different config from the one shown.
  EXPECT_EQ(openVPNConfigPath(sys, windowsPlatform(), "WORK"),
            "C:\\Users\\ann\\OpenVPN\\config\\Work.ovpn");
}

TEST_F(VpnTest, SixtyProfilesKeepTheFirstFiftyByName) {
  install("OpenVPN\\bin\\openvpn-gui.exe");
  auto& tree = sys.trees[kPF + "\\OpenVPN\\config"];
  // The files are added from p59 down to p00, so the list has to be sorted before it is cut.
  // Cutting first would keep p59 to p10 and make p10 the front. The two-digit padding makes name
  // order equal number order.
  for (int i = 59; i >= 0; i--) tree.push_back(Sprintf("c:\\x\\p%02d.ovpn", i));
  auto profiles = openVPNProfiles(sys, windowsPlatform(), programFiles(sys));
  ASSERT_EQ(profiles.size(), 50u);
  EXPECT_EQ(profiles.front().Name, "p00");
  EXPECT_EQ(profiles.back().Name, "p49");
}

TEST_F(VpnTest, PosixOpenVPNRowOnPath) {
  // Assigning the whole map also drops the ProgramFiles entry from SetUp, leaving a purely POSIX
  // environment.
  sys.vars = {{"PATH", "/usr/local/bin:/usr/sbin"}, {"HOME", "/home/ann"}};
  // The program is in the second PATH folder, so the search has to go on past the first. The same
  // file then serves as both exe and cliExe.
  sys.exes = {"/usr/sbin/openvpn"};
  sys.trees["/home/ann/.config/openvpn"] = {"/home/ann/.config/openvpn/lab.ovpn"};
  sys.trees["/etc/openvpn/client"] = {"/etc/openvpn/client/Lab.ovpn",
                                      "/etc/openvpn/client/office.ovpn"};
  sys.adapterList = std::vector<adapter>{{"tun", "tun0", true, false}};
  Status st = detect(sys, posixPlatform());
  ASSERT_EQ(st.Clients.size(), 1u);
  const Client& c = st.Clients[0];
  EXPECT_EQ(c.Name, "OpenVPN");
  EXPECT_EQ(c.exe, "/usr/sbin/openvpn");
  EXPECT_EQ(c.cliExe, "/usr/sbin/openvpn");
  EXPECT_EQ(c.State, "connected");
  ASSERT_EQ(c.Profiles.size(), 2u);
  EXPECT_EQ(openVPNConfigPath(sys, posixPlatform(), "lab"), "/home/ann/.config/openvpn/lab.ovpn");
  // XDG_CONFIG_HOME replaces HOME/.config rather than adding to it. The fake has no files under
  // /x, so lab now resolves to the system folder's Lab.ovpn, which the user's file hid before.
  sys.vars["XDG_CONFIG_HOME"] = "/x";
  EXPECT_EQ(openVPNConfigPath(sys, posixPlatform(), "lab"), "/etc/openvpn/client/Lab.ovpn");
}

// Builds little-endian UTF-16 with a byte order mark: the letter a becomes the bytes 61 00. It is
// right for ASCII only, because each input byte is taken as a whole character.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Each odd line tests one parsing rule. A key before the first section is ignored, the first
// PhoneNumber wins over the second, and the Type=1 section is dropped. Spaces around a section
// name, a key or a value are trimmed, and key names ignore case, so "[ Lab ]" with "type = 2"
// gives Lab with an empty number.
const std::string kBook =
    "; comment\r\n"
    "stray=1\r\n"
    "[Office VPN]\r\n"
    "Type=2\r\n"
    "PhoneNumber=vpn.example.com\r\n"
    "PhoneNumber=ignored\r\n"
    "[Modem]\r\n"
    "Type=1\r\n"
    "PhoneNumber=555\r\n"
    "[ Lab ]\r\n"
    "type = 2\r\n";

TEST_F(VpnTest, PhonebookTextForms) {
  std::vector<phonebookEntry> want = {{"Office VPN", "vpn.example.com"}, {"Lab", ""}};
  // The same book as plain bytes, with a UTF-8 mark and as UTF-16 must parse alike.
  for (const std::string& bytes : {kBook, "\xEF\xBB\xBF" + kBook, utf16(kBook)}) {
    EXPECT_EQ(parsePhonebook(decodeText(bytes)), want);
  }
  // FF FE counts as a mark only at the start; in the middle the two invalid bytes together become
  // one question mark. The literal is split because b is a hex digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(decodeText("a\xFF\xFE"
                       "b"),
            "a?b");
  // After the mark come the units D800 and 0041. The first is half of a surrogate pair with no
  // partner, so it turns into U+FFFD, and decoding goes on with A. The length of 6 is given
  // because the text contains zero bytes.
  EXPECT_EQ(decodeText(std::string("\xFF\xFE\x00\xD8"
                                   "A\x00",
                                   6)),
            "\xEF\xBF\xBD"
            "A");
}

TEST_F(VpnTest, WindowsClientFromTwoPhonebooks) {
  sys.vars["APPDATA"] = "C:\\Users\\ann\\AppData\\Roaming";
  sys.vars["ProgramData"] = "C:\\ProgramData";
  const std::string user =
      "C:\\Users\\ann\\AppData\\Roaming\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  const std::string all = "C:\\ProgramData\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  sys.contents[user] = kBook;
  // "office vpn" repeats an entry of the user's book in another case and is dropped, which leaves
  // three profiles: Office VPN, Lab, Shared. The user's book is read first, so its path stays with
  // the entry, and the order is that of the books, not of the alphabet.
  sys.contents[all] = "[office vpn]\nType=2\n[Shared]\nType=2\n";
  // The adapter is tied to its entry by name, ignoring case. One connected entry is enough to make
  // the whole client connected.
  sys.adapterList = std::vector<adapter>{{"WAN Miniport (PPP)", "OFFICE VPN", true, true}};
  Status st = detect(sys, windowsPlatform());
  ASSERT_EQ(st.Clients.size(), 1u);
  const Client& c = st.Clients[0];
  EXPECT_EQ(c.ID, "windows");
  EXPECT_EQ(c.State, "connected");
  ASSERT_EQ(c.Profiles.size(), 3u);
  EXPECT_EQ(c.Profiles[0].phonebook, user);
  EXPECT_EQ(c.Profiles[0].State, "connected");
  EXPECT_EQ(c.Profiles[1].State, "disconnected");
  EXPECT_EQ(c.Profiles[2].Name, "Shared");
  EXPECT_EQ(json::Write(json::ToValue(c.Profiles[1])), R"({"name":"Lab","state":"disconnected"})");

  // An adapter that is not PPP does not count; an unreadable list makes everything unknown.
  sys.adapterList = std::vector<adapter>{{"x", "Office VPN", true, false}};
  EXPECT_EQ(detect(sys, windowsPlatform()).Clients[0].State, "disconnected");
  sys.adapterList = Fail("boom");
  EXPECT_EQ(detect(sys, windowsPlatform()).Clients[0].State, "unknown");

  // 2 x 40 entries: 50 in all.
  std::string forty;
  // The limit covers both books together, so 40 entries from the first leave room for 10 of the
  // second. The u and a prefixes keep the names apart, so none is lost as a duplicate.
  for (int i = 0; i < 40; i++) forty += Sprintf("[u%d]\nType=2\n", i);
  sys.contents[user] = forty;
  std::string forty2;
  for (int i = 0; i < 40; i++) forty2 += Sprintf("[a%d]\nType=2\n", i);
  sys.contents[all] = forty2;
  EXPECT_EQ(detect(sys, windowsPlatform()).Clients[0].Profiles.size(), 50u);
}

TEST_F(VpnTest, CustomClientStates) {
  // Saving writes config/vpn.json below the fixture's temporary folder. The first field is left
  // empty, and the id is made from the name: Office is later written with the id office.
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", "", "lab-up", "", false}));
  ASSERT_TRUE(SaveCustomProfile({"", "Office", "wg-office", "office-up", "office-down", true}));
  // The match ignores case, and the adapter is present but down, so Office is disconnected. The
  // client as a whole stays unknown because of Lab, yet it can disconnect since Office has a
  // command for it.
  sys.adapterList = std::vector<adapter>{{"WireGuard", "WG-Office", false, false}};
  Status st = detect(sys, windowsPlatform());
  ASSERT_EQ(st.Clients.size(), 1u);
  const Client& c = st.Clients[0];
  EXPECT_EQ(c.ID, "custom");
  EXPECT_EQ(c.State, "unknown");  // Lab has no adapter match
  EXPECT_TRUE(c.CanDisconnect);
  EXPECT_EQ(c.Profiles[1].State, "disconnected");
  EXPECT_EQ(json::Write(json::ToValue(c.Profiles[1])),
            R"({"name":"Office","state":"disconnected","canDisconnect":true,"needsCreds":true,)"
            R"("adapterMatch":"wg-office","connectCmd":"office-up","disconnectCmd":"office-down",)"
            R"("id":"office"})");
  // One profile that is up outweighs another whose state is unknown.
  sys.adapterList = std::vector<adapter>{{"WireGuard", "WG-Office", true, false}};
  EXPECT_EQ(detect(sys, windowsPlatform()).Clients[0].State, "connected");

  // An unreadable file hides the client and detection still answers.
  ASSERT_TRUE(WriteFile("config/vpn.json", "[{"));
  EXPECT_TRUE(detect(sys, windowsPlatform()).Clients.empty());
}

TEST_F(VpnTest, AttemptsShownForFiveMinutesUnlessUp) {
  install("WireGuard\\wireguard.exe");
  struct Case {
    int age;
    bool up;
    bool shown;
  } cases[] = {{299, false, true}, {301, false, false}, {299, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    clearAttempts();
    Time t0 = sys.clock;
    // The time field is left empty here; the attempt's age counts from the fake clock at this
    // call, so the clock must be moved only afterwards.
    finish(sys, "wireguard", {"", "opened", "WireGuard is open.", {}});
    sys.clock = t0 + std::chrono::seconds(c.age);
    sys.adapterList = std::vector<adapter>{{"WireGuard Tunnel", "wg", c.up, false}};
    Status st = detect(sys, windowsPlatform());
    EXPECT_EQ(st.Clients[0].LastAttempt.has_value(), c.shown);
    sys.clock = t0;
  }
}

// The state of the named profile decides, found without regard to case. The client's own state is
// used only when the attempt names no profile or the profile has no state.
TEST_F(VpnTest, AttemptUpFollowsTheNamedProfile) {
  Client c;
  c.State = "connected";
  c.Profiles = {{.Name = "A", .State = "disconnected"}, {.Name = "B"}};
  EXPECT_FALSE(attemptUp({"a", "failed", "", {}}, c));
  EXPECT_TRUE(attemptUp({"b", "failed", "", {}}, c));  // B has no state of its own
  EXPECT_TRUE(attemptUp({"", "failed", "", {}}, c));
}

TEST_F(VpnTest, BusyWhileDialing) {
  Time t0 = sys.clock;
  ASSERT_TRUE(begin(sys, "windows", {"A", "dialing", "Windows is connecting A.", {}}));
  // Busy is counted per client, so a dialing Windows connection does not hold up Cisco.
  EXPECT_TRUE(begin(sys, "cisco", {"", "dialing", "", {}}));
  sys.clock = t0 + std::chrono::seconds(100);
  // A dialing attempt still blocks a new one after 100 seconds but no longer after 106, so one
  // that never finishes cannot lock its client for good.
  auto busy = begin(sys, "windows", {"B", "dialing", "", {}});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(errBusy));
  // A refused begin must leave the running attempt as it was.
  EXPECT_EQ(lastAttempt("windows")->Profile, "A");
  sys.clock = t0 + std::chrono::seconds(106);
  auto ok = begin(sys, "windows", {"B", "dialing", "", {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->At, sys.clock);
}

TEST_F(VpnTest, AttemptJson) {
  // Whole seconds drop the fraction; a fraction keeps only its significant digits.
  Attempt a{"", "opened", "", FromUnix(1'800'000'000, 250'000'000)};
  std::string j = json::Write(json::ToValue(a));
  EXPECT_EQ(j.find("profile"), std::string::npos);
  EXPECT_EQ(j.find("message"), std::string::npos);
  EXPECT_NE(j.find(":00.25"), std::string::npos) << j;
  EXPECT_EQ(j.find("\"at\":\"" + FormatRFC3339Nano(a.At) + "\""), j.find("\"at\"")) << j;
}

}  // namespace
}  // namespace vl::vpnclient
