// Signing in at the provider against loopback fakes of GitHub, GitLab and Bitbucket Cloud (their
// OAuth endpoints and /user): Connect from the page and the phone, sign-in by code, GitLab's
// password grant, token renewal and the sign-in app settings in config.json.
#include "api/modules/utilities/git/git_signin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "gitprovider/rest_fake.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using gitprovider::testing::FakeREST;
using vl::testing::ScopedEnv;

// A port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  // A zeroed sockaddr_in asks for port 0, so the kernel picks a free port at bind and getsockname
  // reads back which one. There is no fixed number to clash with another test run in parallel.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes up to the backlog's connections by itself, without an accept. A client
    // therefore connects at once and then waits for bytes that do not come, so only its own time
    // limit ends the call. A closed port would fail immediately instead.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns the decoded value. An address without a query gives an empty string, which is also what
// the tests compare with when a parameter should be left out, such as the scope for Bitbucket.
std::string query(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  return http::ParseQuery(url.substr(q + 1)).Get(key);
}

// A form body is encoded like a query string but has no leading question mark, so it can be parsed
// whole.
std::string formValue(const std::string& body, const std::string& key) {
  return http::ParseQuery(body).Get(key);
}

// PKCE writes its challenge in the URL alphabet without padding, while Base64Encode gives the
// standard one. Both must be aligned before a verifier hashed here can be compared with the
// challenge in an authorize address.
std::string base64url(std::string_view raw) {
  std::string s = Base64Encode(raw);
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Bitbucket has no device flag here and no device address in the endpoint table, so lists of
// providers that sign in by code hold GitHub and GitLab alone.
constexpr std::string_view kApps =
    R"({"github":{"clientId":"gh-id","clientSecret":"gh-secret","device":true},
        "gitlab":{"clientId":"gl-id","clientSecret":"gl-secret","device":true},
        "bitbucket":{"clientId":"bb-id","clientSecret":"bb-secret"}})";

// Runs the real routes on a live server, with three fake providers behind them. Tests steer it
// through four shared things: the clock, the endpoint table, the sign-in state and config.json in
// the work directory. A change to any of these between two requests is seen by the next one, which
// is how most failure cases are set up.
class GitSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(wd_.File("config"));
    // Builds one row of the endpoint table from a fake's own address. An empty path stays empty
    // rather than becoming the bare root, which is how Bitbucket ends up without a device address.
    auto ep = [](const FakeREST& f, std::string authorize, std::string token, std::string device,
                 std::string scope, bool pkce, bool basic) {
      auto addr = [&](const std::string& p) { return p.empty() ? "" : f.Root() + p; };
      return gitOAuthEndpoint{f.Addr(), addr(authorize), addr(token), addr(device), scope, pkce,
                              basic};
    };
    // The table is shared with the panel by pointer, so a test can redirect a provider's token
    // address in the middle of a flow with table_->at(...) and need not install the routes again.
    table_ = std::make_shared<gitOAuthTable>(gitOAuthTable{
        {"github", ep(*gh_, "/login/oauth/authorize", "/login/oauth/access_token",
                      "/login/device/code", "repo read:user", true, false)},
        {"gitlab", ep(*gl_, "/oauth/authorize", "/oauth/token", "/oauth/authorize_device", "api",
                      true, false)},
        {"bitbucket",
         ep(*bb_, "/site/oauth2/authorize", "/site/oauth2/access_token", "", "", false, true)},
    });
    GitDeps deps;
    deps.clock = &clock_;
    deps.oauth_endpoints = table_;
    deps.signin = state_;
    deps.oauth_limit = 2s;
    // Reads https_ through the fixture at each call, so a test can change the scheme after the
    // routes are registered. The base address below is fixed, which makes the expected
    // redirect_uri the same in all tests whatever port the server got.
    deps.request_scheme = [this](const http::Request&) { return https_ ? "https" : "http"; };
    deps.base_url = [](const http::Request&) { return std::string("https://panel.example"); };
    InstallGitSignIn(deps);
    // The copy lets tests call refreshGitAccount directly with the same clock, table and state as
    // the routes. Changing a plain value in deps_, such as oauth_limit, affects those direct calls
    // only.
    deps_ = deps;
    RegisterGitRoutes(mux_, deps);
    auto repo = [](std::string id, std::string provider, std::string base) {
      return Sprintf(
          R"({"id":"%s","name":"%s","provider":"%s","project":"acme/app","apiBase":"%s"})", id, id,
          provider, base);
    };
    ASSERT_TRUE(WriteFile(wd_.File("config/git-repos.json"),
                          "[" + repo("gh", "github", gh_->Base()) + "," +
                              repo("gl", "gitlab", gl_->Base()) + "," +
                              repo("bb", "bitbucket", bb_->Base()) + "]"));
    WriteApps(kApps);
    // Each provider names its user in a different member. The accounts made from these answers are
    // expected to have the logins octo, tanuki and, from display_name, Buck Et.
    gh_->On("GET", "/user", 200, R"({"login":"octo","name":"Octo Cat"})");
    gl_->On("GET", "/user", 200, R"({"username":"tanuki","name":"Tanu Ki"})");
    bb_->On("GET", "/user", 200, R"({"username":"bucket","display_name":"Buck Et"})");
  }

  // Replaces the whole config.json. The text is pasted in as the value of gitAccounts, so it must
  // be valid JSON by itself; "{}" stands for a panel with no sign-in app set up.
  void WriteApps(std::string_view apps) {
    ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                          R"({"appTitle":"Panel","gitAccounts":)" + std::string(apps) + "}"));
  }

  // Any name other than github or gitlab falls through to the Bitbucket fake, and tokenPath below
  // does the same. A misspelt provider in a test would therefore set up Bitbucket without an
  // error.
  FakeREST& fake(const std::string& provider) {
    return provider == "github" ? *gh_ : provider == "gitlab" ? *gl_ : *bb_;
  }
  // These paths have to agree with the token addresses put into table_ in SetUp, or the panel
  // would ask for a path that has no prepared answer.
  std::string tokenPath(const std::string& provider) {
    return provider == "github"   ? "/login/oauth/access_token"
           : provider == "gitlab" ? "/oauth/token"
                                  : "/site/oauth2/access_token";
  }
  // Sets what the token endpoint says from now on. Tests call it again in the middle of a flow to
  // let the provider change its answer, for example from slow_down to a token.
  void TokenAnswer(const std::string& provider, int status, std::string body) {
    gitprovider::testing::Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.push_back({"Content-Type", "application/json"});
    fake(provider).Set("POST", tokenPath(provider), std::move(a));
  }

  JSONReply Call(std::string method, std::string target, std::string body = "",
                 std::string cookie = "") {
    auto req = BearerRequest(method, server_.URL(target), std::move(body), "");
    req.max_redirects = 0;
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    return CallJSON(req);
  }

  // cookie_header is the raw Set-Cookie line with its attributes. Tests that play the browser
  // build the Cookie header from state instead, since the cookie's value is the state.
  struct Started {
    std::string url, state, cookie_header;
  };
  Started Start(const std::string& provider) {
    auto r = Call("POST", "/api/git/accounts/oauth/start", R"({"provider":")" + provider + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    Started s;
    s.url = r.str("url");
    s.state = query(s.url, "state");
    s.cookie_header = r.header.Get("Set-Cookie");
    return s;
  }
  // The callback's redirect target.
  std::string Callback(const std::string& q, const std::string& cookie) {
    // q is appended as it stands, so callers pass it already encoded: "&code=+" reaches the panel
    // as a code of one space.
    auto r = Call("GET", "/api/git/accounts/oauth/callback?" + q, "", cookie);
    EXPECT_EQ(r.status, 302) << r.body;
    return r.header.Get("Location");
  }

  // Reads the file from disk on each call, so the tests see what was really saved and not a cached
  // list. With no file yet the list is empty, which is what the tests for a failed sign-in expect.
  std::vector<gitAccount> Accounts() {
    std::vector<gitAccount> out;
    auto text = ReadFile(wd_.File("config/git-accounts.json"));
    if (text) (void)json::Unmarshal(*text, out);
    return out;
  }
  // A request for calling the module's functions without the server. It needs the same reach that
  // the server's wrapper below grants, since the fake providers are on loopback.
  std::unique_ptr<http::Request> Req() {
    auto r = http::NewRequest("GET", "/");
    r->ctx = Context::WithReach(r->ctx, true);
    return r;
  }

  // Lifetimes of flights, tickets, codes and tokens are tested by advancing this clock, not by
  // sleeping. It stands still otherwise, so expiry times can be compared exactly.
  FakeClock clock_{Time(std::chrono::seconds(1798000000))};
  // Both proxy variables are overridden for the life of the fixture, since a proxy set in the
  // environment could take the requests meant for the loopback fakes.
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr};
  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-gitsignin"};
  std::unique_ptr<FakeREST> gh_ =
      std::make_unique<FakeREST>("/api/v3", R"({"message":"Not Found"})");
  std::unique_ptr<FakeREST> gl_ = gitprovider::testing::FakeGitLab();
  std::unique_ptr<FakeREST> bb_ = gitprovider::testing::FakeBitbucket();
  std::shared_ptr<gitOAuthTable> table_;
  // The same object the routes work on. Tests reach into it to plant flights, tickets and codes
  // that would take thousands of requests to create, and to check what is left. Requests are
  // served on other threads, so these bulk edits take the matching mutex.
  std::shared_ptr<gitSignInState> state_ = std::make_shared<gitSignInState>();
  bool https_ = false;
  GitDeps deps_;
  // Declared before server_, whose handler is taken from it. Members are destroyed in reverse
  // order, so the server goes first, while the mux, the state and the fakes its handlers use still
  // exist.
  http::ServeMux mux_;
  // Served without the gate, as a single-host panel without security serves: an unrestricted
  // caller, who reaches the fake providers on this machine.
  LiveServer server_{[h = mux_.AsHandler()](http::ResponseWriter& w, http::Request& r) {
    r.ctx = Context::WithReach(r.ctx, true);
    h(w, r);
  }};
};

