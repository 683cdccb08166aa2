/*
 * Checks how collection file text turns into the workbench request, and how that request maps to
 * and from JSON. Most tests build a small file as a string, parse it, run ReadRequest on the
 * result and compare the fields, often from a table of cases. Parsing is therefore exercised along
 * with reading, and a parse failure is reported by the helper before the comparisons run. The mark
 * splitter and the sendable checks are also called directly. Notes are compared by their full text
 * or their opening words, so rewording one in the reader means changing it here.
 */
#include "bru/request.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"
#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the test goes on with an empty File, so further failures may follow from the first one.
File MustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

RequestFile Read(std::string_view text) { return ReadRequest(MustParse(text)); }

// Repeated here because the reader's own constant sits in an unnamed namespace. The leading space
// matters, since it joins two sentences.
const std::string kKept = " It is kept in the file unless you pick another scheme here.";

// Reads one whole fixture, so that blocks are checked side by side and not only one at a time as
// in the tables below.
TEST(ReadRequest, Fixture) {
  RequestFile r = ReadRequest(MustParse(testing::Fixture("request.bru")));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.name, "Create order");
  EXPECT_EQ(r.seq, 3);
  EXPECT_TRUE(r.notes.empty());
  const Request& q = r.request;
  EXPECT_EQ(q.Method, "POST");
  EXPECT_EQ(q.URL, "{{base}}/orders?draft=1");
  // The rows come from the query block, not from the URL: "verbose" is disabled and does not
  // appear in the URL, yet it is a row.
  EXPECT_EQ(q.Params, (std::vector<Row>{{.Key = "draft", .Value = "1"},
                                        {.Key = "verbose", .Value = "true", .Enabled = false}}));
  EXPECT_EQ(q.Headers.size(), 3u);
  EXPECT_EQ(q.Headers[1].Key, "X Trace");
  EXPECT_FALSE(q.Headers[2].Enabled);
  // The comparison covers every field of Auth, so a stray value in another scheme's field would
  // fail as well.
  EXPECT_EQ(q.Auth, (Auth{.Type = "bearer", .Token = "{{token}}"}));
  EXPECT_EQ(q.BodyMode, "raw");
  EXPECT_EQ(q.RawLang, "json");
  // The text is expected without the indentation it has inside its block, while the JSON's own two
  // spaces remain.
  EXPECT_EQ(q.Body, "{\n  \"item\": \"book\",\n  \"count\": 2\n}");
  EXPECT_EQ(q.PreScript, "bru.setVar(\"n\", 1);\nif (x) {\n}");
  // An older file's tests block is its post-response script.
  EXPECT_EQ(q.PostScript,
            "test(\"created\", function() {\n  expect(res.status).to.equal(201);\n});");
  EXPECT_EQ(q.Tests, "");
  EXPECT_EQ(q.PreVars, (std::vector<Row>{{.Key = "started", .Value = "{{$timestamp}}"}}));
  EXPECT_EQ(q.Asserts.size(), 2u);
  EXPECT_TRUE(q.PathVars.empty());
  EXPECT_TRUE(q.FormData.empty());
}

// The upper-case "GET" block is not taken as a method, so this file has no request although it has
// a url pair.
TEST(ReadRequest, NoMethodBlock) {
  RequestFile r = Read("meta {\n  name: Draft\n  seq: 4\n}\nGET {\n  url: x\n}\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "no request in this file (no get, post, put, \xE2\x80\xA6 block)");
  EXPECT_EQ(r.name, "Draft");
  EXPECT_EQ(r.seq, 4);
  // The reader returns before it touches the request, so even BodyMode is still empty and not
  // "none".
  EXPECT_EQ(r.request, Request{});
}

// Order in the file decides, not the kind of method: post stands first here and wins over get.
TEST(ReadRequest, FirstMethodBlockWins) {
  RequestFile r = Read("post {\n  url: a\n}\nget {\n  url: b\n}\n");
  EXPECT_EQ(r.request.Method, "POST");
  EXPECT_EQ(r.request.URL, "a");
}

// Covers signs, text that isn't a plain decimal number, and the edges of the 64-bit range. The
// value -9223372036854775808 fits exactly, while one further down is held at the same minimum.
TEST(ReadRequest, Seq) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The meta string is the inside of the meta block; an empty one leaves the block without a seq
  // pair, and "~seq" gives a disabled pair. Both read as 0.
  struct Case {
    std::string meta;
    int64_t want;
  } cases[] = {
      {"  seq: 7\n", 7},
      {"  seq: +5\n", 5},
      {"  seq: -3\n", -3},
      {"  seq: abc\n", 0},
      {"  seq: 7a\n", 0},
      {"  seq: 1_000\n", 0},
      {"  seq: 0x10\n", 0},
      {"  seq: +\n", 0},
      {"  seq: \n", 0},
      {"", 0},
      {"  ~seq: 9\n", 0},
      {"  seq: 9223372036854775807\n", kMax},
      {"  seq: 9223372036854775808\n", kMax},
      {"  seq: 123456789012345678901234567890\n", kMax},
      {"  seq: -9223372036854775808\n", kMin},
      {"  seq: -9223372036854775809\n", kMin},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all cases share the same check below.
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(Read("meta {\n" + c.meta + "}\nget {\n}\n").seq, c.want);
  }
}

