// The runner against real peers: Debian's nginx and a server of the test's own.
#include <thread>

#include "api/core/gate/tenancy.h"
#include "api/modules/api_client/test_support.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;

// /echo answers the request as JSON; /hop?n=N sets cookie hopN and redirects to n-1 (hop2 is
// set again by hop1); /to?u=URL redirects there; /500 fails; /slow sends 1 MiB and a bit, then
// stalls; /ftp redirects to an ftp URL.
void ownHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/echo" || r.path == "/p/echo") {
    json::Object headers;
    for (const auto& [k, vs] : r.header.entries()) {
      json::Array a;
      for (const auto& v : vs) a.emplace_back(v);
      headers[k] = std::move(a);
    }
    json::Object out;
    out["method"] = r.method;
    out["headers"] = std::move(headers);
    out["body"] = r.ReadAll(16 << 20).value_or("");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(json::Write(json::Value(std::move(out))));
    return;
  }
  if (r.path == "/hop") {
    int n = std::atoi(r.Query().Get("n").c_str());
    if (n <= 0) {
      w.Header().Set("Location", "/echo");
    } else {
      w.Header().Add("Set-Cookie", "hop" + std::to_string(n) + "=1; Path=/");
      if (n == 1) w.Header().Add("Set-Cookie", "hop2=again; Path=/");
      w.Header().Set("Location", "/hop?n=" + std::to_string(n - 1));
    }
    w.WriteHeader(302);
    return;
  }
  if (r.path == "/to") {
    w.Header().Set("Location", r.Query().Get("u"));
    w.WriteHeader(r.Query().Has("code") ? std::atoi(r.Query().Get("code").c_str()) : 302);
    return;
  }
  if (r.path == "/500") {
    w.WriteHeader(500);
    (void)w.Write("boom");
    return;
  }
  if (r.path == "/slow") {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(std::string(kMiB + 100, 's'));
    (void)w.Flush();
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!w.Write("s") || !w.Flush()) return;
    }
    return;
  }
  if (r.path == "/set") {
    for (const auto& line : *r.Query().All("c")) w.Header().Add("Set-Cookie", line);
    w.WriteHeader(204);
    return;
  }
  if (r.path == "/ftp") {
    w.Header().Set("Location", "ftp://127.0.0.1/x");
    w.WriteHeader(302);
    return;
  }
  w.WriteHeader(404);
}

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = NginxPeer::Start().release(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(nginx_, nullptr); }

  static NginxPeer* nginx_;
  GateScope gate_;
  vl::testing::WorkDir work_;
  vl::testing::TempDir bodies_{"vl-apiclient-bodies"};
  std::vector<api::core::MemWatchMark> marks_;
  std::mutex marksMu_;
  Deps deps() {
    Deps d;
    d.body_dir = bodies_.path();
    d.mark = [this](const http::Request&, const api::core::MemWatchMark& m) {
      std::lock_guard lock(marksMu_);
      marks_.push_back(m);
    };
    return d;
  }
  OwnServer own_{"127.0.0.1", ownHandler};
  OwnServer own2_{"127.0.0.2", ownHandler};
};
NginxPeer* Runner::nginx_ = nullptr;

std::string header(const JSONReply& r, std::string_view name) {
  for (const auto& h : r.json.at("headers").as_array())
    if (EqualFoldASCII(json::GetString(h, "name"), name)) return json::GetString(h, "value");
  return "";
}