TEST_F(GitSignIn, AuthorizeAddressPerProvider) {
  struct Case {
    std::string provider, client, scope;
    bool pkce;
  } cases[] = {{"github", "gh-id", "repo read:user", true},
               {"gitlab", "gl-id", "api", true},
               {"bitbucket", "bb-id", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto s = Start(c.provider);
    EXPECT_TRUE(s.url.starts_with(table_->at(c.provider).authorize + "?")) << s.url;
    EXPECT_EQ(query(s.url, "response_type"), "code");
    EXPECT_EQ(query(s.url, "client_id"), c.client);
    EXPECT_EQ(query(s.url, "redirect_uri"),
              "https://panel.example/api/git/accounts/oauth/callback");
    EXPECT_EQ(s.state.size(), 32u);
    EXPECT_EQ(query(s.url, "scope"), c.scope);
    EXPECT_EQ(query(s.url, "code_challenge_method"), c.pkce ? "S256" : "");
    // A SHA-256 hash is 32 bytes, which is 44 characters in base64 with one "=" of padding, hence
    // 43 without it. Bitbucket is marked without PKCE in the table and must send neither the
    // challenge nor its method.
    EXPECT_EQ(query(s.url, "code_challenge").size(), c.pkce ? 43u : 0u);
  }
  // Each start leaves one flight waiting. Nothing but a callback or the purge of old ones takes it
  // away.
  EXPECT_EQ(state_->flights.size(), 3u);
}

// The cookie ties the flight to the browser that began it. SameSite=Lax still lets a browser send
// it when the provider redirects back, as that is a top-level GET; Strict would withhold it and
// the callback would take every sign-in for another browser's. The 600 seconds equal the flight's
// own lifetime.
TEST_F(GitSignIn, CookieFollowsTheRequestScheme) {
  auto plain = Start("github");
  EXPECT_EQ(plain.cookie_header, "vl_git_oauth=" + plain.state +
                                     "; Path=/api/git/accounts/oauth/; Max-Age=600; HttpOnly; "
                                     "SameSite=Lax");
  https_ = true;
  auto tls = Start("github");
  EXPECT_NE(tls.cookie_header.find("; Secure"), std::string::npos) << tls.cookie_header;
}

// A client ID that looks like an email address or has a space inside counts as not set up, the
// same as a missing secret. A provider outside the table is called just "git" in the message. None
// of the refusals may leave a flight behind.
TEST_F(GitSignIn, StartRefusals) {
  struct Case {
    std::string name, apps, provider;
    int status;
    std::string error;
  } cases[] = {
      {"no secret", R"({"github":{"clientId":"gh-id"}})", "github", 400,
       "GitHub is not set up for Connect on this panel"},
      {"an email for an id", R"({"github":{"clientId":"me@example.com","clientSecret":"s"}})",
       "github", 400, "GitHub is not set up for Connect on this panel"},
      {"a space in the id", R"({"gitlab":{"clientId":"a b","clientSecret":"s"}})", "gitlab", 400,
       "GitLab is not set up for Connect on this panel"},
      {"bitbucket-server", "{}", "bitbucket-server", 400,
       "Bitbucket Server is not set up for Connect on this panel"},
      {"outside the table", "{}", "gitea", 400, "git is not set up for Connect on this panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteApps(c.apps);
    auto r =
        Call("POST", "/api/git/accounts/oauth/start", R"({"provider":")" + c.provider + R"("})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(state_->flights.empty());
}

// kApps sets up all three providers, so the mode alone is what empties the connect list and
// refuses the start. Sign-in by code needs no redirect back to the panel and stays on offer.
TEST_F(GitSignIn, NoConnectInWorkspaceModeButSignInByCode) {
  api::core::SetSaaSMode(true);
  auto r = Call("POST", "/api/git/accounts/oauth/start", R"({"provider":"github"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "GitHub is not set up for Connect on this panel");
  auto list = Call("GET", "/api/git/accounts");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json.at("connect").as_array().empty());
  EXPECT_EQ(json::Write(list.json.at("device")), R"(["github","gitlab"])");
  auto apps = Call("GET", "/api/git/accounts/apps");
  EXPECT_FALSE(apps.json.at("redirectAvailable").as_bool());
  gitprovider::testing::Answer code;
  code.body =
      R"({"device_code":"d","user_code":"U","verification_uri":"https://gitlab.example/d"})";
  code.headers.push_back({"Content-Type", "application/json"});
  gl_->Set("POST", "/oauth/authorize_device", code);
  auto started = Call("POST", "/api/git/accounts/device/start", R"({"provider":"gitlab"})");
  EXPECT_EQ(started.status, 200) << started.body;
  // The stored secret goes along with GitLab's device request, although the device flow itself
  // does not depend on having one.
  EXPECT_EQ(formValue(gl_->seen().back().body, "client_secret"), "gl-secret");
  api::core::SetSaaSMode(false);
  // The list is worked out for each request, so leaving the mode brings Connect back at once, with
  // the providers in this fixed order.
  list = Call("GET", "/api/git/accounts");
  EXPECT_EQ(json::Write(list.json.at("connect")), R"(["github","gitlab","bitbucket"])");
}

// An account belongs to a person, and a token is not one. GitHub is set up in kApps, so the 409
// comes from the kind of caller and not from a missing app.
TEST_F(GitSignIn, AnAPITokenHasNoPersonalAccount) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("config/users.json"),
                                                 wd_.File("config/tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  for (std::string path : {"/api/git/accounts/oauth/start", "/api/git/accounts/oauth/ticket",
                           "/api/git/accounts/device/start"}) {
    auto r = CallJSON(
        BearerRequest("POST", server_.URL(path), R"({"provider":"github"})", tokens["operator"]));
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.error(), kForPeople);
  }
}

TEST_F(GitSignIn, FlightsAreCappedAndTheOldestPurged) {
  Time t0 = clock_.Now();
  {
    // The lock is held in its own block and released before the request, because the handler works
    // on the same map from another thread.
    std::lock_guard lock(state_->mu);
    for (int i = 0; i < 5000; i++) {
      // f0 starts at t0 and the other 4999 five seconds later. After 601 seconds f0 is 601 seconds
      // old and the rest are 596, so with a lifetime of 600 seconds only f0 is purged. That leaves
      // 4999, and the new start brings the count back to 5000.
      state_->flights["f" + std::to_string(i)] = gitOAuthFlight{
          "github", "local", {}, "", false, t0 + std::chrono::seconds(i == 0 ? 0 : 5)};
    }
  }
  auto r = Call("POST", "/api/git/accounts/oauth/start", R"({"provider":"github"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "too many connections are in progress; try again in a few minutes");
  clock_.Advance(10min + 1s);
  auto s = Start("github");
  EXPECT_FALSE(s.state.empty());
  {
    std::lock_guard lock(state_->mu);
    EXPECT_EQ(state_->flights.size(), 5000u);
    EXPECT_FALSE(state_->flights.contains("f0"));
    for (int i = 0; i < 5000; i++) {
      // Tickets have a limit of their own, also 5000, but answer with 503 where a full set of
      // flights answers with 400.
      state_->tickets["t" + std::to_string(i)] = gitOAuthTicket{"github", "local", clock_.Now()};
    }
  }
  auto ticket = Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"github"})");
  EXPECT_EQ(ticket.status, 503);
  EXPECT_EQ(ticket.error(), "too many connections are in progress; try again in a few minutes");
  // One second more than a ticket's two minutes. All 5000 are purged in one go by the next
  // request, which leaves just the ticket it makes.
  clock_.Advance(121s);
  EXPECT_EQ(Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"github"})").status, 200);
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(state_->tickets.size(), 1u);
}

