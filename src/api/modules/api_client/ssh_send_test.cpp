// Sends inside an environment: curl's output read back, and curl run on a host through
// OpenSSH's sshd (or the local shell for the panel's own machine) against a server of the
// test's own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "api/modules/api_client/test_support.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(CurlOutput, HeaderBlocksMetaLineAndBody) {
  std::string out =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 302 Found\r\nLocation: /b\r\nSet-Cookie: a=1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nset-cookie: b=2\r\nContent-Type: text/plain\r\nX-Empty:\r\n"
      "Date: now\r\n\r\nhello\n\n"
      "\n__VL_HTTP_META__ 200 0.250";
  auto r = parseCurlOutput(out, 3s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->StatusText, "OK");
  EXPECT_EQ(r->TimeMS, 250);
  EXPECT_EQ(r->Body, "hello\n\n");
  EXPECT_EQ(r->full, "hello\n\n");
  EXPECT_EQ(r->Via, "ssh");
  ASSERT_EQ(r->hops.size(), 3u);
  EXPECT_EQ(r->hops[0].status, 100);
  EXPECT_EQ(r->hops[1].status, 302);
  EXPECT_EQ(r->hops[1].location, "/b");
  EXPECT_EQ(r->hops[1].setCookies, std::vector<std::string>{"a=1"});
  EXPECT_EQ(r->hops[2].setCookies, std::vector<std::string>{"b=2"});
  std::vector<std::string> names;
  for (const auto& h : r->Headers) names.push_back(h.Name + "=" + h.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type=text/plain", "Date=now",
                                             "set-cookie=b=2", "X-Empty="}));
}

TEST(CurlOutput, EdgeCases) {
  // HTTP/2 status lines have no reason phrase; the meta line's status wins over the block's.
  auto h2 = parseCurlOutput("HTTP/2 201\nx: 1\n\nbody\n__VL_HTTP_META__ 204 x", 1500ms);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Status, 204);
  EXPECT_EQ(h2->StatusText, "");
  EXPECT_EQ(h2->TimeMS, 1500);  // the meta time was not a number
  EXPECT_EQ(h2->Body, "body");

  // An output cut at the cap: no meta line, status from the last status line, body ends with
  // the note.
  auto cut = parseCurlOutput("HTTP/1.1 200 OK\r\n\r\nxxxx\n... output truncated ...\n", 2s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, 200);
  EXPECT_EQ(cut->TimeMS, 2000);
  EXPECT_TRUE(cut->Body.ends_with("output truncated ...\n"));

  // Headers only, no blank line.
  auto bare = parseCurlOutput("HTTP/1.1 404 Not Found\r\nA: b", 0s);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Status, 404);
  EXPECT_EQ(bare->Body, "");

  std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kShownBody + 5, 'z');
  auto large = parseCurlOutput(big + "\n__VL_HTTP_META__ 200 0.1", 0s);
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->Truncated);
  EXPECT_EQ(large->Size, static_cast<int64_t>(kShownBody));
  EXPECT_EQ(large->full.size(), kShownBody + 5);

  auto none = parseCurlOutput("  sh: curl: oops\n", 0s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no response from curl (is it installed on the host?): sh: curl: oops");
  auto longNone = parseCurlOutput(std::string(300, 'q'), 0s);
  EXPECT_EQ(longNone.error().message(), "no response from curl (is it installed on the host?): " +
                                            std::string(200, 'q') + "…[truncated]");
}

