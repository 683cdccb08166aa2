#include "main/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "main/embedded.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

using vl::testing::LogCapture;
using vl::testing::TempDir;

// One build's embedded scripts.
struct Build {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::string version = "1.0.0";
};

class Extract : public ::testing::Test {
 protected:
  // Runs the extraction of `b` in the data directory and gives what it logged.
  std::string Run(const Build& b) {
    std::vector<std::string> paths;
    for (const auto& [name, _] : b.files) paths.push_back("scripts/" + name);
    std::vector<EmbeddedFile> files;
    for (size_t i = 0; i < b.files.size(); i++) files.push_back({paths[i], b.files[i].second});
    EmbeddedFS fs(files);
    extractScripts(fs, b.version, root_);
    return logs_.Take();
  }
  std::string Disk(const std::string& name) {
    return ReadFile(root_ + "/scripts/" + name).value_or("<missing>");
  }
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(MkdirAll(root_ + "/scripts"));
    ASSERT_TRUE(WriteFile(root_ + "/scripts/" + name, data));
  }
  json::Value Manifest() {
    auto text = ReadFile(root_ + "/scripts/.extracted.json");
    if (!text) return nullptr;
    auto v = json::Parse(*text);
    return v ? *v : json::Value(nullptr);
  }
  std::string ManifestPath() const { return root_ + "/scripts/.extracted.json"; }
  ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }

  // A fresh data directory, kept until the test ends.
  std::string NewRoot() {
    return roots_.emplace_back(std::make_unique<TempDir>("vl-scripts"))->path();
  }

  std::vector<std::unique_ptr<TempDir>> roots_;
  std::string root_ = NewRoot();
  LogCapture logs_;
};

const std::string kA1 = "Write-Output 'a1'\n", kA2 = "Write-Output 'a2'\n",
                  kB1 = "console.log('b1')\n";

TEST_F(Extract, FirstStartWritesEverythingAndASecondStartNothing) {
  Build b{{{"a.ps1", kA1}, {"b.js", kB1}}};
  auto log = Run(b);
  EXPECT_NE(log.find("Extracted 2 embedded script(s) to ./scripts for execution"),
            std::string::npos)
      << log;
  EXPECT_EQ(Disk("a.ps1"), kA1);
  EXPECT_EQ(Disk("b.js"), kB1);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/scripts/a.ps1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto text = ReadFile(ManifestPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"a.ps1\": \"" + Sha256Hex(kA1) + "\",\n  \"b.js\": \"" + Sha256Hex(kB1) +
                       "\"\n}\n");

  ino_t before = Inode(ManifestPath());
  EXPECT_EQ(Run(b), "");
  EXPECT_EQ(Inode(ManifestPath()), before);
}