json::Value echoed(const JSONReply& r) {
  auto v = json::Parse(r.str("body"));
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

std::vector<std::string> echoedHeader(const JSONReply& r, std::string_view name) {
  std::vector<std::string> out;
  auto e = echoed(r);
  if (!e.is_object()) return out;
  const auto& hs = e.at("headers").as_object();
  if (auto* v = hs.if_contains(http::CanonicalHeaderKey(name)))
    for (const auto& s : v->as_array()) out.push_back(std::string(s.as_string()));
  return out;
}

TEST_F(Runner, HeadersSharingACanonicalNameLeaveAsTheLastOne) {
  Panel panel(deps());
  auto req = Req(own_.URL("/echo"), "post");
  req["headers"] = json::Array{json::Object{{"name", "X-A"}, {"value", "1"}},
                               json::Object{{"name", " x-a "}, {"value", "2"}},
                               json::Object{{"name", "Content-Length"}, {"value", "99"}}};
  req["body"] = "hello";
  auto r = panel.Send(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(echoedHeader(r, "X-A"), std::vector<std::string>{"2"});
  EXPECT_TRUE(echoedHeader(r, "Content-Type").empty());
  EXPECT_EQ(echoedHeader(r, "Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(json::GetString(echoed(r), "method"), "POST");
  EXPECT_EQ(json::GetString(echoed(r), "body"), "hello");
  EXPECT_EQ(r.str("via"), "panel");
}

TEST_F(Runner, ARedirectIsTheAnswerUnlessFollowed) {
  Panel panel(deps());
  auto r = panel.Send(Req(nginx_->URL("/redirect")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("status").as_int64(), 302);
  EXPECT_EQ(r.str("statusText"), "Moved Temporarily");
  EXPECT_NE(header(r, "Location"), "");
  auto req = Req(nginx_->URL("/hops5"));
  req["followRedirects"] = true;
  auto f = panel.Send(req);
  EXPECT_EQ(f.json.at("status").as_int64(), 200);
  EXPECT_EQ(f.str("body"), "ok\n");
}

TEST_F(Runner, ShownBodyKeptBodyAndDownload) {
  Panel panel(deps());
  struct Case {
    std::string path;
    bool truncated, kept, binary;
    int64_t fullSize;
    bool cut;
  };
  std::vector<Case> cases = {
      {"/f/small.json", false, false, false, 0, false},
      {"/f/json1m", false, false, false, 0, false},
      {"/f/json1m1", true, true, false, int64_t(kMiB + 1), false},
      {"/f/json2m", true, true, false, int64_t(2 * kMiB), false},
      {"/img", false, true, true, 10, false},
      {"/f/big70", true, true, false, 67'108'864, true},
  };
  for (const auto& c : cases) {
    auto r = panel.Send(Req(nginx_->URL(c.path)));
    ASSERT_EQ(r.status, 200) << c.path << r.body;
    EXPECT_EQ(r.json.at("truncated").as_bool(), c.truncated) << c.path;
    if (!c.binary) {
      EXPECT_EQ(r.json.at("size").as_int64(), int64_t(r.str("body").size())) << c.path;
    }
    if (c.truncated) {
      EXPECT_EQ(r.str("body").size(), kMiB) << c.path;
    }
    EXPECT_EQ(!r.str("fullBodyId").empty(), c.kept) << c.path;
    EXPECT_EQ(r.json.as_object().contains("binary"), c.binary) << c.path;
    if (c.kept) {
      EXPECT_EQ(r.json.at("fullSize").as_int64(), c.fullSize) << c.path;
    }
    EXPECT_EQ(r.json.as_object().contains("fullCut"), c.cut) << c.path;
  }

  auto r = panel.Send(Req(nginx_->URL("/f/json2m")));
  EXPECT_EQ(r.str("body").size(), kMiB);
  std::string id = r.str("fullBodyId");
  auto whole =
      http::Do(BearerRequest("GET", panel.URL("/api/http/response-body?id=" + id), "", ""));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 2 * kMiB);
  EXPECT_EQ(whole->header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole->header.Get("Content-Disposition"), "attachment");
  auto part = BearerRequest("GET", panel.URL("/api/http/response-body?id=" + id), "", "");
  part.header.Set("Range", "bytes=0-9");
  auto ranged = http::Do(part);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "\"bbbbbbbbb");
  auto gone = CallJSON(BearerRequest("GET", panel.URL("/api/http/response-body?id=nope"), "", ""));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "that response body is no longer kept; send the request again");
}

TEST_F(Runner, AFifthBodyDropsTheOldest) {
  Panel panel(deps());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(panel.Send(Req(nginx_->URL("/img"))).str("fullBodyId"));
  auto status = [&](const std::string& id) {
    auto res =
        http::Do(BearerRequest("GET", panel.URL("/api/http/response-body?id=" + id), "", ""));
    return res ? res->status : 0;
  };
  EXPECT_EQ(status(ids[0]), 404);
  for (int i = 1; i < 5; i++) EXPECT_EQ(status(ids[i]), 200) << i;
}

TEST_F(Runner, AnotherUsersBodyIsNotFound) {
  auto sec =
      api::core::testing::EnableTokenAuth(work_.File("users.json"), work_.File("tokens.json"));
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  Panel panel(deps());
  auto r = panel.Send(Req(nginx_->URL("/img")), tokens["operator"]);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = "/api/http/response-body?id=" + r.str("fullBodyId");
  auto mine = http::Do(BearerRequest("GET", panel.URL(path), "", tokens["operator"]));
  auto theirs = http::Do(BearerRequest("GET", panel.URL(path), "", tokens["admin"]));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(theirs->status, 404);
  auto viewer = panel.Send(Req(nginx_->URL("/img")), tokens["viewer"]);
  EXPECT_EQ(viewer.status, 403);

  // The environment scope is checked before anything of the request itself.
  auto foreign = Req("ftp://not checked");
  foreign["envId"] = "other";
  auto scoped = panel.Send(foreign, tokens["box-only"]);
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.error(), "this token is not scoped to environment other");
}

TEST_F(Runner, FailuresAndStatusesAreAuditedAndMarked) {
  AuditCapture audit;
  Panel panel(deps());
  auto bad = panel.Send(Req("http://127.0.0.1:1/"));
  EXPECT_EQ(bad.status, 502);
  EXPECT_NE(bad.error(), "");
  auto five = panel.Send(Req(own_.URL("/500")));
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(five.json.at("status").as_int64(), 500);
  auto refused = panel.Send(Req("ftp://127.0.0.1/"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "only http and https URLs are supported");

  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "http.request");
  EXPECT_EQ(entries[0].Target, "panel:");
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
  EXPECT_EQ(entries[1].Result, "500");
  EXPECT_EQ(entries[1].User, "local");
  std::lock_guard lock(marksMu_);
  ASSERT_EQ(marks_.size(), 2u);
  EXPECT_EQ(marks_[0].Level, "warn");
  EXPECT_TRUE(marks_[0].Label.starts_with("GET / \u2192 error (")) << marks_[0].Label;
  EXPECT_EQ(marks_[1].Level, "warn");
  EXPECT_TRUE(marks_[1].Label.starts_with("GET /500 \u2192 500 (")) << marks_[1].Label;
  EXPECT_EQ(marks_[1].Hint, "127.0.0.1");
  EXPECT_EQ(marks_[1].Kind, "api");
}

TEST_F(Runner, TheAuditHidesSecretQueryValuesAndURLPasswords) {
  AuditCapture audit;
  Panel panel(deps());
  panel.Send(Req("http://user:hunter2@127.0.0.1:1/x?api_key=abc123&page=2&access_token=zz"));
  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(
      entries[0].Detail,
      "GET http://user:[REDACTED]@127.0.0.1:1/x?api_key=[REDACTED]&page=2&access_token=[REDACTED]");
  EXPECT_EQ(entries[0].Detail.find("hunter2"), std::string::npos);
}

TEST_F(Runner, RedirectsToAnotherHostDropTheCredentials) {
  Panel panel(deps());
  auto withCreds = [&](std::string url) {
    auto req = Req(std::move(url));
    req["followRedirects"] = true;
    req["headers"] = json::Array{json::Object{{"name", "Authorization"}, {"value", "Bearer s"}},
                                 json::Object{{"name", "Cookie"}, {"value", "own=1"}},
                                 json::Object{{"name", "Proxy-Authorization"}, {"value", "p"}},
                                 json::Object{{"name", "X-Keep"}, {"value", "k"}}};
    return panel.Send(req);
  };
  auto same = withCreds(own_.URL("/to?u=/echo"));
  EXPECT_EQ(echoedHeader(same, "Authorization"), std::vector<std::string>{"Bearer s"});
  EXPECT_EQ(echoedHeader(same, "Cookie"), std::vector<std::string>{"own=1"});
  auto other = withCreds(own_.URL("/to?u=" + http::QueryEscape(own2_.URL("/echo"))));
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(echoedHeader(other, "Authorization").empty());
  EXPECT_TRUE(echoedHeader(other, "Cookie").empty());
  EXPECT_TRUE(echoedHeader(other, "Proxy-Authorization").empty());
  EXPECT_EQ(echoedHeader(other, "X-Keep"), std::vector<std::string>{"k"});

  // 303 turns a POST into a GET without body; 307 keeps both.
  auto post = [&](int code) {
    auto req = Req(own_.URL("/to?u=/echo&code=" + std::to_string(code)), "POST");
    req["followRedirects"] = true;
    req["body"] = "data";
    return echoed(panel.Send(req));
  };
  EXPECT_EQ(json::GetString(post(303), "method"), "GET");
  EXPECT_EQ(json::GetString(post(303), "body"), "");
  EXPECT_EQ(json::GetString(post(307), "method"), "POST");
  EXPECT_EQ(json::GetString(post(307), "body"), "data");

  auto ftp = Req(own_.URL("/ftp"));
  ftp["followRedirects"] = true;
  auto refused = panel.Send(ftp);
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.error().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

TEST_F(Runner, CookiesAlongRedirectsAndTheNextSend) {
  Panel panel(deps());
  auto req = Req(own_.URL("/hop?n=3"));
  req["followRedirects"] = true;
  auto r = panel.Send(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json.as_object().contains("jarCookies"));
  std::vector<std::string> kept;
  for (const auto& k : r.json.at("keptCookies").as_array()) kept.emplace_back(k.as_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"hop3", "hop2", "hop1"}));
  // The last hop already carried the cookies of the earlier ones.
  EXPECT_EQ(echoedHeader(r, "Cookie").size(), 1u);

  auto next = panel.Send(Req(own_.URL("/echo")));
  EXPECT_EQ(next.str("jarCookies"), "hop3=1; hop2=again; hop1=1");
  EXPECT_EQ(echoedHeader(next, "Cookie"), std::vector<std::string>{"hop3=1; hop2=again; hop1=1"});

  // nginx's Set-Cookie through a redirect to 127.0.0.2: the cookie belongs to that host.
  auto n = Req(nginx_->URL("/to2"));
  n["followRedirects"] = true;
  auto viaNginx = panel.Send(n);
  ASSERT_EQ(viaNginx.status, 200) << viaNginx.body;
  auto jars = CallJSON(BearerRequest("GET", panel.URL("/api/http/cookies"), "", ""));
  ASSERT_EQ(jars.status, 200);
  std::map<std::string, std::string> expiresOf;
  for (const auto& c : jars.json.at("jars").at(0).at("cookies").as_array())
    if (json::GetString(c, "domain") == "127.0.0.2")
      expiresOf[json::GetString(c, "name")] = json::GetString(c, "expires");
  ASSERT_EQ(expiresOf.size(), 2u);
  EXPECT_EQ(expiresOf["sid"], "");
  EXPECT_EQ(expiresOf["big"].substr(0, 4), "2262");
}

