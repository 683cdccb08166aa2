// Device import of the panel as a process: Debian's adb answering for a machine without a phone
// (its server on loopback, started and stopped by this test), and the fake adb over a fixture
// tree for an import and a contacts upload sent by curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns null when the request fails or the body is not JSON, and a status other than 200 is
// recorded while the body is still parsed. Callers check is_object() before reaching into the
// result.
json::Value GetJSON(const std::string& url) {
  auto r = http::Get(vl::Context::SystemReach(), url, 20s);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return nullptr;
  EXPECT_EQ(r->status, 200) << r->body;
  auto v = json::Parse(r->body);
  return v ? *v : json::Value(nullptr);
}

// Skipped on a machine without adb, as it needs the real program.
TEST(DeviceImport, RealADBWithNoPhone) {
  std::string adb = LookPath("adb");
  if (adb.empty()) GTEST_SKIP() << "adb is not installed";
  testing::TempDir home("vl-adb-home");
  testing::AdbServer server(adb, home.path());
  ASSERT_TRUE(server.ok());
  // Handing this port to the panel makes its adb calls reach the server started here and not one
  // the developer may have running.
  auto port = server.port();
  {
    // The inner scope ends the panel before the server is stopped, so no request from it can
    // arrive during or after the stop.
    testing::PanelProcess panel(VL_PANEL_BINARY,
                                {"HOME=" + home.path(), "VL_ADB_PATH=" + adb,
                                 "ANDROID_ADB_SERVER_PORT=" + std::to_string(port)});
    json::Value list = GetJSON(panel.URL("/api/devices"));
    ASSERT_TRUE(list.is_object()) << panel.Output();
    // Without a phone the list is null, not an empty array, and that does not count as an error.
    EXPECT_TRUE(list.at("devices").is_null()) << json::Write(list);
    EXPECT_FALSE(list.as_object().contains("error")) << json::Write(list);
    // Comparing the written text also fixes the order of the providers and of their keys.
    EXPECT_EQ(json::Write(list.at("providers")),
              R"([{"name":"adb","available":true},{"name":"imobile","available":true}])");
    EXPECT_EQ(json::GetString(list, "destination"), "imports");
  }
  EXPECT_TRUE(server.Stop());
}

TEST(DeviceImport, FakeADBImportAndUpload) {
  testing::TempDir phone("vl-fake-phone");
  testing::TempDir tmp("vl-panel-tmp");
  ASSERT_TRUE(MkdirAll(phone.path() + "/DCIM/Camera"));
  ASSERT_TRUE(WriteFile(phone.path() + "/DCIM/Camera/IMG_1.jpg", "pixels"));
  // The two blanks in a row would shrink to one if the name passed through a shell unquoted.
  ASSERT_TRUE(WriteFile(phone.path() + "/DCIM/Camera/two  blanks.txt", "text"));
  // Access time first, then modification time, both in the past so that a fresh copy's own time
  // cannot match by chance.
  timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (phone.path() + "/DCIM/Camera/IMG_1.jpg").c_str(), old, 0), 0);
  std::string fake = std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/fixtures/fake_adb/adb";
  // The panel gets a temporary folder of its own, so leftovers from the upload can be told from
  // other programs' files.
  testing::PanelProcess panel(
      VL_PANEL_BINARY,
      {"VL_ADB_PATH=" + fake, "FAKE_ADB_ROOT=" + phone.path(), "TMPDIR=" + tmp.path()});
  json::Value list = GetJSON(panel.URL("/api/devices"));
  ASSERT_TRUE(list.is_object()) << panel.Output();
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(list.at("devices").as_array().size(), 1u) << json::Write(list);
  EXPECT_EQ(json::GetString(list.at("devices").as_array()[0], "name"), "SM A525F");

  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = panel.URL("/api/devices/import");
  // The label names the folder under imports and the phone's path is kept below it:
  // DCIM/Camera/IMG_1.jpg lands in imports/trip/DCIM/Camera/IMG_1.jpg.
  req.body = R"({"deviceId":"adb:R58M12ABCD","paths":["DCIM"],"label":"trip"})";
  req.header.Set("Content-Type", "application/json");
  auto rep = http::Do(req);
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->status, 200) << rep->body;
  auto report = json::Parse(rep->body);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("copied").as_int64(), 2) << rep->body;
  std::string dest = panel.data() + "/imports/trip/DCIM/Camera";
  EXPECT_EQ(*ReadFile(dest + "/two  blanks.txt"), "text");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/IMG_1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);  // pull -a keeps the phone's time stamp

  // Two files by curl, one of them broken; nothing stays in the temporary folder.
  std::string curl = LookPath("curl");
  ASSERT_FALSE(curl.empty());
  ASSERT_TRUE(WriteFile(tmp.File("a.vcf"),
                        "BEGIN:VCARD\r\nFN:Anna\r\nTEL:+49 30 1234567\r\nEND:VCARD\r\n"));
  ASSERT_TRUE(WriteFile(tmp.File("b.vcf"), "no cards here"));
  ProcessSpec up;
  // Each -F adds a part to one multipart request, both under the field name file, and -s keeps the
  // progress meter out of the way. curl exits with 0 on an HTTP error too, so the checks look at
  // the answer's body.
  up.argv = {curl,
             "-s",
             "-F",
             "file=@" + tmp.File("a.vcf"),
             "-F",
             "file=@" + tmp.File("b.vcf"),
             panel.URL("/api/devices/contacts/parse")};
  auto res = RunProcess(up);
  ASSERT_TRUE(res);
  auto parsed = json::Parse(res->out);
  ASSERT_TRUE(parsed) << res->out << res->err;
  // The broken file does not sink the request: the good one is listed here, and the other is named
  // under skipped with its reason.
  EXPECT_EQ(json::Write(parsed->at("files")), R"(["a.vcf"])");
  EXPECT_EQ(json::Write(parsed->at("skipped")),
            R"(["b.vcf: this file does not contain any vCards"])");
  ::unlink(tmp.File("a.vcf").c_str());
  ::unlink(tmp.File("b.vcf").c_str());
  // The two source files lay in this folder too and were removed just above, so anything found now
  // was left by the panel, which is still running.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vl
