/*
 * Feeds small YAML documents to the parser in the request role and checks what comes out: block
 * names and their order, key and value pairs, script and body text, or the error message. Most
 * tests go through Read and look blocks up by name, while the refusal test calls ParseYAML itself
 * because it needs the error. Tables of cases run under SCOPED_TRACE, so a failure shows the YAML
 * that caused it. The last test carries a fixture on through ReadRequest and back out through
 * formatYAML, which must reproduce its text.
 */
#include "bru/yaml_request.h"

#include <gtest/gtest.h>

#include "bru/request.h"
#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

// A failed parse is recorded as a test failure and gives an empty File, so the calling test runs
// on instead of stopping here.
File Read(std::string_view text) {
  auto f = ParseYAML(text, RoleRequest);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

// Keeps the order of `Blocks`, so one comparison catches a missing block, an extra one and a wrong
// position.
std::vector<std::string> Names(const File& f) {
  std::vector<std::string> out;
  for (const BlockPtr& b : f.Blocks) out.push_back(b->Name);
  return out;
}

TEST(YAMLRequest, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The type under `info` decides which section is looked for: a graphql item with an `http`
  // section is refused, not read as HTTP. A section that is a list, such as `http: [a]`, counts as
  // no section. The method appears in the message in upper case although the file says `fetch`.
  for (Case c : {
           Case{"info: {name: x}\n", "not an OpenCollection request"},
           Case{"info: {type: folder}\n", "a folder's settings, which belong in a folder.yml"},
           Case{
               "info: {type: grpc}\n",
               "a gRPC request, which the panel does not open: it sends HTTP and GraphQL requests"},
           Case{"info: {type: mock}\n",
                "a \"mock\" item, which the panel does not open: it sends HTTP and GraphQL "
                "requests"},
           Case{"info: {type: graphql}\nhttp: {url: x}\n",
                "no graphql section, which is where a request's method and URL go"},
           Case{"info: {type: http}\nhttp: [a]\n",
                "no http section, which is where a request's method and URL go"},
           Case{"http: {method: fetch}\n", "its method FETCH is not one the panel sends"},
       }) {
    SCOPED_TRACE(c.text);
    auto f = ParseYAML(c.text, RoleRequest);
    // Stops the test here, because the next line reads an error that a successful result does not
    // hold.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
  }
  auto f = ParseYAML("docs: x\n", RoleRequest);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrNotRequest()));
  // A folder document has no request section either, but it names an item type, so its error must
  // stay distinct from the one that callers skip silently.
  EXPECT_FALSE(ParseYAML("info: {type: folder}\n", RoleRequest).error().Is(ErrNotRequest()));
}

TEST(YAMLRequest, KindAndMethod) {
  // Without an `info` section the meta block still gets an empty name and the type taken from the
  // section's key. A missing method reads as GET, and missing body and auth read as "none".
  File h = Read("http: {url: /x}\n");
  EXPECT_EQ(Names(h), (std::vector<std::string>{"meta", "get"}));
  EXPECT_EQ(pairs(h.Block("meta")), (std::vector<Pair>{{"name", ""}, {"type", "http"}}));
  EXPECT_EQ(pairs(h.Block("get")),
            (std::vector<Pair>{{"url", "/x"}, {"body", "none"}, {"auth", "none"}}));
  // An empty graphql section defaults to POST, and its body mode is "graphql" even though it has
  // no body.
  File g = Read("graphql: {}\n");
  EXPECT_NE(g.Block("post"), nullptr);
  EXPECT_EQ(g.Block("post")->Value("body"), "graphql");
  // Type and method are trimmed and matched without regard to case, so ' Patch ' gives a block
  // named "patch". The number 4 comes back as text.
  File p = Read("info: {type: ' HTTP ', name: n, seq: 4}\nhttp: {method: ' Patch '}\n");
  EXPECT_NE(p.Block("patch"), nullptr);
  EXPECT_EQ(p.Block("meta")->Value("seq"), "4");
}

