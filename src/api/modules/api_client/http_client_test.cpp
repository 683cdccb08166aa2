// Request checks, body building, header order, rule references and marker labels.
#include <gtest/gtest.h>

#include "api/modules/api_client/internal.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

httpClientRequest R(std::string method, std::string url) {
  httpClientRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

TEST(Validate, ChecksInOrder) {
  struct Case {
    httpClientRequest req;
    std::string error;  // empty: accepted
  };
  auto withHeader = [](std::string name, std::string value) {
    auto r = R("GET", "http://h/");
    r.Headers.push_back({std::move(name), std::move(value)});
    return r;
  };
  auto withBody = [](size_t n) {
    auto r = R("POST", "http://h/");
    r.Body = std::string(n, 'b');
    return r;
  };
  auto many = R("GET", "http://h/");
  many.Asserts.resize(201);
  auto ssh = R("GET", "http://h/");
  ssh.Via = "ssh";
  ssh.EnvID = "  ";
  auto b64 = R("POST", "http://h/");
  b64.Body = "!!";
  b64.BodyEncoding = "BASE64";
  auto bigParts = R("POST", "http://h/");
  bigParts.Parts.push_back({"file", "f", "", "x.bin", "", Base64Encode(std::string(9 << 20, 'z'))});
  std::vector<Case> cases = {
      {R(" patch ", "http://h/"), ""},
      {R("", "http://h/"), ""},
      {R("TRACE", "http://h/"), "method \"TRACE\" is not allowed"},
      {R("GET", "ftp://h/x"), "only http and https URLs are supported"},
      {R("GET", "h/x"), "only http and https URLs are supported"},
      {R("GET", "http://"), "the URL has no host"},
      {R("GET", "HTTP://h/"), ""},
      {R("GET", "http://[::1/"), "could not parse the URL: "},
      {many, "a request can carry at most 200 assertions, 200 variables and 200 folder variables"},
      {withHeader("", "a\nb"), ""},
      {withHeader("Bad Name", "x"), "header name \"Bad Name\" is not valid"},
      {withHeader(" X-Ok ", "a\r\nb"), "header \"X-Ok\" must not contain a line break"},
      {withBody(1 << 20), ""},
      {withBody((1 << 20) + 1), "request body is larger than the 1024 KB limit"},
      {b64, "the request body could not be decoded: illegal base64 data"},
      {bigParts, "request body is larger than the 8 MB limit"},
      {ssh, "running from an environment needs one to be chosen"},
  };
  for (auto& c : cases) {
    std::string url = c.req.URL;
    auto ok = validateHTTPClientRequest(c.req);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << url << ": " << (ok ? "" : ok.error().message());
    } else {
      ASSERT_FALSE(ok) << url;
      EXPECT_TRUE(ok.error().message().starts_with(c.error)) << ok.error().message();
    }
  }
  auto m = R(" patch ", " http://h/ ");
  ASSERT_TRUE(validateHTTPClientRequest(m));
  EXPECT_EQ(m.Method, "PATCH");
  EXPECT_EQ(m.URL, "http://h/");
  for (auto [in, out] :
       {std::pair{-5, 30}, std::pair{0, 30}, std::pair{121, 120}, std::pair{7, 7}}) {
    auto t = R("GET", "http://h/");
    t.TimeoutSec = in;
    ASSERT_TRUE(validateHTTPClientRequest(t));
    EXPECT_EQ(t.TimeoutSec, out);
  }
}

TEST(BuildBody, MultipartForm) {
  auto r = R("POST", "http://h/");
  r.Headers = {{"content-type", "text/plain"}, {"X-Other", "1"}};
  r.Parts = {{"text", "pl\"\nain", "v1", "", "", ""},
             {"  FILE ", "u\"\np", "", "a\"b\n.txt", "", Base64Encode("bytes")},
             {"text", "  ", "skipped", "", "", ""}};
  r.Body = "ignored";
  ASSERT_TRUE(validateHTTPClientRequest(r));
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[0].Name, "X-Other");
  EXPECT_EQ(r.Headers[1].Name, "Content-Type");
  std::string boundary =
      r.Headers[1].Value.substr(std::string("multipart/form-data; boundary=").size());
  ASSERT_TRUE(r.Headers[1].Value.starts_with("multipart/form-data; boundary="));
  std::string want =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"pl\\\"%0Aain\"\r\n\r\nv1\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"u\\\"p\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(r.Body, want);

  auto bad = R("POST", "http://h/");
  bad.Parts = {{"file", "f", "", "x", "", "%%%"}};
  EXPECT_EQ(validateHTTPClientRequest(bad).error().message(),
            "the file attached to \"f\" could not be decoded");
  auto ct = R("POST", "http://h/");
  ct.Parts = {{"file", "f", "", "x", "a\nb", ""}};
  EXPECT_EQ(validateHTTPClientRequest(ct).error().message(),
            "the content type on \"f\" must not contain a line break");
  auto b64 = R("POST", "http://h/");
  b64.Body = Base64Encode(std::string("\0\1\2", 3));
  b64.BodyEncoding = "base64";
  ASSERT_TRUE(validateHTTPClientRequest(b64));
  EXPECT_EQ(b64.Body, std::string("\0\1\2", 3));
  EXPECT_EQ(escapeMultipartQuotes("a\\b\"c\r\nd"), "a\\\\b\\\"cd");
}

