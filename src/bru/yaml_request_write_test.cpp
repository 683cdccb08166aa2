/*
 * Checks that saving an edited request changes what was edited and leaves the rest of the YAML
 * text alone. Save takes the route through the request model: parse, ReadRequest, edit,
 * WriteRequest over the parsed file, format. SaveBlocks skips the model and edits the blocks
 * directly, which reaches states such as a seq of "0" or a missing method block. Both return the
 * whole text, so comments, quoting, blank lines and line endings are compared too. The OAuth2 test
 * calls writeYAMLAuth on a bare tree instead.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "bru/layout.h"
#include "bru/request.h"
#include "bru/test_fixtures.h"
#include "bru/yaml_request.h"

namespace vl::bru {
namespace {

using testing::Fixture;
using yaml::NodePtr;

// The file read, its request edited through the model and saved, as the API client does.
std::string Save(std::string_view text, const std::function<void(Request&)>& edit) {
  auto f = LayoutYAML.Parse(RoleRequest, text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  // The check above records the failure without stopping, so this return keeps the code below from
  // using a file that is not there.
  if (!f) return "";
  RequestFile read = ReadRequest(*f);
  Request req = read.request;
  edit(req);
  // Passing the parsed file lets the writer build on what was read, which is how comments and
  // unknown keys survive. Name and seq are handed back unchanged.
  auto out = LayoutYAML.Format(WriteRequest(&*f, read.name, read.seq, req), RoleRequest);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

TEST(YAMLWriteRequest, UnchangedRequestsComeBackAsRead) {
  const std::string text = Fixture("request.yml");
  EXPECT_EQ(Save(text, [](Request&) {}), text);
  // A leading byte order mark and CR LF line ends must survive a save without edits.
  std::string crlf = "\xEF\xBB\xBF" + ReplaceAll(text, "\n", "\r\n");
  EXPECT_EQ(Save(crlf, [](Request&) {}), crlf);
}

TEST(YAMLWriteRequest, OneChangedHeaderReencodesOnlyHttp) {
  // Mixes quote styles, comments, a flow list and a block scalar, so that re-encoding an entry
  // that did not change would show in the result.
  const std::string text =
      "# a comment above\n"
      "info:\n"
      "  name: 'A'   # kept\n"
      "  type: http\n"
      "http:\n"
      "  method: GET\n"
      "  url: \"/x\"\n"
      "  headers:\n"
      "    - name: H\n"
      "      value: one\n"
      "runtime:\n"
      "  variables: [{name: v, value: 1}]\n"
      "docs: |\n"
      "  text\n";
  // The changed `http` entry is written anew and gets a blank line on both sides. `info` keeps its
  // single quotes and the spacing before its comment, and `runtime` keeps its flow list.
  std::string out = Save(text, [](Request& r) { r.Headers[0].Value = "two"; });
  EXPECT_EQ(out,
            "# a comment above\n"
            "info:\n"
            "  name: 'A'   # kept\n"
            "  type: http\n"
            "\n"
            "http:\n"
            "  method: GET\n"
            "  url: \"/x\"\n"
            "  headers:\n"
            "    - name: H\n"
            "      value: two\n"
            "\n"
            "runtime:\n"
            "  variables: [{name: v, value: 1}]\n"
            "docs: |\n"
            "  text\n");
  // With CR LF the re-encoded entry gets CR LF too.
  std::string crlf = ReplaceAll(text, "\n", "\r\n");
  EXPECT_EQ(Save(crlf, [](Request& r) { r.Headers[0].Value = "two"; }),
            ReplaceAll(out, "\n", "\r\n"));
}

TEST(YAMLWriteRequest, ANewRequestFile) {
  Request req;
  req.Method = "POST";
  req.URL = "https://example.test/x";
  req.Headers = {Row{"Accept", "*/*"}};
  req.Auth.Type = "bearer";
  req.Auth.Token = "t";
  req.BodyMode = "raw";
  req.RawLang = "json";
  req.Body = "{}";
  File f = WriteRequest(nullptr, "New", 2, req);
  auto out = LayoutYAML.Format(f, RoleRequest);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "info:\n  name: New\n  type: http\n  seq: 2\n"
            "\n"
            "http:\n  method: POST\n  url: https://example.test/x\n"
            "  headers:\n    - name: Accept\n      value: \"*/*\"\n"
            "  body:\n    type: json\n    data: \"{}\"\n"
            "  auth:\n    type: bearer\n    token: t\n");
}

