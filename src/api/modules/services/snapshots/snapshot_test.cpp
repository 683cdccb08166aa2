// Page snapshots through a real loopback server: the settings reader, the URL list, the
// refusals when a tool is missing, a stand-in node that hangs or fails, and a real capture of a
// loopback page by node, @playwright/test and Debian's chromium.
#include "api/modules/services/snapshots/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "api/modules/services/hostservices/host_services_test_support.h"
#include "base/format.h"
#include "base/process.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"

namespace vl::modules::services::testing {
namespace {

using vl::testing::LogCapture;
using vl::testing::ScopedEnv;

// An unset variable becomes an empty string here, because building a std::string from a null
// pointer is undefined behaviour.
std::string SourceDir() {
  const char* v = std::getenv("VL_SOURCE_DIR");
  return v == nullptr ? "" : v;
}

// ASSERT_EQ works only in functions returning void, and it leaves just this helper: a failed chmod
// marks the test as failed, but the calling test still runs on.
void Executable(const std::string& path, std::string_view text) {
  Put(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// All cases share one working directory and one config path. No restart is needed between them
// because the settings are read from disk on every call.
TEST(SnapshotConfig, ReadLenientlyFromThePanelsOwnConfig) {
  vl::testing::WorkDir wd;
  struct Case {
    const char* name;
    const char* doc;  // nullptr: no file
    bool snapshots, health;
    std::string cron;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"missing", nullptr, false, false, "", {}},
      {"not json", "{", false, false, "", {}},
      {"not an object", "[1]", false, false, "", {}},
      {"all keys",
       R"({"snapshotsEnabled": true, "healthCheckEnabled": true, "healthCheckCron": "0 8 * * *",
           "healthCheckUrls": ["http://a/", " http://b "], "singleSession": true})",
       true,
       true,
       "0 8 * * *",
       {"http://a/", " http://b "}},
      {"names without regard to case",
       R"({"HEALTHCHECKURLS": ["x"], "SnapshotsEnabled": true})",
       true,
       false,
       "",
       {"x"}},
      // A wrong type empties only its own key; a non-string element keeps its place.
      {"wrong types",
       R"({"snapshotsEnabled": "yes", "healthCheckEnabled": true,
           "healthCheckCron": 5, "healthCheckUrls": ["a", 7, "c"]})",
       false,
       true,
       "",
       {"a", "", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile("config/config.json");
    // A null document leaves the file absent, so the "missing" case runs without one and no case
    // sees the text of the case before it.
    if (c.doc != nullptr) Put("config/config.json", c.doc);
    ConfigFile cfg = loadSnapshotConfig();
    EXPECT_EQ(cfg.SnapshotsEnabled, c.snapshots);
    EXPECT_EQ(cfg.HealthCheckEnabled, c.health);
    EXPECT_EQ(cfg.HealthCheckCron, c.cron);
    EXPECT_EQ(cfg.HealthCheckUrls, c.urls);
  }
}

// The list holds an empty entry on purpose. "" and "   " would both equal it after trimming, so
// their refusal shows that an empty URL is turned down whatever the list says. Letter case and a
// trailing slash count as differences.
TEST(SnapshotConfig, OnlyListedURLsExactlyAfterTrimming) {
  ConfigFile cfg;
  cfg.HealthCheckUrls = {" http://app.local:8080/health ", "", "https://Example.org/a"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://app.local:8080/health", true},
      {"  http://app.local:8080/health\t", true},
      {"http://app.local:8080/health/", false},
      {"HTTP://app.local:8080/health", false},
      {"https://example.org/a", false},
      {"https://Example.org/a", true},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotURLAllowed(c.url, cfg), c.allowed) << c.url;
  EXPECT_FALSE(snapshotURLAllowed("x", ConfigFile{}));
}

class SnapshotRoute : public HostServicesPanel {
 protected:
  // Deps() is called here and not in a constructor, where a derived fixture's override would not
  // be reached yet. The base SetUp goes first, and the server starts once both routes are
  // registered.
  void SetUp() override {
    HostServicesPanel::SetUp();
    RegisterSnapshotRoutes(mux_, Deps());
    RegisterSnapshotFileRoutes(mux_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  // What the capture route is registered with; the real limit unless a fixture shortens it.
  virtual SnapshotDeps Deps() const { return {}; }
  // Replaces the whole config file, so a second call drops the earlier list along with any other
  // key.
  void List(const std::vector<std::string>& urls) {
    json::Array a;
    for (const auto& u : urls) a.emplace_back(u);
    json::Object doc;
    doc["healthCheckUrls"] = a;
    Put(Panel("config/config.json"), json::Write(doc));
  }
  // The URL is sent exactly as given, spaces and empty string included, so a test can see what the
  // route itself does with them.
  Reply Snap(std::string_view url, std::string_view as = "operator") {
    json::Object body;
    body["url"] = std::string(url);
    return Call("POST", "/api/snapshot", json::Write(body), as);
  }
  // A folder of programs for PATH: `node` as given (a script or the real one), nothing else.
  std::string Bin(std::string_view node_script) {
    // Each call uses the same folder, and an empty script adds no `node` but also removes none. A
    // test that needs node to be missing must therefore call Bin("") before it calls Bin with a
    // script.
    std::string bin = wd_.File("bin");
    EXPECT_TRUE(MkdirAll(bin));
    if (!node_script.empty()) Executable(bin + "/node", node_script);
    return bin;
  }
  void Script() { Put(Panel("scripts/capture_screenshots.js"), "// stand-in\n"); }
  std::vector<std::string> SnapshotFiles() {
    std::vector<std::string> out;
    for (const auto& e : ListDir(Panel("web/static/snapshots"))) out.push_back(e);
    return out;
  }
  static std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    // With the error_code overload a folder that does not exist gives an empty list instead of an
    // exception, which is what the tests without a capture rely on. The names are sorted because
    // directory order is unspecified.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(SnapshotCapture, TheRouteLimitIsNinetySeconds) {
  EXPECT_EQ(FormatDuration(SnapshotDeps{}.capture_limit), "1m30s");
}

TEST_F(SnapshotRoute, UnlistedURLsAreRefusedInPlainTextAndAudited) {
  List({"http://127.0.0.1:1/health"});
  // Drops whatever was recorded before, so that each count below covers a single request.
  audit_.Take();
  // The first URL differs from the listed one by its last slash only. The capture script is not
  // installed in this test, so a 400 instead of a 501 also shows that the list is consulted before
  // the tools.
  for (std::string url : {"http://127.0.0.1:1/health/", "http://evil.example/", ""}) {
    auto r = Snap(url);
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.body, "URL is not in the configured health-check list\n");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "snapshot.capture");
    EXPECT_EQ(entries[0].Target, url);
    EXPECT_EQ(entries[0].Detail, "URL not in configured health-check list");
    EXPECT_EQ(entries[0].Result, "denied");
    EXPECT_EQ(entries[0].User, "token:operator");
  }
  // No list at all refuses everything.
  (void)RemoveFile(Panel("config/config.json"));
  EXPECT_EQ(Snap("http://127.0.0.1:1/health").status, 400);
}

TEST_F(SnapshotRoute, MethodBodyAndRoleRefusals) {
  auto get = Call("GET", "/api/snapshot", "", "operator");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  auto bad = Call("POST", "/api/snapshot", "{not json", "operator");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid request\n");
  // This URL is not listed either, so 403 instead of 400 shows that the role is checked before the
  // list.
  EXPECT_EQ(Snap("http://x/", "viewer").status, 403);
}

// Each step supplies the piece the step before lacked: no node, then node without the script, then
// both without a browser. The order matters because Bin keeps using one folder.
TEST_F(SnapshotRoute, MissingNodeScriptOrBrowserAnswer501) {
  List({"http://127.0.0.1:1/"});
  std::string empty = Bin("");
  {
    // PATH names this folder alone, so a node installed on the machine is not found.
    ScopedEnv path("PATH", empty);
    ScopedEnv browser("VL_SNAPSHOT_BROWSER", nullptr);
    auto r = Snap("http://127.0.0.1:1/");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body,
              "Snapshot capture requires Node.js on the server's PATH (it drives the "
              "headless-browser screenshot script)\n");
  }
  std::string bin = Bin("#!/bin/sh\nexit 0\n");
  {
    ScopedEnv path("PATH", bin);
    auto r = Snap("http://127.0.0.1:1/");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "Snapshot capture script is missing from " +
                          Panel("scripts/capture_screenshots.js") +
                          " (it is extracted at startup; check the panel's working directory is "
                          "writable)\n");
  }
  Script();
  {
    ScopedEnv path("PATH", bin);
    ScopedEnv browser("VL_SNAPSHOT_BROWSER", nullptr);
    auto r = Snap("http://127.0.0.1:1/");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body,
              "Snapshot capture needs a Chromium browser: install chromium or set "
              "VL_SNAPSHOT_BROWSER\n");
  }
  EXPECT_TRUE(SnapshotFiles().empty());
}