TEST(CurlCommand, EverythingFromTheRequestTravelsOnStandardInput) {
  httpClientRequest req;
  req.Method = "PO'ST";
  req.URL = "http://h/it's?a=\"b\"\\c";
  req.Headers = {{" X-It's ", "v'1 \"q\" $(id)"}, {"", "dropped"}, {"X-It's", "second"}};
  req.Body = std::string("\0\x01'x", 4);
  req.TimeoutSec = 45;
  req.FollowRedirects = true;
  req.Insecure = true;
  EXPECT_EQ(curlConfig(req),
            "silent\ninclude\nlocation\ninsecure\nmax-time = 45\nrequest = \"PO'ST\"\n"
            "header = \"X-It's: v'1 \\\"q\\\" $(id)\"\nheader = \"X-It's: second\"\n"
            "data-binary = \"@-\"\n"
            "write-out = \"\\n__VL_HTTP_META__ %{http_code} %{time_total}\"\n"
            "url = \"http://h/it's?a=\\\"b\\\"\\\\c\"\n");
  std::string in = curlInput(req);
  EXPECT_EQ(in, Base64Encode(curlConfig(req)) + "\n" + req.Body);
  // The command line is fixed text.
  std::string line = curlCommandLine();
  for (const char* secret : {"X-It", "$(id)", "it's", "second"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;

  req.Body.clear();
  req.FollowRedirects = req.Insecure = false;
  EXPECT_EQ(curlConfig(req).find("data-binary"), std::string::npos);
  EXPECT_EQ(curlConfig(req).find("location"), std::string::npos);
}

TEST(CurlCookies, JarCookiesJoinTheRequestsOwn) {
  using H = std::vector<httpHeader>;
  EXPECT_EQ(withJarCookies(H{{"cookie", " a=1; "}}, "b=2")[0].Value, "a=1; b=2");
  EXPECT_EQ(withJarCookies(H{{"Cookie", "a=1;"}}, "b=2")[0].Value, "a=1; b=2");
  EXPECT_EQ(withJarCookies(H{{"Cookie", " "}}, "b=2")[0].Value, "b=2");
  H two = withJarCookies(H{{"Cookie", "a=1"}, {"Cookie", "c=3"}}, "b=2");
  EXPECT_EQ(two[1].Value, "c=3");
  H none = withJarCookies(H{{"X", "1"}}, "b=2");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1].Name, "Cookie");
}

TEST(CurlCookies, EachHopsCookiesForItsURL) {
  apicookies::Jar jar;
  auto view = jar.For({});
  auto url = apicookies::ParseURL("http://a.test/start");
  ASSERT_TRUE(url);
  std::vector<curlHop> hops = {{302, {"one=1"}, "http://b.test/next"},
                               {302, {"two=2"}, "http://[::1"},
                               {200, {"three=3"}, ""}};
  keepCurlCookies(view, *url, hops, true);
  auto b = apicookies::ParseURL("http://b.test/");
  EXPECT_EQ(jar.Cookies(*url).size(), 1u);
  ASSERT_EQ(jar.Cookies(*b).size(), 1u);
  EXPECT_EQ(jar.Cookies(*b)[0].first, "two");
  // Without following, every hop's cookies are for the first URL.
  apicookies::Jar flat;
  auto v2 = flat.For({});
  keepCurlCookies(v2, *url, hops, false);
  EXPECT_EQ(flat.Cookies(*url).size(), 3u);
}

TEST(EnvLabel, NameIdHost) {
  actions::Env e;
  e.Host = "h";
  EXPECT_EQ(envLabel(e), "h");
  e.ID = "id";
  EXPECT_EQ(envLabel(e), "id");
  e.Name = "  ";
  EXPECT_EQ(envLabel(e), "id");
  e.Name = " Box ";
  EXPECT_EQ(envLabel(e), "Box");
}

// /echo answers method, headers, query and the SHA-256 and size of the body (of the first
// part's content for a multipart body); /hop and /sleep as named.
void echoHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/hop") {
    int n = std::atoi(r.Query().Get("n").c_str());
    w.Header().Add("Set-Cookie", "hop" + std::to_string(n) + "=1; Path=/");
    w.Header().Set("Location", n <= 1 ? "/echo" : "/hop?n=" + std::to_string(n - 1));
    w.WriteHeader(302);
    return;
  }
  if (r.path == "/sleep") std::this_thread::sleep_for(1500ms);
  if (r.path == "/token") {
    // The token names the client that asked for it.
    bool curl = r.header.Get("User-Agent").starts_with("curl/");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(std::string(R"({"access_token":"via-)") + (curl ? "curl" : "panel") + "\"}");
    return;
  }
  std::string body = r.ReadAll(16 << 20).value_or("");
  std::string ctype = r.header.Get("Content-Type");
  if (size_t b = ctype.find("boundary="); b != std::string::npos) {
    std::string end = "\r\n--" + ctype.substr(b + 9) + "--\r\n";
    size_t start = body.find("\r\n\r\n");
    if (start != std::string::npos && body.ends_with(end))
      body = body.substr(start + 4, body.size() - end.size() - start - 4);
  }
  json::Object headers;
  for (const auto& [k, vs] : r.header.entries()) {
    json::Array a;
    for (const auto& v : vs) a.emplace_back(v);
    headers[k] = std::move(a);
  }
  json::Object out;
  out["method"] = r.method;
  out["query"] = r.raw_query;
  out["headers"] = std::move(headers);
  out["sha"] = Sha256Hex(body);
  out["size"] = body.size();
  out["text"] = body.size() < 200 ? body : "";
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(json::Write(json::Value(std::move(out))));
}

