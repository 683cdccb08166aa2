/*
 * Exercises OpenID Connect sign-in at two levels: claim mapping and provider setup are called
 * directly, while whole sign-ins run through a panel server and a real provider process on
 * loopback. OIDCSignIn starts both and points the panel's single sign-on at the provider. In a
 * flow test ToCallback walks the provider's pages and stops at the callback address; the test may
 * alter that address or the browser's cookies before Finish requests it and returns the redirect
 * target. Outcomes are then read from the session store, the cookie jar and the captured audit
 * entries, and reading those entries empties the capture.
 */
#include "api/shell/oidc/oidc.h"

#include <gtest/gtest.h>

#include "api/core/browser_testing.h"
#include "api/shell/oidc/oidc_fixture.h"
#include "api/shell/signin/signin_testing.h"
#include "base/http/client.h"

namespace vl::shell::oidc {
namespace {

// Issuer and RedirectURL stay empty for the caller to fill in; the setup test uses that for its
// first refusal. Role and persona read the same claim, so one list of groups decides both.
OIDCConfig MappedConfig() {
  OIDCConfig cfg;
  cfg.Enabled = true;
  cfg.ClientID = "velmora";
  cfg.ClientSecret = "velmora-secret";
  cfg.RoleClaim = "groups";
  // "Admin" resolves to the admin role despite its capital letter, while "owner" names no role at
  // all and stands for a bad entry in the map.
  cfg.RoleMap = {{"panel-admins", "Admin"}, {"panel-ops", "operator"}, {"odd", "owner"}};
  cfg.PersonaClaim = "groups";
  cfg.PersonaMap = {{"panel-ops", "qa"}};
  return cfg;
}

TEST(OIDCClaims, RoleAndPersonaFollowTheClaimValuesInOrder) {
  OIDCConfig cfg = MappedConfig();
  auto with = [](json::Value groups) {
    Claims c;
    c.Subject = "s";
    c.Raw["groups"] = std::move(groups);
    return c;
  };
  // The first value with a usable role wins, not the strongest role: ["panel-ops", "panel-admins"]
  // gives operator. A lone string counts as a list of one, the number 7 is passed over, and an
  // object matches nothing even when its key is a mapped name.
  struct Case {
    const char* groups;
    std::optional<auth::Role> role;
  } cases[] = {
      {R"(["panel-admins", "panel-ops"])", auth::Role::kAdmin},
      {R"(["panel-ops", "panel-admins"])", auth::Role::kOperator},
      {R"(["odd", "panel-ops"])", auth::Role::kOperator},  // an unknown role name is skipped
      {R"("panel-admins")", auth::Role::kAdmin},
      {R"([7, "panel-ops"])", auth::Role::kOperator},
      {R"({"panel-admins": true})", std::nullopt},
      {R"(["visitors"])", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ResolveRole(cfg, with(*json::Parse(tc.groups))), tc.role) << tc.groups;
  }
  // With a default set, the same "visitors" claim that gave no role above now gives viewer.
  cfg.DefaultRole = "viewer";
  EXPECT_EQ(ResolveRole(cfg, with(*json::Parse(R"(["visitors"])"))), auth::Role::kViewer);
  // "panel-admins" has no entry in PersonaMap, so the search moves on to "panel-ops" and finds
  // "qa". On its own it leaves the persona empty.
  EXPECT_EQ(ResolvePersona(cfg, with(*json::Parse(R"(["panel-admins", "panel-ops"])"))).String(),
            "qa");
  EXPECT_TRUE(ResolvePersona(cfg, with(*json::Parse(R"(["panel-admins"])"))).String().empty());

  // The fields are filled from the last fallback to the first choice, so each step shows the newer
  // one taking over: subject, then name, then e-mail.
  Claims c;
  c.Subject = "sub-1";
  EXPECT_EQ(c.Username(), "sub-1");
  c.Name = "Ann";
  EXPECT_EQ(c.Username(), "Ann");
  c.Email = "ann@example.test";
  EXPECT_EQ(c.Username(), "ann@example.test");
}

TEST(OIDCProviderSetup, RefusesIncompleteSettingsAndPlainHTTPOffLoopback) {
  OIDCConfig cfg = MappedConfig();
  EXPECT_EQ(NewOIDCProvider(cfg).error().message(),
            "oidc requires issuer, clientId, and redirectUrl");
  // Stays set from here on, so the later failures can only come from the issuer or from its
  // discovery document.
  cfg.RedirectURL = "https://panel.example.test/api/auth/oidc/callback";
  for (const char* issuer : {"http://idp.example.test", "http://10.0.0.1:8080", "ftp://x"}) {
    cfg.Issuer = issuer;
    EXPECT_EQ(NewOIDCProvider(cfg).error().message(), "oidc issuer must use https") << issuer;
  }
  // Plain http passes the issuer check on loopback, so the failure moves on to fetching the
  // discovery document from port 1.
  cfg.Issuer = "http://127.0.0.1:1";
  EXPECT_TRUE(NewOIDCProvider(cfg).error().message().starts_with("oidc discovery failed: "));

  // A discovery document that sends the code or the access token over plain http elsewhere.
  std::string token = "http://idp.example.test/token", userinfo;
  // The handler holds token and userinfo by reference, so assigning to them between calls changes
  // the document served next.
  api::core::testing::LiveServer idp([&](http::ResponseWriter& w, http::Request&) {
    json::Object doc{{"issuer", "x"},
                     {"authorization_endpoint", "http://idp.example.test/auth"},
                     {"token_endpoint", token}};
    if (!userinfo.empty()) doc["userinfo_endpoint"] = userinfo;
    httpx::WriteJSON(w, 200, json::Value(doc));
  });
  cfg.Issuer = idp.URL("/");
  // The configured issuer is on loopback here, so this refusal is about the token endpoint: it is
  // held to the same rule and reported with the same message.
  EXPECT_EQ(NewOIDCProvider(cfg).error().message(), "oidc issuer must use https");
  token = "https://idp.example.test/token";
  // With the token endpoint now on https, the userinfo address is the one left to refuse.
  userinfo = "http://idp.example.test/me";
  EXPECT_EQ(NewOIDCProvider(cfg).error().message(), "oidc issuer must use https");
  userinfo = "http://[::1]:8/me";
  auto ok = NewOIDCProvider(cfg);
  ASSERT_TRUE(ok) << ok.error().message();
  // The issuer reported is the one the discovery document states, not the configured address.
  EXPECT_EQ((*ok)->issuer(), "x");
}

using api::core::testing::Browser;

class OIDCSignIn : public signin::testing::Panel {
 protected:
  // The order matters: the callback address needs the port of the server started by Panel::SetUp,
  // the provider has to be told that address when it starts, and the configuration needs the
  // issuer of the running provider.
  void SetUp() override {
    Panel::SetUp();
    // The routes are registered before sign-on is configured. They share the sso_ object, so
    // InitOIDC below still takes effect on them.
    RegisterOIDCRoutes(mux_, Deps{.sso = sso_});
    panel_ = "http://127.0.0.1:" + std::to_string(server_->port());
    auto p = testing::Provider::Start(panel_ + "/api/auth/oidc/callback");
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
    OIDCConfig cfg = MappedConfig();
    cfg.Issuer = provider_->Issuer();
    // Has to equal the address handed to the provider at its start, because a provider accepts
    // only redirect addresses registered for the client.
    cfg.RedirectURL = panel_ + "/api/auth/oidc/callback";
    InitOIDC(*sso_, cfg);
    // Ends the test here if the configuration did not take, rather than halfway through a sign-in.
    ASSERT_TRUE(oidcEnabled(*sso_, api::core::CurrentSecurity().get()));
  }