TEST_F(Runner, RealSetCookieAnswersFollowTheDomainPathAndSecureRules) {
  Panel panel(deps());
  std::string set = "/set?";
  for (const char* line : {"path=1; Path=/p", "sec=1; Secure", "ip=1; Domain=127.0.0.1",
                           "foreign=1; Domain=example.com", "gone=1", "gone=; Max-Age=0",
                           "later=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT"})
    set += "c=" + http::QueryEscape(line) + "&";
  auto r = panel.Send(Req(own_.URL(set)));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> kept;
  for (const auto& k : r.json.at("keptCookies").as_array()) kept.emplace_back(k.as_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"path", "sec", "ip", "gone", "later"}));
  // A secure cookie still goes to a loopback address over plain HTTP.
  EXPECT_EQ(echoedHeader(panel.Send(Req(own_.URL("/echo"))), "Cookie"),
            std::vector<std::string>{"sec=1; ip=1; later=1"});
  EXPECT_EQ(echoedHeader(panel.Send(Req(own_.URL("/p/echo"))), "Cookie"),
            std::vector<std::string>{"path=1; sec=1; ip=1; later=1"});
  // Another host gets none of them.
  EXPECT_TRUE(echoedHeader(panel.Send(Req(own2_.URL("/echo"))), "Cookie").empty());
}

