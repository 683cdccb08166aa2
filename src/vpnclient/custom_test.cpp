/*
 * Tests the custom profile store against real files, and the slug, credential key and one-time
 * code helpers against fixed examples. The store tests run inside a fresh temporary directory,
 * because the list is found through a path relative to the working directory. They cover the order
 * of steps a user would take, the exact bytes written, and what remains when a save is cut short,
 * including by killing a child process in the middle of its work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {
namespace {

// The working directory belongs to the whole process, so tests using this fixture cannot run side
// by side in threads of one process.
class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // mkdtemp writes the final name into its argument, which is why this is a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vl-vpncustom-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Step out of the temporary directory before it is removed.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Flattens the list to "id=name" strings in load order. A load error becomes an element of its
  // own, so a comparison shows the message instead of dereferencing a failed result.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto list = LoadCustomProfiles();
    if (!list) return {"error: " + list.error().message()};
    for (const auto& p : *list) out.push_back(p.ID + "=" + p.Name);
    return out;
  }
  std::filesystem::path old_;
  std::string dir_;
};

TEST_F(CustomTest, SaveReplaceDelete) {
  // No file has been written yet, so this also checks that a missing file loads as an empty list.
  EXPECT_TRUE(LoadCustomProfiles()->empty());
  struct Step {
    std::string op;  // "save" or "delete"
    CustomProfile p;
    std::string err;
    std::vector<std::string> after;
  } steps[] = {
      {"save", {"", "Office VPN", "", "", "", false}, "connect command is required", {}},
      {"save", {"", "  ", "", "up", "", false}, "custom VPN name is required", {}},
      {"save", {"", " Office VPN ", "", " up1 ", "", false}, "", {"office-vpn=Office VPN"}},
      {"save", {"", "office vpn", "", "up2", "", false}, "", {"office-vpn=office vpn"}},
      {"save", {"", "Office-VPN", "", "up3", "", false}, "", {"office-vpn=Office-VPN"}},
      {"save", {"", "!!!", "", "x", "", false}, "", {"custom=!!!", "office-vpn=Office-VPN"}},
      {"save",
       {"OFFICE-VPN", "Renamed", "", "x", "", false},
       "",
       {"custom=!!!", "office-vpn=Renamed"}},
      {"delete", {"", "renamed", "", "", "", false}, "", {"custom=!!!"}},
      {"delete",
       {"", "nope", "", "", "", false},
       "no such connection in that VPN app",
       {"custom=!!!"}},
      {"delete", {"", " ", "", "", "", false}, "custom VPN id is required", {"custom=!!!"}},
      {"delete", {"", "custom", "", "", "", false}, "", {}},
  };
  // The steps share one file and build on each other, so their order matters. A refused step must
  // leave the list as the step before it did, and a step that succeeds is compared with an empty
  // error.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " " + s.p.Name);
    std::string err;
    if (s.op == "save") {
      auto r = SaveCustomProfile(s.p);
      if (!r) {
        err = r.error().message();
      } else {
        EXPECT_EQ(r->ConnectCmd, std::string(TrimSpace(s.p.ConnectCmd)));
      }
    } else {
      // The name field carries the key to delete, which may be an ID: the last step removes "!!!"
      // through its ID "custom".
      auto r = DeleteCustomProfile(s.p.Name);
      if (!r) err = r.error().message();
    }
    EXPECT_EQ(err, s.err);
    EXPECT_EQ(ids(), s.after);
  }
  // Deleting the last profile leaves a file with an empty array; the file itself stays.
  EXPECT_EQ(*ReadFile("config/vpn.json"), "[]\n");
  struct stat st {};
  ASSERT_EQ(stat("config/vpn.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CustomTest, FileLayoutAndUnknownKeys) {
  // The blanks around "tun" must be gone in the file, since trimming happens before the write.
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", " tun ", "up", "down", true}));
  EXPECT_EQ(*ReadFile("config/vpn.json"),
            "[\n  {\n    \"id\": \"lab\",\n    \"name\": \"Lab\",\n    \"adapterMatch\": \"tun\",\n"
            "    \"connectCmd\": \"up\",\n    \"disconnectCmd\": \"down\",\n"
            "    \"needsCreds\": true\n  }\n]\n");
  // Written by hand with an unknown key and with "beta" ahead of "Alpha": the load must ignore the
  // first and sort the second without regard to case.
  ASSERT_TRUE(WriteFile("config/vpn.json",
                        R"([{"id":"b","name":"beta","connectCmd":"x","extra":1},)"
                        R"({"id":"a","name":"Alpha","connectCmd":"y"}])"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a=Alpha", "b=beta"}));
}

TEST_F(CustomTest, AnInterruptedSaveLeavesTheOldFileLoadable) {
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", "", "up", "", false}));
  // What a save killed before its rename leaves: a partial temporary file beside the list.
  ASSERT_TRUE(WriteFile("config/vpn.json.tmp-0123456789ab", "[{\"id\":\"la"));
  // The leftover temporary file has another name, so neither loading nor the next save takes it
  // for the list.
  EXPECT_EQ(ids(), (std::vector<std::string>{"lab=Lab"}));
  ASSERT_TRUE(SaveCustomProfile({"", "Home", "", "up", "", false}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"home=Home", "lab=Lab"}));

  // A file truncated by some other hand is refused and never overwritten.
  ASSERT_TRUE(WriteFile("config/vpn.json", "[{\"id\":\"la"));
  // Save and delete both load first, so the parse error stops them before the write and the broken
  // bytes stay as they were.
  EXPECT_FALSE(LoadCustomProfiles());
  EXPECT_FALSE(SaveCustomProfile({"", "New", "", "up", "", false}));
  EXPECT_FALSE(DeleteCustomProfile("lab"));
  EXPECT_EQ(*ReadFile("config/vpn.json"), "[{\"id\":\"la");
}

TEST_F(CustomTest, AKilledSaveLeavesAWholeFile) {
  ASSERT_TRUE(SaveCustomProfile({"", "Lab", "", "up", "", false}));
  // A disconnect command of 200,000 bytes in up to seven profiles makes the list about 1.4 MB,
  // which gives the kill a fair chance of landing inside a write.
  const std::string big(200'000, 'x');
  for (int round = 0; round < 6; round++) {
    // The parent forks while it is in no store call, so the child starts with the mutex free. The
    // child never leaves its loop and so never reaches TearDown, which would delete the directory
    // under the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves until it is killed, at whatever point of a write that happens.
      for (int i = 0;; i++)
        (void)SaveCustomProfile({"", "P" + std::to_string(i % 7), "", big, "", false});
    }
    // The delay grows from 40 ms to 155 ms over the six rounds, so that the kills fall at
    // different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto list = LoadCustomProfiles();
    ASSERT_TRUE(list.has_value()) << "round " << round << ": " << list.error().message();
    // "Lab" was saved before the first fork and no child deletes it, so a whole file holds at
    // least that one.
    EXPECT_GE(list->size(), 1u);
  }
  // Whatever the killed children left behind must not block a later save.
  EXPECT_TRUE(SaveCustomProfile({"", "After", "", "up", "", false}).has_value());
}

TEST(Slugify, Names) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Office VPN (EU)", "office-vpn-eu"},
               {"!!!", "custom"},
               {"", "custom"},
               {"  Zürich--Lab 2 ", "z-rich-lab-2"},
               {"a", "a"}};
  // The two UTF-8 bytes of "ü" fall into one gap, hence "z-rich" with a single dash.
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(CredKey, Examples) {
  EXPECT_EQ(CredKey(" Windows ", "Office VPN"), "vpn:windows:office vpn");
  EXPECT_EQ(CredKey("Windows", "  "), "vpn:windows");
  EXPECT_EQ(CredKey("custom", " Lab "), "vpn:custom:lab");
}

TEST(GenerateTOTP, PublishedValues) {
  // The SHA-1 secret "12345678901234567890" in base32, as written, in lower case and in groups.
  // (The last published time, in the year 2603, is past what a Time holds.)
  const std::string secrets[] = {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                                 "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
                                 " GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ "};
  struct Case {
    int64_t unix;
    std::string code;
  } cases[] = {{59, "287082"},
               {1111111109, "081804"},
               {1111111111, "050471"},
               {1234567890, "005924"},
               {2000000000, "279037"}};
  for (const auto& s : secrets) {
    for (const auto& c : cases) {
      // The three spellings must give the same codes, as spaces are dropped and letters raised
      // before decoding.
      auto code = GenerateTOTP(s, FromUnix(c.unix));
      ASSERT_TRUE(code) << code.error().message();
      EXPECT_EQ(*code, c.code) << s << " " << c.unix;
    }
  }
}

TEST(GenerateTOTP, StepBoundaryAndBadSecrets) {
  const std::string s = "JBSWY3DPEHPK3PXP";
  // Rounding down takes off 10 and gives 1800000000, the first second of a step. Adding 29 seconds
  // stays in that step and adding 30 enters the next.
  Time step = FromUnix(1'800'000'010 - 1'800'000'010 % 30);
  EXPECT_EQ(*GenerateTOTP(s, step + std::chrono::seconds(29)), *GenerateTOTP(s, step));
  EXPECT_NE(*GenerateTOTP(s, step + std::chrono::seconds(30)), *GenerateTOTP(s, step));
  // Short secrets are padded before decoding.
  EXPECT_TRUE(GenerateTOTP("JBSWY3DP", step));
  // Five characters are filled up to "MZXW6===", and the decoder gets the five without the
  // padding.
  EXPECT_TRUE(GenerateTOTP("MZXW6", step));

  EXPECT_EQ(GenerateTOTP("   ", step).error().message(), "empty TOTP secret");
  auto bad = GenerateTOTP("JBSW-Y3DP", step);
  ASSERT_FALSE(bad);
  // The position counts from zero: the dash follows the four characters "JBSW".
  EXPECT_EQ(bad.error().message(),
            "invalid base32 TOTP secret: illegal base32 data at input byte 4");
  // Only spaces are removed inside a secret, so a tab is refused. Finding the text at position 0
  // makes this a test of the prefix.
  EXPECT_EQ(
      GenerateTOTP("JBSW\tY3DP", step).error().message().rfind("invalid base32 TOTP secret: ", 0),
      0u);
}

}  // namespace
}  // namespace vl::vpnclient
