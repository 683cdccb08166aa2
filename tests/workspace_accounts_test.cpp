// The workspace account routes and the gate's workspace paths through the real panel process,
// against a throwaway PostgreSQL cluster. Links are read from the log mailer's file; codes are
// made by oathtool from the enrolment secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_run.h"
#include "pg/pg_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

const std::string kKey = Base64Encode(std::string(32, 'm'));
const std::string kPassword = "correct horse battery";

// One browser: its own vl_account cookie, same-origin posts.
struct Browser {
  std::string base;
  std::string cookie;
  http::ClientResponse Call(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.max_redirects = 0;
    if (method == "POST") req.header.Set("Origin", base);
    if (!cookie.empty()) req.header.Set("Cookie", "vl_account=" + cookie);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    for (const auto& sc : r->header.Values("Set-Cookie")) {
      if (sc.starts_with("vl_account=")) cookie = sc.substr(11, sc.find(';') - 11);
    }
    return *r;
  }
  http::ClientResponse Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body);
  }
};

std::string Field(const http::ClientResponse& r, const std::string& key) {
  auto v = json::Parse(r.body);
  if (!v || !v->is_object()) return "";
  return json::GetString(*v, key);
}

// A code for the secret `offset` seconds from now, made by oathtool.
std::string Oath(const std::string& secret, int offset = 0) {
  std::string cmd = "oathtool --totp -b '" + secret + "'";
  if (offset != 0) {
    cmd += Sprintf(" -N '@%d'", static_cast<int>(::time(nullptr)) + offset);
  }
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[64] = {0};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return std::string(TrimSpace(out));
}

class WorkspaceAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = pg::testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(cluster_);
    auto dsn = cluster_->NewDatabase();
    ASSERT_TRUE(dsn) << dsn.error().message();
    dsn_ = *dsn + " sslmode=disable";
  }

  // Starts the panel, runs `during` with its base URL, stops it; the panel's output.
  std::string Serve(const std::function<void(const std::string& base)>& during) {
    ProcessSpec spec;
    spec.argv = {VL_WORKSPACE_PANEL_BINARY, "-addr", "127.0.0.1:0"};
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + data_.path(),
                    "VL_ADDR=",
                    "SMTP_HOST=",
                    "CONTROL_PLANE_DSN=" + dsn_,
                    "VL_MASTER_KEY=" + kKey,
                    "VL_AUTO_MIGRATE=",
                    "VL_BASE_URL=",
                    "VL_TEST_ACCOUNT_HOOK="};
    spec.merge_stderr = true;
    spec.timeout = 120s;
    bool answered = false;
    auto run = vl::testing::RunPanel(spec, [&](const std::string& base) {
      answered = !base.empty();
      if (answered) during(base);
    });
    EXPECT_TRUE(run.started) << run.out;
    EXPECT_TRUE(answered) << run.out;
    return run.out;
  }

  // The newest link of that kind mailed to the address.
  std::string Link(const std::string& kind, const std::string& to) {
    auto text = ReadFile(data_.path() + "/logs/mail-links.log");
    std::string found;
    if (!text) return found;
    for (const auto& line : Split(*text, "\n")) {
      std::string mark = "[mail] " + kind + " for " + to + ": ";
      size_t at = line.find(mark);
      if (at != std::string::npos) found = line.substr(at + mark.size());
    }
    return found;
  }
  size_t Mails() {
    auto text = ReadFile(data_.path() + "/logs/mail-links.log");
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  }
  std::string PathOf(const std::string& link, const std::string& base) {
    return link.starts_with(base) ? link.substr(base.size()) : link;
  }

  void SQL(const std::string& sql, const pg::Params& p = {}) {
    auto conn = pg::Conn::Connect(Context::Background(), dsn_);
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = (*conn)->Query(Context::Background(), sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Signs up and confirms; the browser is left signed out.
  void Confirmed(Browser& b, const std::string& email, const std::string& org = "") {
    auto s = b.Post("/api/account/signup", Sprintf(R"({"organization": %q, "email": %q,
                                                       "password": %q})",
                                                   org, email, kPassword));
    ASSERT_EQ(s.status, 202) << s.body;
    std::string link = Link("verification", email);
    ASSERT_FALSE(link.empty());
    auto v = b.Call("GET", PathOf(link, b.base));
    ASSERT_EQ(v.status, 200) << v.body;
  }
  http::ClientResponse Login(Browser& b, const std::string& email,
                             const std::string& password = kPassword) {
    return b.Post("/api/account/login",
                  Sprintf(R"({"email": %q, "password": %q})", email, password));
  }

  static std::unique_ptr<pg::testing::Cluster> cluster_;
  std::string dsn_;
  vl::testing::TempDir data_{"vl-wsa"};
};
std::unique_ptr<pg::testing::Cluster> WorkspaceAccounts::cluster_;