  std::shared_ptr<SingleSignOn> sso_ = std::make_shared<SingleSignOn>();

  // Starts a sign-in and walks the provider's login page up to the redirect back to the
  // panel; returns that callback address.
  std::string ToCallback(Browser& b, const std::string& account) {
    std::string url = panel_ + "/api/auth/oidc/login";
    auto start = b.Go("GET", url);
    EXPECT_EQ(start.status, 302);
    url = Browser::Next(url, start);
    EXPECT_TRUE(url.starts_with(provider_->Issuer() + "/auth?")) << url;
    // The panel sends the hash of a secret verifier with the start of the sign-in (PKCE) and has
    // to present the verifier itself when it redeems the code.
    EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
    // Follows redirects until the address leaves the issuer; eight hops bound a provider that
    // never lets go. The callback itself is not requested, so the caller can change it or the
    // cookies first.
    for (int hop = 0; hop < 8 && url.starts_with(provider_->Issuer()); ++hop) {
      http::ClientResponse resp;
      // The page is fetched before the form is posted to the same address, and each interaction
      // page gets the same two fields.
      if (url.find("/interaction/") != std::string::npos) {
        auto page = b.Go("GET", url);
        EXPECT_NE(page.body.find("<form"), std::string::npos) << page.body;
        resp = b.Go("POST", url, "login=" + account + "&password=x");
      } else {
        resp = b.Go("GET", url);
      }
      EXPECT_TRUE(resp.status == 302 || resp.status == 303) << resp.status << " " << resp.body;
      url = Browser::Next(url, resp);
    }
    // Also catches a walk that used up its hops while still at the provider.
    EXPECT_TRUE(url.starts_with(panel_ + "/api/auth/oidc/callback?")) << url;
    return url;
  }

