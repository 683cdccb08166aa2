/*
 * Checks that writing a request back into its file changes what was edited and leaves the rest of
 * the text alone. Save runs the full path of parse, read, edit, write and format, and Unchanged
 * does the same with an edit that does nothing, so a difference in its result comes from the
 * writer's own normalising. Tests that care about bytes compare that text, while others call
 * WriteRequest directly and look at the blocks of the returned File. Inputs are short literals or
 * files loaded through Fixture.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "bru/request.h"
#include "bru/test_fixtures.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// A text that does not parse is reported with the parser's message, and the test goes on with an
// empty File. ASSERT_TRUE would not compile here, because it returns no value from a function that
// must return one.
File MustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

// The names come in file order, so a comparison with an expected list checks the order of the
// blocks as well as their presence.
std::vector<std::string> Names(const File& f) {
  std::vector<std::string> out;
  for (const BlockPtr& b : f.Blocks) out.push_back(b->Name);
  return out;
}

// Reads a request file and writes it back with `edit` applied to the request.
template <class Edit>
std::string Save(std::string_view text, Edit edit) {
  // The parsed file serves twice: the request is read from it, and it is then the base that
  // WriteRequest copies. Name and seq go back as read, so the edit is the one intended change.
  File f = MustParse(text);
  RequestFile r = ReadRequest(f);
  edit(r.request);
  return Format(WriteRequest(&f, r.name, r.seq, r.request));
}

std::string Unchanged(std::string_view text) {
  return Save(text, [](Request&) {});
}

// The fixtures must already be in the form the writer produces, since a missing pair or another
// order of pairs would show up as a difference.
TEST(WriteRequest, AnUnchangedSaveKeepsTheBytes) {
  for (const char* name : {"request.bru", "oauth2_browser.bru"}) {
    SCOPED_TRACE(name);
    std::string bytes = Fixture(name);
    EXPECT_EQ(Unchanged(bytes), bytes);
  }
}

// The first save may bring mixed line ends into one form, but a second save of that result must
// change nothing. Otherwise a file would drift a little with each save.
TEST(WriteRequest, AnUnchangedSaveOfATextWithCRsIsAFixedPoint) {
  struct Case {
    const char* name;
    std::string eol;     // the file's line end
    std::string body;    // the lines of the body:json block, joined by the line end
    bool mixed = false;  // LF lines in a file that holds a CR LF: the save writes CR LF throughout
  } cases[] = {
      {"LF", "\n", "  {\n    \"a\": 1\n  }"},
      {"CR LF", "\r\n", "  {\r\n    \"a\": 1\r\n  }"},
      {"lone CRs inside lines", "\n", "  {\"a\":\r1,\r\r\"b\": 2}\n  \rx"},
      {"CRs ending a line", "\r\n", "  \r\r\r\r\na"},
      {"CRs ending lines of a LF file", "\n", "  [1,\r\r\n  2]\r\n  \r", true},
  };
  for (const Case& c : cases) {
    // Puts the name of the case into a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.name);
    const std::string& n = c.eol;
    std::string in = "meta {" + n + "  name: n" + n + "  type: http" + n + "  seq: 1" + n + "}" +
                     n + n + "post {" + n + "  url: u" + n + "  body: json" + n + "  auth: none" +
                     n + "}" + n + n + "body:json {" + n + c.body + n + "}" + n;
    std::string once = Unchanged(in);
    // CR LF is folded to LF first so that the second replacement does not double a CR. "[1,\r\r\n"
    // becomes "[1,\r\n" and then "[1,\r\r\n" again, where the second step alone would give three
    // CRs. Lines that ended in a plain LF gain one CR.
    EXPECT_EQ(once, c.mixed ? ReplaceAll(ReplaceAll(in, "\r\n", "\n"), "\n", "\r\n") : in);
    EXPECT_EQ(Unchanged(once), once);
  }
}

// The counterpart of the test above: here the body differs from what the file holds, so setText
// strips the CRs before each line end instead of keeping the text as read.
TEST(WriteRequest, AChangedTextLosesTheCRsThatEndItsLines) {
  const std::string in = "post {\n  url: u\n  body: json\n  auth: none\n}\n";
  std::string got = Save(in, [](Request& r) {
    // RawLang is left as read from the file's "body: json", which is why the text lands in
    // body:json although the file had no such block.
    r.BodyMode = "raw";
    r.Body = "[1,\r\r\n2,\r\n3\r4]\r";
  });
  // The file keeps its LF line ends, and the lone CR inside a line stays.
  EXPECT_EQ(got.find("\r\n"), std::string::npos);
  // "[1,\r\r\n" loses both CRs, "2,\r\n" its one and the final "]\r" its last, while "3\r4" keeps
  // the CR because no line ends there.
  EXPECT_NE(got.find("body:json {\n  [1,\n  2,\n  3\r4]\n}\n"), std::string::npos) << got;
  EXPECT_EQ(Unchanged(got), got);
}

TEST(WriteRequest, OneChangedHeaderChangesOnlyTheHeadersBlock) {
  std::string bytes = Fixture("request.bru");
  std::string got = Save(bytes, [](Request& r) { r.Headers[0].Value = "text/plain"; });
  std::string want =
      ReplaceAll(bytes, "  Content-Type: application/json\n", "  Content-Type: text/plain\n");
  // Guards the test itself: if the fixture no longer held this header line, ReplaceAll would find
  // nothing and the comparison below would expect an unedited file.
  ASSERT_NE(want, bytes);
  EXPECT_EQ(got, want);

  // The same on a CR LF file with a byte-order mark and no final line end.
  std::string crlf = Fixture("crlf_bom_no_final_newline.bru");
  std::string base = Unchanged(crlf);  // adds the missing "type" to meta, nothing else
  EXPECT_EQ(base, ReplaceAll(crlf, "  seq: 1\r\n", "  seq: 1\r\n  type: http\r\n"));
  // The comparison starts from base and not from crlf, because the edited save adds the "type"
  // line too.
  EXPECT_EQ(Save(crlf, [](Request& r) { r.Headers[0].Value = "*/*"; }),
            ReplaceAll(base, "accept: text/plain", "accept: */*"));
}