TEST_F(Runner, GzipAndTLS) {
  Panel panel(deps());
  auto gz = panel.Send(Req(nginx_->URL("/f/small.json")));
  EXPECT_EQ(gz.str("body"), "{\"items\":[{\"id\":7}],\"token\":\"t-1\"}");
  EXPECT_EQ(header(gz, "Content-Encoding"), "");
  auto raw = Req(nginx_->URL("/f/small.json"));
  raw["headers"] = json::Array{json::Object{{"name", "Accept-Encoding"}, {"value", "gzip"}}};
  auto rawReply = panel.Send(raw);
  EXPECT_EQ(header(rawReply, "Content-Encoding"), "gzip");
  EXPECT_TRUE(rawReply.json.as_object().contains("fullBodyId"));

  auto strict = panel.Send(Req(nginx_->UntrustedURL("/200")));
  EXPECT_EQ(strict.status, 502);
  auto insecure = Req(nginx_->UntrustedURL("/200"));
  insecure["insecure"] = true;
  auto ok = panel.Send(insecure);
  EXPECT_EQ(ok.json.at("status").as_int64(), 200);
  EXPECT_EQ(ok.str("body"), "ok\n");
}

TEST_F(Runner, ATimeOutWhileTheRestIsReadKeepsNothing) {
  Panel panel(deps());
  auto req = Req(own_.URL("/slow"));
  req["timeoutSec"] = 1;
  auto r = panel.Send(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("truncated").as_bool());
  EXPECT_EQ(r.str("body").size(), kMiB);
  EXPECT_EQ(r.str("fullBodyId"), "");
  EXPECT_NE(r.str("fullError"), "");
}

