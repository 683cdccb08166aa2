/*
 * Checks the settings readers against real files and real environment variables. The code under
 * test uses relative paths, so the fixture moves each test into its own temporary directory and
 * collects log output in a string for the warning checks. Environment variables belong to the
 * whole process and outlast a test, which is why tests set or clear the ones they depend on. The
 * last test covers freeAddrNear, which comes from main/failure.h.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "main/failure.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    char buf[4096];
    // The old directory must be read before chdir, since TearDown returns to it.
    old_cwd_ = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Lines are joined without separators, so tests search for fragments and clear logged_ when
    // earlier output could match.
    log::SetSink([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
    log::SetSink(nullptr);
    // Leaves the temporary directory before tmp_ is destroyed.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  }
  vl::testing::TempDir tmp_{"vl-settings"};
  std::string dir_, old_cwd_, logged_;
};

TEST_F(SettingsTest, RealEnvironmentBeatsLocalBeatsDefaults) {
  ::setenv("VLT_ADDR1", "real", 1);
  ::unsetenv("VLT_ADDR2");
  ::unsetenv("VLT_ADDR3");
  ASSERT_TRUE(WriteFile(".env.local", "VLT_ADDR1=local\nVLT_ADDR2=local\n"));
  // VLT_ADDR1 is set in all three places, VLT_ADDR2 in both files and VLT_ADDR3 only here, so each
  // name shows which source wins at its level.
  ASSERT_TRUE(WriteFile(".env", "VLT_ADDR1=default\nVLT_ADDR2=default\nVLT_ADDR3=default\n"));
  EXPECT_TRUE(loadSettingsFiles().empty());
  EXPECT_EQ(Getenv("VLT_ADDR1"), "real");
  EXPECT_EQ(Getenv("VLT_ADDR2"), "local");
  EXPECT_EQ(Getenv("VLT_ADDR3"), "default");
}

TEST_F(SettingsTest, TemplateOnlyOutsideACheckoutAndOnlyWhenMissing) {
  seedUserEnvFile();
  auto text = ReadFile(".env.local");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("# Your settings for Velmora: one NAME=value per line.\n"));
  EXPECT_TRUE(text->ends_with("# VL_ADDR=localhost:8100\n"));
  // Stands for a user's own content, which a second seeding must leave as it is.
  ASSERT_TRUE(WriteFile(".env.local", "mine"));
  seedUserEnvFile();
  EXPECT_EQ(*ReadFile(".env.local"), "mine");
  // With the file gone, only the two checkout markers can explain why the next seeding writes
  // nothing.
  ASSERT_TRUE(RemoveFile(".env.local"));
  ASSERT_TRUE(WriteFile("CMakeLists.txt", ""));
  ASSERT_TRUE(WriteFile("CMakePresets.json", "{}"));
  seedUserEnvFile();
  EXPECT_FALSE(FileExists(".env.local"));
}

TEST_F(SettingsTest, SizeAndCountReaders) {
  struct Case {
    const char* value;
    int64_t want;
    bool warns;
  } sizes[] = {{"", 67108864, false},
               {"OFF", 0, false},
               {" 2048 ", 2048, false},
               {"-1", 67108864, true},
               {"12k", 67108864, true}};
  for (const auto& c : sizes) {
    ::setenv("VL_AUDIT_MAX_BYTES", c.value, 1);
    // Without this, a warning from an earlier case would satisfy the search in a later one.
    logged_.clear();
    EXPECT_EQ(auditMaxBytesFromEnv(), c.want) << c.value;
    EXPECT_EQ(logged_.find("is not a byte count") != std::string::npos, c.warns) << c.value;
  }
  ::unsetenv("VL_AUDIT_MAX_BYTES");
  ::setenv("VL_AUDIT_KEEP", "0", 1);
  logged_.clear();
  // "0" consists of digits but fails the check for a value above zero, so the default of 5 comes
  // back.
  EXPECT_EQ(auditKeepFromEnv(), 5);
  EXPECT_NE(logged_.find("WARNING: VL_AUDIT_KEEP=\"0\" is not a positive count; using the default"),
            std::string::npos);
  ::unsetenv("VL_AUDIT_KEEP");
}

TEST_F(SettingsTest, SessionLifetimes) {
  struct Case {
    const char *idle, *max;
    // "0" parses but is not positive. "90s" becomes "90sm" and " 3" becomes " 3h" with its space
    // kept; neither parses, so the defaults stay. "1.5" becomes "1.5m", which is 90 s, and an
    // empty value is never parsed.
    Duration want_idle, want_max;
  } cases[] = {{"45", "2.5", 45min, 2h + 30min},
               {"0", "0", 30min, 12h},
               {"90s", " 3", 30min, 12h},
               {"1.5", "", 90s, 12h}};
  for (const auto& c : cases) {
    ::setenv("VL_SESSION_IDLE_MINUTES", c.idle, 1);
    ::setenv("VL_SESSION_MAX_HOURS", c.max, 1);
    auto [idle, max] = sessionTTLFromEnv();
    EXPECT_EQ(idle, c.want_idle) << c.idle;
    EXPECT_EQ(max, c.want_max) << c.max;
  }
  ::unsetenv("VL_SESSION_IDLE_MINUTES");
  ::unsetenv("VL_SESSION_MAX_HOURS");
}

TEST_F(SettingsTest, SplitNonEmpty) {
  // The pieces are " a", " ", "b " and two empty ones; after trimming, only a and b have text
  // left.
  EXPECT_EQ(splitNonEmpty(" a, ,b ,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitNonEmpty("").empty());
}

TEST_F(SettingsTest, AdminFromEnvironment) {
  // An in-memory user store behind the two callbacks, with passwords kept as plain text for easy
  // comparison.
  std::map<std::string, std::pair<std::string, std::string>> users;  // name -> (role, password)
  AdminAccounts accounts{[&](const std::string& u, const std::string& p) {
                           auto it = users.find(u);
                           return it != users.end() && it->second.first == "admin" &&
                                  it->second.second == p;
                         },
                         [&](const std::string& u, const std::string& p) -> Result<bool> {
                           // Must be read before the assignment, because users[u] creates a
                           // missing entry.
                           bool existed = users.count(u) > 0;
                           users[u] = {"admin", p};
                           return existed;
                         }};
  ::setenv("VL_ADMIN_USER", " root ", 1);
  ::setenv("VL_ADMIN_PASSWORD", "short", 1);
  // " root " is trimmed to "root" before it is saved. The five-character password draws a warning
  // but is still accepted.
  applyAdminFromEnv(accounts);
  EXPECT_EQ(::getenv("VL_ADMIN_USER"), nullptr);
  EXPECT_EQ(::getenv("VL_ADMIN_PASSWORD"), nullptr);
  EXPECT_NE(logged_.find("shorter than 12 characters"), std::string::npos);
  EXPECT_NE(logged_.find("Account \"root\" created as admin from VL_ADMIN_USER"),
            std::string::npos);
  // Same settings again: nothing changes and nothing about the account is logged.
  logged_.clear();
  ::setenv("VL_ADMIN_USER", "root", 1);
  ::setenv("VL_ADMIN_PASSWORD", "short", 1);
  applyAdminFromEnv(accounts);
  // The short-password warning appears again on this run, but it does not contain "Account" with a
  // capital, so only the save messages could match.
  EXPECT_EQ(logged_.find("Account"), std::string::npos);
  // A viewer named by the variable is raised to admin.
  users["ann"] = {"viewer", "x"};
  ::setenv("VL_ADMIN_USER", "ann", 1);
  ::setenv("VL_ADMIN_PASSWORD", "a-long-password", 1);
  applyAdminFromEnv(accounts);
  // The viewer role makes is_current_admin false, so the account is saved again. It existed
  // before, which selects the "admin, with the password" message instead of "created".
  EXPECT_EQ(users["ann"].first, "admin");
  EXPECT_NE(logged_.find("Account \"ann\": admin, with the password from VL_ADMIN_PASSWORD"),
            std::string::npos);
  // Only one of the two set.
  logged_.clear();
  ::setenv("VL_ADMIN_USER", "bob", 1);
  // The previous call removed VL_ADMIN_PASSWORD from the environment, so only the name is set
  // here.
  applyAdminFromEnv(accounts);
  EXPECT_NE(logged_.find("only work together"), std::string::npos);
  EXPECT_EQ(users.count("bob"), 0u);
}

TEST_F(SettingsTest, ConfigMembersReadWithoutFailing) {
  EXPECT_TRUE(loadAuditForwardConfig().get_object().empty());
  ASSERT_TRUE(MkdirAll("config"));
  ASSERT_TRUE(WriteFile("config/config.json", "{\"auditForward\":{\"enabled\":true},\"oidc\":7}"));
  EXPECT_TRUE(loadAuditForwardConfig().get_object().at("enabled").as_bool());
  // The "oidc" name matches, but 7 is not an object, so the result is the same as for a missing
  // member.
  EXPECT_TRUE(loadOIDCConfig().get_object().empty());
  ASSERT_TRUE(WriteFile("config/config.json", "{not json"));
  EXPECT_TRUE(loadAuditForwardConfig().get_object().empty());
}

TEST_F(SettingsTest, FreeAddressNear) {
  EXPECT_EQ(freeAddrNear("nonsense"), "localhost:8100");
  auto near = freeAddrNear("127.0.0.1:40100");
  // Only the prefix is compared, because the port chosen can depend on what is in use on the
  // machine.
  EXPECT_TRUE(near.starts_with("127.0.0.1:401")) << near;
  // The first six characters show that an IPv6 host keeps its brackets; the port is left
  // unchecked.
  EXPECT_EQ(freeAddrNear("[::1]:8099").substr(0, 6), "[::1]:");
}

}  // namespace
}  // namespace vl::main
