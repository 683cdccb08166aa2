// The provider client against a loopback fake of GitHub's API, and the shared helpers.
#include "gitprovider/provider.h"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"
#include "gitprovider/client.h"
#include "gitprovider/github.h"
#include "gitprovider/github_fake.h"

namespace vl::gitprovider {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeGitHub;
using vl::testing::ScopedEnv;

// No proxy of the machine's environment between the tests and their loopback peers.
class NoProxyEnv : public ::testing::Test {
 protected:
  ScopedEnv a_{"HTTP_PROXY", nullptr}, b_{"http_proxy", nullptr}, c_{"HTTPS_PROXY", nullptr},
      d_{"https_proxy", nullptr}, e_{"NO_PROXY", nullptr}, f_{"no_proxy", nullptr};
  void TearDown() override { gitrepo::SetDialControl(nullptr); }
};

gitrepo::Repo ghRepo(const std::string& base) {
  gitrepo::Repo r;
  r.ID = "r1";
  r.Name = "R";
  r.Provider = "github";
  r.Project = "acme/widgets";
  r.APIBase = base;
  return r;
}

github& asGitHub(std::unique_ptr<Provider>& p) {
  auto* gh = dynamic_cast<github*>(p.get());
  EXPECT_NE(gh, nullptr);
  return *gh;
}

TEST_F(NoProxyEnv, NewProviderRefusesInOrder) {
  struct Case {
    std::string provider, project, base, token, want;
  } cases[] = {
      {"github", "", "", "tok", gitrepo::ErrNoProvider().message()},
      {"", "o/n", "", "tok", gitrepo::ErrNoProvider().message()},
      {"gitea", "o/n", "", "", gitrepo::ErrNotSignedIn().message()},
      {"gitea", "o/n", "", "tok", "unknown provider \"gitea\""},
      {"GitHub", "o/n", "", "tok", "unknown provider \"GitHub\""},
      {"bitbucket-server", "P/r", "///", "tok", std::string(gitrepo::kBitbucketServerNeedsBase)},
  };
  for (const auto& c : cases) {
    gitrepo::Repo r{"a", "A", false, "", c.provider, c.project, c.base, ""};
    auto p = NewProvider(Auth{"", c.token, false}, r);
    ASSERT_FALSE(p) << c.provider;
    EXPECT_EQ(p.error().message(), c.want) << c.provider << " " << c.token;
  }
  auto sentinel =
      NewProvider(Auth{"", "", false}, gitrepo::Repo{"a", "A", false, "", "github", "", "", ""});
  EXPECT_TRUE(sentinel.error().Is(gitrepo::ErrNoProvider()));
}

TEST_F(NoProxyEnv, NewProviderTrimsTheAPIBase) {
  struct Case {
    std::string base, want;
  } cases[] = {{"///", std::string(kGitHubAPI)},
               {"", std::string(kGitHubAPI)},
               {"https://ghe.example.com/api/v3//", "https://ghe.example.com/api/v3"}};
  for (const auto& c : cases) {
    auto p = NewProvider(Auth{"", "tok", false}, ghRepo(c.base));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(asGitHub(*p).httpClientOf().base, c.want);
  }
}

TEST(APIMessage, Cases) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"message":"Validation Failed","errors":[{"message":"A pull request already exists"}]})",
       "Validation Failed — A pull request already exists"},
      {R"({"errors":[{"message":"a"},{"code":"x"},{"message":"b"}]})", "a; b"},
      {R"({"error":"invalid_token","error_description":"Token expired"})", "Token expired"},
      {R"({"message":["x","y",3]})", "x; y"},
      {R"({"message":{"message":"inner"}})", "inner"},
      {R"({"message":7,"error":"plain"})", "plain"},
      {"null", ""},
      {"[1,2]", "[1,2]"},
      {"<html><body>Bad Gateway</body></html>", ""},
      {"  plain words  ", "plain words"},
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiMessage(c.body), c.want) << c.body.substr(0, 60);
}

TEST(APIError, Texts) {
  EXPECT_EQ(APIError(401, "").message(),
            "the provider rejected the access token (401): Unauthorized");
  EXPECT_EQ(APIError(403, "nope").message(),
            "the access token is not allowed to do this (403): nope");
  EXPECT_EQ(APIError(404, "").message(),
            "not found on the provider (404) — check the project path, and that the token can see "
            "it: Not Found");
  EXPECT_EQ(APIError(502, "").message(), "the provider answered 502: Bad Gateway");
  EXPECT_EQ(APIError(422, "Validation Failed").message(),
            "the provider answered 422: Validation Failed");
  EXPECT_TRUE(IsNotFound(APIError(404, "x").Wrap("reading")));
  EXPECT_FALSE(IsNotFound(APIError(410, "x")));
  EXPECT_FALSE(IsNotFound(Error("could not reach the provider: refused")));
}