TEST(SortHeaders, StableByLowerCasedName) {
  std::vector<httpHeader> h = {
      {"Set-Cookie", "a"}, {"Content-Type", "x"}, {"date", "d"}, {"Set-Cookie", "b"}};
  sortHeaders(h);
  std::vector<std::string> got;
  for (const auto& x : h) got.push_back(x.Name + "=" + x.Value);
  EXPECT_EQ(Join(got, ","), "Content-Type=x,date=d,Set-Cookie=a,Set-Cookie=b");
}

TEST(FillReadVars, References) {
  std::map<std::string, apirules::VarResult> vars;
  vars["id"] = apirules::VarResult{"id", "post", json::Raw{R"({"items":["first"]})"}, true, ""};
  vars["plain"] = apirules::VarResult{"plain", "p", {}, true, ""};
  EXPECT_EQ(fillReadVars("eq {{id}}", vars), "eq post");
  EXPECT_EQ(fillReadVars("eq {{ id }}", vars), "eq post");
  EXPECT_EQ(fillReadVars("eq {{nobody}} {{id}}", vars), "eq {{nobody}} post");
  EXPECT_EQ(fillReadVars("eq {{id.items[0]}}", vars), "eq first");
  EXPECT_EQ(fillReadVars("eq {{plain.items[0]}}", vars), "eq {{plain.items[0]}}");
  EXPECT_EQ(fillReadVars("eq {{id}}", {}), "eq {{id}}");
}

TEST(ApplyRules, ARequestVariableOverridesAFolderVariable) {
  httpClientResponse resp;
  resp.Status = 200;
  resp.Body = R"({"v":"post"})";
  httpClientRequest req;
  req.FolderVars = {{"id", "folder"}};
  req.PostVars = {{"id", "res.body.v"}};
  req.Asserts = {{"res.body.v", "eq {{id}}"}};
  applyHTTPRules(resp, req);
  ASSERT_EQ(resp.Assertions.size(), 1u);
  EXPECT_TRUE(resp.Assertions[0].Passed) << resp.Assertions[0].Error;
  EXPECT_EQ(resp.Assertions[0].Rule, "eq post");
  EXPECT_EQ(resp.FolderVars.size(), 1u);
  EXPECT_EQ(resp.Vars.size(), 1u);
}

TEST(MarkLabel, Forms) {
  Error failed("connection refused");
  EXPECT_EQ(httpMarkLabel("get", "https://h.test/a/b?x=1", "", nullptr, &failed, 12),
            "GET /a/b \u2192 error (12 ms)");
  httpClientResponse ok;
  ok.Status = 201;
  EXPECT_EQ(httpMarkLabel("POST", "http://h.test", "", &ok, nullptr, 3),
            "POST / \u2192 201 (3 ms)");
  std::string label = httpMarkLabel("GET", "http://h/", std::string(130, 'L'), &ok, nullptr, 1);
  EXPECT_EQ(label, std::string(119, 'L') + "\u2026");
  EXPECT_EQ(httpMarkLabel("GET", "http://h/x?password=1", " mine ", &ok, nullptr, 1),
            "mine \u2192 201 (1 ms)");
}

TEST(RedactURL, SecretsOnly) {
  EXPECT_EQ(
      redactURL("https://u:p%40ss@h/x?api_key=1&Token=2&page=3&key=4#frag"),
      "https://u:[REDACTED]@h/x?api_key=[REDACTED]&Token=[REDACTED]&page=3&key=[REDACTED]#frag");
  EXPECT_EQ(redactURL("https://u@h/x?q=1"), "https://u@h/x?q=1");
  EXPECT_EQ(redactURL("http://h/a@b"), "http://h/a@b");
}

// A failure's text repeats the URL in the forms the HTTP library writes it; none keeps the
// password, and a short one is hidden only where it is the URL's.
TEST(RedactFailure, TheURLsPasswordInEverySpelling) {
  struct Case {
    std::string text, url, want;
  };
  const std::vector<Case> cases = {
      {"Get \"http://u:Hunter2@127.0.0.1:9/x\": connection refused",
       "http://u:Hunter2@127.0.0.1:9/x",
       "Get \"http://u:[REDACTED]@127.0.0.1:9/x\": connection refused"},
      {"Failed to connect to u:Hunter2@127.0.0.1 port 9", "http://u:Hunter2@127.0.0.1:9/x",
       "Failed to connect to u:[REDACTED]@127.0.0.1 port 9"},
      {"auth Hunter2 rejected", "http://u:Hunter2@h/", "auth [REDACTED] rejected"},
      {"bad p@ss in http://u:p%40ss@h/", "http://u:p%40ss@h/",
       "bad [REDACTED] in http://u:[REDACTED]@h/"},
      {"http://u:pw@127.0.0.1:9/: Couldn't connect to server", "http://u:pw@127.0.0.1:9/",
       "http://u:[REDACTED]@127.0.0.1:9/: Couldn't connect to server"},
      {"Couldn't connect to server", "http://u:on@h/", "Couldn't connect to server"},
      {"request failed: --token abc", "http://h/", "request failed: --token [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactFailure(c.text, c.url), c.want) << c.text;
}

TEST(Targets, ViaAndJar) {
  httpClientRequest r;
  EXPECT_EQ(httpClientVia(r), "panel");
  EXPECT_EQ(httpJarTarget(r), "panel");
  r.Via = "SSH";
  r.EnvID = "e1";
  EXPECT_EQ(httpJarTarget(r), "panel");
  r.Via = "ssh";
  EXPECT_EQ(httpClientVia(r), "ssh");
  EXPECT_EQ(httpJarTarget(r), "ssh:e1");
}

}  // namespace
}  // namespace vl::modules::api_client