TEST_F(WorkspaceAccounts, SignUpVerifySecondFactorAndRecovery) {
  Serve([&](const std::string& base) {
    Browser b{base};
    // Sign-up; the first sign-up is replaced by the second, whose link alone works.
    ASSERT_EQ(b.Post("/api/account/signup",
                     R"({"email": "ada@example.org", "password": "first password 1"})")
                  .status,
              202);
    std::string dead = Link("verification", "ada@example.org");
    auto s = b.Post("/api/account/signup",
                    R"({"organization": "Acme", "email": "ada@example.org",
                        "password": "correct horse battery"})");
    EXPECT_EQ(s.status, 202);
    EXPECT_EQ(s.body, "{\"status\":\"check_email\"}\n");
    std::string live = Link("verification", "ada@example.org");
    ASSERT_NE(dead, live);
    EXPECT_TRUE(live.starts_with(base + "/account/verify?token=")) << live;
    auto gone = b.Call("GET", PathOf(dead, base));
    EXPECT_EQ(gone.status, 410);
    EXPECT_TRUE(Contains(gone.body, "This link has expired"));
    EXPECT_EQ(Login(b, "ada@example.org").status, 403);
    auto ok = b.Call("GET", PathOf(live, base));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(Contains(ok.body, "Email confirmed"));
    EXPECT_TRUE(Contains(ok.body, "ada@example.org is verified and Acme is ready"));
    EXPECT_EQ(b.Call("GET", PathOf(live, base)).status, 410);
    EXPECT_EQ(b.Call("GET", "/account/verify").status, 400);
    // A confirmed address: 202 and no mail.
    size_t mails = Mails();
    EXPECT_EQ(b.Post("/api/account/signup",
                     R"({"email": "ADA@example.org", "password": "attacker password"})")
                  .status,
              202);
    EXPECT_EQ(Mails(), mails);
    EXPECT_EQ(Login(b, "ada@example.org", "attacker password").status, 401);

    // Another site's form cannot post a sign-in.
    auto foreign = b.Call("POST", "/api/account/login",
                          R"({"email": "ada@example.org", "password": "correct horse battery"})",
                          {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(Field(foreign, "error"), "Cross-origin request refused.");
    EXPECT_TRUE(b.cookie.empty());

    // Sign in without a second factor; a second browser signs in too.
    auto in = Login(b, " Ada@Example.org ");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.body, "{\"status\":\"active\",\"twoFactor\":false}\n");
    Browser other{base};
    ASSERT_EQ(Login(other, "ada@example.org").status, 200);
    auto doc = b.Call("GET", "/api/account/session");
    EXPECT_EQ(Field(doc, "state"), "active");
    // The taken-over workspace keeps its address (slug) and takes the new name.
    EXPECT_EQ(Field(doc, "tenant"), "ada");
    EXPECT_EQ(Field(doc, "tenantName"), "Acme");

    // Enrol, confirm with an independently made code; the other browser is signed out.
    auto e = b.Post("/api/account/2fa/enroll", "");
    ASSERT_EQ(e.status, 200) << e.body;
    std::string secret = Field(e, "secret");
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_TRUE(Field(e, "qr").starts_with("data:image/png;base64,"));
    EXPECT_EQ(Field(b.Post("/api/account/2fa/enroll", ""), "secret"), secret);
    std::string before = b.cookie;
    EXPECT_EQ(b.Post("/api/account/2fa/confirm", R"({"code": "000000"})").status, 400);
    std::string code = Oath(secret);
    ASSERT_EQ(code.size(), 6u);
    auto c = b.Post("/api/account/2fa/confirm", Sprintf(R"({"code": %q})", code));
    ASSERT_EQ(c.status, 200) << c.body;
    auto codes = json::Parse(c.body)->get_object()["recoveryCodes"].get_array();
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_NE(b.cookie, before);
    EXPECT_EQ(Field(b.Call("GET", "/api/account/session"), "state"), "active");
    EXPECT_EQ(Field(other.Call("GET", "/api/account/session"), "state"), "anonymous");

    // Sign out, back in: a second factor is owed; the code used at confirmation is refused.
    auto out = b.Post("/api/account/logout", "");
    EXPECT_EQ(out.body, "{\"status\":\"signed_out\"}\n");
    EXPECT_TRUE(b.cookie.empty());
    auto pending = Login(b, "ada@example.org");
    EXPECT_EQ(pending.body, "{\"status\":\"pending_2fa\",\"twoFactor\":true}\n");
    EXPECT_EQ(b.Call("GET", "/api/account/session").body, "{\"state\":\"pending_2fa\"}\n");
    EXPECT_EQ(b.Call("GET", "/api/environments").status, 401);
    auto replay = b.Post("/api/account/2fa", Sprintf(R"({"code": %q})", code));
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(Field(replay, "error"), "That code was not accepted.");
    // A recovery code in capitals without its dash works once.
    std::string rc(codes[0].get_string());
    std::string shouted = ToUpper(rc.substr(0, 5) + rc.substr(6));
    auto rec = b.Post("/api/account/2fa", Sprintf(R"({"code": %q, "recovery": true})", shouted));
    EXPECT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(b.Call("GET", "/api/environments").status, 200);
    auto left = json::Parse(b.Call("GET", "/api/account/session").body);
    ASSERT_TRUE(left && left->is_object());
    EXPECT_EQ(left->get_object()["recoveryCodesLeft"].to_number<int64_t>(), 9);
    EXPECT_EQ(left->get_object()["twoFactor"].as_bool(), true);
    b.Post("/api/account/logout", "");
    Login(b, "ada@example.org");
    EXPECT_EQ(
        b.Post("/api/account/2fa", Sprintf(R"({"code": %q, "recovery": true})", shouted)).status,
        401);
    // The next step's code is accepted (one step of clock skew).
    auto next = b.Post("/api/account/2fa", Sprintf(R"({"code": %q})", Oath(secret, 30)));
    EXPECT_EQ(next.status, 200) << next.body;
  });
}