std::vector<std::string> headerValues(const json::Value& echo, const std::string& name) {
  std::vector<std::string> out;
  const json::Value* h = json::Get(echo, "headers");
  if (!h) return out;
  if (const json::Value* vs = json::Get(*h, name))
    for (const auto& v : vs->as_array()) out.emplace_back(v.as_string());
  return out;
}

// The config folder of the working directory with one environment.
void writeEnvs(const json::Array& envs) {
  ::mkdir("config", 0755);
  std::ofstream("config/environments.json") << json::Write(json::Value(envs));
}

class EnvSend : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    startSshd({});
  }
  void startSshd(std::vector<std::string> extra) {
    ssh::testing::SshdOptions o;
    extra.push_back("ListenAddress 127.0.0.2");
    o.extra_config = std::move(extra);
    auto s = ssh::testing::Sshd::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    auto key = sshd_->AddKey("id_env");
    ASSERT_TRUE(key) << key.error().message();
    known_ =
        std::make_unique<vl::testing::ScopedEnv>("VL_KNOWN_HOSTS", sshd_->dir() + "/known_hosts");
    json::Object env;
    env["id"] = "box";
    env["name"] = "Box";
    env["type"] = "linux";
    env["host"] = "127.0.0.2";
    env["port"] = sshd_->port();
    env["username"] = ssh::testing::kTestUser;
    env["targetKey"] = *key;
    writeEnvs(json::Array{env});
  }
  json::Object req(std::string path, std::string method = "GET") {
    json::Object o = Req(echo_.URL(path), method);
    o["via"] = "ssh";
    o["envId"] = "box";
    return o;
  }
  json::Value echoed(const JSONReply& r) {
    auto v = json::Parse(json::GetString(r.json, "body"));
    EXPECT_TRUE(v) << json::GetString(r.json, "body");
    return v ? *v : json::Value();
  }

  GateScope gate_;
  vl::testing::WorkDir work_;
  vl::testing::TempDir bodies_{"vl-apiclient-bodies"};
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<vl::testing::ScopedEnv> known_;
  OwnServer echo_{"127.0.0.1", echoHandler};
  Panel panel_{[this] {
    Deps d;
    d.body_dir = bodies_.path();
    return d;
  }()};
};

TEST_F(EnvSend, AFiveMiBBinaryBodyArrivesByteForByte) {
  std::string data = RandomBytes(5 << 20);
  json::Object part;
  part["type"] = "file";
  part["name"] = "f";
  part["fileName"] = "blob.bin";
  part["dataB64"] = Base64Encode(data);
  json::Object r = req("/echo", "POST");
  r["parts"] = json::Array{part};
  auto got = panel_.Send(r);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::GetString(got.json, "via"), "ssh");
  json::Value e = echoed(got);
  EXPECT_EQ(json::GetString(e, "sha"), Sha256Hex(data));
  EXPECT_EQ(e.at("size").to_number<int64_t>(), 5 << 20);
  // curl asked for 100 Continue before a body this large; that interim block is skipped.
  EXPECT_EQ(headerValues(e, "Expect"), std::vector<std::string>{"100-continue"});
  EXPECT_EQ(got.json.at("status").to_number<int>(), 200);
  EXPECT_EQ(json::GetString(got.json, "statusText"), "OK");
}

