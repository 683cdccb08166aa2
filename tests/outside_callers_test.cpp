// Callers from outside, with the panel as a process behind a trusted loopback proxy: the client
// address read from every forwarding line, wrong guesses that stay counted across sign-ins to
// another account, and the audit forwarding test that keeps stored secrets to their address.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_file.h"
#include "auth/role.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

constexpr std::string_view kAdminPassword = "admin-pass-123";
constexpr std::string_view kViewerPassword = "viewer-pass-123";

struct Reply {
  int status = 0;
  std::string body;
  std::string cookies;  // the Set-Cookie pairs, as a Cookie header sends them back

  std::string error() const {
    auto v = json::Parse(body);
    return v ? json::GetString(*v, "error") : "";
  }
};

// A loopback HTTP receiver that keeps the path and headers of every request it gets.
class Receiver {
 public:
  struct Got {
    std::string path;
    http::HeaderMap header;
  };
  Receiver()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          (void)r.ReadAll(1 << 20);
          {
            std::lock_guard lock(mu_);
            got_.push_back({r.path, r.header});
          }
          w.WriteHeader(200);
        }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~Receiver() {
    (void)server_.Shutdown(1s);
    server_.Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(ln_->Port()) + std::string(path);
  }
  std::vector<Got> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Got> got_;
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

// A panel that trusts forwarding headers from loopback, with an admin (ada) and a viewer (vic),
// and audit forwarding saved to go to the receiver with a token and a header secret.
class OutsideCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::canonical(dir_.path()).string();
    ASSERT_TRUE(MkdirAll(data_ + "/config"));
    auto users = auth::LoadUserStore(data_ + "/config/users.json");
    ASSERT_TRUE(users) << users.error().message();
    ASSERT_TRUE((*users)->Set("ada", kAdminPassword, auth::Role::kAdmin));
    ASSERT_TRUE((*users)->Set("vic", kViewerPassword, auth::Role::kViewer));
    json::Object forward{{"enabled", false},
                         {"type", "splunk"},
                         {"url", receiver_.URL("/hook")},
                         {"hecUrl", receiver_.URL("/hec")},
                         {"hecToken", "stored-hec-token"},
                         {"headers", json::Object{{"X-Key", "stored-key"}}}};
    ASSERT_TRUE(WriteFile(data_ + "/config/config.json",
                          json::Write(json::Object{{"auditForward", forward}})));
    panel_ = std::make_unique<vl::testing::MonitorPanel>(
        data_, std::vector<std::string>{"VL_TRUSTED_PROXIES=loopback"});
  }

  // A request from the test's own loopback address, carrying one X-Forwarded-For line per
  // item of `forwarded` as a proxy in front of the panel would add them.
  Reply Send(std::string method, std::string path, std::string body, const std::string& cookie,
             const std::vector<std::string>& forwarded = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = panel_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    for (const auto& line : forwarded) req.header.Add("X-Forwarded-For", line);
    req.timeout = 30s;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    if (!r) return {};
    Reply out{r->status, r->body, ""};
    for (const auto& c : r->header.Values("Set-Cookie")) {
      if (!out.cookies.empty()) out.cookies += "; ";
      out.cookies += c.substr(0, c.find(';'));
    }
    return out;
  }

  Reply SignIn(std::string_view name, std::string_view password,
               const std::vector<std::string>& forwarded = {}) {
    return Send("POST", "/api/login",
                json::Write(json::Object{{"username", name}, {"password", password}}), "",
                forwarded);
  }

  std::vector<json::Value> Audits(std::string_view action) {
    return vl::testing::AuditEntries(data_, action);
  }

  TempDir dir_{"vl-outside"};
  std::string data_;
  Receiver receiver_;
  std::unique_ptr<vl::testing::MonitorPanel> panel_;
};