TEST_F(WorkspaceAccounts, AttemptLimits) {
  Serve([&](const std::string& base) {
    Browser b{base};
    Confirmed(b, "lim@x.org");
    // Ten wrong passwords; the eleventh attempt is refused even with the right one.
    for (int i = 0; i < 10; ++i) {
      auto r = Login(b, i % 2 ? "LIM@x.org" : "lim@x.org", "wrong password!");
      EXPECT_EQ(r.status, 401) << i;
      EXPECT_EQ(Field(r, "error"), "Invalid email/username or password.");
    }
    auto locked = Login(b, "lim@x.org");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(Field(locked, "error"),
              "Too many failed sign-in attempts. Try again in a few minutes.");

    // "not verified" and "suspended" are not counted.
    ASSERT_EQ(b.Post("/api/account/signup",
                     R"({"email": "new@x.org", "password": "correct horse battery"})")
                  .status,
              202);
    for (int i = 0; i < 11; ++i) {
      auto r = Login(b, "new@x.org");
      EXPECT_EQ(r.status, 403) << i;
      EXPECT_EQ(Field(r, "error"), "Please confirm your email address first.");
    }
    Confirmed(b, "sus@x.org", "Sus");
    SQL("UPDATE tenants SET status = 'suspended' WHERE slug = 'sus'");
    for (int i = 0; i < 11; ++i) {
      auto r = Login(b, "sus@x.org");
      EXPECT_EQ(r.status, 403) << i;
      EXPECT_EQ(Field(r, "error"), "This workspace is suspended.");
    }

    // Sign-ups per client address: the limit includes the three above.
    int n = 3;
    http::ClientResponse r;
    while (n < 10) {
      r = b.Post("/api/account/signup", Sprintf(R"({"email": "s%d@x.org", "password": "pw"})", n));
      EXPECT_EQ(r.status, 400);  // too short, still counted
      ++n;
    }
    r = b.Post("/api/account/signup",
               R"({"email": "late@x.org", "password": "correct horse battery"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(Field(r, "error"), "Too many sign-up attempts. Try again in a few minutes.");
    EXPECT_TRUE(Link("verification", "late@x.org").empty());
  });
}

TEST_F(WorkspaceAccounts, SecondFactorFailures) {
  SQL("SELECT 1");
  Serve([&](const std::string& base) {
    Browser b{base};
    Confirmed(b, "two@x.org");
    ASSERT_EQ(Login(b, "two@x.org").status, 200);
    std::string secret = Field(b.Post("/api/account/2fa/enroll", ""), "secret");
    ASSERT_EQ(b.Post("/api/account/2fa/confirm", Sprintf(R"({"code": %q})", Oath(secret))).status,
              200);
    b.Post("/api/account/logout", "");
    EXPECT_EQ(b.Post("/api/account/2fa", R"({"code": "123456"})").status, 401);

    // A code more than five minutes after the password: no sign-in in progress.
    ASSERT_EQ(Login(b, "two@x.org").status, 200);
    SQL("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE state = "
        "'pending_2fa'");
    auto late = b.Post("/api/account/2fa", Sprintf(R"({"code": %q})", Oath(secret, 30)));
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(Field(late, "error"), "No sign-in is in progress.");

    // Five refused codes: the next is refused with 429, also in a new pending session.
    ASSERT_EQ(Login(b, "two@x.org").status, 200);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(b.Post("/api/account/2fa", R"({"code": "000000"})").status, 401) << i;
    }
    auto blocked = b.Post("/api/account/2fa", Sprintf(R"({"code": %q})", Oath(secret, 30)));
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(Field(blocked, "error"),
              "Too many codes were not accepted. Try again in a few minutes.");
    Browser fresh{base};
    ASSERT_EQ(Login(fresh, "two@x.org").status, 200);
    EXPECT_EQ(fresh.Post("/api/account/2fa", Sprintf(R"({"code": %q})", Oath(secret, 30))).status,
              429);
    EXPECT_EQ(b.Post("/api/account/2fa", "not json").status, 400);
  });
}