TEST_F(Extract, UpdatesACopyThePanelWroteAndKeepsAnEditedOne) {
  Run({{{"a.ps1", kA1}, {"b.js", kB1}}});
  Put("b.js", "// my own change\n");
  auto log = Run({{{"a.ps1", kA2}, {"b.js", "console.log('b2')\n"}}});
  // a.ps1 was the panel's: updated, no backup outside a source tree.
  EXPECT_EQ(Disk("a.ps1"), kA2);
  EXPECT_NE(log.find("Updated script " + root_ +
                     "/scripts/a.ps1 to the version embedded in this build\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(PathExists(root_ + "/scripts/a.ps1.bak-" + Sha256Hex(kA1).substr(0, 8)));
  // b.js was edited: left, and the log says how to take the new one.
  EXPECT_EQ(Disk("b.js"), "// my own change\n");
  EXPECT_NE(log.find("Script " + root_ +
                     "/scripts/b.js was edited after the panel wrote it, so it was left as is; the "
                     "embedded version "
                     "is newer (delete the file and restart to take it)"),
            std::string::npos)
      << log;
  auto m = Manifest();
  EXPECT_EQ(m.at("a.ps1"), json::Value(Sha256Hex(kA2)));
  EXPECT_EQ(m.at("b.js"), json::Value(Sha256Hex(kB1)));
}

TEST_F(Extract, AnInterruptedUpdateIsFinishedFromEitherSide) {
  std::string d = Sha256Hex(kA1), e = Sha256Hex(kA2);
  json::Array pair;
  pair.emplace_back(std::min(d, e));
  pair.emplace_back(std::max(d, e));
  json::Object o;
  o["a.ps1"] = pair;
  for (const std::string& on_disk : {kA1, kA2}) {
    Put("a.ps1", on_disk);
    ASSERT_TRUE(WriteFile(ManifestPath(), json::Write(o)));
    Run({{{"a.ps1", kA2}}});
    EXPECT_EQ(Disk("a.ps1"), kA2);
    EXPECT_EQ(Manifest().at("a.ps1"), json::Value(e));
  }
}

TEST_F(Extract, ACopyOfUnknownOriginIsBackedUpBeforeItIsReplaced) {
  struct Case {
    const char* name;
    std::string manifest;  // "" leaves none
  };
  const Case cases[] = {
      {"no manifest", ""},
      {"2 MB manifest", "{\"x\": \"" + std::string(2 << 20, 'a') + "\"}"},
      {"not an object", "[1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = NewRoot();
    Put("a.ps1", "old\n");
    if (!c.manifest.empty()) {
      ASSERT_TRUE(WriteFile(ManifestPath(), c.manifest));
    }
    auto log = Run({{{"a.ps1", kA1}}});
    std::string backup = root_ + "/scripts/a.ps1.bak-" + Sha256Hex("old\n").substr(0, 8);
    EXPECT_EQ(ReadFile(backup).value_or(""), "old\n");
    EXPECT_EQ(Disk("a.ps1"), kA1);
    EXPECT_NE(log.find("Replaced script " + root_ +
                       "/scripts/a.ps1 with the version embedded in this build; it predates "
                       ".extracted.json, so a "
                       "local edit could not be ruled out, and the previous copy is at " +
                       backup),
              std::string::npos)
        << log;
    if (!c.manifest.empty()) {
      EXPECT_NE(
          log.find(
              "Ignoring corrupt " + ManifestPath() +
              "; scripts that differ from this build will be backed up before they are replaced: "),
          std::string::npos)
          << log;
    }
    EXPECT_EQ(Manifest().at("a.ps1"), json::Value(Sha256Hex(kA1)));
  }
}

TEST_F(Extract, ABackupInTheWayKeepsTheScript) {
  Put("a.ps1", "old\n");
  std::string backup = root_ + "/scripts/a.ps1.bak-" + Sha256Hex("old\n").substr(0, 8);
  ASSERT_TRUE(WriteFile(backup, "something else\n"));
  auto log = Run({{{"a.ps1", kA1}}});
  EXPECT_EQ(Disk("a.ps1"), "old\n");
  EXPECT_NE(log.find("Script " + root_ +
                     "/scripts/a.ps1 differs from the version embedded in this build, and could "
                     "not be backed up, so "
                     "it was left as is: " +
                     backup + " already exists with different content"),
            std::string::npos)
      << log;
  // Nothing the panel wrote, so nothing to record.
  EXPECT_FALSE(PathExists(ManifestPath()));
}

TEST_F(Extract, InsideASourceTreeAnUpdateKeepsABackup) {
  Run({{{"a.ps1", kA1}}});
  ASSERT_TRUE(MkdirAll(root_ + "/.git"));
  auto log = Run({{{"a.ps1", kA2}}});
  std::string backup = root_ + "/scripts/a.ps1.bak-" + Sha256Hex(kA1).substr(0, 8);
  EXPECT_EQ(ReadFile(backup).value_or(""), kA1);
  EXPECT_EQ(Disk("a.ps1"), kA2);
  EXPECT_NE(
      log.find("Updated script " + root_ +
               "/scripts/a.ps1 to the version embedded in this build; the working directory has a "
               "CMakeLists.txt or .git, so the copy it replaced was kept at " +
               backup),
      std::string::npos)
      << log;
}

TEST_F(Extract, ADevelopmentBuildOnlyAddsMissingScripts) {
  Put("a.ps1", "mine\n");
  auto log = Run({{{"a.ps1", kA1}, {"b.js", kB1}}, "dev"});
  EXPECT_EQ(Disk("a.ps1"), "mine\n");
  EXPECT_EQ(Disk("b.js"), kB1);
  EXPECT_FALSE(PathExists(ManifestPath()));
  EXPECT_NE(log.find("Left 1 script(s) in ./scripts as they are, though they differ from the "
                     "copies embedded in this "
                     "binary (a.ps1): this is a development build (version \"dev\"), which never "
                     "replaces a script, "
                     "since ./scripts may be the source tree it was built from"),
            std::string::npos)
      << log;
}

TEST_F(Extract, LeavesWhatIsNotARegularFileAndSweepsOldTemporaries) {
  Run({{{"a.ps1", kA1}}});
  ASSERT_TRUE(RemoveFile(root_ + "/scripts/a.ps1"));
  ASSERT_EQ(::symlink("/etc/hostname", (root_ + "/scripts/a.ps1").c_str()), 0);
  std::string old_tmp = root_ + "/scripts/.extract-old.tmp",
              new_tmp = root_ + "/scripts/.extract-new.tmp";
  ASSERT_TRUE(WriteFile(old_tmp, "x"));
  ASSERT_TRUE(WriteFile(new_tmp, "x"));
  struct timeval times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimes(old_tmp.c_str(), times), 0);

  auto log = Run({{{"a.ps1", kA2}, {"sub/x.ps1", "nested\n"}}});
  EXPECT_NE(log.find("Removed 1 leftover temporary file(s) from ./scripts"), std::string::npos)
      << log;
  EXPECT_FALSE(PathExists(old_tmp));
  EXPECT_TRUE(PathExists(new_tmp));
  EXPECT_NE(log.find("Left script " + root_ + "/scripts/a.ps1 as is: it is not a regular file"),
            std::string::npos)
      << log;
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/scripts/a.ps1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(PathExists(root_ + "/scripts/sub"));
  EXPECT_EQ(Manifest().at("a.ps1"), json::Value(Sha256Hex(kA1)));
}

TEST(RetryTransient, RetriesOnlyPermissionErrors) {
  int calls = 0;
  auto r = retryTransient([&]() -> Result<void> {
    calls++;
    return Fail(Error::FromErrno("open x", EACCES));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 5);
  calls = 0;
  r = retryTransient([&]() -> Result<void> {
    calls++;
    if (calls < 3) return Fail(Error::FromErrno("open x", EPERM));
    return Ok();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
  calls = 0;
  r = retryTransient([&]() -> Result<void> {
    calls++;
    return Fail(Error::FromErrno("open x", ENOENT));
  });
  EXPECT_EQ(calls, 1);
}

TEST(WriteFileAtomic, KeepsTheModeAndLeavesNoTemporary) {
  TempDir tmp("vl-scripts");
  const std::string& dir = tmp.path();
  std::string p = dir + "/x.sh";
  ASSERT_TRUE(WriteFile(p, "old", 0755));
  ASSERT_TRUE(writeFileAtomic(p, "new"));
  EXPECT_EQ(ReadFile(p).value_or(""), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A rename onto a folder fails: the temporary file goes with it.
  ASSERT_TRUE(MkdirAll(dir + "/folder/inner"));
  EXPECT_FALSE(writeFileAtomic(dir + "/folder", "x"));
  auto listing = RunProcess({.argv = {"ls", "-A", dir}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->out, "folder\nx.sh\n");
}

// The shipped capture script against a stand-in for the Playwright package that records what
// the script asks of it.
TEST(CaptureScript, TakesOneFullPageScreenshotOrReportsTheError) {
  std::string node = LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  auto script = embedded::scripts().Read("scripts/capture_screenshots.js");
  ASSERT_TRUE(script);
  TempDir tmp("vl-scripts");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WriteFile(dir + "/capture_screenshots.js", *script));
  ASSERT_TRUE(MkdirAll(dir + "/modules/@playwright/test"));
  ASSERT_TRUE(WriteFile(dir + "/modules/@playwright/test/index.js", R"(
const fs = require('fs');
const calls = [];
const record = (c) => { calls.push(c); fs.writeFileSync(process.env.CALLS, JSON.stringify(calls)); };
exports.chromium = {
  launch: async (o) => { record(['launch', o]); return {
    newContext: async (c) => { record(['context', c]); return {
      newPage: async () => ({
        goto: async (u, g) => { record(['goto', u, g]); if (u.includes('fail')) throw new Error('net::ERR_FAILED'); },
        screenshot: async (s) => { record(['screenshot', s]); fs.writeFileSync(s.path, 'png'); },
      }) }; },
    close: async () => record(['close']),
  }; },
};
)"));
  auto run = [&](const std::string& url) {
    ProcessSpec spec{
        .argv = {node, dir + "/capture_screenshots.js", url, dir + "/out/shots/x.png"}};
    spec.env_set = {"NODE_PATH=" + dir + "/modules", "CALLS=" + dir + "/calls.json"};
    spec.timeout = 30s;
    return RunProcess(spec);
  };
  auto ok = run("http://127.0.0.1:1/page");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->err;
  EXPECT_EQ(ReadFile(dir + "/out/shots/x.png").value_or(""), "png");
  auto calls = json::Parse(ReadFile(dir + "/calls.json").value_or(""));
  ASSERT_TRUE(calls);
  EXPECT_EQ(json::Write(*calls),
            "[[\"launch\",{\"headless\":true}],[\"context\",{\"viewport\":{\"width\":1920,"
            "\"height\":1080},"
            "\"deviceScaleFactor\":2}],[\"goto\",\"http://127.0.0.1:1/"
            "page\",{\"waitUntil\":\"networkidle\","
            "\"timeout\":30000}],[\"screenshot\",{\"path\":\"" +
                dir + "/out/shots/x.png\",\"fullPage\":true,\"type\":\"png\"}],[\"close\"]]");

  auto bad = run("http://127.0.0.1:1/fail");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_TRUE(bad->err.starts_with("Snapshot error: Error: net::ERR_FAILED")) << bad->err;
}

TEST(EmbeddedScripts, CarryTheScriptsOtherPartsRunFromDisk) {
  for (const char* name : {"scripts/winrm_credential.ps1", "scripts/capture_screenshots.js"}) {
    EXPECT_TRUE(embedded::scripts().IsFile(name)) << name;
  }
  auto ps = embedded::scripts().Read("scripts/winrm_credential.ps1");
  ASSERT_TRUE(ps);
  EXPECT_NE(ps->find("function Resolve-WinRMCredential"), std::string::npos);
}

}  // namespace
}  // namespace vl::main