TEST(YAMLWriteRequest, Auth) {
  struct Case {
    const char* name;
    std::string before;
    std::function<void(Request&)> edit;
    std::string after;
  };
  // Has no `info` section, so the expected texts below begin with one holding just the type,
  // followed by a blank line.
  const std::string head = "http:\n  method: GET\n  url: /\n";
  // The cases cover replacing, editing in place, removing and adding auth. `type: Basic` counts as
  // the same mode as "basic", so its map is kept: `extra` survives and the type is respelled in
  // lower case. A change to bearer starts a new map, yet the comment on the `auth` key stays
  // because the key itself does.
  for (const Case& c : std::vector<Case>{
           {"basic to bearer replaces the map",
            head +
                "  auth:   # how we sign in\n    type: basic\n    username: u\n    password: p\n",
            [](Request& r) {
              // Clears the old user name and password before the new mode is set.
              r.Auth = {};
              r.Auth.Type = "bearer";
              r.Auth.Token = "t";
            },
            "info:\n  type: http\n\n" + head +
                "  auth: # how we sign in\n    type: bearer\n    token: t\n"},
           {"a changed password keeps the map and its unknown keys",
            head + "  auth:\n    type: Basic\n    username: u\n    password: p\n    extra: x\n",
            [](Request& r) { r.Auth.Password = "q"; },
            "info:\n  type: http\n\n" + head +
                "  auth:\n    type: basic\n    username: u\n    password: q\n    extra: x\n"},
           {"none removes the key", head + "  auth: {type: bearer, token: t}\n",
            [](Request& r) {
              // A request without auth loses the key altogether rather than gaining `type: none`.
              r.Auth = {};
              r.Auth.Type = "none";
            },
            "info:\n  type: http\n\n" + head},
           {"inherit is a scalar", head, [](Request& r) { r.Auth.Type = "inherit"; },
            "info:\n  type: http\n\n" + head + "  auth: inherit\n"},
           {"auth kept in runtime is written there",
            head + "runtime:\n  auth: {type: bearer, token: a}\n",
            [](Request& r) { r.Auth.Token = "b"; },
            "info:\n  type: http\n\n" + head + "\nruntime:\n  auth: {type: bearer, token: b}\n"},
           {"apikey placement", head,
            [](Request& r) {
              r.Auth.Type = "apikey";
              r.Auth.Key = "k";
              r.Auth.Value = "v";
              // "query" in the model is also "query" in the file, although the block between them
              // says "queryparams".
              r.Auth.In = "query";
            },
            "info:\n  type: http\n\n" + head +
                "  auth:\n    type: apikey\n    key: k\n    value: v\n    placement: query\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Save(c.before, c.edit), c.after);
  }
}

TEST(YAMLWriteRequest, OAuth2KeyForms) {
  File f;
  // Leaves out `scope` and `token_header_prefix`, which are therefore expected as empty strings in
  // the output.
  f.Set(NewDict("auth:oauth2", {{"grant_type", "client_credentials"},
                                {"access_token_url", "https://t"},
                                {"client_id", "id"},
                                {"client_secret", "s"},
                                {"credentials_placement", "basic_auth_header"},
                                {"token_placement", "url"}}));
  // The old node uses snake-case keys and carries a user name and password, which do not belong to
  // this grant. The result must hold the new spellings alone, with "id" in place of "old".
  auto root = yamlRoot(
      "auth:\n  type: oauth2\n  grant_type: client_credentials\n  client_id: old\n"
      "  username: u\n  password: p\n");
  ASSERT_TRUE(root);
  // The key order is empty because the root already has its `auth` key and nothing has to be
  // placed.
  writeYAMLAuth(**root, {}, "oauth2", f, false);
  auto out = writeYAMLDoc(nullptr, **root, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "auth:\n  type: oauth2\n  flow: client_credentials\n  accessTokenUrl: https://t\n"
            "  clientId: id\n  clientSecret: s\n  scope: \"\"\n  credentialsPlacement: basic\n"
            "  tokenPlacement: query\n  tokenHeaderPrefix: \"\"\n");
  // A grant the panel does not fetch leaves the node exactly as it is.
  File code;
  code.Set(NewDict("auth:oauth2", {{"grant_type", "authorization_code"}}));
  auto kept = yamlRoot("auth: {type: oauth2, flow: authorization_code, x: 1}\n");
  ASSERT_TRUE(kept);
  // The writer changes the tree in place, so a copy taken beforehand is needed for the comparison.
  NodePtr before = cloneNode(kept->get());
  writeYAMLAuth(**kept, {}, "oauth2", code, false);
  EXPECT_TRUE(sameNode(before.get(), kept->get()));
}

TEST(YAMLWriteRequest, BodiesAndRuntime) {
  // Already has `info` with its type, so writing the request adds nothing there and the
  // differences come from the body or runtime.
  const std::string head = "info:\n  type: http\n\nhttp:\n  method: POST\n  url: /\n";
  struct Case {
    const char* name;
    std::string before;
    std::function<void(Request&)> edit;
    std::string after;
  };
  // `type: JSON` matches without regard to case, so the body is updated rather than rebuilt. A
  // known type such as xml is removed when the mode turns to "none", but an avro body, which the
  // writer cannot produce, stays as it was. Clearing the one variable empties `runtime`, and the
  // key goes with it.
  for (const Case& c : std::vector<Case>{
           {"json on a JSON body keeps the map", head + "  body:\n    type: JSON\n    data: '{}'\n",
            [](Request& r) { r.Body = "[]"; },
            head + "  body:\n    type: json\n    data: \"[]\"\n"},
           {"none removes a known body", head + "  body: {type: xml, data: x}\n",
            [](Request& r) {
              // The text is cleared along with the mode, so the request holds no body at all.
              r.BodyMode = "none";
              r.Body.clear();
            },
            head},
           {"none keeps an unknown body", head + "  body: {type: avro, data: x}\n", [](Request&) {},
            head + "  body: {type: avro, data: x}\n"},
           {"emptied runtime lists remove runtime",
            head + "runtime:\n  variables: [{name: a, value: b}]\n",
            [](Request& r) { r.PreVars.clear(); }, head},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Save(c.before, c.edit), c.after);
  }
}

// The blocks of `text` with `edit` applied, written back.
std::string SaveBlocks(std::string_view text, const std::function<void(File&)>& edit) {
  auto f = LayoutYAML.Parse(RoleRequest, text);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (!f) return "";
  // The edit works on a clone, leaving the parsed file as it was read.
  File copy = cloneFile(&*f);
  edit(copy);
  // A format failure turns into a marker text that matches none of the expected documents, so the
  // comparison fails and shows it.
  return LayoutYAML.Format(copy, RoleRequest).value_or("<failed>");
}

TEST(YAMLWriteRequest, InfoAndKind) {
  // The quoted seq, the comment on `http` and the flow-style body are there to show whether an
  // entry was re-encoded.
  const std::string text =
      "info:\n  name: A\n  type: http\n  seq: '3'\n\n"
      "http:   # the request\n  method: POST\n  url: /q\n  body: {type: json, data: '{}'}\n"
      "docs: kept\n";
  EXPECT_EQ(SaveBlocks(text, [](File&) {}), text);
  // The same digits in another form stay; a seq that is no positive number leaves it alone.
  EXPECT_EQ(SaveBlocks(text,
                       [](File& f) {
                         // "0" is not positive, so the seq in the tree is not touched and stays
                         // '3' with its quotes. The other meta pairs are kept, which is why name
                         // and type do not change either.
                         f.Set(withPairs(f.Block("meta"), "meta", {{"seq", "0"}}));
                       }),
            text);
  EXPECT_EQ(SaveBlocks(text,
                       [](File& f) {
                         // The name is written although empty, because the file already has that
                         // key. The seq loses its quotes, since a changed one is written as an
                         // integer.
                         f.Set(withPairs(f.Block("meta"), "meta", {{"seq", "5"}, {"name", ""}}));
                       }),
            "info:\n  name: \"\"\n  type: http\n  seq: 5\n\n"
            "http:   # the request\n  method: POST\n  url: /q\n  body: {type: json, data: '{}'}\n"
            "docs: kept\n");
  // Turned into a GraphQL request: the section is renamed in place and its HTTP body replaced.
  EXPECT_EQ(SaveBlocks(text,
                       [](File& f) {
                         // The JSON body has a `type` key, so it gives way to a new map holding
                         // just the query. Method and URL stay, and the comment moves along with
                         // the renamed key.
                         f.Set(withPairs(f.Block("meta"), "meta", {{"type", "graphql"}}));
                         f.Set(NewText("body:graphql", "{ me }"));
                       }),
            "info:\n  name: A\n  type: graphql\n  seq: '3'\n\n"
            "graphql: # the request\n  method: POST\n  url: /q\n  body:\n    query: \"{ me }\"\n"
            "\ndocs: kept\n");
  // Without a method block nothing is written.
  EXPECT_EQ(SaveBlocks(text, [](File& f) { f.Remove("post"); }), text);
}

}  // namespace
}  // namespace vl::bru
