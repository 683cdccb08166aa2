// The network routes of phone import (discover, connect, pair/qr) through the real HTTP server,
// over an adb stand-in and the QR pairing's replaceable hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/phone_import/phone_import.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/qr_decode.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/adb_network.h"
#include "devicesync/qr_pairing.h"
#include "devicesync/test_fakes.h"

namespace vl::modules::phone_import {
namespace {

using namespace std::chrono_literals;
namespace ds = devicesync;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;

// Fixture that serves the routes over a live server with role tokens, an empty provider registry
// and a shell script standing in for adb. Member order matters: each value is built from ones
// declared above it, and destruction runs the other way, so the server goes before the mux it
// serves.
class NetworkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDeviceSyncRoutes(mux_);
    // Comes after the registration, because that adds the built-in providers and the guard then
    // puts an empty list in their place.
    guard_ = std::make_unique<ds::fakes::RegistryGuard>(std::vector<ds::ProviderPtr>{});
    ASSERT_TRUE(WriteFile(auth_.File("users.json"), R"({"users": []})"));
    sec_ = api::core::testing::EnableTokenAuth(auth_.File("users.json"), auth_.File("tokens.json"));
    secrets_ = api::core::testing::MakeRoleTokens(*sec_->Tokens);
  }
  void TearDown() override {
    // A pairing runs on past the request that started it, so it is ended here and its task count
    // awaited. Otherwise a worker could still be running while the fixture's members are
    // destroyed.
    ds::CancelQRPairing();
    EXPECT_TRUE(vl::testing::Eventually([] { return ds::qrPairingTasks() == 0; }, 5s));
  }
  // `who` is a role name used as key into the token map. The default is the role the routes
  // demand, so a test names another one only to be refused.
  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string who = "operator") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), secrets_[who]));
  }
  // adb answers every command with `output` and status `rc`, and logs its arguments.
  void fakeADB(const std::string& output, int rc = 0) {
    ASSERT_TRUE(WriteFile(bin_.File("out.txt"), output));
    ASSERT_TRUE(WriteFile(bin_.File("adb"),
                          "#!/bin/sh\necho \"$*\" >>'" + bin_.File("log") + "'\ncat '" +
                              bin_.File("out.txt") + "'\nexit " + std::to_string(rc) + "\n",
                          0755));
  }
  // Reading also deletes the log, so each call reports just the runs since the last one. If adb
  // was not run there is no file, and the answer is "".
  std::string adbLog() {
    auto r = ReadFile(bin_.File("log"));
    (void)RemoveFile(bin_.File("log"));
    return r ? *r : "";
  }

  GateScope gate_;
  ScopedEnv gate_env_{"VL_DEVICESYNC", nullptr};
  vl::testing::TempDir auth_{"vl-net-auth"};
  vl::testing::TempDir bin_{"vl-net-adb"};
  // Declared after `bin_`, whose path it uses. The script itself appears there when a test calls
  // fakeADB.
  ScopedEnv adb_{"VL_ADB_PATH", bin_.File("adb")};
  std::shared_ptr<api::core::Security> sec_;
  std::map<std::string, std::string> secrets_;
  AuditCapture audit_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
  std::unique_ptr<ds::fakes::RegistryGuard> guard_;
};

TEST_F(NetworkRoutes, GuardsAndMethods) {
  fakeADB("");
  for (auto [method, path] :
       {std::pair{"GET", "/api/devices/discover"}, std::pair{"POST", "/api/devices/connect"},
        std::pair{"GET", "/api/devices/pair/qr"}}) {
    // Asked while the switch is still unset, so this 403 can come from the viewer's role alone.
    EXPECT_EQ(Call(method, path, "", "viewer").status, 403) << path;
    // Lives to the end of the loop body, so the next route's viewer call runs without the switch
    // again.
    ScopedEnv off("VL_DEVICESYNC", "0");
    auto r = Call(method, path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "device import is switched off on this install (VL_DEVICESYNC=0)");
  }
  auto put = Call("PUT", "/api/devices/pair/qr");
  EXPECT_EQ(put.status, 405);
  // The header repeats the methods in the order the route was registered with, which is not
  // alphabetical.
  EXPECT_EQ(put.header.Get("Allow"), "POST, GET, DELETE");
  EXPECT_EQ(Call("GET", "/api/devices/connect").header.Get("Allow"), "POST");
  EXPECT_EQ(Call("POST", "/api/devices/discover").header.Get("Allow"), "GET");
  // The routes are registered without a trailing slash and match the exact path, so anything below
  // them is unknown.
  EXPECT_EQ(Call("GET", "/api/devices/discover/x").status, 404);
}