TEST_F(EnvSend, SingleQuotesAndShellTextPassUnchanged) {
  json::Object r = req("/echo?q=it's&x=$(id)`id`", "PUT");
  r["headers"] = json::Array{json::Object{{"name", "X-It's"}, {"value", "it's \"q\" $(id) \\ `x`"}},
                             json::Object{{"name", "X-Two"}, {"value", "1"}},
                             json::Object{{"name", "X-Two"}, {"value", "2"}}};
  r["body"] = "body's $(id)";
  auto got = panel_.Send(r);
  ASSERT_EQ(got.status, 200) << got.body;
  json::Value e = echoed(got);
  EXPECT_EQ(json::GetString(e, "method"), "PUT");
  EXPECT_EQ(json::GetString(e, "query"), "q=it's&x=$(id)`id`");
  EXPECT_EQ(headerValues(e, "X-It's"), std::vector<std::string>{"it's \"q\" $(id) \\ `x`"});
  EXPECT_EQ(headerValues(e, "X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(json::GetString(e, "text"), "body's $(id)");
}

TEST_F(EnvSend, RedirectsKeepEachHopsCookies) {
  json::Object r = req("/hop?n=2");
  r["followRedirects"] = true;
  auto got = panel_.Send(r);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json.at("status").to_number<int>(), 200);
  ASSERT_TRUE(got.json.as_object().contains("keptCookies")) << got.body;
  EXPECT_EQ(json::Write(got.json.at("keptCookies")), R"(["hop2","hop1"])");
  auto next = panel_.Send(req("/echo"));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(json::GetString(next.json, "jarCookies"), "hop2=1; hop1=1");
  EXPECT_EQ(headerValues(echoed(next), "Cookie"), std::vector<std::string>{"hop2=1; hop1=1"});
  // The panel's jar is another one.
  json::Object fromPanel = Req(echo_.URL("/echo"));
  auto p = panel_.Send(fromPanel);
  EXPECT_EQ(json::GetString(p.json, "jarCookies"), "");
}

TEST_F(EnvSend, TheTokenRequestLeavesFromTheSameHost) {
  json::Object r = req("/echo");
  r["oauth2"] =
      json::Object{{"grant", "client_credentials"}, {"accessTokenUrl", echo_.URL("/token")}};
  auto got = panel_.Send(r);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::GetString(got.json.at("oauth2"), "token"), "fetched");
  EXPECT_EQ(headerValues(echoed(got), "Authorization"),
            std::vector<std::string>{"Bearer via-curl"});
  // The panel has tokens of its own.
  json::Object fromPanel = Req(echo_.URL("/echo"));
  fromPanel["oauth2"] = r["oauth2"];
  auto panel = panel_.Send(fromPanel);
  EXPECT_EQ(json::GetString(panel.json.at("oauth2"), "token"), "fetched");
  EXPECT_EQ(headerValues(echoed(panel), "Authorization"),
            std::vector<std::string>{"Bearer via-panel"});
}

// A process's file under /proc, or "" once the process is gone: a stream would throw on the
// read error a vanished process gives.
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(EnvSend, TheHostsProcessListShowsNoHeaderAndNoBody) {
  json::Object r = req("/sleep", "POST");
  r["headers"] = json::Array{json::Object{{"name", "X-Secret"}, {"value", "hdr-6b1f0c"}}};
  r["body"] = "body-93ad2e";
  auto pending = std::async(std::launch::async, [&] { return panel_.Send(r); });
  // The host is this machine: read every process's command line while curl runs.
  bool sawCurl = false;
  std::vector<std::string> leaks;
  for (int i = 0; i < 300 && pending.wait_for(10ms) != std::future_status::ready; i++) {
    DIR* d = ::opendir("/proc");
    ASSERT_NE(d, nullptr);
    while (auto* ent = ::readdir(d)) {
      std::string cmd = readProcFile(std::string("/proc/") + ent->d_name + "/cmdline");
      if (cmd.find("curl") != std::string::npos && cmd.find("-K") != std::string::npos)
        sawCurl = true;
      if (cmd.find("hdr-6b1f0c") != std::string::npos ||
          cmd.find("body-93ad2e") != std::string::npos)
        leaks.push_back(cmd);
    }
    ::closedir(d);
  }
  auto got = pending.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::GetString(echoed(got), "text"), "body-93ad2e");
  EXPECT_TRUE(sawCurl);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

