/*
 * Runs the social sign-in routes end to end on the SocialPanel fixture. A Browser opens a login
 * route, passes through the provider's pages and returns to the callback; the checks then look at
 * the redirect, the user store, the sessions and the audit log. Each Browser has its own cookies,
 * so a second one stands for another person or device. Tests change settings by rewriting
 * config.json in mid-test, which works because the routes read it per request. The SocialText
 * cases at the end call helper functions directly, without a panel.
 */
#include "api/shell/social/social.h"

#include <gtest/gtest.h>

#include "api/shell/social/social_fixture.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "httpx/httpx.h"

namespace vl::shell::social {
namespace {

using testing::Browser;
using testing::SocialPanel;

// The same answer covers a state that was spent and one that belongs to another provider's route,
// so a caller cannot tell them apart.
constexpr std::string_view kExpired = "That sign-in has expired; start it again.";

// The cookie holds the same value that the callback expects in its `state` parameter, so tests can
// build a callback address without visiting the provider. It is empty when the panel set no such
// cookie.
std::string StateOf(Browser& b, const std::string& panel) {
  return b.Jar(panel)["vl_social_state"];
}

bool HasIdentity(const auth::User& u, std::string_view provider) {
  for (const auto& id : u.Identities) {
    if (id.Provider == provider) return true;
  }
  return false;
}

TEST_F(SocialPanel, VerifiedEmailLinksByItselfOnlyIntoAnAccountWithoutPassword) {
  AddUser("dora", "Dora@Example.test ", false);
  AddUser("gwen", "gwen@corp.test", true);
  Browser b;
  EXPECT_EQ(SignIn(b, "google", "dora"), "/");
  auto dora = users_->Get("dora");
  ASSERT_TRUE(dora);
  EXPECT_TRUE(HasIdentity(*dora, "google"));
  // The session in the cookie must belong to the matched account; the redirect to "/" alone would
  // not show that.
  auto s = sessions_->Get(b.Jar(panel_)["vl_session"]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Username, "dora");
  auto links = Audited("social.link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Detail, "automatic: Google verified dora@example.test");

  // The same proof does not open an account that has a password: it asks for it once.
  Browser c;
  // The answer is the link page with a token. Until the password is given there, neither an
  // identity nor a session may exist, which the next two checks confirm.
  std::string to = SignIn(c, "google", "gwen");
  EXPECT_TRUE(to.starts_with("/api/auth/social/link?t=")) << to;
  EXPECT_FALSE(HasIdentity(*users_->Get("gwen"), "google"));
  EXPECT_TRUE(c.Jar(panel_)["vl_session"].empty());

  // A linked identity signs in again without any matching.
  Browser d;
  EXPECT_EQ(SignIn(d, "google", "dora"), "/");
  // Audited emptied the log above, so an entry here could only come from the later sign-ins.
  // Finding none shows that the identity itself led to the account.
  EXPECT_TRUE(Audited("social.link").empty());
}

TEST_F(SocialPanel, StateIsSpentOnceAndBelongsToItsBrowser) {
  Browser b;
  auto start = b.Go("GET", panel_ + "/api/auth/social/google/login");
  ASSERT_EQ(start.status, 302);
  // Lax lets the cookie come along when the provider redirects back by a top-level GET, which
  // Strict would withhold from a cross-site navigation. The path keeps it to the social routes.
  bool lax = false;
  for (const auto& line : start.header.Values("Set-Cookie")) {
    lax |= line.starts_with("vl_social_state=") &&
           line.find("Path=/api/auth/social/") != std::string::npos &&
           line.find("SameSite=Lax") != std::string::npos;
  }
  EXPECT_TRUE(lax);
  std::string state = StateOf(b, panel_);
  ASSERT_FALSE(state.empty());
  std::string cb = panel_ + socialCallbackPath("google") + "?state=" + state;

  // Another browser: refused, and the flight is gone.
  Browser other;
  // The other browser has the right state but not the cookie. Its attempt spends the state as
  // well, so the browser that started the sign-in gets the expired message on the next line.
  EXPECT_EQ(Finish(other, cb + "&code=x"),
            SSOError("That sign-in did not start in this browser; start it again."));
  EXPECT_EQ(Finish(b, cb + "&code=x"), SSOError(kExpired));

  // `error` is what the provider sends back. The 200-character one is cut to 80 characters, 79 and
  // the ellipsis, before it reaches the message. The empty one leaves the parameter out, so the
  // callback has neither an error nor a code.
  struct Case {
    std::string error, want;
  } cases[] = {
      {"access_denied", "Signing in with Google was cancelled."},
      {"user_cancelled_authorize", "Signing in with Google was cancelled."},
      {std::string(200, 'e'), "Google did not sign you in (" + std::string(79, 'e') + "…)."},
      {"", "Google sent no sign-in code back."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // Every case needs a new sign-in, because the callback before it has spent the state.
    auto again = b.Go("GET", panel_ + "/api/auth/social/google/login");
    ASSERT_EQ(again.status, 302);
    std::string url = panel_ + socialCallbackPath("google") + "?state=" + StateOf(b, panel_);
    if (!tc.error.empty()) url += "&error=" + http::QueryEscape(tc.error);
    auto resp = b.Go("GET", url);
    EXPECT_EQ(resp.header.Get("Location"), SSOError(tc.want));
    // Failure must remove the cookie too. The path has to equal the one it was set with, or a
    // browser would keep the original.
    bool cleared = false;
    for (const auto& line : resp.header.Values("Set-Cookie")) {
      cleared |= line == "vl_social_state=; Path=/api/auth/social/; Max-Age=0";
    }
    EXPECT_TRUE(cleared) << resp.header.Get("Set-Cookie");
  }
  // A state of another provider's route counts as unknown.
  b.Go("GET", panel_ + "/api/auth/social/google/login");
  // The state is fresh and the browser is the right one; only the provider in the path differs
  // from the one that started the sign-in.
  EXPECT_EQ(
      Finish(b, panel_ + socialCallbackPath("microsoft") + "?code=x&state=" + StateOf(b, panel_)),
      SSOError(kExpired));
}

TEST_F(SocialPanel, RegistrationFollowsThePolicy) {
  // An empty `user` marks a refusal. The accepted cases show that "admin" is not granted by
  // registration and becomes "viewer", that the mode " Domains " is read without blanks or
  // capitals, and that "@CORP.test" matches corp.test. The refused ones are an unverified address,
  // a domain that is not listed, and a policy without a mode, which closes registration.
  struct Case {
    std::string registration, account, want, user, role;
  } cases[] = {
      // Anyone: an address given as the text "TRUE" counts as verified.
      {R"({"mode": "anyone", "role": "admin"})", "gus", "/", "gus", "viewer"},
      {R"({"mode": " Domains ", "domains": ["@CORP.test"], "role": "deployer"})", "gwen", "/",
       "gwen", "deployer"},
      {R"({"mode": "domains", "domains": ["corp.test"]})", "gil",
       SSOError("Google did not confirm your email address, which signing up here needs. Ask an "
                "administrator to add you."),
       "", ""},
      {R"({"mode": "domains", "domains": ["corp.test"]})", "dora",
       SSOError("Signing up here is open to some email domains, and example.test is not one of "
                "them. Ask an administrator to add you."),
       "", ""},
      {R"({})", "dora",
       SSOError("There is no account on this panel for that sign-in. Ask an administrator to add "
                "you, or sign in with your password and link it from your profile."),
       "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.registration + " " + tc.account);
    // Takes effect with the next request; the panel is not restarted between cases.
    WriteSocial(R"("registration": )" + tc.registration);
    Browser b;
    EXPECT_EQ(SignIn(b, "google", tc.account), tc.want);
    if (tc.user.empty()) {
      // This must be the first Audited call of the case, since it discards entries of every other
      // action.
      auto denied = Audited("login.google");
      ASSERT_FALSE(denied.empty());
      EXPECT_EQ(denied.back().Result, "denied");
      continue;
    }
    auto u = users_->Get(tc.user);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Role, tc.role);
    // A registered account has no password, so the linked identity is its way in.
    EXPECT_TRUE(u->PasswordHash.empty());
    EXPECT_TRUE(HasIdentity(*u, "google"));
    // Exactly one, because the log was emptied at the end of the case before.
    EXPECT_EQ(Audited("social.register").size(), 1u);
  }
}

// SetUp leaves registration open to anyone, so each first sign-in creates an account. The stored
// e-mail then shows whether the panel took the address as verified: without that proof the account
// is still made, but its address stays empty.
TEST_F(SocialPanel, MicrosoftPersonalAndWorkAccounts) {
  struct Case {
    std::string account, user, email;
  } cases[] = {
      {"pat", "pat", "pat@outlook.test"},  // personal: preferred_username, verified
      {"wes", "Wes.Work", ""},             // work without xms_edov: registered without e-mail
      {"xena", "xena", "xena@work.test"},  // work with xms_edov
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.account);
    Browser b;
    EXPECT_EQ(SignIn(b, "microsoft", tc.account), "/");
    auto u = users_->Get(tc.user);
    ASSERT_TRUE(u) << tc.user;
    EXPECT_EQ(u->Email, tc.email);
  }
}

TEST_F(SocialPanel, ProvidersAreBuiltOncePerCredentialSet) {
  // Counts how often the provider's discovery document was fetched. A newly built provider fetches
  // it, so the number stands for the providers built.
  auto discoveries = [&] {
    std::string log = idp_->Log();
    size_t n = 0;
    for (size_t at = 0;
         (at = log.find("GET /.well-known/openid-configuration", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  Browser b;
  EXPECT_EQ(SignIn(b, "google", "gus"), "/");
  Browser c;
  EXPECT_EQ(SignIn(c, "google", "gus"), "/");
  // Two browsers, one discovery: the second sign-in found the same fingerprint in the cache.
  EXPECT_EQ(discoveries(), 1u);
  // A changed secret builds a new provider, which discovers again.
  WriteSocial(R"("registration": {"mode": "anyone"})", "other-secret");
  Browser d;
  std::string to = SignIn(d, "google", "gus");
  EXPECT_EQ(discoveries(), 2u);
  // The identity provider still expects the old secret, so the token exchange fails. The person
  // sees a general message, and the cause goes to the audit log.
  EXPECT_EQ(to, SSOError("Signing in with Google failed. Try again, or ask an administrator to "
                         "check the panel's audit log."));
  auto err = Audited("login.google");
  ASSERT_FALSE(err.empty());
  // The check stops after the first digit, so any 4xx status from the provider passes.
  EXPECT_TRUE(err.back().Result.starts_with("error: google: token exchange returned 4"))
      << err.back().Result;
  // The new secret was part of the failed request and must not turn up in the entry's detail.
  EXPECT_EQ(err.back().Detail.find("other-secret"), std::string::npos);
}

TEST_F(SocialPanel, FacebookIdentityWithAPasswordAccountsAddressConfirmsOnTheLinkPage) {
  Browser b;
  // The panel already has ada with this address and a password, so the Facebook identity is not
  // linked without asking.
  std::string to = SignIn(b, "facebook", "fb-ada");
  ASSERT_TRUE(to.starts_with("/api/auth/social/link?t=")) << to;
  // Unescaped here because the token is escaped again for the form body below; escaping it twice
  // would make it another token.
  const std::string token = *http::Unescape(to.substr(to.find("t=") + 2), true);
  auto page = b.Go("GET", panel_ + to);
  EXPECT_EQ(page.status, 200);
  // The form may lead to vlmobile: as well as to the panel, since a link started on the phone ends
  // in a redirect to the app and browsers can apply form-action to redirects after a post. Scripts
  // are covered by default-src 'none'.
  EXPECT_EQ(page.header.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' vlmobile:; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_NE(page.body.find("<title>Link Facebook · Velmora</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<b>ada@example.test</b>"), std::string::npos);
  EXPECT_NE(page.body.find("Password for ada"), std::string::npos);

  const std::string link = panel_ + "/api/auth/social/link";
  const std::string form = "t=" + http::QueryEscape(token) + "&password=";
  // Without the link cookie (another browser) the wait does not count.
  Browser other;
  // The token alone is not enough. The refusal leaves the wait in place, as the following posts
  // from the first browser show.
  EXPECT_EQ(other.Go("POST", link, form + "wrong").status, 410);
  // A wrong password answers with the page again, so the same token can be used for another try.
  auto wrong = b.Go("POST", link, form + "wrong");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That password is not right."), std::string::npos);
  auto right = b.Go("POST", link, form + http::QueryEscape(signin::testing::kPassword));
  EXPECT_EQ(right.status, 302) << right.body;
  EXPECT_EQ(right.header.Get("Location"), "/");
  auto ada = users_->Get("ada");
  ASSERT_TRUE(HasIdentity(*ada, "facebook"));
  std::string session = b.Jar(panel_)["vl_session"];
  EXPECT_EQ(sessions_->Get(session)->Username, "ada");
  // Spent: the same token shows the expired page.
  EXPECT_EQ(b.Go("POST", link, form + "x").status, 410);

  // Linked: the next Facebook sign-in goes straight in.
  Browser again;
  EXPECT_EQ(SignIn(again, "facebook", "fb-ada"), "/");

  auto list = Send("GET", "/api/auth/social/identities", "", session);
  ASSERT_EQ(list.status, 200) << list.body;
  auto doc = *json::Parse(list.body);
  EXPECT_EQ(json::GetString(doc.as_object()["identities"].as_array()[0], "subject"), "1001");
  EXPECT_EQ(doc.as_object()["providers"].as_array().size(), 4u);
  // Index 3 is Facebook, the last in the order of ProviderKeys.
  EXPECT_EQ(json::GetString(doc.as_object()["providers"].as_array()[3], "linkUrl"),
            "/api/auth/social/facebook/login?link=1");
  EXPECT_TRUE(doc.as_object()["hasPassword"].as_bool());

  // Allowed because ada still has a password to sign in with; compare the account without one in
  // TheOnlyWayIntoAnAccountCannotBeRemoved.
  auto unlinked = Send("POST", "/api/auth/social/unlink",
                       R"({"provider": "facebook", "subject": "1001"})", session);
  EXPECT_EQ(unlinked.status, 200) << unlinked.body;
  EXPECT_FALSE(HasIdentity(*users_->Get("ada"), "facebook"));
  auto gone = Audited("social.unlink");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Result, "ok");
}

TEST_F(SocialPanel, LinkPageLimitsWrongPasswordsAndCancelsBackToThePhone) {
  AddUser("gwen", "gwen@corp.test", true);
  // What the phone sends ahead: the SHA-256 of its verifier in base64url, which is 43 characters
  // for the 32 bytes of the hash.
  const std::string challenge = Base64URLEncode(Sha256(std::string(43, 'v')));
  Browser b;
  std::string to = SignIn(b, "google", "gwen", "?mobile=" + challenge);
  ASSERT_TRUE(to.starts_with("/api/auth/social/link?t=")) << to;
  const std::string form =
      "t=" + http::QueryEscape(*http::Unescape(to.substr(to.find("t=") + 2), true));
  const std::string link = panel_ + "/api/auth/social/link";
  auto cancel = b.Go("POST", link, form + "&cancel=1");
  EXPECT_EQ(cancel.status, 302);
  // The sign-in began with `mobile`, so cancelling leads back to the app's own address scheme and
  // not to the panel's page.
  EXPECT_EQ(cancel.header.Get("Location"), "vlmobile://auth?error=Linking+Google+was+cancelled.");
  // Cancelling has spent the token, so a password can no longer be tried with it.
  EXPECT_EQ(b.Go("POST", link, form + "&password=x").status, 410);

  Browser c;
  to = SignIn(c, "google", "gwen");
  const std::string form2 =
      "t=" + http::QueryEscape(*http::Unescape(to.substr(to.find("t=") + 2), true)) +
      "&password=wrong";
  // Four wrong passwords show the form again. The fifth ends the wait: it still answers 401, but
  // with the expired page, and a sixth finds nothing and gets 410.
  for (int i = 1; i <= 4; i++) {
    auto wrong = c.Go("POST", link, form2);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_NE(wrong.body.find("That password is not right."), std::string::npos) << i;
  }
  auto fifth = c.Go("POST", link, form2);
  EXPECT_EQ(fifth.status, 401);
  EXPECT_NE(fifth.body.find("This sign-in has expired"), std::string::npos);
  EXPECT_EQ(c.Go("POST", link, form2).status, 410);
  EXPECT_EQ(Audited("social.link").size(), 5u);
  // The page refuses other sites' forms in JSON.
  EXPECT_EQ(c.Go("POST", link, form2, "https://evil.example").status, 403);
}

// A token endpoint of our own behind the real callback route: the audience may be a list, and a
// long refusal reaches the audit log cut to 200 bytes.
TEST_F(SocialPanel, TokenAnswersThroughTheCallback) {
  // The peer reads these two by reference, so each step below changes the token endpoint's next
  // answer by assigning to them.
  std::string token_body;
  int token_status = 200;
  // Every path other than the discovery document answers as the token endpoint. The authorization
  // address is never opened, because `callback` goes from the login route straight to the panel's
  // callback.
  api::core::testing::LiveServer peer([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/.well-known/openid-configuration") {
      return httpx::WriteJSON(
          w, 200,
          json::Value(json::Object{{"authorization_endpoint", "http://127.0.0.1:1/auth"},
                                   {"token_endpoint", "http://" + r.host + "/token"}}));
    }
    w.WriteHeader(token_status);
    (void)w.Write(token_body);
  });
  const std::string issuer = peer.URL("");
  // Works although the routes are already registered: they call providers_ through the fixture at
  // the time of use, and no provider has been built yet in this test.
  providers_ = [issuer](const std::string& key,
                        const socialConfig& cfg) -> std::unique_ptr<SocialProvider> {
    if (key != "microsoft") return nullptr;
    return std::make_unique<OIDCSocial>("microsoft", issuer, *cfg.Microsoft, HTTPClient{});
  };
  // The code can be any text, as the peer does not look at it. The state must be the real one from
  // the cookie.
  auto callback = [&](Browser& b) {
    auto start = b.Go("GET", panel_ + "/api/auth/social/microsoft/login");
    EXPECT_EQ(start.status, 302);
    return Finish(b, panel_ + socialCallbackPath("microsoft") +
                         "?code=c&state=" + b.Jar(panel_)["vl_social_state"]);
  };
  // Builds the three parts of a token with an empty header object and an empty signature, so the
  // outcome rests on the claims. The expiry lies 300 seconds ahead, and "xms_edov" is given as
  // text to show that "true" counts like the boolean.
  auto id_token = [](json::Value aud) {
    json::Object claims{{"aud", std::move(aud)},
                        {"exp", UnixSeconds(Now()) + 300},
                        {"sub", "m-1"},
                        {"email", "mia@work.test"},
                        {"xms_edov", "true"}};
    return json::Write(json::Value(
        json::Object{{"id_token", Base64URLEncode("{}") + "." +
                                      Base64URLEncode(json::Write(json::Value(claims))) + "."}}));
  };
  const std::string failed = SSOError(
      "Signing in with Microsoft failed. Try again, or ask an administrator to check the "
      "panel's audit log.");
  Browser b;
  // A list that lacks the panel's client id "velmora" is refused. The next one names another
  // application first and passes, so the whole list is searched.
  token_body = id_token(json::Array{"someone-else"});
  EXPECT_EQ(callback(b), failed);
  EXPECT_EQ(Audited("login.microsoft").back().Result,
            "error: microsoft: the id_token was issued to another application");
  token_body = id_token(json::Array{"someone-else", "velmora"});
  EXPECT_EQ(callback(b), "/");
  EXPECT_EQ(users_->Get("mia")->Email, "mia@work.test");

  // The peer now refuses with 500 characters. The audit entry keeps the first 200 and an ellipsis,
  // which bounds what a provider can write into the log.
  token_status = 400;
  token_body = std::string(500, 'y');
  Browser c;
  EXPECT_EQ(callback(c), failed);
  EXPECT_EQ(Audited("login.microsoft").back().Result,
            "error: microsoft: token exchange returned 400: " + std::string(200, 'y') + "…");
}

TEST_F(SocialPanel, TheOnlyWayIntoAnAccountCannotBeRemoved) {
  // With this policy gwen is registered by her first sign-in and so gets an account without a
  // password.
  WriteSocial(R"("registration": {"mode": "domains", "domains": ["corp.test"]})");
  Browser b;
  EXPECT_EQ(SignIn(b, "google", "gwen"), "/");
  std::string session = b.Jar(panel_)["vl_session"];
  auto list = *json::Parse(Send("GET", "/api/auth/social/identities", "", session).body);
  EXPECT_FALSE(list.as_object()["hasPassword"].as_bool());
  // Her Google identity is the single one on the account. Removing it would leave neither an
  // identity nor a password, hence the 400.
  auto resp = Send("POST", "/api/auth/social/unlink",
                   R"({"provider": "google", "subject": "gwen"})", session);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(json::GetString(*json::Parse(resp.body), "error"),
            "this is the only way into the account; set a password or link another sign-in first");
}

TEST_F(SocialPanel, LinkModeLinksToTheSignedInAccountAndRefusesOtherSessions) {
  Browser b;
  EXPECT_EQ(b.Go("GET", panel_ + "/api/auth/social/google/login?link=1").header.Get("Location"),
            SSOError("Sign in first, then link Google from your profile."));
  // The session is put into the jar by hand, which stands for a person who has signed in with a
  // password.
  b.Jar(panel_)["vl_session"] = SessionOf("bob");
  // The identity goes to bob although the Google account is gus: in link mode the session decides,
  // not the e-mail address.
  EXPECT_EQ(SignIn(b, "google", "gus", "?link=1"), "/?social_linked=google");
  EXPECT_TRUE(HasIdentity(*users_->Get("bob"), "google"));
  // A single sign-on session stands for no account here.
  auto ext = sessions_->Create("bob", auth::Role::kOperator, auth::Persona(), {}, true);
  Browser c;
  c.Jar(panel_)["vl_session"] = ext->Token;
  EXPECT_EQ(c.Go("GET", panel_ + "/api/auth/social/microsoft/login?link=1").header.Get("Location"),
            SSOError("Sign in first, then link Microsoft from your profile."));
}

TEST_F(SocialPanel, AppleWebSignInReturnsByFormPost) {
  Browser b;
  auto start = b.Go("GET", panel_ + "/api/auth/social/apple/login");
  ASSERT_EQ(start.status, 302);
  // Apple returns with a cross-site POST, for which browsers withhold Lax cookies. SameSite=None
  // is needed for the state to come along, and browsers accept it only together with Secure.
  EXPECT_NE(start.header.Get("Set-Cookie").find("Secure; SameSite=None"), std::string::npos)
      << start.header.Get("Set-Cookie");
  EXPECT_NE(start.header.Get("Location").find("response_mode=form_post"), std::string::npos);
  Browser c;
  EXPECT_EQ(SignIn(c, "apple", "amy"), "/");
  auto u = users_->Get("amy");
  ASSERT_TRUE(u);
  // The name comes from the posted form, which is why ToCallback has to rebuild the form with its
  // quotes intact.
  EXPECT_EQ(u->DisplayName, "Amy Apple");
  EXPECT_EQ(u->Email, "amy@relay.test");
  // The fake checks the client secrets it receives with the key written in SetUp; an empty list
  // means that each one passed.
  EXPECT_EQ(fakes_->Stats().as_object()["secretErrors"].as_array().size(), 0u);
}

TEST_F(SocialPanel, PhoneSignsInThroughTheBrowserWithItsVerifier) {
  AddUser("dora", "dora@example.test", false);
  const std::string verifier(50, 'v');
  const std::string challenge = Base64URLEncode(Sha256(verifier));
  // The first has the right length of 43 but ends in "+", which base64url does not use; the second
  // has 44 characters. Both must be refused before any provider is involved.
  for (std::string bad : {challenge.substr(0, 42) + "+", challenge + "A"}) {
    Browser b;
    auto resp =
        b.Go("GET", panel_ + "/api/auth/social/google/login?mobile=" + http::QueryEscape(bad));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"invalid code challenge\"}\n");
  }
  // Each call is a complete sign-in in a new browser and gives a new code, as a code can be used
  // once.
  auto code_of = [&] {
    Browser b;
    std::string to = SignIn(b, "google", "dora", "?mobile=" + challenge);
    EXPECT_TRUE(to.starts_with("vlmobile://auth?code=")) << to;
    return *http::Unescape(to.substr(std::string("vlmobile://auth?code=").size()), true);
  };
  auto complete = [&](const std::string& code, const std::string& v) {
    return Send("POST", "/api/mobile/social/complete",
                json::Write(json::Value(json::Object{
                    {"code", code},
                    {"verifier", v},
                    {"device", json::Object{{"name", "Dora's phone"}, {"platform", "ios"}}}})));
  };
  std::string code = code_of();
  auto ok = complete(code, verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto doc = *json::Parse(ok.body);
  EXPECT_TRUE(json::GetString(doc, "token").starts_with("pgoxj_"));
  EXPECT_EQ(json::GetString(*json::Get(doc, "user"), "name"), "dora");
  EXPECT_EQ(json::GetString(*json::Get(doc, "device"), "method"), "google");
  EXPECT_EQ(json::GetString(*json::Get(doc, "server"), "name"), "Velmora");
  // The exchange must have registered the phone as a device of the account, exactly once.
  EXPECT_EQ(devices_->List("dora", "").size(), 1u);
  // Spent.
  EXPECT_EQ(complete(code, verifier).status, 401);

  // A verifier one character short fails, and takes the code with it.
  code = code_of();
  // 42 characters, one below the least length of a verifier. The attempt spends the code, so the
  // right verifier fails right after it and guessing is limited to one try per code.
  auto short_v = complete(code, verifier.substr(0, 42));
  EXPECT_EQ(short_v.status, 401);
  EXPECT_EQ(json::GetString(*json::Parse(short_v.body), "error"),
            "that sign-in has expired or did not start on this phone; try again");
  EXPECT_EQ(complete(code, verifier).status, 401);

  // A ticket is good for 120 s.
  FakeClock clock{Now()};
  clock_.to = &clock;
  code = code_of();
  clock.Advance(std::chrono::seconds(121));
  EXPECT_EQ(complete(code, verifier).status, 401);
  // The fake clock is a local and ends with this test body, while the routes keep using clock_.
  clock_.to = &SystemClock();
}

TEST_F(SocialPanel, PhoneSignsInWithAppleNatively) {
  // The panel hands out the nonce in plain form. The token carries its SHA-256 in hex, as `claims`
  // below builds it, and the app sends the plain one next to the token.
  auto nonce_of = [&] {
    auto r = Send("POST", "/api/mobile/social/apple/nonce");
    EXPECT_EQ(r.status, 200);
    return json::GetString(*json::Parse(r.body), "nonce");
  };
  auto sign_in = [&](const std::string& token, const std::string& nonce, std::string name = "") {
    return Send("POST", "/api/mobile/social/apple",
                json::Write(json::Value(json::Object{
                    {"identityToken", token},
                    {"nonce", nonce},
                    {"name", name},
                    {"device", json::Object{{"name", "iPhone"}, {"platform", "ios"}}}})));
  };
  // The default audience is the bundle id that WriteSocial lists in "appBundleIds"; another value
  // stands for a token made for a different app.
  auto claims = [&](const std::string& nonce, std::string aud = "app.velmora.ios") {
    return json::Object{{"iss", "https://appleid.apple.com"},
                        {"aud", aud},
                        {"sub", "001.zed"},
                        {"email", "zed@relay.test"},
                        {"email_verified", true},
                        {"exp", UnixSeconds(Now()) + 300},
                        {"nonce", Sha256Hex(nonce)}};
  };
  std::string nonce = nonce_of();
  auto ok = sign_in(fakes_->Mint(claims(nonce)), nonce, std::string(100, 'z'));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto u = users_->Get("zed");
  ASSERT_TRUE(u);
  // The name of 100 characters is cut to 80, counting the ellipsis.
  EXPECT_EQ(u->DisplayName, std::string(79, 'z') + "…");
  // The nonce is spent.
  auto twice = sign_in(fakes_->Mint(claims(nonce)), nonce);
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(json::GetString(*json::Parse(twice.body), "error"),
            "that sign-in has expired; try again");

  nonce = nonce_of();
  // The signature and the nonce are right, so the audience alone causes the refusal. The phone
  // gets a general message, while the audit entry names the reason.
  auto other_app = sign_in(fakes_->Mint(claims(nonce, "com.example.other")), nonce);
  EXPECT_EQ(other_app.status, 401);
  EXPECT_EQ(json::GetString(*json::Parse(other_app.body), "error"),
            "Apple did not confirm that sign-in; try again");
  bool audited = false;
  for (const auto& e : Audited("login.mobile")) {
    audited |= e.Detail == "apple: identity token was issued to another app";
  }
  EXPECT_TRUE(audited);

  // Ten failures block the address, before any nonce is looked at.
  for (int i = 0; i < 8; i++) sign_in("x", "unknown-nonce");
  // The spent nonce and the foreign audience made two failures, and the eight calls above bring
  // them to ten. This attempt would succeed otherwise, so the 429 comes from the count.
  nonce = nonce_of();
  auto blocked = sign_in(fakes_->Mint(claims(nonce)), nonce);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(json::GetString(*json::Parse(blocked.body), "error"),
            "too many failed attempts; try again in a few minutes");
  // The block also covers the other phone route, so switching routes does not give further tries.
  EXPECT_EQ(Send("POST", "/api/mobile/social/complete", R"({"code": "x", "verifier": "y"})").status,
            429);
}

TEST_F(SocialPanel, SettingsDecideButtonsAndThePhonesList) {
  // Made by hand and passed straight to the functions, without the server. The host would matter
  // for baseURL if no public address were set.
  http::Request r;
  r.host = "127.0.0.1:1";
  // The record the panel installed, as start-up hands it to the social routes.
  auto sec = [] { return api::core::CurrentSecurity().get(); };
  auto ids = [](const auto& list) {
    std::string out;
    for (const auto& b : list) out += b.ID + " ";
    return out;
  };
  // The order is that of ProviderKeys, with Apple before Facebook.
  EXPECT_EQ(ids(socialButtons(sec(), r)), "google microsoft apple facebook ");
  // Google has a blank secret, Microsoft is missing and Apple has no web credentials, so Facebook
  // alone is left. Apple's native flag must still reach the phone.
  ASSERT_TRUE(WriteFile(work_.File("config/config.json"),
                        R"({"social": {"google": {"clientId": "a", "clientSecret": "  "},
                            "facebook": {"clientId": "f", "clientSecret": "s"},
                            "apple": {"nativeApp": true},
                            "publicUrl": "https://panel.example.test///"}})"));
  EXPECT_EQ(ids(socialButtons(sec(), r)), "facebook ");
  auto info = mobileSocialInfo(sec(), r);
  ASSERT_EQ(info.list.size(), 1u);
  EXPECT_EQ(info.list[0].at("id"), "facebook");
  EXPECT_TRUE(info.appleNative);
  EXPECT_EQ(loadSocialConfig(r).baseURL(sec(), r), "https://panel.example.test");
  // What start-up gives the gate's hooks answers the same.
  EXPECT_EQ(BaseURLHook(api::core::CurrentSecurity)(r), "https://panel.example.test");
  auto phone = MobileSocialHook(api::core::CurrentSecurity)(r);
  EXPECT_EQ(phone.first, info.list);
  EXPECT_TRUE(phone.second);
  Browser b;
  // Leaving out the button is not enough: the route itself has to refuse a provider that is not
  // set up.
  EXPECT_EQ(b.Go("GET", panel_ + "/api/auth/social/google/login").header.Get("Location"),
            SSOError("Google sign-in is not set up on this panel."));
  // Moved to the public address first, once.
  auto moved = b.Go("GET", panel_ + "/api/auth/social/facebook/login?remember=1");
  // The sign-in has to start at the address the provider will return to, or the state cookie would
  // belong to another host. The other parameters are kept.
  EXPECT_EQ(moved.header.Get("Location"),
            "https://panel.example.test/api/auth/social/facebook/login?moved=1&remember=1");
  // With moved=1 the panel goes on even though the host still differs, which prevents an endless
  // redirect. The callback address is the public one all the same.
  auto stay = b.Go("GET", panel_ + "/api/auth/social/facebook/login?moved=1");
  EXPECT_TRUE(stay.header.Get("Location")
                  .find("redirect_uri=https%3A%2F%2Fpanel.example.test%2Fapi"
                        "%2Fauth%2Fsocial%2Ffacebook%2Fcallback") != std::string::npos)
      << stay.header.Get("Location");
  // With authentication off there is nothing to offer.
  Install(false, false);
  EXPECT_TRUE(socialButtons(sec(), r).empty());
  EXPECT_TRUE(mobileSocialInfo(sec(), r).list.empty());
  EXPECT_TRUE(MobileSocialHook(api::core::CurrentSecurity)(r).first.empty());
  // The base address does not depend on whether social sign-in is available, so it remains the
  // same with authentication off.
  EXPECT_EQ(BaseURLHook(api::core::CurrentSecurity)(r), "https://panel.example.test");
}

TEST(SocialText, ClipCountsCharacters) {
  EXPECT_EQ(Clip("short", 80), "short");
  EXPECT_EQ(Clip(std::string(80, 'a'), 80), std::string(80, 'a'));
  // The limit includes the ellipsis: 81 characters become 79 and the ellipsis, 80 in all.
  EXPECT_EQ(Clip(std::string(81, 'a'), 80), std::string(79, 'a') + "…");
  // Each é takes two bytes in UTF-8, so a limit of 3 that counted bytes would give a different
  // result or split a character.
  EXPECT_EQ(Clip("ééééé", 3), "éé…");
}

TEST(SocialText, CodeChallengeAndVerifier) {
  const std::string verifier(43, 'q');
  const std::string challenge = Base64URLEncode(Sha256(verifier));
  EXPECT_TRUE(validCodeChallenge(challenge));
  // Right length, wrong last character: base64url padding is not accepted. The line after it has
  // good characters but is one too long.
  EXPECT_FALSE(validCodeChallenge(challenge.substr(0, 42) + "="));
  EXPECT_FALSE(validCodeChallenge(challenge + "A"));
  EXPECT_TRUE(verifierMatches(challenge, verifier));
  // Too short, and the one after it has a valid length but a different hash.
  EXPECT_FALSE(verifierMatches(challenge, verifier.substr(0, 42)));
  EXPECT_FALSE(verifierMatches(challenge, std::string(43, 'r')));
}

}  // namespace
}  // namespace vl::shell::social
