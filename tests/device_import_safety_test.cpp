// Device import of the panel as a process, where the import folder is not as the panel left it:
// links planted below the import root, and a panel killed in the middle of a pull (the fake adb
// of tests/fixtures/fake_adb, wrapped where a pull must hang).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string FakeADB() {
  return std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/fixtures/fake_adb/adb";
}

// Every entry under `dir` (links as themselves, files with their size), relative and sorted.
std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  if (!DirExists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_regular_file()) {
      out.push_back(rel + " (" + std::to_string(e.file_size()) + ")");
    } else {
      out.push_back(rel + "/");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

http::ClientResponse Post(testing::PanelProcess& panel, std::string_view path, std::string body) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.timeout = 60s;
  auto r = http::Do(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : http::ClientResponse{};
}

TEST(DeviceImportSafety, PlantedLinksAreRefusedAndNothingOutsideIsTouched) {
  testing::TempDir phone("vl-fake-phone");
  ASSERT_TRUE(MkdirAll(phone.path() + "/Download"));
  // The same content as the file outside, so that de-duplication would pick one of the two.
  ASSERT_TRUE(WriteFile(phone.path() + "/Download/notes.txt", "notes"));
  auto prepare = [](const std::string& data) {
    ASSERT_TRUE(MkdirAll(data + "/imports/lbl"));
    for (const char* d : {"/outside", "/outside2"}) {
      ASSERT_TRUE(MkdirAll(data + d));
      ASSERT_TRUE(WriteFile(data + d + "/notes.txt", "notes"));
    }
    ASSERT_EQ(::symlink("../outside", (data + "/imports/planted").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside2", (data + "/imports/lbl/Download").c_str()), 0);
  };
  testing::PanelProcess panel(
      VL_PANEL_BINARY, {"VL_ADB_PATH=" + FakeADB(), "FAKE_ADB_ROOT=" + phone.path()}, prepare);
  const std::string data = panel.data();
  const auto outside = TreeOf(data + "/outside"), outside2 = TreeOf(data + "/outside2");
  const auto imports = TreeOf(data + "/imports");
  ASSERT_EQ(outside, (std::vector<std::string>{"notes.txt (5)"}));

  struct Case {
    std::string route;
    std::string label;
    std::string link;  // the path the answer names
  };
  const Case cases[] = {
      {"/api/devices/import", "planted", data + "/imports/planted"},
      {"/api/devices/import", "lbl", data + "/imports/lbl/Download"},
      {"/api/devices/preview", "planted", data + "/imports/planted"},
      {"/api/devices/preview", "lbl", data + "/imports/lbl/Download"},
  };
  for (const auto& c : cases) {
    for (bool dedupe : {false, true}) {
      SCOPED_TRACE(c.route + " " + c.label + (dedupe ? " deduplicate" : ""));
      auto r = Post(panel, c.route,
                    R"({"deviceId":"adb:R58M12ABCD","paths":["Download"],"label":")" + c.label +
                        R"(","deduplicate":)" + (dedupe ? "true" : "false") + "}");
      EXPECT_EQ(r.status, 400) << r.body;
      auto v = json::Parse(r.body);
      ASSERT_TRUE(v && v->is_object()) << r.body;
      EXPECT_TRUE(json::GetString(*v, "error").starts_with(c.link + " is a link")) << r.body;
    }
  }
  EXPECT_EQ(TreeOf(data + "/outside"), outside);
  EXPECT_EQ(TreeOf(data + "/outside2"), outside2);
  EXPECT_EQ(TreeOf(data + "/imports"), imports);

  // A real folder beside the links still imports, and de-duplicates only inside itself.
  auto ok = Post(
      panel, "/api/devices/import",
      R"({"deviceId":"adb:R58M12ABCD","paths":["Download"],"label":"fine","deduplicate":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(TreeOf(data + "/imports/fine"),
            (std::vector<std::string>{"Download/", "Download/notes.txt (5)"}));
  EXPECT_EQ(TreeOf(data + "/outside"), outside);
}

// A stand-in adb whose pull writes 10 of 20 MiB into the file it was given and then hangs; it
// writes its process id first. Everything else goes to the fake adb.
std::string HangingPull(const std::string& dir) {
  std::string script = dir + "/adb";
  EXPECT_TRUE(WriteFile(script,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do [ \"$a\" = pull ] && pulling=1; dst=$a; done\n"
                        "if [ -n \"$pulling\" ]; then\n"
                        "  head -c 10485760 /dev/zero >\"$dst\"\n"
                        "  echo $$ >\"" +
                            dir +
                            "/pull.pid\"\n"
                            "  sleep 120\n"
                            "  exit 1\n"
                            "fi\n"
                            "exec \"" +
                            FakeADB() + "\" \"$@\"\n",
                        0755));
  return script;
}

TEST(DeviceImportSafety, KillDuringAPullLeavesNothingUnderAFinalNameOrAfterTheRestart) {
  testing::TempDir phone("vl-fake-phone");
  testing::TempDir bin("vl-hanging-adb");
  testing::TempDir data("vl-panel-data");
  ASSERT_TRUE(MkdirAll(phone.path() + "/DCIM"));
  ASSERT_TRUE(WriteFile(phone.path() + "/DCIM/big.mp4", std::string(20 << 20, 'v')));
  std::vector<std::string> env = {"VL_ADB_PATH=" + HangingPull(bin.path()),
                                  "FAKE_ADB_ROOT=" + phone.path()};
  const std::string dest = data.path() + "/imports/killtest";
  pid_t pull = 0;
  {
    testing::PanelProcess panel(VL_PANEL_BINARY, env, nullptr, 120s, data.path());
    std::thread import([&] {
      // No answer comes: the panel is killed under the request.
      http::ClientRequest req;
      req.ctx = vl::Context::SystemReach();
      req.method = "POST";
      req.url = panel.URL("/api/devices/import");
      req.body = R"({"deviceId":"adb:R58M12ABCD","paths":["DCIM"],"label":"killtest"})";
      req.header.Set("Content-Type", "application/json");
      req.timeout = 60s;
      (void)http::Do(req);
    });
    pull = testing::PidIn(bin.path() + "/pull.pid");
    // Half the file is there, under a temporary name only.
    auto tree = TreeOf(dest);
    ASSERT_EQ(tree.size(), 2u) << Join(tree, ", ");
    EXPECT_EQ(tree[0], "DCIM/");
    EXPECT_TRUE(tree[1].starts_with("DCIM/.big.mp4.vl-import-")) << tree[1];
    EXPECT_TRUE(tree[1].ends_with(" (10485760)")) << tree[1];
    ASSERT_EQ(::kill(panel.pid(), SIGKILL), 0);
    panel.Stop();
    import.join();
  }
  // The adb child ended with the panel; nothing is under the final name.
  EXPECT_TRUE(testing::Eventually([&] { return !testing::Alive(pull); }, 10s));
  EXPECT_FALSE(PathExists(dest + "/DCIM/big.mp4"));
  {
    testing::PanelProcess again(VL_PANEL_BINARY, env, nullptr, 120s, data.path());
    EXPECT_EQ(TreeOf(dest), (std::vector<std::string>{"DCIM/"})) << again.Output();
  }
}

}  // namespace
}  // namespace vl