TEST_F(WorkspaceAccounts, MembershipsAtTheGate) {
  Serve([&](const std::string& base) {
    Browser b{base};
    Confirmed(b, "m@x.org", "Em");
    ASSERT_EQ(Login(b, "m@x.org").status, 200);
    // admin: the token list answers.
    EXPECT_EQ(b.Call("GET", "/api/tokens").status, 200);
    // The membership's role counts, not the account's.
    SQL("UPDATE memberships SET role = 'viewer'");
    EXPECT_EQ(b.Call("GET", "/api/tokens").status, 403);
    EXPECT_EQ(b.Call("GET", "/api/environments").status, 200);
    for (const char* status : {"suspended", "removed"}) {
      SQL(Sprintf("UPDATE memberships SET status = '%s'", status));
      auto r = b.Call("GET", "/api/environments");
      EXPECT_EQ(r.status, 401) << status;
      EXPECT_EQ(Field(r, "error"), "sign in to your workspace");
    }
    // No row in the home workspace: the account's own role.
    SQL("DELETE FROM memberships");
    EXPECT_EQ(b.Call("GET", "/api/tokens").status, 200);
    SQL("UPDATE users SET role = 'viewer'");
    EXPECT_EQ(b.Call("GET", "/api/tokens").status, 403);
    EXPECT_EQ(b.Call("GET", "/api/environments").status, 200);
    // A suspended workspace ends the session's access.
    SQL("UPDATE tenants SET status = 'suspended'");
    EXPECT_EQ(b.Call("GET", "/api/environments").status, 401);
  });
}