// Runs a table of requests and checks four things for each: the reply, the adb command line, the
// audit entry and its target. An address adb cannot use is refused before adb runs but is still
// audited; an unknown action does neither.
TEST_F(NetworkRoutes, ConnectActionsAndTheirAuditRows) {
  struct Case {
    std::string body;
    std::string adbOut;
    // The exit status is 0 in each row, the failing ones included, so a refusal must be recognised
    // from what adb prints.
    int adbRc;
    int status;
    // The same text is expected as the audit entry's detail.
    std::string answer;  // message or error
    std::string log;
    std::string action;  // audit action; "" for none
    std::string result;
  };
  // Follows a failure that adb reported. A malformed address is answered without it.
  const std::string advice =
      " — check the phone is on this network, that wireless debugging is on under Developer "
      "options, and that the address and port match what the phone shows";
  const Case cases[] = {
      {R"({"address":" 192.168.1.42 "})", "connected to 192.168.1.42:5555\n", 0, 200,
       "connected to 192.168.1.42:5555", "connect 192.168.1.42:5555\n", "device.connect", "ok"},
      {R"({"address":"192.168.1.42:5555","action":"Connect"})",
       "failed to connect to '192.168.1.42:5555': Connection refused\n", 0, 400,
       "failed to connect to '192.168.1.42:5555': Connection refused" + advice,
       "connect 192.168.1.42:5555\n", "device.connect", "error"},
      {R"({"address":"192.168.1.42:41234","code":"123456","action":" PAIR "})",
       "Successfully paired to 192.168.1.42:41234\n", 0, 200,
       "Successfully paired to 192.168.1.42:41234", "pair 192.168.1.42:41234 123456\n",
       "device.pair", "ok"},
      {R"({"address":"192.168.1.42","action":"disconnect"})", "", 0, 200, "disconnected",
       "disconnect 192.168.1.42:5555\n", "device.disconnect", "ok"},
      {R"({"address":"192.168.1.99","action":"disconnect"})",
       "error: no such device '192.168.1.99:5555'\n", 0, 400,
       "error: no such device '192.168.1.99:5555'" + advice, "disconnect 192.168.1.99:5555\n",
       "device.disconnect", "error"},
      {R"({"address":"a..b"})", "", 0, 400, "\"a..b\" is not an IP address or hostname", "",
       "device.connect", "error"},
      {R"({"address":"192.168.1.42","action":"reboot"})", "", 0, 400, "unknown action reboot", "",
       "", ""},
  };
  for (const auto& c : cases) {
    fakeADB(c.adbOut, c.adbRc);
    auto r = Call("POST", "/api/devices/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::GetString(r.json, "message"), c.answer) << c.body;
    } else {
      EXPECT_EQ(r.error(), c.answer) << c.body;
    }
    // An empty expected log proves that adb was not started for that row.
    EXPECT_EQ(adbLog(), c.log) << c.body;
    // Taken for each row, so the count checked below covers this request alone.
    auto entries = audit_.Take();
    if (c.action.empty()) {
      EXPECT_TRUE(entries.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.body;
    EXPECT_EQ(entries[0].Action, c.action);
    EXPECT_EQ(entries[0].Result, c.result);
    EXPECT_EQ(entries[0].Detail, c.answer);
    EXPECT_EQ(entries[0].Role, "operator");
    EXPECT_EQ(entries[0].Target,
              std::string(TrimSpace(json::GetString(*json::Parse(c.body), "address"))));
  }
  // A body that is not JSON fails before an action is chosen, so there is nothing to audit.
  auto bad = Call("POST", "/api/devices/connect", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error().starts_with("could not read the request: ")) << bad.error();
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(NetworkRoutes, DiscoverAnswersDevicesAndHints) {
  // An adb without the mdns command is not an error for the caller: the route still answers 200,
  // with an empty array rather than null and the reason in `hint`.
  fakeADB("adb: usage: unknown command mdns\n", 1);
  auto old = Call("GET", "/api/devices/discover");
  ASSERT_EQ(old.status, 200);
  EXPECT_EQ(json::Write(old.json.at("devices")), "[]");
  EXPECT_TRUE(json::GetString(old.json, "hint").starts_with("this version of adb cannot discover"));
  // The fields are tab separated: name, service type, address. The type "_adb-tls-connect._tcp."
  // is reported as "connect".
  fakeADB(
      "List of discovered mdns services\nadb-R58\t_adb-tls-connect._tcp.\t192.168.1.42:37099\n");
  auto found = Call("GET", "/api/devices/discover");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(json::Write(found.json.at("devices")),
            R"([{"name":"adb-R58","address":"192.168.1.42:37099","service":"connect"}])");
  EXPECT_EQ(json::GetString(found.json, "hint"), "");
  EXPECT_TRUE(audit_.Take().empty());
}

// Drives one pairing to its end and cancels a second one, with the hooks replaced so that neither
// phone nor network is needed. The hooks run on the pairing's own thread, hence the atomic flag
// and the mutex around `name`.
TEST_F(NetworkRoutes, QRPairingStartStatusAuditAndCancel) {
  fakeADB("");
  ds::qrHooks saved = ds::qrPairingHooks();
  std::atomic<bool> go{false};
  std::string name;
  std::mutex mu;
  // Holds the pairing in "waiting" until the test sets `go`, so the checks of the first state
  // cannot race with its progress. It returns false once the stop signal is closed, which lets a
  // cancel end the wait.
  ds::qrPairingHooks().tick = [&](ds::StopSignal& stop) {
    while (!go && !stop.closed()) std::this_thread::sleep_for(1ms);
    return !stop.closed() && stop.sleep(1ms);
  };
  // Two services of one phone: the pairing service on port 41234, announced under the name from
  // the QR code, and the connect service on port 37099 used after pairing.
  ds::qrPairingHooks().discover = [&]() -> Result<std::vector<ds::NetDevice>> {
    std::lock_guard l(mu);
    return std::vector<ds::NetDevice>{{name, "192.168.1.42:41234", "pair"},
                                      {"adb-R58", "192.168.1.42:37099", "connect"}};
  };
  ds::qrPairingHooks().pair = [](const std::string& a, const std::string&) -> Result<std::string> {
    return "Successfully paired to " + a;
  };
  ds::qrPairingHooks().connect = [](const std::string& a) -> Result<std::string> {
    return "connected to " + a;
  };

  EXPECT_EQ(json::Write(Call("GET", "/api/devices/pair/qr").json),
            R"({"state":"idle","message":""})");
  auto started = Call("POST", "/api/devices/pair/qr");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::GetString(started.json, "state"), "waiting");
  EXPECT_EQ(started.json.at("expiresIn").as_int64(), 120);
  // Decodes the picture itself, so the name used below is the one a phone would scan.
  auto qr = vl::testing::DecodeQRDataURI(json::GetString(started.json, "qr"));
  ASSERT_TRUE(qr);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "device.pair.qr.start");
  EXPECT_EQ(entries[0].Detail, "showed a pairing code");
  EXPECT_EQ(entries[0].Result, "ok");
  // No phone is known yet when the code is shown, so the start has no target.
  EXPECT_EQ(entries[0].Target, "");
  auto waiting = Call("GET", "/api/devices/pair/qr");
  EXPECT_EQ(json::GetString(waiting.json, "qr"), json::GetString(started.json, "qr"));
  {
    std::lock_guard l(mu);
    // The prefix "WIFI:T:ADB;S:" is 13 characters long, and the name after it takes 16.
    name = qr->text.substr(13, 16);  // WIFI:T:ADB;S:<name>;P:...
  }
  // Set only after the name is in place; otherwise the pairing could search while `name` is still
  // empty.
  go = true;
  ASSERT_TRUE(vl::testing::Eventually(
      [&] { return json::GetString(Call("GET", "/api/devices/pair/qr").json, "state") == "done"; },
      5s));
  entries.clear();
  // The entry is written by the pairing's thread and may arrive after the state already reads
  // "done", so it is polled for and collected.
  ASSERT_TRUE(vl::testing::Eventually(
      [&] {
        for (auto& e : audit_.Take()) entries.push_back(e);
        return !entries.empty();
      },
      5s));
  // A short pause gives a wrongly repeated entry time to show up before the count is checked.
  std::this_thread::sleep_for(20ms);
  for (auto& e : audit_.Take()) entries.push_back(e);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "device.pair.qr");
  // The address connected to in the end, not the pairing address with port 41234.
  EXPECT_EQ(entries[0].Target, "192.168.1.42:37099");
  EXPECT_EQ(entries[0].Detail, "done: connected to 192.168.1.42:37099");
  EXPECT_EQ(entries[0].Result, "ok");
  // Role and user come from the request that started the pairing, which was answered long before
  // this entry was written.
  EXPECT_EQ(entries[0].Role, "operator");
  EXPECT_FALSE(entries[0].User.empty());

  // A new pairing, cancelled before it finishes: idle, and no entry but its start.
  go = false;
  ASSERT_EQ(Call("POST", "/api/devices/pair/qr").status, 200);
  auto del = Call("DELETE", "/api/devices/pair/qr");
  EXPECT_EQ(json::Write(del.json), R"({"state":"idle"})");
  EXPECT_EQ(json::GetString(Call("GET", "/api/devices/pair/qr").json, "state"), "idle");
  // The worker calls hooks that refer to this test's local variables, so it must be gone before
  // they are restored and the locals end.
  ASSERT_TRUE(vl::testing::Eventually([] { return ds::qrPairingTasks() == 0; }, 5s));
  // A cancelled pairing leaves no closing entry, so the start is the only one.
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "device.pair.qr.start");
  ds::qrPairingHooks() = saved;

  // Without adb the start is refused.
  vl::testing::TempDir empty("vl-net-empty");
  // With the variable unset, PATH and HOME pointing to an empty directory and both SDK variables
  // cleared, an adb installed on the test machine cannot be found either.
  ScopedEnv noADB("VL_ADB_PATH", nullptr);
  ScopedEnv path("PATH", empty.path());
  ScopedEnv home("HOME", empty.path());
  ScopedEnv a1("ANDROID_HOME", nullptr);
  ScopedEnv a2("ANDROID_SDK_ROOT", nullptr);
  auto refused = Call("POST", "/api/devices/pair/qr");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.error().starts_with("adb was not found")) << refused.error();
  // A start that was refused showed no code and is not audited.
  EXPECT_TRUE(audit_.Take().empty());
}

}  // namespace
}  // namespace vl::modules::phone_import