// The whole path of a Connect: start, the provider's redirect back with a code, the trade of the
// code for tokens, the question whose account it is, and then the saved account, its tokens and
// the audit entry.
TEST_F(GitSignIn, ConnectGitHubWithPKCE) {
  AuditCapture audit;
  TokenAnswer("github", 200,
              R"({"access_token":"gho_1","refresh_token":"ghr_1","expires_in":3600})");
  auto s = Start("github");
  std::string where = Callback("state=" + s.state + "&code=abc", "vl_git_oauth=" + s.state);
  EXPECT_EQ(where, "/?git_connected=github");
  // The token request: the code with the verifier of the challenge, the app's credentials.
  auto seen = gh_->seen();
  auto post =
      std::find_if(seen.begin(), seen.end(), [](const auto& x) { return x.method == "POST"; });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(formValue(post->body, "grant_type"), "authorization_code");
  EXPECT_EQ(formValue(post->body, "code"), "abc");
  // OAuth wants the same redirect_uri in the token request as in the authorize address, and a
  // provider may refuse the code if they differ.
  EXPECT_EQ(formValue(post->body, "redirect_uri"), query(s.url, "redirect_uri"));
  EXPECT_EQ(formValue(post->body, "client_id"), "gh-id");
  EXPECT_EQ(formValue(post->body, "client_secret"), "gh-secret");
  // Does the provider's side of PKCE: the verifier sent now must hash to the challenge sent at the
  // start. This fails if the panel makes a new verifier for the callback instead of keeping the
  // flight's.
  EXPECT_EQ(base64url(Sha256(formValue(post->body, "code_verifier"))),
            query(s.url, "code_challenge"));
  EXPECT_EQ(post->header.Get("Accept"), "application/json");
  // GitHub's row has basic switched off, so the app's credentials travel in the form and the
  // header must stay empty. The last request seen is the one to /user, already made with the new
  // token.
  EXPECT_EQ(post->header.Get("Authorization"), "");
  EXPECT_EQ(seen.back().header.Get("Authorization"), "Bearer gho_1");

  auto list = Accounts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].User, "local");
  EXPECT_EQ(list[0].Host, gh_->Addr());
  EXPECT_EQ(list[0].Login, "octo");
  EXPECT_EQ(list[0].Via, "oauth");
  // expires_in counts from the moment of the answer. The clock has not moved since, so the sum is
  // exact.
  EXPECT_EQ(list[0].ExpiresAt, clock_.Now() + 3600s);
  auto vault = gitAccountTokens(api::core::Cfg(*Req()));
  // The access token and the refresh token lie under two separate keys of the same user and host,
  // so one can be replaced or be absent without the other.
  EXPECT_EQ(vault->Get(gitAccountKey("local", gh_->Addr())).password, "gho_1");
  EXPECT_EQ(vault->Get(gitAccountRefreshKey("local", gh_->Addr())).password, "ghr_1");
  auto entries = audit.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().User, "local");
  EXPECT_EQ(entries.back().Action, "git.account.connect");
  EXPECT_EQ(entries.back().Detail, "as octo");
  EXPECT_EQ(entries.back().Result, "ok");
}

TEST_F(GitSignIn, BitbucketSendsBasicCredentialsAndNoExpiryWithoutExpiresIn) {
  // An expires_in of 0 is treated like a missing one. Taken literally it would give a token that
  // has already run out; instead ExpiresAt stays at the zero time, which stands for no known
  // expiry.
  TokenAnswer("bitbucket", 200, R"({"access_token":"bb_1","expires_in":0})");
  auto s = Start("bitbucket");
  EXPECT_EQ(Callback("state=" + s.state + "&code=c", "vl_git_oauth=" + s.state),
            "/?git_connected=bitbucket");
  auto seen = bb_->seen();
  auto post =
      std::find_if(seen.begin(), seen.end(), [](const auto& x) { return x.method == "POST"; });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(post->header.Get("Authorization"), "Basic " + Base64Encode("bb-id:bb-secret"));
  // With Basic credentials the client ID is not repeated in the form, and without PKCE there is no
  // verifier to send.
  EXPECT_EQ(formValue(post->body, "client_id"), "");
  EXPECT_EQ(formValue(post->body, "code_verifier"), "");
  auto list = Accounts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Login, "Buck Et");  // Bitbucket names its accounts by display name
  EXPECT_EQ(list[0].ExpiresAt, Time{});
  EXPECT_FALSE(gitAccountTokens(api::core::Cfg(*Req()))
                   ->Get(gitAccountRefreshKey("local", bb_->Addr()))
                   .found);
}

// The callback arrives as a plain browser navigation, so the user comes from the flight and not
// from the request. The planted flight belongs to bob while the caller would be "local"; the
// account and the audit entry must both say bob, with no role, as none is known at that point.
TEST_F(GitSignIn, TheCallbackActsInTheFlightsUsersName) {
  AuditCapture audit;
  TokenAnswer("github", 200, R"({"access_token":"gho_b"})");
  const std::string state(32, 'S');
  {
    std::lock_guard lock(state_->mu);
    state_->flights[state] = gitOAuthFlight{"github",       "bob", {"verifier", "challenge"},
                                            "https://x/cb", false, clock_.Now()};
  }
  EXPECT_EQ(Callback("state=" + state + "&code=c", "vl_git_oauth=" + state),
            "/?git_connected=github");
  // The first request the fake sees is the token request; the one to /user follows it. The
  // verifier and the redirect address must be those kept in the flight, not ones derived from the
  // current request.
  EXPECT_EQ(formValue(gh_->seen().front().body, "code_verifier"), "verifier");
  EXPECT_EQ(formValue(gh_->seen().front().body, "redirect_uri"), "https://x/cb");
  ASSERT_EQ(Accounts().size(), 1u);
  EXPECT_EQ(Accounts()[0].User, "bob");
  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].User, "bob");
  EXPECT_EQ(entries[0].Role, "");
}

