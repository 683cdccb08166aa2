// OAuth 2.0 tokens of the runner against oidc-provider (client credentials) and a token
// endpoint of the test's own (password grant, refresh, odd answers), with an echo server as the
// request's target.
#include <atomic>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/api_client/test_support.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// /echo answers the Authorization header and the query.
void echo(http::ResponseWriter& w, http::Request& r) {
  json::Object out;
  out["authorization"] = r.header.Get("Authorization");
  // The query goes back undecoded, so tests can check the order of its parameters as well as their
  // values.
  out["query"] = r.raw_query;
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(json::Write(json::Value(std::move(out))));
}

// A token endpoint of the test's own: /token serves the password grant for u/p (tokens live 40
// seconds, the lifetime given as text) and refreshes; /form answers form values; /401 fails
// without a body; /refuse answers 200 with an error member.
class TokenEndpoint {
 public:
  TokenEndpoint()
      : server_("127.0.0.1", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }
  // Gives a copy made under the lock, because the server's handler may add to the list meanwhile.
  std::vector<std::string> forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.ReadAll(1 << 20).value_or("");
    http::Values form = http::ParseQuery(body);
    {
      std::lock_guard lock(mu_);
      // Each body is recorded as received and before the path is looked at, so refused requests
      // count too and tests can compare the exact text that was sent.
      forms_.push_back(body);
    }
    if (r.path == "/401") {
      w.WriteHeader(401);
      return;
    }
    if (r.path == "/refuse") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"error":"invalid_client"})");
      return;
    }
    if (r.path == "/form") {
      // The label is deliberately not that of a form, so the caller has to recognise the token by
      // the content.
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("access_token=form-1&token_type=bearer");
      return;
    }
    std::string grant = form.Get("grant_type");
    // Client credentials are not accepted here, so that grant gets the 400 answer which
    // OddAnswersOfATokenEndpoint expects from /token. A refresh token needs only its "r-" start
    // and is not used up, so r-1 can be sent again and again.
    bool ok = (grant == "password" && form.Get("username") == "u" && form.Get("password") == "p") ||
              (grant == "refresh_token" && form.Get("refresh_token").starts_with("r-"));
    w.Header().Set("Content-Type", "application/json");
    if (!ok) {
      w.WriteHeader(400);
      (void)w.Write(R"({"error":"invalid_grant"})");
      return;
    }
    // Both grants draw on one counter: a password grant gives at-1 and r-1, and the refresh after
    // it gives at-2.
    int n = ++issued_;
    json::Object out;
    out["access_token"] = "at-" + std::to_string(n);
    out["token_type"] = "Bearer";
    out["expires_in"] = "40";
    // Only the password grant hands out a refresh token, so the caller must keep the first one
    // across refreshes.
    if (grant == "password") out["refresh_token"] = "r-" + std::to_string(n);
    (void)w.Write(json::Write(json::Value(std::move(out))));
  }

  std::mutex mu_;
  std::vector<std::string> forms_;
  std::atomic<int> issued_{0};
  // Declared last, so that the lock, the list and the counter its handler uses are constructed
  // before the server and destroyed after it.
  OwnServer server_;
};

