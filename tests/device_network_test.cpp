// Device import of the panel as a process, beyond USB Android: Debian's adb answering the network
// routes (its server on loopback, started and stopped by this test), and a fake iPhone reached
// through stand-ins of the libimobiledevice tools and ifuse, whose mount is gone after shutdown.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "adb_server.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  json::Value json;
  std::string body;
};

Reply Send(const std::string& method, const std::string& url, const std::string& body = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  auto r = http::Do(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  auto v = json::Parse(r->body);
  return {r->status, v ? *v : json::Value(nullptr), r->body};
}

TEST(DeviceNetwork, RealADBDiscoverConnectAndQRPairing) {
  std::string adb = LookPath("adb");
  if (adb.empty()) GTEST_SKIP() << "adb is not installed";
  testing::TempDir home("vl-adb-home");
  testing::AdbServer server(adb, home.path());
  auto closed = testing::ClosedLoopbackPort();
  ASSERT_TRUE(server.ok() && closed);
  auto port = server.port();
  {
    testing::PanelProcess panel(VL_PANEL_BINARY,
                                {"HOME=" + home.path(), "VL_ADB_PATH=" + adb,
                                 "ANDROID_ADB_SERVER_PORT=" + std::to_string(port)});
    auto found = Send("GET", panel.URL("/api/devices/discover"));
    ASSERT_EQ(found.status, 200) << found.body << panel.Output();
    EXPECT_EQ(json::Write(found.json.at("devices")), "[]");
    std::string hint = json::GetString(found.json, "hint");
    bool oldADB = hint.starts_with("this version of adb cannot discover devices on the network");
    EXPECT_TRUE(oldADB || hint.starts_with("No phones are advertising themselves")) << hint;

    // A real refusal from adb on a closed loopback port.
    auto c = Send("POST", panel.URL("/api/devices/connect"),
                  R"({"address":"127.0.0.1:)" + std::to_string(*closed) + R"("})");
    EXPECT_EQ(c.status, 400) << c.body;
    std::string err = json::GetString(c.json, "error");
    EXPECT_TRUE(Contains(err, "127.0.0.1:" + std::to_string(*closed))) << err;
    EXPECT_TRUE(Contains(err, " — check the phone is on this network")) << err;

    auto qr = Send("POST", panel.URL("/api/devices/pair/qr"));
    ASSERT_EQ(qr.status, 200) << qr.body;
    EXPECT_TRUE(json::GetString(qr.json, "qr").starts_with("data:image/png;base64,"));
    if (oldADB) {
      // adb 29 has no discovery: the pairing's first look fails it.
      json::Value st;
      EXPECT_TRUE(testing::Eventually(
          [&] {
            st = Send("GET", panel.URL("/api/devices/pair/qr")).json;
            return json::GetString(st, "state") == "failed";
          },
          10s))
          << json::Write(st);
      EXPECT_EQ(json::GetString(st, "message"),
                "this version of adb cannot discover devices on the network — update Android "
                "platform-tools");
    }
    auto del = Send("DELETE", panel.URL("/api/devices/pair/qr"));
    EXPECT_EQ(json::Write(del.json), R"({"state":"idle"})");
  }
  EXPECT_TRUE(server.Stop());
}

TEST(DeviceNetwork, FakeIPhoneListedBrowsedImportedAndUnmountedAtShutdown) {
  const std::string src = std::getenv("VL_SOURCE_DIR");
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  testing::TempDir scenario("vl-fake-ios");
  testing::TempDir tmp("vl-panel-tmp");
  testing::TempDir noPhones("vl-no-android");
  ASSERT_TRUE(MkdirAll(scenario.path() + "/media/DCIM/100APPLE"));
  ASSERT_TRUE(WriteFile(scenario.path() + "/media/DCIM/100APPLE/IMG_0001.HEIC", "heic"));
  ASSERT_TRUE(WriteFile(scenario.path() + "/media/DCIM/100APPLE/IMG_0002.MOV", "movie"));
  ASSERT_TRUE(WriteFile(scenario.path() + "/idevice_id.txt", udid + "\n"));
  ASSERT_TRUE(WriteFile(scenario.path() + "/info." + udid + ".txt", "Ana's iPhone\n"));
  std::string dataDir;
  {
    testing::PanelProcess panel(
        VL_PANEL_BINARY,
        {"PATH=" + src + "/tests/fixtures/fake_ios:" + std::getenv("PATH"),
         "FAKE_IOS_DIR=" + scenario.path(), "TMPDIR=" + tmp.path(),
         "VL_ADB_PATH=" + src + "/tests/fixtures/fake_adb/adb", "FAKE_ADB_DIR=" + noPhones.path()});
    dataDir = panel.data();
    auto list = Send("GET", panel.URL("/api/devices"));
    ASSERT_EQ(list.status, 200) << list.body << panel.Output();
    ASSERT_EQ(list.json.at("devices").as_array().size(), 1u) << list.body;
    const auto& d = list.json.at("devices").as_array()[0];
    EXPECT_EQ(json::GetString(d, "id"), "imobile:" + udid);
    EXPECT_EQ(json::GetString(d, "name"), "Ana's iPhone");
    EXPECT_EQ(json::GetString(d, "status"), "ready");

    auto browse = Send(
        "GET", panel.URL("/api/devices/browse?device=imobile:" + udid + "&path=DCIM/100APPLE"));
    ASSERT_EQ(browse.status, 200) << browse.body;
    EXPECT_EQ(browse.json.at("entries").as_array().size(), 2u);

    auto rep = Send("POST", panel.URL("/api/devices/import"),
                    R"({"deviceId":"imobile:)" + udid + R"(","paths":["DCIM"],"label":"ios"})");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(rep.json.at("copied").as_int64(), 2) << rep.body;
    EXPECT_EQ(*ReadFile(panel.data() + "/imports/ios/DCIM/100APPLE/IMG_0001.HEIC"), "heic");
    auto calls = *ReadFile(scenario.path() + "/calls.log");
    EXPECT_EQ(Split(calls, "ifuse -u").size(), 2u) << calls;  // one mount for browse and import
  }
  // The panel has ended: its mount was released and its folder removed.
  auto calls = *ReadFile(scenario.path() + "/calls.log");
  EXPECT_TRUE(Contains(calls, "fusermount -u " + tmp.path() + "/vl-device-")) << calls;
  DIR* dir = ::opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) EXPECT_FALSE(std::string(e->d_name).starts_with("vl-device-"));
  ::closedir(dir);
}

}  // namespace
}  // namespace vl