TEST_F(GitSignIn, CallbackFailures) {
  SilentPort silent;
  const std::string expired =
      "/?git_error=this+connection+has+expired%2C+or+was+already+used%3B+start+it+again";
  const std::string other =
      "/?git_error=this+connection+was+started+in+another+browser%3B+start+it+again+here";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string query;  // after the state
    int cookie;         // 0 none, 1 the state, 2 another value
    // Left empty for the two cases whose message ends in text from the network or the provider;
    // those are compared by their beginning in the loop.
    std::string location;
    // A callback with the wrong cookie, or one that brings the provider's own error, leaves no
    // audit entry. From the check of the code onwards a failure is recorded.
    bool audited;
  } cases[] = {
      {"no cookie", {}, "&code=c", 0, other, false},
      {"another cookie", {}, "&code=c", 2, other, false},
      {"the provider's error",
       {},
       "&error=access_denied&error_description=The+user+said+no",
       1,
       "/?git_error=GitHub+said%3A+The+user+said+no",
       false},
      {"the provider's error without description",
       {},
       "&error=access_denied",
       1,
       "/?git_error=GitHub+said%3A+access_denied",
       false},
      {"no code", {}, "&code=+", 1, "/?git_error=the+provider+sent+no+authorization+code", true},
      {"the app removed", [&] { WriteApps("{}"); }, "&code=c", 1,
       "/?git_error=GitHub+is+no+longer+set+up+for+Connect+on+this+panel", true},
      {"200 with error",
       [&] {
         // A refusal can come with status 200, so the error member has to be looked at before the
         // answer counts as a success. The description is preferred for the message; the next case
         // has neither member and falls back to the status text.
         TokenAnswer(
             "github", 200,
             R"({"error":"bad_verification_code","error_description":"The code is wrong."})");
       },
       "&code=c", 1, "/?git_error=the+provider+refused%3A+The+code+is+wrong.", true},
      {"400 without error", [&] { TokenAnswer("github", 400, R"({"message":"nope"})"); }, "&code=c",
       1, "/?git_error=the+provider+refused%3A+Bad+Request", true},
      {"not JSON", [&] { TokenAnswer("github", 502, "<html>down</html>"); }, "&code=c", 1,
       "/?git_error=unexpected+answer+from+the+provider+%28502%29", true},
      {"identity unreadable",
       [&] {
         TokenAnswer("github", 200, R"({"access_token":"gho_x"})");
         // This answer and the changed token address of the next case outlive their turns in the
         // loop, which is why these two cases come last and both settings are restored after it.
         gh_->On("GET", "/user", 401, R"({"message":"Bad credentials"})");
       },
       "&code=c", 1, "", true},
      {"unreachable", [&] { table_->at("github").token = "http://127.0.0.1:1/token"; }, "&code=c",
       1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case that removed the app; without this the next start would be refused and there
    // would be no state to call back with.
    WriteApps(kApps);
    auto s = Start("github");
    AuditCapture audit;
    // The case's change comes between the start and the callback.
    if (c.before) c.before();
    std::string cookie = c.cookie == 0 ? "" : "vl_git_oauth=" + (c.cookie == 1 ? s.state : "x");
    std::string where = Callback("state=" + s.state + c.query, cookie);
    if (c.name == "identity unreadable") {
      EXPECT_TRUE(where.starts_with("/?git_error=signed+in%2C+but+" +
                                    http::QueryEscape(gh_->Addr()) +
                                    "+would+not+say+whose+account+it+is%3A+"))
          << where;
    } else if (c.name == "unreachable") {
      EXPECT_TRUE(where.starts_with("/?git_error=could+not+reach+the+provider%3A+")) << where;
    } else {
      EXPECT_EQ(where, c.location);
    }
    // The first callback uses up the flight whatever its outcome, even when the cookie was wrong.
    // A second try with the right state and cookie must therefore fail, so a state cannot be tried
    // repeatedly.
    EXPECT_EQ(Callback("state=" + s.state + "&code=c", "vl_git_oauth=" + s.state), expired)
        << "the flight is gone";
    // The capture covers the second callback too, so the count also shows that an expired flight
    // adds no entry of its own.
    auto entries = audit.Take();
    EXPECT_EQ(entries.size(), c.audited ? 1u : 0u);
    if (c.audited && !entries.empty()) {
      EXPECT_EQ(entries[0].User, "local");
      EXPECT_EQ(entries[0].Target, gh_->Addr());
      EXPECT_EQ(entries[0].Result, "error");
    }
  }
  EXPECT_TRUE(Accounts().empty());
  table_->at("github").token = gh_->Root() + "/login/oauth/access_token";
  gh_->On("GET", "/user", 200, R"({"login":"octo","name":"Octo Cat"})");

  // Unknown state, empty state, an expired flight.
  EXPECT_EQ(Callback("state=nothing&code=c", "vl_git_oauth=nothing"), expired);
  // With neither state nor cookie the two would match as empty strings; the lookup of the flight
  // still has to fail.
  EXPECT_EQ(Callback("code=c", ""), expired);
  auto s = Start("github");
  // One second past the flight's lifetime of 600 seconds.
  clock_.Advance(601s);
  EXPECT_EQ(Callback("state=" + s.state + "&code=c", "vl_git_oauth=" + s.state), expired);
}

TEST_F(GitSignIn, PhoneTicketServesOnceWithinTwoMinutes) {
  auto ticket = Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"github"})");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  std::string path = ticket.str("path");
  ASSERT_TRUE(path.starts_with("/api/git/accounts/oauth/go?ticket=")) << path;
  auto go = Call("GET", path);
  ASSERT_EQ(go.status, 302);
  std::string authorize = go.header.Get("Location");
  EXPECT_TRUE(authorize.starts_with(table_->at("github").authorize + "?")) << authorize;
  std::string state = query(authorize, "state");
  // The cookie is set on the answer to the browser that opens the link, not on the app's ticket
  // request, as that browser is the one the provider will send back.
  EXPECT_NE(go.header.Get("Set-Cookie").find("vl_git_oauth=" + state), std::string::npos);
  const std::string gone =
      "vlmobile://auth?git_error=this+link+has+expired%3B+start+again+from+the+app";
  EXPECT_EQ(Call("GET", path).header.Get("Location"), gone) << "a ticket serves once";

  // The phone's browser follows the provider back; the app gets the outcome.
  TokenAnswer("github", 200, R"({"access_token":"gho_p"})");
  EXPECT_EQ(Callback("state=" + state + "&code=c", "vl_git_oauth=" + state),
            "vlmobile://auth?git=github");
  // The route takes GET only; the method is turned down before the unknown ticket matters.
  auto s2 = Call("POST", "/api/git/accounts/oauth/go?ticket=x");
  EXPECT_EQ(s2.status, 405);

  auto late = Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"gitlab"})");
  clock_.Advance(121s);
  EXPECT_EQ(Call("GET", late.str("path")).header.Get("Location"), gone);
  // A start that fails after the ticket ends at the app with its reason.
  auto broken = Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"gitlab"})");
  // The app is removed after the ticket was issued, so the setup must be checked again when the
  // ticket is used. The reason has to reach the app, since the browser page has nowhere to show
  // it.
  WriteApps("{}");
  EXPECT_EQ(Call("GET", broken.str("path")).header.Get("Location"),
            "vlmobile://auth?git_error=GitLab+is+not+set+up+for+Connect+on+this+panel");
  // A phone flight seen from another browser goes back to the app.
  WriteApps(kApps);
  auto t3 = Call("POST", "/api/git/accounts/oauth/ticket", R"({"provider":"github"})");
  std::string st3 = query(Call("GET", t3.str("path")).header.Get("Location"), "state");
  // Where the outcome goes is decided by the flight, so even a callback that fails the cookie
  // check ends at the app and not on the panel's page.
  EXPECT_EQ(Callback("state=" + st3 + "&code=c", ""),
            "vlmobile://auth?git_error=this+connection+was+started+in+another+browser%3B+start+it+"
            "again+here");
}