  // The redirect of the panel's callback.
  std::string Finish(Browser& b, const std::string& callback) {
    auto resp = b.Go("GET", callback);
    // Success and refusal both answer 302; only the Location tells them apart, "/" against
    // "/?sso_error=...".
    EXPECT_EQ(resp.status, 302) << resp.body;
    // The state cookie has to be dropped on refusals as well as on success. A reply may set
    // several cookies, so one matching line is enough.
    bool cleared = false;
    for (const auto& line : resp.header.Values("Set-Cookie")) {
      cleared |= line.starts_with("vl_oidc_state=;") && line.find("Max-Age=0") != std::string::npos;
    }
    EXPECT_TRUE(cleared);
    return resp.header.Get("Location");
  }

  std::string SessionOfBrowser(Browser& b) { return b.Jar(panel_)["vl_session"]; }

  // Take empties the capture, so entries of other actions are dropped too and the next call sees
  // only what was logged since. Tests that sign in repeatedly rely on this to expect exactly one
  // entry each time.
  std::vector<audit::Entry> Audited(std::string_view action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  std::string panel_;
  std::unique_ptr<testing::Provider> provider_;
};

TEST_F(OIDCSignIn, ClaimValueOrderDecidesTheRole) {
  // "qa" is reachable only through "panel-ops", so alice's claim must hold that group too. She
  // still becomes admin because "panel-admins" comes before it.
  struct Case {
    std::string account, user, role, persona;
  } cases[] = {
      {"alice", "alice@example.test", "admin", "qa"},
      {"oscar", "oscar@example.test", "operator", "qa"},
      {"sam", "sam", "operator", "qa"},  // no e-mail and no name: the subject
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.account);
    // A new browser for each account starts without cookies, so the provider cannot carry on with
    // the previous login.
    Browser b;
    EXPECT_EQ(Finish(b, ToCallback(b, tc.account)), "/");
    auto s = sessions_->Get(SessionOfBrowser(b));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Username, tc.user);
    EXPECT_EQ(auth::String(s->Role), tc.role);
    EXPECT_EQ(s->Persona.String(), tc.persona);
    EXPECT_TRUE(s->External);
    auto entries = Audited("oidc.login");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].User, tc.user);
    EXPECT_EQ(entries[0].Result, "ok");
  }
}