TEST_F(EnvSend, FailuresOfTheEnvironment) {
  writeEnvs(json::Array{json::Object{{"id", "win"}, {"type", "windows"}, {"host", "w"}},
                        json::Object{{"id", "down"},
                                     {"name", " "},
                                     {"type", "linux"},
                                     {"host", "127.0.0.2"},
                                     {"port", sshd_->port()},
                                     {"username", ssh::testing::kTestUser},
                                     {"targetKey", sshd_->dir() + "/id_env"}}});
  struct Case {
    std::string env, path, want;
  } cases[] = {
      {"nope", "/echo", "no environment \"nope\" is configured"},
      {"win", "/echo",
       "environment \"win\" is \"windows\"; only linux, docker and kubernetes environments can "
       "run a request"},
      // curl cannot connect: it exits non-zero.
      {"down", "", "running curl on down: remote command failed: Process exited with status 7"},
  };
  for (const auto& tc : cases) {
    json::Object r = req(tc.path);
    r["envId"] = tc.env;
    if (tc.path.empty()) r["url"] = "http://127.0.0.1:1/x";
    auto got = panel_.Send(r);
    EXPECT_EQ(got.status, 502) << got.body;
    EXPECT_TRUE(json::GetString(got.json, "error").starts_with(tc.want))
        << json::GetString(got.json, "error");
  }
}

// A host whose PATH holds a folder of the test's own instead of the system's programs.
class EnvSendPath : public EnvSend {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ::chmod(bin_.path().c_str(), 0755);
    ASSERT_EQ(::symlink("/usr/bin/base64", bin_.File("base64").c_str()), 0);
    startSshd({"SetEnv PATH=" + bin_.path()});
  }
  vl::testing::TempDir bin_{"vl-apiclient-bin", 0755};
};

TEST_F(EnvSendPath, CurlMissingOrSilent) {
  auto missing = panel_.Send(req("/echo"));
  EXPECT_EQ(missing.status, 502);
  std::string err = json::GetString(missing.json, "error");
  EXPECT_TRUE(
      err.starts_with("running curl on Box: remote command failed: Process exited with status 127"))
      << err;
  EXPECT_NE(err.find("curl"), std::string::npos);

  {
    std::ofstream f(bin_.File("curl"));
    f << "#!/bin/sh\necho 'curl: something odd'\n";
  }
  ::chmod(bin_.File("curl").c_str(), 0755);
  auto silent = panel_.Send(req("/echo"));
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(json::GetString(silent.json, "error"),
            "no response from curl (is it installed on the host?): curl: something odd");
}

// The panel's own machine runs the same command in its local shell; no SSH is involved.
TEST(LocalEnvSend, RunsInTheLocalShell) {
  GateScope gate;
  vl::testing::WorkDir work;
  vl::testing::TempDir bodies("vl-apiclient-bodies");
  OwnServer echo("127.0.0.1", echoHandler);
  writeEnvs(json::Array{json::Object{{"id", "here"}, {"type", "linux"}, {"host", "localhost"}}});
  Deps d;
  d.body_dir = bodies.path();
  Panel panel(d);
  json::Object r = Req(echo.URL("/echo?a='1'"), "POST");
  r["via"] = "ssh";
  r["envId"] = "here";
  r["headers"] = json::Array{json::Object{{"name", "X-A"}, {"value", "'$(id)'"}}};
  r["body"] = "local body";
  auto got = panel.Send(r);
  ASSERT_EQ(got.status, 200) << got.body;
  auto e = json::Parse(json::GetString(got.json, "body"));
  ASSERT_TRUE(e);
  EXPECT_EQ(json::GetString(*e, "text"), "local body");
  EXPECT_EQ(json::GetString(*e, "query"), "a='1'");
  EXPECT_EQ(headerValues(*e, "X-A"), std::vector<std::string>{"'$(id)'"});
  EXPECT_EQ(json::GetString(got.json, "via"), "ssh");
}

}  // namespace
}  // namespace vl::modules::api_client