TEST(Helpers, EscRef) {
  EXPECT_EQ(escRef("release/1.0"), "release/1.0");
  EXPECT_EQ(escRef("feature/a b"), "feature/a%20b");
  EXPECT_EQ(escRef("fix#2"), "fix%232");
  EXPECT_EQ(escRef("a//b?c;d,e"), "a//b%3Fc%3Bd%2Ce");
  EXPECT_EQ(escRef("user@x:y+z"), "user@x:y+z");
}

TEST(Helpers, SplitUnifiedDiff) {
  std::string diff =
      "preamble\n"
      "diff --git a/old b/new\nsimilarity index 90%\n--- a/old\n+++ b/new\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n@@ -1 +0,0 "
      "@@\n-x\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/m b/m\nold mode 100644\nnew mode 100755\n";
  auto files = splitUnifiedDiff(diff);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["new"], "@@ -1 +1 @@\n-a\n+b");
  EXPECT_EQ(files["gone"], "@@ -1 +0,0 @@\n-x");
  EXPECT_TRUE(splitUnifiedDiff("").empty());
}

TEST(Helpers, Sorting) {
  std::vector<RemoteRepo> repos{{"beta", "", "", false},
                                {"Alpha", "", "", false},
                                {"gamma", "", "", false},
                                {"Äpfel", "", "", false}};
  sortRemote(repos);
  EXPECT_EQ(repos[0].Name, "Alpha");
  EXPECT_EQ(repos[1].Name, "beta");
  EXPECT_EQ(repos[2].Name, "gamma");
  EXPECT_EQ(repos[3].Name, "Äpfel");  // "ä" sorts after ASCII as bytes
  std::vector<Comment> comments{{"a", "1", "2026-01-02", "", "", "", 0},
                                {"b", "2", "2026-01-01", "", "", "", 0},
                                {"c", "3", "2026-01-02", "", "", "", 0}};
  sortComments(comments);
  EXPECT_EQ(comments[0].Author, "b");
  EXPECT_EQ(comments[1].Author, "a");
  EXPECT_EQ(comments[2].Author, "c");
}

TEST(Helpers, StripUserinfoAndPickClone) {
  EXPECT_EQ(stripUserinfo("https://me:secret@git.example.com/o/r.git"),
            "https://git.example.com/o/r.git");
  EXPECT_EQ(stripUserinfo("https://git.example.com/o/r.git"), "https://git.example.com/o/r.git");
  EXPECT_EQ(stripUserinfo("not a url %zz"), "not a url %zz");
  std::vector<cloneLink> links{
      {"HTTPS", "https://a@x/1"}, {"ssh", "ssh://git@x/1"}, {"https", "https://u:p@x/2"}};
  EXPECT_EQ(pickClone(links, "https"), "https://x/2");
  EXPECT_EQ(pickClone(links, "http"), "");
}

