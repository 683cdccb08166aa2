// The /api/devices routes through the real HTTP server, over fake providers and a temporary
// import root.
#include "api/modules/phone_import/phone_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/contacts.h"
#include "devicesync/preview.h"
#include "devicesync/test_fakes.h"
#include "devicesync/thumbnail.h"

namespace vl::modules::phone_import {
namespace {

namespace fs = std::filesystem;
namespace ds = devicesync;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;

// A phone with an address book, or one whose handset refuses it.
class Phone : public ds::fakes::FakeProvider, public ds::ContactsReader {
 public:
  // The provider's name is the first part of each device id, so device "S" is addressed as
  // "adb:S".
  Phone() : FakeProvider("adb") {}
  // Offering this interface is what makes a provider able to list contacts; one without it is
  // answered 501. A refusing handset builds its error from the shell's output and also ends as a
  // 501.
  Result<std::vector<ds::Contact>> Contacts(const ds::Device&) override {
    if (refuse)
      return Fail(ds::contactsReadError("java.lang.SecurityException: Permission Denial",
                                        Error("exit status 1")));
    return book;
  }
  std::vector<ds::Contact> book;
  bool refuse = false;
};

// Builds a form body from field, filename and content. An empty filename leaves the attribute out,
// as for a plain field. The content must not contain the boundary line, as nothing is escaped.
std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [field, filename, content] : parts) {
    body += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  // The two dashes after the boundary close the form; without them the reader would not see its
  // end.
  return body + "--XBOUNDARY--\r\n";
}

// Fixture with one fake phone, "adb:S", behind the real server. Imports, thumbnails and spilled
// uploads each go to a temporary directory of their own, so a test can check what was left in
// them.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDeviceSyncRoutes(mux_);
    phone_ = std::make_shared<Phone>();
    phone_->addDevice("S", "Pixel 7", {"DCIM"});
    // Replaces the built-in providers that the registration has just added, so no real device is
    // seen.
    guard_ = std::make_unique<ds::fakes::RegistryGuard>(std::vector<ds::ProviderPtr>{phone_});
    // The thumbnail code remembers its cache directory; the reset makes it look again and find
    // this test's own.
    ds::resetThumbnailCacheDirForTest();
  }
  // Forgets the directory before the members, and the cache directory with them, are destroyed.
  void TearDown() override { ds::resetThumbnailCacheDirForTest(); }
  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string secret = "") {
    // With the default empty secret the call carries no credentials, which passes as long as a
    // test has not switched token login on.
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), secret));
  }
  JSONReply Upload(std::string body) {
    auto req =
        BearerRequest("POST", server_.URL("/api/devices/contacts/parse"), std::move(body), "");
    // Must name the boundary that multipart() writes.
    req.header.Set("Content-Type", "multipart/form-data; boundary=XBOUNDARY");
    return CallJSON(req);
  }
  int cacheFiles() {
    std::string dir = cache_.path() + "/velmora/thumbnails";
    // Before the first thumbnail is stored there is no directory, and that counts as 0.
    if (!DirExists(dir)) return 0;
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".jpg";
    return n;
  }

  GateScope gate_;
  ScopedEnv gate_env_{"VL_DEVICESYNC", nullptr};
  vl::testing::TempDir root_{"vl-phone-routes"};
  vl::testing::TempDir cache_{"vl-phone-cache"};
  vl::testing::TempDir tmp_{"vl-phone-tmp"};
  ScopedEnv import_dir_{"VL_DEVICE_IMPORT_DIR", root_.path()};
  ScopedEnv xdg_{"XDG_CACHE_HOME", cache_.path()};
  // temp_directory_path() follows TMPDIR, so spilled uploads land here and a test can see whether
  // they were removed.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  AuditCapture audit_;
  http::ServeMux mux_;
  // Declared after the environment values and the mux, so all of them are in place when the server
  // starts, and it stops before they go.
  LiveServer server_{mux_.AsHandler()};
  std::shared_ptr<Phone> phone_;
  std::unique_ptr<ds::fakes::RegistryGuard> guard_;
};

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/api/devices"},
    {"GET", "/api/devices/browse?device=adb:S"},
    {"GET", "/api/devices/stats?device=adb:S"},
    {"GET", "/api/devices/thumb?device=adb:S&path=DCIM/a.jpg"},
    {"POST", "/api/devices/preview"},
    {"GET", "/api/devices/contacts?device=adb:S"},
    {"POST", "/api/devices/contacts/export"},
    {"POST", "/api/devices/contacts/parse"},
    {"POST", "/api/devices/import"},
    {"GET", "/api/devices/progress"},
    {"POST", "/api/devices/cancel"},
};