TEST_F(SnapshotRoute, StandInNodeGetsItsArgumentsAndTheBrowserAndTheFileAppearsWhole) {
  List({" http://127.0.0.1:1/page "});
  Script();
  // Records its arguments and environment, then writes the image where it was told to.
  std::string args = wd_.File("args.txt");
  // The script sees the capture script as $1, the URL as $2 and the output path as $3. printf
  // repeats its format for each argument, which puts one value on each line of args.txt and the
  // browser on the fourth.
  std::string bin = Bin("#!/bin/sh\nprintf '%s\\n' \"$@\" \"browser=$VL_SNAPSHOT_BROWSER\" > '" +
                        args + "'\nprintf 'PNG' > \"$3\"\n");
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ScopedEnv browser("VL_SNAPSHOT_BROWSER", "/opt/chrome/chrome");
  audit_.Take();
  auto r = Snap("  http://127.0.0.1:1/page ");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.body.starts_with("/static/snapshots/snapshot_")) << r.body;
  EXPECT_TRUE(r.body.ends_with(".png"));
  std::string name = r.body.substr(std::string("/static/snapshots/").size());
  // Exactly one file under the final name means that the temporary one was renamed, not copied.
  EXPECT_EQ(SnapshotFiles(), std::vector<std::string>{name});
  EXPECT_EQ(*ReadFile(Panel("web/static/snapshots/" + name)), "PNG");
  auto lines = Split(*ReadFile(args), "\n");
  // Every recorded line ends in a newline, so splitting may give one more, empty piece after the
  // fourth; hence "at least".
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], Panel("scripts/capture_screenshots.js"));
  EXPECT_EQ(lines[1], "  http://127.0.0.1:1/page ");  // not trimmed
  // The path is relative, so the child has to run in the panel's working directory for its image
  // to end up there.
  EXPECT_TRUE(lines[2].starts_with("web/static/snapshots/" + name + ".tmp-")) << lines[2];
  EXPECT_EQ(lines[3], "browser=/opt/chrome/chrome");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].Target, "  http://127.0.0.1:1/page ");
}