TEST(YAMLRequest, ParamsHeadersAndLists) {
  // One document with a well-formed and an odd entry in several lists, so that the checks below
  // also show what becomes of entries with the wrong shape.
  File f = Read(
      "http:\n  params:\n    - {name: id, value: 1, type: Path}\n    - {name: q, value: a, "
      "disabled: "
      "true}\n    - plain\n  headers:\n    - {name: A, value: b}\n    - 7\n"
      "runtime:\n  variables:\n    - {name: v, value: {type: string, data: d}}\n"
      "  actions:\n    - {type: set-variable, phase: after-response, variable: {name: t},"
      " selector: {expression: res.body.t}}\n"
      "    - {type: set-variable, phase: before-request, variable: {name: u}}\n"
      "  assertions:\n    - {expression: res.status, operator: eq, value: 200}\n"
      "    - {expression: res.body, operator: isEmpty}\n"
      "    - {expression: x, operator: neq, value: ~}\n"
      "  scripts:\n    - {type: before-request, code: one}\n"
      "    - {type: before-request, code: two}\n    - {type: tests, code: ''}\n"
      "    - {type: after-response, code: three}\n");
  // The integer 1 becomes the text "1", and "Path" matches despite its capital.
  EXPECT_EQ(pairs(f.Block("params:path")), (std::vector<Pair>{{"id", "1"}}));
  // A parameter without a type goes to the query block, and a true third field of the pair marks
  // it disabled. The bare scalar `plain` keeps its place as an empty pair, whereas the scalar 7
  // among the headers is dropped.
  EXPECT_EQ(pairs(f.Block("params:query")), (std::vector<Pair>{{"q", "a", true}, {"", ""}}));
  EXPECT_EQ(pairs(f.Block("headers")), (std::vector<Pair>{{"A", "b"}}));
  // A value given as a map with `type` and `data` is reduced to its data.
  EXPECT_EQ(pairs(f.Block("vars:pre-request")), (std::vector<Pair>{{"v", "d"}}));
  // The before-request action, which also has no selector, leaves no pair behind.
  EXPECT_EQ(pairs(f.Block("vars:post-response")), (std::vector<Pair>{{"t", "res.body.t"}}));
  // Operator and value are joined by one space. With a missing or null value the operator stands
  // alone, with no trailing space.
  EXPECT_EQ(pairs(f.Block("assert")),
            (std::vector<Pair>{{"res.status", "eq 200"}, {"res.body", "isEmpty"}, {"x", "neq"}}));
  // Two scripts of the same type do not add up: the later one replaces the earlier.
  EXPECT_EQ(textOf(f.Block("script:pre-request")), "two");
  EXPECT_EQ(textOf(f.Block("script:post-response")), "three");
  // Empty script code produces no block.
  EXPECT_EQ(f.Block("tests"), nullptr);
  // The block order is fixed and does not follow the document, where the path parameter comes
  // before the query ones.
  EXPECT_EQ(Names(f),
            (std::vector<std::string>{"meta", "get", "params:query", "params:path", "headers",
                                      "vars:pre-request", "vars:post-response", "assert",
                                      "script:pre-request", "script:post-response"}));
}

TEST(YAMLRequest, Auth) {
  struct Case {
    std::string_view auth;
    std::string_view mode;
    std::vector<Pair> block;
  };
  // An empty pair list here means that no auth block may exist, as for digest, which keeps just
  // its mode. For client_credentials an empty camel-case key falls back to the snake-case one (''
  // gives "snake"), while a filled one wins ("s" over "old"). Other grants keep nothing but the
  // grant type, in its own spelling: "Password" with a capital is not taken for the password
  // grant.
  for (const Case& c : std::vector<Case>{
           {"auth: ~", "none", {}},
           {"auth: Inherit", "inherit", {}},
           {"auth: [x]", "none", {}},
           {"auth: {username: u}", "none", {}},
           {"auth: {type: digest}", "digest", {}},
           {"auth: {type: basic, username: u, password: p}",
            "basic",
            {{"username", "u"}, {"password", "p"}}},
           {"auth: {type: bearer, token: t}", "bearer", {{"token", "t"}}},
           {"auth: {type: apikey, key: k, value: v, placement: Query}",
            "apikey",
            {{"key", "k"}, {"value", "v"}, {"placement", "queryparams"}}},
           {"auth: {type: apikey, key: k}",
            "apikey",
            {{"key", "k"}, {"value", ""}, {"placement", "header"}}},
           {"auth: {type: oauth2, grantType: authorization_code, clientId: c}",
            "oauth2",
            {{"grant_type", "authorization_code"}}},
           {"auth: {type: oauth2, flow: Password}", "oauth2", {{"grant_type", "Password"}}},
           {"auth: {type: oauth2, grantType: client_credentials, clientId: '', client_id: snake,"
            " clientSecret: s, client_secret: old, credentialsPlacement: basic,"
            " tokenPlacement: query, token_header_prefix: Bearer}",
            "oauth2",
            {{"grant_type", "client_credentials"},
             {"access_token_url", ""},
             {"client_id", "snake"},
             {"client_secret", "s"},
             {"scope", ""},
             {"username", ""},
             {"password", ""},
             {"credentials_placement", "basic_auth_header"},
             {"token_placement", "url"},
             {"token_header_prefix", "Bearer"}}},
       }) {
    SCOPED_TRACE(c.auth);
    // The section's key wins over runtime's, even when it is null.
    File f = Read("http:\n  " + std::string(c.auth) + "\nruntime:\n  auth: {type: bearer}\n");
    EXPECT_EQ(f.Block("get")->Value("auth"), c.mode);
    const Block* b = f.Block("auth:" + std::string(c.mode));
    if (c.block.empty()) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      // Compares the whole list, so the order of the pairs counts as well.
      EXPECT_EQ(b->Pairs, c.block);
    }
  }
  // With no `auth` key in the section, the one under `runtime` is used.
  File f = Read("http: {}\nruntime:\n  auth: {type: bearer, token: r}\n");
  EXPECT_EQ(f.Block("get")->Value("auth"), "bearer");
  EXPECT_EQ(f.Block("auth:bearer")->Value("token"), "r");
}