// With no file given, each block comes from the request. The method is trimmed and lowered, the
// header with a blank key is dropped, and a pre-request script of white space alone gives no
// block.
TEST(WriteRequest, NewFile) {
  Request r;
  r.Method = " Post ";
  r.URL = "https://x/y";
  r.Headers = {{.Key = " a ", .Value = "1"}, {.Key = "  ", .Value = "dropped"}};
  r.Auth = {.Type = "bearer", .Token = "t"};
  r.BodyMode = "raw";
  r.RawLang = "json";
  r.Body = "{}";
  r.PreScript = " \n\t";
  r.PostScript = "p";
  r.Tests = "t";
  // Headers stand before the auth and body blocks although WriteRequest sets them later, so this
  // text also pins the order in which new blocks are placed.
  EXPECT_EQ(Format(WriteRequest(nullptr, "New", 1, r)),
            "meta {\n  name: New\n  type: http\n  seq: 1\n}\n\n"
            "post {\n  url: https://x/y\n  body: json\n  auth: bearer\n}\n\n"
            "headers {\n  a: 1\n}\n\n"
            "auth:bearer {\n  token: t\n}\n\n"
            "body:json {\n  {}\n}\n\n"
            "script:post-response {\n  p\n}\n\n"
            "tests {\n  t\n}\n");
}

// WriteRequest gets the caller's File by pointer and must edit its copy. A dropped block and a
// changed method are the edits that would show in the original if the two shared more than their
// blocks.
TEST(WriteRequest, GivenFileIsNotChanged) {
  File f = MustParse(Fixture("request.bru"));
  RequestFile r = ReadRequest(f);
  r.request.Headers.clear();
  r.request.Method = "DELETE";
  File out = WriteRequest(&f, "x", 9, r.request);
  EXPECT_EQ(Format(f), Fixture("request.bru"));
  EXPECT_EQ(out.Block("headers"), nullptr);
}

// The timeout pair and the docs block check that a change of method renames the block in place and
// keeps what the request does not carry. A method outside the known set falls back to get.
TEST(WriteRequest, Methods) {
  std::string file =
      "meta {\n  name: a\n  type: http\n  seq: 1\n}\n\npost {\n  url: u\n"
      "  body: none\n  auth: none\n  timeout: 5\n}\n\ndocs {\n  d\n}\n";
  EXPECT_EQ(Save(file, [](Request& r) { r.Method = "PUT"; }), ReplaceAll(file, "post {", "put {"));
  EXPECT_EQ(Save(file, [](Request& r) { r.Method = "  Patch "; }),
            ReplaceAll(file, "post {", "patch {"));
  EXPECT_EQ(Save(file, [](Request& r) { r.Method = "FETCH"; }),
            ReplaceAll(file, "post {", "get {"));
}