// The provider is started once for the whole suite, while the echo server, the clock offset and
// the recorded marks are new for each test. A test builds its Panel from deps(), and that panel's
// clock and mark callback work on the fixture's members.
class OAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = vl::testing::ServiceScript::Start("oauth_provider.sh", "vl-oauth", "oauth provider");
    if (!svc) {
      // Returning here leaves provider_ null, and SetUp then fails each test before its body runs.
      ADD_FAILURE() << svc.error().message();
      return;
    }
    // Ownership passes to the static raw pointer, which TearDownTestSuite deletes.
    provider_ = svc->release();
    // The script's output is the port number as text; atoi gives 0 if it does not start with a
    // number.
    port_ = std::atoi(provider_->output().c_str());
  }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(provider_, nullptr); }

  static std::string tokenURL() { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  // Only builds the request, aimed at the echo server and carrying the OAuth settings; Panel::Send
  // is what sends it.
  json::Object send(json::Object oauth, std::string path = "/echo") {
    json::Object r = Req(echo_.URL(path));
    r["oauth2"] = std::move(oauth);
    return r;
  }
  // Settings for the client credentials grant at the provider. `in` says where the client's id and
  // secret travel: "basic" or "form".
  static json::Object cc(std::string client, std::string secret, std::string in) {
    return json::Object{{"grant", "client_credentials"},
                        {"accessTokenUrl", tokenURL()},
                        {"clientId", client},
                        {"clientSecret", secret},
                        {"credentialsIn", in}};
  }
  // The target's answer is a string inside the runner's own JSON answer, so echo's object has to
  // be parsed in a second step.
  json::Value echoed(const JSONReply& r) {
    auto v = json::Parse(r.str("body"));
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  static vl::testing::ServiceScript* provider_;
  static int port_;
  GateScope gate_;
  vl::testing::WorkDir work_;
  vl::testing::TempDir bodies_{"vl-apiclient-bodies"};
  // Added to the real time by deps(), so a test can age a token without waiting. It is atomic
  // because the panel may read the clock from another thread than the test's.
  std::atomic<int64_t> clockNs_{0};
  std::vector<api::core::MemWatchMark> marks_;
  // The callbacks capture the fixture, so a Panel made from these must not outlive it. The tests
  // keep theirs as a local variable, which is gone before the fixture's members are.
  Deps deps() {
    Deps d;
    d.body_dir = bodies_.path();
    d.now = [this] { return vl::Now() + Duration(clockNs_.load()); };
    d.mark = [this](const http::Request&, const api::core::MemWatchMark& m) {
      marks_.push_back(m);
    };
    return d;
  }
  OwnServer echo_{"127.0.0.1", echo};
};
vl::testing::ServiceScript* OAuth::provider_ = nullptr;
int OAuth::port_ = 0;

TEST_F(OAuth, ClientCredentialsWithBasicAndFormFetchedThenCached) {
  Panel panel(deps());
  for (const auto& [client, in] : {std::pair{"cc-basic", "basic"}, std::pair{"cc-form", "form"}}) {
    SCOPED_TRACE(client);
    // The secret is the client's id with "-secret" added, for example cc-basic-secret.
    json::Object cfg = cc(client, std::string(client) + "-secret", in);
    auto first = panel.Send(send(cfg));
    ASSERT_EQ(first.status, 200) << first.body;
    const json::Value& o = first.json.at("oauth2");
    EXPECT_EQ(json::GetString(o, "token"), "fetched");
    int64_t expires = o.at("expiresIn").to_number<int64_t>();
    // The provider's tokens live 600 seconds; the range leaves just under ten seconds for a slow
    // run.
    EXPECT_TRUE(expires > 590 && expires <= 600) << expires;
    // Names the header and the scheme only; the token itself is not part of this field.
    EXPECT_EQ(json::GetString(o, "header"), "Authorization: Bearer");
    std::string auth = json::GetString(echoed(first), "authorization");
    EXPECT_TRUE(auth.starts_with("Bearer ") && auth.size() > 20) << auth;

    auto second = panel.Send(send(cfg));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(json::GetString(second.json.at("oauth2"), "token"), "cached");
    // The same Authorization value shows that the first token was really used again, beyond what
    // the "cached" label says.
    EXPECT_EQ(json::GetString(echoed(second), "authorization"), auth);

    // Another scope is another token.
    cfg["scope"] = "api:read";
    auto scoped = panel.Send(send(cfg));
    ASSERT_EQ(scoped.status, 200) << scoped.body;
    EXPECT_EQ(json::GetString(scoped.json.at("oauth2"), "token"), "fetched");
  }
}

TEST_F(OAuth, AWrongSecretStopsTheSendAndIsAudited) {
  AuditCapture audit;
  Panel panel(deps());
  auto r = panel.Send(send(cc("cc-basic", "wrong", "basic")));
  EXPECT_EQ(r.status, 502);
  // The failure carries the endpoint's status and the start of its JSON body, so the provider's
  // error code can be found in it.
  EXPECT_TRUE(r.error().starts_with("OAuth 2.0: the token endpoint answered 401: {")) << r.error();
  EXPECT_NE(r.error().find("invalid_client"), std::string::npos);
  auto entries = audit.Take();
  // The send that never happened still leaves exactly one audit entry, with the OAuth failure as
  // its result.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: OAuth 2.0: ")) << entries[0].Result;
  // Nothing was sent, so nothing is marked.
  EXPECT_TRUE(marks_.empty());
}

TEST_F(OAuth, PasswordGrantThenRefreshOnTheClock) {
  TokenEndpoint ep;
  Panel panel(deps());
  json::Object cfg{{"grant", "password"},
                   {"accessTokenUrl", ep.URL("/token")},
                   {"username", "u"},
                   {"password", "p"},
                   {"prefix", " Token "}};
  auto first = panel.Send(send(cfg));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::GetString(first.json.at("oauth2"), "token"), "fetched");
  // The prefix was given as " Token ": its outer spaces are dropped, and a single space separates
  // it from the token in the header that is sent.
  EXPECT_EQ(json::GetString(first.json.at("oauth2"), "header"), "Authorization: Token");
  EXPECT_EQ(json::GetString(echoed(first), "authorization"), "Token at-1");
  // The token lives 40 seconds and is renewed when about 30 are left. The two clock settings lie
  // one second on either side of that mark; real time runs on as well, so this step has up to a
  // second to spare.
  clockNs_ = Duration(9s).count();  // 31 s left
  auto cached = panel.Send(send(cfg));
  EXPECT_EQ(json::GetString(cached.json.at("oauth2"), "token"), "cached");
  clockNs_ = Duration(11s).count();  // 29 s left
  auto refreshed = panel.Send(send(cfg));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(json::GetString(refreshed.json.at("oauth2"), "token"), "refreshed");
  EXPECT_EQ(json::GetString(echoed(refreshed), "authorization"), "Token at-2");
  auto forms = ep.forms();
  // Three sends but two forms: the cached one did not reach the endpoint.
  ASSERT_EQ(forms.size(), 2u);
  // The fields are sent sorted by name, and without client fields, since the settings name no
  // client. A change of either breaks these exact comparisons.
  EXPECT_EQ(forms[0], "grant_type=password&password=p&username=u");
  EXPECT_EQ(forms[1], "grant_type=refresh_token&refresh_token=r-1");
  // The refresh answer had no refresh token: the first one is used again.
  clockNs_ = Duration(60s).count();
  // The token at-2 was issued at 11 seconds and ran out at about 51, so at 60 it has fully
  // expired. A refresh is still tried before a new password grant.
  auto again = panel.Send(send(cfg));
  EXPECT_EQ(json::GetString(again.json.at("oauth2"), "token"), "refreshed");
  EXPECT_EQ(ep.forms().back(), "grant_type=refresh_token&refresh_token=r-1");
}