// The browser gets the same message for both refusals; the actual reason appears only in the audit
// entry.
TEST_F(OIDCSignIn, UnmappedAndUnverifiedAccountsAreRefused) {
  Browser u;
  EXPECT_EQ(Finish(u, ToCallback(u, "ursula")),
            "/?sso_error=your+account+is+not+authorized+for+this+panel");
  auto denied = Audited("oidc.login");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Detail, "no role mapping matched");
  EXPECT_EQ(denied[0].Result, "denied");

  // nemo's unverified address is the name of the local admin "ada".
  Browser n;
  EXPECT_EQ(Finish(n, ToCallback(n, "nemo")),
            "/?sso_error=your+account+is+not+authorized+for+this+panel");
  denied = Audited("oidc.login");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].User, "ada");
  EXPECT_EQ(denied[0].Detail, "email not verified");
  // The entry carries the claimed name "ada", but no session may be opened under it: an unverified
  // address must not stand for the local account of that name.
  EXPECT_TRUE(SessionOfBrowser(n).empty());
}

TEST_F(OIDCSignIn, CallbackRefusals) {
  // A state used once is gone, even with a matching cookie.
  Browser b;
  std::string callback = ToCallback(b, "alice");
  // Copied now because Finish makes the browser drop the cookie.
  std::string state = b.Jar(panel_)["vl_oidc_state"];
  EXPECT_EQ(Finish(b, callback), "/");
  // Cookie and query agree again, so the spent state is the only reason left to refuse.
  b.Jar(panel_)["vl_oidc_state"] = state;
  EXPECT_EQ(Finish(b, callback), "/?sso_error=unknown+or+expired+login+state");

  // Without the state cookie.
  Browser c;
  callback = ToCallback(c, "alice");
  // The state is still unused here, so the refusal comes from the missing cookie alone.
  c.Jar(panel_).erase("vl_oidc_state");
  EXPECT_EQ(Finish(c, callback), "/?sso_error=state+mismatch+%28possible+CSRF%29");

  // Neither request belongs to a started sign-in. The provider's error is reported first, without
  // complaint about the unknown state "x" or the missing code.
  Browser d;
  EXPECT_EQ(Finish(d, panel_ + "/api/auth/oidc/callback?error=access_denied&state=x"),
            "/?sso_error=identity+provider+returned%3A+access_denied");
  EXPECT_EQ(Finish(d, panel_ + "/api/auth/oidc/callback?state=x"),
            "/?sso_error=missing+state+or+code");
}

TEST_F(OIDCSignIn, AWrongVerifierIsRefusedByTheTokenEndpoint) {
  // Two sign-ins of one browser: the code of the first arrives with the state of the second,
  // so the panel sends the second flight's verifier for the first code.
  Browser b;
  std::string first = ToCallback(b, "alice");
  // This start replaces the state cookie of the first, so the state check passes below and the
  // mismatch surfaces only at the token endpoint.
  std::string second = ToCallback(b, "alice");
  auto state_of = [](const std::string& url) {
    auto q = http::ParseQuery(url.substr(url.find('?') + 1));
    return q.Get("state");
  };
  std::string code = http::ParseQuery(first.substr(first.find('?') + 1)).Get("code");
  // ParseQuery decoded both values, so they are escaped again for the new address.
  std::string forged = panel_ + "/api/auth/oidc/callback?code=" + http::QueryEscape(code) +
                       "&state=" + http::QueryEscape(state_of(second));
  audit_.Take();
  EXPECT_EQ(Finish(b, forged), "/?sso_error=sign-in+failed");
  auto entries = Audited("oidc.login");
  ASSERT_EQ(entries.size(), 1u);
  // No claims were obtained, so there is no user name to log.
  EXPECT_EQ(entries[0].User, "-");
  // The browser is told only "sign-in failed", while the audit entry keeps the provider's answer.
  // invalid_grant is the standard error for a verifier that does not fit the code.
  EXPECT_TRUE(entries[0].Result.starts_with("error: oidc token exchange returned 400: "))
      << entries[0].Result;
  EXPECT_NE(entries[0].Result.find("invalid_grant"), std::string::npos) << entries[0].Result;
}