// Each case gives the auth word and blocks in the file, then the auth set in the request, and
// expects the word and the auth blocks after the save. Digest blocks remain in all their cases
// because writeAuth never removes that kind.
TEST(WriteRequest, Auth) {
  const std::string basic = "auth:basic {\n  username: u\n  password: p\n}\n";
  const std::string bearer = "auth:bearer {\n  token: t\n}\n";
  const std::string apikey = "auth:apikey {\n  key: k\n  value: v\n  placement: header\n}\n";
  const std::string digest = "auth:digest {\n  username: d\n}\n";
  const std::string fetched = "auth:oauth2 {\n  grant_type: client_credentials\n}\n";
  const std::string browser = "auth:oauth2 {\n  grant_type: authorization_code\n}\n";
  struct Case {
    const char* name;
    std::string mode;    // the method block's auth word
    std::string blocks;  // the file's auth blocks
    Auth auth;
    std::string word;                // the auth word written
    std::vector<std::string> names;  // the auth blocks afterwards
  } cases[] = {
      {"digest kept by an unchanged none",
       "digest",
       digest,
       {.Type = "none"},
       "digest",
       {"auth:digest"}},
      {"digest replaced by basic",
       "digest",
       digest,
       {.Type = "basic"},
       "basic",
       {"auth:basic", "auth:digest"}},
      {"digest replaced by inherit",
       "digest",
       digest,
       {.Type = "inherit"},
       "inherit",
       {"auth:digest"}},
      {"basic to bearer",
       "basic",
       basic,
       {.Type = "bearer", .Token = "t"},
       "bearer",
       {"auth:bearer"}},
      {"to none removes what the panel can rebuild",
       "basic",
       basic + bearer + apikey + fetched + digest,
       {.Type = "none"},
       "none",
       {"auth:digest"}},
      {"a browser flow stays whatever replaces it",
       "oauth2",
       basic + browser,
       {.Type = "bearer", .Token = "t"},
       "bearer",
       {"auth:bearer", "auth:oauth2"}},
      {"a browser flow kept by an unchanged none",
       "oauth2",
       browser,
       {.Type = "none"},
       "oauth2",
       {"auth:oauth2"}},
      {"typed token with its own prefix",
       "none",
       bearer,
       {.Type = "oauth2", .Token = "abc", .Prefix = " Token ", .Grant = "token"},
       "apikey",
       {"auth:apikey"}},
      {"typed token with prefix bearer",
       "none",
       apikey,
       {.Type = "oauth2", .Token = "abc", .Prefix = "bEaReR", .Grant = "token"},
       "bearer",
       {"auth:bearer"}},
      {"typed token without prefix",
       "none",
       "",
       {.Type = "oauth2", .Token = "abc", .Grant = "token"},
       "bearer",
       {"auth:bearer"}},
      {"a word outside the table", "basic", basic, {.Type = "kerberos"}, "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MustParse("get {\n  url: u\n  auth: " + c.mode + "\n}\n" + c.blocks);
    RequestFile r = ReadRequest(f);
    // Auth is replaced whole, so a case does not depend on how ReadRequest understood the blocks
    // in the file.
    r.request.Auth = c.auth;
    File out = WriteRequest(&f, "n", 1, r.request);
    EXPECT_EQ(out.Block("get")->Value("auth"), c.word);
    std::vector<std::string> names;
    for (const std::string& n : Names(out)) {
      // The written file also holds meta and the method block, which these cases do not compare.
      if (n.starts_with("auth:")) names.push_back(n);
    }
    EXPECT_EQ(names, c.names);
  }
  // The untouched digest block keeps its text.
  std::string file =
      "meta {\n  name: n\n  type: http\n  seq: 1\n}\n\nget {\n  url: u\n"
      "  body: none\n  auth: digest\n}\n\n" +
      digest;
  // The text spells out name, type, seq, url, body and auth, so the writer has no pair to add and
  // the comparison can be exact.
  EXPECT_EQ(Unchanged(file), file);
}

// Only a Bearer prefix or none fits auth:bearer. Another prefix needs the apikey form, where
// prefix and token are joined with one space into the header's value.
TEST(WriteRequest, TypedTokenBecomesAnAuthorizationHeader) {
  std::string got = Save("get {\n  url: u\n}\n", [](Request& r) {
    r.Auth = {.Type = "oauth2", .Token = "abc", .Prefix = "Token", .Grant = "token"};
  });
  EXPECT_NE(got.find("auth:apikey {\n  key: Authorization\n  value: Token abc\n"
                     "  placement: header\n}"),
            std::string::npos)
      << got;
}

// The file mixes settings the request carries with two it does not, x_audience and
// refresh_token_url. Those two must keep their values and their places, whichever grant is saved.
TEST(WriteRequest, OAuth2KeepsSettingsItDoesNotModel) {
  std::string file =
      "get {\n  url: u\n  auth: oauth2\n}\n\nauth:oauth2 {\n  grant_type: client_credentials\n"
      "  x_audience: api\n  username: stale\n  client_id: old\n  password: stale\n"
      "  refresh_token_url: r\n}\n";
  // The user name and password are filled in although this grant does not use them, to show that
  // they are not written. The prefix of one space is trimmed to an empty value.
  Auth cc = {.Type = "oauth2",
             .Prefix = " ",
             .Grant = "client_credentials",
             .AccessTokenURL = "https://t",
             .ClientID = "id",
             .OAuthUsername = "ru",
             .OAuthPassword = "rp",
             .CredentialsIn = "basic",
             .TokenIn = "header"};
  // The stale username and password go, client_id is updated where it stood, and the keys the file
  // lacked follow refresh_token_url in the order writeAuth lists them.
  std::string got = Save(file, [&](Request& r) { r.Auth = cc; });
  EXPECT_NE(got.find("auth:oauth2 {\n  grant_type: client_credentials\n  x_audience: api\n"
                     "  client_id: id\n  refresh_token_url: r\n  access_token_url: https://t\n"
                     "  client_secret: \n  scope: \n"
                     "  credentials_placement: basic_auth_header\n  token_placement: header\n"
                     "  token_header_prefix: \n}"),
            std::string::npos)
      << got;
  cc.Grant = "password";
  cc.TokenIn = "query";
  // This save starts from the original file again, not from the last result. The username and
  // password pairs are therefore still there and take "ru" and "rp" in their old places.
  got = Save(file, [&](Request& r) { r.Auth = cc; });
  EXPECT_NE(got.find("auth:oauth2 {\n  grant_type: password\n  x_audience: api\n"
                     "  username: ru\n  client_id: id\n  password: rp\n  refresh_token_url: r\n"
                     "  access_token_url: https://t\n  client_secret: \n  scope: \n"
                     "  credentials_placement: basic_auth_header\n  token_placement: url\n"
                     "  token_header_prefix: \n}"),
            std::string::npos)
      << got;
}

// Covers how rows turn into pairs: trimmed keys, values with their spaces, a blank key dropped and
// a row switched off.
TEST(WriteRequest, Rows) {
  std::string got = Save("get {\n  url: u\n}\nheaders {\n  old: 1\n}\n", [](Request& r) {
    r.Headers = {{.Key = " a b ", .Value = " spaced ", .Description = "not written"},
                 {.Key = "", .Value = "x"},
                 {.Key = "off", .Value = "1", .Enabled = false}};
    r.Asserts = {{.Key = "res.body total", .Value = "gt 1"}};
    r.PathVars = {{.Key = "id", .Value = "7"}};
  });
  // The first space after the colon is the separator and the second belongs to the value " spaced
  // ", whose last space is kept too. A header key with a space inside is quoted, and a disabled
  // row is marked with "~".
  EXPECT_NE(got.find("headers {\n  \"a b\":  spaced \n  ~off: 1\n}"), std::string::npos) << got;
  // Unlike the header key above, an assert key with a space is written without quotes.
  EXPECT_NE(got.find("assert {\n  res.body total: gt 1\n}"), std::string::npos) << got;
  EXPECT_NE(got.find("params:path {\n  id: 7\n}"), std::string::npos) << got;
}

// An emptied list, a script of blank lines and an empty body each take their block with them, so
// no empty blocks are left in the file.
TEST(WriteRequest, EmptiedBlocksAreRemoved) {
  File f = MustParse(
      "get {\n  url: u\n}\nheaders {\n  a: 1\n}\nscript:pre-request {\n  x\n}\n"
      "body:json {\n  {}\n}\nbody:xml {\n  <a/>\n}\n");
  RequestFile r = ReadRequest(f);
  r.request.Headers.clear();
  r.request.PreScript = " \r\n\t\n";
  r.request.PostScript = "a\r\nb\r\n";
  r.request.BodyMode = "raw";
  r.request.RawLang = "xml";
  // The language is now xml, so the empty text removes body:xml. The json text belongs to another
  // block, which this save does not write.
  r.request.Body = "";
  File out = WriteRequest(&f, "n", 1, r.request);
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{"meta", "get", "body:json", "script:post-response"}));
  // This compares pointers, not contents: the copy still shares the very block of the given file.
  EXPECT_EQ(out.Block("body:json"), f.Block("body:json"));  // left as it was
  EXPECT_EQ(out.Block("script:post-response")->Text, "a\nb\n");
  // The word follows the mode and language, even though the body:xml block itself is gone.
  EXPECT_EQ(out.Block("get")->Value("body"), "xml");
}