// A proxy that appends a line of its own (HAProxy's "option forwardfor") after the line the
// client wrote: the client claiming 127.0.0.1 is still the outside address the proxy saw.
TEST_F(OutsideCallers, EveryForwardingLineCountsForTheClientAddress) {
  const std::string ada = SignIn("ada", kAdminPassword).cookies;
  ASSERT_FALSE(ada.empty());
  const std::vector<std::string> claimed{"127.0.0.1", "203.0.113.9"};
  auto vpn = Send("GET", "/api/vpn", "", ada, claimed);
  EXPECT_EQ(vpn.status, 403) << vpn.body;
  EXPECT_NE(vpn.error().find("connect the VPN there"), std::string::npos) << vpn.body;
  // A caller that is on this machine, through the same proxy, is let through.
  auto local = Send("GET", "/api/vpn", "", ada, {"127.0.0.1"});
  EXPECT_EQ(local.error().find("connect the VPN there"), std::string::npos) << local.body;

  // The audit and the sign-in limiter see the same address.
  EXPECT_EQ(SignIn("ada", "wrong", claimed).status, 401);
  auto failed = Audits("login");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(json::GetString(failed.back(), "result"), "failed");
  EXPECT_EQ(json::GetString(failed.back(), "remote"), "203.0.113.9");
  for (int i = 1; i < 10; i++) EXPECT_EQ(SignIn("ada", "wrong", claimed).status, 401) << i;
  EXPECT_EQ(SignIn("ada", kAdminPassword, claimed).status, 429);
  EXPECT_EQ(SignIn("ada", kAdminPassword, {"203.0.113.9"}).status, 429);
  EXPECT_EQ(SignIn("ada", kAdminPassword, {"127.0.0.1"}).status, 200);
}

// An admin behind the proxy, at an address elsewhere: the routes that show or start something
// on this machine's screen or network, and the assistant's bridge, refuse and audit it by name.
TEST_F(OutsideCallers, RefusalsForTheCallersPlaceAreAuditedWithTheCaller) {
  const std::string ada = SignIn("ada", kAdminPassword).cookies;
  ASSERT_FALSE(ada.empty());
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/vpn", ""},
      {"GET", "/api/vpn/custom", ""},
      {"PUT", "/api/vpn/credentials", R"({"client": "x", "username": "u", "password": "p"})"},
      {"POST", "/api/vpn/connect", R"({"client": "no-such-app"})"},
      {"POST", "/api/vpn/disconnect", "{}"},
      {"POST", "/api/record-windows", R"({"mode": "screenshot"})"},
      {"POST", "/api/assistant/mcp/tools", "{}"},
  };
  for (const auto& route : routes) {
    auto r = Send(route.method, route.path, route.body, ada, {"203.0.113.9"});
    EXPECT_EQ(r.status, 403) << route.path << ": " << r.body;
  }
  std::map<std::string, int> refused;
  for (const auto& e : Audits("request.denied")) {
    EXPECT_EQ(json::GetString(e, "user"), "ada") << json::Write(e);
    EXPECT_EQ(json::GetString(e, "role"), "admin") << json::Write(e);
    EXPECT_EQ(json::GetString(e, "remote"), "203.0.113.9") << json::Write(e);
    refused[json::GetString(e, "target")]++;
  }
  for (const auto& route : routes) EXPECT_EQ(refused[route.path], 1) << route.path;
}