TEST_F(OAuth, OddAnswersOfATokenEndpoint) {
  TokenEndpoint ep;
  Panel panel(deps());
  // The texts are compared in full, so the space at the end of the /refuse case counts.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/401", "OAuth 2.0: the token endpoint answered 401: (no body)"},
      {"/refuse", "OAuth 2.0: the token endpoint refused: invalid_client "},
      {"/token", "OAuth 2.0: the token endpoint answered 400: {\"error\":\"invalid_grant\"}"},
  };
  for (const auto& tc : cases) {
    json::Object cfg{{"grant", "client_credentials"}, {"accessTokenUrl", ep.URL(tc.path)}};
    auto r = panel.Send(send(cfg));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error(), tc.want);
  }
  // No token URL is given either, yet the answer is about the grant: an unsupported grant is
  // reported ahead of the missing URL.
  auto bad = panel.Send(send(json::Object{{"grant", "implicit"}}));
  EXPECT_EQ(bad.error(),
            "OAuth 2.0: the \"implicit\" grant is not one the panel can fetch a token for");
  // Nothing is expected to listen on port 1 of the loopback address. Only the start of the message
  // is checked, because the reason after it depends on the connection error.
  auto unreachable = panel.Send(send(
      json::Object{{"grant", "client_credentials"}, {"accessTokenUrl", "http://127.0.0.1:1/t"}}));
  EXPECT_TRUE(unreachable.error().starts_with("OAuth 2.0: the token request failed: "))
      << unreachable.error();

  // A form answer is a token whatever it is labelled; it has no expiry.
  auto form = panel.Send(
      send(json::Object{{"grant", "client_credentials"}, {"accessTokenUrl", ep.URL("/form")}}));
  ASSERT_EQ(form.status, 200) << form.body;
  // A token without a known lifetime has ExpiresIn 0, and kOmitEmpty then leaves the member out of
  // the answer.
  EXPECT_FALSE(form.json.at("oauth2").as_object().contains("expiresIn"));
  EXPECT_EQ(json::GetString(echoed(form), "authorization"), "Bearer form-1");
}