// Checks the body word and the raw block separately, because the raw text is stored even when
// another kind of body is selected. The input has no body blocks, so the block found afterwards
// was made by this save.
TEST(WriteRequest, Bodies) {
  struct Case {
    const char* name;
    std::string body;  // body word read from the file
    std::string mode, lang;
    std::string word;      // body word written
    std::string rawBlock;  // the block the raw body lands in
  } cases[] = {
      {"sparql stays sparql", "sparql", "raw", "text", "sparql", "body:sparql"},
      {"text", "text", "raw", "text", "text", "body:text"},
      {"other language is text", "json", "raw", "yaml", "text", "body:text"},
      {"none still writes the raw block", "json", "none", "xml", "none", "body:xml"},
      {"binary", "none", "binary", "json", "file", "body:json"},
      {"graphql", "none", "graphql", "json", "graphql", "body:json"},
      {"form-data", "none", "form-data", "json", "multipartForm", "body:json"},
      {"urlencoded", "none", "urlencoded", "json", "formUrlEncoded", "body:json"},
      {"unknown mode", "none", "protobuf", "json", "none", "body:json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MustParse("post {\n  url: u\n  body: " + c.body + "\n}\n");
    RequestFile r = ReadRequest(f);
    r.request.BodyMode = c.mode;
    r.request.RawLang = c.lang;
    r.request.Body = "B";
    File out = WriteRequest(&f, "n", 1, r.request);
    EXPECT_EQ(out.Block("post")->Value("body"), c.word);
    // Ends the test on a missing block, as the next line dereferences the pointer.
    ASSERT_NE(out.Block(c.rawBlock), nullptr);
    EXPECT_EQ(out.Block(c.rawBlock)->Text, "B");
  }
}

// All three kinds of body are filled while the mode is form-data. Each gets its block, and the
// mode shows in the word "multipartForm" alone.
TEST(WriteRequest, FormsAndFiles) {
  std::string got = Save("post {\n  url: u\n}\n", [](Request& r) {
    r.BodyMode = "form-data";
    // A file row is written from its file name, the others from their value. The content type is
    // added to both kinds, and the row without a type is treated as plain text.
    r.FormData = {{.Key = "pic", .Type = "file", .FileName = "a.png", .ContentType = "image/png"},
                  {.Key = "note", .Value = "hi", .Type = "text", .ContentType = "text/plain"},
                  {.Key = "off", .Value = "x", .Enabled = false},
                  {.Key = " ", .Value = "dropped"}};
    r.Binary = {"b.bin", "application/octet-stream"};
    r.URLEncoded = {{.Key = "q", .Value = "1"}};
  });
  EXPECT_NE(got.find("body:multipart-form {\n  pic: @file(a.png) @contentType(image/png)\n"
                     "  note: hi @contentType(text/plain)\n  ~off: x\n}"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("body:file {\n  file: @file(b.bin) @contentType(application/octet-stream)\n}"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("body:form-urlencoded {\n  q: 1\n}"), std::string::npos) << got;
  EXPECT_NE(got.find("  body: multipartForm\n"), std::string::npos) << got;
  // Emptied, they go.
  File f = MustParse(got);
  RequestFile r = ReadRequest(f);
  r.request.FormData.clear();
  r.request.Binary = {};
  File out = WriteRequest(&f, "n", 1, r.request);
  EXPECT_EQ(out.Block("body:multipart-form"), nullptr);
  EXPECT_EQ(out.Block("body:file"), nullptr);
}

// Where the post-response script is written depends on which blocks the given file has, so each
// layout needs its own case.
TEST(WriteRequest, ScriptsAndTests) {
  // A file with tests and no post-response script keeps the script in tests.
  File old = MustParse("get {\n}\ntests {\n  t\n}\n");
  RequestFile r = ReadRequest(old);
  r.request.PostScript = "changed";
  File out = WriteRequest(&old, "n", 1, r.request);
  EXPECT_EQ(out.Block("tests")->Text, "changed");
  EXPECT_EQ(out.Block("script:post-response"), nullptr);
  // With both blocks each keeps its own text.
  File both = MustParse("get {\n}\nscript:post-response {\n  p\n}\ntests {\n  t\n}\n");
  // Nothing is edited here: the check is that two scripts read from two blocks are not swapped or
  // merged when written.
  r = ReadRequest(both);
  out = WriteRequest(&both, "n", 1, r.request);
  EXPECT_EQ(out.Block("script:post-response")->Text, "p");
  EXPECT_EQ(out.Block("tests")->Text, "t");
}

// Both query blocks are gone after the save. The params:query block that takes over holds the rows
// of the first one, "a: 1".
TEST(WriteRequest, QueryBecomesParamsQuery) {
  std::string got = Unchanged(
      "meta {\n  name: n\n  type: http\n  seq: 1\n}\n\nget {\n  url: u\n"
      "  body: none\n  auth: none\n}\n\nquery {\n  a: 1\n}\n\nquery {\n"
      "  b: 2\n}\n");
  EXPECT_EQ(got,
            "meta {\n  name: n\n  type: http\n  seq: 1\n}\n\nget {\n  url: u\n  body: none\n"
            "  auth: none\n}\n\nparams:query {\n  a: 1\n}\n");
}

// Lists the changes a save makes even without an edit. Existing pairs are corrected in place and
// missing ones are appended, so a meta block holding just "type: graphql" comes back as type,
// name, seq, with http because the request has no graphql body.
TEST(WriteRequest, WhatAnUnchangedSaveNormalises) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"type and seq added", "meta {\n  name: n\n}\nget {\n  body: none\n  auth: none\n}\n",
       "meta {\n  name: n\n  type: http\n  seq: 0\n}\nget {\n  body: none\n  auth: none\n  url: "
       "\n}\n"},
      {"seq that is no number", "meta {\n  name: n\n  type: http\n  seq: x1\n}\n",
       "meta {\n  name: n\n  type: http\n  seq: 0\n}\n"},
      {"type follows the body", "meta {\n  type: graphql\n}\n",
       "meta {\n  type: http\n  name: n\n  seq: 0\n}\n"},
      {"empty body and auth", "get {\n  url: u\n  body:\n  auth:\n}\n",
       "get {\n  url: u\n  body: none\n  auth: none\n}\n"},
      {"unknown body word", "get {\n  url: u\n  body: avro\n  auth: none\n}\n",
       "get {\n  url: u\n  body: none\n  auth: none\n}\n"},
      {"apikey placement",
       "get {\n  url: u\n  body: none\n  auth: apikey\n}\nauth:apikey {\n"
       "  key: k\n  value: v\n  placement: cookie\n}\n",
       "get {\n  url: u\n  body: none\n  auth: apikey\n}\nauth:apikey {\n  key: k\n  value: v\n"
       "  placement: header\n}\n"},
      {"content-type mark moves to the end",
       "get {\n  url: u\n  body: none\n  auth: none\n}\n"
       "body:multipart-form {\n  f: @contentType(text/csv) a,b\n}\n",
       "get {\n  url: u\n  body: none\n  auth: none\n}\nbody:multipart-form {\n"
       "  f: a,b @contentType(text/csv)\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MustParse(c.in);
    RequestFile r = ReadRequest(f);
    // The name is fixed to "n" so that a meta block without a name has a known value to compare.
    File out = WriteRequest(&f, "n", r.seq, r.request);
    std::string got = Format(out);
    // Only the blocks under test: meta is compared where the case is about it.
    if (!c.want.starts_with("meta")) {
      // A file without meta gets one from WriteRequest, which these cases do not expect in their
      // text.
      out.Remove("meta");
      got = Format(out);
    } else if (c.in.find("get {") == std::string::npos) {
      // A file holding meta alone gains a get block by default. The case that has both blocks in
      // its input takes neither branch and is compared whole.
      out.Remove("get");
      got = Format(out);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vl::bru
