// For tests: a single-host panel with the phone companion's routes on a real loopback server,
// three accounts and a paired-phone store in a working folder of its own, and a push sender
// that records what it is given.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/login_limiter.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "audit/log.h"
#include "audit/writer.h"
#include "auth/password.h"
#include "auth/session.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing/work_dir.h"

namespace vl::modules::settings::mobile_app::testing {

using api::core::testing::JSONReply;

// Records every call; answers with `results` when set (else OK for every message), or blocks
// until released when `block` is set.
class FakeSender : public push::Sender {
 public:
  // Every batch goes into `calls` before the wait, so a test can see what was sent while Send is
  // still held up. Waiting on `cv` gives up `mu`, which lets WaitCalls and Release in. When
  // `error` is set it wins over the all-OK answer, and any `results` go back beside it, as in a
  // partly failed send.
  std::string Name() const override { return "relay"; }
  push::Outcome Send(const Context&, const std::vector<push::Message>& messages) override {
    std::unique_lock lock(mu);
    calls.push_back(messages);
    cv.notify_all();
    cv.wait(lock, [&] { return !block; });
    if (error) return {results ? *results : std::vector<push::Result>{}, error};
    if (results) return {*results, std::nullopt};
    push::Outcome out;
    for (const auto& m : messages) out.results.push_back({.Token = m.Token, .OK = true});
    return out;
  }
  // Waits for the n-th call.
  bool WaitCalls(size_t n) {
    // Counts every call since the sender was made, not since the last wait: after one Send,
    // WaitCalls(1) returns at once and WaitCalls(2) waits for another. False means ten seconds
    // went by without it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    block = false;
    // WaitCalls and a blocked Send share this one condition variable, so waking a single waiter
    // could pick the wrong one.
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<push::Message>> calls;
  std::optional<std::vector<push::Result>> results;
  std::optional<Error> error;
  bool block = false;
};

// The sign-in limiter, the current security object, the workspace mode and the audit writer are
// process-wide. SetUp installs them and TearDown puts them back, so two of these tests cannot
// overlap in one process.
class MobilePanel : public ::testing::Test {
 protected:
  // ada: admin, qa persona; bob: operator; vic: viewer, user persona.
  void SetUp() override {
    // Requests come from the loopback address, so failed attempts counted in an earlier test would
    // otherwise block this one.
    api::core::SignInLimiter().Reset("127.0.0.1");
    auto hash = auth::HashPassword("pw-123456");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(MkdirAll(work_.File("config")));
    // %q quotes the hash as a string literal for the JSON. One hash serves all three accounts, so
    // they share a password. bob has no persona and neither bob nor vic a display name.
    ASSERT_TRUE(WriteFile(work_.File("config/users.json"), Sprintf(R"({"users": [
      {"username": "ada", "passwordHash": %q, "role": "admin", "persona": "qa",
       "displayName": "Ada L."},
      {"username": "bob", "passwordHash": %q, "role": "operator"},
      {"username": "vic", "passwordHash": %q, "role": "viewer", "persona": "user"}
    ]})",
                                                                   *hash, *hash, *hash)));
    auto users = auth::LoadUserStore(work_.File("config/users.json"));
    ASSERT_TRUE(users) << users.error().message();
    auto devices = auth::LoadDeviceStore(work_.File("config/mobile_devices.json"));
    ASSERT_TRUE(devices);
    sec_ = std::make_shared<api::core::Security>();
    sec_->Users = *users;
    sec_->Sessions =
        std::make_shared<auth::SessionStore>(std::chrono::hours(2), std::chrono::seconds(0));
    sec_->Devices = *devices;
    // The login route answers 400 while this is false.
    sec_->Enabled = true;
    api::core::InitSecurity(sec_);
    ASSERT_TRUE(audit::Init(work_.File("logs/audit.log")));
    // SetWriter hands back the writer it replaces, which TearDown needs.
    saved_writer_ = audit::SetWriter([](const audit::Entry& e) { audit::Log(e); });
    phones_ = std::make_shared<Phones>(api::core::CurrentSecurity, clock_);
    // Passing `phones_` makes the routes share the fixture's object. Left out, the routes would
    // create their own, which TearDown could not stop.
    RegisterMobileRoutes(mux_, {.phones = phones_});
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override {
    // The server goes before Phones is stopped and the security object cleared, since its handlers
    // use both.
    server_.reset();
    phones_->Stop();
    audit::SetWriter(saved_writer_);
    (void)audit::Init("off");
    api::core::SetSaaSMode(false);
    api::core::InitSecurity(nullptr);
    api::core::SignInLimiter().Reset("127.0.0.1");
  }

  // A browser session of the user.
  std::string SessionOf(const std::string& user) {
    // Makes a new session on each call, straight in the store, so neither the login route nor the
    // limiter is involved. The user must be one of the accounts above.
    auto u = sec_->Users->Get(user);
    auto s = sec_->Sessions->Create(user, *auth::ParseRole(u->Role), auth::Persona(u->Persona), {});
    return s->Token;
  }

  struct Caller {
    std::string cookie;  // browser session
    std::string bearer;  // phone secret
  };
  JSONReply Call(std::string method, std::string path, std::string body = "", Caller c = {},
                 std::string origin = "") {
    auto req =
        api::core::testing::BearerRequest(method, server_->URL(path), std::move(body), c.bearer);
    if (!c.cookie.empty()) req.header.Set("Cookie", "vl_session=" + c.cookie);
    if (!origin.empty()) req.header.Set("Origin", origin);
    return api::core::testing::CallJSON(req);
  }
  Caller Browser(const std::string& user) { return {.cookie = SessionOf(user)}; }

  // A phone of `user` paired through the routes: (secret, device id).
  std::pair<std::string, std::string> Pair(const std::string& user,
                                           const std::string& name = "Pixel") {
    // Starting needs a browser session, while completing is sent with no credentials, as a new
    // phone would. EXPECT is used because ASSERT cannot return from a function with a result;
    // after a failure the returned strings may be empty.
    auto start = Call("POST", "/api/mobile/pair/start", "", Browser(user));
    EXPECT_EQ(start.status, 200) << start.body;
    auto done = Call("POST", "/api/mobile/pair/complete",
                     Sprintf(R"({"code": %q, "device": {"name": %q, "platform": "android"}})",
                             start.str("code"), name));
    EXPECT_EQ(done.status, 200) << done.body;
    const json::Value* d = json::Get(done.json, "device");
    return {done.str("token"), d ? json::GetString(*d, "id") : ""};
  }

  // The audit file's entries, oldest first.
  std::vector<json::Value> Audited(std::string_view action = "") {
    std::vector<json::Value> out;
    auto text = ReadFile(work_.File("logs/audit.log"));
    if (!text) return out;
    // Lines that do not parse are skipped, such as the empty piece after a final newline.
    for (const auto& line : Split(*text, "\n")) {
      auto v = json::Parse(line);
      if (v && (action.empty() || json::GetString(*v, "action") == action)) out.push_back(*v);
    }
    return out;
  }

  vl::testing::WorkDir work_;
  audit::Writer saved_writer_;
  // Only Phones is given this clock, so moving it does not age sessions or pairing codes.
  FakeClock clock_{Time(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<api::core::Security> sec_;
  std::shared_ptr<Phones> phones_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

}  // namespace vl::modules::settings::mobile_app::testing