class ClientTest : public NoProxyEnv {
 protected:
  FakeGitHub fake;
  std::unique_ptr<Provider> provider() {
    auto p = NewProvider(Auth{"", "tok", false}, ghRepo(fake.Base()));
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // GET of a path through the provider's client, decoded into a JSON value.
  Result<void> get(std::unique_ptr<Provider>& p, const std::string& path, json::Value* out) {
    return asGitHub(p).httpClientOf().Do(Context::SystemReach(), "GET", path, nullptr, out);
  }
  void redirect(const std::string& from, const std::string& to, int status = 302) {
    Answer a;
    a.status = status;
    a.headers.push_back({"Location", to});
    fake.Set("GET", "/api/v3" + from, a);
  }
};

TEST_F(ClientTest, FollowsFourSameHostRedirectsAndRefusesTheFifth) {
  for (int i = 0; i < 4; i++)
    redirect("/r" + std::to_string(i), "/api/v3/r" + std::to_string(i + 1));
  fake.On("GET", "/r4", 200, R"({"ok":true})");
  auto p = provider();
  json::Value v;
  ASSERT_TRUE(get(p, "/r0", &v));
  EXPECT_EQ(json::Write(v), R"({"ok":true})");
  EXPECT_EQ(fake.seen().size(), 5u);

  redirect("/r4", "/api/v3/r5");
  auto r = get(p, "/r0", &v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not reach the provider: "));
  EXPECT_TRUE(r.error().message().ends_with("too many redirects")) << r.error().message();
}

TEST_F(ClientTest, RedirectElsewhereIsHandedBack) {
  auto p = provider();
  // Another host (127.0.0.2 is loopback but not the first request's host), and another scheme.
  redirect("/moved", "http://127.0.0.2:1/api/v3/x", 301);
  redirect("/tls", "https://" + fake.Addr() + "/api/v3/x", 301);
  for (std::string path : {"/moved", "/tls"}) {
    json::Value v;
    auto r = get(p, path, &v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the provider answered 301: Moved Permanently");
    EXPECT_EQ(gitrepo::APIErrorStatus(r.error()), 301);
  }
  EXPECT_EQ(fake.seen().size(), 2u);
}

TEST_F(ClientTest, EmptyAnswersLeaveTheRecordAlone) {
  fake.On("GET", "/none", 204, "");
  fake.On("GET", "/empty", 200, "");
  auto p = provider();
  for (std::string path : {"/none", "/empty"}) {
    json::Value v = json::Value("untouched");
    ASSERT_TRUE(get(p, path, &v)) << path;
    EXPECT_EQ(v.as_string(), "untouched");
  }
}

TEST_F(ClientTest, UndecodableAnswers) {
  fake.On("GET", "/html", 200, "<html><body>Sign in</body></html>");
  std::string big = "[\"" + std::string(16u << 20, 'x') + "\"]";
  fake.On("GET", "/big", 200, big);
  auto p = provider();
  for (std::string path : {"/html", "/big"}) {
    std::vector<std::string> out;
    auto r = asGitHub(p).httpClientOf().Do(Context::SystemReach(), "GET", path, nullptr, &out);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message().starts_with("unexpected answer from the provider: "))
        << r.error().message();
  }
  // The raw target gets exactly the first 16 MiB.
  std::string raw;
  ASSERT_TRUE(asGitHub(p).httpClientOf().Do(Context::SystemReach(), "GET", "/big", nullptr, &raw));
  EXPECT_EQ(raw.size(), 16u << 20);
}

TEST_F(ClientTest, ErrorAnswersAndTheHint) {
  fake.On("GET", "/user", 401, R"({"message":"Bad credentials"})");
  fake.On("GET", "/anon", 401, "");
  fake.On("GET", "/bad", 502, "<html>Bad Gateway</html>");
  auto p = provider();
  auto& c = asGitHub(p).httpClientOf();
  c.hint401 = "use an app password";
  json::Value v;
  EXPECT_EQ(get(p, "/user", &v).error().message(),
            "the provider rejected the access token (401): Bad credentials — use an app password");
  EXPECT_EQ(get(p, "/anon", &v).error().message(),
            "the provider rejected the access token (401): use an app password");
  EXPECT_EQ(get(p, "/bad", &v).error().message(), "the provider answered 502: Bad Gateway");
}

TEST_F(ClientTest, CommonHeaders) {
  fake.On("POST", "/echo", 200, "{}");
  auto p = provider();
  json::Value send = json::Value(json::Object{{"a", 1}});
  json::Value out;
  ASSERT_TRUE(asGitHub(p).httpClientOf().Do(Context::SystemReach(), "POST", "/echo", &send, &out));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "velmora-git");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(ClientTest, RefusingDialHook) {
  gitrepo::SetDialControl(
      [](std::string_view network, std::string_view address, int) -> Result<void> {
        return Fail(std::string("refused ") + std::string(network) + " " + std::string(address));
      });
  auto p = provider();  // takes the hook set now
  json::Value v;
  auto r = get(p, "/user", &v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not reach the provider: "));
  EXPECT_TRUE(r.error().message().ends_with("refused tcp4 " + fake.Addr())) << r.error().message();
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(ClientTest, HeaderTimeout) {
  fake.On("GET", "/slow", 200, "{}", 1500ms);
  auto p = provider();
  asGitHub(p).httpClientOf().http.limits.headers = 200ms;
  json::Value v;
  auto r = get(p, "/slow", &v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not reach the provider: "));
  EXPECT_TRUE(r.error().message().ends_with("timeout awaiting response headers"))
      << r.error().message();
}

// Behind a proxy the dial hook would only see the proxy: the target's own addresses go before
// it first, and the proxy's address is let through.
TEST_F(ClientTest, ProxyDoesNotHideTheTargetFromTheWorkspacePolicy) {
  ScopedEnv proxy("HTTP_PROXY", "http://" + fake.Addr());
  const std::string target = "http://127.0.0.3:9/api/v3";
  std::vector<std::string> asked;
  std::string refuse;
  gitrepo::SetDialControl([&](std::string_view, std::string_view address, int) -> Result<void> {
    asked.emplace_back(address);
    if (address.starts_with(refuse)) return Fail("internal address refused");
    return Ok();
  });
  Answer a;
  a.body = R"({"login":"octo"})";
  fake.Set("GET", target + "/user", a);

  refuse = "127.0.0.3:";
  auto blocked = NewProvider(Auth{"", "tok", false}, ghRepo(target));
  ASSERT_TRUE(blocked);
  auto who = dynamic_cast<Whoamier*>(blocked->get())->Whoami(Context::SystemReach());
  ASSERT_FALSE(who);
  EXPECT_TRUE(who.error().message().starts_with("could not reach the provider: "));
  EXPECT_TRUE(who.error().message().ends_with("internal address refused"));
  EXPECT_TRUE(fake.seen().empty()) << "nothing may reach the proxy";

  refuse = "127.0.0.1:";  // the proxy's own address passes without asking
  asked.clear();
  auto through = NewProvider(Auth{"", "tok", false}, ghRepo(target));
  auto id = dynamic_cast<Whoamier*>(through->get())->Whoami(Context::SystemReach());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Login, "octo");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.3:9"});
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].target, target + "/user");
}

TEST_F(ClientTest, NoProxyListBypasses) {
  ScopedEnv proxy("HTTPS_PROXY", "proxy.internal:3128");
  ScopedEnv none("NO_PROXY", "example.org, .corp.test,10.1.2.3:8443");
  EXPECT_EQ(proxyFromEnvironment("https://api.github.com/x"), "http://proxy.internal:3128");
  EXPECT_EQ(proxyFromEnvironment("https://git.example.org/x"), "");
  EXPECT_EQ(proxyFromEnvironment("https://a.corp.test/x"), "");
  EXPECT_EQ(proxyFromEnvironment("https://10.1.2.3:8443/x"), "");
  EXPECT_EQ(proxyFromEnvironment("https://10.1.2.3/x"), "http://proxy.internal:3128");
  EXPECT_EQ(proxyFromEnvironment("http://api.github.com/x"), "");
}

}  // namespace
}  // namespace vl::gitprovider