// From one address: wrong guesses for ada with sign-ins to vic's own account between them. Each
// sign-in clears only vic's failures, so ten wrong guesses in all use up the address's limit
// and the attempt after the tenth is refused, whatever account it names.
TEST_F(OutsideCallers, SignInsToAnotherAccountDoNotResetTheGuesses) {
  const std::string vic = SignIn("vic", kViewerPassword).cookies;
  ASSERT_FALSE(vic.empty());
  const std::string device = R"("device": {"name": "Pixel", "platform": "android"})";
  struct Kind {
    std::string name;
    std::function<Reply()> guess, right;
    std::string limited;
  } kinds[] = {
      {"password", [&] { return SignIn("ada", "wrong", {"198.51.100.1"}); },
       [&] { return SignIn("vic", kViewerPassword, {"198.51.100.1"}); },
       "too many failed attempts; try again later"},
      {"phone",
       [&] {
         return Send("POST", "/api/mobile/login",
                     R"({"username": "ada", "password": "wrong", )" + device + "}", "",
                     {"198.51.100.2"});
       },
       [&] {
         return Send(
             "POST", "/api/mobile/login",
             Sprintf(R"({"username": "vic", "password": %q, )", kViewerPassword) + device + "}", "",
             {"198.51.100.2"});
       },
       "too many failed attempts; try again later"},
      {"pairing",
       [&] {
         return Send("POST", "/api/mobile/pair/complete", R"({"code": "ZZZZZZZZ", )" + device + "}",
                     "", {"198.51.100.3"});
       },
       [&] {
         auto start = Send("POST", "/api/mobile/pair/start", "", vic);
         EXPECT_EQ(start.status, 200) << start.body;
         auto v = json::Parse(start.body);
         const std::string code = v ? json::GetString(*v, "code") : "";
         return Send("POST", "/api/mobile/pair/complete",
                     Sprintf(R"({"code": %q, )", code) + device + "}", "", {"198.51.100.3"});
       },
       "too many failed attempts; try again in a few minutes"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    int wrong = 0;
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 3; i++, wrong++) EXPECT_EQ(k.guess().status, 401) << wrong;
      auto ok = k.right();
      EXPECT_EQ(ok.status, 200) << ok.body;
    }
    EXPECT_EQ(k.guess().status, 401);  // the tenth wrong guess is still answered
    auto refused = k.guess();
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.error(), k.limited);
    EXPECT_EQ(k.right().status, 429);
  }
  // The limit is the address's: another address signs in as before.
  EXPECT_EQ(SignIn("ada", kAdminPassword, {"198.51.100.9"}).status, 200);
}

// The forwarding test puts the stored token back only for the stored address; a new address
// gets nothing until the token is typed again.
TEST_F(OutsideCallers, TheForwardingTestKeepsStoredSecretsToTheirAddress) {
  const std::string ada = SignIn("ada", kAdminPassword).cookies;
  ASSERT_FALSE(ada.empty());
  auto elsewhere =
      Send("POST", "/api/audit/test-forward",
           json::Write(json::Object{
               {"type", "splunk"}, {"hecUrl", receiver_.URL("/mine")}, {"hecToken", "[REDACTED]"}}),
           ada);
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_EQ(elsewhere.error(),
            "audit forwarding has a new hecUrl; enter the hecToken again to send it to a new "
            "address");
  EXPECT_TRUE(receiver_.Requests().empty());

  // The section as the settings page has it: secrets hidden, the destination as stored.
  json::Object page{{"type", "splunk"},
                    {"url", "[REDACTED]"},
                    {"hecUrl", receiver_.URL("/hec")},
                    {"hecToken", "[REDACTED]"},
                    {"headers", json::Object{{"X-Key", "[REDACTED]"}, {"X-New", ""}}}};
  auto stored = Send("POST", "/api/audit/test-forward", json::Write(page), ada);
  EXPECT_EQ(stored.status, 200) << stored.body;
  page["type"] = "webhook";
  auto hook = Send("POST", "/api/audit/test-forward", json::Write(page), ada);
  EXPECT_EQ(hook.status, 200) << hook.body;

  auto got = receiver_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/hec");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Splunk stored-hec-token");
  EXPECT_EQ(got[1].path, "/hook");
  EXPECT_EQ(got[1].header.Get("X-Key"), "stored-key");
  // An empty header value is sent as one, not dropped.
  EXPECT_EQ(got[1].header.Values("X-New"), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vl
