/*
 * Checks how network addresses, pairing codes and mDNS listings are cleaned, and how the connect,
 * pair, disconnect and discover commands turn adb's output into a message or an error. The parsers
 * are called directly with tables of input. The command tests run a small shell script in place of
 * adb: VL_ADB_PATH points at it, it logs its arguments and prints a prepared answer, so the
 * command line and the reading of the reply can both be compared. The last test hides adb
 * altogether to pin which error comes first when it is missing.
 */
#include "devicesync/adb_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/adb.h"

namespace vl::devicesync {
namespace {

using namespace std::string_literals;

// Each row gives raw input and either the cleaned host:port or the exact error text. A missing
// port becomes 5555, and a given one is rewritten as a plain number, so 05555 comes back as 5555.
// A bare IPv6 address gains brackets, because fe80::1:5555 without them would itself read as an
// address.
TEST(CleanADBAddress, Table) {
  struct Case {
    std::string in;
    std::string want;  // the cleaned address, or the error
    bool ok;
  };
  // One character more than the 63 that DNS allows in a label. The row with 63 letters b checks
  // the same limit from the accepted side.
  const std::string label64(64, 'a');
  const Case cases[] = {
      {"192.168.1.42", "192.168.1.42:5555", true},
      {"  192.168.1.42:37099 \t", "192.168.1.42:37099", true},
      {"192.168.1.42:0", "\"0\" is not a valid port", false},
      {"192.168.1.42:70000", "\"70000\" is not a valid port", false},
      {"192.168.1.42:abc", "\"abc\" is not a valid port", false},
      {"192.168.1.42:05555", "192.168.1.42:5555", true},
      {":5555", "\":5555\" has no host part", false},
      {"my_phone.lan", "my_phone.lan:5555", true},
      {"Pixel-7.local:40001", "Pixel-7.local:40001", true},
      {label64 + ".lan", "\"" + label64 + ".lan\" is not an IP address or hostname", false},
      {std::string(63, 'b') + ".lan", std::string(63, 'b') + ".lan:5555", true},
      {"a..b", "\"a..b\" is not an IP address or hostname", false},
      {"phone.lan.", "\"phone.lan.\" is not an IP address or hostname", false},
      {"-phone", "\"-phone\" is not an IP address or hostname", false},
      {"télé.lan", "\"télé.lan\" is not an IP address or hostname", false},
      {"fe80::1", "[fe80::1]:5555", true},
      {"[fe80::1]:40001", "[fe80::1]:40001", true},
      {"   ", "an address is required, for example 192.168.1.42:5555", false},
      {"10.0.0.1; rm -rf /", "\"10.0.0.1; rm -rf /\" is not an IP address or hostname", false},
      {"[fe80::1%wlan0]:40001", "[fe80::1%wlan0]:40001", true},
      // The address parser stops at a NUL byte and sets a zone aside, so neither may hide
      // what would not read back as the same address.
      {"::1\0]:5"s, "\"::1\\x00]:5\" is not an IP address or hostname", false},
      {"10.0.0.1\0x:7"s, "\"10.0.0.1\\x00x\" is not an IP address or hostname", false},
      {"fe80::1%]:5", "\"fe80::1%]:5\" is not an IP address or hostname", false},
  };
  for (const auto& c : cases) {
    auto r = cleanADBAddress(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
      // value.
      ASSERT_FALSE(r) << c.in << " → " << *r;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }
}

// The accepted rows span 4 to 12 digits and the refused ones have 3 and 13, which pins both ends
// of the length range. Blanks around the code are dropped, a blank inside it is an error, and an
// empty code gets a message of its own.
TEST(CleanPairCode, Table) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"123", "the pairing code is the digits shown on the phone"},
      {"1234567890123", "the pairing code is the digits shown on the phone"},
      {"123 456", "the pairing code is the digits shown on the phone"},
      {"12345a", "the pairing code is the digits shown on the phone"},
      {"", "the pairing code shown on the phone is required"},
      {" 123456 ", nullptr},
      {"1234", nullptr},
      {"123456789012", nullptr},
  };
  for (const auto& c : cases) {
    auto r = cleanPairCode(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in;
      // The expected value is derived from the input: " 123456 " has to come back as "123456".
      EXPECT_EQ(*r, std::string(TrimSpace(c.in)));
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Lines to keep are mixed with lines to skip: notices, the _adb._tcp service, a line with too few
// fields and unusable addresses. An exact repeat is dropped, but the same name and address under
// the pairing service stays as a second entry, so the kind is part of what makes an entry
// distinct. Results keep the order of the listing.
TEST(ParseMDNSServices, KindsDuplicatesAndBadAddresses) {
  // The s suffix at the end of the literal keeps its full length; without it the text would end at
  // the first \0 and the lines after that would not reach the parser. The last line separates its
  // columns with blanks and has an extra word before the address, yet still yields
  // [fe80::2]:40001.
  const std::string out =
      "* daemon started successfully\n"
      "List of discovered mdns services\n"
      "adb-R58M12-AbCdEf\t_adb-tls-connect._tcp.\t192.168.1.42:37099\n"
      "adb-R58M12-AbCdEf\t_adb-tls-connect._tcp.\t192.168.1.42:37099\n"
      "velmora-12345678\t_adb-tls-pairing._tcp.\t192.168.1.42:41234\n"
      "adb-R58M12-AbCdEf\t_adb-tls-pairing._tcp.\t192.168.1.42:37099\n"
      "old-phone\t_adb._tcp.\t192.168.1.50:5555\n"
      "weird\t_adb-tls-connect._tcp.\tnot..an.address:1\n"
      "short _adb-tls-connect._tcp.\n"
      "\n"
      "nul\t_adb-tls-connect._tcp.\t::1\0]:5\n"
      "nul\t_adb-tls-connect._tcp.\t10.0.0.1\0:7\n"
      "zone\t_adb-tls-pairing._tcp.\tfe80::1%]:5\n"
      "zone\t_adb-tls-pairing._tcp.\t[fe80::1%wlan0]:40001\n"
      "   adb-X   _adb-tls-connect._tcp.   extra   [fe80::2]:40001  \n"s;
  auto got = parseMDNSServices(out);
  std::vector<NetDevice> want = {
      {"adb-R58M12-AbCdEf", "192.168.1.42:37099", "connect"},
      {"velmora-12345678", "192.168.1.42:41234", "pair"},
      {"adb-R58M12-AbCdEf", "192.168.1.42:37099", "pair"},
      {"zone", "[fe80::1%wlan0]:40001", "pair"},
      {"adb-X", "[fe80::2]:40001", "connect"},
  };
  EXPECT_EQ(got, want);
  // Cleaning a cleaned address must change nothing, so a discovered address can be handed to
  // connect or pair as it is. value_or turns a refusal into a mismatch instead of reading a value
  // that is not there.
  for (const auto& d : got) EXPECT_EQ(cleanADBAddress(d.Address).value_or(""), d.Address);
  EXPECT_TRUE(parseMDNSServices("").empty());
}

// Failure is judged by the wording, because adb can report a failed connect with exit status 0, as
// the command table further down shows. Both "failed" and "Failed" count, while "already
// connected" does not.
TEST(ADBAnswers, FailureWords) {
  struct Case {
    const char* line;
    bool failure;
  };
  const Case cases[] = {
      {"failed to connect to '192.168.1.42:5555': Connection refused", true},
      {"Failed to authenticate", true},
      {"cannot connect to 192.168.1.42:5555: No route to host (113)", true},
      {"error: no such device '192.168.1.42:5555'", true},
      {"unable to connect: connection refused by peer", true},
      {"already connected to 192.168.1.42:5555", false},
      {"connected to 192.168.1.42:5555", false},
      {"Successfully paired to 192.168.1.42:41234 [guid=adb-R58M12]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isADBFailure(c.line), c.failure) << c.line;
  // Blank lines and daemon notices starting with * are passed over, and the line returned has its
  // outer blanks removed.
  EXPECT_EQ(firstMeaningfulLine("\n  \n* daemon not running\n  first line \nsecond"), "first line");
  // The 27 characters compared are the fixed words and the blank after them; what follows is not
  // compared here.
  EXPECT_EQ(adbNetError("", std::nullopt).message().substr(0, 27), "adb refused the connection ");
}

// An adb stand-in in the test's folder that logs its arguments and prints a set answer.
class FakeADB {
 public:
  // The variable names a file that does not exist until answer() writes it, so answer() has to run
  // before any command is called.
  FakeADB() : dir_("vl-fake-adb"), env_("VL_ADB_PATH", dir_.path() + "/adb") {}
  // The reply goes through a file and cat, so quotes or line breaks in it never meet the shell's
  // parsing. The folder's path is put between single quotes in the script and must hold none
  // itself.
  void answer(const std::string& output, int rc) {
    EXPECT_TRUE(WriteFile(dir_.path() + "/out.txt", output));
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + dir_.path() +
                         "/log'\necho -- >>'" + dir_.path() + "/log'\ncat '" + dir_.path() +
                         "/out.txt'\nexit " + std::to_string(rc) + "\n";
    EXPECT_TRUE(WriteFile(dir_.path() + "/adb", script, 0755));
  }
  // No log file gives an empty string, which is how a table row states that adb was not run at
  // all.
  std::string log() const {
    auto r = ReadFile(dir_.path() + "/log");
    return r ? *r : "";
  }

 private:
  // Declared before env_, whose value is built from this folder's path. Members are destroyed in
  // reverse order, so the variable is let go before the folder is.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Each row checks the outcome, its text and the logged command line. Exit status 0 is not enough
// for success: a reply starting with "failed to connect" is still an error. When adb succeeds
// without printing anything, the message is made up from the cleaned address.
TEST(NetworkCommands, AnswersAndCommandLines) {
  // Added to errors that came out of running adb, whether the text is adb's own line or the exit
  // status. Errors about the input itself do not carry it.
  const std::string advice =
      " — check the phone is on this network, that wireless debugging is on under Developer "
      "options, and that the address and port match what the phone shows";
  struct Case {
    std::string what;
    // Kept as a function because the command may run only after FakeADB has set the variable and
    // written its script; a direct call would run while the table is being built.
    std::function<Result<std::string>()> call;
    std::string output;
    int rc;
    std::string want;  // message or error
    bool ok;
    std::string log;
  };
  const Case cases[] = {
      {"connect ok", [] { return ConnectNetworkDevice(" 192.168.1.42 "); },
       "* daemon started successfully\nconnected to 192.168.1.42:5555\n", 0,
       "connected to 192.168.1.42:5555", true, "connect\n192.168.1.42:5555\n--\n"},
      {"already connected", [] { return ConnectNetworkDevice("192.168.1.42:5555"); },
       "already connected to 192.168.1.42:5555\n", 0, "already connected to 192.168.1.42:5555",
       true, "connect\n192.168.1.42:5555\n--\n"},
      {"failed with exit 0", [] { return ConnectNetworkDevice("192.168.1.42:5555"); },
       "failed to connect to '192.168.1.42:5555': Connection refused\n", 0,
       "failed to connect to '192.168.1.42:5555': Connection refused" + advice, false,
       "connect\n192.168.1.42:5555\n--\n"},
      {"silent connect", [] { return ConnectNetworkDevice("[fe80::1]:40001"); }, "", 0,
       "connected to [fe80::1]:40001", true, "connect\n[fe80::1]:40001\n--\n"},
      {"run failure without output", [] { return ConnectNetworkDevice("10.0.0.2"); }, "", 1,
       "exit status 1" + advice, false, "connect\n10.0.0.2:5555\n--\n"},
      {"bad address never reaches adb", [] { return ConnectNetworkDevice("a..b"); }, "", 0,
       "\"a..b\" is not an IP address or hostname", false, ""},
      {"pair ok", [] { return PairNetworkDevice("192.168.1.42:41234", " 123456 "); },
       "Successfully paired to 192.168.1.42:41234 [guid=adb-R58M12]\n", 0,
       "Successfully paired to 192.168.1.42:41234 [guid=adb-R58M12]", true,
       "pair\n192.168.1.42:41234\n123456\n--\n"},
      {"pair silent", [] { return PairNetworkDevice("192.168.1.42:41234", "1234"); }, "", 0,
       "paired with 192.168.1.42:41234", true, "pair\n192.168.1.42:41234\n1234\n--\n"},
      {"pair wrong code", [] { return PairNetworkDevice("192.168.1.42:41234", "123456"); },
       "Failed: Unable to start pairing client.\nerror: protocol fault\n", 1,
       "Failed: Unable to start pairing client." + advice, false,
       "pair\n192.168.1.42:41234\n123456\n--\n"},
      {"pair bad code", [] { return PairNetworkDevice("192.168.1.42:41234", "12 34"); }, "", 0,
       "the pairing code is the digits shown on the phone", false, ""},
      {"disconnect one", [] { return DisconnectNetworkDevice("192.168.1.42"); },
       "disconnected 192.168.1.42:5555\n", 0, "disconnected 192.168.1.42:5555", true,
       "disconnect\n192.168.1.42:5555\n--\n"},
      {"disconnect all", [] { return DisconnectNetworkDevice("  "); }, "", 0, "disconnected", true,
       "disconnect\n--\n"},
      // adb answers an unknown address with an error line and status 0: not a success.
      {"disconnect unknown", [] { return DisconnectNetworkDevice("192.168.1.99:5555"); },
       "error: no such device '192.168.1.99:5555'\n", 0,
       "error: no such device '192.168.1.99:5555'" + advice, false,
       "disconnect\n192.168.1.99:5555\n--\n"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the log starts out empty and can be compared whole.
    FakeADB adb;
    adb.answer(c.output, c.rc);
    auto r = c.call();
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
    EXPECT_EQ(adb.log(), c.log) << c.what;
  }
}

// The hint explains an empty result and stays empty once a device was found. Each block ends its
// fake before the next one sets the same variable.
TEST(NetworkCommands, Discovery) {
  {
    FakeADB adb;
    adb.answer("List of discovered mdns services\n", 0);
    auto d = DiscoverNetworkDevices();
    EXPECT_TRUE(d.devices.empty());
    EXPECT_TRUE(d.hint.starts_with("No phones are advertising themselves on this network."));
    EXPECT_EQ(adb.log(), "mdns\nservices\n--\n");
  }
  {
    FakeADB adb;
    adb.answer("adb: unknown command mdns\n", 1);
    auto d = DiscoverNetworkDevices();
    EXPECT_TRUE(d.devices.empty());
    EXPECT_EQ(d.hint,
              "this version of adb cannot discover devices on the network — update Android "
              "platform-tools, or enter the address the phone shows");
    // The same answer is an error from discoverServices, while DiscoverNetworkDevices turns it
    // into an empty list with a hint. The script is still in place, so it can be run a second
    // time.
    auto s = discoverServices();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kADBCannotDiscover);
  }
  {
    FakeADB adb;
    adb.answer("p1\t_adb-tls-pairing._tcp.\t10.0.0.5:4000\n", 0);
    auto d = DiscoverNetworkDevices();
    EXPECT_EQ(d.hint, "");
    ASSERT_EQ(d.devices.size(), 1u);
    EXPECT_EQ(d.devices[0].Service, "pair");
  }
}

// An adb installed on the machine running the test must stay out of reach, so PATH and HOME point
// at an empty folder and the variables that could name an adb or an SDK are given no value.
TEST(NetworkCommands, ADBMissing) {
  testing::TempDir empty("vl-no-adb");
  testing::ScopedEnv path("PATH", empty.path());
  testing::ScopedEnv adbPathEnv("VL_ADB_PATH", nullptr);
  testing::ScopedEnv home("HOME", empty.path());
  testing::ScopedEnv a1("ANDROID_HOME", nullptr);
  testing::ScopedEnv a2("ANDROID_SDK_ROOT", nullptr);
  auto c = ConnectNetworkDevice("10.0.0.1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kADBMissing);
  // The address is checked first.
  EXPECT_EQ(ConnectNetworkDevice("").error().message(),
            "an address is required, for example 192.168.1.42:5555");
  EXPECT_EQ(PairNetworkDevice("10.0.0.1", "1").error().message(),
            "the pairing code is the digits shown on the phone");
  // Disconnect looks for adb before it reads the address: a..b, which connect refuses as an
  // address, gives the missing-adb error here.
  EXPECT_EQ(DisconnectNetworkDevice("a..b").error().message(), kADBMissing);
  // Discovery returns no error of its own, so the missing adb is reported through the hint.
  EXPECT_EQ(DiscoverNetworkDevices().hint, kADBMissing);
}

}  // namespace
}  // namespace vl::devicesync