TEST_F(WorkspaceAccounts, WorkspaceTokens) {
  Serve([&](const std::string& base) {
    Browser a{base}, other{base};
    Confirmed(a, "a@x.org", "Ay");
    Confirmed(other, "o@x.org", "Oh");
    ASSERT_EQ(Login(a, "a@x.org").status, 200);
    ASSERT_EQ(Login(other, "o@x.org").status, 200);
    EXPECT_EQ(a.Call("GET", "/api/tokens").body, "{\"tokens\":[]}\n");
    auto big = a.Post("/api/tokens", R"({"name": "x", "role": "viewer", "ttlDays": 9000000000})");
    EXPECT_EQ(big.status, 400);
    auto made = a.Post("/api/tokens", R"({"name": "ci", "role": "Admin", "ttlDays": 0})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto v = json::Parse(made.body)->get_object();
    std::string secret(v["secret"].get_string());
    EXPECT_EQ(secret.size(), 43u);
    std::string id(v["token"].get_object()["id"].get_string());
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(std::string(v["token"].get_object()["role"].get_string()), "admin");

    // The bearer acts as "token:ci" with its role: it may make a viewer token, audited so.
    Browser bearer{base};
    auto with = [&](const std::string& method, const std::string& path, const std::string& body) {
      return bearer.Call(method, path, body, {{"Authorization", "Bearer " + secret}});
    };
    auto viewer = with("POST", "/api/tokens", R"({"name": "ro", "role": "viewer"})");
    ASSERT_EQ(viewer.status, 200) << viewer.body;
    std::string ro(json::Parse(viewer.body)->get_object()["secret"].get_string());
    auto audit = ReadFile(data_.path() + "/logs/audit.log");
    ASSERT_TRUE(audit);
    bool seen = false;
    for (const auto& line : Split(*audit, "\n")) {
      if (Contains(line, "\"token.create\"") && Contains(line, "\"token:ci\"") &&
          Contains(line, "\"ro\"")) {
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << *audit;
    // The viewer token reads but cannot administer.
    auto ro_call = [&](const std::string& path) {
      return bearer.Call("GET", path, "", {{"Authorization", "Bearer " + ro}});
    };
    EXPECT_EQ(ro_call("/api/environments").status, 200);
    EXPECT_EQ(ro_call("/api/tokens").status, 403);
    // Another workspace's id: 404.
    auto foreign = other.Post("/api/tokens/revoke", Sprintf(R"({"id": %q})", id));
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(Field(foreign, "error"), "token not found");
    EXPECT_EQ(with("GET", "/api/tokens", "").status, 200);
    // Revoked: refused.
    EXPECT_EQ(a.Post("/api/tokens/revoke", Sprintf(R"({"id": %q})", id)).status, 200);
    EXPECT_EQ(with("GET", "/api/environments", "").status, 401);
    EXPECT_EQ(a.Post("/api/tokens/revoke", Sprintf(R"({"id": %q})", id)).status, 404);
    // A suspended workspace's tokens stop working.
    EXPECT_EQ(ro_call("/api/environments").status, 200);
    SQL("UPDATE tenants SET status = 'suspended' WHERE slug = 'ay'");
    EXPECT_EQ(ro_call("/api/environments").status, 401);
  });
}

TEST_F(WorkspaceAccounts, EmailChangeAndTurningTheSecondFactorOff) {
  Serve([&](const std::string& base) {
    Browser b{base};
    Confirmed(b, "old@x.org");
    Confirmed(b, "taken@x.org");
    ASSERT_EQ(Login(b, "old@x.org").status, 200);
    auto bad = b.Post("/api/account/email", R"({"email": "n@x.org", "password": "nope"})");
    EXPECT_EQ(bad.status, 403);
    auto same = b.Post("/api/account/email",
                       R"({"email": "OLD@x.org", "password": "correct horse battery"})");
    EXPECT_EQ(Field(same, "error"), "That is already your email address.");
    auto taken = b.Post("/api/account/email",
                        R"({"email": "taken@x.org", "password": "correct horse battery"})");
    EXPECT_EQ(taken.status, 409);
    auto first = b.Post("/api/account/email",
                        R"({"email": " new@x.org ", "password": "correct horse battery"})");
    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(Field(first, "pendingEmail"), "new@x.org");
    std::string l1 = Link("email change", "new@x.org");
    ASSERT_EQ(b.Post("/api/account/email",
                     R"({"email": "new@x.org", "password": "correct horse battery"})")
                  .status,
              202);
    std::string l2 = Link("email change", "new@x.org");
    ASSERT_NE(l1, l2);
    auto dead = b.Call("GET", PathOf(l1, base));
    EXPECT_EQ(dead.status, 410);
    EXPECT_TRUE(Contains(dead.body, "Confirmation links last 2 hours and work once."));
    auto ok = b.Call("GET", PathOf(l2, base));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(Contains(ok.body, "Email updated"));
    EXPECT_EQ(Login(b, "new@x.org").status, 200);

    // Turning the second factor off.
    EXPECT_EQ(b.Post("/api/account/2fa/disable", R"({"password": "x"})").status, 400);
    std::string secret = Field(b.Post("/api/account/2fa/enroll", ""), "secret");
    ASSERT_EQ(b.Post("/api/account/2fa/confirm", Sprintf(R"({"code": %q})", Oath(secret))).status,
              200);
    auto refused = b.Post("/api/account/2fa/disable", R"({"code": "000000", "password": ""})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Field(refused, "error"), "Enter your password or a current code to turn this off.");
    auto off =
        b.Post("/api/account/2fa/disable", R"({"code": "", "password": "correct horse battery"})");
    EXPECT_EQ(off.body, "{\"status\":\"disabled\",\"twoFactor\":false}\n");
  });
}

TEST_F(WorkspaceAccounts, PagesAndSignedOutRedirect) {
  Serve([&](const std::string& base) {
    Browser b{base};
    for (const char* page : {"/signup", "/login", "/login/2fa"}) {
      auto r = b.Call("GET", page);
      EXPECT_EQ(r.status, 200) << page;
      EXPECT_TRUE(r.header.Get("Content-Security-Policy").starts_with("default-src 'none'"));
    }
    auto setup = b.Call("GET", "/account/2fa/setup");
    EXPECT_EQ(setup.status, 302);
    EXPECT_EQ(setup.header.Get("Location"), "/login");
    Confirmed(b, "p@x.org");
    ASSERT_EQ(Login(b, "p@x.org").status, 200);
    auto page = b.Call("GET", "/account/2fa/setup");
    EXPECT_EQ(page.status, 200);
    std::string secret = Field(b.Post("/api/account/2fa/enroll", ""), "secret");
    EXPECT_TRUE(Contains(page.body, secret));
  });
}

}  // namespace
}  // namespace vl