// ---- Sign-in by code ---------------------------------------------------------------------------

class GitDeviceSignIn : public GitSignIn {
 protected:
  // Bitbucket has no device address, so every provider but GitHub is given GitLab's path here. The
  // paths must match those in SetUp.
  void DeviceAnswer(const std::string& provider, std::string body, int status = 200) {
    gitprovider::testing::Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.push_back({"Content-Type", "application/json"});
    fake(provider).Set("POST",
                       provider == "github" ? "/login/device/code" : "/oauth/authorize_device",
                       std::move(a));
  }
  JSONReply StartCode(const std::string& provider = "github") {
    return Call("POST", "/api/git/accounts/device/start", R"({"provider":")" + provider + R"("})");
  }
  JSONReply Poll(const std::string& id) {
    return Call("POST", "/api/git/accounts/device/poll", R"({"id":")" + id + R"("})");
  }
  // Counts by path, because the requests that start a code are POSTs to GitHub as well and would
  // spoil a count by method. Each comparison adds 1 or 0.
  size_t tokenPosts() {
    size_t n = 0;
    for (const auto& s : gh_->seen()) n += s.target == "/login/oauth/access_token";
    return n;
  }
};

// A missing or zero expires_in becomes 900 seconds and a longer one is cut to it: 3600 gives 900,
// while 600 stays. The interval is at least 5 seconds: 0, 3 or none give 5, while 8 stays.
TEST_F(GitDeviceSignIn, LifetimeAndIntervalRules) {
  struct Case {
    std::string extra;
    int64_t expires, interval;
  } cases[] = {{R"("expires_in":0)", 900, 5},
               {R"("expires_in":3600,"interval":0)", 900, 5},
               {R"("expires_in":600,"interval":8)", 600, 8},
               {R"("interval":3)", 900, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    DeviceAnswer("github", R"({"device_code":"dc","user_code":"ABCD-1234",)"
                           R"("verification_uri":"https://github.example/login/device",)" +
                               c.extra + "}");
    auto r = StartCode();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.at("expiresIn").as_int64(), c.expires);
    EXPECT_EQ(r.json.at("interval").as_int64(), c.interval);
    EXPECT_EQ(r.str("userCode"), "ABCD-1234");
    EXPECT_EQ(r.str("verificationUri"), "https://github.example/login/device");
    EXPECT_EQ(r.str("verificationUriComplete"), "");
    // The page polls with an id made by the panel, not with the provider's device code, which is
    // only "dc" here.
    EXPECT_EQ(r.str("id").size(), 32u);
  }
  auto seen = gh_->seen();
  EXPECT_EQ(formValue(seen.back().body, "scope"), "repo read:user");
  EXPECT_EQ(formValue(seen.back().body, "client_id"), "gh-id");
}

// The person is sent to the page the provider names, so it must be an https address with a host.
// Failures on the provider's side are answered with 502, the panel's own limit with 503 and a
// provider without this sign-in with 400.
TEST_F(GitDeviceSignIn, StartRefusals) {
  struct Case {
    std::string name, answer;
    int status;
    std::string error;
  } cases[] = {
      {"not https",
       R"({"device_code":"d","user_code":"U","verification_uri":"http://github.example/x"})", 502,
       "GitHub refused: it named no https page to enter the code on"},
      {"no host", R"({"device_code":"d","user_code":"U","verification_uri":"https://"})", 502,
       "GitHub refused: it named no https page to enter the code on"},
      {"device flow off",
       R"({"error":"device_flow_disabled","error_description":"Device Flow must be explicitly enabled"})",
       502,
       "GitHub refused: the app registered with GitHub does not have its device flow switched on"},
      {"nothing", R"({})", 502, "GitHub refused: no sign-in code came back"},
      {"refused", R"({"error":"unauthorized_client","error_description":"no such app"})", 502,
       "GitHub refused: no such app"},
      {"not JSON", "oops", 502, "unexpected answer from the provider (200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceAnswer("github", c.answer);
    auto r = StartCode();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  {
    std::lock_guard lock(state_->device_mu);
    for (int i = 0; i < 5000; i++) {
      // Each planted code polls every 5 seconds, runs out 60 seconds from now and may be polled at
      // once. At exactly 60 seconds it already counts as run out, so the next start drops all 5000
      // and only its own is left.
      state_->device["d" + std::to_string(i)] =
          gitDeviceFlight{"github", "local", "dc", 5s, clock_.Now() + 60s, clock_.Now()};
    }
  }
  DeviceAnswer(
      "github",
      R"({"device_code":"d","user_code":"U","verification_uri":"https://github.example/d"})");
  auto full = StartCode();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.error(), "too many sign-ins are in progress; try again in a few minutes");
  clock_.Advance(60s);
  EXPECT_EQ(StartCode().status, 200) << "codes that ran out are dropped";
  {
    std::lock_guard lock(state_->device_mu);
    EXPECT_EQ(state_->device.size(), 1u);
    // Emptied so that the check at the end shows that the refused Bitbucket start added nothing.
    state_->device.clear();
  }
  auto bb = StartCode("bitbucket");
  EXPECT_EQ(bb.status, 400);
  EXPECT_EQ(bb.error(), "signing in with a code is not set up for Bitbucket on this panel");
  EXPECT_TRUE(state_->device.empty());
}

TEST_F(GitDeviceSignIn, PollingPacesTheProviderAndEndsWithAnAccount) {
  AuditCapture audit;
  DeviceAnswer(
      "github",
      R"({"device_code":"dc-1","user_code":"U-1","verification_uri":"https://github.example/d","verification_uri_complete":"https://github.example/d?c=U-1"})");
  auto started = StartCode();
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.str("verificationUriComplete"), "https://github.example/d?c=U-1");
  std::string id = started.str("id");

  // Sooner than the interval: pending, the provider is not asked.
  auto early = Poll(id);
  EXPECT_EQ(early.str("status"), "pending");
  EXPECT_EQ(early.json.at("interval").as_int64(), 5);
  EXPECT_EQ(tokenPosts(), 0u);

  TokenAnswer("github", 200, R"({"error":"slow_down"})");
  for (int64_t want : {10, 15}) {
    // Each slow_down adds 5 seconds to the interval. The first pass waits 5 and gets 10 back, the
    // second waits those 10 and gets 15. A shorter wait would be answered as pending without
    // asking the provider, and the interval would not grow.
    clock_.Advance(std::chrono::seconds(want - 5));
    auto r = Poll(id);
    EXPECT_EQ(r.str("status"), "pending");
    EXPECT_EQ(r.json.at("interval").as_int64(), want);
  }
  EXPECT_EQ(tokenPosts(), 2u);
  auto seen = gh_->seen();
  EXPECT_EQ(formValue(seen.back().body, "grant_type"),
            "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(formValue(seen.back().body, "device_code"), "dc-1");

  TokenAnswer("github", 200, R"({"error":"authorization_pending"})");
  clock_.Advance(15s);
  // authorization_pending leaves the interval as it is, so the 15 seconds reached through
  // slow_down stay in force for the rest of this sign-in.
  EXPECT_EQ(Poll(id).json.at("interval").as_int64(), 15);
  clock_.Advance(15s);
  TokenAnswer("github", 200,
              R"({"access_token":"gho_d","refresh_token":"r_d","expires_in":28800})");
  auto done = Poll(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.str("status"), "done");
  EXPECT_EQ(json::GetString(done.json.at("account"), "login"), "octo");
  EXPECT_EQ(json::GetString(done.json.at("account"), "via"), "oauth");
  auto list = Accounts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ExpiresAt, clock_.Now() + 28800s);
  auto entries = audit.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Detail, "as octo (sign-in code)");
  // The clock has not moved since the last poll, so a code still kept would be answered as
  // pending. The 404 shows that it was removed.
  EXPECT_EQ(Poll(id).status, 404) << "a finished sign-in is gone";
}

// Each of these answers is final, also the ones reported as 502: the code is dropped and a further
// poll finds nothing. Denied and expired are ordinary outcomes for the page and come with 200.
TEST_F(GitDeviceSignIn, PollOutcomes) {
  struct Case {
    std::string answer;
    int status;
    std::string field, value;
  } cases[] = {
      {R"({"error":"access_denied"})", 200, "status", "denied"},
      {R"({"error":"expired_token"})", 200, "status", "expired"},
      {R"({"error":"incorrect_client_credentials","error_description":"wrong secret"})", 502,
       "error", "GitHub refused: wrong secret"},
      {R"({"token_type":"bearer"})", 502, "error", "GitHub sent no token"},
  };
  DeviceAnswer(
      "github",
      R"({"device_code":"d","user_code":"U","verification_uri":"https://github.example/d"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string id = StartCode().str("id");
    // Waits out the default interval; polled sooner, the panel would say pending and not ask the
    // provider.
    clock_.Advance(5s);
    TokenAnswer("github", 200, c.answer);
    auto r = Poll(id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.str(c.field), c.value);
    EXPECT_EQ(Poll(id).status, 404);
  }
  // Unreachable: still pending, kept.
  std::string id = StartCode().str("id");
  clock_.Advance(5s);
  // Nothing is expected to listen on port 1, so the connection is refused at once. A network
  // failure says nothing about the code, so the sign-in is kept and the person need not enter a
  // new one.
  table_->at("github").token = "http://127.0.0.1:1/token";
  EXPECT_EQ(Poll(id).str("status"), "pending");
  EXPECT_TRUE(state_->device.contains(id));
  // The code runs out.
  clock_.Advance(901s);
  EXPECT_EQ(Poll(id).str("status"), "expired");
  // Switched off meanwhile.
  id = StartCode().str("id");
  clock_.Advance(5s);
  // Without the device flag the app no longer allows sign-in by code. An unreachable provider
  // would give pending, so the 400 shows that the setup is checked before the provider is asked.
  WriteApps(R"({"github":{"clientId":"gh-id"}})");
  auto off = Poll(id);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.error(), "signing in with a code is no longer set up for GitHub");
}

