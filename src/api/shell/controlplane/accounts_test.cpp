/*
 * Drives the account routes over HTTP against a loopback server, with a real test database and a
 * mailer that keeps links for the test to follow. The fixture puts one service behind the routes,
 * and its call helper carries the session cookie from each reply into the next request, so the
 * calls of one test behave like a single browser and their order matters. One test goes through
 * the answers given without a session. The other follows an account from sign-up through the
 * mailed link and sign-in to sign-out, and also asks the shared session helpers directly.
 */
#include "api/shell/controlplane/accounts.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/core/config/cfg_testing.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "controlplane/cp_test_db.h"

namespace vl::controlplane {
namespace {

// Keeps the links it is asked to mail.
class RecordingMailer : public Mailer {
 public:
  bool Delivers() const override { return true; }
  Result<void> SendEmailChange(const Context&, const std::string&,
                               const std::string& link) override {
    return Keep(link);
  }
  Result<void> SendInvitation(const Context&, const std::string&, const std::string&,
                              const std::string&, const std::string&,
                              const std::string& link) override {
    return Keep(link);
  }
  Result<void> SendVerification(const Context&, const std::string&,
                                const std::string& link) override {
    return Keep(link);
  }
  // Gives a copy made under the lock, so the test can go through it while another thread is still
  // adding links.
  std::vector<std::string> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  Result<void> Keep(const std::string& link) {
    std::lock_guard lock(mu_);
    links_.push_back(link);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> links_;
};

// The account routes of a workspace service on a loopback server, over the real database.
class AccountRoutes : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before store_ is used.
    if (HasFatalFailure()) return;
    auto pages = Pages::New();
    ASSERT_TRUE(pages) << pages.error().message();
    // The store moves out of the base fixture, so from here on it is reached through svc_.
    svc_.Store = std::move(store_);
    svc_.Pages = std::move(*pages);
    svc_.Mail = mail_;
    svc_.Issuer = "Velmora";
    svc_.BaseURL = "https://panel.example/";
    shell::controlplane::RegisterRoutes(mux_, svc_);
    server_ = std::make_unique<api::core::testutil::LiveServer>(mux_.AsHandler());
  }
  void TearDown() override {
    // The server goes first, because its handlers use the service that is closed next.
    server_.reset();
    svc_.Close();
  }
  http::ClientResponse Call(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& origin = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = server_->URL(path);
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie_.empty()) req.header.Set("Cookie", std::string("vl_account=") + cookie_);
    if (!origin.empty()) req.header.Set("Origin", origin);
    // Redirects are not followed, so a 302 and its Location header come back to the test as they
    // are.
    req.max_redirects = 0;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    for (const auto& line : resp->header.Values("Set-Cookie")) {
      // The name and equals sign take 11 characters. In "vl_account=abc; Path=/" the semicolon is
      // at 14, so 3 characters from index 11 give "abc". A cookie cleared by the server leaves
      // cookie_ empty, and later calls then send none.
      if (line.starts_with("vl_account=")) cookie_ = line.substr(11, line.find(';') - 11);
    }
    return *resp;
  }

  std::shared_ptr<RecordingMailer> mail_ = std::make_shared<RecordingMailer>();
  Service svc_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testutil::LiveServer> server_;
  std::string cookie_;
};

TEST_F(AccountRoutes, AnswersWithoutASession) {
  struct Case {
    std::string method, path, body, origin;
    int status;
    std::string body_part;
  } cases[] = {
      {"GET", "/api/account/session", "", "", 200, R"("state":"anonymous")"},
      {"POST", "/api/account/login", R"({"email":"a@b.example","password":"x"})",
       "https://evil.example", 403, "Cross-origin request refused."},
      {"POST", "/api/account/login", "not json", "", 400, "Invalid request."},
      {"POST", "/api/account/2fa", R"({"code":"123456"})", "", 401, "No sign-in is in progress."},
      {"POST", "/api/account/2fa/enroll", "", "", 401, "Not signed in."},
      {"POST", "/api/account/email", R"({"email":"n@b.example","password":"x"})", "", 401,
       "Not signed in."},
      {"POST", "/api/account/2fa/disable", R"({"password":"x"})", "", 401, "Not signed in."},
      {"GET", "/account/verify", "", "", 400, "Something&#39;s missing"},
      {"GET", "/account/email-change?token=nope", "", "", 410, "This link has expired"},
      {"GET", "/login", "", "", 200, "<title>Sign in · Velmora</title>"},
      {"GET", "/account/2fa/setup", "", "", 302, ""},
      // The passkey routes come with the account routes.
      {"GET", "/api/account/webauthn/credentials", "", "", 401, "Not signed in."},
  };
  for (const auto& c : cases) {
    auto resp = Call(c.method, c.path, c.body, c.origin);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path << ": " << resp.body;
    EXPECT_NE(resp.body.find(c.body_part), std::string::npos) << c.path << ": " << resp.body;
  }
  // The table compares only status and body, so the target of the redirect needs this second
  // request.
  EXPECT_EQ(Call("GET", "/account/2fa/setup").header.Get("Location"), "/login");
}

TEST_F(AccountRoutes, SignUpVerifySignInAndTheSessionItGives) {
  auto up = Call("POST", "/api/account/signup",
                 R"({"organization":"Acme","email":"ann@acme.example",)"
                 R"("password":"a long passphrase 42"})");
  ASSERT_EQ(up.status, 202) << up.body;
  auto links = mail_->Links();
  ASSERT_EQ(links.size(), 1u);
  const std::string prefix = "https://panel.example/account/verify?token=";
  ASSERT_TRUE(links[0].starts_with(prefix)) << links[0];
  // Cuts the 21 characters of scheme and host, so the path and token go to the loopback server
  // instead of panel.example.
  auto verified = Call("GET", links[0].substr(std::string("https://panel.example").size()));
  EXPECT_EQ(verified.status, 200) << verified.body;
  EXPECT_NE(verified.body.find("Email confirmed"), std::string::npos);

  auto in = Call("POST", "/api/account/login",
                 R"({"email":"ann@acme.example","password":"a long passphrase 42"})");
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_FALSE(cookie_.empty());
  auto doc = json::Parse(Call("GET", "/api/account/session").body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("state").as_string(), "active");
  EXPECT_EQ(doc->at("email").as_string(), "ann@acme.example");

  // The helpers the gate and the profile routes use read the same cookie.
  auto r = http::NewRequest("GET", "/api/profile");
  // This request does not go through Call, so it gets the cookie by hand. It also keeps the token
  // after the logout below has emptied cookie_.
  r->header.Set("Cookie", "vl_account=" + cookie_);
  auto member = shell::controlplane::ActiveMembership(svc_, *r);
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ(member->user.Email, "ann@acme.example");
  EXPECT_EQ(member->tenant.Slug, doc->at("tenant").as_string());
  EXPECT_FALSE(member->membership.Role.empty());

  auto out = Call("POST", "/api/account/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(cookie_.empty());
  // Clearing the cookie is not enough: r still carries the old token, and the service must no
  // longer resolve it.
  EXPECT_FALSE(shell::controlplane::SessionFor(svc_, *r));
}

}  // namespace
}  // namespace vl::controlplane