TEST_F(Runner, TheCallersContextEndsTheSend) {
  // The browser going away cancels the request's context: the send stops there instead of
  // reading on until the answer's end (/slow stalls for five seconds) or the time-out.
  moduleState st(deps());
  httpClientRequest req;
  req.URL = own_.URL("/slow");
  req.TimeoutSec = 60;
  ASSERT_TRUE(validateHTTPClientRequest(req));
  auto [ctx, cancel] = Context::WithCancel(Context::SystemReach());
  std::thread closer([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = runHTTPRequestFromPanel(ctx, st, req);
  const auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->FullBodyID, "");
  EXPECT_NE(r->FullError, "");
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(Runner, RulesRunOnTheAnswer) {
  Panel panel(deps());
  auto req = Req(nginx_->URL("/f/small.json"));
  req["folderVars"] = json::Array{json::Object{{"name", "id"}, {"expr", "res.status"}}};
  req["postVars"] = json::Array{json::Object{{"name", "id"}, {"expr", "res.body"}},
                                json::Object{{"name", "tok"}, {"expr", "res.body.token"}}};
  req["asserts"] = json::Array{
      json::Object{{"expr", "res.body.token"}, {"rule", "eq {{ tok }}"}},
      json::Object{{"expr", "res.body.items[0].id"}, {"rule", "eq {{id.items[0].id}}"}},
      json::Object{{"expr", "res.status"}, {"rule", "eq {{nobody}}"}},
  };
  auto r = panel.Send(req);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& a = r.json.at("assertions").as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].at("passed").as_bool()) << json::Write(a[0]);
  EXPECT_TRUE(a[1].at("passed").as_bool()) << json::Write(a[1]);
  EXPECT_EQ(json::GetString(a[2], "rule"), "eq {{nobody}}");
  EXPECT_EQ(r.json.at("vars").at(1).at("value").as_string(), "t-1");
  EXPECT_EQ(r.json.at("folderVars").at(0).at("json").as_int64(), 200);
}

TEST_F(Runner, WorkspaceDialPolicyAndAStricterRule) {
  moduleState wsState([&] {
    Deps d = deps();
    d.dial_control = [](std::string_view net, std::string_view addr) {
      return api::core::SaasDialControl(net, addr, -1);
    };
    return d;
  }());
  api::core::SetSaaSMode(true);
  vl::testing::ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", "");
  httpClientRequest req;
  req.URL = own_.URL("/echo");
  ASSERT_TRUE(validateHTTPClientRequest(req));
  auto refused = runHTTPRequestFromPanel(Context::SystemReach(), wsState, req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("this address is not reachable from workspace mode"),
            std::string::npos)
      << refused.error().message();
  api::core::SetSaaSMode(false);

  std::vector<std::string> dialled;
  moduleState strict([&] {
    Deps d = deps();
    d.dial_control = [&dialled](std::string_view, std::string_view addr) -> Result<void> {
      dialled.emplace_back(addr);
      if (addr.starts_with("127.0.0.1:")) return Fail("127.0.0.1 is refused by this test");
      return Ok();
    };
    return d;
  }());
  httpClientRequest hop;
  hop.URL = own2_.URL("/to?u=" + http::QueryEscape(own_.URL("/echo")));
  hop.FollowRedirects = true;
  ASSERT_TRUE(validateHTTPClientRequest(hop));
  auto stopped = runHTTPRequestFromPanel(Context::SystemReach(), strict, hop);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("127.0.0.1 is refused by this test"), std::string::npos);
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_TRUE(dialled[0].starts_with("127.0.0.2:"));
  EXPECT_TRUE(dialled[1].starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace vl::modules::api_client