TEST_F(GitDeviceSignIn, AnotherPersonsCodeIsNotFound) {
  DeviceAnswer(
      "github",
      R"({"device_code":"d","user_code":"U","verification_uri":"https://github.example/d"})");
  std::string id = StartCode().str("id");
  {
    std::lock_guard lock(state_->device_mu);
    // Hands the waiting code to another user, so the poll below comes from someone who did not
    // start it. It is answered like an unknown id, which does not reveal that the code exists.
    state_->device[id].user = "someone-else";
  }
  clock_.Advance(5s);
  auto r = Poll(id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "this sign-in code is no longer waiting; start again");
  EXPECT_EQ(tokenPosts(), 0u);
  std::lock_guard lock(state_->device_mu);
  ASSERT_TRUE(state_->device.contains(id));
  // The start set the next poll to 5 seconds later, and the clock has advanced by just that. A
  // poll that had been let through would have moved it on and slowed down the rightful owner.
  EXPECT_EQ(state_->device[id].next, clock_.Now()) << "left untouched";
}

// ---- GitLab password ---------------------------------------------------------------------------

class GitPasswordSignIn : public GitSignIn {
 protected:
  // The password travels in the token member, and method tells the panel to trade it rather than
  // store it as a token. The values are pasted into the JSON, so they must not contain quotes or
  // backslashes.
  JSONReply Add(const std::string& host, const std::string& password = "hunter2-secret") {
    return Call("POST", "/api/git/accounts",
                R"({"confirm":true,"method":"password","host":")" + host +
                    R"(","username":"me@example.com","token":")" + password + R"("})");
  }
};

TEST_F(GitPasswordSignIn, TradesThePasswordForTokensAndKeepsItNowhere) {
  WriteApps(R"({"gitlab":{"clientId":"gl-id"}})");  // no secret needed
  auto offered = Call("GET", "/api/git/accounts");
  // The password form is offered per host, not per provider name, and a client ID alone is enough
  // for GitLab to appear.
  EXPECT_EQ(json::Write(offered.json.at("password")), "[\"" + gl_->Addr() + "\"]");
  TokenAnswer("gitlab", 200, R"({"access_token":"glpat_a","expires_in":7200})");
  AuditCapture audit;
  auto r = Add(gl_->Addr());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("login"), "tanuki");
  EXPECT_EQ(r.str("via"), "password");
  auto seen = gl_->seen();
  auto post =
      std::find_if(seen.begin(), seen.end(), [](const auto& x) { return x.method == "POST"; });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(formValue(post->body, "grant_type"), "password");
  EXPECT_EQ(formValue(post->body, "username"), "me@example.com");
  EXPECT_EQ(formValue(post->body, "password"), "hunter2-secret");
  EXPECT_EQ(formValue(post->body, "scope"), "api");
  EXPECT_EQ(formValue(post->body, "client_secret"), "");
  EXPECT_EQ(seen.back().header.Get("Authorization"), "Bearer glpat_a");
  auto list = Accounts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ExpiresAt, clock_.Now() + 7200s);
  EXPECT_FALSE(gitAccountTokens(api::core::Cfg(*Req()))
                   ->Get(gitAccountRefreshKey("local", gl_->Addr()))
                   .found)
      << "no refresh entry without a refresh token";

  // Refused and unreachable, then the password is in no file and no audit line.
  TokenAnswer("gitlab", 401,
              R"({"error":"invalid_grant","error_description":"hunter2-secret is wrong"})");
  // The provider's description repeats the password on purpose. The panel must answer with its own
  // fixed text, because quoting the provider here would carry the password into the reply.
  auto refused = Add(gl_->Addr());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(),
            "GitLab did not accept that email and password. An account with two-factor "
            "authentication, or one that signs in through single sign-on, cannot sign in this "
            "way: use Sign in with GitLab instead.");
  table_->at("gitlab").token = "http://127.0.0.1:1/oauth/token";
  auto unreachable = Add(gl_->Addr());
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_TRUE(
      unreachable.error().starts_with("could not reach GitLab: could not reach the provider: "))
      << unreachable.error();
  EXPECT_TRUE(
      unreachable.error().ends_with(". An account with two-factor authentication, or one "
                                    "that signs in through single sign-on, cannot sign in "
                                    "this way: use Sign in with GitLab instead."));
  // Covers the successful, the refused and the unreachable attempt, as the capture began before
  // the first. The search is for the beginning of the password, so a shortened copy would be found
  // too.
  for (const auto& e : audit.Take()) {
    EXPECT_EQ((e.Detail + e.Target + e.Result).find("hunter2"), std::string::npos) << e.Detail;
  }
  // Searches every file in the work directory, whatever its name, so a new file that happens to
  // hold the password is caught without changing this test.
  for (const auto& f : std::filesystem::recursive_directory_iterator(wd_.path())) {
    if (!f.is_regular_file()) continue;
    auto text = ReadFile(f.path().string());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("hunter2"), std::string::npos) << f.path();
  }
}