TEST_F(OIDCSignIn, SingleSessionEndsEveryOtherSession) {
  single_session_ = true;
  std::string bob = SessionOf("bob"), vic = SessionOf("vic");
  // Sets the new sign-in apart in time from the two sessions opened before it.
  clock_.Advance(std::chrono::seconds(1));
  Browser b;
  EXPECT_EQ(Finish(b, ToCallback(b, "oscar")), "/");
  EXPECT_FALSE(Opens(bob));
  EXPECT_FALSE(Opens(vic));
  EXPECT_TRUE(Opens(SessionOfBrowser(b)));
  // Two sessions end, yet the takeover is logged as one entry under the name of the newcomer.
  auto takeover = Audited("login.takeover");
  ASSERT_EQ(takeover.size(), 1u);
  EXPECT_EQ(takeover[0].User, "oscar@example.test");
  EXPECT_TRUE(takeover[0].Detail.starts_with("revoked active session of "));
}

TEST_F(OIDCSignIn, OpenSignInsAreBounded) {
  // Serves the request straight through the mux, without a connection for each of the thousands of
  // starts. None is carried on to the callback, so each stays open.
  auto start = [&] {
    http::Recorder w;
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/api/auth/oidc/login";
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:5000";
    mux_.Serve(w, r);
    return w.code;
  };
  // Exactly 5000 open sign-ins are allowed, and the next one gets 503. ASSERT stops at the first
  // failure instead of reporting thousands.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(start(), 302) << i;
  auto resp = Send("GET", "/api/auth/oidc/login");
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body,
            "{\"error\":\"too many sign-ins are in progress; try again in a few minutes\"}\n");
}

// Each registration signs in through the single sign-on it was given; without one the routes
// answer as an unconfigured panel's.
TEST_F(OIDCSignIn, RoutesUseTheSignOnTheyWereGiven) {
  auto login = [](http::ServeMux& mux) {
    http::Recorder w;
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/api/auth/oidc/login";
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:5000";
    mux.Serve(w, r);
    return w;
  };
  // This mux gets no sign-on while mux_ keeps the configured one. The same request gives 404 on
  // one and a redirect on the other, so the setting belongs to the registration and not to the
  // process.
  http::ServeMux plain;
  RegisterOIDCRoutes(plain);
  auto off = login(plain);
  EXPECT_EQ(off.code, 404);
  EXPECT_EQ(off.body, "{\"error\":\"OIDC SSO is not configured\"}\n");
  auto on = login(mux_);
  EXPECT_EQ(on.code, 302);
  EXPECT_TRUE(on.Header().Get("Location").starts_with(provider_->Issuer()))
      << on.Header().Get("Location");
}

TEST_F(OIDCSignIn, DoorAndCookies) {
  session_.doors.OIDCEnabled = [this] {
    return oidcEnabled(*sso_, api::core::CurrentSecurity().get());
  };
  auto doc = json::Parse(Send("GET", "/api/session").body);
  EXPECT_EQ(doc->at("sso"),
            *json::Parse(R"({"enabled": true, "loginUrl": "/api/auth/oidc/login"})"));
  Browser b;
  auto start = b.Go("GET", panel_ + "/api/auth/oidc/login");
  std::string cookie = start.header.Get("Set-Cookie");
  // Lax lets the browser send the cookie when the provider redirects back; with Strict it would be
  // withheld and the state check would fail. It lasts 600 seconds, ten minutes.
  EXPECT_NE(cookie.find("Path=/; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos)
      << cookie;
  // Requests the callback directly instead of through Finish, because the cookies of the reply are
  // needed here.
  auto done = b.Go("GET", ToCallback(b, "alice"));
  bool session_cookie = false;
  for (const auto& line : done.header.Values("Set-Cookie")) {
    if (line.starts_with("vl_session=")) {
      session_cookie = true;
      // 43200 seconds are twelve hours. Strict suits this cookie, since the callback does not
      // depend on receiving it.
      EXPECT_NE(line.find("Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(session_cookie);

  // An empty configuration switches sign-on off for routes that are already registered.
  InitOIDC(*sso_, {});
  auto off = Send("GET", "/api/auth/oidc/login");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "{\"error\":\"OIDC SSO is not configured\"}\n");
}

}  // namespace
}  // namespace vl::shell::oidc