namespace vl::gitprovider {
namespace {

// Which optional capabilities each provider offers: the routes find them by cast, so a missing
// one is a feature the page must not offer (user search on Bitbucket Cloud, say).
TEST(NewProviderCapabilities, EachProviderOffersItsOwn) {
  struct Case {
    std::string provider, project, base, want;
  } cases[] = {
      {"github", "o/n", "", "branch decline mine siblings review status users whoami"},
      {"gitlab", "g/s/n", "", "branch decline mine siblings users whoami"},
      {"bitbucket", "w/r", "", "branch decline mine siblings whoami"},
      {"bitbucket-server", "P/r", "https://bb.example.com",
       "branch decline login mine siblings status users whoami"},
  };
  for (const auto& c : cases) {
    auto made = NewProvider(Auth{"", "tok", false},
                            gitrepo::Repo{"a", "A", false, "", c.provider, c.project, c.base, ""});
    ASSERT_TRUE(made) << c.provider << ": " << made.error().message();
    Provider* p = made->get();
    std::vector<std::string> has;
    if (dynamic_cast<BranchCreator*>(p)) has.push_back("branch");
    if (dynamic_cast<Decliner*>(p)) has.push_back("decline");
    if (dynamic_cast<LoginKnower*>(p)) has.push_back("login");
    if (dynamic_cast<MyRepoLister*>(p)) has.push_back("mine");
    if (dynamic_cast<RepoLister*>(p)) has.push_back("siblings");
    if (dynamic_cast<ReviewSearcher*>(p)) has.push_back("review");
    if (dynamic_cast<StatusReader*>(p)) has.push_back("status");
    if (dynamic_cast<UserSearcher*>(p)) has.push_back("users");
    if (dynamic_cast<Whoamier*>(p)) has.push_back("whoami");
    std::string got;
    for (const auto& h : has) got += (got.empty() ? "" : " ") + h;
    EXPECT_EQ(got, c.want) << c.provider;
  }
}

}  // namespace
}  // namespace vl::gitprovider