TEST_F(OAuth, TokenInTheQueryAndTheRequestsOwnAuthorization) {
  AuditCapture audit;
  TokenEndpoint ep;
  Panel panel(deps());
  json::Object cfg{
      {"grant", "client_credentials"}, {"accessTokenUrl", ep.URL("/form")}, {"tokenIn", "query"}};
  // The URL already has an access_token. It must be replaced, not sent twice, and the query comes
  // out sorted by name: b, access_token, a becomes a, access_token, b.
  auto q = panel.Send(send(cfg, "/echo?b=2&access_token=old&a=1"));
  ASSERT_EQ(q.status, 200) << q.body;
  // For a token in the query this field holds the parameter's name in place of a header and
  // scheme.
  EXPECT_EQ(json::GetString(q.json.at("oauth2"), "header"), "access_token");
  EXPECT_EQ(json::GetString(echoed(q), "query"), "a=1&access_token=form-1&b=2");
  auto plain = panel.Send(send(cfg, "/echo?z=1"));
  EXPECT_EQ(json::GetString(echoed(plain), "query"), "access_token=form-1&z=1");
  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 2u);
  // The audit shows the URL as it was before the token went in.
  EXPECT_EQ(entries[1].Detail, "GET " + echo_.URL("/echo?z=1"));

  // From here the token would go into the Authorization header again.
  cfg.erase("tokenIn");
  json::Object own = send(cfg);
  // The name is in lower case with spaces around it and must still be recognised as Authorization,
  // so that the request's own value wins over the token.
  own["headers"] = json::Array{json::Object{{"name", " authorization "}, {"value", "Basic eA=="}}};
  auto kept = panel.Send(own);
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Empty, because the token was put nowhere.
  EXPECT_EQ(json::GetString(kept.json.at("oauth2"), "header"), "");
  // The token was obtained all the same, and from the cache filled by the query sends: where a
  // token goes does not decide which cached token is used.
  EXPECT_EQ(json::GetString(kept.json.at("oauth2"), "token"), "cached");
  EXPECT_EQ(json::GetString(echoed(kept), "authorization"), "Basic eA==");
}

TEST_F(OAuth, ForgettingDropsOnlyTheCallersTokens) {
  auto sec =
      api::core::testing::EnableTokenAuth(work_.File("users.json"), work_.File("tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  Panel panel(deps());
  json::Object cfg = cc("cc-basic", "cc-basic-secret", "basic");
  // Both users send the same settings, so each ends up with a token of their own in a separate
  // cache. Without that, the two checks at the end could not tell the callers apart.
  for (const char* who : {"operator", "admin"})
    ASSERT_EQ(panel.Send(send(cfg), tokens[who]).status, 200);
  auto del =
      CallJSON(BearerRequest("DELETE", panel.URL("/api/http/oauth2"), "", tokens["operator"]));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"forgotten\":true}\n");
  auto viewer =
      CallJSON(BearerRequest("DELETE", panel.URL("/api/http/oauth2"), "", tokens["viewer"]));
  // The viewer's role may not forget tokens, and the refusal must leave the admin's cache as it
  // is.
  EXPECT_EQ(viewer.status, 403);
  auto get = CallJSON(BearerRequest("GET", panel.URL("/api/http/oauth2"), "", tokens["operator"]));
  EXPECT_EQ(get.status, 405);
  auto mine = panel.Send(send(cfg), tokens["operator"]);
  // The operator's cache was emptied, so the same settings need a new token, while the admin's
  // next send still finds the old one.
  EXPECT_EQ(json::GetString(mine.json.at("oauth2"), "token"), "fetched");
  auto theirs = panel.Send(send(cfg), tokens["admin"]);
  EXPECT_EQ(json::GetString(theirs.json.at("oauth2"), "token"), "cached");
}

TEST(OAuthCaches, PerWorkspaceUserAndTargetAndEmptiedAtTheLimit) {
  httpOAuthCaches caches([] { return vl::Now(); });
  // The caches are compared as shared pointers: equal means the very same cache object. The second
  // lookup must find the first one, while another workspace or another target gives a new one.
  auto a = caches.cache({"w1", "token:ci", "panel"});
  EXPECT_EQ(a, caches.cache({"w1", "token:ci", "panel"}));
  EXPECT_NE(a, caches.cache({"w2", "token:ci", "panel"}));
  EXPECT_NE(a, caches.cache({"w1", "token:ci", "ssh:box"}));
  // The registry already holds three caches, which is now the limit. The fourth key empties it
  // whole before its own cache goes in, so one is left and not three. The cache held in `a` lives
  // on through its shared pointer.
  caches.maxCaches = 3;
  caches.cache({"w3", "x", "panel"});
  EXPECT_EQ(caches.size(), 1u);
}

}  // namespace
}  // namespace vl::modules::api_client