// Sends each route through three refusals: a role that is too low, an operator whose persona lacks
// the feature, and the switch turned off. The closing call shows that an operator token does get
// in otherwise.
TEST_F(Routes, RoleFeatureAndGateMatrix) {
  vl::testing::TempDir auth_dir("vl-phone-auth");
  // The user must exist with the dba persona, as the session made below is for the same name.
  ASSERT_TRUE(WriteFile(auth_dir.File("users.json"), R"({"users": [
      {"username": "dana", "passwordHash": "", "role": "operator", "persona": "dba"}]})"));
  auto sec = api::core::testing::EnableTokenAuth(auth_dir.File("users.json"),
                                                 auth_dir.File("tokens.json"));
  auto secrets = api::core::testing::MakeRoleTokens(*sec->Tokens);
  auto dba = sec->Sessions->Create("dana", auth::Role::kOperator, auth::Persona("dba"), {});
  ASSERT_TRUE(dba);
  for (const auto& [method, path] : kRoutes) {
    EXPECT_EQ(Call(method, path, "", secrets["viewer"]).status, 403) << path;
    auto req = BearerRequest(method, server_.URL(path), "", "");
    // Role tokens carry no persona here, so this case signs in with a session cookie instead.
    req.header.Set("Cookie", "vl_session=" + dba->Token);
    auto refused = CallJSON(req);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_TRUE(Contains(refused.error(), "devicesync") || !refused.error().empty()) << path;
    {
      // Ends with its block, so the next route's first two checks run without the switch.
      ScopedEnv off("VL_DEVICESYNC", "0");
      auto r = Call(method, path, "", secrets["operator"]);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.error(), "device import is switched off on this install (VL_DEVICESYNC=0)");
    }
  }
  auto ok = Call("GET", "/api/devices", "", secrets["operator"]);
  EXPECT_EQ(ok.status, 200);
}

TEST_F(Routes, WorkspaceGateThroughTheCallersMachine) {
  // Built without the server because a real connection from the test would have a loopback
  // address.
  auto remote = http::NewRequest("GET", "/api/devices");
  remote->remote_addr = "203.0.113.9:4000";
  auto local = http::NewRequest("GET", "/api/devices");
  local->remote_addr = "127.0.0.1:4000";
  EXPECT_TRUE(DeviceSyncAvailable(*remote));  // single-host mode allows
  // In workspace mode the caller's address counts, but a loopback address is believed only while
  // the server is bound to loopback: the local request passes with true and is refused with false.
  api::core::SetSaaSMode(true);
  api::core::InitLoopbackBound(true);
  EXPECT_FALSE(DeviceSyncAvailable(*remote));
  EXPECT_TRUE(DeviceSyncAvailable(*local));
  api::core::InitLoopbackBound(false);
  EXPECT_FALSE(DeviceSyncAvailable(*local));
  {
    // An explicit switch overrides the address check, for the remote caller too.
    ScopedEnv on("VL_DEVICESYNC", "yes");
    EXPECT_TRUE(DeviceSyncAvailable(*remote));
  }
  // The mode is global to the process, so it is put back for the tests that follow.
  api::core::SetSaaSMode(false);
}

TEST_F(Routes, MethodsAndErrorStatuses) {
  auto r = Call("POST", "/api/devices");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "GET");
  EXPECT_EQ(Call("GET", "/api/devices/import").header.Get("Allow"), "POST");
  EXPECT_EQ(Call("GET", "/api/devices/nosuch").status, 404);

  // One error is wrapped and the next is a cause under another message; both must still be
  // recognised.
  EXPECT_EQ(deviceErrorStatus(ds::ErrDeviceGone().Wrap("x")), 404);
  EXPECT_EQ(deviceErrorStatus(Error::WithCause("y", ds::ErrImportBusy())), 409);
  EXPECT_EQ(deviceErrorStatus(ds::ErrNoTransport()), 503);
  EXPECT_EQ(deviceErrorStatus(ds::ErrContactsUnsupported()), 501);
  EXPECT_EQ(deviceErrorStatus(Error("other")), 400);
}