TEST(YAMLRequest, Bodies) {
  struct Case {
    std::string_view body;
    std::string_view mode;
    std::string_view block;
  };
  // An empty block name skips the block check below. A body that is a bare scalar reads as "none",
  // and an unfamiliar type such as Avro still comes through as a lower-case mode.
  for (Case c :
       {Case{"body: x", "none", ""}, Case{"body: {type: none}", "none", ""},
        Case{"body: {type: JSON}", "json", "body:json"},
        Case{"body: {type: xml, data: <a/>}", "xml", "body:xml"},
        Case{"body: {type: file, data: [{filePath: a}]}", "file", "body:file"},
        Case{"body: {type: multipart-form, data: [{name: a, value: b}, s]}", "multipartForm",
             "body:multipart-form"},
        Case{"body: {type: form-urlencoded, data: [{name: a, value: b}, s]}", "formUrlEncoded",
             "body:form-urlencoded"},
        Case{"body: {type: graphql}", "graphql", ""}, Case{"body: {type: Avro}", "avro", ""}}) {
    SCOPED_TRACE(c.body);
    File f = Read("http:\n  " + std::string(c.body) + "\n");
    EXPECT_EQ(f.Block("get")->Value("body"), c.mode);
    if (!c.block.empty()) {
      EXPECT_NE(f.Block(c.block), nullptr);
    }
  }
  File x = Read("http:\n  body: {type: xml, data: <a/>}\n");
  EXPECT_EQ(textOf(x.Block("body:xml")), "<a/>");
  File m = Read("http:\n  body: {type: multipart-form, data: [{name: a, value: b}, s]}\n");
  // A scalar row stays as an empty pair in a multipart body, but is dropped from a form-urlencoded
  // one below.
  EXPECT_EQ(pairs(m.Block("body:multipart-form")), (std::vector<Pair>{{"a", "b"}, {"", ""}}));
  File u = Read("http:\n  body: {type: form-urlencoded, data: [{name: a, value: b}, s]}\n");
  EXPECT_EQ(pairs(u.Block("body:form-urlencoded")), (std::vector<Pair>{{"a", "b"}}));
  File g = Read("graphql:\n  body: {query: '{ me }', variables: '{}'}\n");
  EXPECT_EQ(textOf(g.Block("body:graphql")), "{ me }");
  EXPECT_EQ(textOf(g.Block("body:graphql:vars")), "{}");
}

TEST(YAMLRequest, TheFixtureReadsAsARequest) {
  File f = Read(testing::Fixture("request.yml"));
  RequestFile read = ReadRequest(f);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.name, "Get user");
  EXPECT_EQ(read.seq, 3);
  EXPECT_EQ(read.request.Method, "GET");
  EXPECT_EQ(read.request.URL, "{{base}}/users/{{id}}");
  // Must stop the test on a wrong size, because the next line indexes the second header.
  ASSERT_EQ(read.request.Headers.size(), 2u);
  EXPECT_FALSE(read.request.Headers[1].Enabled);
  EXPECT_EQ(read.request.Auth.Type, "bearer");
  // Unedited, it is written back as read.
  EXPECT_EQ(formatYAML(f, RoleRequest).value_or(""), testing::Fixture("request.yml"));
}

}  // namespace
}  // namespace vl::bru