TEST_F(GitPasswordSignIn, OnlyGitLabsPublicHostWithAUsableApp) {
  auto other = Call(
      "POST", "/api/git/accounts",
      R"({"confirm":true,"method":"password","provider":"gitlab","serverUrl":"https://git.example.org","username":"me","token":"pw"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_TRUE(
      other.error().starts_with("signing in to git.example.org with an email and password "
                                "needs the GitLab sign-in app"))
      << other.error();
  // An email address as client ID makes the app unusable, so the host is no longer offered.
  // Posting anyway is refused before the password leaves the panel: the fake has seen no request
  // at all.
  WriteApps(R"({"gitlab":{"clientId":"me@example.com","clientSecret":"s"}})");
  EXPECT_TRUE(Call("GET", "/api/git/accounts").json.at("password").as_array().empty());
  EXPECT_EQ(Add(gl_->Addr()).status, 400);
  EXPECT_EQ(gl_->seen().size(), 0u);

  WriteApps(kApps);
  TokenAnswer("gitlab", 200, R"({"access_token":"glpat_b","refresh_token":"glr_b"})");
  gl_->On("GET", "/user", 401, R"({"message":"401 Unauthorized"})");
  auto unknown = Add(gl_->Addr());
  EXPECT_EQ(unknown.status, 502);
  EXPECT_TRUE(unknown.error().starts_with("signed in, but " + gl_->Addr() +
                                          " would not say whose account it is: "))
      << unknown.error();
  // The tokens were already granted when /user refused, but an account whose owner is unknown must
  // not be saved.
  EXPECT_TRUE(Accounts().empty());
}

// ---- Token refresh -----------------------------------------------------------------------------

class GitRefresh : public GitSignIn {
 protected:
  // Saves a connected account whose token runs out after the given time, and returns the same
  // record for a direct call to refreshGitAccount. Seeding again replaces the earlier one, as user
  // and host stay the same.
  gitAccount Seed(Duration left, std::string refresh = "ghr_old") {
    gitAccount a;
    a.User = "local";
    a.Host = gh_->Addr();
    a.Provider = "github";
    a.Login = "octo";
    a.Via = "oauth";
    a.ConnectedAt = clock_.Now();
    a.ExpiresAt = clock_.Now() + left;
    EXPECT_TRUE(saveGitAccount(*Req(), "", "gho_old", a, refresh));
    return a;
  }
  // A renewal makes no other POST than the token request, so counting by method is enough here.
  size_t tokenPosts() {
    size_t n = 0;
    for (const auto& s : gh_->seen()) n += s.method == "POST";
    return n;
  }
  std::string storedRefresh() {
    return gitAccountTokens(api::core::Cfg(*Req()))
        ->Get(gitAccountRefreshKey("local", gh_->Addr()))
        .password;
  }
};

// Fixes the boundary: with 121 seconds left the old token is returned and the provider not asked,
// with 120 it is renewed. The caller's record and the saved one both get the new expiry.
TEST_F(GitRefresh, RenewsWithinTwoMinutesOfExpiry) {
  TokenAnswer("github", 200, R"({"access_token":"gho_new","expires_in":28800})");
  auto far = Seed(121s);
  EXPECT_EQ(refreshGitAccount(deps_, *Req(), "gho_old", far).value(), "gho_old");
  EXPECT_EQ(tokenPosts(), 0u);
  auto near = Seed(120s);
  EXPECT_EQ(refreshGitAccount(deps_, *Req(), "gho_old", near).value(), "gho_new");
  EXPECT_EQ(near.ExpiresAt, clock_.Now() + 28800s);
  auto body = gh_->seen().back().body;
  EXPECT_EQ(formValue(body, "grant_type"), "refresh_token");
  EXPECT_EQ(formValue(body, "refresh_token"), "ghr_old");
  EXPECT_EQ(storedRefresh(), "ghr_old") << "an answer without a refresh token keeps the old one";
  EXPECT_EQ(Accounts().at(0).ExpiresAt, clock_.Now() + 28800s);

  TokenAnswer("github", 200, R"({"access_token":"gho_3","refresh_token":"ghr_3"})");
  auto again = Seed(60s);
  EXPECT_EQ(refreshGitAccount(deps_, *Req(), "gho_old", again).value(), "gho_3");
  EXPECT_EQ(storedRefresh(), "ghr_3");
  // The zero time means no known expiry, so it must not be read as long past, or each later use
  // would try to renew.
  EXPECT_EQ(Accounts().at(0).ExpiresAt, Time{}) << "no expires_in: never renewed again";
}

// Both threads hold a copy that says the token is about to run out. The one that comes second has
// to notice the renewal already saved and use it. A second call could fail at providers that
// accept a refresh token once.
TEST_F(GitRefresh, TwoRequestsOneProviderCall) {
  TokenAnswer("github", 200, R"({"access_token":"gho_new","expires_in":3600})");
  auto a = Seed(60s);
  std::string got[2];
  {
    // Each thread changes its own copy and writes its own element of got, so the test needs no
    // lock. The jthreads join at the end of the block, before the results are read.
    std::jthread t1([&] {
      auto copy = a;
      got[0] = refreshGitAccount(deps_, *Req(), "gho_old", copy).value_or("fail");
    });
    std::jthread t2([&] {
      auto copy = a;
      got[1] = refreshGitAccount(deps_, *Req(), "gho_old", copy).value_or("fail");
    });
  }
  EXPECT_EQ(got[0], "gho_new");
  EXPECT_EQ(got[1], "gho_new");
  EXPECT_EQ(tokenPosts(), 1u);
}

TEST_F(GitRefresh, TimeOutKeepsTheOldTokenAndARefusalMarksTheAccount) {
  SilentPort silent;
  table_->at("github").token = silent.Root() + "/token";
  // Keeps the wait short. The silent port accepts the connection, so the call lasts until this
  // limit.
  deps_.oauth_limit = 300ms;
  auto a = Seed(90s);
  // With 90 seconds left the renewal is due but the old token still works. A provider that cannot
  // be reached therefore costs nothing yet, and the account is not marked.
  EXPECT_EQ(refreshGitAccount(deps_, *Req(), "gho_old", a).value(), "gho_old");
  EXPECT_FALSE(Accounts().at(0).Reconnect);

  table_->at("github").token = gh_->Root() + "/login/oauth/access_token";
  TokenAnswer(
      "github", 400,
      R"({"error":"bad_refresh_token","error_description":"The refresh token is invalid."})");
  // A clear refusal is different from silence: the refresh token will not work later either. The
  // account is marked and the call fails, even though the old token has not run out.
  auto refused = refreshGitAccount(deps_, *Req(), "gho_old", a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "your GitHub account octo has to be connected again (Git → Repositories → Your "
            "accounts): the provider refused: The refresh token is invalid.");
  EXPECT_TRUE(Accounts().at(0).Reconnect);
  auto list = Call("GET", "/api/git/accounts");
  EXPECT_TRUE(list.json.at("accounts").as_array().at(0).as_object().at("reconnect").as_bool());
}