TEST_F(Routes, DeviceListAndNoProvider) {
  auto r = Call("GET", "/api/devices");
  ASSERT_EQ(r.status, 200);
  // Compares the whole text, so a renamed, added or reordered field fails here.
  EXPECT_EQ(
      json::Write(r.json.at("devices")),
      R"([{"id":"adb:S","provider":"adb","name":"Pixel 7","kind":"android","status":"ready","roots":["DCIM"]}])");
  EXPECT_TRUE(r.json.at("warnings").is_null());
  EXPECT_EQ(r.str("destination"), root_.path());

  // With its one provider unavailable the listing as a whole fails, yet the route still answers
  // 200 and explains itself in the body.
  phone_->available = false;
  phone_->detail = "adb was not found";
  auto none = Call("GET", "/api/devices");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.json.at("devices").as_array().empty());
  EXPECT_EQ(json::Write(none.json.at("warnings")), R"(["adb was not found"])");
  EXPECT_EQ(none.str("error"), "no way to reach a USB device on this host");
  EXPECT_FALSE(none.json.as_object().contains("destination"));
  EXPECT_EQ(json::Write(none.json.at("providers")),
            R"([{"name":"adb","available":false,"detail":"adb was not found"}])");
}

TEST_F(Routes, BrowseErrors) {
  phone_->addFile("DCIM/a.jpg", 3);
  auto ok = Call("GET", "/api/devices/browse?device=adb:S&path=DCIM");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.str("path"), "DCIM");
  EXPECT_EQ(ok.json.at("entries").as_array().size(), 1u);
  phone_->addDir("Empty");
  EXPECT_TRUE(
      Call("GET", "/api/devices/browse?device=adb:S&path=Empty").json.at("entries").is_null());
  // "%20" decodes to a space, which is trimmed to nothing.
  auto none = Call("GET", "/api/devices/browse?device=%20");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "a device must be named");
  EXPECT_EQ(Call("GET", "/api/devices/browse?device=adb:GONE").status, 404);
  // The path is refused before it can leave the device's root, and that counts as a bad request,
  // not as a missing file.
  auto up = Call("GET", "/api/devices/browse?device=adb:S&path=../x");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.error(), "device path \"../x\" escapes the device root");
  auto stats = Call("GET", "/api/devices/stats");
  EXPECT_EQ(stats.status, 400);
  EXPECT_EQ(stats.error(), "malformed device id \"\"");
}

TEST_F(Routes, ThumbnailHeadersDefaultsAndCache) {
  ds::Image img;
  img.width = 400;
  img.height = 200;
  // Four bytes for each of 400 × 200 pixels. The image is wider than 320, so the scaling shows in
  // the result.
  img.pix.assign(400 * 200 * 4, 120);
  phone_->addFile("DCIM/a.jpg", 0);
  phone_->contents["DCIM/a.jpg"] = *ds::encodeJPEG(img, 90);
  phone_->addFile("DCIM/bad.jpg", 0);
  // Starts like a JPEG but cannot be decoded, so it passes a check of the name and fails later.
  phone_->contents["DCIM/bad.jpg"] = "\xFF\xD8\xFF\xE0 broken";
  auto req = BearerRequest(
      "GET", server_.URL("/api/devices/thumb?device=adb:S&path=DCIM/a.jpg&size=7&max=0"), "", "");
  auto res = http::Do(req);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->header.Get("Cache-Control"), "private, max-age=86400, immutable");
  EXPECT_EQ(res->header.Get("X-Content-Type-Options"), "nosniff");
  // max=0 falls back to 320, and 400 × 200 is scaled down to that width.
  EXPECT_EQ(ds::decodeImage(res->body)->width, 320);
  req.url = server_.URL("/api/devices/thumb?device=adb:S&path=DCIM/a.jpg&size=7&max=abc");
  ASSERT_EQ(http::Do(req)->status, 200);
  EXPECT_EQ(cacheFiles(), 1);  // max=0 and max=abc are both 320
  // The second request was served from the cache, so the phone was read once.
  EXPECT_EQ(phone_->copies.size(), 1u);

  size_t lookups = phone_->list_calls.size();
  // The extension is refused before the device is looked up. The device does not exist, yet the
  // message is about the file, and the number of listings stays the same.
  auto heic = Call("GET", "/api/devices/thumb?device=adb:NOPE&path=DCIM/x.HEIC");
  EXPECT_EQ(heic.status, 404);
  EXPECT_EQ(heic.error(), "no thumbnail for this file");
  EXPECT_EQ(phone_->list_calls.size(), lookups);
  auto bad = Call("GET", "/api/devices/thumb?device=adb:S&path=DCIM/bad.jpg");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.error(), "no thumbnail for this file");

  phone_->devices.clear();  // unplugged: the cached one is still served
  req.url = server_.URL("/api/devices/thumb?device=adb:S&path=DCIM/a.jpg&size=7");
  EXPECT_EQ(http::Do(req)->status, 200);
  // Marks an import as running without copying anything; `second` is the function that ends it.
  auto run = ds::tracker::begin(Context::Background(), "Pixel 7");
  ASSERT_TRUE(run);
  auto busy = Call("GET", "/api/devices/thumb?device=adb:S&path=DCIM/a.jpg&size=7");
  run->second();
  // While the device is busy even a cached thumbnail is refused.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "an import from this device is already running");
}