// Each row pairs a body word with blocks that may or may not belong to it. With "json" and only an
// xml block the body stays empty, whereas "none" takes the xml text because its json block is
// empty.
TEST(ReadRequest, BodyModes) {
  struct Case {
    const char* name;
    std::string body;    // the method block's "body" value; empty: no pair
    std::string blocks;  // further blocks
    // The text is expected even for modes that do not send it: "graphql" with a body:text block
    // gives the language "text" and the body "t".
    std::string mode, lang, text;
    // Body notes are whole as listed, without the sentence on keeping the scheme that auth notes
    // get.
    std::vector<std::string> notes;
  } cases[] = {
      {"no body pair", "", "", "none", "json", "", {}},
      {"json", "json", "body:json {\n  {}\n}\n", "raw", "json", "{}", {}},
      {"json without its block", "json", "body:xml {\n  <a/>\n}\n", "raw", "json", "", {}},
      {"xml", "xml", "body:xml {\n  <a/>\n}\n", "raw", "xml", "<a/>", {}},
      {"text", "text", "body:text {\n  hi\n}\n", "raw", "text", "hi", {}},
      {"sparql",
       "sparql",
       "body:sparql {\n  SELECT *\n}\n",
       "raw",
       "text",
       "SELECT *",
       {"Its body is SPARQL, which the panel sends as plain text; it is saved back as SPARQL."}},
      {"graphql falls back", "graphql", "body:text {\n  t\n}\n", "graphql", "text", "t", {}},
      {"multipart", "multipartForm", "", "form-data", "json", "", {}},
      {"urlencoded", "formUrlEncoded", "", "urlencoded", "json", "", {}},
      {"file", "file", "", "binary", "json", "", {}},
      {"none takes xml when json is empty",
       "none",
       "body:json {\n}\nbody:xml {\n  <x/>\n}\nbody:text {\n  t\n}\n",
       "none",
       "xml",
       "<x/>",
       {}},
      {"unknown word",
       "msgpack",
       "body:json {\n  {}\n}\n",
       "none",
       "json",
       "{}",
       {"Its body type \"msgpack\" is not one the panel knows, so no body is sent."}},
      {"case matters",
       "JSON",
       "",
       "none",
       "json",
       "",
       {"Its body type \"JSON\" is not one the panel knows, so no body is sent."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string method = "post {\n  url: u\n";
    // An empty word leaves the pair out altogether, which is how the first case tests a missing
    // body value.
    if (!c.body.empty()) method += "  body: " + c.body + "\n";
    RequestFile r = Read(method + "}\n" + c.blocks);
    EXPECT_EQ(r.request.BodyMode, c.mode);
    EXPECT_EQ(r.request.RawLang, c.lang);
    EXPECT_EQ(r.request.Body, c.text);
    EXPECT_EQ(r.notes, c.notes);
  }
}

// Goes through the schemes the panel sends, those it cannot, and both kinds of OAuth 2.0 grant. In
// the basic case a disabled password stands before the enabled one, and the enabled one must be
// read.
TEST(ReadRequest, AuthModes) {
  struct Case {
    const char* name;
    std::string method;  // pairs of the method block
    std::string blocks;
    // Fields not named in a case must come out empty. The password grant with its token in the URL
    // therefore also proves that no "Bearer" prefix is filled in there.
    Auth want;
    // Without a grant the note has two spaces before "flow", because the empty grant is put in as
    // it is.
    std::string note;  // without the sentence on keeping the scheme
  } cases[] = {
      {"no auth pair", "", "", {.Type = "none"}, ""},
      {"disabled auth pair", "  ~auth: digest\n", "", {.Type = "none"}, ""},
      {"inherit", "  auth: inherit\n", "", {.Type = "inherit"}, ""},
      {"basic",
       "  auth: basic\n",
       "auth:basic {\n  username: u\n  ~password: old\n  password: p\n}\n",
       {.Type = "basic", .Username = "u", .Password = "p"},
       ""},
      {"bearer",
       "  auth: bearer\n",
       "auth:bearer {\n  token: t\n}\n",
       {.Type = "bearer", .Token = "t"},
       ""},
      {"apikey in query",
       "  auth: apikey\n",
       "auth:apikey {\n  key: k\n  value: v\n  placement: queryparams\n}\n",
       {.Type = "apikey", .Key = "k", .Value = "v", .In = "query"},
       ""},
      {"apikey without placement",
       "  auth: apikey\n",
       "auth:apikey {\n  key: k\n}\n",
       {.Type = "apikey", .Key = "k", .In = "header"},
       ""},
      {"apikey missing block", "  auth: apikey\n", "", {.Type = "apikey", .In = "header"}, ""},
      {"digest",
       "  auth: digest\n",
       "auth:digest {\n  username: u\n}\n",
       {.Type = "none"},
       "It uses Digest auth, which the panel cannot send, so it is sent without credentials."},
      {"ntlm",
       "  auth: ntlm\n",
       "",
       {.Type = "none"},
       "It uses NTLM auth, which the panel cannot send, so it is sent without credentials."},
      {"awsv4",
       "  auth: awsv4\n",
       "",
       {.Type = "none"},
       "It uses AWS Signature v4 auth, which the panel cannot send, so it is sent without "
       "credentials."},
      {"wsse",
       "  auth: wsse\n",
       "",
       {.Type = "none"},
       "It uses WSSE auth, which the panel cannot send, so it is sent without credentials."},
      {"unknown word",
       "  auth: hawk\n",
       "",
       {.Type = "none"},
       "It uses hawk auth, which the panel cannot send, so it is sent without credentials."},
      {"oauth2 browser flow",
       "  auth: oauth2\n",
       "auth:oauth2 {\n  grant_type: authorization_code\n}\n",
       {.Type = "none"},
       "It uses OAuth 2.0 with the authorization code flow, which needs a person at a browser, "
       "so it is sent without credentials."},
      {"oauth2 without grant",
       "  auth: oauth2\n",
       "",
       {.Type = "none"},
       "It uses OAuth 2.0 with the  flow, which needs a person at a browser, so it is sent "
       "without credentials."},
      {"oauth2 client credentials",
       "  auth: oauth2\n",
       "auth:oauth2 {\n  grant_type: client_credentials\n  access_token_url: https://t\n"
       "  client_id: id\n  client_secret: s\n  scope: read\n}\n",
       {.Type = "oauth2",
        .Prefix = "Bearer",
        .Grant = "client_credentials",
        .AccessTokenURL = "https://t",
        .ClientID = "id",
        .ClientSecret = "s",
        .Scope = "read",
        .CredentialsIn = "body",
        .TokenIn = "header"},
       ""},
      {"oauth2 password grant, token in the URL",
       "  auth: oauth2\n",
       "auth:oauth2 {\n  grant_type: password\n  username: ru\n  password: rp\n"
       "  credentials_placement: basic_auth_header\n  token_placement: url\n}\n",
       {.Type = "oauth2",
        .Grant = "password",
        .OAuthUsername = "ru",
        .OAuthPassword = "rp",
        .CredentialsIn = "basic",
        .TokenIn = "query"},
       ""},
      {"oauth2 own prefix",
       "  auth: oauth2\n",
       "auth:oauth2 {\n  grant_type: client_credentials\n  token_header_prefix: Token\n}\n",
       {.Type = "oauth2",
        .Prefix = "Token",
        .Grant = "client_credentials",
        .CredentialsIn = "body",
        .TokenIn = "header"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFile r = Read("get {\n  url: u\n" + c.method + "}\n" + c.blocks);
    EXPECT_EQ(r.request.Auth, c.want);
    // An empty note in the table means that there must be no notes at all, not one empty note.
    if (c.note.empty()) {
      EXPECT_TRUE(r.notes.empty());
    } else {
      // Compares the whole list, so a second note would fail too. The body can't add one, as these
      // files have no body pair.
      EXPECT_EQ(r.notes, std::vector<std::string>{c.note + kKept});
    }
  }
}

// The reader handles auth before the body, and this order of notes is fixed here.
TEST(ReadRequest, AuthNoteComesBeforeBodyNote) {
  RequestFile r = Read("get {\n  auth: ntlm\n  body: sparql\n}\n");
  // Has to be an ASSERT, because the lines below index into the list.
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_TRUE(r.notes[0].starts_with("It uses NTLM auth"));
  EXPECT_TRUE(r.notes[1].starts_with("Its body is SPARQL"));
}

// An empty params:query block doesn't stop the fallback, and of two "query" blocks only the first
// is read: the row "b" must not appear.
TEST(ReadRequest, QueryFallback) {
  RequestFile old = Read("get {\n}\nparams:query {\n}\nquery {\n  a: 1\n}\nquery {\n  b: 2\n}\n");
  EXPECT_EQ(old.request.Params, (std::vector<Row>{{.Key = "a", .Value = "1"}}));
  // When both have rows, params:query wins although it comes later in the file.
  RequestFile both = Read("get {\n}\nquery {\n  a: 1\n}\nparams:query {\n  c: 3\n}\n");
  EXPECT_EQ(both.request.Params, (std::vector<Row>{{.Key = "c", .Value = "3"}}));
  // A disabled pair is a row: params:query then has rows and wins.
  RequestFile disabled = Read("get {\n}\nparams:query {\n  ~c: 3\n}\nquery {\n  a: 1\n}\n");
  EXPECT_EQ(disabled.request.Params,
            (std::vector<Row>{{.Key = "c", .Value = "3", .Enabled = false}}));
}

// With a post-response block the tests stay apart in their own field. The opposite case, a tests
// block alone, is covered by the fixture.
TEST(ReadRequest, ScriptsAndTests) {
  RequestFile both = Read("get {\n}\nscript:post-response {\n  post\n}\ntests {\n  t\n}\n");
  EXPECT_EQ(both.request.PostScript, "post");
  EXPECT_EQ(both.request.Tests, "t");
  RequestFile post = Read("get {\n}\nscript:post-response {\n  post\n}\n");
  EXPECT_EQ(post.request.PostScript, "post");
  EXPECT_EQ(post.request.Tests, "");
}

// Calls the splitter directly to pin its trimming. A value without a mark keeps its outer spaces;
// one with a mark loses them. An unclosed mark is plain text, and an empty one is removed and
// gives an empty type.
TEST(ContentType, Split) {
  struct Case {
    std::string in, value, type;
  } cases[] = {
      {"plain", "plain", ""},
      {"  untrimmed  ", "  untrimmed  ", ""},
      {"@file(a.png) @contentType(image/png)", "@file(a.png)", "image/png"},
      {"@contentType( text/csv )hello", "hello", "text/csv"},
      {"a @contentType(x) b @contentType(y)", "a b", "x"},
      {"a\t\n @contentType(x)", "a", "x"},
      {"a @contentType(x", "a @contentType(x", ""},
      {"a @contentType() ", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [value, type] = splitContentType(c.in);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(type, c.type);
  }
}

// A reference counts only when it is the whole value once the content type is taken off, so
// "x@file(a)" and "@file(a) tail" stay text rows with their full value.
TEST(ReadRequest, FileReferences) {
  struct Case {
    std::string value;
    Row want;
  } cases[] = {
      {"@file(/tmp/a.png) @contentType(image/png)",
       {.Key = "f", .Type = "file", .FileName = "/tmp/a.png", .ContentType = "image/png"}},
      {"@file(a (1).txt)", {.Key = "f", .Type = "file", .FileName = "a (1).txt"}},
      {"@file()", {.Key = "f", .Type = "file"}},
      {"hello @contentType(text/plain)",
       {.Key = "f", .Value = "hello", .Type = "text", .ContentType = "text/plain"}},
      {"x@file(a)", {.Key = "f", .Value = "x@file(a)", .Type = "text"}},
      {"@file(a) tail", {.Key = "f", .Value = "@file(a) tail", .Type = "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value goes through the parser as the single pair "f" of a multipart block, so it meets
    // the reader in the form a file would give.
    RequestFile r =
        Read("post {\n  body: multipartForm\n}\nbody:multipart-form {\n  f: " + c.value + "\n}\n");
    EXPECT_EQ(r.request.FormData, std::vector<Row>{c.want});
  }
  // A file body takes the first enabled pair that names a file, whatever its key.
  RequestFile body = Read(
      "post {\n  body: file\n}\nbody:file {\n  ~file: @file(old.bin)\n  note: x\n"
      "  other: @file(new.bin) @contentType(application/octet-stream)\n  file: @file(c)\n}\n");
  // The old.bin pair is disabled, "note" holds no reference, and the last pair comes too late, so
  // new.bin is chosen along with its type.
  EXPECT_EQ(body.request.Binary, (Binary{"new.bin", "application/octet-stream"}));
  EXPECT_EQ(body.request.BodyMode, "binary");
}

// The mode here is json, yet the form and GraphQL blocks must fill their fields. Were they
// dropped, the model would lack content that the file holds.
TEST(ReadRequest, FormsAndGraphQLAreReadWhateverTheMode) {
  RequestFile r = Read(
      "post {\n  body: json\n}\nbody:form-urlencoded {\n  a: 1\n}\nbody:graphql {\n  { me }\n}\n"
      "body:graphql:vars {\n  {\"a\": 1}\n}\n");
  EXPECT_EQ(r.request.URLEncoded, (std::vector<Row>{{.Key = "a", .Value = "1"}}));
  EXPECT_EQ(r.request.GraphQL, (GraphQL{"{ me }", "{\"a\": 1}"}));
}

TEST(Sendable, Modes) {
  File f = MustParse("auth:oauth2 {\n  grant_type: password\n}\n");
  // A grant the panel doesn't fetch itself, so "oauth2" must fail with this file and pass with the
  // one above.
  File browser = MustParse("auth:oauth2 {\n  grant_type: implicit\n}\n");
  // Run against the browser grant on purpose: these modes must pass whatever the file says about
  // OAuth 2.0.
  for (std::string_view m : {"", "none", "inherit", "basic", "bearer", "apikey"}) {
    EXPECT_TRUE(SendableIn(browser, m)) << m;
  }
  EXPECT_TRUE(SendableIn(f, "oauth2"));
  EXPECT_FALSE(SendableIn(browser, "oauth2"));
  EXPECT_FALSE(SendableIn(f, "digest"));
  // FetchesToken needs both the type and a fetched grant. A "token" grant fails on the grant, and
  // a bearer type fails although its grant would qualify.
  EXPECT_TRUE((Auth{.Type = "oauth2", .Grant = "client_credentials"}).FetchesToken());
  EXPECT_FALSE((Auth{.Type = "oauth2", .Grant = "token"}).FetchesToken());
  EXPECT_FALSE((Auth{.Type = "bearer", .Grant = "password"}).FetchesToken());
}

TEST(RequestJSON, Keys) {
  Request r;
  r.Method = "GET";
  r.Auth.Type = "none";
  r.FormData = {{.Key = "f", .Type = "file", .FileName = "a"}};
  // Pins key names, their order and what is left out. Empty lists are written as [] and empty
  // strings of the request as "", while auth and row fields marked for omission vanish, as does
  // "tests".
  EXPECT_EQ(json::Marshal(r),
            "{\"method\":\"GET\",\"url\":\"\",\"params\":[],\"pathVars\":[],\"headers\":[],"
            "\"auth\":{\"type\":\"none\"},\"bodyMode\":\"\",\"rawLang\":\"\",\"body\":\"\","
            "\"formData\":[{\"key\":\"f\",\"value\":\"\",\"enabled\":true,\"type\":\"file\","
            "\"fileName\":\"a\"}],\"urlEncoded\":[],\"binary\":{\"fileName\":\"\","
            "\"contentType\":\"\"},\"graphql\":{\"query\":\"\",\"variables\":\"\"},"
            "\"preScript\":\"\",\"postScript\":\"\",\"preVars\":[],\"postVars\":[],"
            "\"asserts\":[]}");
  // Once it has content the field must appear, which shows that its absence above came from being
  // empty.
  r.Tests = "t";
  EXPECT_TRUE(json::Marshal(r).find("\"tests\":\"t\"") != std::string::npos);

  // Reads an object with most keys absent; that must succeed, so a partial request is accepted.
  Request back;
  auto v = json::Parse(
      "{\"method\":\"POST\",\"auth\":{\"type\":\"oauth2\",\"accessTokenUrl\":\"u\","
      "\"tokenIn\":\"query\"},\"headers\":[{\"key\":\"a\",\"value\":\"b\",\"enabled\":false}]}");
  ASSERT_TRUE(v);
  ASSERT_TRUE(json::FromValue(*v, back));
  EXPECT_EQ(back.Method, "POST");
  EXPECT_EQ(back.Auth.AccessTokenURL, "u");
  EXPECT_EQ(back.Auth.TokenIn, "query");
  // Enabled is true by default in a Row, so false here proves that the key was really read.
  EXPECT_EQ(back.Headers, (std::vector<Row>{{.Key = "a", .Value = "b", .Enabled = false}}));
  // The arguments follow the order of the members: key, value, enabled, secret. The JSON form does
  // carry a secret variable's value, unlike a collection file.
  EXPECT_EQ(json::Marshal(Variable{"k", "v", true, true}),
            "{\"key\":\"k\",\"value\":\"v\",\"enabled\":true,\"secret\":true}");
}

}  // namespace
}  // namespace vl::bru