TEST_F(SnapshotRoute, AFailingCaptureLeavesNoFileAndIsLoggedAndAudited) {
  List({"http://127.0.0.1:1/"});
  Script();
  std::string bin =
      Bin("#!/bin/sh\nprintf 'half' > \"$3\"\necho 'Snapshot error: page crashed' >&2\nexit 1\n");
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ScopedEnv browser("VL_SNAPSHOT_BROWSER", "/usr/bin/true");
  LogCapture log;
  audit_.Take();
  auto r = Snap("http://127.0.0.1:1/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to capture snapshot\n");
  EXPECT_TRUE(SnapshotFiles().empty());
  EXPECT_TRUE(log.Contains("Snapshot failed: exit status 1: Snapshot error: page crashed"))
      << log.Text();
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "error: exit status 1: Snapshot error: page crashed");
}

class ShortSnapshotLimit : public SnapshotRoute {
 protected:
  // 1.5 seconds instead of 90 keeps the test for a hanging capture short.
  SnapshotDeps Deps() const override { return {.capture_limit = std::chrono::milliseconds(1500)}; }
};

TEST_F(ShortSnapshotLimit, AHangingCaptureIsKilledAtTheLimit) {
  List({"http://127.0.0.1:1/"});
  Script();
  // The stand-in leaves a child behind that would hold the request if only the parent died.
  std::string pidfile = wd_.File("child.pid");
  std::string bin = Bin("#!/bin/sh\nsleep 300 &\necho $! > '" + pidfile + "'\nwait\n");
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ScopedEnv browser("VL_SNAPSHOT_BROWSER", "/usr/bin/true");
  LogCapture log;
  audit_.Take();
  auto started = std::chrono::steady_clock::now();
  auto r = Snap("http://127.0.0.1:1/");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to capture snapshot\n");
  // Far above the 1.5 second limit to allow for a slow machine, and far below the 300 seconds the
  // request would take if it waited for the sleeping child.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(log.Contains("Snapshot failed: timed out after 1.5s")) << log.Text();
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "error: timed out after 1.5s");
  auto pid = ReadFile(pidfile);
  ASSERT_TRUE(pid);
  // A missing /proc entry means the child is gone. The command line is read as well because the
  // number may since belong to another process, and a dead child not yet reaped has an empty one.
  EXPECT_FALSE(PathExists("/proc/" + std::string(TrimSpace(*pid)) + "/cmdline") &&
               Contains(*ReadFile("/proc/" + std::string(TrimSpace(*pid)) + "/cmdline"), "sleep"))
      << "the capture's child outlived it";
  EXPECT_TRUE(SnapshotFiles().empty());
}

