// The workbench documents over a real server and the module's gate.
#include <fstream>

#include "api/modules/api_client/test_support.h"
#include "base/files.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;

// Exercises the document routes over HTTP and compares the replies with the files under the work
// directory. Each test gets a fresh gate, directory and server, and sends its requests through
// call(), or with a bearer token where roles matter. Within a test the steps build on each other:
// a save changes the stored document and its tag, which later steps rely on.
class Documents : public ::testing::Test {
 protected:
  GateScope gate_;
  vl::testing::WorkDir work_;
  Panel panel_;

  // An empty ifMatch sends no If-Match header at all, which makes the save unconditional.
  Result<http::ClientResponse> call(std::string method, std::string path, std::string body,
                                    std::string ifMatch = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = panel_.URL(path);
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(60);
    if (!ifMatch.empty()) req.header.Set("If-Match", ifMatch);
    return http::Do(req);
  }
};

// No file exists yet, still the reply is 200 with a list and a tag, so a page needs no special
// case for its first load.
TEST_F(Documents, ANeverSavedDocumentIsAnEmptyList) {
  auto r = call("GET", "/api/apiclient/collections", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  // The literal pins how tags are computed: a different scheme would make tags held by open pages
  // stale, and shows up here.
  EXPECT_EQ(r->header.Get("ETag"), "\"4f53cda18c2baa0c\"");
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
}

TEST_F(Documents, SavesAndConflicts) {
  const std::string path = "/api/apiclient/folders";
  auto first = call("POST", path, "{\"a\": 1}");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  std::string tag = first->header.Get("ETag");
  auto saved = json::Parse(first->body);
  ASSERT_TRUE(saved);
  // The same tag, quotes included, is sent in the header and in the body, so a client may take it
  // from either.
  EXPECT_EQ(json::GetString(*saved, "etag"), tag);
  EXPECT_EQ(json::GetString(*saved, "status"), "ok");
  auto read = call("GET", path, "");
  // The space after the colon survives, which shows that the text is stored and returned as sent
  // rather than parsed and written anew.
  EXPECT_EQ(read->body, "{\"a\": 1}");
  EXPECT_EQ(read->header.Get("ETag"), tag);
  EXPECT_EQ(ReadFile(work_.File("config/api_folders.json")).value_or(""), "{\"a\": 1}");

  // A stale If-Match is refused with the current document embedded.
  auto stale = call("POST", path, "[1]", "\"0000000000000000\"");
  ASSERT_EQ(stale->status, 409);
  auto conflict = json::Parse(stale->body);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(json::GetString(*conflict, "error"),
            "the folder settings changed since this page read them");
  EXPECT_TRUE(conflict->at("conflict").as_bool());
  EXPECT_EQ(json::GetString(*conflict, "etag"), tag);
  EXPECT_EQ(conflict->at("current").at("a").as_int64(), 1);
  EXPECT_EQ(stale->header.Get("ETag"), tag);
  // The refused save must not have touched the stored document.
  EXPECT_EQ(call("GET", path, "")->body, "{\"a\": 1}");

  // The tag read back saves; spaces around it match, a tag without quotes does not.
  EXPECT_EQ(call("POST", path, "[1]", "  " + tag + " ")->status, 200);
  // The save just above changed the document, so its tag has to be read again. Stripped of its
  // quotes it no longer matches, and "[2]" is never stored.
  std::string now = call("GET", path, "")->header.Get("ETag");
  EXPECT_EQ(call("POST", path, "[2]", std::string(Trim(now, "\"")))->status, 409);
  // "*" matches whatever is stored. A saved null comes back as "null", distinct from the "[]" of a
  // document that was never saved.
  EXPECT_EQ(call("POST", path, "null", "*")->status, 200);
  EXPECT_EQ(call("GET", path, "")->body, "null");
  // Any JSON value is a valid document, not just objects and arrays. These saves carry no tag and
  // so overwrite freely.
  for (std::string literal : {"7", "\"text\"", "true"}) {
    EXPECT_EQ(call("POST", path, literal)->status, 200);
    EXPECT_EQ(call("GET", path, "")->body, literal);
  }
}

// A conflict reply embeds the current document, which is impossible when the file does not parse.
// The save then goes through despite the stale tag, so a file broken by hand can be replaced from
// the page.
TEST_F(Documents, AStaleTagOverAHandBrokenDocumentSaves) {
  ASSERT_TRUE(MkdirAll(work_.File("config")));
  ASSERT_TRUE(WriteFile(work_.File("config/api_envs.json"), "{broken"));
  auto r = call("POST", "/api/apiclient/environments", "[]", "\"0000000000000000\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(ReadFile(work_.File("config/api_envs.json")).value_or(""), "[]");
}

TEST_F(Documents, BodyLimitsAndErrors) {
  // Two quotes and 16 MiB less two letters make exactly 16,777,216 bytes, the largest body
  // accepted. The trailing space added below keeps the JSON valid but goes one byte over, so only
  // the size can cause the refusal.
  std::string exact = "\"" + std::string(16 * kMiB - 2, 'x') + "\"";
  auto ok = call("POST", "/api/apiclient/bodies", exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto big = call("POST", "/api/apiclient/bodies", exact + " ");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "Failed to read body\n");
  EXPECT_EQ(big->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(big->header.Get("X-Content-Type-Options"), "nosniff");
  auto bad = call("POST", "/api/apiclient/globals", "{nope");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Invalid JSON\n");
  auto put = call("PUT", "/api/apiclient/globals", "[]");
  // An unsupported method is answered with the list of those that are allowed.
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->header.Get("Allow"), "GET, POST");
}

TEST_F(Documents, RoutesStandBehindRoleAndFeature) {
  auto sec =
      api::core::testing::EnableTokenAuth(work_.File("users.json"), work_.File("tokens.json"));
  // The map is keyed by role name, so the token column in the table below holds roles, not real
  // tokens.
  auto tokens = api::core::testing::MakeRoleTokens(*sec->Tokens);
  struct Case {
    std::string method, path, token;
    int status;
  };
  // The rows also pin the order of checks. Without a token even a wrong method gives 401, while a
  // permitted role with a wrong method gets 405. A viewer may save workbench documents but may
  // neither send requests nor read cookies.
  std::vector<Case> cases = {
      {"GET", "/api/apiclient/collections", "", 401},
      {"PUT", "/api/apiclient/collections", "", 401},
      {"GET", "/api/apiclient/collections", "viewer", 200},
      {"POST", "/api/apiclient/collections", "viewer", 200},
      {"POST", "/api/http/request", "viewer", 403},
      {"GET", "/api/http/cookies", "viewer", 403},
      {"GET", "/api/http/cookies", "operator", 200},
      {"PUT", "/api/http/cookies", "operator", 405},
      {"GET", "/api/http/request", "operator", 405},
  };
  for (const auto& c : cases) {
    // POST carries "[]" so that the save has a valid document and the status depends on access
    // alone.
    auto r = http::Do(BearerRequest(c.method, panel_.URL(c.path), c.method == "POST" ? "[]" : "",
                                    c.token.empty() ? "" : tokens[c.token]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.token;
  }
}

}  // namespace
}  // namespace vl::modules::api_client