TEST_F(Routes, ImportResultsAndCancel) {
  phone_->addFile("DCIM/ok.jpg", 2);
  phone_->addFile("DCIM/bad.jpg", 2);
  // One failed file does not fail the import: the reply is 200 and the audit result "partial".
  phone_->fail_copy["DCIM/bad.jpg"] = "read failed";
  auto rep = Call("POST", "/api/devices/import", R"({"deviceId":"adb:S","label":"t"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.json.at("failed").as_int64(), 1);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "device.import");
  EXPECT_EQ(entries[0].Target, "Pixel 7 (adb:S)");
  EXPECT_EQ(entries[0].Result, "partial");
  // 2 bytes, since the failed file's 2 are not counted.
  EXPECT_EQ(entries[0].Detail, "1 copied, 0 skipped, 1 failed, 2 bytes → " + root_.path() + "/t");

  // Cleared so that the cancel alone decides the next result.
  phone_->fail_copy.clear();
  // Called in the middle of the import, so the cancel arrives on a second connection while the
  // first request is still being served.
  phone_->on_copy = [&](const std::string&) {
    auto c = Call("POST", "/api/devices/cancel");
    EXPECT_TRUE(c.json.at("stopped").as_bool());
  };
  auto stopped = Call("POST", "/api/devices/import", R"({"deviceId":"adb:S","label":"u"})");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_TRUE(stopped.json.at("cancelled").as_bool());
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  // The cancel is logged at once and the import only when it ends, hence this order.
  EXPECT_EQ(entries[0].Action, "device.import.cancel");
  EXPECT_EQ(entries[1].Result, "cancelled");

  auto idle = Call("POST", "/api/devices/cancel");
  EXPECT_FALSE(idle.json.at("stopped").as_bool());
  EXPECT_TRUE(audit_.Take().empty());

  auto gone = Call("POST", "/api/devices/import", R"({"deviceId":"adb:X"})");
  EXPECT_EQ(gone.status, 404);
  // A failed import is audited too, unlike the malformed requests that follow. at() throws if the
  // entry is missing.
  EXPECT_EQ(audit_.Take().at(0).Result, "error");
  EXPECT_EQ(Call("POST", "/api/devices/import", R"({"deviceId":" "})").error(),
            "a device must be named");
  // 28 is the length of the expected prefix; the parser's own reason comes after it.
  EXPECT_EQ(Call("POST", "/api/devices/preview", "{").error().substr(0, 28),
            "could not read the request: ");
  // 5 MiB against the 4 MiB limit for this body. The refusal has the form of any unreadable
  // request, with status 400.
  std::string huge = R"({"deviceId":"adb:S","label":")" + std::string(5 << 20, 'a') + "\"}";
  auto big = Call("POST", "/api/devices/preview", huge);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.error(), "could not read the request: http: request body too large");
  auto progress = Call("GET", "/api/devices/progress");
  EXPECT_FALSE(progress.json.at("active").as_bool());
}

TEST_F(Routes, PreviewWhileAnImportRunsIs409) {
  phone_->addFile("DCIM/a.jpg", 1);
  JSONReply during;
  // Sent from within the copy, so the import is certain to be running. The reply is kept and
  // checked once the import is over.
  phone_->on_copy = [&](const std::string&) {
    during = Call("POST", "/api/devices/preview", R"({"deviceId":"adb:S"})");
  };
  ASSERT_EQ(Call("POST", "/api/devices/import", R"({"deviceId":"adb:S"})").status, 200);
  EXPECT_EQ(during.status, 409);
}

