/*
 * Runs the seeding in temporary working directories and compares the resulting files and log lines
 * with exact texts. Each test sets up its starting state first, such as a broken document, an
 * example or a file where a folder belongs, and then calls EnsureConfigFiles. The workspace
 * documents are checked in memory, because WorkspaceDefaults only returns them. Exact comparison
 * makes key order, indentation and the final newline part of what is tested.
 */
#include "api/core/exec/seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/config/cfg_testing.h"
#include "base/files.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using testutil::LogCapture;
using testutil::WorkDir;

// The marker for an unreadable file is not valid JSON, so it cannot be confused with a seeded
// document.
std::string Doc(const WorkDir& wd, std::string_view name) {
  auto d = ReadFile(wd.File("config/" + std::string(name)));
  return d ? *d : "<missing>";
}

TEST(Seed, FirstStartWritesTheFourDocumentsOnce) {
  WorkDir wd;
  {
    // The inner scope ends this capture before the second one starts, so the messages of the two
    // runs stay apart.
    LogCapture log;
    EnsureConfigFiles();
    EXPECT_EQ(log.Messages(),
              "Created config.json (first run)\n"
              "Created services.json (first run)\n"
              "Created environments.json (first run)\n"
              "Created custom_actions.json (first run)\n");
  }
  EXPECT_TRUE(DirExists(wd.File("logs")));
  EXPECT_EQ(Doc(wd, "config.json"),
            "{\n"
            "  \"appTitle\": \"Velmora\",\n"
            "  \"healthCheckUrls\": [],\n"
            "  \"lastEnvironment\": \"local\",\n"
            "  \"logLines\": 100,\n"
            "  \"metricsDashEnabled\": true,\n"
            "  \"metricsEnabled\": true,\n"
            "  \"startupEnv\": \"__last__\",\n"
            "  \"subtitle\": \"Unified dashboard for artifacts and background services\",\n"
            "  \"theme\": \"theme-dark\"\n"
            "}\n");
  // The desktop form carries the "default" key; the workspace form tested further down is an empty
  // object.
  EXPECT_EQ(Doc(wd, "services.json"), "{\n  \"default\": []\n}\n");
  EXPECT_EQ(Doc(wd, "environments.json"),
            "[\n"
            "  {\n"
            "    \"host\": \"localhost\",\n"
            "    \"id\": \"local\",\n"
            "    \"name\": \"Local (this machine)\",\n"
            "    \"rootPath\": \"" +
                wd.path() +
                "\",\n"
                "    \"type\": \"linux\"\n"
                "  }\n"
                "]\n");
  EXPECT_EQ(Doc(wd, "custom_actions.json"), "[]\n");

  // On the second start all four documents exist, so nothing is queued for writing and nothing is
  // logged.
  LogCapture again;
  EnsureConfigFiles();
  EXPECT_EQ(again.Messages(), "");
}

TEST(Seed, ExistingDocumentsAreNeverTouched) {
  WorkDir wd;
  ASSERT_TRUE(MkdirAll(wd.File("config")));
  // Invalid JSON on purpose: existence alone decides, and the content is not parsed before the
  // document is left alone.
  ASSERT_TRUE(WriteFile(wd.File("config/config.json"), "{not json"));
  // A folder in place of the document: it cannot be read, so it is not seeded either.
  ASSERT_TRUE(MkdirAll(wd.File("config/services.json")));
  LogCapture log;
  EnsureConfigFiles();
  EXPECT_EQ(Doc(wd, "config.json"), "{not json");
  EXPECT_TRUE(DirExists(wd.File("config/services.json")));
  // The search text includes "(first" so that it matches a creation message and not some other
  // line naming the file.
  EXPECT_EQ(log.Messages().find("config.json (first"), std::string::npos);
  EXPECT_EQ(log.Messages().find("services.json"), std::string::npos);
}