// Without the app there is nothing to renew with, so the provider is not asked. At 60 seconds left
// the old token is still handed out; 61 seconds later it has run out, and only then is the account
// marked for connecting again.
TEST_F(GitRefresh, AppRemovedWorksUntilExpiryThenRunsOut) {
  WriteApps(R"({"gitlab":{"clientId":"gl-id"}})");
  auto a = Seed(60s);
  EXPECT_EQ(refreshGitAccount(deps_, *Req(), "gho_old", a).value(), "gho_old");
  EXPECT_FALSE(Accounts().at(0).Reconnect);
  clock_.Advance(61s);
  auto out = refreshGitAccount(deps_, *Req(), "gho_old", a);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().ends_with("): its sign-in ran out")) << out.error().message();
  EXPECT_TRUE(Accounts().at(0).Reconnect);
  EXPECT_EQ(tokenPosts(), 0u);
}

TEST_F(GitRefresh, ProviderCallsUseTheRenewedToken) {
  TokenAnswer("github", 200, R"({"access_token":"gho_fresh","expires_in":3600})");
  // Inside the two-minute window, so listing the repositories has to renew first. The last request
  // the fake sees must already carry the new token.
  Seed(30s);
  (void)Call("GET", "/api/git/accounts/repos?host=" + gh_->Addr());
  auto seen = gh_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header.Get("Authorization"), "Bearer gho_fresh");
}

// ---- Sign-in app settings ----------------------------------------------------------------------

class GitSignInApps : public GitSignIn {
 protected:
  JSONReply Change(const std::string& body) { return Call("POST", "/api/git/accounts/apps", body); }
  // Goes through the panel's own loader, so the checks show what the next request would work with
  // and not just what the file says.
  gitOAuthApps Stored() { return loadGitOAuthConfig(*Req()); }
};

TEST_F(GitSignInApps, ViewsHoldNoSecret) {
  auto r = Call("GET", "/api/git/accounts/apps");
  ASSERT_EQ(r.status, 200) << r.body;
  // Finds any of the three stored secrets, as each ends in these letters before its closing quote.
  // The member clientSecretSet does not match because of its capital S and the letters after it.
  EXPECT_EQ(r.body.find("secret\""), std::string::npos);
  EXPECT_EQ(r.body.find("gh-secret"), std::string::npos);
  EXPECT_EQ(json::Write(r.json.at("apps").at("github")),
            R"({"clientId":"gh-id","clientSecretSet":true,"device":true,"canDevice":true})");
  EXPECT_EQ(json::Write(r.json.at("apps").at("bitbucket")),
            R"({"clientId":"bb-id","clientSecretSet":true,"device":false,"canDevice":false})");
  EXPECT_EQ(r.str("callback"), "https://panel.example/api/git/accounts/oauth/callback");
  EXPECT_TRUE(r.json.at("redirectAvailable").as_bool());
}

TEST_F(GitSignInApps, Changes) {
  AuditCapture audit;
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {R"({"provider":"bitbucket-server","clientId":"x"})", 400,
       "unknown provider bitbucket-server"},
      {R"({"provider":"github","clientId":"me@example.com"})", 400,
       "that is not a client ID: it is the OAuth app's own ID, shown on the app's page after you "
       "register it, not a person's email or username"},
      {R"({"provider":"github","clientId":" a\tb "})", 400,
       "that is not a client ID: it is the OAuth app's own ID, shown on the app's page after you "
       "register it, not a person's email or username"},
  };
  // Spaces around a client ID are trimmed, but one inside it, here a tab, is refused. These
  // refusals add no audit entry, as the list at the end of the test holds the four accepted
  // changes alone.
  for (const auto& c : refusals) {
    auto r = Change(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Change(R"({"provider":"bitbucket","clientId":" bb-2 ","device":true})").status, 200);
  EXPECT_EQ(Stored().at("bitbucket").ClientID, "bb-2");
  EXPECT_EQ(Stored().at("bitbucket").ClientSecret, "bb-secret") << "an empty secret keeps it";
  // The request asked for device, but Bitbucket has no such sign-in, so the flag is dropped
  // without an error.
  EXPECT_FALSE(Stored().at("bitbucket").Device);
  EXPECT_EQ(Change(R"({"provider":"github","clientId":"gh-2","clientSecret":"s2"})").status, 200);
  EXPECT_EQ(Stored().at("github").ClientSecret, "s2");
  // Unlike the secret, an absent device flag is not kept: kApps had it on, and leaving it out
  // switches it off.
  EXPECT_FALSE(Stored().at("github").Device);
  // Clearing skips the check of the client ID, so an entry with an unusable one can still be
  // removed.
  auto cleared = Change(R"({"provider":"gitlab","clientId":"me@example.com","clear":true})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_FALSE(Stored().contains("gitlab"));
  // A client ID that is blank after trimming removes the app as well, but the audit entry for it
  // reads "saved", where an explicit clear reads "removed".
  auto emptied = Change(R"({"provider":"github","clientId":" "})");
  EXPECT_TRUE(emptied.json.at("saved").as_bool());
  EXPECT_FALSE(Stored().contains("github"));
  std::vector<std::string> details;
  for (const auto& e : audit.Take()) details.push_back(e.Action + " " + e.Target + " " + e.Detail);
  EXPECT_EQ(Join(details, ","),
            "git.accounts.app bitbucket saved,git.accounts.app github saved,git.accounts.app "
            "gitlab removed,git.accounts.app github saved");
}

TEST_F(GitSignInApps, OtherMembersKeptAsTheyWereInNameOrder) {
  // The numbers are written so that parsing and printing them again would show: 1.50 must not
  // become 1.5, nor 1e2 become 100. Values of other members are copied as text, while the members
  // themselves are put in order of name.
  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"),
                        "{\"zeta\": 1.50, \"appTitle\":\"Panel\",\n \"alerts\": {\"b\":1e2}}"));
  ASSERT_EQ(Change(R"({"provider":"github","clientId":"gh-id","clientSecret":"sec"})").status, 200);
  EXPECT_EQ(
      ReadFile(wd_.File("config/config.json")).value(),
      "{\n  \"alerts\": {\"b\":1e2},\n  \"appTitle\": \"Panel\",\n  \"gitAccounts\": {\n  "
      "\"github\": {\n    \"clientId\": \"gh-id\",\n    \"clientSecret\": \"sec\"\n  }\n},\n  "
      "\"zeta\": 1.50\n}\n");
}

TEST_F(GitSignInApps, AnUnreadableDocumentIsNotWrittenOver) {
  // A document cut off in the middle. Treating it as empty would replace the remaining settings
  // with the sign-in app alone, so the change is refused and the bytes stay as they were.
  ASSERT_TRUE(WriteFile(wd_.File("config/config.json"), "{\"appTitle\": \"Pan"));
  auto bad = Change(R"({"provider":"github","clientId":"gh-id"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.error(), "could not save: config.json is not valid JSON");
  EXPECT_EQ(ReadFile(wd_.File("config/config.json")).value(), "{\"appTitle\": \"Pan");

  std::filesystem::remove(wd_.File("config/config.json"));
  // A directory in the file's place makes reading fail for every user, whereas taking away
  // permissions would not stop a test run as root.
  std::filesystem::create_directories(wd_.File("config/config.json"));
  auto unreadable = Change(R"({"provider":"github","clientId":"gh-id"})");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(unreadable.error().starts_with("could not save: config.json could not be read: "))
      << unreadable.error();
  EXPECT_TRUE(std::filesystem::is_directory(wd_.File("config/config.json")));

  // Works because the directory is empty, and leaves no document at all. That differs from one
  // that cannot be read: there is nothing to lose, so the change may create it.
  std::filesystem::remove(wd_.File("config/config.json"));
  EXPECT_EQ(Change(R"({"provider":"github","clientId":"gh-id"})").status, 200)
      << "a missing document is an empty one";
  EXPECT_EQ(Stored().at("github").ClientID, "gh-id");
}

}  // namespace
}  // namespace vl::modules::utilities::git