TEST_F(Routes, ContactsListAndExport) {
  ds::Contact a;
  a.ID = "1";
  a.Name = "Anna";
  a.Phones = {{"+49 30 1234567", "CELL"}};
  phone_->book = {a};
  auto list = Call("GET", "/api/devices/contacts?device=adb:S");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json.at("count").as_int64(), 1);
  // The provider can read contacts but the handset will not allow it, which must look the same to
  // a client as a provider that cannot.
  phone_->refuse = true;
  auto refused = Call("GET", "/api/devices/contacts?device=adb:S");
  EXPECT_EQ(refused.status, 501);
  EXPECT_TRUE(refused.error().starts_with(
      "this connection cannot read contacts: this handset refuses the shell user access"));
  EXPECT_EQ(Call("GET", "/api/devices/contacts").error(), "a device must be named");

  auto plain = std::make_shared<ds::fakes::FakeProvider>("wpd");
  plain->addDevice("K", "Camera");
  // The old guard has to go first. Assigning directly would build the new one and then destroy the
  // old, whose clean-up would come after the new registration.
  guard_.reset();
  guard_ = std::make_unique<ds::fakes::RegistryGuard>(std::vector<ds::ProviderPtr>{phone_, plain});
  EXPECT_EQ(Call("GET", "/api/devices/contacts?device=wpd:K").status, 501);

  auto none = Call("POST", "/api/devices/contacts/export", R"({"label":"x"})");
  EXPECT_EQ(none.error(), "a device must be named, or contacts supplied");
  std::string body =
      R"({"label":"Team","contacts":[{"id":"a","name":"Bo","phones":[{"value":"5551234567"}]}]})";
  auto first = Call("POST", "/api/devices/contacts/export", body);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string path = first.str("path");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("Team-contacts-"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds personal data, so it is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = Call("POST", "/api/devices/contacts/export", body);
  // An existing export is not overwritten. The last 4 characters, ".vcf", are cut to put " (2)"
  // before the extension.
  EXPECT_EQ(second.str("path"), path.substr(0, path.size() - 4) + " (2).vcf");
  auto entries = audit_.Take();
  // Two successful exports; the request without device or contacts left no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Target, "Team (vcf:Team)");
  EXPECT_EQ(entries[0].Detail, "1 contacts, " + std::to_string(st.st_size) + " bytes → " + path);
}

TEST_F(Routes, ContactsParse) {
  // "+49 30 1234567" and "030 1234567" in the shown list are the international and the national
  // form of one number, so the two records merge.
  std::string good = "BEGIN:VCARD\r\nFN:Anna\r\nTEL:+49 30 1234567\r\nEND:VCARD\r\n";
  auto mixed = Upload(multipart(
      {{"existing", "", R"([{"id":"x","name":"Anna B","phones":[{"value":"030 1234567"}]}])"},
       {"file", "a.vcf", good},
       {"file", "b.vcf", "not a card"}}));
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  EXPECT_EQ(json::Write(mixed.json.at("files")), R"(["a.vcf"])");
  EXPECT_EQ(json::Write(mixed.json.at("skipped")),
            R"(["b.vcf: this file does not contain any vCards"])");
  // One contact from the list and one from a.vcf were read, and they merge into one. The name
  // comes from the list, which goes into the merge first.
  EXPECT_EQ(mixed.json.at("read").as_int64(), 2);
  EXPECT_EQ(mixed.json.at("count").as_int64(), 1);
  EXPECT_EQ(json::GetString(mixed.json.at("contacts").as_array()[0], "name"), "Anna B");

  auto broken = Upload(multipart({{"file", "x.vcf", "nope"}, {"file", "y.vcf", "nope"}}));
  EXPECT_EQ(broken.status, 400);
  // When no file can be read, the first file's reason becomes the reply.
  EXPECT_EQ(broken.error(), "x.vcf: this file does not contain any vCards");
  // A shown list alone is not an upload.
  EXPECT_EQ(Upload(multipart({{"existing", "", "[]"}})).error(), "no file was uploaded");

  // 12 MB in two files: the second spills to a temporary file, which goes with the request.
  std::string padded = good + std::string(6 << 20, '\n');
  // The first file takes a little over 6 MiB of the 8 MiB share, so the second runs out partway
  // and moves to disk.
  auto spilled = Upload(multipart({{"file", "p1.vcf", padded}, {"file", "p2.vcf", padded}}));
  ASSERT_EQ(spilled.status, 200) << spilled.body;
  // Both cards are found, so the spilled file was read back in full.
  EXPECT_EQ(spilled.json.at("read").as_int64(), 2);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // 20 MiB passes the 8 MiB share of memory first and the 16 MiB body limit later, so the failure
  // strikes when a temporary file already exists.
  auto huge = Upload(multipart({{"file", "big.vcf", std::string(20 << 20, 'x')}}));
  EXPECT_EQ(huge.status, 400);
  EXPECT_TRUE(huge.error().starts_with("could not read the upload: ")) << huge.error();
  EXPECT_TRUE(huge.error().ends_with(" — the limit is 16 MB")) << huge.error();
  // The cleanup must also work on this failing way out.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace vl::modules::phone_import