TEST(Seed, CustomActionsFromTheExample) {
  // The odd spacing and the CRLF ending would be lost if the example were parsed and encoded
  // again, so they prove a plain copy.
  const std::string example = "[ {\"id\": \"x\", \"command\": \"echo hi\"} ]\r\n";
  struct Case {
    std::string example;
    std::string want;
    std::string log_line;
  };
  // The first case is copied as it stands. The second is not valid JSON, so the empty list is
  // written and the log line names no example.
  const Case cases[] = {
      {example, example,
       "Created custom_actions.json from custom_actions.example.json (first run)\n"},
      {"[{broken", "[]\n", "Created custom_actions.json (first run)\n"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, since a custom_actions.json left by the previous one would
    // stop the seeding.
    WorkDir wd;
    ASSERT_TRUE(MkdirAll(wd.File("config")));
    ASSERT_TRUE(WriteFile(wd.File("config/custom_actions.example.json"), c.example));
    LogCapture log;
    EnsureConfigFiles();
    EXPECT_EQ(Doc(wd, "custom_actions.json"), c.want);
    EXPECT_NE(log.Messages().find(c.log_line), std::string::npos) << log.Messages();
  }
}

TEST(Seed, FolderThatCannotBeCreatedIsAWarning) {
  WorkDir wd;
  // A regular file occupies the name, so creating the folder fails whatever rights the test runs
  // with.
  ASSERT_TRUE(WriteFile(wd.File("logs"), "a file"));
  LogCapture log;
  EnsureConfigFiles();
  EXPECT_NE(log.Messages().find("WARNING: could not create logs/: mkdir logs: "), std::string::npos)
      << log.Messages();
  EXPECT_NE(Doc(wd, "config.json"), "<missing>");  // the next steps still ran
}

TEST(WorkspaceDefaults, FourDocumentsOfANewWorkspace) {
  auto docs = WorkspaceDefaults();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs["services.json"], "{}\n");
  EXPECT_EQ(docs["environments.json"], "[]\n");
  auto config = json::Parse(docs["config.json"]);
  ASSERT_TRUE(config);
  // The number must come back as an integer after encoding and parsing, not as a floating-point
  // value.
  EXPECT_TRUE(config->at("logLines").is_int64());
  EXPECT_TRUE(config->at("healthCheckUrls").is_array());

  auto actions = json::Parse(docs["custom_actions.json"]);
  ASSERT_TRUE(actions && actions->is_array());
  const auto& list = actions->get_array();
  ASSERT_EQ(list.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& a : list) {
    ids.push_back(json::GetString(a, "id"));
    EXPECT_EQ(json::GetString(a, "command"), json::GetString(a, "commandLinux"));
    EXPECT_EQ(json::GetString(a, "minRole"), "viewer");
    EXPECT_EQ(json::GetString(a, "target"), "env");
  }
  // The order is compared as well, and the checks by index below depend on it: list[5] is the
  // system errors entry and list[6] the docker one.
  EXPECT_EQ(ids, (std::vector<std::string>{"disk-usage", "memory-usage", "top-processes-by-memory",
                                           "listening-ports", "uptime-and-load",
                                           "recent-system-errors", "docker-containers"}));
  EXPECT_EQ(json::GetString(list[6], "command"),
            R"(docker ps -a --format "table {{.Names}}\t{{.State}}\t{{.Status}}\t{{.Ports}}")");
  // The one action with 90 seconds; the others have 30 or 60.
  EXPECT_EQ(list[5].at("timeoutSec").as_int64(), 90);
  // Keys in alphabetical order, two-space indentation.
  EXPECT_TRUE(docs["custom_actions.json"].starts_with(
      "[\n  {\n    \"command\": \"df -h\",\n    \"commandLinux\": \"df -h\",\n    \"id\": "))
      << docs["custom_actions.json"];
}

}  // namespace
}  // namespace vl::api::core

namespace vl::api::core {
namespace {

TEST(Seed, SettingsDocumentIsMadePrivate) {
  testutil::WorkDir wd;
  ASSERT_TRUE(MkdirAll(wd.File("config")));
  ASSERT_TRUE(WriteFile(wd.File("config/config.json"), "{}"));
  // Set explicitly, so the starting mode does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(wd.File("config/config.json").c_str(), 0644), 0);
  EnsureConfigFiles();
  struct stat st;
  ASSERT_EQ(::stat(wd.File("config/config.json").c_str(), &st), 0);
  // The group and other bits are gone while the owner's read and write bits stay: 0644 becomes
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the mode changed; the existing content was not replaced by the defaults.
  EXPECT_EQ(Doc(wd, "config.json"), "{}");
}

}  // namespace
}  // namespace vl::api::core