// The real thing: node runs the embedded script with @playwright/test and Debian's chromium.
TEST_F(SnapshotRoute, RealCaptureOfALoopbackPageIsServedOnlyWithSignIn) {
  std::string node = LookPath("node");
  std::string chromium = LookPath("chromium");
  if (chromium.empty()) chromium = LookPath("chromium-browser");
  std::string modules = JoinPath(SourceDir(), "node_modules");
  // All three are needed for a real browser run, so a machine lacking one skips the test instead
  // of failing it.
  if (node.empty() || chromium.empty() || !DirExists(modules + "/@playwright/test")) {
    GTEST_SKIP() << "needs node, chromium and npm's @playwright/test (cmake/install_deps.sh)";
  }
  auto script = ReadFile(JoinPath(SourceDir(), "scripts/capture_screenshots.js"));
  ASSERT_TRUE(script);
  Put(Panel("scripts/capture_screenshots.js"), *script);

  // The page has a mux and a server of its own; its address is known only once that server runs,
  // so the list is written after it.
  http::ServeMux site;
  site.Handle("/page", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<!doctype html><title>health</title><h1 style='color:green'>OK</h1>");
  });
  api::core::testing::LiveServer page(site.AsHandler());
  std::string url = page.URL("/page");
  List({url});
  // The script is run from the panel's folder, not from the source tree, so node is told through
  // NODE_PATH where to find @playwright/test.
  ScopedEnv node_path("NODE_PATH", modules);
  ScopedEnv browser("VL_SNAPSHOT_BROWSER", nullptr);
  audit_.Take();
  auto r = Snap(url);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name = r.body.substr(std::string("/static/snapshots/").size());
  auto png = ReadFile(Panel("web/static/snapshots/" + name));
  ASSERT_TRUE(png);
  // The eight bytes every PNG file starts with; the size check then rules out little more than a
  // header.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(png->size(), 1000u);
  EXPECT_EQ(SnapshotFiles(), std::vector<std::string>{name});  // no temporary file left

  auto served = Call("GET", r.body, "", "viewer");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(served.body, *png);
  // Built by hand because Call sends the request as a given role, and this one must carry no
  // sign-in at all.
  http::ClientRequest anon;
  anon.ctx = vl::Context::SystemReach();
  anon.url = server_->URL(r.body);
  auto refused = http::Do(anon);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace vl::modules::services::testing
